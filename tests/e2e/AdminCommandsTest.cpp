// Administration commands sent to the built program over administration links: a test installation with
// administrators in Server.xml, the program run as a child process on a free loopback port, and our own RTMP
// client connecting to the "admin" application the way the administration server does.

#include "foundation/ZQPasswordHash.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/SharedObjectWire.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

// Generous bounds: other builds share the machine, and the sanitizer build is slow.
// The server allows its stop sequence up to two minutes.

constexpr char kAdaptor[] = "_defaultRoot_";
constexpr char kVhost[] = "_defaultVHost_";

constexpr char kLegacyUser[] = "legacy";
constexpr char kLegacyPassword[] = "old secret";
constexpr char kHostUser[] = "hostadmin";
constexpr char kHostPassword[] = "h0st";
// Records of a host that no longer exists and of a name that is only an alias of the default host.
constexpr char kGhostPassword[] = "g0ne";
constexpr char kAliasedPassword[] = "al1as";

std::string base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8;
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

// The Password element of the named user in a Server.xml text: {encrypt attribute, text}, or nothing.
std::optional<std::pair<std::string, std::string>> storedPassword(const std::string& serverXml,
                                                                  const std::string& user) {
    size_t record = serverXml.find("<User name=\"" + user + "\">");
    if (record == std::string::npos)
        return std::nullopt;
    size_t end = serverXml.find("</User>", record);
    const std::string open = "<Password encrypt=\"";
    size_t element = serverXml.find(open, record);
    if (element == std::string::npos || element > end)
        return std::nullopt;
    size_t quote = serverXml.find("\">", element + open.size());
    size_t close = serverXml.find("</Password>", quote);
    if (quote == std::string::npos || close == std::string::npos || close > end)
        return std::nullopt;
    return std::make_pair(serverXml.substr(element + open.size(), quote - element - open.size()),
                          serverXml.substr(quote + 2, close - quote - 2));
}

// True when the texts appear in this order.
bool inOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos)
            return false;
        at += part.size();
    }
    return true;
}

// One administration link: the connect carries the markers of the administration server and the
// administrator's name and password.
struct AdminLink {
    RtmpTestClient client;
    std::optional<RtmpCommand> connectReply;

    // Sends a command and waits for its _result; the status object, or an undefined value at the time-out.
    Amf0Value command(const std::string& name, const std::vector<Amf0Value>& args = {}) {
        double txn = client.call(name, args);
        if (txn < 0)
            return Amf0Value();
        auto reply = client.waitForResult(txn, kAdminReplyMs);
        if (!reply || reply->name != "_result")
            return Amf0Value();
        return reply->arg(0);
    }
};

class AdminCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install.valid());
        std::string rootHash = ZQPasswordHash::hash(kAdminRootPassword);
        ASSERT_FALSE(rootHash.empty());
        std::string server = R"(<Root>
    <Server>
        <BaseDir></BaseDir>
        <ResourceLimits>
            <CPUMonitor>1</CPUMonitor>
            <ApplicationGC>5</ApplicationGC>
        </ResourceLimits>
    </Server>
    <Admin>
        <Server>
            <UserList>
                <User name="root">
                    <Password encrypt="hash">)" +
                             rootHash + R"(</Password>
                    <Allow></Allow>
                    <Deny></Deny>
                    <Order>Deny,Allow</Order>
                </User>
                <User name="legacy">
                    <Password encrypt="true">)" +
                             base64(kLegacyPassword) + R"(</Password>
                </User>
            </UserList>
        </Server>
        <Adaptor name="_defaultRoot_">
            <VirtualHost name="_defaultVHost_">
                <UserList>
                    <User name="hostadmin">
                        <Password encrypt="true">)" +
                             base64(kHostPassword) + R"(</Password>
                    </User>
                </UserList>
            </VirtualHost>
            <VirtualHost name="gone">
                <UserList>
                    <User name="ghost">
                        <Password encrypt="true">)" +
                             base64(kGhostPassword) + R"(</Password>
                    </User>
                </UserList>
            </VirtualHost>
            <VirtualHost name="alias.example">
                <UserList>
                    <User name="aliased">
                        <Password encrypt="true">)" +
                             base64(kAliasedPassword) + R"(</Password>
                    </User>
                </UserList>
            </VirtualHost>
        </Adaptor>
    </Admin>
</Root>
)";
        ASSERT_TRUE(install.writeFile(kAdminServerXml, server));
        ASSERT_TRUE(install.writeFile("conf/_defaultRoot_/_defaultVHost_/Vhost.xml", R"(<VirtualHost>
    <AliasList>
        <Alias>alias.example</Alias>
    </AliasList>
    <Allow>all</Allow>
    <Deny></Deny>
    <Order>Allow,Deny</Order>
    <ResourceLimits>
        <MaxConnections>100</MaxConnections>
    </ResourceLimits>
</VirtualHost>
)"));
        ASSERT_TRUE(install.writeFile("conf/_defaultRoot_/_defaultVHost_/Application.xml",
                                      "<Application>\n    <LoadOnStartup>false</LoadOnStartup>\n</Application>\n"));
        ASSERT_TRUE(install.writeFile("conf/_defaultRoot_/_defaultVHost_/live/Application.xml",
                                      "<Application>\n</Application>\n"));
        ASSERT_TRUE(install.makeDir("conf/_defaultRoot_/_defaultVHost_/vod"));
    }

    // Starts the program on a new free port for each try, until it listens.
    void startServer() {
        server.startOnFreePort(
            install.path(kAdminServerXml),
            [&](uint16_t p) {
                return install.writeFile(kAdminAdaptorXml,
                                         "<Adaptor>\n    <HostPortList>\n        <HostPort>127.0.0.1:" +
                                             std::to_string(p) + "</HostPort>\n    </HostPortList>\n</Adaptor>\n");
            },
            port, kAdminStartMs);
    }

    // Opens an administration link; level is "server" or "vhost". The reply to the connect is kept.
    std::unique_ptr<AdminLink> openLink(const std::string& user, const std::string& password,
                                        const std::string& level = "server", const std::string& vhost = kVhost) {
        auto link = std::make_unique<AdminLink>();
        link->connectReply = connectAdmin(link->client, port, vhost, user, password, level);
        return link;
    }

    // A link that must be accepted.
    std::unique_ptr<AdminLink> acceptedLink(const std::string& user, const std::string& password,
                                            const std::string& level = "server") {
        auto link = openLink(user, password, level);
        EXPECT_TRUE(link->connectReply) << link->client.lastError() << "\n" << server.describe();
        if (link->connectReply) {
            EXPECT_EQ(link->connectReply->name, "_result") << link->connectReply->describe();
            EXPECT_EQ(link->connectReply->infoCode(), "NetConnection.Connect.Success")
                << link->connectReply->describe();
        }
        return link;
    }

    static void expectSuccess(const Amf0Value& status, const std::string& what) {
        EXPECT_EQ(status.stringAt("level"), "status") << what << ": " << status.describe();
        EXPECT_EQ(status.stringAt("code"), "NetConnection.Call.Success") << what << ": " << status.describe();
        EXPECT_EQ(status["timestamp"].type, Amf0Type::Date) << what << ": " << status.describe();
    }

    std::string serverXml() const { return install.readFile(kAdminServerXml).value_or(""); }

    TestInstallation install{"ql-admin-e2e"};
    ServerProcess server{install};
    uint16_t port = 0;
};

TEST_F(AdminCommands, ServerAdministratorReadsStatusAppsStatsAndConfigWithoutPasswords) {
    startServer();
    auto link = acceptedLink(kAdminRootUser, kAdminRootPassword);
    ASSERT_TRUE(link->connectReply) << server.describe();

    // The name is found whatever its case; arguments beyond those read are ignored.
    for (const char* name : {"ping", "PING"}) {
        Amf0Value ping = link->command(name, {"extra", 3});
        expectSuccess(ping, name);
        EXPECT_EQ(ping.find("data"), nullptr) << ping.describe();
    }

    // The application folders, sorted, without the administration application.
    Amf0Value apps = link->command("getApps");
    expectSuccess(apps, "getApps");
    EXPECT_EQ(apps["data"], Amf0Value::ecmaArray({{"0", "live"}, {"1", "vod"}})) << apps.describe();

    Amf0Value stats = link->command("getServerStats");
    expectSuccess(stats, "getServerStats");
    const Amf0Value& data = stats["data"];
    ASSERT_TRUE(data.hasProperties()) << stats.describe();
    std::vector<std::string> keys;
    for (const Amf0Property& p : data.properties)
        keys.push_back(p.name);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"launch_time", "up_time", "io", "msg_cache", "memory_Usage", "cpu_Usage"}));
    EXPECT_EQ(data["launch_time"].type, Amf0Type::Date);
    EXPECT_GE(data["up_time"].numberValue, 0);
    // This link's own connect and commands have been read by the adaptor.
    EXPECT_GE(data["io"]["msg_in"].numberValue, 4) << stats.describe();
    EXPECT_GT(data["io"]["bytes_in"].numberValue, 0) << stats.describe();
    EXPECT_TRUE(data["msg_cache"]["allocated"].isNumber()) << stats.describe();

    // Configuration read back: values of Server.xml and of the adaptor, but never a password.
    Amf0Value limit = link->command("getConfig", {"Server/ResourceLimits/ApplicationGC", "/"});
    expectSuccess(limit, "getConfig");
    EXPECT_EQ(limit.stringAt("data"), "5") << limit.describe();

    Amf0Value admins = link->command("getConfig", {"Admin", "/"});
    expectSuccess(admins, "getConfig Admin");
    std::string text = admins.stringAt("data");
    EXPECT_NE(text.find("root"), std::string::npos) << text;
    EXPECT_NE(text.find("hostadmin"), std::string::npos) << text;
    EXPECT_EQ(text.find("Password"), std::string::npos) << text;
    EXPECT_EQ(text.find(base64(kLegacyPassword)), std::string::npos) << text;

    for (const char* key : {"Admin/Server/UserList/User:root/Password", "Admin/Server/UserList/User:legacy",
                            "Admin/Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/UserList"}) {
        Amf0Value value = link->command("getConfig", {key, "/"});
        expectSuccess(value, key);
        std::string got = value.stringAt("data");
        EXPECT_EQ(got.find("Password"), std::string::npos) << key << ": " << got;
        EXPECT_EQ(got.find(base64(kHostPassword)), std::string::npos) << key << ": " << got;
        EXPECT_EQ(got.find("$"), std::string::npos) << key << ": " << got;
    }

    // Not a command and not a stream command of the administration application.
    Amf0Value unknown = link->command("noSuchCommand");
    EXPECT_EQ(unknown.stringAt("level"), "error") << unknown.describe();
    EXPECT_EQ(unknown.stringAt("code"), "NetConnection.Admin.CommandFailed") << unknown.describe();
    EXPECT_EQ(unknown.stringAt("description"), "Invalid admin command : noSuchCommand.") << unknown.describe();
}

TEST_F(AdminCommands, ServerScopeReachesTheAdaptorAndVirtualHostFiles) {
    startServer();
    auto link = acceptedLink(kAdminRootUser, kAdminRootPassword);
    ASSERT_TRUE(link->connectReply) << server.describe();
    const std::string adaptorKey = std::string("Adaptor:") + kAdaptor;
    const std::string hostKey = adaptorKey + "/VirtualHost:" + kVhost;

    Amf0Value hostPort = link->command("getConfig", {adaptorKey + "/HostPortList/HostPort", "/"});
    expectSuccess(hostPort, "getConfig of the adaptor");
    EXPECT_EQ(hostPort.stringAt("data"), "127.0.0.1:" + std::to_string(port)) << hostPort.describe();
    Amf0Value allow = link->command("getConfig", {hostKey + "/Allow", "/"});
    EXPECT_EQ(allow.stringAt("data"), "all") << allow.describe();
    expectSuccess(link->command("setConfig", {hostKey + "/DNSSuffix", "example.org", "/"}), "setConfig");
    EXPECT_NE(install.readFile("conf/_defaultRoot_/_defaultVHost_/Vhost.xml").value_or("").find("example.org"),
              std::string::npos);

    // A virtual-host administrator reaches neither the adaptor's file nor another host through the server scope.
    auto host = acceptedLink(kHostUser, kHostPassword, "vhost");
    const std::vector<std::vector<Amf0Value>> refused = {
        {"getConfig", adaptorKey + "/HostPortList/HostPort", "/"},
        {"getConfig", hostKey + "/Allow", "/"},
        {"getConfig", adaptorKey + "/VirtualHost:elsewhere/Application:live/MaxAppIdleTime", "/"},
        {"setConfig", adaptorKey + "/VirtualHost:elsewhere/Application:live/MaxAppIdleTime", "5", "/"},
    };
    for (const std::vector<Amf0Value>& call : refused) {
        std::string name = call[0].stringValue;
        Amf0Value reply = host->command(name, std::vector<Amf0Value>(call.begin() + 1, call.end()));
        EXPECT_EQ(reply.stringAt("code"), "NetConnection.Admin.CommandFailed") << call[1].stringValue;
        EXPECT_EQ(reply.stringAt("description"), "Insufficient admin privileges to perform " + name + " command.")
            << call[1].stringValue << ": " << reply.describe();
    }
}

TEST_F(AdminCommands, AddedAdministratorIsStoredHashedAndCanLogIn) {
    startServer();
    auto link = acceptedLink(kAdminRootUser, kAdminRootPassword);
    ASSERT_TRUE(link->connectReply) << server.describe();

    // A server administrator, and a virtual-host administrator in the link's own scope.
    expectSuccess(link->command("addAdmin", {"newboss", "fresh pw", "server"}), "addAdmin server");
    expectSuccess(link->command("addAdmin", {"newhost", "host pw"}), "addAdmin own scope");

    // A second one of the same name fails and leaves the file as it was.
    std::string before = serverXml();
    Amf0Value again = link->command("addAdmin", {"newboss", "other", "server"});
    EXPECT_EQ(again.stringAt("code"), "NetConnection.Admin.CommandFailed") << again.describe();
    EXPECT_EQ(again.stringAt("description"), "Failed to create administrator : newboss.") << again.describe();
    EXPECT_EQ(serverXml(), before);

    std::string file = serverXml();
    const std::vector<std::pair<std::string, std::string>> added = {{"newboss", "fresh pw"}, {"newhost", "host pw"}};
    for (const auto& [user, password] : added) {
        auto stored = storedPassword(file, user);
        ASSERT_TRUE(stored) << user << "\n" << file;
        EXPECT_EQ(stored->first, "hash") << file;
        EXPECT_EQ(stored->second.find(password), std::string::npos) << file;
        EXPECT_EQ(stored->second.find(base64(password)), std::string::npos) << file;
        EXPECT_TRUE(ZQPasswordHash::verify(password, ZQString(u"hash"), ZQString(stored->second.c_str()))) << file;
    }
    // The own-scope record lands under the link's adaptor and virtual host.
    EXPECT_TRUE(inOrder(
        file, {"<Adaptor name=\"_defaultRoot_\">", "<VirtualHost name=\"_defaultVHost_\">", "<User name=\"newhost\">"}))
        << file;

    // Both log in with the level they were given; the wrong level or password is refused.
    auto boss = acceptedLink("newboss", "fresh pw", "server");
    expectSuccess(boss->command("getServerStats"), "getServerStats as newboss");
    auto host = acceptedLink("newhost", "host pw", "vhost");
    expectSuccess(host->command("ping"), "ping as newhost");
    const std::vector<std::tuple<std::string, std::string, std::string>> wrong = {{"newhost", "host pw", "server"},
                                                                                  {"newboss", "fresh", "server"}};
    for (const auto& [user, password, level] : wrong) {
        auto refused = openLink(user, password, level);
        ASSERT_TRUE(refused->connectReply) << refused->client.lastError();
        EXPECT_EQ(refused->connectReply->infoCode(), "NetConnection.Connect.Rejected") << user;
    }
}

TEST_F(AdminCommands, ChangedLegacyPasswordIsRewrittenAsHash) {
    startServer();
    // The older base64 form still lets its administrator in.
    acceptedLink(kLegacyUser, kLegacyPassword);
    auto link = acceptedLink(kAdminRootUser, kAdminRootPassword);
    ASSERT_TRUE(link->connectReply) << server.describe();

    auto old = storedPassword(serverXml(), kLegacyUser);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->first, "true");

    expectSuccess(link->command("changePswd", {kLegacyUser, "brand new", "server"}), "changePswd");
    auto stored = storedPassword(serverXml(), kLegacyUser);
    ASSERT_TRUE(stored) << serverXml();
    EXPECT_EQ(stored->first, "hash");
    EXPECT_TRUE(ZQPasswordHash::verify(std::string("brand new"), ZQString(u"hash"), ZQString(stored->second.c_str())));
    EXPECT_EQ(serverXml().find(base64(kLegacyPassword)), std::string::npos) << serverXml();

    acceptedLink(kLegacyUser, "brand new");
    auto refused = openLink(kLegacyUser, kLegacyPassword);
    ASSERT_TRUE(refused->connectReply) << refused->client.lastError();
    EXPECT_EQ(refused->connectReply->infoCode(), "NetConnection.Connect.Rejected");
}

TEST_F(AdminCommands, VirtualHostAdministratorIsRefusedServerCommands) {
    startServer();
    auto link = acceptedLink(kHostUser, kHostPassword, "vhost");
    ASSERT_TRUE(link->connectReply) << server.describe();

    expectSuccess(link->command("ping"), "ping");
    expectSuccess(link->command("getApps"), "getApps");

    std::string before = serverXml();
    const std::vector<std::pair<std::string, std::vector<Amf0Value>>> serverOnly = {
        {"stopServer", {"normal"}},
        {"getServerStats", {}},
        {"addAdmin", {"intruder", "pw", "server"}},
        // Another administrator's password, and its own under the server scope, are not its to change.
        {"changePswd", {kAdminRootUser, "taken over", "server"}},
        {"changePswd", {kHostUser, "mine now", "server"}},
    };
    for (const auto& [name, args] : serverOnly) {
        Amf0Value refused = link->command(name, args);
        EXPECT_EQ(refused.stringAt("level"), "error") << name << ": " << refused.describe();
        EXPECT_EQ(refused.stringAt("code"), "NetConnection.Admin.CommandFailed") << name << ": " << refused.describe();
        EXPECT_EQ(refused.stringAt("description"), "Insufficient admin privileges to perform " + name + " command.")
            << refused.describe();
    }
    EXPECT_EQ(serverXml(), before);
    EXPECT_TRUE(server.waitForLog("Insufficient admin privileges to perform stopServer command.", kAdminReplyMs))
        << server.describe();

    // Its own password it may change, in its own scope.
    expectSuccess(link->command("changePswd", {kHostUser, "mine now"}), "own changePswd");
    auto stored = storedPassword(serverXml(), kHostUser);
    ASSERT_TRUE(stored) << serverXml();
    EXPECT_EQ(stored->first, "hash");

    // The server kept running and still answers.
    expectSuccess(link->command("ping"), "ping after the refusals");
    auto root = acceptedLink(kAdminRootUser, kAdminRootPassword);
    expectSuccess(root->command("ping"), "ping as root");
}

TEST_F(AdminCommands, HostAdministratorLinkNeedsTheRecordOfTheHostItReaches) {
    startServer();
    // An unknown name would reach the first host and an alias the host it names: neither is the host whose
    // record was checked.
    const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
        {"ghost", kGhostPassword, "gone"}, {"aliased", kAliasedPassword, "alias.example"}};
    for (const auto& [user, password, vhost] : refused) {
        auto link = openLink(user, password, "vhost", vhost);
        ASSERT_TRUE(link->connectReply) << user << ": " << link->client.lastError() << "\n" << server.describe();
        EXPECT_EQ(link->connectReply->infoCode(), "NetConnection.Connect.Rejected") << user;
    }
    auto own = acceptedLink(kHostUser, kHostPassword, "vhost");
    expectSuccess(own->command("getApps"), "getApps on the record's own host");
}

TEST_F(AdminCommands, HostAdministratorSetConfigKeepsPasswordsOutAndStorageInItsHost) {
    startServer();
    auto host = acceptedLink(kHostUser, kHostPassword, "vhost");
    ASSERT_TRUE(host->connectReply) << server.describe();
    const std::string appXml = "conf/_defaultRoot_/_defaultVHost_/live/Application.xml";
    const std::string hostFolder = install.path("conf/_defaultRoot_/_defaultVHost_");
    const std::string outside = install.path("elsewhere");
    const std::string streamDir = "Application:live/StreamManager/StorageDir";
    const std::string objectDir = "Application:live/SharedObjManager/StorageDir";
    const std::string privileges = "Insufficient admin privileges to perform setConfig command.";
    struct Case {
        const char* what;
        std::string key, value, description;
    };
    const Case refused[] = {
        {"password after a space", "Application:live/JSEngine", " <Password>pw</Password>",
         "Invalid parameters to setConfig method."},
        {"password after a line break", "Application:live/JSEngine", "\n\t<Password>pw</Password>",
         "Invalid parameters to setConfig method."},
        {"stream folder elsewhere", streamDir, outside, privileges},
        {"shared-object folder elsewhere", objectDir, outside, privileges},
        {"folder as an element", "Application:live/StreamManager", "<StorageDir>" + outside + "</StorageDir>",
         privileges},
        {"folder climbing out of the host", streamDir, hostFolder + "/live/../../elsewhere", privileges},
        {"folder beside the host with its name as prefix", objectDir, hostFolder + "-x", privileges},
    };
    std::string before = install.readFile(appXml).value_or("");
    for (const Case& c : refused) {
        Amf0Value reply = host->command("setConfig", {c.key, c.value});
        EXPECT_EQ(reply.stringAt("level"), "error") << c.what << ": " << reply.describe();
        EXPECT_EQ(reply.stringAt("description"), c.description) << c.what << ": " << reply.describe();
    }
    EXPECT_EQ(install.readFile(appXml).value_or(""), before);

    // A folder of its own host it may choose; the server administrator may choose any.
    const std::string inside = hostFolder + "/live/recordings";
    expectSuccess(host->command("setConfig", {streamDir, inside}), "own folder");
    EXPECT_NE(install.readFile(appXml).value_or("").find(inside), std::string::npos);
    auto root = acceptedLink(kAdminRootUser, kAdminRootPassword);
    expectSuccess(root->command("setConfig", {objectDir, outside}), "server administrator's folder");
    EXPECT_NE(install.readFile(appXml).value_or("").find(outside), std::string::npos);
}

TEST_F(AdminCommands, LinksWithWrongCredentialsOrMarkersAreRejected) {
    startServer();
    struct Case {
        const char* what;
        std::string user, password, level;
    };
    const Case cases[] = {
        {"wrong password", kAdminRootUser, "r00t-pa55", "server"},
        {"empty password", kAdminRootUser, "", "server"},
        {"unknown user", "nobody", kAdminRootPassword, "server"},
        {"server user claiming the host level", kAdminRootUser, kAdminRootPassword, "vhost"},
        {"host user claiming the server level", kHostUser, kHostPassword, "server"},
        {"the stored base64 text as password", kHostUser, base64(kHostPassword), "vhost"},
    };
    for (const Case& c : cases) {
        auto link = openLink(c.user, c.password, c.level);
        ASSERT_TRUE(link->connectReply) << c.what << ": " << link->client.lastError() << "\n" << server.describe();
        EXPECT_EQ(link->connectReply->name, "_error") << c.what;
        EXPECT_EQ(link->connectReply->infoCode(), "NetConnection.Connect.Rejected") << c.what;
    }

    // The right password without the administration server's markers is refused too.
    RtmpTestClient bare;
    ASSERT_TRUE(bare.open(port, kAdminReplyMs)) << bare.lastError();
    auto reply = bare.connectAndWait(bare.connectObject("admin", {{"username", kAdminRootUser}}),
                                     {kAdminRootUser, kAdminRootPassword}, kAdminReplyMs);
    ASSERT_TRUE(reply) << bare.lastError();
    EXPECT_EQ(reply->infoCode(), "NetConnection.Connect.Rejected");

    // None of them got a command through; a good link still does.
    auto good = acceptedLink(kAdminRootUser, kAdminRootPassword);
    expectSuccess(good->command("ping"), "ping");
}

TEST_F(AdminCommands, StopServerNormalEndsInOrderWith99) {
    startServer();
    auto link = acceptedLink(kAdminRootUser, kAdminRootPassword);
    ASSERT_TRUE(link->connectReply) << server.describe();

    Amf0Value bad = link->command("stopServer", {"later"});
    EXPECT_EQ(bad.stringAt("code"), "NetConnection.Call.BadValue") << bad.describe();
    EXPECT_EQ(bad.stringAt("description"), "Invalid parameters to stopServer method.") << bad.describe();
    expectSuccess(link->command("ping"), "ping after a bad mode");

    expectSuccess(link->command("stopServer", {"NORMAL"}), "stopServer");
    std::optional<int> code = server.waitForExit(kAdminStopMs);
    ASSERT_TRUE(code) << "the server did not end in time\n" << server.describe();
    EXPECT_EQ(*code, 99) << server.describe();
    std::string log = server.eventLog();
    EXPECT_NE(log.find("Server stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error during shutdown process"), std::string::npos) << log;
}

TEST_F(AdminCommands, StopServerAbortEndsAtOnceWith100) {
    startServer();
    auto link = acceptedLink(kAdminRootUser, kAdminRootPassword);
    ASSERT_TRUE(link->connectReply) << server.describe();

    double txn = link->client.call("stopServer", {"abort"});
    ASSERT_GT(txn, 0);
    std::optional<int> code = server.waitForExit(kAdminStopMs);
    ASSERT_TRUE(code) << "the server did not end in time\n" << server.describe();
    EXPECT_EQ(*code, 100) << server.describe();
    // No reply goes out before the process ends.
    EXPECT_FALSE(link->client.waitForResult(txn, 2000));
}

TEST_F(AdminCommands, LiveStreamsAndSharedObjectsInUseAreListed) {
    startServer();
    RtmpTestClient user;
    ASSERT_TRUE(user.open(port, kAdminReplyMs)) << user.lastError() << "\n" << server.describe();
    auto connected = user.connectAndWait("live", kAdminReplyMs);
    ASSERT_TRUE(connected) << user.lastError();
    ASSERT_EQ(connected->infoCode(), "NetConnection.Connect.Success") << connected->describe();
    int streamId = user.createStream(kAdminReplyMs);
    ASSERT_GT(streamId, 0);
    ASSERT_TRUE(user.publish(uint32_t(streamId), "cam"));
    ASSERT_TRUE(user.waitForStatus("NetStream.Publish.Start", kAdminReplyMs)) << server.describe();
    SoMessage use{"lobby", 0, 0, 0, {SoEvent::of(SoEventType::Use)}};
    ASSERT_TRUE(user.sendSharedObject(use.encode()));
    ASSERT_TRUE(
        user.waitForMessage([](const RtmpMessage& m) { return m.type == RtmpType::SharedObject; }, kAdminReplyMs))
        << server.describe();

    // A virtual-host administrator reads the instances of its own host.
    auto link = acceptedLink(kHostUser, kHostPassword, "vhost");
    ASSERT_TRUE(link->connectReply) << server.describe();
    Amf0Value streams = link->command("getLiveStreams", {"live/_definst_"});
    expectSuccess(streams, "getLiveStreams");
    EXPECT_EQ(streams["data"], Amf0Value::ecmaArray({{"0", "cam"}})) << streams.describe();

    Amf0Value objects = link->command("getSharedObjects", {"live/_definst_"});
    expectSuccess(objects, "getSharedObjects");
    EXPECT_EQ(objects["data"], Amf0Value::ecmaArray({{"persistent", Amf0Value::ecmaArray({})},
                                                     {"volatile", Amf0Value::ecmaArray({{"0", "lobby"}})}}))
        << objects.describe();

    Amf0Value stats = link->command("getSharedObjectStats", {"live/_definst_", "lobby", false});
    expectSuccess(stats, "getSharedObjectStats");
    EXPECT_EQ(stats["data"]["connected"], Amf0Value(1.0)) << stats.describe();
    Amf0Value publisher = link->command("getLiveStreamStats", {"live/_definst_", "cam"});
    expectSuccess(publisher, "getLiveStreamStats");
    EXPECT_TRUE(publisher["data"]["publisher"]["client"].isNumber()) << publisher.describe();
}

} // namespace
