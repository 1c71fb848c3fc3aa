#include "scripting/ZQScriptRuntime.h"

#include <gtest/gtest.h>

#include <js/CompilationAndEvaluation.h>
#include <js/GlobalObject.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <jsapi.h>

#include <thread>

namespace {

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// Evaluates a script in a fresh context on a thread of its own, as every engine does.
bool evaluate(const char* source, int32_t maxTimeOut, double& result, bool& timedOut) {
    bool ok = false;
    std::thread worker([&] {
        JSContext* cx = ZQScriptRuntime::newContext(8 * 1024 * 1024, maxTimeOut, 1000);
        if (!cx)
            return;
        {
            JS::RealmOptions options;
            JS::RootedObject global(cx,
                                    JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
            if (global) {
                JSAutoRealm realm(cx, global);
                JS::InitRealmStandardClasses(cx);
                JS::CompileOptions opts(cx);
                opts.setFileAndLine("test.js", 1);
                JS::SourceText<mozilla::Utf8Unit> text;
                JS::RootedValue rval(cx);
                ZQScriptTimedScope timed(cx);
                if (text.init(cx, source, strlen(source), JS::SourceOwnership::Borrowed) &&
                    JS::Evaluate(cx, opts, text, &rval)) {
                    ok = true;
                    result = rval.isNumber() ? rval.toNumber() : -1;
                }
                timedOut = ZQScriptRuntime::watchdogOf(cx)->timedOut.load() != 0;
                JS_ClearPendingException(cx);
            }
        }
        ZQScriptRuntime::destroyContext(cx);
    });
    worker.join();
    return ok;
}

TEST(ZQScriptRuntimeTest, EvaluatesInContextsOfSeveralThreads) {
    for (int i = 0; i < 3; ++i) {
        double result = 0;
        bool timedOut = false;
        ASSERT_TRUE(evaluate("var a = [1, 2, 3]; a.reduce((x, y) => x + y) * 2", 0, result, timedOut));
        EXPECT_EQ(result, 12);
        EXPECT_FALSE(timedOut);
    }
}

TEST(ZQScriptRuntimeTest, WatchdogStopsAnEndlessLoop) {
    double result = 0;
    bool timedOut = false;
    EXPECT_FALSE(evaluate("for (;;) {}", 1, result, timedOut));
    EXPECT_TRUE(timedOut);
}

} // namespace
