#include "ScriptTestSupport.h"

#include "foundation/ZQException.h"
#include "scripting/ZQJSAmfSerializer.h"

#include <js/Array.h>
#include <js/PropertyAndElement.h>

#include <cmath>
#include <cstring>

namespace {

using scripttest::EngineFixture;

// AMF0 building blocks for the expected bytes.
std::string u16(uint16_t v) {
    return std::string{char(v >> 8), char(v & 0xFF)};
}
std::string u32(uint32_t v) {
    return u16(uint16_t(v >> 16)) + u16(uint16_t(v));
}
std::string num(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return std::string{'\0'} + u32(uint32_t(bits >> 32)) + u32(uint32_t(bits));
}
std::string name(const std::string& n) {
    return u16(uint16_t(n.size())) + n;
}
std::string str(const std::string& s) {
    return std::string{'\x02'} + name(s);
}
const std::string kEnd = u16(0) + "\x09";

class ZQJSAmfSerializerTest : public EngineFixture {
protected:
    void SetUp() override { makeEngine("var ready = 1;\n"); }

    // The bytes of the value of a script expression.
    std::string encode(const std::string& expression, bool strict = false) {
        std::string out;
        bool failed = false;
        engine->runOnScriptThread([&](JSContext* cx) {
            JS::RootedValue value(cx);
            ASSERT_TRUE(evaluateIn(cx, expression, &value)) << expression;
            ZQJSAmfSerializer writer(engine.get(), strict);
            writer.write(value, false);
            failed = writer.failed();
            out.assign(reinterpret_cast<const char*>(writer.data()), writer.length());
        });
        EXPECT_FALSE(failed) << expression;
        return out;
    }

    // Reads every value of the bytes, stores them in the global array `got` and returns them written again.
    std::string decode(const std::string& bytes, bool strict = false) {
        std::string out;
        engine->runOnScriptThread([&](JSContext* cx) {
            JS::RootedObject got(cx, JS::NewArrayObject(cx, 0));
            ZQJSAmfSerializer reader(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()),
                                     engine.get());
            ZQJSAmfSerializer writer(engine.get(), strict);
            uint32_t i = 0;
            while (reader.position() < reader.size()) {
                JS::RootedValue value(cx);
                reader.read(&value, false);
                ASSERT_TRUE(JS_SetElement(cx, got, i++, value));
                writer.write(value, false);
            }
            JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
            JS::RootedValue gotValue(cx, JS::ObjectValue(*got));
            ASSERT_TRUE(JS_SetProperty(cx, global, "got", gotValue));
            out.assign(reinterpret_cast<const char*>(writer.data()), writer.length());
        });
        return out;
    }

    // Whether reading the bytes is refused as bad network data.
    bool refused(const std::string& bytes) {
        bool thrown = false;
        engine->runOnScriptThread([&](JSContext* cx) {
            ZQJSAmfSerializer reader(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()),
                                     engine.get());
            try {
                while (reader.position() < reader.size()) {
                    JS::RootedValue value(cx);
                    reader.read(&value, false);
                }
            } catch (const ZQBreakConnection& e) {
                thrown = e.messageId() == 0xc0000405u;
            }
        });
        return thrown;
    }

    static bool evaluateIn(JSContext* cx, const std::string& source, JS::MutableHandleValue result) {
        JS::CompileOptions options(cx);
        options.setFileAndLine("test", 1);
        JS::SourceText<mozilla::Utf8Unit> text;
        return text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed) &&
               JS::Evaluate(cx, options, text, result);
    }
};

TEST_F(ZQJSAmfSerializerTest, WritesEachKindOfValueExactly) {
    struct Case {
        const char* expression;
        bool strict;
        std::string bytes;
    };
    const Case cases[] = {
        {"[1, 2, 3]", false, "\x08" + u32(3) + name("0") + num(1) + name("1") + num(2) + name("2") + num(3) + kEnd},
        {"[1, 2, 3]", true, "\x0A" + u32(3) + num(1) + num(2) + num(3)},
        {"var a = []; a[0] = 1; a[5] = 2; a", true, "\x0A" + u32(6) + num(1) + "\x06\x06\x06\x06" + num(2)},
        {"var b = [1]; b.x = 2; b", true, "\x08" + u32(2) + name("0") + num(1) + name("x") + num(2) + kEnd},
        {"[]", true, "\x0A" + u32(0)},
        {"({b: 1, a: 'x', f: function () {}})", false, "\x03" + name("a") + str("x") + name("b") + num(1) + kEnd},
        {"function P() { this.own = 1; } P.prototype.p = 7; P.prototype.own = 0; new P()", false,
         "\x03" + name("own") + num(1) + name("p") + num(7) + kEnd},
        {"var o = {}; o.self = o; o", false, "\x03" + name("self") + "\x07" + u16(0) + kEnd},
        {"var x = {}; ({a: x, b: x})", false, "\x03" + name("a") + "\x03" + kEnd + name("b") + "\x07" + u16(1) + kEnd},
        {"5", false, num(5)},
        {"5.5", false, num(5.5)},
        {"'a\\0b'", false, str("a")},
        {"'\\u00e9'", false, str("\xE9")},
        {"'\\u20ac'", false, str("\xE2\x82\xAC")},
        {"'x\\ud83d\\ude00'", false, str("x\xF0\x9F\x98\x80")},
        {"undefined", false, "\x06"},
        {"null", false, "\x05"},
        {"true", false, "\x01\x01"},
        {"false", false, std::string("\x01\x00", 2)},
        {"Symbol('s')", false, "\x0D"},
        {"new Date(NaN)", false, "\x03" + kEnd},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode(c.expression, c.strict), c.bytes) << c.expression << (c.strict ? " (strict)" : "");
}

bool collectNative(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS_GC(cx);
    JS::CallArgsFromVp(argc, vp).rval().setInt32(2);
    return true;
}

TEST_F(ZQJSAmfSerializerTest, ARepeatIsAReferenceEvenAfterTheCollectorMovedTheObject) {
    // The getter runs a full collection in the middle of writing: the young objects written so far move.
    engine->runOnScriptThread([](JSContext* cx) {
        JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
        ASSERT_TRUE(JS_DefineFunction(cx, global, "collect", collectNative, 0, 0));
    });
    EXPECT_EQ(encode("var o = {a: 1}; [o, {get x() { return collect(); }}, o]"),
              "\x08" + u32(3) + name("0") + "\x03" + name("a") + num(1) + kEnd + name("1") + "\x03" + name("x") +
                  num(2) + kEnd + name("2") + "\x07" + u16(1) + kEnd);
}

TEST_F(ZQJSAmfSerializerTest, StringLengthChoosesTheMarker) {
    std::string shortText = encode("'a'.repeat(65535)");
    ASSERT_EQ(shortText.size(), 3u + 65535u);
    EXPECT_EQ(shortText.substr(0, 3), "\x02\xFF\xFF");
    std::string longText = encode("'a'.repeat(65536)");
    ASSERT_EQ(longText.size(), 5u + 65536u);
    EXPECT_EQ(longText.substr(0, 5), std::string("\x0C") + u32(65536));
}

TEST_F(ZQJSAmfSerializerTest, DatesCarryMillisecondsAndZone) {
    std::string epoch = encode("new Date(0)");
    ASSERT_EQ(epoch.size(), 11u);
    EXPECT_EQ(epoch.substr(0, 9), "\x0B" + num(0).substr(1));
    std::string later = encode("new Date(1234567890123)");
    EXPECT_EQ(later.substr(0, 9), "\x0B" + num(1234567890123.0).substr(1));
    // The zone field is the engine's getTimezoneOffset in two's complement.
    double offset = evaluate("new Date(1234567890123).getTimezoneOffset()");
    EXPECT_EQ(later.substr(9), u16(uint16_t(int16_t(offset))));
    // Read back, the date has the same time.
    decode(later);
    EXPECT_EQ(evaluate("got[0].getTime()"), 1234567890123.0);
}

TEST_F(ZQJSAmfSerializerTest, SparseArraysStayBounded) {
    // One element at the largest index must not write billions of undefined values.
    std::string bytes = encode("var s = []; s[4294967294] = 1; s", true);
    EXPECT_EQ(bytes, "\x08" + u32(1) + name("4294967294") + num(1) + kEnd);
}

TEST_F(ZQJSAmfSerializerTest, ReadsAndWritesBackTheSameBytes) {
    const std::string samples[] = {
        str("\xC3\xA9"),
        "\x03" + name("a") + str("x") + name("n") + "\x03" + name("deep") + "\x0A" + u32(2) + num(1) + "\x05" + kEnd +
            kEnd,
        "\x03" + name("self") + "\x07" + u16(0) + kEnd,
        "\x0A" + u32(3) + "\x01\x01" + "\x06" + str("z"),
        "\x0C" + u32(3) + "abc",
    };
    for (const std::string& bytes : samples) {
        std::string back = decode(bytes, true);
        // A long string that fits a short one comes back as a short one.
        if (bytes[0] == '\x0C')
            EXPECT_EQ(back, str("abc"));
        else
            EXPECT_EQ(back, bytes);
    }
    // The UTF-8 bytes arrive as one character per byte.
    decode(str("\xC3\xA9"));
    EXPECT_EQ(evaluate("got[0].length"), 2);
    EXPECT_EQ(evaluate("got[0].charCodeAt(0)"), 0xC3);
    // A reference to itself is the same object.
    decode("\x03" + name("self") + "\x07" + u16(0) + kEnd);
    EXPECT_EQ(evaluate("got[0].self === got[0] ? 1 : 0"), 1);
    // ECMA members become elements by name; a __proto__ member stays data.
    decode("\x08" + u32(2) + name("0") + num(4) + name("__proto__") + num(9) + kEnd);
    EXPECT_EQ(evaluate("got[0][0] + got[0].length + (Array.isArray(got[0]) ? 100 : 0)"), 4 + 2 + 100);
    EXPECT_EQ(evaluate("Object.getPrototypeOf(got[0]) === Array.prototype ? got[0]['__proto__'] : -1"), 9);
    // A reference outside the table reads as undefined.
    decode("\x03" + name("r") + "\x07" + u16(7) + kEnd);
    EXPECT_EQ(evaluate("got[0].r === undefined && 'r' in got[0] ? 1 : 0"), 1);
}

TEST_F(ZQJSAmfSerializerTest, ANaNFromTheWireIsTheEnginesOwn) {
    // Any bit pattern of a NaN may arrive; stored as it is, it would be read as a different kind of value.
    const std::string odd = std::string("\x00\xFF\xFF\x5F\x30\x00\x03\x57\x24", 9);
    std::string back = decode("\x0A" + u32(2) + odd + odd, true);
    EXPECT_EQ(evaluate("isNaN(got[0][0]) && isNaN(got[0][1]) && typeof got[0][1] == 'number' ? 1 : 0"), 1);
    EXPECT_EQ(back, "\x0A" + u32(2) + num(std::nan("")) + num(std::nan("")));
}

TEST_F(ZQJSAmfSerializerTest, TypedObjectsUseRegisteredClasses) {
    EXPECT_EQ(evaluate("function Point() { this.order = ['ctor']; }"
                       "Point.prototype.onInitialize = function () { this.order.push('init:' + this.x); };"
                       "application.registerClass('Point', Point) ? 1 : 0"),
              1);
    const std::string typed = "\x10" + name("Point") + name("x") + num(3) + kEnd;
    decode(typed);
    // The constructor runs first, then the properties are set, then onInitialize.
    EXPECT_EQ(evaluate("got[0] instanceof Point && got[0].order.join() === 'ctor,init:3' ? 1 : 0"), 1);
    // Written back: marker 16 with the class name and the data properties in name order.
    EXPECT_EQ(encode("got[0]"), "\x10" + name("Point") + name("order") + "\x08" + u32(2) + name("0") + str("ctor") +
                                    name("1") + str("init:3") + kEnd + name("x") + num(3) + kEnd);

    decode("\x10" + name("Unknown") + name("x") + num(3) + kEnd);
    EXPECT_EQ(evaluate("got[0].x === 3 && got[0].order === undefined && "
                       "Object.getPrototypeOf(got[0]) === Object.prototype ? 1 : 0"),
              1);

    EXPECT_EQ(evaluate("application.registerClass('Point', null) ? 1 : 0"), 1);
    decode(typed);
    EXPECT_EQ(evaluate("got[0] instanceof Point ? 1 : 0"), 0);
}

TEST_F(ZQJSAmfSerializerTest, RefusesMalformedInput) {
    const std::string good = "\x03" + name("a") + "\x0A" + u32(2) + str("xy") + "\x0B" + num(0).substr(1) + u16(0) +
                             name("b") + "\x08" + u32(1) + name("k") + "\x0C" + u32(2) + "zz" + kEnd + kEnd;
    ASSERT_EQ(decode(good).substr(0, 4), good.substr(0, 4));
    // Cut anywhere, the data is refused without reading past its end.
    for (size_t cut = 1; cut < good.size(); ++cut)
        EXPECT_TRUE(refused(good.substr(0, cut))) << "cut at " << cut;

    const std::string bad[] = {
        "\x0E",
        "\x0F",
        "\x11",
        "\x0A" + u32(0xFFFFFFFFu),
        "\x0A" + u32(0xFFFFFFFFu) + "\x05",
        "\x0C" + u32(0xFFFFFFF0u) + "abc",
        "\x02" + u16(10) + "abc",
        "\x03" + name("a"),
    };
    for (const std::string& bytes : bad)
        EXPECT_TRUE(refused(bytes)) << bytes.size();

    // Nesting past the bound is refused before the stack is at risk.
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "\x03" + name("a");
    deep += "\x05";
    for (int i = 0; i < 200; ++i)
        deep += kEnd;
    EXPECT_TRUE(refused(deep));
    std::string deepArrays;
    for (int i = 0; i < 100000; ++i)
        deepArrays += "\x0A" + u32(1);
    EXPECT_TRUE(refused(deepArrays + "\x05"));
}

TEST_F(ZQJSAmfSerializerTest, AMessageTheHeapCannotHoldIsRefusedAsBadData) {
    auto repeat = [](int n, const std::function<std::string(int)>& one) {
        std::string bytes;
        for (int i = 0; i < n; ++i)
            bytes += one(i);
        return bytes;
    };
    const std::string emptyObjects = repeat(60000, [](int) { return "\x03" + kEnd; });
    const std::string freshNames =
        repeat(4000, [](int i) { return "\x03" + name("p" + std::to_string(i)) + num(1) + kEnd; });
    const std::string fewObjects = repeat(2000, [](int) { return "\x03" + name("a") + num(1) + kEnd; });
    struct Case {
        const char* what;
        const std::string& bytes;
        const char16_t* runtimeKb;
        bool refused;
    };
    const Case cases[] = {
        {"60000 empty objects in the default heap", emptyObjects, u"1024", true},
        {"4000 objects of names never seen before", freshNames, u"1024", true},
        {"2000 objects of one shape", fewObjects, u"1024", false},
        {"60000 empty objects in a heap of 50 MB", emptyObjects, u"51200", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeEngine("var ready = 1;\n", scripttest::engineConfig({{u"RuntimeSize", c.runtimeKb}}));
        EXPECT_EQ(refused(c.bytes), c.refused);
        // Nothing of a refused message is left behind: the engine goes on.
        EXPECT_EQ(evaluate("[1, 2].length"), 2);
    }

    // A message within the bound meets a heap that the script has filled: it is refused all the same,
    // never an out-of-memory error that would take the instance down.
    makeEngine("var ready = 1;\n");
    engine->runOnScriptThread([&](JSContext* cx) {
        JS::RootedValue ignored(cx);
        evaluateIn(cx, "var keep = []; try { for (;;) keep.push({n: keep.length}); } catch (e) {} 1", &ignored);
        JS_ClearPendingException(cx);
    });
    EXPECT_TRUE(refused(fewObjects));
    EXPECT_EQ(evaluate("keep = null; [1, 2].length"), 2);
}

TEST_F(ZQJSAmfSerializerTest, WritingTooDeepFails) {
    bool failed = false;
    engine->runOnScriptThread([&](JSContext* cx) {
        JS::RootedValue value(cx);
        ASSERT_TRUE(evaluateIn(cx, "var d = {}; for (var i = 0; i < 1000; i++) d = {d: d}; d", &value));
        ZQJSAmfSerializer writer(engine.get(), false);
        writer.write(value, false);
        failed = writer.failed();
    });
    EXPECT_TRUE(failed);
}

TEST_F(ZQJSAmfSerializerTest, SkipsValuesWithoutBuildingThem) {
    const std::string bytes = "\x07" + u16(3) + str("name") + "\x10" + name("C") + name("a") + num(1) + kEnd + "\x0A" +
                              u32(2) + "\x05\x06" + "\x0B" + num(1).substr(1) + u16(0) + "\x01\x01";
    std::vector<int> markers;
    engine->runOnScriptThread([&](JSContext*) {
        ZQJSAmfSerializer reader(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), engine.get());
        uint32_t before = reader.position();
        markers.push_back(reader.skipValue());
        EXPECT_EQ(reader.position() - before, 3u); // marker and two bytes of a reference
        for (int i = 0; i < 5; ++i)
            markers.push_back(reader.skipValue());
        EXPECT_EQ(reader.position(), reader.size());
        markers.push_back(reader.skipValue());
    });
    EXPECT_EQ(markers, (std::vector<int>{7, 2, 16, 10, 11, 1, 9}));
}

} // namespace
