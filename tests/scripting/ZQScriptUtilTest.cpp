#include "ScriptTestSupport.h"

#include "scripting/ZQScriptRuntime.h"

#include <js/PropertyAndElement.h>
#include <js/String.h>

#include <stdexcept>

namespace {

using scripttest::EngineFixture;

class ZQScriptUtilTest : public EngineFixture {
protected:
    void SetUp() override { makeEngine("var ready = 1;\n"); }
};

std::string bytesOf(const ZQMBString& s) {
    return std::string(s.c_str(), size_t(s.length()));
}

TEST_F(ZQScriptUtilTest, ConvertsScriptStringsBothWays) {
    struct Case {
        const char* what;
        std::u16string units;
        std::string narrow;  // toNarrowText
        std::u16string wide; // toWideString
    };
    std::u16string longTail(2047, u'a');
    const Case cases[] = {
        {"UTF-8 bytes held as characters", u"\u00C3\u00A9", "\xC3\xA9", u"\u00E9"},
        {"a Latin-1 character in a short string goes out as its byte", u"\u00E9", "\xE9", u"\u00E9"},
        {"a character outside Latin-1 is encoded as UTF-8", u"\u20AC", "\xE2\x82\xAC", u"\u20AC"},
        {"an overlong sequence is not decoded", u"\u00E0\u0080\u0080", "\xE0\x80\x80", u"\u00E0\u0080\u0080"},
        {"a surrogate pair becomes one four-byte sequence", u"x\U0001F600", "x\xF0\x9F\x98\x80", u"x\U0001F600"},
        {"four UTF-8 bytes held as characters", u"\u00F0\u009F\u0098\u0080", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"four UTF-8 bytes beside a character outside Latin-1", u"\u00F0\u009F\u0098\u0080\u20AC",
         "\xF0\x9F\x98\x80\xE2\x82\xAC", u"\U0001F600\u20AC"},
        {"a character above 255 never continues a sequence", u"\u00C3\u0100", "\xC3\x83\xC4\x80", u"\u00C3\u0100"},
        {"text ends at U+0000", std::u16string(u"ab\0cd", 5), "ab", std::u16string(u"ab\0cd", 5)},
        {"the empty string", u"", "", u""},
    };
    engine->runOnScriptThread([&](JSContext* cx) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            JS::RootedString str(cx, JS_NewUCStringCopyN(cx, c.units.data(), c.units.size()));
            ASSERT_TRUE(str);
            ZQMBString narrow;
            toNarrowText(cx, str, narrow);
            EXPECT_EQ(bytesOf(narrow), c.narrow);
            ZQString wide = toWideString(cx, str);
            EXPECT_EQ(std::u16string(wide.c_str(), size_t(wide.length())), c.wide);
        }
    });
}

TEST_F(ZQScriptUtilTest, LongStringsAreAlwaysEncodedAndKeepLoneSurrogates) {
    engine->runOnScriptThread([&](JSContext* cx) {
        // 2048 characters or more: even Latin-1 characters are written as UTF-8.
        std::u16string units = u"\u00E9" + std::u16string(2047, u'a');
        JS::RootedString str(cx, JS_NewUCStringCopyN(cx, units.data(), units.size()));
        ZQMBString narrow;
        toNarrowText(cx, str, narrow);
        ASSERT_EQ(narrow.length(), 2049);
        EXPECT_EQ(bytesOf(narrow).substr(0, 3), "\xC3\xA9\x61");

        // A lone surrogate is written in its three-byte form; nothing of the string is lost.
        units = u"\xD800" + std::u16string(2048, u'b');
        str = JS_NewUCStringCopyN(cx, units.data(), units.size());
        narrow.clear();
        toNarrowText(cx, str, narrow);
        ASSERT_EQ(narrow.length(), 3 + 2048);
        EXPECT_EQ(bytesOf(narrow).substr(0, 4), "\xED\xA0\x80\x62");
    });
}

TEST_F(ZQScriptUtilTest, DecodesOneStepAtATime) {
    struct Case {
        std::u16string units;
        int consumed;
        std::u16string out;
    };
    const Case cases[] = {
        {u"\u0041", 1, u"A"},
        {u"\u00C1", 1, u"\u00C1"},                       // lead byte 193 is never a sequence
        {u"\u00C3\u00A9", 2, u"\u00E9"},                 // two bytes
        {u"\u00C3", 1, u"\u00C3"},                       // cut short
        {u"\u00E2\u0082\u00AC", 3, u"\u20AC"},           // three bytes
        {u"\u00E0\u009F\u0080", 1, u"\u00E0"},           // overlong three-byte form
        {u"\u00ED\u00A0\u0080", 3, u"\xD800"},           // three-byte surrogate form, as older encoders wrote
        {u"\u00F0\u009F\u0098\u0080", 4, u"\U0001F600"}, // four bytes: a surrogate pair
        {u"\u00F4\u008F\u00BF\u00BF", 4, u"\U0010FFFF"}, // the last code point
        {u"\u00F0\u008F\u00BF\u00BF", 1, u"\u00F0"},     // overlong four-byte form
        {u"\u00F4\u0090\u0080\u0080", 1, u"\u00F4"},     // past U+10FFFF
        {u"\u00F0\u009F\u0098", 1, u"\u00F0"},           // cut short
        {u"\u00F0\u009F\u0098\u0100", 1, u"\u00F0"},     // a unit above 255 is no continuation
        {u"\u20AC", 1, u"\u20AC"},
    };
    for (const Case& c : cases) {
        char16_t out[2] = {0, 0};
        int produced = 0;
        EXPECT_EQ(decodeUtf8Step(c.units.data(), int(c.units.size()), out, produced), c.consumed);
        EXPECT_EQ(std::u16string(out, size_t(produced)), c.out);
    }
    EXPECT_EQ(wideLength(u"abc"), 3);
    EXPECT_EQ(wideLength(nullptr), 0);
}

TEST_F(ZQScriptUtilTest, ResolveFallbackAnswersMissingProperties) {
    EXPECT_EQ(evaluate("var o = {real: 1, __resolve: function (n) { return n + '!'; }}; 1"), 1);
    engine->runOnScriptThread([&](JSContext* cx) {
        JS::RootedValue ov(cx);
        ASSERT_TRUE(JS_GetProperty(cx, JS::RootedObject(cx, JS::CurrentGlobalOrNull(cx)), "o", &ov));
        JS::RootedObject o(cx, &ov.toObject());
        for (const char* name : {"x", "real"}) {
            JS::RootedId id(cx);
            ASSERT_TRUE(JS_StringToId(cx, JS::RootedString(cx, JS_NewStringCopyZ(cx, name)), &id));
            JS::RootedValue v(cx);
            ASSERT_TRUE(JS_GetPropertyById(cx, o, id, &v));
            ASSERT_TRUE(resolveHook(cx, o, id, &v));
            ZQMBString text;
            if (v.isString())
                toNarrowText(cx, v.toString(), text);
            if (std::string(name) == "x")
                EXPECT_EQ(bytesOf(text), "x!");
            else
                EXPECT_TRUE(v.isInt32() && v.toInt32() == 1);
        }
    });
}

bool throwingNative(JSContext* cx, unsigned, JS::Value*) {
    return zqScriptNative(cx, []() -> bool { throw std::runtime_error("native failure"); });
}

TEST_F(ZQScriptUtilTest, ANativeThatThrowsNeverCrossesTheEngine) {
    EXPECT_EQ(evaluate("var caught = 0;"
                       "function f() { try { boom(); } catch (e) { caught = 1; } finally { caught += 10; } return 5; }"
                       "1"),
              1);
    bool thrown = false;
    engine->runOnScriptThread([&](JSContext* cx) {
        JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
        ASSERT_TRUE(JS_DefineFunction(cx, global, "boom", throwingNative, 0, 0));
        JS::RootedValue result(cx);
        try {
            callFunctionByName(cx, global, "f", JS::HandleValueArray::empty(), &result);
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "native failure";
        }
        EXPECT_FALSE(JS_IsExceptionPending(cx));
    });
    // The failure came out in C++ after the engine returned; the script could not catch it.
    EXPECT_TRUE(thrown);
    EXPECT_EQ(evaluate("caught"), 0);
    // The engine goes on working.
    EXPECT_EQ(evaluate("[1, 2].length + 1"), 3);
}

TEST_F(ZQScriptUtilTest, CallByNameWantsAFunction) {
    EXPECT_EQ(evaluate("var notFunction = 3; function twice(x) { return 2 * x; } 1"), 1);
    engine->runOnScriptThread([&](JSContext* cx) {
        JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
        JS::RootedValue result(cx);
        EXPECT_FALSE(callFunctionByName(cx, global, "notFunction", JS::HandleValueArray::empty(), &result));
        EXPECT_FALSE(callFunctionByName(cx, global, "missing", JS::HandleValueArray::empty(), &result));
        JS::RootedValueArray<1> args(cx);
        args[0].setInt32(21);
        EXPECT_TRUE(callFunctionByName(cx, global, "twice", args, &result));
        EXPECT_EQ(result.toNumber(), 42);
    });
}

} // namespace
