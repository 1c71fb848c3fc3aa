#include "AppsTestSupport.h"

#include "ZQMessageIds.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

using namespace appstest;

namespace {

// A script engine that records its events and may keep its instance on an idle unload.
class FakeScript : public ZQScriptService {
public:
    explicit FakeScript(std::vector<int>& events, bool& keep) : events(events), keep(keep) {}
    bool start() override { return true; }
    bool stop(bool force) override { return force || !keep; }
    bool postEvent(int type, const ZQRefObjectPtr&, const ZQRefObjectPtr&) override {
        events.push_back(type);
        return true;
    }
    std::vector<int>& events;
    bool& keep;
};

class ScriptFactory : public ZQInstanceServiceFactory {
public:
    std::unique_ptr<ZQScriptService> makeScript(ZQAppInstance*, const ZQXmlElementPtr&) override {
        return std::make_unique<FakeScript>(events, keep);
    }
    std::unique_ptr<ZQStreamService> makeStreams(ZQAppInstance*, const ZQXmlElementPtr&,
                                                 const ZQVirtualDirectoryMapPtr&, const ZQString&) override {
        return nullptr;
    }
    std::unique_ptr<ZQSharedObjectService> makeSharedObjects(const ZQXmlElementPtr&, const ZQVirtualDirectoryMapPtr&,
                                                             const ZQString&, const ZQString&,
                                                             const ZQResourceLimitsPtr&) override {
        return nullptr;
    }
    std::vector<int> events;
    bool keep = false;
};

// A stream service that only records which clients it holds, and a script that leaves every connect
// to the test.
class HoldingStreams : public ZQStreamService {
public:
    bool attachClient(const ZQClientPtr& client) override {
        std::lock_guard<std::mutex> guard(mutex);
        held.insert(client.get());
        return true;
    }
    bool removeClient(const ZQClientPtr& client) override {
        std::lock_guard<std::mutex> guard(mutex);
        held.erase(client.get());
        return true;
    }
    bool handleStreamCommand(const ZQClientPtr&, const ZQMsgPtr&) override { return false; }
    bool deliverPublished(const ZQClientPtr&, const ZQMsgPtr&) override { return true; }
    void collectGarbage() override {}
    void shutdown() override {}
    size_t heldCount() {
        std::lock_guard<std::mutex> guard(mutex);
        return held.size();
    }
    std::mutex mutex;
    std::set<ZQClient*> held;
};

class HoldingFactory : public ScriptFactory {
public:
    std::unique_ptr<ZQStreamService> makeStreams(ZQAppInstance*, const ZQXmlElementPtr&,
                                                 const ZQVirtualDirectoryMapPtr&, const ZQString&) override {
        auto made = std::make_unique<HoldingStreams>();
        streams = made.get();
        return made;
    }
    HoldingStreams* streams = nullptr;
};

class AppInstanceTest : public InstanceHostFixture {};

TEST_F(AppInstanceTest, AScriptDecidesConnectsAndMayKeepAnIdleInstance) {
    ManualClock clock;
    ScriptFactory factory;
    setInstanceServiceFactory(&factory);
    makeHost();
    factory.events.clear();

    TestClientPtr client = newClient();
    host->connect(u"live", client, appConnect("live"));
    EXPECT_EQ(client->getState(), ZQClient::kPending); // the script has the connect now
    EXPECT_TRUE(replies(*client).empty());
    ZQAppInstance* instance = instanceOf(client);
    ASSERT_NE(instance, nullptr);
    instance->acceptConnection(client, appConnect("live"));
    EXPECT_EQ(client->getState(), ZQClient::kAccepted);

    // A call on stream 0 goes to the script; a data message on stream 0 ends the client.
    EventLogCapture log;
    instance->onMessage(client, makeConnect({}, {}, "hello"));
    instance->onMessage(client, clienttest::makeMessage(18, 0, {0x02, 0x00, 0x01, 'x'}));
    EXPECT_EQ(log.count(ZQ_MSG_DROPPING_APPLICATION_MESSAGE), 1);
    EXPECT_FALSE(client->isConnected());

    EXPECT_TRUE(host->disconnect(client));
    EXPECT_EQ(factory.events, (std::vector<int>{kScriptConnect, kScriptClientCall, kScriptDisconnect}));

    // Idle, but the script keeps it; once it lets go, the next collection unloads it.
    factory.keep = true;
    clock.advance(1500 * 1000);
    EXPECT_EQ(host->collectIdleApplications(), 0);
    EXPECT_TRUE(host->findInstance(u"live/_definst_"));
    factory.keep = false;
    EXPECT_EQ(host->collectIdleApplications(), 1);
    EXPECT_FALSE(host->findInstance(u"live/_definst_"));
}

TEST_F(AppInstanceTest, StatisticsCountAcceptedAndRejectedClients) {
    makeHost();
    TestClientPtr accepted = newClient(), rejected = newClient();
    host->connect(u"live", accepted, appConnect("live"));
    host->connect(u"live", rejected, appConnect("live"));
    ZQAppInstancePtr instance(instanceOf(accepted));
    ASSERT_TRUE(instance);
    replies(*rejected);
    ZQAmfValue reason;
    reason.setString("no");
    ZQAppInstance::rejectConnection(rejected, appConnect("live"), reason);
    EXPECT_TRUE(host->disconnect(accepted));
    EXPECT_TRUE(host->disconnect(rejected));

    ZQInstanceStats stats;
    instance->getStats(stats);
    EXPECT_EQ(stats.connects, 2u);
    EXPECT_EQ(stats.disconnects, 2u);
    EXPECT_EQ(stats.accepted, 1u);
    // The rejected client's answer is still written after it left.
    auto out = replies(*rejected);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].infoCode(), "NetConnection.Connect.Rejected");
    EXPECT_EQ(out[0].arg(0).stringAt("application"), "no");
}

TEST_F(AppInstanceTest, AClientLetGoLosesAllItsQueuedOutput) {
    makeHost();
    TestClientPtr client = newClient();
    host->connect(u"live", client, appConnect("live"));
    ASSERT_TRUE(instanceOf(client));
    replies(*client);
    // Not flushed yet: several messages wait in each of two lanes.
    for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(client->sendMessage(clienttest::makeMessage(ZQMsgData, 1, {0x02, 0x00, 0x01, 'x'}), -1, -1, 0));
        ASSERT_TRUE(client->sendMessage(clienttest::makeMessage(ZQMsgAudio, 1, {0x2E, i}), -1, 20 * i, 0));
    }
    ASSERT_EQ(client->countQueuedMessages(2), 3u);
    ASSERT_EQ(client->countQueuedMessages(0), 3u);
    EXPECT_TRUE(host->disconnect(client));
    EXPECT_EQ(client->countQueuedMessages(-1), 0u);
}

TEST(AppInstanceStorage, FoldersFollowAbsoluteStorageDirsOnly) {
    struct Case {
        const char16_t* config;
        const char16_t* instance;
        const char* expected;
    };
    for (const Case& c : {
             Case{u"<Application/>", u"_definst_", "/apps/live/streams/_definst_"},
             Case{u"<Application><StreamManager><StorageDir>/data/rec</StorageDir></StreamManager></Application>",
                  u"room", "/data/rec/room"},
             Case{u"<Application><StreamManager><StorageDir>\\data\\rec</StorageDir></StreamManager></Application>",
                  u"room", "/data/rec/room"},
             Case{u"<Application><StreamManager><StorageDir>rec</StorageDir></StreamManager></Application>", u"room",
                  "/apps/live/streams/room"},
             Case{u"<Application/>", u"", "/apps/live/streams"},
             Case{u"<Application/>", u"b..c", ""},
         }) {
        EXPECT_EQ(s(ZQAppInstance::storageFolder(u"/apps/live", ZQXmlElement::parse(c.config), u"StreamManager",
                                                 u"streams", c.instance)),
                  c.expected)
            << s(c.config) << " " << s(c.instance);
    }
}

TEST_F(AppInstanceTest, AClientThatLeavesWhileTheScriptAcceptsItIsNotHeld) {
    HoldingFactory factory;
    setInstanceServiceFactory(&factory);
    makeHost();
    for (int i = 0; i < 400; ++i) {
        TestClientPtr client = newClient();
        host->connect(u"live", client, appConnect("live"));
        ZQAppInstancePtr instance(instanceOf(client));
        ASSERT_TRUE(instance);
        ZQMsgPtr connect = appConnect("live");
        std::atomic<int> ready{0};
        std::thread script([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            instance->acceptConnection(client, connect);
        });
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        host->disconnect(client);
        script.join();
        ASSERT_EQ(factory.streams->heldCount(), 0u) << "after client " << i << ", state " << client->getState();
    }
}

} // namespace
