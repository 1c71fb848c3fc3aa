#include "ScriptTestSupport.h"

#include "foundation/ZQException.h"
#include "foundation/ZQFileSystem.h"

#include <atomic>
#include <filesystem>
#include <future>

namespace {

using scripttest::engineConfig;
using scripttest::EngineFixture;
using scripttest::waitFor;

TEST(ZQJSEngineSettingsTest, ConfigurationRules) {
    struct Case {
        std::vector<std::pair<std::u16string, std::u16string>> entries;
        int32_t runtimeSize;
        int32_t margin;
        int32_t maxTimeOut;
        int32_t maxSpinCount;
    };
    const Case cases[] = {
        {{}, 1024 * 1024, 8192, 0, 1000},
        {{{u"RuntimeSize", u"5"}}, 1024 * 1024, 8192, 0, 1000},
        {{{u"RuntimeSize", u"60000"}}, 51200 * 1024, 8192, 0, 1000},
        {{{u"RuntimeSize", u"51200"}}, 51200 * 1024, 8192, 0, 1000},
        {{{u"RuntimeSize", u"40"}}, 40 * 1024, 4096, 0, 1000},
        {{{u"RuntimeSize", u"abc"}}, 1024 * 1024, 8192, 0, 1000},
        {{{u"MaxTimeOut", u"-3"}, {u"MaxSpinCount", u"0"}}, 1024 * 1024, 8192, 0, 1000},
        {{{u"MaxTimeOut", u"2"}, {u"MaxSpinCount", u"50"}}, 1024 * 1024, 8192, 2, 50},
        {{{u"MaxTimeOut", u"x"}}, 1024 * 1024, 8192, 0, 1000},
        {{{u"MaxTimeOut", u"99999999999"}}, 1024 * 1024, 8192, 2147483647, 1000},
    };
    for (const Case& c : cases) {
        ZQJSEngine::Settings s =
            ZQJSEngine::Settings::read(c.entries.empty() ? ZQXmlElementPtr() : engineConfig(c.entries));
        EXPECT_EQ(s.runtimeSize, c.runtimeSize);
        EXPECT_EQ(s.lowMemoryMargin, c.margin);
        EXPECT_EQ(s.maxTimeOut, c.maxTimeOut);
        EXPECT_EQ(s.maxSpinCount, c.maxSpinCount);
    }
    ZQJSEngine::Settings s =
        ZQJSEngine::Settings::read(engineConfig({{u"ScriptLibPath", u";;lib; other\\dir ;  ;x/y"}}));
    ASSERT_EQ(s.libraryPaths.size(), 3u);
    EXPECT_EQ(s.libraryPaths[0], ZQString(u"lib"));
    EXPECT_EQ(s.libraryPaths[1], ZQString(u"other/dir"));
    EXPECT_EQ(s.libraryPaths[2], ZQString(u"x/y"));
}

TEST(ZQJSEngineSearchTest, MainScriptSearchOrder) {
    struct Case {
        std::vector<std::string> files;
        std::string found;
    };
    const Case cases[] = {
        {{"scripts/main.js", "app.asc"}, "scripts/main.js"},
        {{"main.asc", "scripts/main.js"}, "main.asc"},
        {{"scripts/main.asc", "main.asc"}, "scripts/main.asc"},
        {{"app.js", "scripts/app.asc"}, "scripts/app.asc"},
        {{"app.js", "other.asc"}, "app.js"},
        {{"Main.asc", "scripts/MAIN.JS"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        scripttest::TempFolder folder;
        for (const std::string& file : c.files)
            folder.write(file, "var x = 1;\n");
        ZQString found = ZQJSEngine::findMainScript(ZQString(folder.path().c_str()), ZQString(u"app"));
        EXPECT_EQ(std::string(found.toUtf8().c_str()), c.found.empty() ? "" : folder.path() + "/" + c.found);
    }
}

class ZQJSEngineTest : public EngineFixture {};

TEST_F(ZQJSEngineTest, RunsTheMainScriptAndOnAppStart) {
    // The byte-order mark is skipped; the bytes of é arrive as two characters.
    makeEngine("\xEF\xBB\xBFvar x = 1; var text = '\xC3\xA9';\n"
               "application.onAppStart = function () { x += 10; trace('started', x, null, {}); };\n");
    ASSERT_TRUE(engine->hasScript());
    startEngine();
    EXPECT_TRUE(engine->hasRun());
    EXPECT_FALSE(engine->isHalted());
    EXPECT_EQ(evaluate("x"), 11);
    EXPECT_EQ(evaluate("text.length"), 2);
    auto lines = log->find("started 11 [Object] [object Object]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, 1);
}

TEST_F(ZQJSEngineTest, TraceWritesOneLineOfItsArguments) {
    makeEngine("trace('<', 'text', 5, true, '>');\n"
               "trace();\n"
               "trace('<', null, {}, {toString: function () { return 3; }}, {toString: function () { return 'me'; }}, "
               "'>');\n"
               "trace('<a\\r\\nb>');\n"
               "trace('<' + server.version + (server.lock() === undefined ? ' locked' : '') + '>');\n");
    startEngine();
    std::vector<std::string> traced;
    for (auto& line : log->lines)
        traced.push_back(line.first);
    EXPECT_EQ(traced, (std::vector<std::string>{"< text 5 true >", "", "< [Object] [object Object] [Object] me >",
                                                "<a\\x0D\\x0Ab>", "<1.0 locked>"}));
}

TEST_F(ZQJSEngineTest, WithoutAMainScriptThereIsNoRuntime) {
    makeEngineOnly();
    EXPECT_FALSE(engine->hasScript());
    EXPECT_FALSE(engine->start());
    EXPECT_EQ(engine->getContext(), nullptr);
    EXPECT_FALSE(engine->postEvent(kAppEventCollect, ZQRefObjectPtr(), ZQRefObjectPtr()));
    EXPECT_TRUE(engine->stop(false));
    EXPECT_TRUE(engine->stop(true));
}

TEST_F(ZQJSEngineTest, ASyntaxErrorIsReportedWithItsLine) {
    try {
        makeEngine("var a = 1;\nvar b = ;\n");
        FAIL() << "the engine was made";
    } catch (const ZQJSLoadError& e) {
        std::string text = e.message().toUtf8().c_str();
        EXPECT_NE(text.find("main.asc: line 2: SyntaxError"), std::string::npos) << text;
        EXPECT_NE(text.find(": var b = ;"), std::string::npos) << text;
    }
    auto lines = log->find("line 2: SyntaxError");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, 3);
}

TEST_F(ZQJSEngineTest, AFailingMainScriptHaltsTheEngine) {
    makeEngine("var a = 1;\nundefinedFunction();\n");
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(waitFor([&] { return engine->isHalted(); }));
    EXPECT_FALSE(engine->hasRun());
    auto lines = log->find("line 2: ReferenceError: undefinedFunction is not defined");
    EXPECT_EQ(lines.size(), 1u);
    // A halted engine drops what is posted and can be stopped at once.
    EXPECT_TRUE(engine->postEvent(kAppEventCollect, ZQRefObjectPtr(), ZQRefObjectPtr()));
    EXPECT_TRUE(engine->stop(true));
}

TEST_F(ZQJSEngineTest, ErrorsAfterTheMainScriptGoToOnStatus) {
    makeEngine("var statuses = [];\n"
               "application.onStatus = function (info) { statuses.push(info); };\n"
               "application.onAppStart = function () {\n"
               "  null.x = 1;\n"
               "};\n");
    startEngine();
    EXPECT_FALSE(engine->isHalted());
    EXPECT_EQ(evaluate("statuses.length"), 1);
    EXPECT_EQ(evaluate("var s = statuses[0]; s.level == 'error' && s.code == 'Application.Script.Error' && "
                       "s.lineno == '4' && /main.asc$/.test(s.filename) && s.linebuf === '' && "
                       "/line 4: TypeError/.test(s.details) ? 1 : 0"),
              1);
    EXPECT_EQ(log->find("line 4: TypeError").size(), 1u);
}

TEST_F(ZQJSEngineTest, AnEndlessLoopIsStoppedByTheTimeLimit) {
    makeEngine("var after = 0; var codes = [];\n"
               "application.onStatus = function (info) { codes.push(info.code + ':' + info.description); };\n"
               "application.onAppStart = function () { for (;;) {} };\n",
               engineConfig({{u"MaxTimeOut", u"1"}}));
    startEngine();
    // Stopped, reported, and the engine goes on with the next event.
    EXPECT_FALSE(engine->isHalted());
    auto lines = log->find("Script execution is taking too long.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, 3);
    EXPECT_EQ(evaluate("codes.length == 1 && codes[0] == "
                       "'Application.Script.Error:Script execution is taking too long.' ? 1 : 0"),
              1);
    ASSERT_TRUE(engine->postEvent(kAppEventCollect, ZQRefObjectPtr(), ZQRefObjectPtr()));
    ZQScriptStats stats;
    EXPECT_TRUE(waitFor([&] {
        engine->getStats(stats);
        return stats.totalProcessed == 3;
    }));
    EXPECT_GE(stats.timeHighWaterMark, 1000u);
    EXPECT_EQ(evaluate("after + 2"), 2);
    EXPECT_TRUE(engine->stop(true));
}

// Without a time limit a script that never returns is still ended by a forced stop or by the engine's
// end, so that neither waits for it for ever while the application's lock is held.
TEST_F(ZQJSEngineTest, AStopEndsAScriptThatNeverReturns) {
    for (bool forced : {true, false}) {
        SCOPED_TRACE(forced ? "stop(true)" : "destructor");
        makeEngine("application.onAppStart = function () { for (;;) {} };\n"
                   "application.onAppStop = function (info) { trace('stopping', info.code); for (;;) {} };\n");
        ASSERT_TRUE(engine->start());
        ASSERT_TRUE(waitFor([&] { return engine->hasRun(); }));
        // A second looping event waits behind the first.
        ASSERT_TRUE(engine->postEvent(kAppEventStart, ZQRefObjectPtr(), ZQRefObjectPtr()));
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> stopped = done->get_future();
        // The destructor's case hands the engine over to the thread that ends it.
        ZQJSEngine* subject = forced ? engine.get() : engine.release();
        std::thread([done, subject, forced] {
            bool result = true;
            if (forced)
                result = subject->stop(true);
            else
                delete subject;
            done->set_value(result);
        }).detach();
        if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // An engine whose thread is held cannot go: it is left behind so that the other tests still run.
            (void)engine.release();
            FAIL() << "the stop waited for the script";
        }
        EXPECT_TRUE(stopped.get());
        if (forced) {
            EXPECT_TRUE(engine->isHalted());
            EXPECT_EQ(engine->getContext(), nullptr);
            // Both queued calls and onAppStop, which still ran, were ended as calls over their time.
            EXPECT_EQ(log->find("Script execution is taking too long.").size(), 3u);
            EXPECT_EQ(log->find("stopping Application.Shutdown").size(), 1u);
            engine.reset();
        }
    }
}

// A native that holds the engine's thread until the test lets it go.
std::promise<void>* g_release = nullptr;
std::atomic<bool> g_holding{false};
bool holdNative(JSContext*, unsigned argc, JS::Value* vp) {
    g_holding.store(true);
    g_release->get_future().wait();
    JS::CallArgsFromVp(argc, vp).rval().setUndefined();
    return true;
}

TEST_F(ZQJSEngineTest, ACollectionRequestIsQueuedOnlyIntoAnIdleEngine) {
    std::promise<void> release;
    g_release = &release;
    g_holding.store(false);
    makeEngine("var started = 0;\napplication.onAppStart = function () { hold(); started = 1; };\n");
    engine->runOnScriptThread([](JSContext* cx) {
        JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
        ASSERT_TRUE(JS_DefineFunction(cx, global, "hold", holdNative, 0, 0));
    });
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(waitFor([] { return g_holding.load(); }));
    // Busy: the request is dropped, while the posting still succeeds.
    EXPECT_TRUE(engine->postEvent(kAppEventCollect, ZQRefObjectPtr(), ZQRefObjectPtr()));
    release.set_value();
    ZQScriptStats stats;
    ASSERT_TRUE(waitFor([&] {
        engine->getStats(stats);
        return stats.totalProcessed == 2 && stats.queueSize == 0;
    }));
    EXPECT_EQ(evaluate("started"), 1);
    // Idle: the request runs as an event of its own.
    EXPECT_TRUE(engine->postEvent(kAppEventCollect, ZQRefObjectPtr(), ZQRefObjectPtr()));
    ASSERT_TRUE(waitFor([&] {
        engine->getStats(stats);
        return stats.totalProcessed == 3;
    }));
    // After the shutdown has been queued nothing more is queued.
    EXPECT_TRUE(engine->stop(true));
    EXPECT_TRUE(engine->postEvent(kAppEventCollect, ZQRefObjectPtr(), ZQRefObjectPtr()));
    engine->getStats(stats);
    EXPECT_EQ(stats.queueSize, 0u);
    g_release = nullptr;
}

TEST_F(ZQJSEngineTest, AScriptOverItsMemoryLimitFailsCleanly) {
    // Reports without a log name go to every listener added this way.
    ZQRefPtr<scripttest::LogCollector> events(new scripttest::LogCollector);
    int32_t index = ZQLogger::instance()->addListener(ZQLogListenerPtr(events.get()));
    makeEngine("var keep = [];\n"
               "for (;;) keep.push({n: keep.length, s: 'x' + keep.length});\n",
               engineConfig({{u"RuntimeSize", u"2048"}}));
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(waitFor([&] { return engine->isHalted(); }));
    EXPECT_FALSE(engine->hasRun());
    // The context is gone with its memory; the engine answers stops at once.
    EXPECT_EQ(engine->getContext(), nullptr);
    EXPECT_TRUE(engine->stop(false));
    EXPECT_TRUE(engine->stop(true));
    ZQLogger::instance()->removeListener(index);
    EXPECT_EQ(events->find("JavaScript runtime is out of memory").size(), 1u);
}

TEST_F(ZQJSEngineTest, GarbageFromManyEventsIsCollectedOnTheDefaultHeap) {
    // Each event makes about 100 KB of values and drops them; a long-running application lives on that.
    makeEngine("var handled = 0;\n"
               "application.onAppStart = function () {\n"
               "  var junk = [];\n"
               "  for (var i = 0; i < 1000; ++i) junk.push({n: i, s: 'v' + i, a: [i, i + 1]});\n"
               "  handled += junk.length == 1000 ? 1 : 0;\n"
               "};\n");
    startEngine();
    ASSERT_TRUE(engine->hasRun());
    constexpr int kEvents = 400;
    for (int i = 0; i < kEvents; ++i)
        ASSERT_TRUE(engine->postEvent(kAppEventStart, ZQRefObjectPtr(), ZQRefObjectPtr()));
    ZQScriptStats stats;
    ASSERT_TRUE(waitFor([&] {
        engine->getStats(stats);
        return stats.totalProcessed >= kEvents + 2u || engine->isHalted();
    }));
    EXPECT_FALSE(engine->isHalted());
    EXPECT_EQ(evaluate("handled"), kEvents + 1);
    EXPECT_TRUE(log->find("out of memory").empty());
}

TEST_F(ZQJSEngineTest, LoadSearchesTheScriptFolderFirst) {
    std::string app = folder.path() + "/app";
    std::string lib = folder.path() + "/lib";
    folder.write("app/lib.asc", "var fromMainFolder = 1;\n");
    folder.write("lib/lib.asc", "var fromLibrary = 1;\n");
    folder.write("lib/other.asc", "var other = 1;\n");
    folder.write("escape.asc", "var escaped = 1;\n");
    appDir = app;
    makeEngine("load('lib.asc'); load('other.asc'); load('../escape.asc'); load('" + folder.path() +
                   "/escape.asc'); load('missing.asc');\n"
                   "var loaded = (typeof fromMainFolder) + (typeof fromLibrary) + (typeof other) + (typeof escaped);\n",
               engineConfig({{u"ScriptLibPath", ZQString(lib.c_str()).c_str()}}));
    startEngine();
    ASSERT_TRUE(engine->hasRun());
    EXPECT_EQ(evaluate("loaded == 'numberundefinednumberundefined' ? 1 : 0"), 1);
    EXPECT_EQ(log->find("Unable to locate script file : missing.asc.").size(), 1u);
    EXPECT_EQ(log->find("Unable to locate script file : ../escape.asc.").size(), 1u);
}

TEST_F(ZQJSEngineTest, IdleCollectionAsksOnAppStop) {
    struct Case {
        const char* handler;
        bool collected;
    };
    const Case cases[] = {
        {"", true},
        {"application.onAppStop = function (info) { trace(info.code, info.level); return true; };", true},
        {"application.onAppStop = function (info) { return false; };", false},
        {"application.onAppStop = function (info) { return 1; };", false},
        {"application.onAppStop = function (info) { throw new Error('no'); };", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handler);
        makeEngine(std::string("var n = 1;\n") + c.handler + "\n");
        startEngine();
        EXPECT_EQ(engine->stop(false), c.collected);
        EXPECT_EQ(engine->isHalted(), c.collected);
        if (!c.collected) {
            EXPECT_EQ(evaluate("n"), 1);
        }
        engine.reset();
    }
    EXPECT_EQ(log->find("Application.GC status").size(), 1u);
}

TEST_F(ZQJSEngineTest, ShutdownTearsDownEvenWithoutConsent) {
    makeEngine("application.onAppStop = function (info) { trace('stopping', info.code); return false; };\n");
    startEngine();
    EXPECT_TRUE(engine->stop(true));
    EXPECT_TRUE(engine->isHalted());
    EXPECT_EQ(engine->getContext(), nullptr);
    EXPECT_EQ(log->find("stopping Application.Shutdown").size(), 1u);
    // A second shutdown does not wait for anything.
    EXPECT_TRUE(engine->stop(true));
}

} // namespace
