// A remote stream played through the stream proxy table over a real link: a server started in this process
// asks a second server program for a live stream that a client publishes there, and gets its messages
// renumbered to the local stream id.

#include "AppsTestSupport.h"
#include "TwoServersFixture.h"

#include "foundation/ZQMessageCatalog.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQNetConnection.h"
#include "net/ZQOutboundEnvironment.h"
#include "server/ZQAdaptor.h"
#include "server/ZQAdaptorVirtualHosts.h"
#include "server/ZQInstanceStreamProxy.h"
#include "server/ZQOutboundServices.h"
#include "server/ZQServer.h"
#include "server/ZQStreamServices.h"
#include "server/ZQVirtualHost.h"
#include "server/ZQVirtualHostEntry.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

// The proxy side of an instance without the instance: what would enter the instance is kept for the test.
class RecordingProxy : public ZQInstanceStreamProxy {
public:
    RecordingProxy() : ZQInstanceStreamProxy(nullptr) {}
    bool deliverToInstance(const ZQRefObjectPtr&, const ZQMsgPtr& message) override {
        std::lock_guard lock(mutex);
        uint8_t type = message->type();
        std::string code;
        if (type == 20) {
            ZQAmfCommand command(message);
            const ZQAmfValue& info = command.arg(0);
            if (info.object())
                code = info.object()->get("code").getString() ? info.object()->get("code").getString() : "";
        }
        delivered.push_back({type, message->streamId(), code});
        changed.notify_all();
        return true;
    }
    // Waits (bounded) until a delivered message matches.
    bool waitFor(const std::function<bool(uint8_t, uint32_t, const std::string&)>& match, int ms = 30000) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (auto& d : delivered)
                if (match(d.type, d.streamId, d.code))
                    return true;
            return false;
        });
    }

    struct Delivered {
        uint8_t type;
        uint32_t streamId;
        std::string code;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivered> delivered;
};

// The instance as its outbound connections see it, with the proxy hooks going to the table.
class ProxyOwner : public ZQNetConnectionOwner {
public:
    ZQString getFullName() override { return ZQString(u"live/_definst_"); }
    bool postEvent(int type, const ZQRefObjectPtr&, const ZQRefObjectPtr&) override {
        std::lock_guard lock(mutex);
        events.push_back(type);
        return true;
    }
    bool routeIncoming(const ZQRefObjectPtr& c, const ZQMsgPtr& m) override {
        return proxy.table().routeIncoming(c, m);
    }
    void removeProxyConnection(ZQNetConnection* n, const ZQRefObjectPtr& c) override {
        proxy.table().removeConnection(n, c);
    }
    void flushProxyPending(ZQNetConnection* n, const ZQRefObjectPtr& c) override { proxy.table().flushPending(n, c); }
    bool proxySend(ZQNetConnection* n, const ZQMsgPtr& m) override { return proxy.table().send(n, m); }
    bool proxyCreateStream(ZQNetConnection* n, const ZQProxyStreamArgs& a) override {
        return proxy.table().createStream(n, a);
    }
    bool proxySetBufferTime(ZQNetConnection*, const ZQRefObjectPtr& c, uint32_t id, uint32_t ms) override {
        return proxy.table().setBufferTime(c, int32_t(id), ms);
    }
    bool proxyDeleteStream(ZQNetConnection* n, uint32_t id) override {
        return proxy.table().deleteStream(n, int32_t(id));
    }

    RecordingProxy proxy;
    std::mutex mutex;
    std::vector<int> events;
};

class StreamProxyLink : public appstest::TwoServersTest {
protected:
    StreamProxyLink() : TwoServersTest("ql-proxy-a", "ql-proxy-b") {}

    void installServices() override { installStreamServices(); }
    void removeServices() override { setInstanceServiceFactory(nullptr); }
};

TEST_F(StreamProxyLink, ARemoteLiveStreamArrivesUnderTheLocalStreamId) {
    // The publisher on the second server.
    qltest::RtmpTestClient publisher;
    ASSERT_TRUE(publisher.open(portB)) << publisher.lastError();
    ASSERT_TRUE(publisher.connectAndWait("live", 10000));
    int published = publisher.createStream(10000);
    ASSERT_GT(published, 0);
    ASSERT_TRUE(publisher.publish(uint32_t(published), "cam"));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start", 10000)) << remote.describe();

    ZQRefPtr<ProxyOwner> owner(new ProxyOwner);
    ZQNetConnectionPtr connection(new ZQNetConnection(ZQNetConnectionOwnerPtr(owner.get())));
    std::string uri = "rtmp://127.0.0.1:" + std::to_string(portB) + "/live";
    ASSERT_TRUE(connection->connect(ZQMBString(uri.c_str()), nullptr, 0));
    // Asked for before the link is up: queued, then sent when the connect is answered.
    ZQProxyStreamArgs args;
    args.name = ZQMBString("cam");
    args.publisherStreamId = 5;
    args.bufferTime = 500;
    args.start = -1;
    args.length = -1;
    ASSERT_TRUE(connection->createStream(args));

    // The remote stream's statuses and media come in as stream 5 while the publisher sends.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        uint32_t t = 0;
        while (!stop) {
            publisher.sendVideo(uint32_t(published), t, {0x12, 0x00, 0x00, 0x84, 0x00, 0x10});
            t += 40;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    bool reset = owner->proxy.waitFor([](uint8_t type, uint32_t id, const std::string& code) {
        return type == 20 && id == 5 && code == "NetStream.Play.Reset";
    });
    bool video =
        owner->proxy.waitFor([](uint8_t type, uint32_t id, const std::string&) { return type == 9 && id == 5; });
    stop = true;
    feeder.join();
    EXPECT_TRUE(reset) << remote.describe();
    EXPECT_TRUE(video) << remote.describe();
    EXPECT_EQ(owner->proxy.table().streamCount(), 1u);
    {
        std::lock_guard lock(owner->proxy.mutex);
        for (auto& d : owner->proxy.delivered)
            EXPECT_EQ(d.streamId, 5u); // nothing arrives under the remote id
    }

    // Stopping the local item deletes the remote stream; closing the link leaves nothing behind.
    EXPECT_TRUE(connection->deleteStream(5));
    EXPECT_EQ(owner->proxy.table().streamCount(), 0u);
    EXPECT_TRUE(connection->close());
    owner->proxy.detach();
}

TEST_F(StreamProxyLink, ARemoteStreamFeedsALocalLiveStreamAndItsPlayers) {
    qltest::RtmpTestClient publisher;
    ASSERT_TRUE(publisher.open(portB)) << publisher.lastError();
    ASSERT_TRUE(publisher.connectAndWait("live", 10000));
    int published = publisher.createStream(10000);
    ASSERT_GT(published, 0);
    ASSERT_TRUE(publisher.publish(uint32_t(published), "cam"));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start", 10000)) << remote.describe();

    // On this server: the local live stream "relay", published under stream id local, and a player of it.
    qltest::RtmpTestClient relay;
    // The listener may come up a little after the server reports running on a loaded machine.
    for (int i = 0; i < 200 && !relay.open(portA); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(relay.isOpen()) << relay.lastError();
    ASSERT_TRUE(relay.connectAndWait("live", 10000));
    int local = relay.createStream(10000);
    ASSERT_GT(local, 0);
    ASSERT_TRUE(relay.publish(uint32_t(local), "relay"));
    ASSERT_TRUE(relay.waitForStatus("NetStream.Publish.Start", 10000));
    qltest::RtmpTestClient player;
    ASSERT_TRUE(player.open(portA)) << player.lastError();
    ASSERT_TRUE(player.connectAndWait("live", 10000));
    int played = player.createStream(10000);
    ASSERT_GT(played, 0);
    ASSERT_TRUE(player.play(uint32_t(played), "relay", -1));

    ZQVirtualHostEntry* entry = ZQVirtualHost::findEntry(ZQString(u"main"), ZQString(u"_defaultVHost_"));
    ASSERT_NE(entry, nullptr);
    auto* host = dynamic_cast<ZQVirtualHost*>(entry->runningHost());
    ASSERT_NE(host, nullptr);
    ZQAppInstancePtr instance = host->findInstance(ZQString(u"live/_definst_"));
    ASSERT_TRUE(instance);

    // The instance's own connection plays the remote stream into the local stream id.
    ZQNetConnectionPtr connection(new ZQNetConnection(instance->netConnectionOwner()));
    std::string uri = "rtmp://127.0.0.1:" + std::to_string(portB) + "/live";
    ASSERT_TRUE(connection->connect(ZQMBString(uri.c_str()), nullptr, 0));
    ZQProxyStreamArgs args;
    args.name = ZQMBString("cam");
    args.publisherStreamId = uint32_t(local);
    args.start = -1;
    args.length = -1;
    ASSERT_TRUE(connection->createStream(args));

    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        uint32_t t = 0;
        while (!stop) {
            publisher.sendVideo(uint32_t(published), t, {0x12, 0x00, 0x00, 0x84, 0x00, 0x10});
            t += 40;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    auto video = player.waitForMessage(
        [&](const qltest::RtmpMessage& m) { return m.type == 9 && m.streamId == uint32_t(played); }, 30000);
    stop = true;
    feeder.join();
    ASSERT_TRUE(video) << remote.describe();
    ASSERT_GE(video->body.size(), 1u);
    EXPECT_EQ(video->body[0], 0x12);

    EXPECT_TRUE(connection->deleteStream(uint32_t(local)));
    EXPECT_FALSE(connection->deleteStream(uint32_t(local)));
    EXPECT_TRUE(connection->close());
}

} // namespace
