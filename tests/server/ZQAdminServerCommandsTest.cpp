#include "server/admin/ZQAdminServerCommands.h"

#include "AdminTestSupport.h"
#include "foundation/ZQPasswordHash.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace admintest;

namespace {

class FakeHosts : public ZQVirtualHostControl {
public:
    // name or alias -> folder name; the first entry stands for the adaptor's default host.
    std::map<std::string, std::string> names{{"_defaultVHost_", "_defaultVHost_"}, {"v", "v"}, {"v-alias", "v"}};
    std::map<std::string, bool> running{{"_defaultVHost_", true}, {"v", true}};
    std::vector<std::string> calls;
    bool findVirtualHost(const ZQString& name, ZQString& folderName) override {
        auto it = names.find(name.toUtf8().c_str());
        if (it == names.end())
            return false;
        folderName = ZQString(it->second.c_str());
        return true;
    }
    bool stopVirtualHost(const ZQString& name) override {
        calls.push_back(std::string("stop ") + name.toUtf8().c_str());
        ZQString folder;
        if (!findVirtualHost(name, folder) || folder.equals(u"_defaultVHost_"))
            return false;
        running[folder.toUtf8().c_str()] = false;
        return true;
    }
    bool restartVirtualHost(const ZQString& name) override {
        calls.push_back(std::string("restart ") + name.toUtf8().c_str());
        ZQString folder;
        return findVirtualHost(name, folder);
    }
    bool startVirtualHost(const ZQClientPtr&, const ZQString& name) override {
        calls.push_back(std::string("start ") + name.toUtf8().c_str());
        return name.isEmpty() || names.count(name.toUtf8().c_str()) != 0;
    }
};

class FakeServer : public ZQAdminServerControl {
public:
    ZQXmlElementPtr root = ZQXmlElement::parse(u"<Server><Admin><Server><UserList><User name=\"root\"><Password "
                                               u"encrypt=\"true\">b2xk</Password></User></UserList></Server>"
                                               u"</Admin></Server>");
    int saves = 0;
    bool saveFails = false;
    int stops = 0;
    int collections = 0;
    uint32_t totals[3] = {10, 4, 7};
    FakeHosts hosts;

    ZQXmlElementPtr configRoot() override { return root; }
    bool saveConfig() override {
        ++saves;
        return !saveFails;
    }
    ZQLock& editLock() override { return lock; }
    bool requestStop() override { return ++stops == 1; }
    void abort() override { FAIL() << "abort called"; }
    void requestCollection() override { ++collections; }
    void messageCacheTotals(uint32_t out[3]) override {
        for (int i = 0; i < 3; ++i)
            out[i] += totals[i];
    }
    bool ownScope(const ZQClientPtr&, ZQString& adaptor, ZQString& host) override {
        adaptor = u"a";
        host = u"v";
        return true;
    }
    bool hasAdaptor(const ZQString& adaptor) override { return adaptor.equalsIgnoreCase(u"a"); }
    std::shared_ptr<ZQVirtualHostControl> virtualHosts(const ZQString& adaptor) override {
        return hasAdaptor(adaptor) ? std::shared_ptr<ZQVirtualHostControl>(&hosts, [](ZQVirtualHostControl*) {})
                                   : nullptr;
    }
    ZQLock lock;
};

ZQAdminHandler handlerOf(const char* name) {
    size_t count = 0;
    const ZQAdminCommandSpec* specs = serverAdminCommands(count);
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(specs[i].name, name) == 0)
            return specs[i].handler;
    ADD_FAILURE() << "no handler " << name;
    return nullptr;
}

class AdminServerCommandsTest : public ::testing::Test {
protected:
    Answer call(const char* name, std::vector<ZQAmfValue> args, int level = 1, const char* user = "alice") {
        return run(handlerOf(name), &server, makeClient(level, user), name, args);
    }
    ZQXmlElementPtr user(const char* path) {
        ZQXmlElementPtr e = server.root;
        std::string p(path);
        size_t start = 0;
        while (e && start <= p.size()) {
            size_t end = p.find('/', start);
            std::string step = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
            ZQString tag;
            ZQString name;
            splitTagAndName(ZQString(step.c_str()), tag, name);
            e = e->findChild(tag, name, false);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return e;
    }
    FakeServer server;
};

TEST_F(AdminServerCommandsTest, RegistersTheTenCommandsWithTheirFlags) {
    ZQAdminCommandTable table;
    registerServerAdminCommands(table, &server);
    EXPECT_EQ(table.size(), 10u);
    size_t count = 0;
    const ZQAdminCommandSpec* specs = serverAdminCommands(count);
    std::string order;
    for (size_t i = 0; i < count; ++i)
        order += std::string(specs[i].name) + (specs[i].flag ? "*" : "") + " ";
    EXPECT_EQ(order, "ping stopServer* gc* getMsgCacheStats* stopVHost restartVHost startVHost* addAdmin* "
                     "removeAdmin* changePswd ");
}

TEST_F(AdminServerCommandsTest, PingAndCacheStatsAnswerGoldenReplies) {
    Answer ping = call("ping", {str("ignored"), num(3)}, 2);
    EXPECT_EQ(resultBytes(ping.reply, 5), Amf().resultHead(5, "status", "NetConnection.Call.Success").end().b);

    Answer stats = call("getMsgCacheStats", {});
    Amf expected;
    expected.resultHead(2, "status", "NetConnection.Call.Success").key("data").object();
    expected.key("allocated").number(10).key("reused").number(7).key("size").number(6).end().end();
    EXPECT_EQ(resultBytes(stats.reply, 2), expected.b);

    EXPECT_EQ(call("gc", {}).level(), "status");
    EXPECT_EQ(server.collections, 1);
}

TEST_F(AdminServerCommandsTest, StopServerModes) {
    struct Case {
        std::vector<ZQAmfValue> args;
        const char* level;
        const char* description;
        int stops;
    } cases[] = {
        {{}, "status", "<absent>", 1},
        {{str("NORMAL")}, "error", "Server shutdown failed.", 2}, // the second request is refused
        {{num(1)}, "error", "Server shutdown failed.", 3},
        {{str("later")}, "error", "Invalid parameters to stopServer method.", 3},
    };
    for (const Case& c : cases) {
        Answer a = call("stopServer", c.args);
        EXPECT_EQ(a.level(), c.level);
        EXPECT_EQ(a.description(), c.description);
        EXPECT_EQ(server.stops, c.stops);
    }
    EXPECT_EQ(call("stopServer", {str("later")}).code(), "NetConnection.Call.BadValue");
    EXPECT_EQ(call("stopServer", {str("normal")}).code(), "NetConnection.Call.Failed");
}

TEST_F(AdminServerCommandsTest, AddAdminWritesAHashedRecordInTheScope) {
    Answer a = call("addAdmin", {str("bob"), str("pw1")});
    ASSERT_EQ(a.level(), "status") << a.description();
    EXPECT_EQ(server.saves, 1);
    ZQXmlElementPtr bob = user("Admin/Adaptor:a/VirtualHost:v/UserList/User:bob");
    ASSERT_TRUE(bob);
    std::string children;
    for (ZQXmlElement* c : bob->getChildren())
        children += std::string(c->getName().toUtf8().c_str()) + " ";
    EXPECT_EQ(children, "Password Allow Deny Order ");
    ZQXmlElementPtr password = bob->findChild(u"Password");
    EXPECT_EQ(std::string(password->getAttribute(u"encrypt").toUtf8().c_str()), "hash");
    EXPECT_EQ(std::string(password->getText().toUtf8().c_str()).rfind("$y$", 0), 0u);
    EXPECT_TRUE(ZQPasswordHash::verify(ZQString(u"pw1"), password.get()));
    EXPECT_EQ(std::string(bob->findChild(u"Order")->getText().toUtf8().c_str()), "Deny,Allow");

    // "server" in any case writes the server-level list; an alias scope writes the folder name.
    EXPECT_EQ(call("addAdmin", {str("carol"), str("pw"), str("SERVER")}).level(), "status");
    EXPECT_TRUE(user("Admin/Server/UserList/User:carol"));
    EXPECT_EQ(call("addAdmin", {str("dave"), str("pw"), str("a/v-alias")}).level(), "status");
    EXPECT_TRUE(user("Admin/Adaptor:a/VirtualHost:v/UserList/User:dave"));
    EXPECT_FALSE(user("Admin/Adaptor:a/VirtualHost:v-alias"));
    EXPECT_EQ(server.saves, 3);
}

TEST_F(AdminServerCommandsTest, AdministratorCommandFailures) {
    const char* invalid = "Invalid parameters to %s method.";
    struct Case {
        const char* name;
        std::vector<ZQAmfValue> args;
        const char* description; // %s: the command name
    } cases[] = {
        {"addAdmin", {str("bob")}, invalid},
        {"addAdmin", {str("bob"), num(1)}, invalid},
        {"addAdmin", {str("bob"), str("pw"), num(1)}, invalid},
        {"addAdmin", {str(""), str("pw")}, invalid},
        {"addAdmin", {str("bob"), str("")}, invalid},
        {"addAdmin", {str("bo\nb"), str("pw")}, invalid},
        {"addAdmin", {str("b\x01"), str("pw")}, invalid},
        {"addAdmin", {str("root"), str("pw"), str("server")}, "Failed to create administrator : root."},
        {"addAdmin", {str("bob"), str("pw"), str("nosuch/v")}, "Failed to create administrator : bob."},
        {"addAdmin", {str("bob"), str("pw"), str("a/nosuch")}, "Failed to create administrator : bob."},
        {"removeAdmin", {}, invalid},
        {"removeAdmin", {str("nobody")}, "Failed to remove administrator : nobody."},
        {"removeAdmin", {str("root")}, "Failed to remove administrator : root."}, // not in the own list
        {"changePswd", {str("nobody"), str("pw"), str("server")}, "Failed to change password : nobody."},
        {"changePswd", {str("root"), str("")}, invalid},
    };
    for (const Case& c : cases) {
        Answer a = call(c.name, c.args);
        char expected[200];
        snprintf(expected, sizeof expected, c.description, c.name);
        EXPECT_EQ(a.level(), "error") << c.name << " " << expected;
        EXPECT_EQ(a.code(), "NetConnection.Admin.CommandFailed") << expected;
        EXPECT_EQ(a.description(), expected);
    }
    EXPECT_EQ(server.saves, 0);
    EXPECT_TRUE(ZQPasswordHash::verify(ZQString(u"old"), user("Admin/Server/UserList/User:root/Password").get()));

    // A failed save is answered as a failure.
    server.saveFails = true;
    EXPECT_EQ(call("addAdmin", {str("bob"), str("pw")}).description(), "Failed to create administrator : bob.");
}

TEST_F(AdminServerCommandsTest, RemoveAndChangePassword) {
    ASSERT_EQ(call("addAdmin", {str("bob"), str("pw1")}).level(), "status");
    EXPECT_EQ(call("removeAdmin", {str("bob"), str("a/v")}).level(), "status");
    EXPECT_FALSE(user("Admin/Adaptor:a/VirtualHost:v/UserList/User:bob"));
    EXPECT_TRUE(user("Admin/Adaptor:a/VirtualHost:v/UserList"));

    // The older base64 form is replaced by a hash at the next change.
    ASSERT_EQ(call("changePswd", {str("root"), str("new"), str("server")}).level(), "status");
    ZQXmlElementPtr password = user("Admin/Server/UserList/User:root/Password");
    EXPECT_EQ(std::string(password->getAttribute(u"encrypt").toUtf8().c_str()), "hash");
    EXPECT_TRUE(ZQPasswordHash::verify(ZQString(u"new"), password.get()));
    EXPECT_FALSE(ZQPasswordHash::verify(ZQString(u"old"), password.get()));

    // A record without Password gets one after its other children.
    ZQXmlElementPtr list = user("Admin/Server/UserList");
    ZQXmlElementPtr bare(new ZQXmlElement(u"User"));
    bare->setAttribute(u"name", u"eve");
    bare->addChild(ZQXmlElementPtr(new ZQXmlElement(u"Allow")).get());
    list->addChild(bare.get());
    ASSERT_EQ(call("changePswd", {str("eve"), str("pw"), str("server")}).level(), "status");
    EXPECT_EQ(std::string(bare->getChildren().back()->getName().toUtf8().c_str()), "Password");
}

TEST_F(AdminServerCommandsTest, VirtualHostAdministratorsStayInTheirHost) {
    ASSERT_EQ(call("addAdmin", {str("bob"), str("pw1")}).level(), "status");
    struct Case {
        const char* name;
        std::vector<ZQAmfValue> args;
        const char* user;
        bool refused;
    } cases[] = {
        {"changePswd", {str("bob"), str("pw2")}, "bob", false},
        {"changePswd", {str("bob"), str("pw2"), str("v")}, "bob", false},
        {"changePswd", {str("bob"), str("pw2"), str("a/v")}, "bob", false},
        {"changePswd", {str("BOB"), str("pw2")}, "bob", true},   // names compare with case
        {"changePswd", {str("carol"), str("pw2")}, "bob", true}, // another user
        {"changePswd", {str("bob"), str("pw2"), str("server")}, "bob", true},
        {"changePswd", {str("bob"), str("pw2"), str("a/_defaultVHost_")}, "bob", true},
        {"changePswd", {str("bob"), str("pw2"), str("b/v")}, "bob", true},
        {"stopVHost", {str("_defaultVHost_")}, "bob", true},
        {"restartVHost", {str("b/v")}, "bob", true},
    };
    for (const Case& c : cases) {
        Answer a = call(c.name, c.args, 2, c.user);
        EXPECT_EQ(a.refused, c.refused) << c.name << " " << a.description();
    }
    EXPECT_TRUE(ZQPasswordHash::verify(ZQString(u"pw2"),
                                       user("Admin/Adaptor:a/VirtualHost:v/UserList/User:bob/Password").get()));
    // A server administrator may change another's password.
    EXPECT_EQ(call("changePswd", {str("bob"), str("pw3")}, 1, "root").level(), "status");
}

TEST_F(AdminServerCommandsTest, VirtualHostCommands) {
    const char* invalid = "Invalid parameters to %s method.";
    struct Case {
        const char* name;
        std::vector<ZQAmfValue> args;
        const char* description; // null: success
        const char* call;        // what reached the host list, null for nothing
    } cases[] = {
        {"stopVHost", {str("_defaultVHost_")}, "Failed to stop virtual host (_defaultVHost_).", "stop _defaultVHost_"},
        {"stopVHost", {str("v")}, nullptr, "stop v"},
        {"stopVHost", {str("v")}, nullptr, "stop v"}, // already stopped
        {"stopVHost", {}, nullptr, "stop v"},
        {"stopVHost", {num(1)}, invalid, nullptr},
        {"stopVHost", {str("nosuch/v")}, "Failed to stop virtual host (v).", nullptr},
        {"restartVHost", {str("a/v")}, nullptr, "restart v"},
        {"restartVHost", {str("w")}, "Failed to restart virtual host (w).", "restart w"},
        {"startVHost", {}, nullptr, "start "},
        {"startVHost", {str("A/v")}, nullptr, "start v"},
        {"startVHost", {str("nosuch/w")}, "Failed to start virtual host (w).", nullptr},
        {"startVHost", {str("..")}, "Failed to start virtual host (..).", nullptr},
        {"startVHost", {str("a/x/y")}, "Failed to start virtual host (x/y).", nullptr},
        {"startVHost", {num(2)}, invalid, nullptr},
    };
    for (const Case& c : cases) {
        server.hosts.calls.clear();
        Answer a = call(c.name, c.args);
        char expected[200] = "<absent>";
        if (c.description)
            snprintf(expected, sizeof expected, c.description, c.name);
        EXPECT_EQ(a.level(), c.description ? "error" : "status") << c.name << " " << expected;
        EXPECT_EQ(a.description(), expected);
        if (c.description) {
            EXPECT_EQ(a.code(), "NetConnection.Admin.CommandFailed");
        }
        EXPECT_EQ(server.hosts.calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{})
            << c.name << " " << expected;
    }
}

} // namespace
