// The server object with stand-in adaptors and connectors: start order, the command loop, the
// stop sequence, jobs and the port registry.

#include "ServerTestSupport.h"

#include "server/ZQServer.h"
#include "streams/ZQRecordedStreamCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace servertest;

namespace {

// What the stand-ins did, in order.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
};

class FakeUnit : public ZQServerUnit {
public:
    FakeUnit(Journal& journal, std::string name, bool refuseStop = false, std::function<void()> onStart = nullptr)
        : m_journal(journal), m_name(std::move(name)), m_refuseStop(refuseStop), m_onStart(std::move(onStart)) {
        m_journal.add("make " + m_name);
    }
    ~FakeUnit() override { m_journal.add("delete " + m_name); }
    bool start() override {
        if (m_onStart)
            m_onStart();
        m_journal.add("start " + m_name);
        return true;
    }
    bool stop() override {
        m_journal.add("stop " + m_name);
        return !m_refuseStop;
    }
    void registerServerCommands() override { m_journal.add("commands " + m_name); }

private:
    Journal& m_journal;
    std::string m_name;
    bool m_refuseStop;
    std::function<void()> m_onStart;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZQ_EVENT_LOG", (dir_ / "events.log").c_str(), 1);
        writeServerXml("");
        writeFile(dir_ / "_defaultRoot_/Adaptor.xml", "<Adaptor/>");
        writeFile(dir_ / "beta/Adaptor.xml", "<Adaptor/>");
        writeFile(dir_ / "alpha/Adaptor.xml", "<Adaptor/>");
        writeFile(dir_ / "Conf/Adaptor.xml", "<Adaptor/>");
        writeFile(dir_ / "conf/Adaptor.xml", "<Adaptor/>");
        writeFile(dir_ / "noAdaptor/readme.txt", "");
        setenv("ZQ_CONF_FILE", (dir_ / "Server.xml").c_str(), 1);
        ZQServer::setAdaptorFactory([this](const ZQString& name, int32_t id, const ZQString&) {
            std::string text = std::string(name.toUtf8().c_str()) + "#" + std::to_string(id);
            return std::make_unique<FakeUnit>(journal_, text, text == refusingUnit_, onAdaptorStart_);
        });
        ZQServer::setConnectorFactory([this](const ZQString& scheme, const ZQXmlElementPtr&) {
            std::string text = scheme.toUtf8().c_str();
            return std::make_unique<FakeUnit>(journal_, text, text == refusingUnit_);
        });
        ZQServer::setResourceMonitorFactory(
            [this](ZQServer&) { return std::make_unique<FakeUnit>(journal_, "monitor", refusingUnit_ == "monitor"); });
    }
    void TearDown() override {
        ZQServer::setAdaptorFactory(nullptr);
        ZQServer::setConnectorFactory(nullptr);
        ZQServer::setResourceMonitorFactory(nullptr);
        unsetenv("ZQ_CONF_FILE");
        unsetenv("ZQ_EVENT_LOG");
    }
    void writeServerXml(const std::string& limits) {
        writeFile(dir_ / "Server.xml", "<Root><Server><ResourceLimits>" + limits + "</ResourceLimits></Server></Root>");
    }
    // Runs the server on a thread of its own until it is running.
    std::future<int> startServer(ZQServer& server) {
        auto result = std::async(std::launch::async, [&server] { return server.run(); });
        for (int i = 0; i < 6000 && !server.isRunning(); ++i) {
            if (result.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
                break;
        }
        return result;
    }

    TempDir dir_;
    Journal journal_;
    std::string refusingUnit_; // the unit whose stop does not complete
    std::function<void()> onAdaptorStart_;
};

} // namespace

TEST_F(ServerTest, StartsAndStopsItsPartsInOrder) {
    auto server = std::make_unique<ZQServer>();
    EXPECT_EQ(ZQServer::instance(), server.get());
    auto result = startServer(*server);
    ASSERT_TRUE(server->isRunning());
    // Adaptors take ids in name order; "Conf" is skipped like "conf", a folder without Adaptor.xml too.
    ASSERT_NE(server->findAdaptor(u"_defaultRoot_"), nullptr);
    EXPECT_EQ(server->getAdaptor(0), server->findAdaptor(u"_defaultRoot_"));
    EXPECT_EQ(server->getAdaptor(1), server->findAdaptor(u"alpha"));
    EXPECT_EQ(server->getAdaptor(2), server->findAdaptor(u"beta"));
    EXPECT_EQ(server->getAdaptor(3), nullptr);
    EXPECT_EQ(server->findAdaptor(u"Conf"), nullptr);
    EXPECT_NE(server->findConnector(u"rtmp"), nullptr);
    EXPECT_EQ(server->findConnector(u"ftp"), nullptr);

    EXPECT_TRUE(server->requestStop());
    EXPECT_FALSE(server->requestStop());
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(result.get(), 99);
    EXPECT_FALSE(server->isRunning());
    EXPECT_TRUE(server->safeToDelete());
    server.reset();
    EXPECT_EQ(ZQServer::instance(), nullptr);

    std::vector<std::string> expected = {"make _defaultRoot_#0",
                                         "make alpha#1",
                                         "make beta#2",
                                         "make rtmp",
                                         "make http",
                                         "start _defaultRoot_#0",
                                         "commands _defaultRoot_#0",
                                         "start alpha#1",
                                         "commands alpha#1",
                                         "start beta#2",
                                         "commands beta#2",
                                         "start http",
                                         "start rtmp",
                                         "make monitor",
                                         "start monitor",
                                         "stop monitor",
                                         "stop _defaultRoot_#0",
                                         "stop alpha#1",
                                         "stop beta#2",
                                         "stop http",
                                         "stop rtmp",
                                         "delete _defaultRoot_#0",
                                         "delete alpha#1",
                                         "delete beta#2",
                                         "delete http",
                                         "delete rtmp",
                                         "delete monitor"};
    EXPECT_EQ(journal_.all(), expected);
    EXPECT_TRUE(contains(readFile(dir_ / "events.log"), "0x40000457"));
}

TEST_F(ServerTest, StopRequestedDuringStartUpIsHonoured) {
    auto server = std::make_unique<ZQServer>();
    ZQServer* raw = server.get();
    std::atomic<int> starts{0};
    onAdaptorStart_ = [&] {
        // The first adaptor's start asks for the stop, as a signal arriving then would.
        if (starts++ == 0) {
            EXPECT_TRUE(raw->requestStop());
        }
    };
    auto result = std::async(std::launch::async, [&] { return server->run(); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(result.get(), 99);
    EXPECT_TRUE(server->safeToDelete());
    server.reset();
    std::vector<std::string> entries = journal_.all();
    EXPECT_EQ(entries.back(), "delete monitor");
}

TEST_F(ServerTest, RefusedStopStillStopsTheRestAndKeepsOnlyThatUnit) {
    const std::vector<std::string> units = {"monitor", "_defaultRoot_#0", "alpha#1", "beta#2", "http", "rtmp"};
    for (const char* refusing : {"monitor", "alpha#1", "http"}) {
        SCOPED_TRACE(refusing);
        refusingUnit_ = refusing;
        journal_.entries.clear();
        auto server = std::make_unique<ZQServer>();
        auto result = startServer(*server);
        ASSERT_TRUE(server->isRunning());
        // A stored stream is open in the process-wide cache while the server runs.
        ZQString stored((dir_ / "stored").c_str());
        ASSERT_TRUE(ZQRecordedStreamCache::processCache().getOrOpen(stored, true));
        ASSERT_TRUE(server->requestStop());
        ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        EXPECT_EQ(result.get(), 99);
        EXPECT_FALSE(server->safeToDelete());
        EXPECT_TRUE(contains(readFile(dir_ / "events.log"), "0xc00003eb"));
        // Every unit was asked to stop in order; all but the one still running were deleted.
        std::vector<std::string> entries = journal_.all();
        std::vector<std::string> stops, deletes;
        for (const std::string& e : entries) {
            if (e.rfind("stop ", 0) == 0)
                stops.push_back(e.substr(5));
            if (e.rfind("delete ", 0) == 0)
                deletes.push_back(e.substr(7));
        }
        EXPECT_EQ(stops, units);
        std::vector<std::string> others;
        for (const std::string& u : units)
            if (u != refusing && u != "monitor")
                others.push_back(u);
        if (std::string(refusing) != "monitor")
            others.push_back("monitor");
        EXPECT_EQ(deletes, others);
        // The cache was closed with the stop.
        EXPECT_EQ(ZQRecordedStreamCache::processCache().size(), 0u);
        EXPECT_FALSE(ZQRecordedStreamCache::processCache().getOrOpen(stored, true));
        // Nothing of the stand-ins runs any more, so the test may end the object itself.
        server.reset();
        EXPECT_EQ(journal_.all().back(), "delete " + std::string(refusing));
    }
}

TEST_F(ServerTest, FailedConfigurationEndsTheStart) {
    setenv("ZQ_CONF_FILE", (dir_ / "nowhere/Server.xml").c_str(), 1);
    {
        ZQServer server;
        EXPECT_EQ(server.run(), 100);
        EXPECT_EQ(server.schedule([](uintptr_t, uintptr_t) {}, 0, 0, 0), -1);
    }
    writeFile(dir_ / "Server.xml", "<Root>");
    setenv("ZQ_CONF_FILE", (dir_ / "Server.xml").c_str(), 1);
    {
        ZQServer server;
        EXPECT_EQ(server.run(), 100);
    }
    std::string log = readFile(dir_ / "events.log");
    EXPECT_TRUE(contains(log, "0xc0000460")) << log;
    EXPECT_TRUE(contains(log, "0xc0000461")) << log;
    EXPECT_TRUE(journal_.all().empty());
}

TEST_F(ServerTest, PoolSizesFollowServerXml) {
    const uint32_t min = ZQServer::poolMinimum();
    ASSERT_GE(min, 2u);
    struct Case {
        std::string limits;
        uint32_t workers;
        uint32_t idleMs;
        uint32_t schedulerThreads;
    } cases[] = {
        {"", 4 * min, 600000, 4 * min},
        {"<MaxWorkerThreads>1</MaxWorkerThreads><MaxWorkerIdleTime>3</MaxWorkerIdleTime>", 4 * min, 600000, 4 * min},
        {"<MaxWorkerThreads>500</MaxWorkerThreads><MaxWorkerIdleTime>15</MaxWorkerIdleTime>"
         "<MaxSchedulerThreads>300</MaxSchedulerThreads>",
         500, 900000, 300},
        // Floors compare unsigned values, so a negative number stays as a very large one.
        {"<MaxWorkerThreads>-1</MaxWorkerThreads>", 0xffffffffu, 600000, 4 * min},
        {"<MaxWorkerThreads></MaxWorkerThreads>", 4 * min, 600000, 4 * min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits);
        writeServerXml(c.limits);
        ZQServer server;
        ASSERT_TRUE(server.loadConfig());
        EXPECT_EQ(server.maxWorkerThreads(), c.workers);
        EXPECT_EQ(server.workerIdleTimeMs(), c.idleMs);
        EXPECT_EQ(server.maxSchedulerThreads(), c.schedulerThreads);
        server.release();
    }
}

namespace {

std::mutex gJobMutex;
std::condition_variable gJobRan;
std::vector<std::pair<uintptr_t, uintptr_t>> gJobArguments;
std::vector<std::thread::id> gJobThreads;

void recordJob(uintptr_t a, uintptr_t b) {
    std::lock_guard<std::mutex> lock(gJobMutex);
    gJobArguments.emplace_back(a, b);
    gJobThreads.push_back(std::this_thread::get_id());
    gJobRan.notify_all();
}

bool waitForJobs(size_t count, int seconds) {
    std::unique_lock<std::mutex> lock(gJobMutex);
    return gJobRan.wait_for(lock, std::chrono::seconds(seconds), [&] { return gJobArguments.size() >= count; });
}

} // namespace

TEST_F(ServerTest, JobsRunOnThePoolAtOnceOrAfterADelay) {
    {
        std::lock_guard<std::mutex> lock(gJobMutex);
        gJobArguments.clear();
        gJobThreads.clear();
    }
    auto server = std::make_unique<ZQServer>();
    EXPECT_EQ(server->schedule(recordJob, 1, 2, 0), -1);
    EXPECT_EQ(server->schedule(recordJob, 1, 2, 250), -1);
    auto result = startServer(*server);
    ASSERT_TRUE(server->isRunning());

    // Arguments carry whole pointers.
    int local = 0;
    const uintptr_t pointer = reinterpret_cast<uintptr_t>(&local);
    const uintptr_t wide = static_cast<uintptr_t>(0xfedcba9876543210ull);
    EXPECT_EQ(server->schedule(nullptr, 0, 0, 0), -1);
    EXPECT_EQ(server->schedule(recordJob, pointer, wide, 0), -2);
    ASSERT_TRUE(waitForJobs(1, 60));
    int64_t delayed = server->schedule(recordJob, wide, pointer, 250);
    EXPECT_GT(delayed, 0);
    int64_t cancelled = server->schedule(recordJob, 7, 7, 60000);
    EXPECT_GT(cancelled, 0);
    EXPECT_TRUE(server->cancelJob(cancelled));
    EXPECT_FALSE(server->cancelJob(cancelled));
    ASSERT_TRUE(waitForJobs(2, 60));
    {
        std::lock_guard<std::mutex> lock(gJobMutex);
        EXPECT_EQ(gJobArguments[0], std::make_pair(pointer, wide));
        EXPECT_EQ(gJobArguments[1], std::make_pair(wide, pointer));
        for (auto id : gJobThreads)
            EXPECT_NE(id, std::this_thread::get_id());
    }

    // A job still waiting when the server stops never runs, and late calls are refused.
    server->schedule(recordJob, 9, 9, 60000);
    ASSERT_TRUE(server->requestStop());
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(result.get(), 99);
    EXPECT_EQ(server->schedule(recordJob, 1, 1, 0), -1);
    EXPECT_EQ(server->schedule(recordJob, 1, 1, 100), -1);
    server.reset();
    std::lock_guard<std::mutex> lock(gJobMutex);
    EXPECT_EQ(gJobArguments.size(), 2u);
}

TEST(ServerPorts, PortInUseTable) {
    ZQServer server;
    server.addPortInUse(u"", 1935);
    server.addPortInUse(u"10.0.0.1", 8080);
    struct Case {
        const char16_t* address;
        int32_t port;
        bool inUse;
    } cases[] = {
        {u"", 1935, true},         {u"", 8080, true},          {u"", 443, false},         {u"10.0.0.1", 1935, true},
        {u"10.0.0.1", 8080, true}, {u"10.0.0.2", 8080, false}, {u"10.0.0.2", 1935, true}, {u"10.0.0.1", 443, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server.isPortInUse(c.address, c.port), c.inUse) << c.port;
}
