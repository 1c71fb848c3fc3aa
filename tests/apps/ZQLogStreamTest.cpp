// The log-stream publisher on its own: what it queues for the worker pool, with the pool's jobs held back.

#include "server/ZQLogStreamPublisher.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

struct HeldJob {
    ZQJobFunction function;
    uintptr_t argument1;
    uintptr_t argument2;
};
std::vector<HeldJob> g_jobs;
bool g_refuse = false;

int64_t holdJob(ZQJobFunction function, uintptr_t argument1, uintptr_t argument2) {
    if (g_refuse)
        return -1;
    g_jobs.push_back({function, argument1, argument2});
    return -2;
}

class LogStreamPublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_jobs.clear();
        g_refuse = false;
        ZQLogStreamPublisher::setJobPosterForTest(&holdJob);
    }
    void TearDown() override {
        runHeld();
        ZQLogStreamPublisher::setJobPosterForTest(nullptr);
    }
    void runHeld() {
        while (!g_jobs.empty()) {
            HeldJob job = g_jobs.front();
            g_jobs.erase(g_jobs.begin());
            job.function(job.argument1, job.argument2);
        }
    }

    // A host without admin instance: records are taken and delivered nowhere.
    ZQLogStreamOwnerPtr owner{new ZQLogStreamOwner};
};

TEST_F(LogStreamPublisherTest, AStalledPoolHoldsABoundedQueueAndOneJobPerPublisher) {
    ZQLogStreamPublisherPtr publisher(new ZQLogStreamPublisher(owner, u"logs/system"));
    const size_t sent = ZQLogStreamPublisher::kMaxPending * 3;
    for (size_t i = 0; i < sent; ++i)
        publisher->onLog(ZQString(), u"record", 1);
    EXPECT_EQ(g_jobs.size(), 1u);
    EXPECT_EQ(publisher->pendingCount(), ZQLogStreamPublisher::kMaxPending);
    EXPECT_EQ(publisher->droppedCount(), sent - ZQLogStreamPublisher::kMaxPending);
    // The job holds the publisher: it still runs after everyone else let go.
    ZQLogStreamPublisher* raw = publisher.get();
    publisher = nullptr;
    ASSERT_EQ(g_jobs.size(), 1u);
    EXPECT_EQ(g_jobs[0].argument1, uintptr_t(raw));
    runHeld();
    EXPECT_TRUE(g_jobs.empty());
}

TEST_F(LogStreamPublisherTest, RecordsArrivingWhileAJobRunsGetANewJobAndARefusedPostDrainsAtOnce) {
    ZQLogStreamPublisherPtr publisher(new ZQLogStreamPublisher(owner, u"logs/application/live/_definst_"));
    publisher->onLog(u"rtmp://a-h/live/_definst_", u"one", 2);
    publisher->onLog(u"rtmp://a-h/live/_definst_", u"two", 2);
    ASSERT_EQ(g_jobs.size(), 1u);
    runHeld();
    EXPECT_EQ(publisher->pendingCount(), 0u);

    // The next record posts again, since no job is in flight.
    publisher->onLog(u"rtmp://a-h/live/_definst_", u"three", 1);
    EXPECT_EQ(g_jobs.size(), 1u);
    runHeld();

    // A server that does not run takes no job: nothing is left queued.
    g_refuse = true;
    for (int i = 0; i < 10; ++i)
        publisher->onLog(i % 2 ? ZQString() : ZQString(u"rtmp://a-h/live/_definst_"), u"late", 3);
    EXPECT_TRUE(g_jobs.empty());
    EXPECT_EQ(publisher->pendingCount(), 0u);
}

} // namespace

// Two running hosts of one adaptor, each with an administrator who plays its host's log streams.
#include "server/ZQStreamServices.h"
#include "tests/apps/AppsTestSupport.h"

namespace {

using namespace appstest;

class LogStreamHostsTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        install.makeDir("other/live");
        install.writeFile("other/Application.xml", "<Application/>");
        savedFactory = getInstanceServiceFactory();
        installStreamServices();
    }
    void TearDown() override {
        for (TestClientPtr& client : made)
            client->disconnect();
        made.clear();
        if (other)
            other->stop();
        other.reset();
        HostFixture::TearDown();
        setInstanceServiceFactory(savedFactory);
    }

    ZQVirtualHost& makeOther() {
        other = std::make_unique<ZQVirtualHost>(u"main", u"hostb", folder("other"), limits, nullptr,
                                                ZQXmlElement::parse(u"<VirtualHost/>"), ZQVirtualDirectoryMapPtr());
        EXPECT_TRUE(other->start());
        return *other;
    }

    static ZQMsgPtr command(const char* name, uint32_t streamId, double txn, const char* arg) {
        ZQAmfCommand c;
        c.setName(name);
        ZQAmfValue t;
        t.setNumber(txn);
        c.setTransactionId(t);
        c.commandObject.setNull();
        if (arg) {
            ZQAmfValue v;
            v.setString(arg);
            c.addArg(v);
        }
        ZQMsgPtr m = c.toMessage();
        m->setStreamId(streamId);
        return m;
    }

    // A server administrator of the host, playing the named log on stream 1.
    TestClientPtr watcher(ZQVirtualHost& on, const char* log) {
        TestClientPtr client = newClient();
        client->adminLevel = 1;
        EXPECT_TRUE(on.connect(u"admin", client, appConnect("admin")));
        ZQAppInstancePtr admin = on.findInstance(u"admin");
        EXPECT_TRUE(admin);
        admin->onMessage(client, command("createStream", 0, 2, nullptr));
        uint32_t id = 0;
        for (auto& c : own(*client))
            if (c.name == "_result" && c.transactionId == 2)
                id = uint32_t(c.arg(0).numberValue);
        EXPECT_NE(id, 0u);
        admin->onMessage(client, command("play", id, 0, log));
        bool started = false;
        for (auto& c : own(*client))
            started = started || c.infoCode() == "NetStream.Play.Start";
        EXPECT_TRUE(started) << log;
        return client;
    }

    // The commands a client wrote since the last call, through a chunk reader of its own (each connection
    // compresses its chunk headers on its own).
    std::vector<qltest::RtmpCommand> own(TestClient& client) {
        // A write another client's flush loop made is completed here too, or the next flush never comes.
        size_t done = 0;
        for (int i = 0; i < 20; ++i) {
            scheduler.runPosted();
            if (client.writesPosted.size() == done)
                break;
            done = client.writesPosted.size();
            client.onWriteDone();
        }
        std::vector<qltest::RtmpCommand> out;
        for (auto& m : readers[&client].take(client))
            if (m.type == 20)
                if (auto c = qltest::RtmpCommand::parse(m))
                    out.push_back(*c);
        return out;
    }

    std::vector<qltest::RtmpCommand> records(TestClient& client) {
        std::vector<qltest::RtmpCommand> out;
        for (auto& c : own(client))
            if (c.name == "onLog")
                out.push_back(c);
        return out;
    }

    // Records carry the tick as their time; held still, none of them waits in a paced queue.
    ManualClock clock;
    std::map<TestClient*, OutputReader> readers;
    ZQInstanceServiceFactory* savedFactory = nullptr;
    std::unique_ptr<ZQVirtualHost> other;
};

TEST_F(LogStreamHostsTest, FallbackRecordsReachOnlyTheirOwnHost) {
    ZQVirtualHost& first = makeHost();
    ZQVirtualHost& second = makeOther();
    TestClientPtr firstWatcher = watcher(first, "logs/application/?");
    TestClientPtr secondWatcher = watcher(second, "logs/application/?");

    // Names without a publisher of their own reach the fallback of the host they name, at any level.
    ZQLogger::instance()->write(u"rtmp://main-hostb/nosuch/_definst_", u"to b", 1);
    ZQLogger::instance()->write(u"rtmp://main-_defaultVHost_/nosuch/_definst_", u"to a", 3);
    auto a = records(*firstWatcher);
    auto b = records(*secondWatcher);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].arg(0).stringAt("description"), "to a");
    EXPECT_EQ(b[0].arg(0).stringAt("description"), "to b");
    EXPECT_EQ(b[0].arg(0).stringAt("application"), "rtmp://main-hostb/nosuch/_definst_");
    EXPECT_EQ(b[0].arg(0)["time"].type, qltest::Amf0Type::Date);

    // An instance whose own log nobody plays: its warnings reach the fallback without "time", its
    // information is dropped.
    TestClientPtr user = newClient();
    ASSERT_TRUE(second.connect(u"live", user, appConnect("live")));
    ZQLogger::instance()->write(u"rtmp://main-hostb/live/_definst_", u"dropped", 1);
    ZQLogger::instance()->write(u"rtmp://main-hostb/live/_definst_", u"warned", 2);
    b = records(*secondWatcher);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].arg(0).stringAt("description"), "warned");
    EXPECT_EQ(b[0].arg(0).find("time"), nullptr) << b[0].arg(0).describe();
    EXPECT_TRUE(records(*firstWatcher).empty());

    // Once the second host stops, the first keeps its fallback.
    second.stop();
    ZQLogger::instance()->write(u"rtmp://main-hostb/nosuch/_definst_", u"gone", 3);
    ZQLogger::instance()->write(u"rtmp://main-_defaultVHost_/nosuch/_definst_", u"still", 3);
    a = records(*firstWatcher);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].arg(0).stringAt("description"), "still");
}

TEST_F(LogStreamHostsTest, SystemRecordsCarryTheirLevelAndAWatchedApplicationLogOutlivesItsInstance) {
    ZQVirtualHost& host = makeHost();
    TestClientPtr system = watcher(host, "logs/system");
    ZQLogger* logger = ZQLogger::instance();
    // Without a running server the worker pool is not there and system records are dropped; the jobs are
    // run here as the pool would.
    std::vector<HeldJob> jobs;
    g_jobs.clear();
    g_refuse = false;
    ZQLogStreamPublisher::setJobPosterForTest(&holdJob);
    logger->broadcast(u"info", 1);
    logger->broadcast(u"warning", 2);
    logger->broadcast(u"error", 3);
    while (!g_jobs.empty()) {
        HeldJob job = g_jobs.front();
        g_jobs.erase(g_jobs.begin());
        job.function(job.argument1, job.argument2);
    }
    ZQLogStreamPublisher::setJobPosterForTest(nullptr);
    auto got = records(*system);
    ASSERT_EQ(got.size(), 3u);
    const char* levels[] = {"information", "error", "error"};
    const char* texts[] = {"info", "warning", "error"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].arg(0).stringAt("level"), levels[i]);
        EXPECT_EQ(got[i].arg(0).stringAt("code"), "NetStream.Admin.System");
        EXPECT_EQ(got[i].arg(0).stringAt("description"), texts[i]);
    }

    TestClientPtr appWatcher = watcher(host, "logs/application/live/_definst_");
    TestClientPtr user = newClient();
    ASSERT_TRUE(host.connect(u"live", user, appConnect("live")));
    ASSERT_TRUE(host.unloadApp(u"live/_definst_", true));
    logger->write(u"rtmp://main-_defaultVHost_/live/_definst_", u"after", 1);
    auto app = records(*appWatcher);
    ASSERT_GE(app.size(), 2u); // the unload itself, then the later record
    EXPECT_EQ(app.back().arg(0).stringAt("description"), "after");
    EXPECT_EQ(app.back().arg(0).stringAt("application"), "rtmp://main-_defaultVHost_/live/_definst_");
}

} // namespace
