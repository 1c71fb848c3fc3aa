// The server's administration commands as an administrator's connection meets them: entered in a host's
// table, dispatched, and their replies read back from the bytes the client wrote.

#include "AdminLinkFixture.h"
#include "foundation/ZQPasswordHash.h"
#include "server/admin/ZQAdminCommandTable.h"
#include "server/admin/ZQAdminServerCommands.h"

#include <gtest/gtest.h>

using namespace clienttest;
using qltest::Amf0Type;
using qltest::RtmpCommand;

namespace {

class OneHostServer : public ZQAdminServerControl {
public:
    ZQXmlElementPtr root = ZQXmlElement::parse(u"<Server><Admin/></Server>");
    int stops = 0;
    ZQXmlElementPtr configRoot() override { return root; }
    bool saveConfig() override { return true; }
    ZQLock& editLock() override { return lock; }
    bool requestStop() override { return ++stops == 1; }
    void abort() override { ADD_FAILURE() << "abort"; }
    void requestCollection() override {}
    void messageCacheTotals(uint32_t totals[3]) override {
        totals[0] += 0xFFFFFFFFu; // read back as a signed 32-bit count
        totals[1] += 1;
        totals[2] += 3;
    }
    bool ownScope(const ZQClientPtr&, ZQString& adaptor, ZQString& host) override {
        adaptor = u"_defaultRoot_";
        host = u"_defaultVHost_";
        return true;
    }
    bool hasAdaptor(const ZQString&) override { return false; }
    std::shared_ptr<ZQVirtualHostControl> virtualHosts(const ZQString&) override { return nullptr; }
    ZQLock lock;
};

class AdminCommandsDispatchTest : public AdminLinkFixture {
protected:
    void SetUp() override {
        AdminLinkFixture::SetUp();
        client->userName = std::make_unique<ZQMBString>("bob");
        registerServerAdminCommands(table, &server);
    }
    std::vector<RtmpCommand> send(const char* name, int level, double txn, std::vector<const char*> args = {}) {
        client->adminLevel = level;
        table.dispatch(ZQClientPtr(client.get()), invoke(name, txn, args));
        return replies();
    }

    OneHostServer server;
};

TEST_F(AdminCommandsDispatchTest, PrivilegesOfTheServerCommands) {
    struct Case {
        const char* name;
        std::vector<const char*> args;
        int level;
        const char* description; // null: success
    } cases[] = {
        {"ping", {}, 2, nullptr},
        {"stopServer", {}, 2, "Insufficient admin privileges to perform stopServer command."},
        {"gc", {}, 2, "Insufficient admin privileges to perform gc command."},
        {"addAdmin", {"eve", "pw"}, 2, "Insufficient admin privileges to perform addAdmin command."},
        {"changePswd", {"carol", "pw"}, 2, "Insufficient admin privileges to perform changePswd command."},
        {"changePswd", {"bob", "pw", "server"}, 2, "Insufficient admin privileges to perform changePswd command."},
        {"CHANGEPSWD",
         {"carol", "pw", "_defaultRoot_/other"},
         2,
         "Insufficient admin privileges to perform CHANGEPSWD command."},
        {"stopServer", {"normal"}, 1, nullptr},
        {"addAdmin", {"bob", "pw"}, 1, nullptr},
        {"changePswd", {"bob", "pw2"}, 2, nullptr},
    };
    double txn = 1;
    for (const Case& c : cases) {
        int before = events.count(0xc000045e);
        table.dispatch(ZQClientPtr(client.get()), invoke(c.name, 0, c.args)); // transaction id 0: nothing runs
        auto replies = send(c.name, c.level, ++txn, c.args);
        ASSERT_EQ(replies.size(), 1u) << c.name;
        const auto& status = replies[0].arg(0);
        EXPECT_EQ(replies[0].transactionId, txn);
        if (c.description) {
            EXPECT_EQ(status.stringAt("level"), "error") << c.name;
            EXPECT_EQ(status.stringAt("code"), "NetConnection.Admin.CommandFailed");
            EXPECT_EQ(status.stringAt("description"), c.description);
            EXPECT_GT(events.count(0xc000045e), before) << c.name;
        } else {
            EXPECT_EQ(status.stringAt("level"), "status") << c.name << " " << status.describe();
            EXPECT_EQ(status.stringAt("code"), "NetConnection.Call.Success");
        }
    }
    EXPECT_EQ(server.stops, 1);
    ZQXmlElementPtr bob = server.root->findChild(u"Admin")
                              ->findChild(u"Adaptor", u"_defaultRoot_", false)
                              ->findChild(u"VirtualHost", u"_defaultVHost_", false)
                              ->findChild(u"UserList")
                              ->findChild(u"User", u"bob", false);
    ASSERT_TRUE(bob);
    EXPECT_TRUE(ZQPasswordHash::verify(ZQString(u"pw2"), bob->findChild(u"Password").get()));
}

TEST_F(AdminCommandsDispatchTest, CacheStatsReplyAsAPeerReadsIt) {
    auto replies = send("getMsgCacheStats", 1, 4);
    ASSERT_EQ(replies.size(), 1u);
    const auto& status = replies[0].arg(0);
    ASSERT_EQ(status.properties.size(), 4u);
    EXPECT_EQ(status.properties[2].name, "timestamp");
    EXPECT_EQ(status.properties[2].value.type, Amf0Type::Date);
    EXPECT_EQ(status.properties[2].value.timeZone, 0);
    EXPECT_NEAR(status.properties[2].value.numberValue, ZQTime::now().seconds() * 1000, 60000);
    const auto& data = status["data"];
    EXPECT_EQ(data.type, Amf0Type::Object);
    ASSERT_EQ(data.properties.size(), 3u);
    EXPECT_EQ(data.properties[0].name, "allocated");
    EXPECT_EQ(data.properties[0].value.numberValue, -1);
    EXPECT_EQ(data.properties[1].name, "reused");
    EXPECT_EQ(data.properties[1].value.numberValue, 3);
    EXPECT_EQ(data.properties[2].name, "size");
    EXPECT_EQ(data.properties[2].value.numberValue, -2);
}

} // namespace
