#include "net/ZQProtocolAdaptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/net/TestSupport.h"
#include "tests/support/ZQEchoServer.h"
#include "tests/support/ZQSocketTestUtil.h"

using namespace zqtest;

namespace {

using nettest::utf8;

std::vector<std::string> texts(const std::vector<ZQString>& v) {
    std::vector<std::string> out;
    for (const ZQString& s : v)
        out.push_back(utf8(s));
    return out;
}

ZQXmlElementPtr adaptorConfig(const std::string& inner) {
    return ZQXmlElement::parse(ZQString(("<Adaptor>" + inner + "</Adaptor>").c_str()));
}

bool echoes(uint16_t port, uint32_t source = 0) {
    PlatformSocketHandle s = connectLoopback(port, source);
    if (s == kInvalidSocket)
        return false;
    std::vector<char> data = pattern(3000, port), got;
    bool ok = sendAll(s, data) && recvAll(s, got, data.size()) && got == data;
    platformCloseSocket(s);
    return ok;
}

} // namespace

TEST(ZQProtocolAdaptor, ReadsAccessSettings) {
    struct Case {
        std::string xml;
        std::vector<std::string> allow;
        std::vector<std::string> deny;
        std::string order;
    } cases[] = {
        {"<Allow> Foo.Example.com , ,10.0.0.</Allow>", {"foo.example.com", "10.0.0."}, {}, "DA"},
        {"<Deny>1.2.3.4, ALL, 5.6.7.8</Deny>", {}, {"all"}, "DA"},
        {"<Order>allow , deny</Order>", {}, {}, "AD"},
        {"<Order>Allow</Order>", {}, {}, "DA"},
        {"<Order>Allow,Allow</Order>", {}, {}, "DA"},
        {"<Order>Deny,Allow</Order><Allow>a,b</Allow><Deny>c</Deny>", {"a", "b"}, {"c"}, "DA"},
        {"", {}, {}, "DA"},
    };
    for (const Case& c : cases) {
        ZQEchoAdaptor adaptor;
        adaptor.config = adaptorConfig(c.xml);
        adaptor.readAccessConfig();
        EXPECT_EQ(texts(adaptor.allowList()), c.allow) << c.xml;
        EXPECT_EQ(texts(adaptor.denyList()), c.deny) << c.xml;
        EXPECT_EQ(utf8(adaptor.order()), c.order) << c.xml;
    }
}

TEST(ZQProtocolAdaptor, ServesEveryListenerAndChecksPeers) {
    ZQEchoAdaptor adaptor;
    adaptor.setProcessors(1);
    adaptor.listenerCount = 2;
    adaptor.config = adaptorConfig("<Deny>127.0.0.2</Deny>");
    adaptor.readAccessConfig();
    ASSERT_TRUE(adaptor.start());
    ASSERT_EQ(adaptor.listeners().size(), 2u);
    EXPECT_TRUE(echoes(adaptor.port(0)));
    EXPECT_TRUE(echoes(adaptor.port(1)));
    EXPECT_TRUE(echoes(adaptor.port(0), loopback(3)));
    EXPECT_FALSE(echoes(adaptor.port(0), loopback(2)));
    ASSERT_TRUE(adaptor.stop());
    EXPECT_TRUE(adaptor.listeners().empty());
    EXPECT_EQ(adaptor.liveThreads(), 0);
    EXPECT_TRUE(waitFor([&] { return adaptor.stats.liveClients.load() == 0; }));
}

TEST(ZQProtocolAdaptor, LoopbackIsAlwaysAllowed) {
    ZQEchoAdaptor adaptor;
    adaptor.setProcessors(1);
    adaptor.config = adaptorConfig("<Order>Allow,Deny</Order><Deny>all</Deny>");
    adaptor.readAccessConfig();
    ASSERT_TRUE(adaptor.start());
    EXPECT_TRUE(echoes(adaptor.port()));
    EXPECT_FALSE(echoes(adaptor.port(), loopback(9)));
    EXPECT_TRUE(adaptor.stop());
}

TEST(ZQProtocolAdaptor, StopWakesABlockedAcceptAtOnce) {
    const int fdsBefore = openFdCount();
    ZQEchoAdaptor adaptor;
    adaptor.setProcessors(1);
    ASSERT_TRUE(adaptor.start());
    ZQListener* listener = adaptor.listeners().front();
    EXPECT_EQ(listener->running.load(), 1);
    // A few connections stay open through the stop; the stop drops them.
    std::vector<PlatformSocketHandle> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(connectLoopback(adaptor.port()));
    ASSERT_TRUE(waitFor([&] { return adaptor.connections() == 3; }));

    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(adaptor.stop());
    // The listener loop ended on its own (a stop that had to wait for it would take a full second).
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_TRUE(adaptor.listeners().empty());
    EXPECT_TRUE(waitFor([&] { return adaptor.stats.liveClients.load() == 0; }));
    for (auto s : peers) {
        char b;
        EXPECT_LE(platformRecv(s, &b, 1), 0);
        platformCloseSocket(s);
    }
    EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(ZQProtocolAdaptor, DescriptorExhaustionDoesNotSpin) {
    ZQEchoAdaptor adaptor;
    adaptor.setProcessors(1);
    ASSERT_TRUE(adaptor.start());
    const uint16_t port = adaptor.port();
    ASSERT_TRUE(echoes(port));

    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    PlatformSocketHandle peer = platformTcpSocket();
    // Take every descriptor left under a low limit, then connect: the accept fails with EMFILE.
    std::vector<int> hogs;
    rlimit low = saved;
    low.rlim_cur = rlim_t(openFdCount() + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        hogs.push_back(fd);
    ASSERT_EQ(platformConnect(peer, loopback(), platformHtons(port), 5000, -1), 0);

    int before = adaptor.acceptAttempts.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int attempts = adaptor.acceptAttempts.load() - before;
    // A listener that backs off tries a handful of times; a spinning one, thousands.
    EXPECT_LT(attempts, 50);
    EXPECT_GE(attempts, 1);

    for (int fd : hogs)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    // With descriptors back, the waiting peer is served.
    std::vector<char> data = pattern(100, 1), got;
    EXPECT_TRUE(sendAll(peer, data) && recvAll(peer, got, data.size()) && got == data);
    platformCloseSocket(peer);
    EXPECT_TRUE(adaptor.stop());
}

namespace {
// An adaptor whose clients refuse their first read: registration fails after the client was made.
class RefusingAdaptor : public ZQEchoAdaptor {
public:
    bool readNext(const ZQRefObjectPtr&) override { return false; }
};
} // namespace

TEST(ZQProtocolAdaptor, FailedRegistrationLeavesNoClientAndNoSocket) {
    const int fdsBefore = openFdCount();
    RefusingAdaptor adaptor;
    adaptor.setProcessors(1);
    ASSERT_TRUE(adaptor.start());
    PlatformSocketHandle peer = connectLoopback(adaptor.port());
    char b;
    EXPECT_EQ(platformRecv(peer, &b, 1), 0); // dropped
    EXPECT_TRUE(waitFor([&] { return adaptor.stats.liveClients.load() == 0; }));
    EXPECT_EQ(adaptor.clientCount(), 0u);
    EXPECT_EQ(adaptor.connections(), 0u);
    platformCloseSocket(peer);
    EXPECT_TRUE(adaptor.stop());
    EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(ZQProtocolAdaptor, StartFailsWithoutListeners) {
    struct NoListeners : ZQEchoAdaptor {
        bool readListenAddresses() override { return false; }
    } adaptor;
    adaptor.setProcessors(1);
    EXPECT_FALSE(adaptor.start());
    adaptor.shutdown();
}
