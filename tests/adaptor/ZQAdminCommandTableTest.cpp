#include "server/admin/ZQAdminCommandTable.h"

#include "AdminLinkFixture.h"
#include "foundation/ZQException.h"

#include <gtest/gtest.h>

using namespace clienttest;
using qltest::Amf0Type;
using qltest::RtmpCommand;

namespace {

struct HandlerLog {
    int calls = 0;
    void* owner = nullptr;
    std::string name;
};
HandlerLog g_log;

void okHandler(void* owner, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ++g_log.calls;
    g_log.owner = owner;
    g_log.name = command->name.getString();
    ZQAmfObject* status = makeAdminStatus(*reply, true, 0x40000474, nullptr);
    ZQAmfObject* data = addAdminData(status, ZQAmfValue::Object, nullptr);
    ZQAmfValue v;
    v.setNumber(7);
    data->append("answer", v);
}

void privHandler(void* owner, const ZQClientPtr&, ZQAmfCommand*, ZQAmfValue* reply) {
    ++g_log.calls;
    g_log.owner = owner;
    makeAdminStatus(*reply, true, 0x40000474, nullptr);
    throw ZQInvalidAdminPriv();
}

void failingHandler(void* owner, const ZQClientPtr&, ZQAmfCommand*, ZQAmfValue* reply) {
    ++g_log.calls;
    g_log.owner = owner;
    makeAdminStatus(*reply, true, 0x40000474, nullptr);
    throw std::runtime_error("handler failed");
}

class FakeAdminInstance : public ZQAdminInstance {
public:
    void onMessage(const ZQClientPtr&, const ZQMsgPtr& message) override {
        names.push_back(ZQAmfCommand(message).name.getString());
    }
    std::vector<std::string> names;
};

class AdminCommandTableTest : public AdminLinkFixture {
protected:
    void SetUp() override {
        AdminLinkFixture::SetUp();
        g_log = HandlerLog();
        table.registerCommand("getServerStats", &owner, &okHandler, 1);
        table.registerCommand("ping", &owner, &okHandler, 0);
        table.registerCommand("addAdmin", &owner, &privHandler, 0);
        table.registerCommand("gc", &owner, &failingHandler, 0);
    }

    FakeAdminInstance instance;
    int owner = 0;
};

TEST_F(AdminCommandTableTest, DispatchAppliesNamesAndPrivileges) {
    struct Case {
        const char* name;
        int level;
        double txn;
        int calls;
        const char* level_;
        const char* description; // part of the expected description, null for none
        int reports;
    } cases[] = {
        {"GETSERVERSTATS", 1, 1, 1, "status", nullptr, 0},
        {"getServerStats", 2, 2, 0, "error", "Insufficient admin privileges to perform getServerStats command.", 1},
        {"getServerStats", 0, 3, 0, "error", "Insufficient admin privileges", 1},
        {"ping", 2, 4, 1, "status", nullptr, 0},
        {"ping", 2, 0, 0, nullptr, nullptr, 0},
        {"addAdmin", 1, 5, 1, "error", "Insufficient admin privileges to perform addAdmin command.", 1},
        {"gc", 1, 6, 1, "status", nullptr, 0},
    };
    for (const Case& c : cases) {
        g_log = HandlerLog();
        int before = events.count(0xc000045e);
        client->adminLevel = c.level;
        table.dispatch(ZQClientPtr(client.get()), invoke(c.name, c.txn));
        EXPECT_EQ(g_log.calls, c.calls) << c.name << " " << c.level;
        if (c.calls) {
            EXPECT_EQ(g_log.owner, &owner);
        }
        auto got = replies();
        EXPECT_EQ(events.count(0xc000045e) - before, c.reports) << c.name << " " << c.level;
        if (!c.level_) {
            EXPECT_TRUE(got.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].name, "_result");
        EXPECT_EQ(got[0].transactionId, c.txn);
        EXPECT_TRUE(got[0].commandObject.isNull());
        const auto& status = got[0].arg(0);
        EXPECT_EQ(status.stringAt("level"), c.level_) << c.name << " " << c.level;
        if (c.description) {
            EXPECT_EQ(status.stringAt("code"), "NetConnection.Admin.CommandFailed");
            EXPECT_NE(status.stringAt("description").find(c.description), std::string::npos) << status.describe();
        } else {
            EXPECT_EQ(status.stringAt("code"), "NetConnection.Call.Success");
        }
    }
}

TEST_F(AdminCommandTableTest, ErrorReplyKeepsItsPropertyOrder) {
    client->adminLevel = 2;
    table.dispatch(ZQClientPtr(client.get()), invoke("getServerStats", 9));
    auto got = replies();
    ASSERT_EQ(got.size(), 1u);
    const auto& status = got[0].arg(0);
    ASSERT_EQ(status.properties.size(), 4u);
    EXPECT_EQ(status.properties[0].name, "level");
    EXPECT_EQ(status.properties[1].name, "code");
    EXPECT_EQ(status.properties[2].name, "timestamp");
    EXPECT_EQ(status.properties[2].value.type, Amf0Type::Date);
    EXPECT_EQ(status.properties[2].value.timeZone, 0);
    EXPECT_NEAR(status.properties[2].value.numberValue, ZQTime::now().seconds() * 1000, 60000);
    EXPECT_EQ(status.properties[3].name, "description");
}

TEST_F(AdminCommandTableTest, SuccessReplyCarriesData) {
    client->adminLevel = 1;
    table.dispatch(ZQClientPtr(client.get()), invoke("ping", 1));
    auto got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].arg(0)["data"]["answer"].numberValue, 7);
}

TEST_F(AdminCommandTableTest, UnknownNamesAndStreamCommandsGoToTheAdminInstance) {
    client->adminLevel = 2;
    table.dispatch(ZQClientPtr(client.get()), invoke("noSuchCommand", 1));
    EXPECT_TRUE(replies().empty()); // no admin instance: dropped

    table.setAdminInstance(&instance);
    table.dispatch(ZQClientPtr(client.get()), invoke("noSuchCommand", 2));
    auto got = replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].arg(0).stringAt("code"), "NetConnection.Admin.CommandFailed");
    EXPECT_NE(got[0].arg(0).stringAt("description").find("noSuchCommand"), std::string::npos);
    EXPECT_EQ(events.count(0xc000047d), 0);

    int before = events.count(0xc000045e);
    for (const char* log : {"logs/system", "LOGS/ACCESS"}) {
        table.dispatch(ZQClientPtr(client.get()), invoke("play", 0, {log}));
        got = replies();
        ASSERT_EQ(got.size(), 1u) << log;
        EXPECT_EQ(got[0].name, "onStatus");
        EXPECT_EQ(got[0].infoCode(), "NetStream.Failed");
        EXPECT_EQ(got[0].arg(0).stringAt("level"), "error");
    }
    EXPECT_EQ(events.count(0xc000045e) - before, 2);
    table.dispatch(ZQClientPtr(client.get()), invoke("play", 0, {"logs/application/app"}));
    table.dispatch(ZQClientPtr(client.get()), invoke("createStream", 3));
    client->adminLevel = 1;
    table.dispatch(ZQClientPtr(client.get()), invoke("play", 0, {"logs/system"}));
    EXPECT_EQ(instance.names, (std::vector<std::string>{"play", "createStream", "play"}));
    EXPECT_TRUE(replies().empty());
}

TEST_F(AdminCommandTableTest, RegistrationReplacesAndRemoves) {
    table.registerCommand("PING", &owner, &failingHandler, 0);
    EXPECT_EQ(table.size(), 4u);
    table.registerCommand("Ping", &owner, nullptr, 0);
    EXPECT_FALSE(table.isRegistered("ping"));
    EXPECT_EQ(table.size(), 3u);
}

} // namespace
