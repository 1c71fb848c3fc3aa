#include "server/ZQResourceMonitor.h"

#include "FakeRunningVirtualHost.h"
#include "foundation/ZQStringPool.h"
#include "platform/PlatformResourceUsage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace vhosttest;

namespace {

class ManualFigures : public ZQResourceFigures {
public:
    uint32_t tickMs() override { return tick; }
    uint64_t processTime100ns() override { return processTime; }
    bool memoryInfo(PlatformMemoryInfo& out) override {
        out = info;
        return info.totalKb != 0;
    }
    // A load of percent in both the physical and the commit figure.
    void setLoad(uint32_t percent) {
        info.totalKb = 1000;
        info.availableKb = 1000 - percent * 10;
        info.swapTotalKb = 0;
        info.committedKb = percent * 10;
    }
    void advanceSeconds(uint32_t seconds) { tick += seconds * 1000; }
    uint32_t tick = 1000000;
    uint64_t processTime = 0;
    PlatformMemoryInfo info;
};

struct Report {
    uint32_t id;
    std::string insert;
};

class FakeServer : public ZQMonitoredServer {
public:
    bool isRunning() override { return running; }
    bool collectNow() override { return collect; }
    void setCollectNow(bool value) override { collect = value; }
    uint32_t getCpuUsage() override { return cpu; }
    void setCpuUsage(uint32_t percent) override { cpu = percent; }
    void forEachVirtualHost(ZQVirtualHostVisitor& visitor) override {
        ++hostPasses;
        if (list)
            list->forEach(visitor);
    }
    void trimThreadPools() override { ++threadTrims; }
    void trimRecordedStreams(bool force) override { trims.push_back(force); }
    void collectStrings() override { ++stringSweeps; }
    void report(const ZQEventMessage& message) override {
        reports.push_back({message.messageId(), message.inserts().empty() ? "" : utf8(message.inserts()[0])});
    }

    std::atomic<bool> running{true};
    std::atomic<bool> collect{false};
    std::atomic<uint32_t> cpu{0};
    int hostPasses = 0;
    int threadTrims = 0;
    int stringSweeps = 0;
    std::vector<bool> trims;
    std::vector<Report> reports;
    ZQVirtualHostList* list = nullptr;
};

ZQXmlElementPtr limitsOf(const std::string& body) {
    return ZQXmlElement::parse(ZQString(("<ResourceLimits>" + body + "</ResourceLimits>").c_str()));
}

class MonitorTest : public ::testing::Test {
protected:
    MonitorTest() : figures(std::make_shared<ManualFigures>()), monitor(server, figures) {
        figures->setLoad(50);
        // Keeps the process figure at 0 % of a processor.
        monitor.getProcessCpuUsage();
    }
    uint32_t interval(uint16_t type) {
        for (const ZQMonitorTask& task : monitor.getTasks())
            if (task.type == type)
                return task.interval;
        return 0;
    }
    FakeServer server;
    std::shared_ptr<ManualFigures> figures;
    ZQResourceMonitor monitor;
};

TEST_F(MonitorTest, ConfigurationGivesTasks) {
    struct Case {
        const char* body;
        uint32_t cpu, threadPools, applications, streamThreshold, maxLoad;
    } cases[] = {
        {"", 1, 1200, 300, 40, 90},
        {"<ThreadPoolGC>5</ThreadPoolGC><ApplicationGC>1</ApplicationGC>", 1, 1200, 300, 40, 90},
        {"<ThreadPoolGC>30</ThreadPoolGC><ApplicationGC>10</ApplicationGC>", 1, 1800, 600, 40, 90},
        {"<CPUMonitor>0</CPUMonitor><MaxMemoryLoad>150</MaxMemoryLoad><QMRCacheSize>250</QMRCacheSize>", 1, 1200, 300,
         100, 100},
        {"<CPUMonitor>7</CPUMonitor><MaxMemoryLoad>80</MaxMemoryLoad><QMRCacheSize>30</QMRCacheSize>", 7, 1200, 300, 30,
         80},
        {"<MaxMemoryLoad></MaxMemoryLoad><ApplicationGC>-1</ApplicationGC>", 1, 1200, 0xFFFFFFFFu, 40, 90},
    };
    for (const Case& c : cases) {
        server.cpu = 55;
        monitor.configure(limitsOf(c.body));
        EXPECT_EQ(server.cpu.load(), 0u);
        std::vector<ZQMonitorTask> tasks = monitor.getTasks();
        ASSERT_EQ(tasks.size(), 5u);
        EXPECT_EQ(tasks[0].type, 5);
        EXPECT_EQ(tasks[1].type, 6);
        EXPECT_EQ(tasks[2].type, 1);
        EXPECT_EQ(tasks[3].type, 3);
        EXPECT_EQ(tasks[4].type, 7);
        EXPECT_EQ(tasks[0].interval, c.cpu) << c.body;
        EXPECT_EQ(tasks[1].interval, c.threadPools) << c.body;
        EXPECT_EQ(tasks[2].interval, c.applications) << c.body;
        EXPECT_EQ(tasks[3].interval, 3600u);
        EXPECT_EQ(tasks[4].interval, 40u);
        EXPECT_EQ(tasks[4].parameter, c.streamThreshold) << c.body;
        EXPECT_EQ(monitor.getMaxMemoryLoad(), c.maxLoad) << c.body;
    }
    monitor.configure(ZQXmlElementPtr());
    EXPECT_EQ(interval(1), 300u);
}

TEST_F(MonitorTest, TasksRunWhenDueOnTheManualClock) {
    TempTree tree;
    FakeHostFactory factory;
    tree.write("a/_defaultVHost_/Vhost.xml", "<VirtualHost/>");
    tree.write("a/other/Vhost.xml", "<VirtualHost/>");
    ZQVirtualHostList list(u"a", 0, tree.path("a"));
    server.list = &list;
    monitor.configure(ZQXmlElementPtr());

    figures->advanceSeconds(299);
    monitor.runTurn();
    EXPECT_EQ(server.hostPasses, 0);
    EXPECT_EQ(server.threadTrims, 0);
    EXPECT_EQ(server.stringSweeps, 0);

    figures->advanceSeconds(1);
    monitor.runTurn();
    EXPECT_EQ(server.hostPasses, 1);
    EXPECT_EQ(factory.control->collects.load(), 2);
    monitor.runTurn();
    EXPECT_EQ(server.hostPasses, 1);

    // The thread pools are trimmed only while the process is quiet; a busy turn still counts as run.
    figures->advanceSeconds(900);
    figures->processTime += 900ull * 10000000; // a whole processor since the last turn
    monitor.runTurn();
    EXPECT_EQ(server.cpu.load(), 100u);
    EXPECT_EQ(server.threadTrims, 0);
    EXPECT_EQ(server.hostPasses, 2);
    figures->advanceSeconds(1199);
    monitor.runTurn();
    EXPECT_EQ(server.cpu.load(), 0u);
    EXPECT_EQ(server.threadTrims, 0);
    figures->advanceSeconds(1);
    monitor.runTurn();
    EXPECT_EQ(server.threadTrims, 1);
    EXPECT_EQ(server.stringSweeps, 0);

    figures->advanceSeconds(1200);
    monitor.runTurn();
    EXPECT_EQ(server.stringSweeps, 1);
    EXPECT_EQ(server.threadTrims, 2);
    int passes = server.hostPasses;

    // Nothing but the measurement runs while the server is not running.
    server.running = false;
    figures->advanceSeconds(7200);
    monitor.runTurn();
    EXPECT_EQ(server.stringSweeps, 1);
    EXPECT_EQ(server.hostPasses, passes);
}

TEST_F(MonitorTest, CollectNowRunsEveryTaskOnce) {
    monitor.configure(ZQXmlElementPtr());
    server.collect = true;
    server.cpu = 0;
    monitor.runTurn();
    EXPECT_EQ(server.hostPasses, 1);
    EXPECT_EQ(server.threadTrims, 1);
    EXPECT_EQ(server.stringSweeps, 1);
    EXPECT_EQ(server.trims, std::vector<bool>{true});
    EXPECT_FALSE(server.collect.load());
    monitor.runTurn();
    EXPECT_EQ(server.hostPasses, 1);
}

TEST_F(MonitorTest, HighMemoryReportsOnceAndForcesOnePass) {
    monitor.configure(limitsOf("<MaxMemoryLoad>90</MaxMemoryLoad>"));
    for (uint32_t load : {85u, 95u, 95u, 90u}) {
        figures->setLoad(load);
        figures->advanceSeconds(1);
        monitor.runTurn();
    }
    ASSERT_EQ(server.reports.size(), 2u);
    EXPECT_EQ(server.reports[0].id, 0x80000493u);
    EXPECT_EQ(server.reports[0].insert, "95");
    EXPECT_EQ(server.reports[1].id, 0x40000494u);
    EXPECT_EQ(server.reports[1].insert, "90");
    EXPECT_EQ(server.hostPasses, 1);
    EXPECT_EQ(server.trims, std::vector<bool>{true});
    EXPECT_FALSE(server.collect.load());
}

TEST_F(MonitorTest, StreamCacheTrimIsGated) {
    monitor.configure(ZQXmlElementPtr());
    auto trimsAfter = [&](uint32_t load, uint32_t seconds) {
        figures->setLoad(load);
        figures->advanceSeconds(seconds);
        size_t before = server.trims.size();
        monitor.relieveMemoryPressure(40);
        return server.trims.size() - before;
    };
    // The tick starts at 1000 s, far from the last trim at tick 0.
    EXPECT_EQ(trimsAfter(30, 0), 0u);   // below the threshold
    EXPECT_EQ(trimsAfter(45, 0), 1u);   // above the threshold and 5 points above the last trim (0)
    EXPECT_EQ(trimsAfter(51, 60), 0u);  // only 60 s after the last trim
    EXPECT_EQ(trimsAfter(51, 61), 1u);  // 121 s after it
    EXPECT_EQ(trimsAfter(54, 200), 0u); // within 5 points of the last trim
    EXPECT_EQ(trimsAfter(85, 200), 1u); // at 81 or more the 5-point rule no longer holds it back
    server.collect = true;
    EXPECT_EQ(trimsAfter(86, 0), 1u); // a forced pass ignores threshold and time
    EXPECT_TRUE(server.trims.back());
}

TEST_F(MonitorTest, ProcessCpuShareOfOneProcessor) {
    figures->processTime = 0;
    monitor.getProcessCpuUsage();
    figures->tick += 1000;
    figures->processTime += 5000000; // half a second of processor time in one second
    EXPECT_EQ(monitor.getProcessCpuUsage(), 50u);
    figures->tick += 1000;
    figures->processTime += 30000000; // three processors busy
    EXPECT_EQ(monitor.getProcessCpuUsage(), 300u);
    EXPECT_EQ(monitor.getProcessCpuUsage(), 0u); // same tick
}

TEST(ResourceFigures, ParsesProcFiles) {
    const char* withSwap = "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
                           "MemAvailable:    4000000 kB\nSwapTotal:       4000000 kB\n"
                           "SwapFree:        3000000 kB\nCommitted_AS:   10000000 kB\n";
    PlatformMemoryInfo info;
    ASSERT_TRUE(platformParseMemoryInfo(withSwap, &info));
    EXPECT_EQ(info.totalKb, 16000000u);
    EXPECT_EQ(info.availableKb, 4000000u);
    EXPECT_EQ(info.swapTotalKb, 4000000u);
    EXPECT_EQ(info.committedKb, 10000000u);
    EXPECT_FALSE(platformParseMemoryInfo("MemTotal: 100 kB\n", &info));
    EXPECT_FALSE(platformParseMemoryInfo("", &info));

    struct Fixed : ZQResourceFigures {
        bool memoryInfo(PlatformMemoryInfo& out) override { return platformParseMemoryInfo(text, &out); }
        std::string text;
    };
    FakeServer server;
    auto figures = std::make_shared<Fixed>();
    ZQResourceMonitor monitor(server, figures);
    figures->text = withSwap;
    EXPECT_EQ(monitor.getPhysicalMemoryLoad(), 75u);
    EXPECT_EQ(monitor.getMemoryLoad(), (75u + 50u) / 2);
    figures->text = "MemTotal: 1000 kB\nMemAvailable: 100 kB\nSwapTotal: 0 kB\nCommitted_AS: 5000 kB\n";
    EXPECT_EQ(monitor.getPhysicalMemoryLoad(), 90u);
    EXPECT_EQ(monitor.getMemoryLoad(), 95u); // promised beyond the limit counts as full

    uint64_t time = 0;
    ASSERT_TRUE(platformParseProcessStat("1234 (my (odd) name) S 1 2 3 4 5 6 7 8 9 10 250 50 0 0", 100, &time));
    EXPECT_EQ(time, 30000000u); // 300 ticks of 10 ms
    EXPECT_FALSE(platformParseProcessStat("1234 (x) S 1 2", 100, &time));

    // The real figures of this machine are within range.
    ZQResourceFigures real;
    EXPECT_TRUE(real.memoryInfo(info));
    FakeServer other;
    ZQResourceMonitor live(other);
    EXPECT_LE(live.getPhysicalMemoryLoad(), 100u);
    EXPECT_LE(live.getMemoryLoad(), 100u);
}

TEST(ResourceMonitorThread, StartsAndStopsPromptly) {
    FakeServer server;
    for (int round = 0; round < 20; ++round) {
        ZQResourceMonitor monitor(server);
        monitor.configure(ZQXmlElementPtr());
        ASSERT_TRUE(monitor.start());
        EXPECT_FALSE(monitor.start());
        if (round % 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(monitor.stop());
        EXPECT_FALSE(monitor.isThreadRunning());
    }
    ZQResourceMonitor unstarted(server);
    EXPECT_TRUE(unstarted.stop());
}

TEST(ResourceMonitorThread, RunsTurnsEverySecond) {
    FakeServer server;
    server.collect = true;
    ZQResourceMonitor monitor(server);
    monitor.configure(ZQXmlElementPtr());
    ASSERT_TRUE(monitor.start());
    for (int i = 0; i < 300 && server.collect.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(monitor.stop());
    EXPECT_FALSE(server.collect.load());
}

} // namespace
