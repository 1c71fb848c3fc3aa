#include "ScriptTestSupport.h"

#include "ZQMessageIds.h"
#include "scripting/ZQJSAmfSerializer.h"
#include "scripting/ZQScriptObject.h"

#include <js/PropertyAndElement.h>

#include <cstring>

namespace {

using scripttest::EngineFixture;

class ZQScriptObjectTest : public EngineFixture {
protected:
    void SetUp() override {
        makeEngine("var statuses = [];\n"
                   "application.onStatus = function (info) { statuses.push(info.description); };\n"
                   "var api = { ok: function (a) { return a + 1; }, fails: function () { throw new Error('x'); },\n"
                   "            data: 3, nul: null, nested: { deeper: { m: function () { return 7; } } } };\n"
                   "function scripted() {}\n");
        startEngine();
        wrapper.setEngine(engine.get());
    }

    JSObject* global(JSContext* cx, const char* name) {
        JS::RootedValue v(cx);
        JS::RootedObject g(cx, JS::CurrentGlobalOrNull(cx));
        return JS_GetProperty(cx, g, name, &v) && v.isObject() ? &v.toObject() : nullptr;
    }

    ZQScriptObject wrapper;
};

TEST_F(ZQScriptObjectTest, CallMethodAnswersWithMessageIds) {
    struct Case {
        const char* name;
        uint32_t expected;
    };
    const Case cases[] = {
        {"ok", 0},
        {"OK", ZQ_MSG_METHOD_NOT_FOUND},
        {"data", ZQ_MSG_METHOD_NOT_FOUND},
        {"nul", ZQ_MSG_METHOD_NOT_FOUND},
        {"missing", ZQ_MSG_METHOD_NOT_FOUND},
        {"call", ZQ_MSG_RESERVED_PROPERTY},
        {"@GETCLIENTID", ZQ_MSG_RESERVED_PROPERTY},
        {"fails", ZQ_MSG_FAILED_EXECUTE_METHOD},
    };
    const char* reserved[] = {"call", "@getClientID", nullptr};
    engine->runOnScriptThread([&](JSContext* cx) {
        JS::RootedObject api(cx, global(cx, "api"));
        ASSERT_TRUE(api);
        for (const Case& c : cases) {
            JS::RootedValueArray<1> args(cx);
            args[0].setInt32(41);
            JS::RootedValue result(cx);
            EXPECT_EQ(wrapper.callMethod(api, c.name, args, reserved, &result), c.expected) << c.name;
            if (c.expected == 0)
                EXPECT_EQ(result.toNumber(), 42);
            else
                EXPECT_TRUE(result.isUndefined()) << c.name;
        }
        JS::RootedValue result(cx);
        EXPECT_EQ(wrapper.callMethod(nullptr, "ok", JS::HandleValueArray::empty(), nullptr, &result),
                  ZQ_MSG_METHOD_NOT_FOUND);
    });
    // The failing method's error reached application.onStatus.
    EXPECT_EQ(evaluate("statuses.length == 1 && statuses[0] == 'Error: x' ? 1 : 0"), 1);
}

TEST_F(ZQScriptObjectTest, ResolvesMethodPaths) {
    engine->runOnScriptThread([&](JSContext* cx) {
        JS::RootedObject api(cx, global(cx, "api"));
        JS::RootedObject deeper(cx, wrapper.resolvePath(api, {"nested", "deeper", "m"}));
        ASSERT_TRUE(deeper);
        JS::RootedValue result(cx);
        EXPECT_EQ(wrapper.callMethod(deeper, "m", JS::HandleValueArray::empty(), nullptr, &result), 0u);
        EXPECT_EQ(result.toNumber(), 7);
        EXPECT_EQ(wrapper.resolvePath(api, {"nul", "x", "m"}), nullptr);
        EXPECT_EQ(wrapper.resolvePath(api, {"data", "m"}), nullptr);
        EXPECT_EQ(wrapper.resolvePath(api, {"ok"}), api.get());
        // No owner: the call reports a missing method.
        JS::RootedObject none(cx, wrapper.resolvePath(api, {"nul", "x", "m"}));
        EXPECT_EQ(wrapper.callMethod(none, "m", JS::HandleValueArray::empty(), nullptr, &result),
                  ZQ_MSG_METHOD_NOT_FOUND);
    });
}

TEST_F(ZQScriptObjectTest, ReadsEveryArgumentInOrder) {
    std::string bytes;
    for (int i = 2; i < 12; ++i) {
        double d = i;
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        bytes += '\0';
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes += char((bits >> shift) & 0xFF);
    }
    engine->runOnScriptThread([&](JSContext* cx) {
        ZQJSAmfSerializer reader(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), engine.get());
        JS::RootedValueVector args(cx);
        ASSERT_TRUE(args.append(JS::Int32Value(0)));
        ASSERT_TRUE(args.append(JS::Int32Value(1)));
        wrapper.readArguments(&args, reader, reader.size());
        ASSERT_EQ(args.length(), 12u);
        for (size_t i = 0; i < args.length(); ++i)
            EXPECT_EQ(args[i].toNumber(), double(i));
    });
}

TEST_F(ZQScriptObjectTest, OnlyScriptDefinedFunctionsAreReachableFromOutside) {
    struct Case {
        const char* expression;
        bool reachable;
    };
    const Case cases[] = {
        {"scripted", true},
        {"api.ok", true},
        {"(() => 1)", true},
        {"trace", false},
        {"application.registerClass", false},
        {"Object.prototype.hasOwnProperty", false},
        {"Array.prototype.forEach", false},
        {"scripted.bind(null)", false},
        {"api.data", false},
        {"api", false},
    };
    for (const Case& c : cases) {
        bool reachable = !c.reachable;
        engine->runOnScriptThread([&](JSContext* cx) {
            JS::CompileOptions options(cx);
            options.setFileAndLine("test", 1);
            JS::SourceText<mozilla::Utf8Unit> text;
            JS::RootedValue value(cx);
            std::string source = c.expression;
            ASSERT_TRUE(text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed) &&
                        JS::Evaluate(cx, options, text, &value));
            reachable = isScriptDefinedFunction(cx, value);
        });
        EXPECT_EQ(reachable, c.reachable) << c.expression;
    }
}

} // namespace
