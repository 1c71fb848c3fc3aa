#include "AppsTestSupport.h"

#include "ZQMessageIds.h"
#include "foundation/ZQException.h"

using namespace appstest;

namespace {

class VirtualHostTest : public HostFixture {
protected:
    uint32_t connectId(const std::string& path, TestClientPtr client = TestClientPtr()) {
        if (!client)
            client = newClient();
        return thrownId([&] { host->connect(z(path), client, appConnect(path)); });
    }
    uint32_t instanceIdOf(const ZQClientPtr& client) {
        ZQClientOwnerPtr owner = client->getInstance();
        auto* instance = dynamic_cast<ZQAppInstance*>(owner.get());
        return instance ? instance->getId() : 0;
    }
};

TEST_F(VirtualHostTest, InstancesShareOneKeyAndDrawUniqueIdsFromTen) {
    makeHost();
    ZQAppInstancePtr admin = host->findInstance(u"admin");
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->getId(), 1u);
    EXPECT_EQ(s(admin->getFullName()), "admin");
    EXPECT_EQ(s(admin->getUri()), "rtmp://main-_defaultVHost_/admin/");
    EXPECT_TRUE(host->getCommandTable().isRegistered("getApps"));
    EXPECT_TRUE(host->getCommandTable().isRegistered("removeApp"));

    // Every spelling of the default instance reaches one instance.
    std::vector<uint32_t> ids;
    for (const char* path : {"live", "live/", "live/_definst_", "LIVE", "Live/_DEFINST_/"}) {
        TestClientPtr client = newClient();
        ASSERT_EQ(connectId(path, client), 0u) << path;
        ids.push_back(instanceIdOf(client));
    }
    for (uint32_t id : ids)
        EXPECT_EQ(id, 10u);

    TestClientPtr room = newClient(), other = newClient(), adminLink = newClient();
    ASSERT_EQ(connectId("live/room", room), 0u);
    ASSERT_EQ(connectId("vod", other), 0u);
    ASSERT_EQ(connectId("admin/anything", adminLink), 0u);
    EXPECT_EQ(instanceIdOf(room), 11u);
    EXPECT_EQ(instanceIdOf(other), 12u);
    EXPECT_EQ(instanceIdOf(adminLink), 1u);
    EXPECT_EQ(host->peekNextInstanceId(), 13);
    ASSERT_TRUE(host->findInstance(u"live/room"));
    EXPECT_EQ(s(host->findInstance(u"live/room")->getUri()), "rtmp://main-_defaultVHost_/live/room");
}

TEST_F(VirtualHostTest, AnInstanceWithoutScriptAcceptsAtOnce) {
    makeHost();
    TestClientPtr client = newClient();
    ASSERT_EQ(connectId("live", client), 0u);
    EXPECT_EQ(client->getState(), ZQClient::kAccepted);
    auto out = replies(*client);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "_result");
    EXPECT_EQ(out[0].transactionId, 1);
    EXPECT_EQ(out[0].infoCode(), "NetConnection.Connect.Success");
    EXPECT_EQ(out[0].arg(0).stringAt("description"), "Connection succeeded.");
}

TEST_F(VirtualHostTest, RefusedPathsThrowTheirIdAndLoadNothing) {
    makeHost();
    struct Case {
        std::string path;
        uint32_t id;
    };
    const std::vector<Case> cases = {
        {"nosuch", ZQ_MSG_APPLICATION_NOT_DEFINED},
        {"", ZQ_MSG_INVALID_APPLICATION_NAME_2},
        {".", ZQ_MSG_INVALID_APPLICATION_NAME_2},
        {"..", ZQ_MSG_INVALID_APPLICATION_NAME_2},
        {"a..b", ZQ_MSG_INVALID_APPLICATION_NAME_2},
        {"..a", ZQ_MSG_INVALID_APPLICATION_NAME_2},
        {"live/..", ZQ_MSG_INVALID_APPLICATION_NAME_2},
        {"live/x..y", ZQ_MSG_INVALID_APPLICATION_NAME_2},
        {"live/a/b", ZQ_MSG_INVALID_APPLICATION_NAME_2},
        {"live\\x", ZQ_MSG_INVALID_APPLICATION_NAME_2},
        {"live/" + std::string(2044, 'x'), ZQ_MSG_INVALID_APPLICATION_NAME_2},
    };
    for (const Case& c : cases) {
        TestClientPtr client = newClient();
        EXPECT_EQ(connectId(c.path, client), c.id) << c.path;
        // Nothing is sent before a refusal and nothing of the client stays with the host.
        EXPECT_TRUE(replies(*client).empty()) << c.path;
        EXPECT_FALSE(client->getInstance()) << c.path;
    }
    EXPECT_EQ(host->applicationCount(), 1u); // admin only

    // The length bound is inclusive.
    EXPECT_EQ(connectId("live/" + std::string(2043, 'x')), 0u);
}

TEST_F(VirtualHostTest, OfflineApplicationsAndAttachedClientsAreRefused) {
    makeHost();
    EXPECT_TRUE(host->setAppState(u"vod", true)); // loads it first
    ASSERT_TRUE(host->findApplication(u"vod"));
    EXPECT_EQ(connectId("vod"), ZQ_MSG_APPLICATION_CURRENTLY_OFFLINE);
    EXPECT_TRUE(host->setAppState(u"vod", false));
    EXPECT_EQ(connectId("vod"), 0u);

    TestClientPtr client = newClient();
    ASSERT_EQ(connectId("live", client), 0u);
    size_t before = host->applicationCount();
    EXPECT_EQ(connectId("nosuch", client), ZQ_MSG_CONNECTION_REJECTED_ALREADY_CONNECTED);
    EXPECT_EQ(host->applicationCount(), before);
}

TEST_F(VirtualHostTest, ResourceLimitsRefuseConnectionsApplicationsAndInstances) {
    limitsXml = "<ResourceLimits><MaxConnections>1</MaxConnections><MaxApplications>1</MaxApplications>"
                "<MaxAppInstances>3</MaxAppInstances></ResourceLimits>";
    install.makeDir("host/chat");
    makeHost();
    // admin and one more application; admin's instance counts against the instance limit.
    EXPECT_EQ(connectId("live"), 0u);
    EXPECT_EQ(connectId("vod"), ZQ_MSG_LIMIT_LOAD_APPLICATION);
    EXPECT_EQ(connectId("live/b"), ZQ_MSG_LIMIT_REJECT_CONNECTION); // the second connection
    EXPECT_EQ(connectId("live/c"), ZQ_MSG_LIMIT_CREATE_INSTANCE);
    // An existing instance is still handed out; only the connection limit refuses the client.
    EXPECT_EQ(connectId("live/b"), ZQ_MSG_LIMIT_REJECT_CONNECTION);
    EXPECT_EQ(limits->getAppInstanceCount(), 3);
}

ZQThreadPool* noPool(const ZQResourceLimits&) {
    return nullptr;
}

TEST_F(VirtualHostTest, AHostThatFailsToStartAdmitsNoClient) {
    ZQVirtualHost::setPoolMakerForTest(&noPool);
    makeHost("<VirtualHost/>", false);
    EXPECT_FALSE(host->start());
    TestClientPtr client = newClient();
    EXPECT_EQ(connectId("live", client), ZQ_MSG_VIRTUAL_HOST_NOT_AVAILABLE);
    EXPECT_EQ(host->applicationCount(), 0u);
    EXPECT_FALSE(client->getInstance());

    // Without its Application.xml a host is not made at all.
    EventLogCapture log;
    install.remove("host/Application.xml");
    ZQVirtualHostSetup setup;
    setup.adaptorName = u"main";
    setup.hostName = u"broken";
    setup.folder = folder();
    setup.limits = makeResourceLimits(ZQXmlElementPtr());
    EXPECT_FALSE(ZQVirtualHost::make(setup));
    EXPECT_EQ(log.count(ZQ_MSG_CONFIGURATION_FILE_NOT_FOUND), 1);
}

TEST_F(VirtualHostTest, IdleInstancesAreCollectedOnAManualClock) {
    ManualClock clock;
    install.writeFile("host/vod/Application.xml", "<Application><MaxAppIdleTime>0</MaxAppIdleTime></Application>");
    makeHost();
    TestClientPtr client = newClient();
    ASSERT_EQ(connectId("vod", client), 0u);
    EXPECT_TRUE(host->reloadApp(u"live/never")); // an instance that never had a client
    ASSERT_TRUE(host->disconnect(client));
    EXPECT_FALSE(host->disconnect(client));

    clock.advance(1200 * 1000); // MaxAppIdleTime 0 acts as 1200 s: not yet idle
    EXPECT_EQ(host->collectIdleApplications(), 0);
    EXPECT_TRUE(host->findInstance(u"vod/_definst_"));
    clock.advance(300 * 1000);
    EXPECT_EQ(host->collectIdleApplications(), 1);
    EXPECT_FALSE(host->findInstance(u"vod/_definst_"));
    EXPECT_TRUE(host->findInstance(u"live/never"));
    EXPECT_TRUE(host->findInstance(u"admin"));

    ZQAppStats stats;
    host->findApplication(u"vod")->getStats(stats);
    EXPECT_EQ(stats.instancesLoaded, 1u);
    EXPECT_EQ(stats.instancesUnloaded, 1u);
    EXPECT_EQ(stats.connects, 1u);
    EXPECT_EQ(stats.disconnects, 1u);
    EXPECT_EQ(stats.accepted, 1u);
}

TEST_F(VirtualHostTest, AppsDirFormsAndPreload) {
    struct Case {
        std::string appsDir;
        std::vector<std::string> expected;
    };
    std::string hostFolder = s(folder());
    for (const Case& c : std::vector<Case>{{"/a;;/b", {"/a", "/b"}},
                                           {" /a\\x ; /b ", {"/a/x", "/b"}},
                                           {";", {hostFolder}},
                                           {" ; ", {hostFolder}},
                                           {"", {hostFolder}}}) {
        makeHost("<VirtualHost><AppsDir>" + c.appsDir + "</AppsDir></VirtualHost>", false);
        std::vector<std::string> dirs;
        for (const ZQString& d : host->getAppsDirs())
            dirs.push_back(s(d));
        EXPECT_EQ(dirs, c.expected) << c.appsDir;
        host.reset();
    }

    // A first folder that cannot be listed ends the preload; loading on demand still searches on.
    install.makeDir("more/chat");
    install.writeFile("more/chat/Application.xml", "<Application><LoadOnStartup>true</LoadOnStartup></Application>");
    std::string more = install.path("more").string();
    makeHost("<VirtualHost><AppsDir>" + install.path("missing").string() + ";" + more + "</AppsDir></VirtualHost>");
    EXPECT_FALSE(host->findApplication(u"chat"));
    EXPECT_EQ(connectId("chat"), 0u);
    host.reset();

    // Preload: marked applications get their default instance; a malformed file is reported and
    // the application then loads on the host defaults.
    EventLogCapture log;
    install.writeFile("host/live/Application.xml", "<Application><LoadOnStartup>TRUE</LoadOnStartup></Application>");
    install.writeFile("host/vod/Application.xml", "<Application><LoadOnStartup>true");
    makeHost();
    EXPECT_TRUE(host->findInstance(u"live/_definst_"));
    EXPECT_FALSE(host->findApplication(u"vod"));
    EXPECT_GE(log.count(ZQ_MSG_INVALID_CONFIGURATION_FILE), 1);
    EXPECT_EQ(connectId("vod"), 0u);
}

TEST_F(VirtualHostTest, StopUnloadsEveryApplicationAndClearsTheAdminInstance) {
    makeHost();
    ASSERT_EQ(connectId("live"), 0u);
    EXPECT_NE(host->getCommandTable().getAdminInstance(), nullptr);
    EXPECT_EQ(limits->getApplicationCount(), 2);
    EXPECT_TRUE(host->stop());
    EXPECT_EQ(host->getCommandTable().getAdminInstance(), nullptr);
    EXPECT_EQ(host->applicationCount(), 0u);
    EXPECT_EQ(limits->getApplicationCount(), 0);
    EXPECT_EQ(limits->getAppInstanceCount(), 0);
    EXPECT_EQ(connectId("live"), ZQ_MSG_VIRTUAL_HOST_NOT_AVAILABLE);
    // A restart draws ids on from the same counter.
    EXPECT_TRUE(host->start());
    TestClientPtr client = newClient();
    ASSERT_EQ(connectId("live", client), 0u);
    EXPECT_EQ(instanceIdOf(client), 11u);
}

TEST_F(VirtualHostTest, UnloadReloadAndOfflineOperations) {
    makeHost();
    EXPECT_FALSE(host->unloadApp(u"live", false)); // not loaded
    EXPECT_TRUE(host->reloadApp(u"live/a"));       // loads and creates the instance
    EXPECT_TRUE(host->reloadApp(u"live/b"));
    EXPECT_TRUE(host->unloadApp(u"live/a", false));
    EXPECT_FALSE(host->findInstance(u"live/a"));
    EXPECT_TRUE(host->findInstance(u"live/b"));
    EXPECT_TRUE(host->unloadApp(u"live", true));
    EXPECT_FALSE(host->unloadApp(u"live", true)); // no instances left
    EXPECT_TRUE(host->findApplication(u"live"));  // the application stays loaded

    EventLogCapture log;
    EXPECT_FALSE(host->reloadApp(u"nosuch"));
    EXPECT_EQ(log.count(ZQ_MSG_APPLICATION_NOT_DEFINED), 1);

    TestClientPtr client = newClient();
    ASSERT_EQ(connectId("vod", client), 0u);
    EXPECT_TRUE(host->setAppState(u"vod", true)); // unloads its instances and drops the client
    EXPECT_FALSE(host->findInstance(u"vod/_definst_"));
    EXPECT_FALSE(client->getInstance());
    EXPECT_FALSE(client->isConnected());
}

TEST_F(VirtualHostTest, ApplicationConfigurationValues) {
    install.writeFile("host/Application.xml", "<Application><MaxAppIdleTime>30</MaxAppIdleTime></Application>");
    install.writeFile("host/vod/Application.xml", "<Application><RecordAppLog>false</RecordAppLog></Application>");
    install.makeDir("host/admin");
    makeHost();
    ZQString value;
    using Steps = std::vector<ZQString>;
    EXPECT_TRUE(host->getAppConfigValue(nullptr, Steps{u"Application:live", u"MaxAppIdleTime"}, value));
    EXPECT_EQ(s(value), "30"); // no own file: the host defaults answer
    EXPECT_TRUE(host->getAppConfigValue(nullptr, Steps{u"Application:vod", u"MaxAppIdleTime"}, value));
    EXPECT_EQ(s(value), "30"); // merged
    EXPECT_TRUE(host->getAppConfigValue(nullptr, Steps{u"Application"}, value));
    EXPECT_EQ(s(value), "<Application><MaxAppIdleTime>30</MaxAppIdleTime></Application>");

    const std::string hostFile = *install.readFile("host/Application.xml");
    TestClientPtr vhostAdmin = newClient();
    vhostAdmin->adminLevel = 2;
    for (const char16_t* first :
         {u"application", u"Application:admin", u"Application:.", u"Application:..", u"Application:a..b",
          u"Application:a\\b", u"Application:a/b", u"Application:nosuch"}) {
        EXPECT_FALSE(host->getAppConfigValue(nullptr, Steps{first, u"MaxAppIdleTime"}, value)) << s(first);
        EXPECT_FALSE(host->setAppConfigValue(vhostAdmin, Steps{first, u"MaxAppIdleTime"}, u"1")) << s(first);
    }
    // Only a server administrator changes the host defaults.
    EXPECT_THROW(host->setAppConfigValue(vhostAdmin, Steps{u"Application", u"MaxAppIdleTime"}, u"1"),
                 ZQInvalidAdminPriv);
    EXPECT_EQ(*install.readFile("host/Application.xml"), hostFile);

    // An application without its own file cannot be changed; one with it is written back.
    EXPECT_FALSE(host->setAppConfigValue(vhostAdmin, Steps{u"Application:live", u"MaxAppIdleTime"}, u"45"));
    EXPECT_TRUE(host->setAppConfigValue(vhostAdmin, Steps{u"Application:vod", u"MaxAppIdleTime"}, u"45"));
    EXPECT_NE(install.readFile("host/vod/Application.xml")->find("<MaxAppIdleTime>45</MaxAppIdleTime>"),
              std::string::npos);
    TestClientPtr serverAdmin = newClient();
    serverAdmin->adminLevel = 1;
    EXPECT_TRUE(host->setAppConfigValue(serverAdmin, Steps{u"Application", u"MaxAppIdleTime"}, u"60"));
    EXPECT_NE(install.readFile("host/Application.xml")->find("60"), std::string::npos);
}

} // namespace

namespace {

TEST(AppInstanceHostPort, FirstListeningAddressAsAnAddress) {
    struct Case {
        const char16_t* hostPort;
        const char* expected;
    };
    for (const Case& c : {Case{u":1935", "127.0.0.1:1935"}, Case{u"media:1935,1936", "media:1935"},
                          Case{u"media", "media"}, Case{u"", "127.0.0.1"}}) {
        EXPECT_EQ(appstest::s(ZQAppInstance::hostPortOf(c.hostPort)), c.expected) << appstest::s(c.hostPort);
    }
}

} // namespace
