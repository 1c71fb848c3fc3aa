#include "server/admin/ZQAdminAppCommands.h"

#include "AdminTestSupport.h"
#include "ServerTestSupport.h"
#include "foundation/ZQException.h"
#include "foundation/ZQFileSystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

using namespace admintest;
namespace fs = std::filesystem;

namespace {

class FakeResolver : public ZQAdminConfigResolver {
public:
    std::map<std::string, std::string> values; // "server:" or "host:" + joined steps -> value
    std::vector<std::string> writes;
    bool writeResult = true;

    static std::string join(bool serverScope, const std::vector<ZQString>& steps) {
        std::string key = serverScope ? "server:" : "host:";
        for (size_t i = 0; i < steps.size(); ++i)
            key += (i ? "|" : "") + std::string(steps[i].toUtf8().c_str());
        return key;
    }
    bool getConfigValue(const ZQClientPtr& client, bool serverScope, const std::vector<ZQString>& steps,
                        ZQString& out) override {
        std::string key = join(serverScope, steps);
        if (key.rfind("host:Vhost", 0) == 0 && client->adminLevel.load() != 1)
            throw ZQInvalidAdminPriv();
        auto it = values.find(key);
        if (it == values.end())
            return false;
        out = ZQString(it->second.c_str());
        return true;
    }
    bool setConfigValue(const ZQClientPtr&, bool serverScope, const std::vector<ZQString>& steps,
                        const ZQString& value) override {
        writes.push_back(join(serverScope, steps) + "=" + value.toUtf8().c_str());
        return writeResult;
    }
};

class FakeHost : public ZQAdminAppHost {
public:
    std::vector<ZQString> dirs;
    std::vector<std::string> calls;
    bool result = true;

    std::vector<ZQString> appsDirs() override { return dirs; }
    bool findAppFolder(const ZQString& name, ZQString& folder) override {
        for (const ZQString& dir : dirs) {
            if (!joinNamePath(dir, name, folder, ZQNameKind::kFolder))
                return false;
            if (isDirectory(folder))
                return true;
        }
        return false;
    }
    bool unloadApp(const ZQString& path, bool force) override {
        calls.push_back(std::string("unload ") + path.toUtf8().c_str() + (force ? " force" : ""));
        return result;
    }
    bool reloadApp(const ZQString& path) override {
        calls.push_back(std::string("reload ") + path.toUtf8().c_str());
        return result;
    }
    bool setAppState(const ZQString& path, bool offline) override {
        calls.push_back(std::string("state ") + path.toUtf8().c_str() + (offline ? " offline" : " online"));
        return result;
    }
    std::vector<ZQApplicationPtr> applications() override { return {}; }
    ZQApplicationPtr findApplication(const ZQString&) override { return ZQApplicationPtr(); }
    ZQAppInstancePtr findInstance(const ZQString&) override { return ZQAppInstancePtr(); }
};

ZQAdminHandler handlerOf(const ZQAdminCommandSpec* specs, size_t count, const char* name) {
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(specs[i].name, name) == 0)
            return specs[i].handler;
    ADD_FAILURE() << "no handler " << name;
    return nullptr;
}

// Every path below the folder with its kind, links not followed, so that a removal that went too far
// shows.
std::set<std::string> snapshot(const std::string& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(it->path().string() + (it->is_symlink() ? "@" : it->is_directory() ? "/" : ""));
    return out;
}

class AdminAppCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        apps = tmp / "apps";
        servertest::writeFile(apps + "/vod/Application.xml", "<Application/>");
        servertest::writeFile(apps + "/vod/streams/one/a.qmr", "x");
        servertest::writeFile(apps + "/vod/streams/two/b.qmr", "x");
        servertest::writeFile(apps + "/vod/sharedobjects/one/c.qso", "x");
        servertest::writeFile(apps + "/live/main.asc", "");
        servertest::writeFile(apps + "/Admin/x", "");
        servertest::writeFile(apps + "/notes.txt", "");
        servertest::writeFile(tmp / "outside/keep.txt", "x");
        host.dirs = {ZQString(apps.c_str())};
    }
    Answer config(const char* name, std::vector<ZQAmfValue> args, int level = 1) {
        size_t count = 0;
        const ZQAdminCommandSpec* specs = configAdminCommands(count);
        return run(handlerOf(specs, count, name), &resolver, makeClient(level), name, args);
    }
    Answer app(const char* name, std::vector<ZQAmfValue> args, int level = 2) {
        size_t count = 0;
        const ZQAdminCommandSpec* specs = hostAdminCommands(count);
        return run(handlerOf(specs, count, name), &host, makeClient(level), name, args);
    }

    servertest::TempDir tmp;
    std::string apps;
    FakeResolver resolver;
    FakeHost host;
};

TEST_F(AdminAppCommandsTest, SplitsKeysIntoSteps) {
    struct Case {
        const char16_t* key;
        const char* steps;
    } cases[] = {
        {u"a/b", "a|b"}, {u"a//b/", "a|b"}, {u"/a/b", "a|b"},
        {u"///", ""},    {u"", ""},         {u"Adaptor:x/VirtualHost:y", "Adaptor:x|VirtualHost:y"},
    };
    for (const Case& c : cases) {
        std::string got;
        for (const ZQString& s : splitConfigKey(c.key))
            got += (got.empty() ? "" : "|") + std::string(s.toUtf8().c_str());
        EXPECT_EQ(got, c.steps);
    }
}

TEST_F(AdminAppCommandsTest, GetConfigAnswersTheValueAsData) {
    resolver.values["host:Application|JSEngine|RuntimeSize"] = "1024";
    resolver.values["server:Adaptor:_defaultRoot_|HostPortList|HostPort"] = ":1935";
    resolver.values["server:Admin|Server|UserList"] =
        "<UserList><User name=\"root\"><Password encrypt=\"hash\">$y$j9T$x</Password><Order>Deny,Allow</Order>"
        "</User></UserList>";

    Answer a = config("getConfig", {str("//Application/JSEngine//RuntimeSize/")}, 2);
    Amf expected;
    expected.resultHead(1, "status", "NetConnection.Call.Success").key("data").string("1024").end();
    EXPECT_EQ(resultBytes(a.reply, 1), expected.b);

    Answer adaptorValue = config("getConfig", {str("Adaptor:_defaultRoot_/HostPortList/HostPort"), str("/")});
    const ZQAmfValue* d = adaptorValue.data();
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->getString(), ":1935");

    // An unknown path answers success with empty data; passwords never come back.
    Answer unknown = config("getConfig", {str("No/Such")});
    EXPECT_EQ(unknown.level(), "status");
    EXPECT_STREQ(unknown.data()->getString(), "");
    Answer users = config("getConfig", {str("Admin/Server/UserList"), str("/")});
    EXPECT_EQ(std::string(users.data()->getString()),
              "<UserList><User name=\"root\"><Order>Deny,Allow</Order></User></UserList>");
    EXPECT_STREQ(config("getConfig", {str("Admin/Server/UserList/User:root/Password"), str("/")}).data()->getString(),
                 "");

    // A Vhost.xml key without the scope needs a server administrator (the resolver refuses).
    EXPECT_TRUE(config("getConfig", {str("Vhost/Allow")}, 2).refused);
}

TEST_F(AdminAppCommandsTest, ConfigCommandsRefuseBadArguments) {
    struct Case {
        const char* name;
        std::vector<ZQAmfValue> args;
    } cases[] = {
        {"getConfig", {}},
        {"getConfig", {num(1)}},
        {"getConfig", {str("a"), str("server")}},
        {"getConfig", {str("a"), num(1)}},
        {"getConfig", {str("a b/c")}},
        {"getConfig", {str("1a")}},
        {"setConfig", {str("Application/x")}},
        {"setConfig", {str("Application/x"), num(3)}},
        {"setConfig", {str("Application/x"), str("v"), str("//")}},
        {"setConfig", {str("Application/<x>"), str("v")}},
        {"setConfig", {str("///"), str("v")}},
        {"setConfig", {str("Admin/Server/UserList/User:bob/Password"), str("x"), str("/")}},
        {"setConfig", {str("Admin/Server/UserList/User:bob"), str("<Password>x</Password>"), str("/")}},
        {"setConfig", {str("Admin/Server/UserList"), str("<User name=\"x\"><Password>x</Password></User>"), str("/")}},
    };
    for (const Case& c : cases) {
        Answer a = config(c.name, c.args);
        EXPECT_EQ(a.level(), "error") << c.name;
        EXPECT_EQ(a.code(), "NetConnection.Call.BadValue");
        EXPECT_EQ(a.description(), std::string("Invalid parameters to ") + c.name + " method.");
        EXPECT_EQ(a.data(), nullptr);
    }
    EXPECT_TRUE(resolver.writes.empty());
}

TEST_F(AdminAppCommandsTest, SetConfigWritesThroughTheResolver) {
    EXPECT_EQ(config("setConfig", {str("Application:vod/StreamManager/MaxBufferTime"), str("5")}).level(), "status");
    EXPECT_EQ(config("setConfig", {str("Application:vod/StreamManager"), str("")}).level(), "status");
    EXPECT_EQ(config("setConfig", {str("/Adaptor:a/VirtualHost:v/Allow/"), str("example.com"), str("/")}).level(),
              "status");
    EXPECT_EQ(resolver.writes, (std::vector<std::string>{"host:Application:vod|StreamManager|MaxBufferTime=5",
                                                         "host:Application:vod|StreamManager=",
                                                         "server:Adaptor:a|VirtualHost:v|Allow=example.com"}));
    // A change the resolver refuses (protected, not written) is a failure.
    resolver.writeResult = false;
    EXPECT_EQ(config("setConfig", {str("Application/x"), str("1")}).description(),
              "Invalid parameters to setConfig method.");
}

TEST_F(AdminAppCommandsTest, GetAppsListsApplicationFolders) {
    Answer a = app("getApps", {});
    Amf expected;
    expected.resultHead(1, "status", "NetConnection.Call.Success").key("data").ecma(0);
    expected.key("0").string("live").key("1").string("vod").end().end();
    EXPECT_EQ(resultBytes(a.reply, 1), expected.b);

    // A directory that cannot be listed ends the listing; folders of one name appear twice.
    std::string second = tmp / "apps2";
    servertest::writeFile(second + "/vod/x", "");
    host.dirs = {ZQString(apps.c_str()), ZQString(second.c_str())};
    EXPECT_EQ(stringsOf(app("getApps", {}).data()), (std::vector<std::string>{"live", "vod", "vod"}));
    host.dirs = {ZQString((tmp / "missing").c_str()), ZQString(apps.c_str())};
    EXPECT_EQ(stringsOf(app("getApps", {}).data()), std::vector<std::string>{});
    EXPECT_EQ(app("getApps", {}).data()->type(), ZQAmfValue::EcmaArray);
}

TEST_F(AdminAppCommandsTest, GetActiveInstancesOfNoApplicationIsAnEmptyArray) {
    Answer a = app("getActiveInstances", {});
    Amf expected;
    expected.resultHead(1, "status", "NetConnection.Call.Success").key("data").ecma(0).end().end();
    EXPECT_EQ(resultBytes(a.reply, 1), expected.b);
}

TEST_F(AdminAppCommandsTest, AddAppCreatesOnlyPlainFolders) {
    EXPECT_EQ(app("addApp", {str("chat")}).level(), "status");
    EXPECT_TRUE(fs::is_directory(apps + "/chat"));
    EXPECT_EQ(app("addApp", {str("vod")}).level(), "status"); // exists: nothing done
    EXPECT_TRUE(fs::exists(apps + "/vod/Application.xml"));
    for (const char* bad : {"", ".", "..", "a..b", "a/b", "a\\b", "../x"}) {
        Answer a = app("addApp", {str(bad)});
        EXPECT_EQ(a.description(), "Invalid parameters to addApp method.") << bad;
        EXPECT_EQ(a.code(), "NetConnection.Call.BadValue");
    }
    EXPECT_EQ(app("addApp", {}).description(), "Invalid parameters to addApp method.");
    EXPECT_EQ(app("addApp", {num(1)}).description(), "Invalid parameters to addApp method.");
    // Any existing entry of that name counts as done.
    Answer blocked = app("addApp", {str("notes.txt")});
    EXPECT_EQ(blocked.level(), "status"); // the name exists, as the folder check counts any file
}

TEST_F(AdminAppCommandsTest, RemoveAppRefusesNamesOutsideTheApplication) {
    fs::create_symlink(tmp / "outside", apps + "/vod/streams/link");
    fs::create_symlink(tmp / "outside", apps + "/linked");
    std::set<std::string> before = snapshot(tmp.path());
    for (const char* bad : {"", "/", ".", "./x", "..", "a..b", "vod/.", "vod/..", "vod/a..b", "admin", "ADMIN/x",
                            "nosuch", "notes.txt", "linked", "vod/link/.."}) {
        host.calls.clear();
        Answer a = app("removeApp", {str(bad)});
        EXPECT_EQ(a.level(), "error") << bad;
        EXPECT_EQ(a.code(), "NetConnection.Call.Failed") << bad;
        EXPECT_EQ(a.description(), std::string("Failed to remove application: ") + bad + ".") << bad;
    }
    EXPECT_EQ(snapshot(tmp.path()), before);
    EXPECT_EQ(app("removeApp", {}).description(), "Invalid parameters to removeApp method.");
}

TEST_F(AdminAppCommandsTest, RemoveAppRemovesAnInstanceOrTheWholeApplication) {
    fs::create_symlink(tmp / "outside", apps + "/vod/streams/link");
    Answer a = app("removeApp", {str("  vod/one ")});
    EXPECT_EQ(a.level(), "status") << a.description();
    EXPECT_EQ(host.calls, std::vector<std::string>{"unload vod/one force"});
    EXPECT_FALSE(fs::exists(apps + "/vod/streams/one"));
    EXPECT_FALSE(fs::exists(apps + "/vod/sharedobjects/one"));
    EXPECT_TRUE(fs::exists(apps + "/vod/streams/two/b.qmr"));
    EXPECT_TRUE(fs::exists(apps + "/vod/Application.xml"));

    // A link in the instance's place goes as a link; what it points to stays.
    EXPECT_EQ(app("removeApp", {str("vod/link")}).level(), "status");
    EXPECT_FALSE(fs::is_symlink(apps + "/vod/streams/link"));
    EXPECT_TRUE(fs::exists(tmp / "outside/keep.txt"));

    EXPECT_EQ(app("removeApp", {str("live/")}).level(), "status");
    EXPECT_FALSE(fs::exists(apps + "/live"));
    EXPECT_EQ(app("removeApp", {str("vod")}).level(), "status");
    EXPECT_FALSE(fs::exists(apps + "/vod"));
    EXPECT_TRUE(fs::is_directory(apps));
    EXPECT_TRUE(fs::exists(tmp / "outside/keep.txt"));
}

TEST_F(AdminAppCommandsTest, UnloadReloadAndState) {
    struct Case {
        const char* name;
        std::vector<ZQAmfValue> args;
        bool result;
        const char* call;        // null: the host is not asked
        const char* description; // null: success
        const char* code;
    } cases[] = {
        {"unloadApp", {str("vod")}, true, "unload vod force", nullptr, nullptr},
        {"unloadApp",
         {str("vod/one")},
         false,
         "unload vod/one force",
         "Failed to unload application vod/one.",
         "NetConnection.Call.Failed"},
        {"unloadApp",
         {str("Admin")},
         true,
         nullptr,
         "Failed to unload application Admin.",
         "NetConnection.Call.Failed"},
        {"unloadApp", {num(1)}, true, nullptr, "Failed to unload application .", "NetConnection.Call.Failed"},
        {"reloadApp", {str("vod")}, true, "reload vod", nullptr, nullptr},
        {"reloadApp",
         {str("vod")},
         false,
         "reload vod",
         "Failed to load application vod.",
         "NetConnection.Call.Failed"},
        {"reloadApp",
         {str("admin/x")},
         true,
         nullptr,
         "Failed to load application admin/x.",
         "NetConnection.Call.Failed"},
        {"setAppState", {str("vod"), boolean(true)}, true, "state vod offline", nullptr, nullptr},
        {"setAppState", {str("vod"), str("true")}, true, "state vod online", nullptr, nullptr},
        {"setAppState", {str("admin"), boolean(false)}, true, "state admin online", nullptr, nullptr},
        {"setAppState",
         {str("vod"), boolean(true)},
         false,
         "state vod offline",
         "Admin command setApplicationState failed for vod. ",
         "NetConnection.Call.Failed"},
        {"setAppState",
         {str("vod")},
         true,
         nullptr,
         "Invalid parameters to setAppState method.",
         "NetConnection.Call.BadValue"},
    };
    for (const Case& c : cases) {
        host.calls.clear();
        host.result = c.result;
        Answer a = app(c.name, c.args);
        EXPECT_EQ(host.calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{}) << c.name;
        EXPECT_EQ(a.level(), c.description ? "error" : "status") << c.name;
        if (c.description) {
            EXPECT_EQ(a.description(), c.description);
            EXPECT_EQ(a.code(), c.code);
        }
    }
}

} // namespace
