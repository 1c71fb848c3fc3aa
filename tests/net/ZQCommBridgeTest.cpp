#include "net/ZQCommBridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "foundation/ZQStdText.h"
#include "net/ZQConnection.h"
#include "tests/net/TestSupport.h"
#include "tests/support/ZQSocketTestUtil.h"

using namespace zqtest;

namespace {

using nettest::utf8;

std::vector<ZQString> list(std::initializer_list<const char*> entries) {
    std::vector<ZQString> v;
    for (const char* e : entries)
        v.push_back(ZQString(e));
    return v;
}

// A resolver that knows a few names: 10.1.2.3 claims host.example.com (which resolves back to it), and
// 10.9.9.9 claims host.example.com too, though that name does not resolve to it (a forged reverse zone).
std::string fakeNameOf(uint32_t addr) {
    std::string text = platformInetNtoa(addr);
    if (text == "10.1.2.3" || text == "10.9.9.9")
        return "Host.Example.com";
    if (text == "192.168.0.1")
        return "myexample.com";
    return std::string();
}
bool fakeHasAddress(const std::string& host, uint32_t addr) {
    std::string text = platformInetNtoa(addr);
    return (host == "Host.Example.com" && text == "10.1.2.3") || (host == "myexample.com" && text == "192.168.0.1");
}
const ZQResolverHooks kFakeResolver{&fakeNameOf, &fakeHasAddress};

struct FakeResolver {
    FakeResolver() { setResolverHooksForTest(&kFakeResolver); }
    ~FakeResolver() { setResolverHooksForTest(nullptr); }
};

} // namespace

TEST(ZQCommBridge, AccessRules) {
    FakeResolver resolver;
    struct Case {
        const char* peer;
        std::vector<ZQString> allow;
        std::vector<ZQString> deny;
        const char* order;
        bool allowed;
    } cases[] = {
        {"10.1.2.3", list({"10.1"}), {}, "AD", true},
        {"10.10.2.3", list({"10.1"}), {}, "AD", false},
        {"10.1.2.3", list({"10.1."}), {}, "AD", true},
        {"192.168.0.1", list({"10.1"}), {}, "AD", false},
        {"127.0.0.1", list({"10.1"}), {}, "AD", true}, // always allowed
        {"127.0.0.1", {}, list({"all"}), "DA", true},
        {"10.0.0.1", list({"10.1"}), {}, "AD", true}, // "10.1" is the short form of 10.0.0.1
        {"10.1.2.3", list({"example.com"}), list({"all"}), "DA", true},
        {"10.9.9.9", list({"example.com"}), list({"all"}), "DA", false},    // forged reverse name
        {"192.168.0.1", list({"example.com"}), list({"all"}), "DA", false}, // not at a label boundary
        {"10.1.2.3", list({"HOST.example.COM"}), list({"all"}), "da", true},
        {"8.8.8.8", {}, {}, "AD", true},
        {"8.8.8.8", {}, list({"8.8.8.8"}), "AD", false}, // empty allow list under AD refuses
        {"8.8.4.4", {}, list({"8.8.8.8"}), "AD", false},
        {"8.8.4.4", {}, list({"8.8.8.8"}), "DA", true},
        {"8.8.8.8", {}, list({"8.8.8.8"}), "XY", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isHostAllowed(ZQString(c.peer), c.allow, c.deny, ZQString(c.order), nullptr), c.allowed)
            << c.peer << " " << c.order;
    }
}

TEST(ZQCommBridge, AccessOrderParsing) {
    struct Case {
        const char16_t* text;
        const char16_t* current;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"Allow,Deny", u"DA", u"AD"}, {u" deny , ALLOW ", u"AD", u"DA"},
        {u"Deny,Deny", u"DA", u"DA"},  {u"AllowDeny", u"DA", u"DA"},
        {u"", u"AD", u"AD"},           {u"Allow,Deny,x", u"DA", u"DA"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(parseAccessOrder(ZQString(c.text), ZQString(c.current)) == ZQString(c.expected))
            << zqtext::utf8Of(ZQString(c.text));
}

TEST(ZQCommBridge, AccessRulesUseTheCacheWhenGiven) {
    struct Cache : ZQHostNameLookup {
        int calls = 0;
        ZQString& resolveFullName(ZQString& out, const ZQString& host, const ZQString&) override {
            ++calls;
            out = utf8(host) == "10.5.5.5" ? ZQString("www.example.org") : ZQString();
            return out;
        }
    } cache;
    EXPECT_TRUE(hostListMatches(ZQString("10.5.5.5"), list({"example.org"}), &cache));
    EXPECT_FALSE(hostListMatches(ZQString("10.5.5.6"), list({"example.org"}), &cache));
    // Address entries never need a name.
    int before = cache.calls;
    EXPECT_FALSE(hostListMatches(ZQString("10.5.5.6"), list({"10.6", "10.5.5.7"}), &cache));
    EXPECT_EQ(cache.calls, before);
}

TEST(ZQCommBridge, RegistrableDomain) {
    struct Case {
        const char* name;
        const char* domain;
    } cases[] = {
        {"host.example.com", "example.com"},
        {"mail.example.co.uk", "example.co.uk"},
        {"example.com", "example.com"},
        {"localhost", ""},
        {"10.0.0.1", ""},
        {"one..two.three.de", "two.three.de"},
        {"a.b.MUSEUM", "b.MUSEUM"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(registrableDomain(ZQString(c.name))), c.domain) << c.name;
    EXPECT_TRUE(isDottedAddress(ZQString("10.1")));
    EXPECT_FALSE(isDottedAddress(ZQString("255.255.255.255")));
    EXPECT_FALSE(isDottedAddress(ZQString("")));
}

TEST(ZQCommBridge, ConnectFailuresAreNeverSuccess) {
    // A port nobody listens on.
    PlatformSocketHandle probe = platformTcpSocket();
    ASSERT_TRUE(platformBindListen(probe, loopback(), 0, 1));
    uint32_t addr;
    uint16_t net;
    platformLocalAddress(probe, addr, net);
    platformCloseSocket(probe);
    const int port = platformHtons(net);

    ZQCommBridge bridge;
    for (int seconds : {0, 2}) {
        ZQString error;
        EXPECT_EQ(bridge.connect(ZQString("localhost"), port, error, seconds, 0), nullptr);
        EXPECT_EQ(utf8(error), "Info:Connect failed : localhost:" + std::to_string(port)) << seconds;
    }
    ZQString error;
    EXPECT_EQ(bridge.connect(ZQString("no-such-host.invalid"), port, error), nullptr);
    EXPECT_EQ(utf8(error), "Info:Unknown host: no-such-host.invalid");
}

TEST(ZQCommBridge, TimedConnectToAFullBacklogTimesOut) {
    // A listener that never accepts: once its queue is full, further handshakes are not answered.
    FullBacklogListener backlog;
    ASSERT_TRUE(backlog.open());
    const uint16_t net = backlog.netPort;
    ASSERT_LT(backlog.fillers.size(), size_t(FullBacklogListener::kMaxFillers)) << "the backlog never filled";

    ZQCommBridge bridge;
    ZQString error;
    ZQConnection* c = bridge.connect(ZQString(""), platformHtons(net), error, 1, 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(utf8(error), "Info:Connection timeout : :" + std::to_string(platformHtons(net)));

    // A connect with no time-out of its own ends as soon as the owner aborts it.
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bridge.abortConnects();
    });
    c = bridge.connect(ZQString("127.0.0.1"), platformHtons(net), error);
    aborter.join();
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(utf8(error), "Info:Connect failed : 127.0.0.1:" + std::to_string(platformHtons(net)));
}

// The accept queue the kernel gives the listening socket of this process on a loopback port, or -1: a listening
// socket's TCP_INFO carries its queue limit in tcpi_sacked.
int acceptQueueOf(uint16_t port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int found = -1;
    while (dirent* e = readdir(dir)) {
        int fd = std::atoi(e->d_name);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        tcp_info info{};
        socklen_t infoLen = sizeof info;
        if (fd > 2 && getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET &&
            ntohs(sa.sin_port) == port && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0 &&
            info.tcpi_state == TCP_LISTEN)
            found = int(info.tcpi_sacked);
    }
    closedir(dir);
    return found;
}

// A burst of players must not wait on the SYN retries of a short accept queue.
TEST(ZQCommBridge, ListenerQueueIsTheSystemMaximum) {
    int systemMax = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> systemMax;
    ASSERT_GT(systemMax, 0);
    ZQCommBridge bridge;
    ZQString error;
    ASSERT_TRUE(bridge.createListener(ZQString("127.0.0.1"), 0, error));
    EXPECT_EQ(acceptQueueOf(bridge.localPort()), systemMax);
}

TEST(ZQCommBridge, CloseListenerEndsABlockedAccept) {
    ZQCommBridge bridge;
    ZQString error;
    ASSERT_TRUE(bridge.createListener(ZQString("127.0.0.1"), 0, error));
    std::atomic<bool> done{false};
    bool retry = true;
    ZQConnection* got = reinterpret_cast<ZQConnection*>(1);
    std::thread t([&] {
        got = bridge.accept({}, {}, ZQString("DA"), nullptr, retry);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    bridge.closeListener();
    EXPECT_TRUE(waitFor([&] { return done.load(); }, 5000));
    t.join();
    EXPECT_EQ(got, nullptr);
    EXPECT_FALSE(retry);
}

TEST(ZQCommBridge, AcceptChecksThePeerAndSetsItsAddress) {
    ZQCommBridge bridge;
    ZQString error;
    ASSERT_TRUE(bridge.createListener(ZQString("127.0.0.1"), 0, error));
    const uint16_t port = bridge.localPort();
    auto deny = list({"127.0.0.2"});

    PlatformSocketHandle refused = connectLoopback(port, loopback(2));
    ASSERT_NE(refused, kInvalidSocket);
    bool retry = false;
    EXPECT_EQ(bridge.accept({}, deny, ZQString("DA"), nullptr, retry), nullptr);
    EXPECT_TRUE(retry);
    char b;
    EXPECT_EQ(platformRecv(refused, &b, 1), 0); // closed before anything was read

    PlatformSocketHandle allowed = connectLoopback(port);
    ZQConnection* c = bridge.accept({}, list({"all"}), ZQString("DA"), nullptr, retry);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(utf8(c->peerAddressText()), "127.0.0.1");
    delete c;
    platformCloseSocket(refused);
    platformCloseSocket(allowed);
}

TEST(ZQConnection, OperationsWithoutSocketOrContext) {
    ZQConnection c;
    char buf[8];
    EXPECT_EQ(c.sendBlocking("abc", 3), 0u);
    EXPECT_FALSE(c.readAsync(buf, sizeof buf)); // no context yet
    EXPECT_FALSE(c.isReadPending());
    EXPECT_FALSE(c.getClient());

    struct Obj : ZQRefObject {};
    ZQRefObjectPtr client(new Obj);
    c.attach(client);
    EXPECT_EQ(c.getClient(), client);
    // No socket: the post fails and its context is freed.
    EXPECT_FALSE(c.readAsync(buf, sizeof buf));
    EXPECT_FALSE(c.hasReadContext());
    EXPECT_FALSE(c.readAsync(buf, sizeof buf));
    EXPECT_TRUE(c.hasWriteContext());
    // Attaching again lets the old contexts go instead of leaking them.
    c.attach(client);
    EXPECT_EQ(client->refCount(), 3);
    c.detach();
    EXPECT_EQ(client->refCount(), 1);
    EXPECT_FALSE(c.getClient());
}
