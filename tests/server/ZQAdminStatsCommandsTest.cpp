#include "server/admin/ZQAdminStatsCommands.h"

#include "AdminTestSupport.h"
#include "ServerTestSupport.h"
#include "server/ZQAdaptor.h"
#include "server/admin/ZQAdminAppCommands.h"

#include <gtest/gtest.h>

#include <string>

using namespace admintest;

namespace {

// A host over real applications and instances without services.
class AppsHost : public ZQAdminAppHost {
public:
    AppsHost() {
        vod = make(u"vod", 0);
        admin = make(u"admin", 1);
        std::atomic<int32_t> ids{10};
        vod->getInstance(u"vod/one", ids);
        vod->getInstance(u"vod/two", ids);
        std::atomic<int32_t> adminId{1};
        admin->getInstance(u"admin", adminId);
    }
    ~AppsHost() override {
        vod->unload();
        admin->unload();
    }
    ZQApplicationPtr make(const char16_t* name, uint32_t index) {
        return ZQApplicationPtr(new ZQApplication(u"_defaultRoot_", u"_defaultVHost_", u"/nonexistent", nullptr,
                                                  nullptr, nullptr, ZQXmlElement::parse(u"<Application/>"), &table,
                                                  index, name, nullptr));
    }
    std::vector<ZQString> appsDirs() override { return {}; }
    bool findAppFolder(const ZQString&, ZQString&) override { return false; }
    bool unloadApp(const ZQString&, bool) override { return false; }
    bool reloadApp(const ZQString&) override { return false; }
    bool setAppState(const ZQString&, bool) override { return false; }
    std::vector<ZQApplicationPtr> applications() override { return {admin, vod}; }
    ZQApplicationPtr findApplication(const ZQString& path) override {
        ZQString app = path.find(u'/') >= 0 ? path.substring(0, path.find(u'/')) : path;
        if (app.equalsIgnoreCase(u"vod"))
            return vod;
        if (app.equalsIgnoreCase(u"admin"))
            return admin;
        return ZQApplicationPtr();
    }
    ZQAppInstancePtr findInstance(const ZQString& fullName) override {
        ZQApplicationPtr app = findApplication(fullName);
        return app ? app->findInstance(fullName) : ZQAppInstancePtr();
    }

    ZQAdminCommandTable table;
    ZQApplicationPtr vod;
    ZQApplicationPtr admin;
};

class AdminStatsCommandsTest : public ::testing::Test {
protected:
    Answer call(const char* name, std::vector<ZQAmfValue> args) {
        size_t count = 0;
        const ZQAdminCommandSpec* specs = hostAdminCommands(count);
        for (size_t i = 0; i < count; ++i)
            if (std::strcmp(specs[i].name, name) == 0)
                return run(specs[i].handler, &host, makeClient(2), name, args);
        ADD_FAILURE() << "no handler " << name;
        return Answer();
    }
    AppsHost host;
};

TEST_F(AdminStatsCommandsTest, HostCommandsRegisterInOrder) {
    ZQAdminCommandTable table;
    registerHostAdminCommands(table, static_cast<ZQAdminAppHost*>(&host));
    size_t count = 0;
    const ZQAdminCommandSpec* specs = hostAdminCommands(count);
    EXPECT_EQ(table.size(), count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(table.isRegistered(specs[i].name)) << specs[i].name;
        EXPECT_EQ(specs[i].flag, 0u);
    }
}

TEST_F(AdminStatsCommandsTest, ActiveInstancesListFullNamesButNotAdmin) {
    Answer a = call("getActiveInstances", {});
    Amf expected;
    expected.resultHead(1, "status", "NetConnection.Call.Success").key("data").ecma(0);
    expected.key("0").string("vod/one").key("1").string("vod/two").end().end();
    EXPECT_EQ(resultBytes(a.reply, 1), expected.b);
}

TEST_F(AdminStatsCommandsTest, AppAndInstanceStatsHoldTheirKeysInOrder) {
    Answer app = call("getAppStats", {str("VOD")});
    ASSERT_EQ(app.level(), "status");
    EXPECT_EQ(keysOf(app.data()), (std::vector<std::string>{"bytes_in", "bytes_out", "msg_in", "msg_out", "msg_dropped",
                                                            "total_connects", "total_disconnects", "connected",
                                                            "accepted", "rejected", "total_instances_loaded",
                                                            "total_instances_unloaded", "launch_time", "up_time"}));
    ZQAmfObject* data = app.data()->object();
    EXPECT_EQ(data->get("total_instances_loaded").number(), 2);
    EXPECT_EQ(data->get("launch_time").type(), ZQAmfValue::Date);
    EXPECT_EQ(data->get("launch_time").zone(), 0);
    EXPECT_GE(data->get("up_time").number(), 0);

    Answer instance = call("getInstanceStats", {str("vod/one")});
    ASSERT_EQ(instance.level(), "status");
    EXPECT_EQ(keysOf(instance.data()),
              (std::vector<std::string>{"bytes_in", "bytes_out", "msg_in", "msg_out", "msg_dropped", "total_connects",
                                        "total_disconnects", "connected", "accepted", "rejected", "launch_time",
                                        "up_time", "script"}));
}

TEST_F(AdminStatsCommandsTest, UsersListEveryClientOfTheInstancePendingOnesIncluded) {
    EXPECT_EQ(call("getUsers", {str("vod/one")}).data()->object()->count(), 0u);

    ZQAppInstancePtr one = host.findInstance(u"vod/one");
    ASSERT_TRUE(one);
    // addClient leaves a client pending, as it is until its connect is accepted.
    ZQClientPtr first = makeClient(0), second = makeClient(0);
    ASSERT_TRUE(one->addClient(second));
    ASSERT_TRUE(one->addClient(first));
    ASSERT_EQ(first->getState(), ZQClient::kPending);
    Answer a = call("getUsers", {str("vod/one")});
    ASSERT_EQ(a.level(), "status");
    ZQAmfObject* data = a.data()->object();
    ASSERT_EQ(data->count(), 2u);
    // In ascending id order, whatever the order they came in.
    EXPECT_EQ(std::string(data->get("0").getString()), std::to_string(int32_t(uint32_t(first->getId()))));
    EXPECT_EQ(std::string(data->get("1").getString()), std::to_string(int32_t(uint32_t(second->getId()))));
    EXPECT_EQ(call("getUsers", {str("vod/two")}).data()->object()->count(), 0u);
    one->removeClient(first);
    one->removeClient(second);
}

TEST_F(AdminStatsCommandsTest, LookupFailuresAreBadValues) {
    struct Case {
        const char* name;
        std::vector<ZQAmfValue> args;
        const char* description;
    } cases[] = {
        {"getAppStats", {str("nosuch")}, "Invalid application name (nosuch)."},
        {"getAppStats", {}, "Invalid application name ()."},
        {"getAppStats", {num(3)}, "Invalid application name ()."},
        {"getInstanceStats", {str("vod")}, "Invalid application name (vod)."},
        {"getInstanceStats", {str("vod/three")}, "Invalid application name (vod/three)."},
        {"getInstanceStats", {str("admin")}, "Invalid application name (admin)."},
        {"getUserStats", {str("vod/one"), num(5)}, "Invalid user ID (5)."},
        {"getUserStats", {str("vod/one"), str("7")}, "Invalid user ID (7)."},
        {"getUserStats", {str("vod/one")}, "Invalid user ID (0)."},
        {"getUserStats", {str("vod/nine"), num(5)}, "Invalid application name (vod/nine)."},
    };
    for (const Case& c : cases) {
        Answer a = call(c.name, c.args);
        EXPECT_EQ(a.level(), "error") << c.name;
        EXPECT_EQ(a.code(), "NetConnection.Call.BadValue") << c.name;
        EXPECT_EQ(a.description(), c.description) << c.name;
        EXPECT_EQ(a.data(), nullptr) << c.name;
    }
    // The statuses keep their property order: level, code, timestamp, description.
    EXPECT_EQ(call("getAppStats", {str("x")}).keys(),
              (std::vector<std::string>{"level", "code", "timestamp", "description"}));
}

TEST_F(AdminStatsCommandsTest, IoStatsObjectAndSums) {
    ZQIOStats a;
    a.inputMessages = 1;
    a.sendCompletions = 2;
    a.bytesRead = 5000000000ull;
    a.bytesWritten = 4;
    a.reads = 5;
    a.writes = 6;
    a.connections = 7;
    a.disconnects = 8;
    ZQIOStats sum = a;
    sum.add(a);
    sum.connected = 3;
    ZQAmfValue io;
    ioStatsToObject(sum, io);
    Amf expected;
    expected.string("_result").number(1).null();
    expected.object().key("msg_in").number(2).key("msg_out").number(4).key("bytes_in").number(1e10);
    expected.key("bytes_out").number(8).key("reads").number(10).key("writes").number(12);
    expected.key("total_connects").number(14).key("total_disconnects").number(16).key("connected").number(3).end();
    EXPECT_EQ(resultBytes(io, 1), expected.b);
}

} // namespace

namespace {

TEST(AdminAdaptorStatsTest, ServerAndIoStatsOfAnAdaptor) {
    servertest::TempDir tmp;
    servertest::writeFile(tmp / "main/Adaptor.xml",
                          "<Adaptor><HostPortList><HostPort>127.0.0.1:0</HostPort></HostPortList></Adaptor>");
    ZQAdaptor adaptor(u"main", 0, ZQString((tmp / "main").c_str()));
    size_t count = 0;
    const ZQAdminCommandSpec* specs = adaptorAdminCommands(count);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(specs[0].name, "getServerStats");
    EXPECT_EQ(specs[0].flag, 1u);
    EXPECT_STREQ(specs[1].name, "getIOStats");
    EXPECT_EQ(specs[1].flag, 1u);

    Answer server = run(specs[0].handler, &adaptor, makeClient(1), "getServerStats", {});
    ASSERT_EQ(server.level(), "status");
    EXPECT_EQ(keysOf(server.data()),
              (std::vector<std::string>{"launch_time", "up_time", "io", "msg_cache", "memory_Usage", "cpu_Usage"}));
    ZQAmfObject* data = server.data()->object();
    EXPECT_EQ(data->get("launch_time").type(), ZQAmfValue::Date);
    EXPECT_NEAR(data->get("launch_time").dateMs(), adaptor.startTime() * 1000, 1);
    double memory = data->get("memory_Usage").number();
    EXPECT_TRUE(memory > 0 && memory <= 100) << memory;
    EXPECT_EQ(keysOf(&data->get("msg_cache")), (std::vector<std::string>{"allocated", "reused", "size"}));

    Answer io = run(specs[1].handler, &adaptor, makeClient(1), "getIOStats", {});
    EXPECT_EQ(keysOf(io.data()),
              (std::vector<std::string>{"msg_in", "msg_out", "bytes_in", "bytes_out", "reads", "writes",
                                        "total_connects", "total_disconnects", "connected"}));
    EXPECT_EQ(io.data()->object()->get("connected").number(), 0);
}

} // namespace
