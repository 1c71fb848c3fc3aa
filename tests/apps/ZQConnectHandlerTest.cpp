#include "AppsTestSupport.h"

#include "ZQMessageIds.h"
#include "foundation/ZQException.h"
#include "foundation/ZQPasswordHash.h"
#include "net/ZQConnection.h"
#include "net/ZQLoopbackRegistry.h"
#include "server/ZQConnectHandler.h"

#include <arpa/inet.h>

using namespace appstest;

namespace {

// The adaptor side over one running host: routing answers are set by the test.
class FakeRoutes : public ZQConnectRoutes {
public:
    explicit FakeRoutes(ZQVirtualHost& host) : host(host) {}
    ZQString adaptorName() override { return u"main"; }
    std::vector<ZQString> listenerAddresses() override { return listeners; }
    int32_t routeConnection(const ZQString& hostName, const ZQClientPtr&, const ZQString&, const ZQString&) override {
        routedHost = s(hostName);
        ++routed;
        return routeResult;
    }
    bool connectClient(int32_t, const ZQString& path, const ZQClientPtr& client, const ZQMsgPtr& message) override {
        handedPath = s(path);
        return host.connect(path, client, message);
    }
    bool isValidIndex(int32_t index) override { return index == 0; }
    ZQString hostNameAt(int32_t) override { return ZQString(routedHost.c_str()); }
    ZQAdminCommandTable* runningAdminTable(int32_t index) override {
        return index == 0 ? &host.getCommandTable() : nullptr;
    }
    void postInstanceUnload(int32_t, const ZQString& path) override { unloads.push_back(s(path)); }

    ZQVirtualHost& host;
    std::vector<ZQString> listeners{ZQString()};
    int32_t routeResult = 0;
    int routed = 0;
    std::string routedHost;
    std::string handedPath;
    std::vector<std::string> unloads;
};

class ConnectHandlerTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        makeHost();
        routes = std::make_unique<FakeRoutes>(*host);
        handler = std::make_unique<ZQConnectHandler>(*routes);
    }
    void TearDown() override {
        ZQConnectHandler::setAdminVerifier(nullptr);
        HostFixture::TearDown();
    }
    TestClientPtr clientFrom(const char* peer) {
        TestClientPtr client = newClient();
        client->connection()->setSocket(kInvalidSocket, inet_addr(peer), 50000);
        return client;
    }
    std::unique_ptr<FakeRoutes> routes;
    std::unique_ptr<ZQConnectHandler> handler;
};

TEST(ConnectHostFromUrls, PicksTheHostOfEitherUrl) {
    struct Case {
        const char16_t* zqUrl;
        const char16_t* qplUrl;
        const char* host;
    };
    for (const Case& c :
         {Case{u"rtmp://mediahost:1935/app/inst", u"", "mediahost"}, Case{u"rtmp://:1935/app", u"", "localhost"},
          Case{u"rtmp://mediahost", u"http://webhost/movie", ""}, Case{u"x rtmp://Media/app", u"", "Media"},
          Case{u"RTMP://mediahost/app", u"http://webhost/movie", "webhost"},
          Case{u"", u"file:///c/movie.swf", "localhost"}, Case{u"", u"HTTP://webhost:8080/movie", "webhost"},
          Case{u"", u"http://webhost", ""}, Case{u"", u"ftp://webhost/movie", ""}, Case{u"", u"webhost/movie", ""}}) {
        EXPECT_EQ(s(ZQConnectHandler::hostFromUrls(c.zqUrl, c.qplUrl)), c.host) << s(c.zqUrl) << " " << s(c.qplUrl);
    }
}

TEST_F(ConnectHandlerTest, TheFieldNamesOfOtherClientsAreReadWhereOursAreAbsent) {
    struct Case {
        ZQMsgPtr connect;
        const char* url;
        const char* referrer;
        const char* agent;
        const char* host;
    };
    const Case cases[] = {
        // rtmpdump -t ... -s ... -p ...: the movie is the referrer, the page only without one.
        {makeConnect({{"app", "live"},
                      {"tcUrl", "rtmp://example.test:1935/only2"},
                      {"swfUrl", "http://web.test/p.swf"},
                      {"pageUrl", "http://page.test/"},
                      {"flashVer", "LNX 10,0,32,18"}}),
         "rtmp://example.test:1935/only2", "http://web.test/p.swf", "LNX 10,0,32,18", "example.test"},
        {makeConnect({{"app", "live"}, {"tcUrl", "rtmp://example.test/only2"}, {"pageUrl", "http://page.test/a%20b"}}),
         "rtmp://example.test/only2", "http://page.test/a b", "", "example.test"},
        // Our own names win where both are sent.
        {makeConnect({{"app", "live"},
                      {"zqUrl", "rtmp://ours.test/live"},
                      {"tcUrl", "rtmp://theirs.test/live"},
                      {"qplUrl", "http://ours.test/"},
                      {"swfUrl", "http://theirs.test/"},
                      {"sparqVer", "QPL 9,0"},
                      {"flashVer", "FMLE/3.0"}}),
         "rtmp://ours.test/live", "http://ours.test/", "QPL 9,0", "ours.test"},
    };
    for (const Case& c : cases) {
        TestClientPtr client = newClient();
        handler->dispatchClientMessage(client, c.connect);
        EXPECT_EQ(std::string(client->zqUrl.c_str()), c.url);
        EXPECT_EQ(std::string(client->qplUrl.c_str()), c.referrer);
        EXPECT_EQ(std::string(client->sparqVer.c_str()), c.agent);
        EXPECT_EQ(routes->routedHost, c.host);
    }
}

TEST_F(ConnectHandlerTest, AConnectIsParsedRoutedAndAccepted) {
    TestClientPtr client = newClient();
    handler->dispatchClientMessage(client, makeConnect({{"app", "live/room%201?x=1"},
                                                        {"ZQURL", "rtmp://mediahost:1935/live"},
                                                        {"qplUrl", "http://webhost/page%20one"},
                                                        {"sparqVer", "QPL 9,0"}}));
    EXPECT_EQ(routes->routedHost, "mediahost");
    EXPECT_EQ(routes->handedPath, "live/room 1");
    EXPECT_EQ(std::string(client->zqUrl.c_str()), "rtmp://mediahost:1935/live");
    EXPECT_EQ(std::string(client->qplUrl.c_str()), "http://webhost/page one");
    EXPECT_EQ(std::string(client->sparqVer.c_str()), "QPL 9,0");
    ASSERT_TRUE(host->findInstance(u"live/room 1"));
    EXPECT_EQ(client->getState(), ZQClient::kAccepted);
    auto out = replies(*client);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].infoCode(), "NetConnection.Connect.Success");
}

TEST_F(ConnectHandlerTest, RoutingRefusalsAreAnsweredEvenInStateZero) {
    struct Case {
        int32_t route;
        uint32_t id;
    };
    for (const Case& c : {Case{-1, ZQ_MSG_REJECTING_CONNECTION}, Case{-2, ZQ_MSG_VIRTUAL_HOST_NOT_AVAILABLE}}) {
        EventLogCapture log;
        routes->routeResult = c.route;
        TestClientPtr client = newClient();
        handler->dispatchClientMessage(
            client, makeConnect({{"app", "live"}, {"zqUrl", "rtmp://h/live"}, {"qplUrl", "http://w/p\r\nforged"}}));
        EXPECT_EQ(log.count(c.id), 1) << c.route;
        // The refusal, then the close that follows it once written.
        auto out = replies(*client);
        ASSERT_EQ(out.size(), 2u) << c.route;
        EXPECT_EQ(out[0].name, "_error");
        EXPECT_EQ(out[1].name, "close");
        EXPECT_EQ(out[0].infoCode(), "NetConnection.Connect.Rejected");
        EXPECT_EQ(out[0].arg(0).stringAt("description"), "Connection failed.");
        std::string reason = out[0].arg(0).stringAt("application");
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(reason.find('\n'), std::string::npos);
        EXPECT_EQ(client->getState(), ZQClient::kCloseSent);
        EXPECT_EQ(client->internal, 1);
        EXPECT_TRUE(routes->handedPath.empty());
    }
}

TEST_F(ConnectHandlerTest, RefusalsInsideTheHostCloseWithoutAnswer) {
    limitsXml = "<ResourceLimits><MaxConnections>1</MaxConnections></ResourceLimits>";
    makeHost();
    routes = std::make_unique<FakeRoutes>(*host);
    handler = std::make_unique<ZQConnectHandler>(*routes);
    host->setAppState(u"vod", true);
    TestClientPtr first = newClient();
    handler->dispatchClientMessage(first, appConnect("live"));
    ASSERT_EQ(first->getState(), ZQClient::kAccepted);

    struct Case {
        std::string app;
        uint32_t id;
    };
    for (const Case& c :
         {Case{"nosuch", ZQ_MSG_APPLICATION_NOT_DEFINED}, Case{"vod", ZQ_MSG_APPLICATION_CURRENTLY_OFFLINE},
          Case{"live", ZQ_MSG_LIMIT_REJECT_CONNECTION}, Case{"%2e%2e", ZQ_MSG_INVALID_APPLICATION_NAME_2},
          Case{"", ZQ_MSG_INVALID_APPLICATION_NAME_2}, Case{"a/../b", ZQ_MSG_INVALID_APPLICATION_NAME_2}}) {
        EventLogCapture log;
        TestClientPtr client = newClient();
        handler->dispatchClientMessage(client, appConnect(c.app));
        EXPECT_EQ(log.count(c.id), 1) << c.app;
        EXPECT_TRUE(replies(*client).empty()) << c.app;
        EXPECT_FALSE(client->isConnected()) << c.app;
    }
    EXPECT_TRUE(routes->unloads.empty());
}

TEST_F(ConnectHandlerTest, OtherMessagesBeforeAcceptanceAreIgnored) {
    TestClientPtr client = newClient();
    EventLogCapture log;
    // Not a connect, or a connect without command object: dropped without a word.
    handler->dispatchClientMessage(client, makeConnect({{"app", "live"}}, {}, "play"));
    ZQAmfCommand bare;
    bare.setName("connect");
    handler->dispatchClientMessage(client, bare.toMessage());
    EXPECT_EQ(routes->routed, 0);
    EXPECT_EQ(log.count(ZQ_MSG_IGNORING_MESSAGE_DURING_AUTH), 0);

    handler->dispatchClientMessage(client, clienttest::makeMessage(9, 1, {0x17, 0x00}));
    EXPECT_EQ(log.count(ZQ_MSG_IGNORING_MESSAGE_DURING_AUTH), 1);
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(client->getState(), ZQClient::kNew);

    // A second connect in state 0 is parsed again.
    handler->dispatchClientMessage(client, appConnect("live"));
    EXPECT_EQ(client->getState(), ZQClient::kAccepted);
}

TEST_F(ConnectHandlerTest, PrivateTypeFromTheNetworkGrantsNothing) {
    ZQConnectHandler::setAdminVerifier(
        [](const ZQString&, const ZQString&, const ZQString&, const ZQString&) { return 1; });
    EventLogCapture log;
    TestClientPtr client = clientFrom("127.0.0.1");
    handler->dispatchClientMessage(client, makeConnect({{"app", "admin"}, {"type", "private"}}));
    EXPECT_EQ(log.count(ZQ_MSG_INVALID_ADMIN_SERVER), 1); // the administration branch, without its markers
    EXPECT_EQ(routes->routed, 0);
    EXPECT_FALSE(client->getInstance());

    TestClientPtr player = newClient();
    handler->dispatchClientMessage(player, makeConnect({{"app", "live"}, {"type", "private"}}));
    EXPECT_EQ(player->internal, 0);
    EXPECT_EQ(player->getState(), ZQClient::kAccepted);
}

TEST_F(ConnectHandlerTest, OnlyTheServersOwnLoopbackSocketMakesAClientInternal) {
    // Two real connections over 127.0.0.1; the dialling end of the first is recorded as the server's own.
    PlatformSocketHandle listener = platformTcpSocket();
    uint32_t addr = 0;
    uint16_t port = 0;
    ASSERT_TRUE(platformBindListen(listener, inet_addr("127.0.0.1"), 0, 4));
    ASSERT_TRUE(platformLocalAddress(listener, addr, port));
    ZQConnection dialers[2];
    TestClientPtr clients[2];
    for (int i = 0; i < 2; ++i) {
        PlatformSocketHandle s = platformTcpSocket();
        ASSERT_EQ(platformConnect(s, addr, port, 10000, -1), 0);
        dialers[i].setSocket(s, addr, port);
        uint32_t peerAddr = 0;
        uint16_t peerPort = 0;
        int error = 0;
        PlatformSocketHandle accepted = platformAccept(listener, -1, peerAddr, peerPort, error);
        ASSERT_NE(accepted, kInvalidSocket);
        clients[i] = newClient();
        clients[i]->connection()->setSocket(accepted, peerAddr, peerPort);
    }
    platformCloseSocket(listener);
    ASSERT_TRUE(ZQLoopbackRegistry::process().add(42, dialers[0]));
    for (int i = 0; i < 2; ++i)
        handler->dispatchClientMessage(clients[i], makeConnect({{"app", "live"}, {"zqUrl", "rtmp://h/live"}}));
    ZQLoopbackRegistry::process().remove(42);
    EXPECT_EQ(clients[0]->internal, 1);
    EXPECT_EQ(clients[1]->internal, 0);
    EXPECT_EQ(clients[0]->getState(), ZQClient::kAccepted);
    EXPECT_EQ(clients[1]->getState(), ZQClient::kAccepted);
    EXPECT_EQ(routes->routedHost, "h");
}

TEST_F(ConnectHandlerTest, AdministrationLinksNeedMarkersPeerAndCredentials) {
    struct Case {
        const char* label;
        const char* peer;
        const char16_t* listener;
        std::string qpl, admin, timestamp, vhost, user, arg0, password;
        int32_t verified; // what the password check answers
        int32_t expected; // admin level, 0 for refused
    };
    const std::vector<Case> cases = {
        {"server", "127.0.0.1", u"", "????", "server", "1", "_defaultVHost_", "root", "root", "pw", 1, 1},
        {"vhost any case", "127.0.0.1", u"", "????", "VHost", "1", "_defaultVHost_", "op", "op", "pw", 2, 2},
        {"named listener", "10.1.2.3", u"10.1.2.3", "????", "server", "1", "h", "root", "root", "pw", 1, 1},
        {"other peer", "10.1.2.3", u"", "????", "server", "1", "h", "root", "root", "pw", 1, 0},
        {"other listener", "127.0.0.1", u"10.1.2.3", "????", "server", "1", "h", "root", "root", "pw", 1, 0},
        {"qplUrl", "127.0.0.1", u"", "http://x/", "server", "1", "h", "root", "root", "pw", 1, 0},
        {"admin word", "127.0.0.1", u"", "????", "root", "1", "h", "root", "root", "pw", 1, 0},
        {"no timestamp", "127.0.0.1", u"", "????", "server", "", "h", "root", "root", "pw", 1, 0},
        {"no vhost", "127.0.0.1", u"", "????", "server", "1", "", "root", "root", "pw", 1, 0},
        {"wrong password", "127.0.0.1", u"", "????", "server", "1", "h", "root", "root", "bad", 0, 0},
        {"no password", "127.0.0.1", u"", "????", "server", "1", "h", "root", "root", "", 1, 0},
        {"other user", "127.0.0.1", u"", "????", "server", "1", "h", "root", "eve", "pw", 1, 0},
        {"scope claimed too high", "127.0.0.1", u"", "????", "server", "1", "h", "op", "op", "pw", 2, 0},
    };
    for (const Case& c : cases) {
        int32_t verified = c.verified;
        ZQConnectHandler::setAdminVerifier(
            [verified](const ZQString& adaptor, const ZQString&, const ZQString&, const ZQString& password) {
                return adaptor == u"main" && !password.isEmpty() ? verified : 0;
            });
        routes->listeners = {ZQString(c.listener)};
        routes->routedHost.clear();
        EventLogCapture log;
        TestClientPtr client = clientFrom(c.peer);
        handler->dispatchClientMessage(client, makeConnect({{"app", "admin"},
                                                            {"qplUrl", c.qpl},
                                                            {"admin", c.admin},
                                                            {"timestamp", c.timestamp},
                                                            {"vhost", c.vhost},
                                                            {"username", c.user}},
                                                           {c.arg0, c.password}));
        EXPECT_EQ(client->adminLevel.load(), c.expected) << c.label;
        if (c.expected) {
            EXPECT_EQ(routes->routedHost, c.vhost) << c.label;
            EXPECT_EQ(std::string(client->userName->c_str()), c.user) << c.label;
            EXPECT_EQ(client->getState(), ZQClient::kAccepted) << c.label;
        } else {
            EXPECT_EQ(log.count(ZQ_MSG_INVALID_ADMIN_SERVER), 1) << c.label;
            auto out = replies(*client);
            ASSERT_EQ(out.size(), 2u) << c.label;
            EXPECT_EQ(out[0].infoCode(), "NetConnection.Connect.Rejected") << c.label;
            EXPECT_EQ(client->getState(), ZQClient::kCloseSent) << c.label;
        }
    }

    // Without a password check every link is refused.
    ZQConnectHandler::setAdminVerifier(nullptr);
    TestClientPtr client = clientFrom("127.0.0.1");
    handler->dispatchClientMessage(client, makeConnect({{"app", "admin"},
                                                        {"qplUrl", "????"},
                                                        {"admin", "server"},
                                                        {"timestamp", "1"},
                                                        {"vhost", "h"},
                                                        {"username", "root"}},
                                                       {"root", "pw"}));
    EXPECT_EQ(client->adminLevel.load(), 0);
    auto out = replies(*client);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].infoCode(), "NetConnection.Connect.Rejected");
}

void countCall(void* owner, const ZQClientPtr&, ZQAmfCommand*, ZQAmfValue* reply) {
    ++*static_cast<int*>(owner);
    makeAdminStatus(*reply, true, ZQ_MSG_NETCONNECTION_CALL_SUCCESS, nullptr);
}

TEST_F(ConnectHandlerTest, AnAcceptedLinkReachesTheHostsCommandTable) {
    int calls = 0;
    host->getCommandTable().registerCommand("countCall", &calls, &countCall, 0);
    ZQConnectHandler::setAdminVerifier(
        [](const ZQString&, const ZQString&, const ZQString&, const ZQString&) { return 2; });
    TestClientPtr client = clientFrom("127.0.0.1");
    handler->dispatchClientMessage(client, makeConnect({{"app", "admin"},
                                                        {"qplUrl", "????"},
                                                        {"admin", "vhost"},
                                                        {"timestamp", "1"},
                                                        {"vhost", "_defaultVHost_"},
                                                        {"username", "op"}},
                                                       {"op", "pw"}));
    ASSERT_EQ(client->getState(), ZQClient::kAccepted);
    replies(*client);
    handler->dispatchClientMessage(client, makeConnect({}, {}, "countCall"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(client->messagesIn(), 0u); // administration messages are not counted
}

} // namespace

namespace {

TEST(ConnectAdministrators, CredentialsAreCheckedAgainstTheirScope) {
    ZQXmlElementPtr root = ZQXmlElement::parse(
        u"<Root><Admin><Server><UserList><User name=\"root\"><Password/></User>"
        u"<User name=\"old\"><Password encrypt=\"true\">c2VjcmV0</Password></User>"
        u"<User name=\"blank\"><Password encrypt=\"true\"></Password></User></UserList></Server>"
        u"<Adaptor name=\"main\"><VirtualHost name=\"h\"><UserList><User name=\"op\"><Password/></User>"
        u"</UserList></VirtualHost></Adaptor></Admin></Root>");
    ASSERT_TRUE(root);
    ZQXmlElementPtr list = root->findChild(u"Admin")->findChild(u"Server")->findChild(u"UserList");
    ASSERT_TRUE(ZQPasswordHash::store(*list->findChild(u"User", u"root", false)->findChild(u"Password"), u"pw"));
    ZQXmlElementPtr opList = root->findChild(u"Admin")
                                 ->findChild(u"Adaptor", u"main", false)
                                 ->findChild(u"VirtualHost", u"h", false)
                                 ->findChild(u"UserList");
    ASSERT_TRUE(ZQPasswordHash::store(*opList->findChild(u"User", u"op", false)->findChild(u"Password"), u"pw2"));

    struct Case {
        const char16_t *adaptor, *host, *user, *password;
        int32_t level;
    };
    for (const Case& c : {Case{u"main", u"h", u"root", u"pw", 1}, Case{u"x", u"y", u"root", u"pw", 1},
                          Case{u"main", u"h", u"root", u"bad", 0}, Case{u"main", u"h", u"old", u"secret", 1},
                          Case{u"main", u"h", u"blank", u"", 0}, Case{u"main", u"h", u"op", u"pw2", 2},
                          Case{u"main", u"other", u"op", u"pw2", 0}, Case{u"other", u"h", u"op", u"pw2", 0},
                          Case{u"main", u"h", u"op", u"pw", 0}, Case{u"main", u"h", u"nobody", u"pw", 0},
                          Case{u"main", u"h", u"", u"", 0}}) {
        EXPECT_EQ(ZQConnectHandler::checkAdministrator(root, c.adaptor, c.host, c.user, c.password), c.level)
            << s(c.user) << " " << s(c.host);
    }
}

} // namespace
