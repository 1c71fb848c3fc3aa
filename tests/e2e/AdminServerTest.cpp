// The administration server run as a child process beside the main server, both over one test installation:
// administrators log in to the administration server with our own RTMP client, their commands travel over
// the administration server's own link to the main server, and the replies come back.

#include "foundation/ZQPasswordHash.h"
#include "platform/PlatformRegistry.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qltest;

// Generous bounds: other builds share the machine, and the sanitizer build is slow. A login waits up to
// 3 s for the link's own connect.

constexpr char kServiceKey[] = "Software\\Velmora\\Quillaro Media Server\\1\\Quillaro";

// QuillaroAdmin as a child process in console mode. It finds the main server's Server.xml through the
// service key in the shared registry folder, as an installed one does.
class AdminProcess : public ServerProcess {
public:
    explicit AdminProcess(TestInstallation& install) : ServerProcess(install, "QuillaroAdmin", "admin-") {}
    bool spawn(const std::vector<std::string>& args = {"-console"}) { return spawnWith(args); }
};

class AdminServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install.valid());
        ASSERT_TRUE(install.makeDir("registry"));
        ASSERT_TRUE(install.writeFile("conf/_defaultRoot_/_defaultVHost_/Vhost.xml",
                                      "<VirtualHost>\n    <AliasList></AliasList>\n    <Allow>all</Allow>\n"
                                      "    <Deny></Deny>\n    <Order>Allow,Deny</Order>\n</VirtualHost>\n"));
        ASSERT_TRUE(
            install.writeFile("conf/_defaultRoot_/_defaultVHost_/Application.xml", "<Application>\n</Application>\n"));
        ASSERT_TRUE(install.writeFile("conf/_defaultRoot_/_defaultVHost_/live/Application.xml",
                                      "<Application>\n</Application>\n"));
        // The installed main server's service key names its Server.xml.
        std::string previous = std::getenv("ZQ_REGISTRY_ROOT") ? std::getenv("ZQ_REGISTRY_ROOT") : "";
        ::setenv("ZQ_REGISTRY_ROOT", install.path("registry").c_str(), 1);
        uint32_t created = platform::regCreateKey(kServiceKey);
        uint32_t set =
            platform::regSetValue(kServiceKey, "Conf", platform::kRegSz, install.path(kAdminServerXml).string());
        if (previous.empty())
            ::unsetenv("ZQ_REGISTRY_ROOT");
        else
            ::setenv("ZQ_REGISTRY_ROOT", previous.c_str(), 1);
        ASSERT_EQ(created, platform::kErrorSuccess);
        ASSERT_EQ(set, platform::kErrorSuccess);
    }

    bool writeServerXml(uint16_t adminPort) {
        std::string hash = ZQPasswordHash::hash(kAdminRootPassword);
        return !hash.empty() &&
               install.writeFile(kAdminServerXml, "<Root>\n    <Server>\n        <AdminServer>\n            <HostPort>"
                                                  "127.0.0.1:" +
                                                      std::to_string(adminPort) +
                                                      "</HostPort>\n        </AdminServer>\n    </Server>\n"
                                                      "    <Admin>\n        <Server>\n            <UserList>\n"
                                                      "                <User name=\"root\">\n"
                                                      "                    <Password encrypt=\"hash\">" +
                                                      hash +
                                                      "</Password>\n                </User>\n            </UserList>\n"
                                                      "        </Server>\n    </Admin>\n</Root>\n");
    }

    // The main server on a free port (its Adaptor.xml names it), then the administration server on another.
    void startBoth() {
        ASSERT_TRUE(writeServerXml(1));
        server.startOnFreePort(
            install.path(kAdminServerXml),
            [&](uint16_t p) {
                return install.writeFile(kAdminAdaptorXml,
                                         "<Adaptor>\n    <HostPortList>\n        <HostPort>127.0.0.1:" +
                                             std::to_string(p) + "</HostPort>\n    </HostPortList>\n</Adaptor>\n");
            },
            serverPort, kAdminStartMs);
        ASSERT_FALSE(HasFatalFailure());
        startAdmin();
    }

    void startAdmin(const std::vector<std::string>& args = {"-console"}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            adminPort = freeTcpPort();
            ASSERT_NE(adminPort, 0);
            ASSERT_TRUE(writeServerXml(adminPort));
            ASSERT_TRUE(admin.spawn(args));
            if (admin.waitForLog("Server started (", kAdminStartMs)) {
                auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAdminStartMs);
                while (std::chrono::steady_clock::now() < end) {
                    RtmpTestClient probe;
                    if (probe.connectTcp(adminPort, 1000))
                        return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                FAIL() << "the administration server does not listen on " << adminPort << "\n" << admin.describe();
            }
            bool portTaken = admin.eventLog().find("Failed to create listener") != std::string::npos;
            admin.kill();
            if (!portTaken)
                break;
        }
        FAIL() << "the administration server did not start\n" << admin.describe();
    }

    // Logs in on the administration port; the reply to the connect, or nothing.
    std::optional<RtmpCommand> login(RtmpTestClient& client, const std::string& user, const std::string& password) {
        if (!client.open(adminPort, kAdminReplyMs))
            return std::nullopt;
        Amf0Value object =
            client.connectObject("admin", {{"zqUrl", "rtmp://localhost:" + std::to_string(adminPort) + "/admin"}});
        return client.connectAndWait(object, {user, password}, kAdminReplyMs);
    }

    // A call and its reply's first argument (undefined at the time-out).
    static Amf0Value call(RtmpTestClient& client, const std::string& name, const std::vector<Amf0Value>& args = {}) {
        double txn = client.call(name, args);
        if (txn < 0)
            return Amf0Value();
        auto reply = client.waitForResult(txn, kAdminReplyMs);
        return reply ? reply->arg(0) : Amf0Value();
    }

    // getAdminContext until the link reports "connected" "true": a login or reconnection waits only 3 s for
    // the main server's answer, which a loaded machine may send later.
    static Amf0Value waitConnected(RtmpTestClient& client) {
        Amf0Value context;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAdminReplyMs);
        do {
            context = call(client, "getAdminContext");
            if (context["data"].stringAt("connected") == "true")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return context;
    }

    static void expectSuccess(const Amf0Value& status, const std::string& what) {
        EXPECT_EQ(status.stringAt("level"), "status") << what << ": " << status.describe();
        EXPECT_EQ(status.stringAt("code"), "NetConnection.Call.Success") << what << ": " << status.describe();
    }

    std::string describe() { return admin.describe() + "\n" + server.describe(); }

    // The program run to its end with options that do their work and exit; its output and exit code.
    std::string runOptions(const std::string& options, int* exitCode) {
        return runCommand("cd " + install.path("admin-cwd").string() +
                              " && ZQ_REGISTRY_ROOT=" + install.path("registry").string() +
                              " ZQ_EVENT_LOG=" + install.path("admin-events.log").string() + " timeout -k 5 60 " +
                              QL_BIN_DIR + "/QuillaroAdmin " + options,
                          exitCode);
    }

    TestInstallation install{"ql-adminsrv-e2e"};
    ServerProcess server{install};
    AdminProcess admin{install};
    uint16_t serverPort = 0;
    uint16_t adminPort = 0;
};

TEST_F(AdminServer, RelaysCommandsToTheMainServerAndRefusesWrongPasswords) {
    startBoth();
    ASSERT_FALSE(HasFatalFailure());

    RtmpTestClient client;
    auto reply = login(client, kAdminRootUser, kAdminRootPassword);
    ASSERT_TRUE(reply) << client.lastError() << "\n" << describe();
    EXPECT_EQ(reply->name, "_result") << reply->describe();
    EXPECT_EQ(reply->infoCode(), "NetConnection.Connect.Success") << reply->describe();

    // Answered by the administration server itself: the link to the main server is up.
    Amf0Value context = waitConnected(client);
    expectSuccess(context, "getAdminContext");
    EXPECT_EQ(context["data"].stringAt("admin_type"), "server") << context.describe();
    EXPECT_EQ(context["data"].stringAt("connected"), "true") << context.describe() << "\n" << describe();

    // Forwarded unchanged and answered by the main server with our own transaction ids.
    expectSuccess(call(client, "ping"), "ping");
    Amf0Value apps = call(client, "getApps");
    expectSuccess(apps, "getApps");
    EXPECT_EQ(apps["data"], Amf0Value::ecmaArray({{"0", "live"}})) << apps.describe();
    Amf0Value stats = call(client, "getServerStats");
    expectSuccess(stats, "getServerStats");
    EXPECT_TRUE(stats["data"].hasProperties()) << stats.describe();

    // Not on the whitelist: refused here, never forwarded.
    Amf0Value refused = call(client, "notACommand");
    EXPECT_EQ(refused.stringAt("code"), "NetConnection.Admin.CommandFailed") << refused.describe();

    // A wrong password is refused and that connection closes; the first administrator is unaffected.
    RtmpTestClient intruder;
    auto denied = login(intruder, kAdminRootUser, "wrong");
    ASSERT_TRUE(denied) << intruder.lastError() << "\n" << describe();
    EXPECT_EQ(denied->name, "_error") << denied->describe();
    EXPECT_EQ(denied->infoCode(), "NetConnection.Connect.Rejected") << denied->describe();
    EXPECT_TRUE(intruder.waitForClose(kAdminReplyMs));
    expectSuccess(call(client, "ping"), "ping after the refusal");

    EXPECT_EQ(admin.stop(SIGINT, kAdminStopMs), std::optional<int>(99)) << describe();
}

TEST_F(AdminServer, ConnectionsThatNeverLogInAreCappedAndAdministratorsGetInOnceTheyLeave) {
    startBoth();
    ASSERT_FALSE(HasFatalFailure());

    // As many peers as may wait to log in at once hold their places without ever logging in...
    std::vector<std::unique_ptr<RtmpTestClient>> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<RtmpTestClient>());
        ASSERT_TRUE(idle.back()->open(adminPort, kAdminReplyMs)) << i << "\n" << describe();
    }
    // ...and one more is closed at the door, with one line in the log.
    RtmpTestClient over;
    ASSERT_TRUE(over.connectTcp(adminPort, kAdminReplyMs));
    EXPECT_TRUE(over.waitForClose(kAdminReplyMs)) << describe();
    EXPECT_TRUE(admin.waitForLog("connections waiting to log in", kAdminReplyMs)) << describe();

    // Once they leave, an administrator logs in and is served.
    idle.clear();
    std::optional<RtmpCommand> reply;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAdminReplyMs);
    std::unique_ptr<RtmpTestClient> client;
    while (!reply && std::chrono::steady_clock::now() < end) {
        client = std::make_unique<RtmpTestClient>();
        reply = login(*client, kAdminRootUser, kAdminRootPassword);
        if (!reply)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(reply) << describe();
    EXPECT_EQ(reply->infoCode(), "NetConnection.Connect.Success") << reply->describe();
    expectSuccess(call(*client, "getAdminContext"), "getAdminContext");

    EXPECT_EQ(admin.stop(SIGINT, kAdminStopMs), std::optional<int>(99)) << describe();
}

TEST_F(AdminServer, SurvivesTheMainServerRestartingAndReconnects) {
    startBoth();
    ASSERT_FALSE(HasFatalFailure());
    RtmpTestClient client;
    auto reply = login(client, kAdminRootUser, kAdminRootPassword);
    ASSERT_TRUE(reply && reply->name == "_result") << describe();
    EXPECT_EQ(waitConnected(client)["data"].stringAt("connected"), "true") << describe();
    expectSuccess(call(client, "ping"), "ping");

    // The main server goes: the administrator is told, and the administration server stays up.
    ASSERT_EQ(server.stop(SIGINT, kAdminStopMs), std::optional<int>(99)) << describe();
    EXPECT_TRUE(client.waitForStatus("Admin.Server.Disconnect", kAdminReplyMs)) << describe();
    Amf0Value down = call(client, "getAdminContext");
    EXPECT_EQ(down["data"].stringAt("connected"), "false") << down.describe();
    ASSERT_TRUE(admin.running()) << describe();

    // The main server comes back on the same port; startVHost of the administrator's own virtual host
    // reconnects the link before it is forwarded.
    ASSERT_TRUE(server.spawn(install.path(kAdminServerXml)));
    ASSERT_TRUE(server.waitForLog("Server started (", kAdminStartMs)) << describe();
    bool listening = false;
    for (int i = 0; i < 200 && !listening; ++i) {
        RtmpTestClient probe;
        listening = probe.connectTcp(serverPort, 1000);
        if (!listening)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening) << describe();
    double txn = client.call("startVHost", {});
    ASSERT_GE(txn, 0);
    EXPECT_TRUE(client.waitForResult(txn, kAdminReplyMs)) << describe();
    Amf0Value up = waitConnected(client);
    EXPECT_EQ(up["data"].stringAt("connected"), "true") << up.describe() << "\n" << describe();
    expectSuccess(call(client, "ping"), "ping after the reconnection");

    // A new administrator gets a link of its own to the new main server.
    RtmpTestClient second;
    auto again = login(second, kAdminRootUser, kAdminRootPassword);
    ASSERT_TRUE(again && again->name == "_result") << describe();
    EXPECT_EQ(waitConnected(second)["data"].stringAt("connected"), "true") << describe();
    expectSuccess(call(second, "getServerStats"), "getServerStats");

    EXPECT_EQ(admin.stop(SIGINT, kAdminStopMs), std::optional<int>(99)) << describe();
}

// An independent client: rtmpdump logs in with the user and password as its two connect arguments, and its
// createStream and play of a log stream are forwarded to the main server.
TEST_F(AdminServer, RtmpdumpLogsInAndPlaysALogStreamThroughTheRelay) {
    startBoth();
    ASSERT_FALSE(HasFatalFailure());
    auto dump = [&](const std::string& password) {
        return runCommand(
            "timeout -k 5 20 rtmpdump -V --live --timeout 5 -r rtmp://127.0.0.1:" + std::to_string(adminPort) +
            "/admin -C S:" + kAdminRootUser + " -C S:" + password + " -y logs/system -o /dev/null");
    };
    std::string refused = dump("wrong");
    EXPECT_NE(refused.find("NetConnection.Connect.Rejected"), std::string::npos) << refused;
    // A loaded machine may answer the link's own connect after the login has replied, and a command sent
    // before that answer is dropped by the main server: a few tries.
    std::string played;
    for (int attempt = 0; attempt < 3 && played.find("NetStream.Play.Start") == std::string::npos; ++attempt)
        played = dump(kAdminRootPassword);
    EXPECT_NE(played.find("NetConnection.Connect.Success"), std::string::npos) << played << "\n" << describe();
    EXPECT_NE(played.find("NetStream.Play.Start"), std::string::npos) << played << "\n" << describe();
    EXPECT_TRUE(admin.running()) << describe();
}

TEST_F(AdminServer, ConsoleRunsEndWith99AfterCtrlCAndDebugIsTheSame) {
    for (const char* option : {"-console", "-debug"}) {
        SCOPED_TRACE(option);
        startAdmin({option});
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_NE(admin.output().find("Console mode : Quillaro Admin Service."), std::string::npos) << describe();
        // A second Ctrl-C finds the stop already requested.
        admin.signal(SIGINT);
        EXPECT_EQ(admin.stop(SIGINT, kAdminStopMs), std::optional<int>(99)) << describe();
        EXPECT_NE(admin.eventLog().find("Server stopped ."), std::string::npos) << describe();
    }
}

TEST_F(AdminServer, AnUnknownArgumentEndsTheWalkAndTheProgramRunsAsAService) {
    startAdmin({"unknown", "-console"});
    ASSERT_FALSE(HasFatalFailure());
    std::string output = admin.output();
    EXPECT_EQ(output.find("Console mode"), std::string::npos) << output;
    EXPECT_NE(output.find("QuillaroAdmin -console  to run as a console application\n\nStartServiceCtrlDispatcher being "
                          "called.\nThis may take several seconds.  Please wait.\n"),
              std::string::npos)
        << output;
    // STOP is SIGTERM; an orderly stop ends the service process with 0.
    EXPECT_EQ(admin.stop(SIGTERM, kAdminStopMs), std::optional<int>(0)) << describe();
}

TEST_F(AdminServer, ATakenAdminPortEndsTheRunWith100InConsoleAndServiceMode) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_TRUE(writeServerXml(ntohs(a.sin_port)));
    // A failed start is not reported as a clean stop, in the console or as a service.
    for (const char* option : {"-console", "service"}) {
        SCOPED_TRACE(option);
        ASSERT_TRUE(admin.spawn({option}));
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAdminStartMs);
        while (admin.running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(admin.stop(SIGKILL, 1000), std::optional<int>(100)) << describe();
        EXPECT_TRUE(admin.waitForLog("Server initialization failed; service will be stopped.", 1000)) << describe();
        EXPECT_TRUE(admin.waitForLog("Server aborted.", 1000)) << describe();
    }
    ::close(fd);
}

TEST_F(AdminServer, HelpInstallAndRemoveOptions) {
    ASSERT_TRUE(install.makeDir("admin-cwd"));
    const std::string usage = "Starts Sparq Realtime Service\n\nQuillaroAdmin [-install] | [-remove] | [-console] | "
                              "[-help]\n-install   Registers service with Service Control Manager.\n-remove    "
                              "Unregisters service from Service Control Manager.\n-console   Run the application in "
                              "console mode.\n-help      Display this message. Try -help <cmd name> for command "
                              "details.\n";
    const std::string remove =
        "-remove    Unregisters service from Service Control Manager.\n\nQuillaroAdmin -remove\n\n";
    struct Case {
        const char* options;
        std::string output;
    };
    const Case cases[] = {
        {"-help remove", remove},
        {"-help REMOVE", remove},
        {"/? console", "-console   Run the application in console mode.\n\nQuillaroAdmin -console\n\n"},
        // The word after -help is the command name, never an option.
        {"-help -install", usage},
        {"-help", usage},
        {"-?", usage},
    };
    for (const Case& c : cases) {
        int code = -1;
        EXPECT_EQ(runOptions(c.options, &code), c.output) << c.options;
        EXPECT_EQ(code, 0) << c.options;
    }
    EXPECT_EQ(runOptions("-remove", nullptr).find("OpenService failed - "), 0u) << "nothing was installed";

    // Installed and removed in the order given.
    int code = -1;
    std::string both = runOptions("-install -remove", &code);
    EXPECT_EQ(code, 0);
    size_t installed = both.find("Quillaro Admin Service installed.");
    size_t removed = both.find("QuillaroAdmin removed.");
    EXPECT_NE(installed, std::string::npos) << both;
    EXPECT_NE(removed, std::string::npos) << both;
    EXPECT_LT(installed, removed) << both;

    EXPECT_NE(runOptions("-install", nullptr).find("Quillaro Admin Service installed."), std::string::npos);
    EXPECT_NE(runOptions("-install", nullptr).find("CreateService failed - "), std::string::npos);
    EXPECT_NE(runOptions("-remove", nullptr).find("QuillaroAdmin removed."), std::string::npos);
}

} // namespace
