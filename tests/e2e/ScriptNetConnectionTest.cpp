// A script's NetConnection between two running servers: the caller's script connects to an application
// of the second server, calls a script method there and gets the result in its result object; a connect
// to a port where nobody listens is refused.

#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

// Generous bounds: other builds share the machine, and the sanitizer build is slow.
constexpr int kStartMs = 90000;
constexpr int kReplyMs = 30000;
constexpr int kStopMs = 120000;

const char kAdaptorXml[] = "inst/conf/_defaultRoot_/Adaptor.xml";
const char kHost[] = "inst/conf/_defaultRoot_/_defaultVHost_/";

// A loopback port with nothing listening on it.
uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

void start(TestInstallation& install, ServerProcess& server, uint16_t& port) {
    auto adaptor = install.readFile(kAdaptorXml);
    ASSERT_TRUE(adaptor);
    server.startOnFreePort(
        install.path("inst/conf/Server.xml"),
        [&](uint16_t p) { return install.writeFile(kAdaptorXml, withListenPort(*adaptor, p)); }, port, kStartMs);
    ASSERT_TRUE(server.running()) << server.describe();
}

class ScriptNetConnection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(remoteInstall.valid() && callerInstall.valid());
        ASSERT_TRUE(remoteInstall.copyTree(fs::path(QL_SOURCE_DIR) / "sample", "inst"));
        ASSERT_TRUE(callerInstall.copyTree(fs::path(QL_SOURCE_DIR) / "sample", "inst"));
        ASSERT_TRUE(remoteInstall.writeFile(std::string(kHost) + "remote/Application.xml", "<Application/>"));
        ASSERT_TRUE(remoteInstall.writeFile(std::string(kHost) + "remote/main.asc",
                                            "Client.prototype.sum = function (a, b) { return a + b; };\n"
                                            "application.onConnect = function () { return true; };\n"));
        // The caller connects out when a client names the targets, and tells that client what happened.
        ASSERT_TRUE(callerInstall.writeFile(std::string(kHost) + "caller/Application.xml", "<Application/>"));
        ASSERT_TRUE(callerInstall.writeFile(
            std::string(kHost) + "caller/main.asc",
            "var events = [];\n"
            "var nc = new NetConnection();\n"
            "nc.onStatus = function (info) {\n"
            "  events.push(info.code);\n"
            "  if (info.code == 'NetConnection.Connect.Success')\n"
            "    nc.call('sum', { onResult: function (v) { events.push('sum:' + v); } }, 2, 3);\n"
            "};\n"
            "var refused = new NetConnection();\n"
            "refused.onStatus = function (info) { events.push('refused:' + info.code); };\n"
            "application.onConnect = function (client, target, closed) {\n"
            "  client.report = function () { return events.join(','); };\n"
            "  if (target) events.push('started:' + nc.connect(target) + ':' + refused.connect(closed));\n"
            "  return true;\n"
            "};\n"));
        start(remoteInstall, remote, remotePort);
        start(callerInstall, caller, callerPort);
    }

    TestInstallation remoteInstall{"ql-ncremote"};
    TestInstallation callerInstall{"ql-nccaller"};
    ServerProcess remote{remoteInstall};
    ServerProcess caller{callerInstall};
    uint16_t remotePort = 0;
    uint16_t callerPort = 0;
};

TEST_F(ScriptNetConnection, CallsAScriptMethodOfAnotherServer) {
    RtmpTestClient client;
    ASSERT_TRUE(client.open(callerPort, kReplyMs)) << caller.describe();
    std::string target = "rtmp://127.0.0.1:" + std::to_string(remotePort) + "/remote";
    std::string closed = "rtmp://127.0.0.1:" + std::to_string(closedPort()) + "/remote";
    auto reply =
        client.connectAndWait(client.connectObject("caller"), {Amf0Value(target), Amf0Value(closed)}, kReplyMs);
    ASSERT_TRUE(reply && reply->infoCode() == "NetConnection.Connect.Success") << caller.describe();

    std::string report;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyMs);
    while (std::chrono::steady_clock::now() < deadline) {
        double tx = client.call("report", {});
        auto answer = client.waitForResult(tx, kReplyMs);
        ASSERT_TRUE(answer && answer->name == "_result") << caller.describe();
        report = answer->arg(0).stringValue;
        if (report.find("sum:") != std::string::npos && report.find("refused:") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(report.find("started:true:true"), std::string::npos) << report;
    EXPECT_NE(report.find("NetConnection.Connect.Success"), std::string::npos) << report;
    EXPECT_NE(report.find("sum:5"), std::string::npos) << report << "\n" << caller.describe();
    EXPECT_NE(report.find("refused:NetConnection.Connect.Rejected"), std::string::npos) << report;
    EXPECT_TRUE(caller.running() && remote.running());
    EXPECT_EQ(caller.stop(SIGINT, kStopMs), std::optional<int>(99)) << caller.describe();
    EXPECT_EQ(remote.stop(SIGINT, kStopMs), std::optional<int>(99)) << remote.describe();
}

} // namespace
