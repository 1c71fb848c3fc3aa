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

class ScriptNetConnection : public ::testing::Test {
protected:
    void SetUp() override {
        std::string remoteAdaptor, callerAdaptor;
        ASSERT_NO_FATAL_FAILURE(copySample(remoteInstall, remoteAdaptor));
        ASSERT_NO_FATAL_FAILURE(copySample(callerInstall, callerAdaptor));
        ASSERT_TRUE(writeSampleApp(remoteInstall, "remote",
                                   "Client.prototype.sum = function (a, b) { return a + b; };\n"
                                   "application.onConnect = function () { return true; };\n"));
        // The caller connects out when a client names the targets, and tells that client what happened.
        ASSERT_TRUE(writeSampleApp(
            callerInstall, "caller",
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
        remote.startOverSample(remoteAdaptor, remotePort, kServerStartMs);
        ASSERT_TRUE(remote.running()) << remote.describe();
        caller.startOverSample(callerAdaptor, callerPort, kServerStartMs);
        ASSERT_TRUE(caller.running()) << caller.describe();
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
    ASSERT_TRUE(client.open(callerPort, kServerReplyMs)) << caller.describe();
    std::string target = "rtmp://127.0.0.1:" + std::to_string(remotePort) + "/remote";
    std::string closed = "rtmp://127.0.0.1:" + std::to_string(closedPort()) + "/remote";
    auto reply =
        client.connectAndWait(client.connectObject("caller"), {Amf0Value(target), Amf0Value(closed)}, kServerReplyMs);
    ASSERT_TRUE(reply && reply->infoCode() == "NetConnection.Connect.Success") << caller.describe();

    std::string report;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerReplyMs);
    while (std::chrono::steady_clock::now() < deadline) {
        double tx = client.call("report", {});
        auto answer = client.waitForResult(tx, kServerReplyMs);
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
    EXPECT_EQ(caller.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << caller.describe();
    EXPECT_EQ(remote.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << remote.describe();
}

} // namespace
