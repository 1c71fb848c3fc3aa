// Outbound connections through the server: the instance as their owner, and a link from a server
// started in this process to a second server program on another port.

#include "AppsTestSupport.h"
#include "TwoServersFixture.h"

#include "foundation/ZQMessageCatalog.h"
#include "net/ZQHttpConnector.h"
#include "net/ZQNetConnection.h"
#include "net/ZQOutboundEnvironment.h"
#include "net/ZQRtmpConnector.h"
#include "server/ZQAdaptor.h"
#include "server/ZQAdaptorVirtualHosts.h"
#include "server/ZQAppInstance.h"
#include "server/ZQLinkPeerClient.h"
#include "server/ZQOutboundServices.h"
#include "server/ZQServer.h"
#include "tests/e2e/ServerProcess.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace appstest;

namespace {

class RecordingScript : public ZQScriptService {
public:
    explicit RecordingScript(std::vector<int>& events) : events(events) {}
    bool start() override { return true; }
    bool stop(bool) override { return true; }
    bool postEvent(int type, const ZQRefObjectPtr&, const ZQRefObjectPtr&) override {
        events.push_back(type);
        return true;
    }
    std::vector<int>& events;
};

class ScriptOnlyFactory : public ZQInstanceServiceFactory {
public:
    std::unique_ptr<ZQScriptService> makeScript(ZQAppInstance*, const ZQXmlElementPtr&) override {
        return std::make_unique<RecordingScript>(events);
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
};

class InstanceOwnerTest : public InstanceHostFixture {};

TEST_F(InstanceOwnerTest, EventsReachTheScriptWhileTheInstanceLives) {
    ManualClock clock;
    ScriptOnlyFactory factory;
    setInstanceServiceFactory(&factory);
    makeHost();
    TestClientPtr client = newClient();
    host->connect(u"live", client, appConnect("live"));
    ZQAppInstance* instance = instanceOf(client);
    ASSERT_NE(instance, nullptr);
    instance->acceptConnection(client, appConnect("live"));

    ZQNetConnectionOwnerPtr owner = instance->netConnectionOwner();
    ASSERT_TRUE(owner);
    EXPECT_EQ(s(owner->getFullName()), "live/_definst_");
    factory.events.clear();
    EXPECT_TRUE(owner->postEvent(kOutboundConnectDone, ZQRefObjectPtr(), ZQRefObjectPtr()));
    EXPECT_EQ(factory.events, (std::vector<int>{kOutboundConnectDone}));

    // Unloaded while a connection still holds the owner: later events are dropped, not sent to a freed script.
    EXPECT_TRUE(host->disconnect(client));
    clock.advance(1500 * 1000);
    EXPECT_EQ(host->collectIdleApplications(), 1);
    factory.events.clear();
    EXPECT_FALSE(owner->postEvent(kOutboundLinkClosed, ZQRefObjectPtr(), ZQRefObjectPtr()));
    EXPECT_EQ(s(owner->getFullName()), "live/_definst_");
}

TEST_F(InstanceOwnerTest, WithoutAScriptEventsAreDropped) {
    makeHost();
    TestClientPtr client = newClient();
    host->connect(u"live", client, appConnect("live"));
    ZQAppInstance* instance = instanceOf(client);
    ASSERT_NE(instance, nullptr);
    ZQNetConnectionOwnerPtr owner = instance->netConnectionOwner();
    ASSERT_TRUE(owner);
    EXPECT_FALSE(owner->postEvent(kOutboundConnectDone, ZQRefObjectPtr(), ZQRefObjectPtr()));
    EXPECT_TRUE(host->disconnect(client));
}

// The owner of the test's connections: the events its script would get, for the test to wait on.
class RecordingOwner : public ZQNetConnectionOwner {
public:
    ZQString getFullName() override { return ZQString(u"live/_definst_"); }
    bool postEvent(int type, const ZQRefObjectPtr& first, const ZQRefObjectPtr&) override {
        std::lock_guard lock(mutex);
        events.push_back({type, first});
        changed.notify_all();
        return true;
    }
    // The first argument of the first event of the type, waited for (bounded); nullopt on time-out.
    std::optional<ZQRefObjectPtr> waitFor(int type, int ms = 20000) {
        std::unique_lock lock(mutex);
        std::optional<ZQRefObjectPtr> out;
        changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (auto& [t, first] : events)
                if (t == type) {
                    out = first;
                    return true;
                }
            return false;
        });
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, ZQRefObjectPtr>> events;
};

// Server A runs in this process with the outbound parts installed; server B is the program, on its own port.
class OutboundLink : public appstest::TwoServersTest {
protected:
    OutboundLink() : TwoServersTest("ql-outbound-a", "ql-outbound-b") {}
};

TEST_F(OutboundLink, AConnectionThroughTheServerIsAnsweredByASecondServer) {
    ZQOutboundEnvironment* environment = getOutboundEnvironment();
    ASSERT_NE(environment, nullptr);
    EXPECT_NE(dynamic_cast<ZQRtmpConnector*>(environment->findConnector(ZQMBString("RTMP"))), nullptr);
    EXPECT_NE(dynamic_cast<ZQHttpConnector*>(environment->findConnector(ZQMBString("http"))), nullptr);
    EXPECT_EQ(environment->findConnector(ZQMBString("ftp")), nullptr);

    ZQRefPtr<RecordingOwner> owner(new RecordingOwner);
    ZQNetConnectionPtr connection(new ZQNetConnection(ZQNetConnectionOwnerPtr(owner.get())));
    connection->setScriptObject(this); // as the script's NetConnection object would
    std::string uri = "rtmp://127.0.0.1:" + std::to_string(portB) + "/live/x";
    ASSERT_TRUE(connection->connect(ZQMBString(uri.c_str()), nullptr, 0));

    // The second server's "_result" makes the link accepted.
    std::optional<ZQRefObjectPtr> answered = owner->waitFor(kOutboundConnectDone);
    ASSERT_TRUE(answered) << remote.describe();
    auto* link = dynamic_cast<ZQLinkPeerClient*>(answered->get());
    ASSERT_NE(link, nullptr) << "the connect failed\n" << remote.describe();
    EXPECT_EQ(link->getState(), ZQClient::kAccepted);
    EXPECT_EQ(s(link->getName()), "live/_definst_");
    EXPECT_EQ(link->internal, 1); // the server's own peer, never a script client
    EXPECT_TRUE(connection->isConnected());
    EXPECT_GT(link->bytesOut(), 0u);

    // The script's close ends the link.
    EXPECT_TRUE(connection->close());
    answered.reset();
    link = nullptr;
    EXPECT_FALSE(connection->isConnected());

    // A link still open when the server stops ends with its connector.
    owner->clear();
    ASSERT_TRUE(connection->connect(ZQMBString(uri.c_str()), nullptr, 0));
    answered = owner->waitFor(kOutboundConnectDone);
    ASSERT_TRUE(answered && *answered);
    EXPECT_TRUE(connection->isConnected());
    answered.reset();
    server->requestStop();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(result.get(), 99);
    EXPECT_TRUE(server->safeToDelete());
    server.reset();
    connection->close();
}

TEST_F(OutboundLink, AServerThatIsNotThereFailsTheConnect) {
    ZQRefPtr<RecordingOwner> owner(new RecordingOwner);
    ZQNetConnectionPtr connection(new ZQNetConnection(ZQNetConnectionOwnerPtr(owner.get())));
    connection->setScriptObject(this); // as the script's NetConnection object would
    qltest::RefusedPort closed;
    ASSERT_NE(closed.port(), 0);
    std::string uri = "rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/x";
    ASSERT_TRUE(connection->connect(ZQMBString(uri.c_str()), nullptr, 0));
    std::optional<ZQRefObjectPtr> answered = owner->waitFor(kOutboundConnectDone);
    ASSERT_TRUE(answered);
    EXPECT_FALSE(*answered); // no link client: the TCP connect failed
    EXPECT_FALSE(connection->isConnected());
}

} // namespace
