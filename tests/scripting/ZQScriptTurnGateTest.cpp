#include "ScriptTestSupport.h"

#include "scripting/ZQJSEngine.h"
#include "server/ZQResourceLimits.h"

#include <memory>
#include <string>
#include <vector>

using namespace scripttest;

namespace {

TEST(ZQScriptTurnGate, OneGatePerHostSizedByItsMaxScriptThreads) {
    ZQResourceLimitsPtr host = makeResourceLimits(ZQXmlElementPtr());
    ZQResourceLimitsPtr other = makeResourceLimits(ZQXmlElementPtr());
    std::shared_ptr<ZQScriptTurnGate> gate = ZQScriptTurnGate::forLimits(host);
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->capacity(), host->maxScriptThreads);
    EXPECT_EQ(ZQScriptTurnGate::forLimits(host), gate);
    EXPECT_NE(ZQScriptTurnGate::forLimits(other), gate);
    EXPECT_FALSE(ZQScriptTurnGate::forLimits(ZQResourceLimitsPtr()));
    // A capacity of 0 would stop every script of the host for good.
    EXPECT_EQ(ZQScriptTurnGate(0).capacity(), 1u);
}

// Engines of one host never run more turns at once than the gate allows, and every one of them still runs
// all of its events.
TEST(ZQScriptTurnGate, EnginesOfAHostShareTheBound) {
    constexpr int kEngines = 4;
    // Each event keeps its engine busy for a while, so that unbounded engines would overlap.
    const std::string busy = "function busy() { var t = Date.now(); while (Date.now() - t < 30) {} }\n"
                             "busy();\n"
                             "application.onAppStart = function () { busy(); };\n";
    for (uint32_t capacity : {1u, 2u}) {
        auto gate = std::make_shared<ZQScriptTurnGate>(capacity);
        std::vector<std::unique_ptr<TempFolder>> folders;
        std::vector<std::unique_ptr<ZQJSEngine>> engines;
        for (int i = 0; i < kEngines; ++i) {
            folders.push_back(std::make_unique<TempFolder>());
            folders.back()->write("main.asc", busy);
            engines.push_back(std::make_unique<ZQJSEngine>(nullptr, ZQString(folders.back()->path().c_str()),
                                                           ZQString(u"app"), ZQXmlElementPtr()));
            engines.back()->setTurnGate(gate);
        }
        for (auto& engine : engines)
            ASSERT_TRUE(engine->start());
        for (auto& engine : engines) {
            ASSERT_TRUE(waitFor([&] {
                ZQScriptStats stats;
                engine->getStats(stats);
                return stats.totalProcessed >= 2;
            })) << capacity;
            EXPECT_FALSE(engine->isHalted());
        }
        EXPECT_GE(gate->highWaterMark(), 1u);
        EXPECT_LE(gate->highWaterMark(), capacity);
        engines.clear();
    }
}

} // namespace
