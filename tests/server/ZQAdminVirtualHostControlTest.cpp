#include "server/admin/ZQAdminServerCommands.h"

#include "FakeRunningVirtualHost.h"
#include "server/ZQVirtualHostList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace vhosttest;

namespace {

// A running side with a command table, so that the registrations of a host added at run time show.
class TableHost : public FakeRunningVirtualHost {
public:
    using FakeRunningVirtualHost::FakeRunningVirtualHost;
    ZQAdminCommandTable* adminCommands() override { return &table; }
    ZQAdminCommandTable table;
};

class TableHostFactory {
public:
    TableHostFactory() : control(std::make_shared<FakeHostControl>()) {
        auto shared = control;
        ZQVirtualHostEntry::setVirtualHostFactory(
            [shared](const ZQVirtualHostSetup& setup) -> std::unique_ptr<ZQRunningVirtualHost> {
                return std::make_unique<TableHost>(shared, setup);
            });
    }
    ~TableHostFactory() { ZQVirtualHostEntry::setVirtualHostFactory(nullptr); }
    std::shared_ptr<FakeHostControl> control;
};

class AdminVirtualHostControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZQ_EVENT_LOG", (tree.root + "/events.log").c_str(), 1);
        tree.write("a/_defaultVHost_/Vhost.xml", "<VirtualHost/>");
        tree.write("a/v/Vhost.xml", "<VirtualHost><AliasList><Alias>v.example.com</Alias></AliasList></VirtualHost>");
        list = std::make_unique<ZQVirtualHostList>(u"a", 0, tree.path("a"));
        control = makeVirtualHostControl(*list, nullptr);
    }
    void TearDown() override { unsetenv("ZQ_EVENT_LOG"); }

    TempTree tree;
    TableHostFactory factory;
    std::unique_ptr<ZQVirtualHostList> list;
    std::shared_ptr<ZQVirtualHostControl> control;
};

TEST_F(AdminVirtualHostControlTest, FindsStopsAndRestartsHostsOfTheList) {
    ZQString folder;
    ASSERT_TRUE(control->findVirtualHost(u"V.Example.COM", folder));
    EXPECT_EQ(utf8(folder), "v");
    EXPECT_FALSE(control->findVirtualHost(u"w", folder));

    EXPECT_FALSE(control->stopVirtualHost(u"_defaultVHost_")); // the adaptor's first host stays
    EXPECT_TRUE(control->stopVirtualHost(u"v"));
    EXPECT_TRUE(control->stopVirtualHost(u"v")); // already stopped
    EXPECT_FALSE(list->getEntry(1)->isRunning());
    EXPECT_TRUE(control->restartVirtualHost(u"v.example.com"));
    EXPECT_TRUE(list->getEntry(1)->isRunning());
    EXPECT_FALSE(control->restartVirtualHost(u"w"));
}

TEST_F(AdminVirtualHostControlTest, StartsKnownHostsAndAddsNewFolders) {
    ZQClientPtr client(new ZQClient(nullptr));
    client->setVirtualHostIndex(0, 1);
    ASSERT_TRUE(control->stopVirtualHost(u"v"));
    EXPECT_TRUE(control->startVirtualHost(client, u"")); // the caller's own host
    EXPECT_TRUE(list->getEntry(1)->isRunning());
    int starts = factory.control->starts.load();
    EXPECT_TRUE(control->startVirtualHost(client, u"v")); // running: nothing to do
    EXPECT_EQ(factory.control->starts.load(), starts);

    tree.write("a/w/Vhost.xml", "<VirtualHost/>");
    tree.write("outside/Vhost.xml", "<VirtualHost/>");
    EXPECT_FALSE(control->startVirtualHost(client, u"nosuch"));
    EXPECT_FALSE(control->startVirtualHost(client, u"../outside"));
    EXPECT_FALSE(control->startVirtualHost(client, u".."));
    EXPECT_EQ(list->size(), 2u);

    ASSERT_TRUE(control->startVirtualHost(client, u"w"));
    ZQVirtualHostEntry* added = list->getEntry(list->indexOf(u"w"));
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->isRunning());
    ZQAdminCommandTable* table = added->runningHost()->adminCommands();
    for (const char* name : {"ping", "changePswd", "stopServer", "startVHost"})
        EXPECT_TRUE(table->isRegistered(name)) << name;
}

} // namespace
