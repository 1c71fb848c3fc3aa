#include "adminserver/ZQAdminLogin.h"

#include "net/ZQAmfCommand.h"
#include "tests/adminserver/AdminTestTree.h"

#include <gtest/gtest.h>

#include <string>

using adminbtest::AdminTestTree;
using adminbtest::utf8;

namespace {

const char* const kServerXml = R"(<Root><Admin>
  <Server><UserList><User name="root"><Password>rootpw</Password></User>
    <User name="split"><Password>serverpw</Password><Deny>10.0.0.1</Deny></User></UserList></Server>
  <Adaptor name="_defaultRoot_">
    <VirtualHost name="studio"><UserList><User name="vh"><Password>vhpw</Password></User></UserList></VirtualHost>
    <VirtualHost name="_defaultVHost_"><UserList>
      <User name="dv"><Password>dvpw</Password><Deny>all</Deny></User>
      <User name="split"><Password>vhostpw</Password></User>
    </UserList></VirtualHost>
  </Adaptor>
</Admin></Root>)";

class ZQAdminLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree.write("prog/conf/Server.xml", kServerXml);
        tree.write("prog/conf/_defaultRoot_/Adaptor.xml",
                   "<Adaptor><HostPortList><HostPort>:19350</HostPort></HostPortList></Adaptor>");
        tree.mkdir("prog/conf/_defaultRoot_/_defaultVHost_");
        tree.write("prog/conf/_defaultRoot_/studio/Vhost.xml",
                   "<VirtualHost><AliasList><Alias>StudioA</Alias></AliasList></VirtualHost>");
        tree.write("prog/conf/second/Adaptor.xml",
                   "<Adaptor><HostPortList><HostPort>hostB:1940</HostPort></HostPortList></Adaptor>");
        tree.write("prog/conf/noport/Adaptor.xml",
                   "<Adaptor><HostPortList><HostPort>:</HostPort></HostPortList></Adaptor>");
        // A second installation under its own service.
        tree.write("alpha/conf/Server.xml", R"(<Root><Admin><Server><UserList>
            <User name="alphaadmin"><Password>apw</Password></User></UserList></Server></Admin></Root>)");
        tree.write("alpha/conf/_defaultRoot_/Adaptor.xml",
                   "<Adaptor><HostPortList><HostPort>:29350</HostPort></HostPortList></Adaptor>");
        // "Quillaro" is managed by default; without Conf its Server.xml is the one beside the program.
        tree.registerService("Quillaro", "");
        tree.registerService("Alpha", tree.path("alpha/conf/Server.xml"));
        tree.registerService("Beta", tree.path("beta/conf/Server.xml"));
    }

    static ZQMsgPtr connect(const char* userField, const char* password, const char* zqUrl = nullptr) {
        ZQAmfCommand command;
        command.setName("connect");
        ZQAmfValue id;
        id.setNumber(1);
        command.setTransactionId(id);
        ZQAmfValue app;
        app.setString("admin");
        command.setObjectProperty("app", app);
        if (zqUrl) {
            ZQAmfValue url;
            url.setString(zqUrl);
            command.setObjectProperty("zqUrl", url);
        }
        for (const char* text : {userField, password}) {
            if (!text)
                continue;
            ZQAmfValue arg;
            arg.setString(text);
            command.addArg(arg);
        }
        return command.toMessage();
    }

    AdminTestTree tree;
};

TEST_F(ZQAdminLoginTest, AcceptsAndScopesAdministrators) {
    struct Case {
        const char* user;
        const char* password;
        const char* zqUrl;
        const char* service;
        const char* adaptor;
        const char* vhost;
        const char* type;
        const char* linkUrl;
        const char* connectHost;
    } cases[] = {
        {"root", "rootpw", nullptr, "Quillaro", "_defaultRoot_", "_defaultVHost_", "server",
         "rtmp://localhost:19350/admin", "127.0.0.1"},
        {"_defaultRoot_/root", "rootpw", nullptr, "Quillaro", "_defaultRoot_", "_defaultVHost_", "server",
         "rtmp://localhost:19350/admin", "127.0.0.1"},
        {"/root", "rootpw", "", "Quillaro", "_defaultRoot_", "_defaultVHost_", "server", "rtmp://localhost:19350/admin",
         "127.0.0.1"},
        {" second /root", "rootpw", nullptr, "Quillaro", "second", "_defaultVHost_", "server",
         "rtmp://localhost:1940/admin", "hostB"},
        // The URL's host picks the virtual host by alias, with or without a port; the link is built
        // from that same host and the adaptor's own port.
        {"vh", "vhpw", "rtmp://StudioA:1111/admin", "Quillaro", "_defaultRoot_", "studio", "vhost",
         "rtmp://StudioA:19350/admin", "127.0.0.1"},
        {"vh", "vhpw", "rtmp://StudioA/admin", "Quillaro", "_defaultRoot_", "studio", "vhost",
         "rtmp://StudioA:19350/admin", "127.0.0.1"},
        {"second/vh", "vhpw", "rtmpt%3A%2F%2FStudioA%3A80", "Quillaro", "_defaultRoot_", "studio", "vhost",
         "rtmpt://StudioA:19350/admin", "127.0.0.1"},
        {"Alpha:_defaultRoot_/alphaadmin", "apw", nullptr, "Alpha", "_defaultRoot_", "_defaultVHost_", "server",
         "rtmp://localhost:29350/admin", "127.0.0.1"},
        {"alpha:/alphaadmin", "apw", nullptr, "alpha", "_defaultRoot_", "_defaultVHost_", "server",
         "rtmp://localhost:29350/admin", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + (c.zqUrl ? c.zqUrl : "(no url)"));
        ZQAdminLogin::Decision d = ZQAdminLogin::decide(connect(c.user, c.password, c.zqUrl), u"127.0.0.1");
        ASSERT_EQ(d.outcome, ZQAdminLogin::kAccepted) << utf8(d.refusalText);
        EXPECT_EQ(utf8(d.serviceName), c.service);
        EXPECT_EQ(utf8(d.adaptorName), c.adaptor);
        EXPECT_EQ(utf8(d.vhostName), c.vhost);
        EXPECT_EQ(utf8(d.adminType), c.type);
        EXPECT_EQ(std::string(d.linkUrl.c_str()), c.linkUrl);
        EXPECT_EQ(std::string(d.connectHost.c_str()), c.connectHost);
        ASSERT_TRUE(d.user);
        EXPECT_TRUE(d.user->isAuthenticated());
        EXPECT_EQ(d.transactionId.toNumber(), 1.0);
    }
}

TEST_F(ZQAdminLoginTest, RefusesWithTheRightTextAndLog) {
    const std::string credentials = "Admin user requires valid username and password.";
    struct Case {
        const char* user;
        const char* password;
        const char* zqUrl;
        const char* peer;
        std::string text;
        bool logsFailedAttempt;
    } cases[] = {
        {"root", "bad", nullptr, "127.0.0.1", credentials, true},
        {"root", nullptr, nullptr, "127.0.0.1", credentials, true},
        {"root", "", nullptr, "127.0.0.1", credentials, true},
        // A ':' only in the path, or no "://" at all, does not let the URL pick another scope.
        {"vh", "vhpw", "rtmp://victim/x:y", "127.0.0.1", credentials, true},
        {"vh", "vhpw", "StudioA", "127.0.0.1", credentials, true},
        // A service that is not installed, and names that cannot be a key or a folder, authenticate nobody.
        {"Ghost:_defaultRoot_/root", "rootpw", nullptr, "127.0.0.1", credentials, true},
        {"..:_defaultRoot_/root", "rootpw", nullptr, "127.0.0.1", credentials, true},
        {"../x/root", "rootpw", nullptr, "127.0.0.1", credentials, true},
        {"a/../b/root", "rootpw", nullptr, "127.0.0.1", credentials, true},
        // A refused address is answered without a log line.
        {"dv", "dvpw", nullptr, "10.0.0.1", credentials, false},
        {"noport/root", "rootpw", nullptr, "127.0.0.1", "Administrator login failed for user root.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + (c.password ? c.password : "(none)"));
        std::string before = tree.events();
        ZQAdminLogin::Decision d = ZQAdminLogin::decide(connect(c.user, c.password, c.zqUrl), ZQString(c.peer));
        EXPECT_EQ(d.outcome, ZQAdminLogin::kRefused);
        EXPECT_EQ(utf8(d.refusalText), c.text);
        std::string added = tree.events().substr(before.size());
        EXPECT_EQ(added.find("0xc000048d") != std::string::npos, c.logsFailedAttempt) << added;
        if (c.logsFailedAttempt) {
            EXPECT_NE(added.find(std::string("Failed login attempt from ") + c.peer + " at "), std::string::npos)
                << added;
        }
        // No password ever reaches the log.
        if (c.password && *c.password) {
            EXPECT_EQ(added.find(std::string(">") + c.password), std::string::npos);
        }
    }
}

TEST_F(ZQAdminLoginTest, ARefusedAddressCannotTellARightPasswordFromAWrongOneNorAKnownName) {
    const std::string credentials = "Admin user requires valid username and password.";
    struct Case {
        const char* user;
        const char* password;
        const char* peer;
        ZQAdminLogin::Outcome outcome;
        std::string text;
        bool logsFailedAttempt;
        const char* adminType;
    } cases[] = {
        // Every administrator of the name refuses the peer: one answer whatever the password, never logged,
        // and the same answer a name nobody has gets there.
        {"dv", "dvpw", "10.0.0.1", ZQAdminLogin::kRefused, credentials, false, ""},
        {"dv", "wrong", "10.0.0.1", ZQAdminLogin::kRefused, credentials, false, ""},
        {"dv", "", "10.0.0.1", ZQAdminLogin::kRefused, credentials, false, ""},
        {"nobody", "dvpw", "10.0.0.1", ZQAdminLogin::kRefused, credentials, true, ""},
        {"dv", "dvpw", "127.0.0.1", ZQAdminLogin::kAccepted, "", false, "vhost"},
        // The server administrator "split" refuses 10.0.0.1, so its password is as good as a wrong one from
        // there, while the virtual-host administrator of the same name still lets that peer in.
        {"split", "serverpw", "10.0.0.1", ZQAdminLogin::kRefused, credentials, true, ""},
        {"split", "wrong", "10.0.0.1", ZQAdminLogin::kRefused, credentials, true, ""},
        {"split", "vhostpw", "10.0.0.1", ZQAdminLogin::kAccepted, "", false, "vhost"},
        {"split", "serverpw", "10.0.0.2", ZQAdminLogin::kAccepted, "", false, "server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password + " from " + c.peer);
        std::string before = tree.events();
        ZQAdminLogin::Decision d = ZQAdminLogin::decide(connect(c.user, c.password), ZQString(c.peer));
        EXPECT_EQ(d.outcome, c.outcome);
        EXPECT_EQ(utf8(d.refusalText), c.text);
        EXPECT_EQ(utf8(d.adminType), c.adminType);
        std::string added = tree.events().substr(before.size());
        EXPECT_EQ(added.find("0xc000048d") != std::string::npos, c.logsFailedAttempt) << added;
    }
}

TEST_F(ZQAdminLoginTest, IgnoresOrFailsSilently) {
    // Not a command, not a connect, a connect without an object: the client keeps waiting.
    ZQMsgPtr data = connect("root", "rootpw");
    data->setType(18);
    EXPECT_EQ(ZQAdminLogin::decide(data, u"127.0.0.1").outcome, ZQAdminLogin::kIgnored);
    ZQAmfCommand ping;
    ping.setName("ping");
    EXPECT_EQ(ZQAdminLogin::decide(ping.toMessage(), u"127.0.0.1").outcome, ZQAdminLogin::kIgnored);
    ZQAmfCommand bare;
    bare.setName("connect");
    EXPECT_EQ(ZQAdminLogin::decide(bare.toMessage(), u"127.0.0.1").outcome, ZQAdminLogin::kIgnored);

    // Two arguments that are not both strings.
    ZQAmfCommand numbers;
    numbers.setName("connect");
    ZQAmfValue app;
    app.setString("admin");
    numbers.setObjectProperty("app", app);
    ZQAmfValue n;
    n.setNumber(5);
    numbers.addArg(n);
    numbers.addArg(n);
    EXPECT_EQ(ZQAdminLogin::decide(numbers.toMessage(), u"127.0.0.1").outcome, ZQAdminLogin::kSilentFailure);

    // The chosen service's Server.xml is missing: logged, no reply.
    std::string before = tree.events();
    ZQAdminLogin::Decision d = ZQAdminLogin::decide(connect("Beta:_defaultRoot_/root", "rootpw"), u"127.0.0.1");
    EXPECT_EQ(d.outcome, ZQAdminLogin::kSilentFailure);
    EXPECT_EQ(utf8(d.serviceName), "Beta");
    std::string added = tree.events().substr(before.size());
    EXPECT_NE(added.find("0xc0000460"), std::string::npos);
    EXPECT_NE(added.find("beta/conf/Server.xml"), std::string::npos);

    tree.write("prog/conf/Server.xml", "<Root>");
    EXPECT_EQ(ZQAdminLogin::decide(connect("root", "rootpw"), u"127.0.0.1").outcome, ZQAdminLogin::kSilentFailure);
    EXPECT_NE(tree.events().find("0xc0000461"), std::string::npos);
}

TEST(ZQAdminLoginParseTest, SplitsTheUserField) {
    struct Case {
        const char16_t* field;
        const char* service;
        const char* adaptor;
        const char* user;
    } cases[] = {
        {u"name", "S", "A", "name"},
        {u"_defaultRoot_/name", "S", "_defaultRoot_", "name"},
        {u"Alpha:B/name", "Alpha", "B", "name"},
        {u" Alpha : B /name", "Alpha", " B", "name"},
        {u"/name", "S", "A", "name"},
        {u":B/name", "S", "B", "name"},
        {u"Alpha:/name", "Alpha", "A", "name"},
        {u"a/b/ name ", "S", "a", "b/ name "},
    };
    for (const Case& c : cases) {
        ZQString service(u"S");
        ZQString adaptor(u"A");
        ZQString user;
        ZQAdminLogin::splitUserField(c.field, service, adaptor, user);
        EXPECT_EQ(utf8(service), c.service) << utf8(c.field);
        EXPECT_EQ(utf8(adaptor), c.adaptor) << utf8(c.field);
        EXPECT_EQ(utf8(user), c.user) << utf8(c.field);
    }
}

TEST(ZQAdminLoginParseTest, ReadsSchemeAndHostOfTheClientUrl) {
    struct Case {
        const char16_t* url;
        const char* scheme;
        const char* host;
    } cases[] = {
        {u"rtmp://StudioA:1111/admin", "rtmp", "StudioA"},
        {u"rtmp://StudioA/admin", "rtmp", "StudioA"},
        {u"rtmp://victim/x:y", "rtmp", "victim"},
        {u"rtmpt://h", "rtmpt", "h"},
        {u"StudioA", "rtmp", "localhost"},
        {u"rtmp:///admin", "rtmp", "localhost"},
        {u"", "rtmp", "localhost"},
    };
    for (const Case& c : cases) {
        ZQString scheme;
        ZQString host;
        ZQAdminLogin::parseClientUrl(c.url, scheme, host);
        EXPECT_EQ(utf8(scheme), c.scheme) << utf8(c.url);
        EXPECT_EQ(utf8(host), c.host) << utf8(c.url);
    }
}

} // namespace
