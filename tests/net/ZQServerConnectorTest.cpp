#include "net/ZQServerConnector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "net/ZQCommBridge.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/ZQEchoServer.h"
#include "tests/support/ZQSocketTestUtil.h"

using namespace zqtest;

namespace {

// A connector whose clients are echo clients: it records every createClient call.
class TestConnector : public ZQEchoCore<ZQServerConnector> {
public:
    TestConnector() : ZQEchoCore<ZQServerConnector>(ZQMBString("test"), ZQXmlElementPtr()) { processorOverride_ = 1; }

    struct Call {
        uintptr_t argument;
        bool hadConnection;
        bool connected;
    };
    std::mutex m;
    std::vector<Call> calls;
    std::vector<uintptr_t> connected;
    std::vector<uintptr_t> dropped;
    std::atomic<int> readNexts{0};

    ZQRefObjectPtr& createClient(ZQRefObjectPtr& out, ZQConnection* connection, uintptr_t argument,
                                 bool isConnected) override {
        {
            std::lock_guard lock(m);
            calls.push_back({argument, connection != nullptr, isConnected});
        }
        if (connection)
            out = ZQRefObjectPtr(adoptConnection(connection));
        return out;
    }
    void onConnected(ZQConnection*, uintptr_t argument) override {
        std::lock_guard lock(m);
        connected.push_back(argument);
    }
    void dropRequest(const ZQConnectRequest& r) override { dropped.push_back(r.argument); }
    bool readNext(const ZQRefObjectPtr& c) override {
        readNexts.fetch_add(1);
        return ZQEchoCore<ZQServerConnector>::readNext(c);
    }
    size_t connectedCount() {
        std::lock_guard lock(m);
        return connected.size();
    }
    size_t callCount() {
        std::lock_guard lock(m);
        return calls.size();
    }
};

// A loopback listener that counts the connections it accepts and echoes nothing.
struct CountingListener {
    ZQCommBridge bridge;
    std::atomic<int> accepted{0};
    std::vector<ZQConnection*> held;
    std::thread thread;
    CountingListener() {
        ZQString error;
        bridge.createListener(ZQString("127.0.0.1"), 0, error);
        thread = std::thread([this] {
            bool retry = true;
            while (ZQConnection* c = bridge.accept({}, {}, ZQString("DA"), nullptr, retry)) {
                held.push_back(c);
                accepted.fetch_add(1);
            }
        });
    }
    ~CountingListener() {
        bridge.closeListener();
        thread.join();
        for (auto* c : held)
            delete c;
    }
    uint16_t port() const { return bridge.localPort(); }
};

} // namespace

TEST(ZQServerConnector, ServesQueuedRequestsInOrder) {
    CountingListener target;
    TestConnector connector;
    // Queued before the thread exists: one wake-up serves both, oldest first.
    connector.queueRequest(ZQMBString("127.0.0.1"), target.port(), 1);
    connector.queueRequest(ZQMBString("localhost"), target.port(), 2);
    ASSERT_TRUE(connector.start());
    ASSERT_TRUE(waitFor([&] { return connector.callCount() == 2; }));
    EXPECT_EQ(connector.calls[0].argument, 1u);
    EXPECT_EQ(connector.calls[1].argument, 2u);
    EXPECT_TRUE(connector.calls[0].connected && connector.calls[1].connected);
    ASSERT_TRUE(waitFor([&] { return connector.connectedCount() == 2; }));
    EXPECT_EQ(connector.connected, (std::vector<uintptr_t>{1, 2}));
    EXPECT_EQ(connector.connections(), 2u); // both joined the connector's own port
    EXPECT_TRUE(waitFor([&] { return target.accepted.load() == 2; }));
    connector.disconnectAll();
    EXPECT_TRUE(connector.stop());
    EXPECT_TRUE(waitFor([&] { return connector.stats.liveClients.load() == 0; }));
}

TEST(ZQServerConnector, FailedConnectIsReportedAsFailure) {
    TestConnector connector;
    ASSERT_TRUE(connector.start());
    qltest::RefusedPort refused;
    ASSERT_NE(refused.port(), 0);
    connector.queueRequest(ZQMBString("127.0.0.1"), refused.port(), 7);
    ASSERT_TRUE(waitFor([&] { return connector.callCount() == 1; }));
    EXPECT_EQ(connector.calls[0].argument, 7u);
    EXPECT_FALSE(connector.calls[0].hadConnection);
    EXPECT_FALSE(connector.calls[0].connected);
    EXPECT_TRUE(connector.connected.empty());
    EXPECT_TRUE(connector.stop());
}

TEST(ZQServerConnector, PooledConnectionsAreReusedPerHostAndPort) {
    CountingListener target;
    TestConnector connector;
    ASSERT_TRUE(connector.start());

    // An idle connection returned for 127.0.0.1 at the target's port is taken instead of connecting.
    ZQString error;
    ZQCommBridge bridge;
    ZQConnection* idle = bridge.connect(ZQString("127.0.0.1"), target.port(), error);
    ASSERT_NE(idle, nullptr);
    ASSERT_TRUE(waitFor([&] { return target.accepted.load() == 1; }));
    ASSERT_TRUE(connector.port()->associate(idle->socket(), ZQAsyncIO::kKeySocket));
    connector.returnConnection(ZQMBString("127.0.0.1"), target.port(), idle);
    EXPECT_EQ(connector.pooledConnections(), 1u);

    connector.queueRequest(ZQMBString("127.0.0.1"), target.port(), 1);
    ASSERT_TRUE(waitFor([&] { return connector.connectedCount() == 1; }));
    EXPECT_EQ(connector.pooledConnections(), 0u);
    EXPECT_EQ(connector.readNexts.load(), 1); // its read was re-armed
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(target.accepted.load(), 1); // no new connection

    // Keys whose texts would run together stay apart.
    ZQConnection* a = new ZQConnection;
    connector.returnConnection(ZQMBString("10.0.0.1"), 1935, a);
    EXPECT_EQ(connector.takeConnection(ZQMBString("10.0.0.11"), 935), nullptr);
    EXPECT_EQ(connector.takeConnection(ZQMBString("10.0.0.1"), 1935), a);
    delete a;

    // Another port of the same host connects anew.
    CountingListener other;
    connector.queueRequest(ZQMBString("127.0.0.1"), other.port(), 2);
    ASSERT_TRUE(waitFor([&] { return other.accepted.load() == 1; }));
    ASSERT_TRUE(waitFor([&] { return connector.connectedCount() == 2; }));
    connector.disconnectAll();
    EXPECT_TRUE(connector.stop());
    EXPECT_TRUE(waitFor([&] { return connector.stats.liveClients.load() == 0; }));
}

TEST(ZQServerConnector, StopWhileIdleAndTwice) {
    TestConnector connector;
    ASSERT_TRUE(connector.start());
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(connector.stopConnector());
    EXPECT_TRUE(connector.workerDone());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_TRUE(connector.stopConnector());
    EXPECT_TRUE(connector.stop());
    // A request after the stop stays queued and is handed back to the owner at its stop.
    TestConnector late;
    ASSERT_TRUE(late.start());
    late.stopConnector();
    late.queueRequest(ZQMBString("127.0.0.1"), 1, 42);
    EXPECT_TRUE(late.stop());
    EXPECT_EQ(late.dropped, (std::vector<uintptr_t>{42}));
}

TEST(ZQServerConnector, StopDuringAHangingConnectIsSafe) {
    // A listener that never accepts, with its queue full: a new connect hangs in its handshake.
    FullBacklogListener backlog;
    ASSERT_TRUE(backlog.open());
    const uint16_t net = backlog.netPort;

    auto* connector = new TestConnector;
    ASSERT_TRUE(connector->start());
    connector->queueRequest(ZQMBString("127.0.0.1"), platformHtons(net), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(connector->callCount(), 0u); // still connecting
    EXPECT_TRUE(connector->stop());
    EXPECT_TRUE(connector->workerDone());
    // The aborted connect is reported to the owner as a failure.
    ASSERT_EQ(connector->callCount(), 1u);
    EXPECT_FALSE(connector->calls[0].connected);
    delete connector;
}

TEST(ZQServerConnector, AConnectThatIsNeverAnsweredTimesOut) {
    FullBacklogListener backlog;
    ASSERT_TRUE(backlog.open());
    const uint16_t net = backlog.netPort;

    TestConnector connector;
    connector.connectTimeoutSeconds = 1;
    ASSERT_TRUE(connector.start());
    connector.queueRequest(ZQMBString("127.0.0.1"), platformHtons(net), 5);
    // Given up by the connector itself, while it keeps running and serving requests.
    for (int i = 0; i < 3000 && connector.callCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(connector.callCount(), 1u);
    EXPECT_FALSE(connector.calls[0].connected);
    EXPECT_FALSE(connector.calls[0].hadConnection);
    EXPECT_FALSE(connector.threadFinished());
    EXPECT_TRUE(connector.stop());
    EXPECT_TRUE(connector.threadFinished());
}
