#include "server/ZQVirtualHostList.h"

#include "FakeRunningVirtualHost.h"
#include "foundation/ZQException.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace vhosttest;

namespace {

std::string hostXml(const std::vector<std::string>& aliases, const std::string& extra = "") {
    std::string text = "<VirtualHost><AliasList>";
    for (const std::string& alias : aliases)
        text += "<Alias>" + alias + "</Alias>";
    return text + "</AliasList>" + extra + "</VirtualHost>";
}

ZQClientPtr makeClient(int adminLevel = 0) {
    ZQClientPtr client(new ZQClient(nullptr));
    client->adminLevel = adminLevel;
    return client;
}

class VirtualHostListTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZQ_EVENT_LOG", (tree.root + "/events.log").c_str(), 1);
        resolver = std::make_shared<FakeResolver>();
        cache = std::make_unique<ZQHostNameCache>(resolver);
    }
    void TearDown() override { unsetenv("ZQ_EVENT_LOG"); }

    std::unique_ptr<ZQVirtualHostList> makeList(const ZQString& folder) {
        auto list = std::make_unique<ZQVirtualHostList>(u"_defaultRoot_", 3, folder);
        list->setHostNameLookup(cache.get());
        return list;
    }

    TempTree tree;
    FakeHostFactory factory;
    std::shared_ptr<FakeResolver> resolver;
    std::unique_ptr<ZQHostNameCache> cache;
};

TEST_F(VirtualHostListTest, IndexesHostsAndAliases) {
    tree.write("a/_defaultVHost_/Vhost.xml", hostXml({}));
    tree.write("a/alpha/Vhost.xml", hostXml({" Alpha.Example.com ", "", "shared"}));
    tree.write("a/beta/Vhost.xml", hostXml({"SHARED"}));
    tree.write("a/gamma/readme.txt", "no host here");
    tree.write("a/zeta/Vhost.xml", hostXml({"zeta.example.com", "LocalHost"}));
    tree.write("a/zz/Vhost.xml", hostXml({}));
    auto list = makeList(tree.path("a"));

    EXPECT_EQ(list->size(), 4u);
    struct Case {
        const char* name;
        int32_t want;
    } cases[] = {
        {"_defaultVHost_", 0},
        {"_DEFAULTVHOST_", 0},
        {"alpha", 1},
        {"ALPHA.example.COM", 1},
        {"beta", 2},
        {"shared", 2},
        {"zz", 3},
        {"zeta", -1},
        {"zeta.example.com", -1},
        {"gamma", -1},
        {"nobody", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(list->indexOf(ZQString(c.name)), c.want) << c.name;
    EXPECT_EQ(utf8(list->getEntry(3)->getName()), "zz");
    EXPECT_NE(tree.read("events.log").find("0xc000042a"), std::string::npos);
}

TEST_F(VirtualHostListTest, FirstUsableFolderIsTheDefault) {
    // On a case-sensitive file system this folder is not the default host.
    tree.write("a/_DefaultVHost_/Vhost.xml", hostXml({}));
    tree.write("a/b/Vhost.xml", hostXml({}));
    tree.write("a/c/Vhost.xml", hostXml({}));
    auto list = makeList(tree.path("a"));
    EXPECT_EQ(list->size(), 2u);
    EXPECT_EQ(utf8(list->getEntry(0)->getName()), "b");
    EXPECT_EQ(list->indexOf(u"_DefaultVHost_"), -1);
}

TEST_F(VirtualHostListTest, RoutesByNameAndChecksAccess) {
    tree.write("a/_defaultVHost_/Vhost.xml", hostXml({}, "<Allow>all</Allow>"));
    tree.write("a/media/Vhost.xml", hostXml({"Media.Example.com"}));
    auto list = makeList(tree.path("a"));
    ASSERT_TRUE(list->startAll());

    ZQClientPtr client = makeClient();
    EXPECT_EQ(list->routeConnection(u"unknown.example.com", client, u"", u""), 0);
    EXPECT_EQ(client->hostSlot, (3u << 16) | 0u);
    // The second host keeps the default rules: a client with no page or server URL is refused.
    EXPECT_EQ(list->routeConnection(u"MEDIA.example.com", makeClient(), u"", u""), -1);
    EXPECT_EQ(list->routeConnection(u"media.example.com", makeClient(), u"http://www.example.com/p",
                                    u"rtmp://media.example.com/app"),
              1);
    ZQClientPtr admin = makeClient(1);
    EXPECT_EQ(list->routeConnection(u"media", admin, u"", u""), 1);
    EXPECT_EQ(admin->hostSlot, (3u << 16) | 1u);
    ZQClientPtr internal = makeClient();
    internal->internal = 1;
    EXPECT_EQ(list->routeConnection(u"media", internal, u"", u""), 1);
    list->stopAll();
}

TEST_F(VirtualHostListTest, StoppedHostsAndRestarts) {
    tree.write("a/_defaultVHost_/Vhost.xml", hostXml({}, "<Allow>all</Allow>"));
    tree.write("a/media/Vhost.xml", hostXml({}, "<Allow>all</Allow>"));
    auto list = makeList(tree.path("a"));
    list->startAll();

    EXPECT_FALSE(list->stopVirtualHost(u"_defaultVHost_"));
    EXPECT_FALSE(list->stopVirtualHost(u"nobody"));
    EXPECT_TRUE(list->stopVirtualHost(u"media"));
    EXPECT_TRUE(list->stopVirtualHost(u"media"));
    EXPECT_TRUE(list->getEntry(0)->isRunning());
    EXPECT_FALSE(list->getEntry(1)->isRunning());

    EXPECT_EQ(list->routeConnection(u"media", makeClient(), u"", u""), -1);
    factory.control->startResult = false;
    EXPECT_EQ(list->routeConnection(u"media", makeClient(1), u"", u""), -2);
    factory.control->startResult = true;
    EXPECT_EQ(list->routeConnection(u"media", makeClient(1), u"", u""), 1);
    EXPECT_TRUE(list->getEntry(1)->isRunning());

    // Adding a known host that was stopped only marks it running again.
    list->stopVirtualHost(u"media");
    EXPECT_TRUE(list->addVirtualHost(u"media", tree.path("a/media")));
    EXPECT_FALSE(list->addVirtualHost(u"media", tree.path("a/media")));
    list->stopAll();
}

TEST_F(VirtualHostListTest, HostsAddedLaterAndBrokenFiles) {
    tree.write("a/_defaultVHost_/Vhost.xml", hostXml({}));
    auto list = makeList(tree.path("a"));
    EXPECT_FALSE(list->addVirtualHost(u"none", tree.path("a/none")));
    tree.write("a/broken/Vhost.xml", "<VirtualHost><AliasList>");
    // At run time a host that cannot be read is refused and the process goes on.
    EXPECT_FALSE(list->addVirtualHost(u"broken", tree.path("a/broken")));
    tree.write("a/later/Vhost.xml", hostXml({"later.example.com"}));
    EXPECT_TRUE(list->addVirtualHost(u"later", tree.path("a/later")));
    EXPECT_EQ(list->indexOf(u"later.example.com"), 1);
    EXPECT_NE(tree.read("events.log").find("0xc0000461"), std::string::npos);
}

TEST_F(VirtualHostListTest, ConnectHandsClientOverOnlyToRunningHosts) {
    tree.write("a/_defaultVHost_/Vhost.xml", hostXml({}));
    auto list = makeList(tree.path("a"));
    ZQClientPtr client = makeClient();
    list->addWaitingClient(client);
    EXPECT_EQ(list->waitingCount(), 1u);
    EXPECT_THROW(list->connectClient(5, u"app", client, ZQMsgPtr()), ZQBreakConnection);

    factory.control->startResult = false;
    list->startAll();
    EXPECT_THROW(list->connectClient(0, u"app", client, ZQMsgPtr()), ZQBreakConnection);
    factory.control->startResult = true;
    list->startAll();
    EXPECT_TRUE(list->connectClient(0, u"app", client, ZQMsgPtr()));
    EXPECT_EQ(factory.control->connects.load(), 1);
    EXPECT_EQ(list->waitingCount(), 0u);
    list->stopAll();
}

TEST_F(VirtualHostListTest, VisitsEveryHostInOrder) {
    tree.write("a/_defaultVHost_/Vhost.xml", hostXml({}));
    tree.write("a/m/Vhost.xml", hostXml({}));
    tree.write("a/b/Vhost.xml", hostXml({}));
    auto list = makeList(tree.path("a"));
    struct Names : ZQVirtualHostVisitor {
        void visit(ZQVirtualHostEntry* entry) override { names.push_back(utf8(entry->getName())); }
        std::vector<std::string> names;
    } visitor;
    list->forEach(visitor);
    EXPECT_EQ(visitor.names, (std::vector<std::string>{"_defaultVHost_", "b", "m"}));
}

} // namespace
