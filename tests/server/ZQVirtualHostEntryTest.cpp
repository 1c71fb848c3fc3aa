#include "server/ZQVirtualHostEntry.h"

#include "FakeRunningVirtualHost.h"
#include "foundation/ZQException.h"
#include "net/ZQConnection.h"
#include "platform/PlatformSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vhosttest;

namespace {

std::vector<std::string> listOf(const std::string& element, const std::string& text) {
    ZQXmlElementPtr root = ZQXmlElement::parse(
        ZQString(("<VirtualHost><" + element + ">" + text + "</" + element + "></VirtualHost>").c_str()));
    std::vector<std::string> out;
    for (const ZQString& entry : ZQVirtualHostEntry::parseList(root, u"Allow"))
        out.push_back(utf8(entry));
    return out;
}

// A client with a connection is held by that connection's contexts until it is detached, as the
// adaptor does when the peer goes.
std::vector<ZQClientPtr> connectedClients;

void detachClients() {
    for (const ZQClientPtr& client : connectedClients)
        client->connection()->detach();
    connectedClients.clear();
}

ZQClientPtr makeClient(int adminLevel = 0, const char* peer = nullptr) {
    ZQConnection* connection = nullptr;
    if (peer) {
        connection = new ZQConnection();
        connection->setSocket(kInvalidSocket, inet_addr(peer), 0);
    }
    ZQClientPtr client(new ZQClient(connection));
    client->adminLevel = adminLevel;
    if (connection)
        connectedClients.push_back(client);
    return client;
}

std::string vhostXml(const std::string& body) {
    return "<VirtualHost>" + body + "</VirtualHost>";
}

class EntryTest : public ::testing::Test {
protected:
    void TearDown() override { detachClients(); }
    std::unique_ptr<ZQVirtualHostEntry> makeEntry(const std::string& body) {
        tree.write("host/Vhost.xml", vhostXml(body));
        auto entry = std::make_unique<ZQVirtualHostEntry>(u"_defaultRoot_", u"host", tree.path("host"));
        EXPECT_TRUE(entry->isLoaded());
        return entry;
    }
    TempTree tree;
    FakeHostFactory factory;
};

TEST(VirtualHostEntryRules, ReadsAccessLists) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    } cases[] = {
        {" Example.COM , ,,Other.org,", {"example.com", "other.org"}},
        {",,,", {}},
        {"", {}},
        {"a.com, ALL ,b.com", {"all"}},
        {"  localhost  ", {"localhost"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(listOf("Allow", c.text), c.want) << c.text;
    EXPECT_TRUE(ZQVirtualHostEntry::parseList(ZQXmlElement::parse(u"<VirtualHost/>"), u"Allow").empty());
}

TEST(VirtualHostEntryRules, ReadsOrder) {
    struct Case {
        const char* element;
        const char* want;
    } cases[] = {
        {"<Order> DENY , allow </Order>", "DA"},
        {"<Order>Deny,Allow</Order>", "DA"},
        {"<Order>allow,deny</Order>", "AD"},
        {"<Order>Deny</Order>", "AD"},
        {"<Order>Deny,Deny</Order>", "AD"},
        {"<Order></Order>", "AD"},
        {"", "AD"},
    };
    for (const Case& c : cases) {
        ZQXmlElementPtr root = ZQXmlElement::parse(ZQString(vhostXml(c.element).c_str()));
        EXPECT_EQ(utf8(ZQVirtualHostEntry::parseOrder(root)), c.want) << c.element;
    }
}

TEST(VirtualHostEntryRules, HostOfUrl) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"rtmp://media.example.com:1935/app/inst", "media.example.com"},
        {"RTMP://Media.Example.com/app", "Media.Example.com"},
        {"http://www.example.com/page.html", "www.example.com"},
        {"http://www.example.com", ""},
        {"ftp://www.example.com/x", ""},
        {"file:///tmp/movie", ""},
        {"www.example.com/x", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(ZQVirtualHostEntry::hostOfUrl(ZQString(c.url))), c.want) << c.url;
}

TEST_F(EntryTest, MatchesEntriesAndSubdomains) {
    auto entry = makeEntry("<Allow>example.com, localhost</Allow><Deny>bad.example.com</Deny>");
    struct Case {
        const char* name;
        bool localHost;
        bool deny;
        bool want;
    } cases[] = {
        {"example.com", false, false, true},
        {"WWW.Example.COM", false, false, true},
        {"a.b.example.com", false, false, true},
        {"badexample.com", false, false, false},
        {"com", false, false, false},
        {"other.org", true, false, true},
        {"other.org", false, false, false},
        {"x.bad.example.com", false, true, true},
        {"example.com", false, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(entry->matchesList(ZQString(c.name), c.localHost, c.deny), c.want) << c.name << " " << c.deny;
    EXPECT_TRUE(entry->isAllowed(u"www.example.com", false));
    EXPECT_FALSE(entry->isAllowed(u"bad.example.com", false));
}

struct AccessCase {
    const char* rules;
    const char* qplUrl;
    const char* zqUrl;
    const char* peer;
    bool want;
};

TEST_F(EntryTest, AccessDecisions) {
    auto resolver = std::make_shared<FakeResolver>();
    resolver->names = {{"127.0.0.1", "localhost"},
                       {"10.0.0.5", "pc5.example.com"},
                       {"10.0.0.9", "box.other.org"},
                       {"intranet", "intranet.example.com"}};
    ZQHostNameCache cache(resolver);
    const char* site = "rtmp://rtmp.example.com/app/inst";
    AccessCase cases[] = {
        // The same-domain rule of the default configuration.
        {"", "http://www.example.com/page.html", site, nullptr, true},
        {"", "http://www.other.org/page.html", site, nullptr, false},
        {"", "", "", "10.0.0.5", false},
        // A page from disk is judged by the client's own address.
        {"", "file:///movie.swf", site, "10.0.0.5", true},
        {"", "file:///movie.swf", site, "10.0.0.9", false},
        {"", "file:///movie.swf", site, nullptr, false},
        // A page host without a domain is resolved first.
        {"", "http://intranet/page.html", site, nullptr, true},
        {"", "http://unknown/page.html", site, nullptr, false},
        // Allow lists.
        {"<Allow>example.com</Allow>", "http://www.example.com/p", site, nullptr, true},
        {"<Allow>example.com</Allow>", "http://www.other.org/p", "rtmp://rtmp.other.org/app", nullptr, false},
        {"<Allow>example.com</Allow>", "rtmp://peer/app", site, "10.0.0.5", true},
        {"<Allow>example.com</Allow>", "rtmp://peer/app", site, "10.0.0.9", false},
        {"<Allow>localhost</Allow>", "file:///x", site, "127.0.0.1", true},
        // Deny-first rules admit everybody unless Deny holds "all".
        {"<Deny>other.org</Deny><Order>Deny,Allow</Order>", "http://www.other.org/p", site, nullptr, true},
        {"<Deny>all</Deny><Allow>example.com</Allow><Order>Deny,Allow</Order>", "http://www.example.com/p", site,
         nullptr, true},
        {"<Deny>all</Deny><Allow>example.com</Allow><Order>Deny,Allow</Order>", "http://www.other.org/p", site, nullptr,
         false},
        {"<Allow>all</Allow><Deny>all</Deny>", "http://www.example.com/p", site, nullptr, false},
    };
    for (const AccessCase& c : cases) {
        auto entry = makeEntry(c.rules);
        ZQClientPtr client = makeClient(0, c.peer);
        EXPECT_EQ(entry->checkAccess(&cache, client, ZQString(c.qplUrl), ZQString(c.zqUrl)), c.want)
            << c.rules << " " << c.qplUrl << " " << (c.peer ? c.peer : "-");
    }
    auto entry = makeEntry("");
    EXPECT_FALSE(entry->checkAccess(nullptr, makeClient(), u"http://www.example.com/p", ZQString(site)));
}

TEST_F(EntryTest, AllowAllNeedsNoLookup) {
    auto resolver = std::make_shared<FakeResolver>();
    ZQHostNameCache cache(resolver);
    int seeded = resolver->calls.load();
    auto entry = makeEntry("<Allow>all</Allow>");
    EXPECT_TRUE(entry->checkAccess(&cache, makeClient(0, "10.0.0.9"), u"file:///x", u""));
    EXPECT_TRUE(entry->checkAccess(&cache, makeClient(), u"", u""));
    EXPECT_EQ(resolver->calls.load(), seeded);
}

TEST_F(EntryTest, RestartTakesNewRulesAndKeepsOldOnBrokenFile) {
    auto entry = makeEntry("<Allow>example.com, other.org</Allow>");
    ASSERT_TRUE(entry->start());
    EXPECT_TRUE(entry->isAllowed(u"www.other.org", false));

    tree.write("host/Vhost.xml", vhostXml("<Allow>example.com</Allow><Order>Deny,Allow</Order>"));
    EXPECT_TRUE(entry->restart());
    EXPECT_FALSE(entry->matchesList(u"www.other.org", false, false));
    EXPECT_EQ(utf8(entry->accessRules()->order), "DA");
    EXPECT_EQ(factory.control->configures.load(), 1);

    // A file that no longer parses fails the restart before anything is stopped.
    int stops = factory.control->stops.load();
    tree.write("host/Vhost.xml", "<VirtualHost><Allow>");
    EXPECT_FALSE(entry->restart());
    EXPECT_EQ(factory.control->stops.load(), stops);
    EXPECT_TRUE(entry->isRunning());
    EXPECT_TRUE(entry->matchesList(u"www.example.com", false, false));
    EXPECT_TRUE(entry->stop());
}

TEST_F(EntryTest, HostThatFailsToStartIsNotRunning) {
    factory.control->startResult = false;
    auto entry = makeEntry("");
    EXPECT_TRUE(entry->isRunning());
    EXPECT_FALSE(entry->start());
    EXPECT_FALSE(entry->isRunning());
}

TEST(VirtualHostEntryLoad, WithoutRunningSideTheHostNeverRuns) {
    TempTree tree;
    tree.write("h/Vhost.xml", "<VirtualHost/>");
    ZQVirtualHostEntry entry(u"a", u"h", tree.path("h"));
    ASSERT_TRUE(entry.isLoaded());
    EXPECT_EQ(entry.runningHost(), nullptr);
    EXPECT_FALSE(entry.start());
    EXPECT_TRUE(entry.stop());

    tree.write("bad/Vhost.xml", "<VirtualHost>");
    ZQVirtualHostEntry broken(u"a", u"bad", tree.path("bad"));
    EXPECT_FALSE(broken.isLoaded());
}

TEST_F(EntryTest, ReadsConfigurationValues) {
    auto entry = makeEntry("<DNSSuffix>example.com</DNSSuffix><Empty></Empty>"
                           "<UserList><User name=\"a\"><Password>secret</Password><Level>2</Level></User></UserList>");
    ZQClientPtr admin = makeClient(1);
    ZQString out;
    EXPECT_TRUE(entry->getConfigValue(admin, {u"DNSSuffix"}, out));
    EXPECT_EQ(utf8(out), "example.com");
    EXPECT_TRUE(entry->getConfigValue(admin, {u"Empty"}, out));
    EXPECT_EQ(utf8(out), "");
    EXPECT_FALSE(entry->getConfigValue(admin, {u"Missing"}, out));
    EXPECT_TRUE(entry->getConfigValue(admin, {u"UserList", u"User:a"}, out));
    EXPECT_EQ(utf8(out), "<User name=\"a\"><Level>2</Level></User>");
    EXPECT_FALSE(entry->getConfigValue(admin, {u"UserList", u"User:a", u"Password"}, out));
    EXPECT_TRUE(entry->getConfigValue(admin, {}, out));
    EXPECT_NE(utf8(out).find("<DNSSuffix>example.com</DNSSuffix>"), std::string::npos);
    EXPECT_EQ(utf8(out).find("secret"), std::string::npos);
    EXPECT_EQ(utf8(entry->accessRules()->dnsSuffix), "example.com");

    // Application paths belong to the running host; the rest to server administrators.
    EXPECT_TRUE(entry->getConfigValue(makeClient(2), {u"Application:live", u"Client"}, out));
    EXPECT_EQ(utf8(out), "app-value");
    EXPECT_THROW(entry->getConfigValue(makeClient(2), {u"DNSSuffix"}, out), ZQInvalidAdminPriv);
    EXPECT_THROW(entry->setConfigValue(makeClient(2), {u"DNSSuffix"}, u"x.org"), ZQInvalidAdminPriv);
}

TEST_F(EntryTest, SetConfigAppliesLimitsAtOnceAndSaves) {
    auto entry = makeEntry("<ResourceLimits><MaxConnections>10</MaxConnections></ResourceLimits>");
    ZQClientPtr admin = makeClient(1);
    ZQResourceLimitsPtr limits = entry->getLimits();
    EXPECT_EQ(limits->getMaxConnections(), 10);
    struct Case {
        const char* value;
        int32_t want;
    } cases[] = {{"-5", -1}, {"7", 7}, {"", -1}, {"12", 12}};
    for (const Case& c : cases) {
        EXPECT_TRUE(entry->setConfigValue(admin, {u"ResourceLimits", u"MaxStreams"}, ZQString(c.value))) << c.value;
        EXPECT_EQ(limits->getMaxStreams(), c.want) << c.value;
    }
    EXPECT_EQ(limits->getMaxConnections(), 10);
    EXPECT_NE(tree.read("host/Vhost.xml").find("<MaxStreams>12</MaxStreams>"), std::string::npos);

    // Passwords are written only by the administrator commands.
    EXPECT_FALSE(entry->setConfigValue(admin, {u"UserList", u"User:a", u"Password"}, u"x"));
    EXPECT_FALSE(entry->setConfigValue(admin, {u"UserList"}, u"<User name=\"b\"><Password>x</Password></User>"));
    EXPECT_EQ(tree.read("host/Vhost.xml").find("Password"), std::string::npos);
}

TEST_F(EntryTest, ChangeWithoutLimitsElementLiftsLiveLimits) {
    auto entry = makeEntry("<DNSSuffix>a.com</DNSSuffix>");
    ZQResourceLimitsPtr limits = entry->getLimits();
    limits->setMaxConnections(3);
    limits->setMaxSharedObjects(3);
    EXPECT_TRUE(entry->setConfigValue(makeClient(1), {u"DNSSuffix"}, u"b.com"));
    EXPECT_EQ(limits->getMaxConnections(), -1);
    EXPECT_EQ(limits->getMaxSharedObjects(), -1);
}

} // namespace
