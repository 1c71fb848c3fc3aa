#include "net/ZQNetConnection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "net/ZQConnection.h"
#include "net/ZQRtmpConnector.h"
#include "tests/net/OutboundTestSupport.h"

using namespace outboundtest;

namespace {

ZQNetConnectionOwnerPtr makeInstance() {
    return ZQNetConnectionOwnerPtr(new FakeInstance);
}

std::string str(const ZQMBString& s) {
    return s.c_str();
}

} // namespace

TEST(ZQNetConnection, ParsesUris) {
    struct Case {
        const char* uri;
        const char* scheme;
        uint16_t protocol;
        const char* host;
        uint32_t port;
        const char* path;
    };
    const Case cases[] = {
        {"rtmp://h/app/inst", "rtmp", ZQNetConnection::kRtmp, "h", 1935, "app/inst"},
        {"http://h:81/gw", "http", ZQNetConnection::kHttp, "h", 81, "/gw"},
        {"h/app", "rtmp", ZQNetConnection::kRtmp, "h", 1935, "app"},
        // No "/" after the host: the text is the path on this machine.
        {"rtmp://h", "rtmp", ZQNetConnection::kRtmp, "localhost", 1935, "h"},
        {"RTMP://Host:1936/app/i", "RTMP", ZQNetConnection::kRtmp, "Host", 1936, "app/i"},
        {"rtmpt://h/app", "rtmpt", ZQNetConnection::kHttp, "h", 80, "/app"},
        {"http://h/", "http", ZQNetConnection::kHttp, "h", 80, "/"},
        {"rtmp://h:x/app", "rtmp", ZQNetConnection::kRtmp, "h", 0, "app"},
        {"rtmp://h:12ab/app", "rtmp", ZQNetConnection::kRtmp, "h", 12, "app"},
        {"http://h:99999999999/x", "http", ZQNetConnection::kHttp, "h", 0, "/x"},
    };
    for (const Case& c : cases) {
        ZQNetConnection nc(makeInstance());
        nc.parseUri(ZQMBString(c.uri));
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(str(nc.getUri()), c.uri);
        EXPECT_EQ(str(nc.getScheme()), c.scheme);
        EXPECT_EQ(nc.getProtocol(), c.protocol);
        EXPECT_EQ(str(nc.getHost()), c.host);
        EXPECT_EQ(nc.getPort(), c.port);
        EXPECT_EQ(str(nc.getPath()), c.path);
    }
}

TEST(ZQNetConnection, HttpConnectIsConnectedAtOnceAndCloseEmptiesEverything) {
    TestEnvironment environment; // no connectors at all: an http connect needs none
    ZQRefPtr<ZQNetConnection> nc(new ZQNetConnection(makeInstance()));
    int32_t serial = nc->getSerial();
    EXPECT_TRUE(nc->connect(ZQMBString("http://example.com/gw"), nullptr, 0));
    EXPECT_EQ(nc->getState(), ZQNetConnection::kConnected);
    EXPECT_TRUE(nc->isConnected());
    EXPECT_NE(nc->getSerial(), serial);
    nc->storeCookie("a=1");
    EXPECT_EQ(nc->cookieCount(), 1u);

    EXPECT_TRUE(nc->close());
    EXPECT_FALSE(nc->isConnected());
    EXPECT_EQ(nc->getState(), ZQNetConnection::kClosed);
    EXPECT_EQ(nc->getProtocol(), ZQNetConnection::kNone);
    EXPECT_EQ(str(nc->getHost()), "");
    EXPECT_EQ(nc->cookieCount(), 0u);
    // Nothing to send to once closed.
    EXPECT_FALSE(nc->sendHttpRequest(ZQMsgPtr(), 0));
}

TEST(ZQNetConnection, RtmpConnectWithoutConnectorFails) {
    TestEnvironment environment;
    ZQRefPtr<ZQNetConnection> nc(new ZQNetConnection(makeInstance()));
    EXPECT_FALSE(nc->connect(ZQMBString("rtmp://h/app"), nullptr, 0));
    // The old link is closed and the new URI parsed all the same.
    EXPECT_EQ(str(nc->getHost()), "h");
    EXPECT_EQ(nc->getState(), ZQNetConnection::kClosed);

    // With a connector, a host that would break a log line or a lookup is refused before anything is queued.
    ZQRtmpConnector connector((ZQXmlElementPtr()));
    environment.connectors["rtmp"] = &connector;
    EXPECT_FALSE(nc->connect(ZQMBString("rtmp://h\r\nX: y/app"), nullptr, 0));
    EXPECT_FALSE(nc->connect(ZQMBString("rtmp://:1935/app"), nullptr, 0));
    EXPECT_TRUE(nc->connect(ZQMBString("rtmp://h/app"), nullptr, 0));
    nc->close();
    connector.stop();
}

TEST(ZQNetConnection, StaleSocketIsClosedAndMakesNoClient) {
    TestEnvironment environment;
    ZQRtmpConnector connector((ZQXmlElementPtr()));
    environment.connectors["rtmp"] = &connector;
    ZQRefPtr<ZQNetConnection> nc(new ZQNetConnection(makeInstance()));
    ASSERT_TRUE(nc->connect(ZQMBString("rtmp://127.0.0.1/app"), nullptr, 0));

    auto attach = [&](int32_t serial, int& peer) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        peer = pair[1];
        auto* connection = new ZQConnection;
        connection->setSocket(pair[0], 0, 0);
        ZQRtmpConnectRequest request;
        request.netConnection = nc;
        request.serial = serial;
        ZQRefObjectPtr out;
        nc->attachConnection(out, connection, request);
        return out;
    };

    // The script closed before the socket came: the socket goes, no client is made.
    int32_t old = nc->getSerial();
    nc->close();
    int alive = TestLinkClient::alive.load();
    int peer = -1;
    EXPECT_FALSE(attach(old, peer));
    EXPECT_EQ(TestLinkClient::alive.load(), alive);
    char byte;
    EXPECT_EQ(recvWithin(peer, &byte, 1, 5000), 0); // our end was closed
    ::close(peer);
    EXPECT_FALSE(nc->getClient());

    // A live request gets its client and the connection moves to state 1.
    ASSERT_TRUE(nc->connect(ZQMBString("rtmp://127.0.0.1/app"), nullptr, 0));
    ZQRefObjectPtr client = attach(nc->getSerial(), peer);
    ASSERT_TRUE(client);
    EXPECT_EQ(client, nc->getClient());
    EXPECT_EQ(nc->getState(), ZQNetConnection::kLinkMade);
    nc->close();
    EXPECT_FALSE(nc->getClient());
    client = nullptr;
    ::close(peer);
    connector.stop(); // frees the requests the never-started thread left queued
}

// The instance hears of a closing link with the connection unlocked: the proxy copies over the link then
// ask the instance's other connections for their clients, and those may be closing on other threads.
TEST(ZQNetConnection, AClosingLinkLeavesTheProxiesWithoutHoldingItsLock) {
    class Owner : public FakeInstance {
    public:
        void removeProxyConnection(ZQNetConnection* connection, const ZQRefObjectPtr&) override {
            ++calls;
            heldByCaller = connection->lock().heldByCurrentThread();
        }
        int calls = 0;
        bool heldByCaller = false;
    };
    ZQRefPtr<Owner> owner(new Owner);
    ZQRefPtr<ZQNetConnection> nc(new ZQNetConnection(ZQNetConnectionOwnerPtr(owner.get())));
    nc->parseUri(ZQMBString("rtmp://h/app"));
    nc->detachFromProxies();
    EXPECT_EQ(owner->calls, 1);
    EXPECT_FALSE(owner->heldByCaller);
}

TEST(ZQNetConnection, CookieJar) {
    // Each case stores its lines in a fresh jar of a connection to http://www.example.com/gw.
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        const char* header; // what the Cookie header then holds
    };
    const Case cases[] = {
        {"plain", {"a=1"}, "a=1"},
        {"two in name order", {"b=2", "a=1"}, "a=1;b=2"},
        {"replaced", {"a=1", "a=2"}, "a=2"},
        {"future date with its comma", {"a=1; expires=Wed, 09 Jun 2100 10:18:14 GMT"}, "a=1"},
        {"past date is dropped when sent", {"a=1; expires=Wed, 09 Jun 2001 10:18:14 GMT"}, ""},
        {"date 0 removes", {"a=1", "a=2; expires=nonsense"}, ""},
        {"path prefix", {"a=1; path=/g"}, "a=1"},
        {"other path", {"a=1; path=/x"}, ""},
        {"domain suffix", {"a=1; domain=example.com"}, "a=1"},
        {"plain text suffix", {"a=1; domain=ample.com"}, "a=1"},
        {"domain inside host", {"a=1; domain=example"}, ""},
        {"other domain", {"a=1; domain=other.org"}, ""},
        {"secure never stored", {"a=1; secure"}, ""},
        {"no value", {"a"}, ""},
        {"control character refused", {"a=x\x01y"}, ""},
        {"quoted value", {"a=\"x y\"; path=/gw"}, "a=x y"},
    };
    TestEnvironment environment;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZQRefPtr<ZQNetConnection> nc(new ZQNetConnection(makeInstance()));
        ASSERT_TRUE(nc->connect(ZQMBString("http://www.example.com/gw"), nullptr, 0));
        for (const char* line : c.lines)
            nc->storeCookie(line);
        ZQMBString header;
        EXPECT_EQ(nc->buildCookieHeader(header), *c.header != 0);
        EXPECT_EQ(str(header), c.header);
    }
}

TEST(ZQNetConnection, CookieJarIsBounded) {
    TestEnvironment environment;
    ZQRefPtr<ZQNetConnection> nc(new ZQNetConnection(makeInstance()));
    ASSERT_TRUE(nc->connect(ZQMBString("http://h/gw"), nullptr, 0));
    for (int i = 0; i < 200; ++i)
        nc->storeCookie(("c" + std::to_string(i) + "=v").c_str());
    EXPECT_EQ(nc->cookieCount(), ZQNetConnection::kMaxCookies);
    // A known name may still change its value; a huge one is refused.
    nc->storeCookie("c0=w");
    nc->storeCookie(("c1=" + std::string(10000, 'x')).c_str());
    ZQMBString header;
    nc->buildCookieHeader(header);
    EXPECT_NE(str(header).find("c0=w;"), std::string::npos);
    EXPECT_NE(str(header).find("c1=v;"), std::string::npos);
}

TEST(ZQNetConnectionMap, SetFindRemove) {
    ZQNetConnectionMap map;
    EXPECT_FALSE(map.set(1, ZQNetConnectionPtr()));
    ZQNetConnectionPtr a(new ZQNetConnection(makeInstance()));
    ZQNetConnectionPtr b(new ZQNetConnection(makeInstance()));
    // Keys are 64-bit client ids: two that agree in their low 32 bits stay apart.
    uint64_t k1 = 0x100000001ull, k2 = 0x1ull;
    EXPECT_TRUE(map.set(k1, a));
    EXPECT_TRUE(map.set(k2, b));
    EXPECT_EQ(map.find(k1), a);
    EXPECT_EQ(map.find(k2), b);
    EXPECT_TRUE(map.set(k1, b));
    EXPECT_EQ(map.find(k1), b);
    EXPECT_TRUE(map.remove(k1));
    EXPECT_FALSE(map.remove(k1));
    EXPECT_FALSE(map.find(k1));
    EXPECT_EQ(map.size(), 1u);
}
