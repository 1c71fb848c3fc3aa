// A script's NetConnection between two running servers: the caller's script connects to an application
// of the second server, calls a script method there and gets the result in its result object; a connect
// to a port where nobody listens is refused. A script Stream playing a live stream of the second server
// hears that stream's statuses itself; a link the second server ends leaves the NetConnection closed.

#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

class ScriptNetConnection : public ::testing::Test {
protected:
    void SetUp() override {
        std::string remoteAdaptor, callerAdaptor;
        ASSERT_NO_FATAL_FAILURE(copySample(remoteInstall, remoteAdaptor));
        ASSERT_NO_FATAL_FAILURE(copySample(callerInstall, callerAdaptor));
        ASSERT_TRUE(writeSampleApp(remoteInstall, "remote",
                                   "Client.prototype.sum = function (a, b) { return a + b; };\n"
                                   "Client.prototype.leave = function () { application.disconnect(this); };\n"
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
            // A stream of the remote server played into the script's stream "out" over a link of its own.
            "var out = Stream.get('out'), link = new NetConnection();\n"
            "out.onStatus = function (info) { events.push('out:' + info.code); };\n"
            "link.onStatus = function (info) {\n"
            "  events.push('link:' + info.code);\n"
            "  if (info.code == 'NetConnection.Connect.Success')\n"
            "    events.push('play:' + out.play(link.wanted, -1, -1, true, link));\n"
            "};\n"
            "application.onConnect = function (client, target, closed) {\n"
            "  client.report = function () { return events.join(','); };\n"
            "  client.playRemote = function (uri, name) { link.wanted = name; return link.connect(uri); };\n"
            "  client.leaveRemote = function () { return nc.call('leave', null); };\n"
            "  client.state = function () { return nc.isConnected + ':' + nc.call('sum', null, 1, 1); };\n"
            "  if (target) events.push('started:' + nc.connect(target) + ':' + refused.connect(closed));\n"
            "  return true;\n"
            "};\n"));
        remote.startOverSample(remoteAdaptor, remotePort, kServerStartMs);
        ASSERT_TRUE(remote.running()) << remote.describe();
        caller.startOverSample(callerAdaptor, callerPort, kServerStartMs);
        ASSERT_TRUE(caller.running()) << caller.describe();
    }

    // A client of the caller's application, which starts the script's connection to the remote one.
    void openCaller(RtmpTestClient& client) {
        ASSERT_TRUE(client.open(callerPort, kServerReplyMs)) << caller.describe();
        std::string target = "rtmp://127.0.0.1:" + std::to_string(remotePort) + "/remote";
        std::string closed = "rtmp://127.0.0.1:" + std::to_string(closed_.port()) + "/remote";
        auto reply = client.connectAndWait(client.connectObject("caller"), {Amf0Value(target), Amf0Value(closed)},
                                           kServerReplyMs);
        ASSERT_TRUE(reply && reply->infoCode() == "NetConnection.Connect.Success") << caller.describe();
    }
    // Calls the caller's script method and returns its text.
    std::string ask(RtmpTestClient& client, const std::string& method, const std::vector<Amf0Value>& args = {}) {
        double tx = client.call(method, args);
        auto answer = client.waitForResult(tx, kServerReplyMs);
        if (!answer || answer->name != "_result")
            return "<no answer>";
        const Amf0Value& value = answer->arg(0);
        if (value.type == Amf0Type::Boolean)
            return value.booleanValue ? "true" : "false";
        return value.stringValue;
    }
    // Polls the script's report until it holds every one of the texts; the last report.
    std::string waitForReport(RtmpTestClient& client, const std::vector<std::string>& texts) {
        return readUntilAll([&] { return ask(client, "report"); }, texts, kServerReplyMs);
    }
    void stopBoth() {
        EXPECT_TRUE(caller.running() && remote.running());
        EXPECT_EQ(caller.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << caller.describe();
        EXPECT_EQ(remote.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << remote.describe();
    }

    TestInstallation remoteInstall{"ql-ncremote"};
    TestInstallation callerInstall{"ql-nccaller"};
    ServerProcess remote{remoteInstall};
    ServerProcess caller{callerInstall};
    uint16_t remotePort = 0;
    uint16_t callerPort = 0;
    // Where the script's second connection is refused: held for the whole test, so nothing else answers there.
    RefusedPort closed_;
};

TEST_F(ScriptNetConnection, CallsAScriptMethodOfAnotherServer) {
    RtmpTestClient client;
    ASSERT_NO_FATAL_FAILURE(openCaller(client));
    std::string report = waitForReport(client, {"sum:", "refused:"});
    EXPECT_NE(report.find("started:true:true"), std::string::npos) << report;
    EXPECT_NE(report.find("NetConnection.Connect.Success"), std::string::npos) << report;
    EXPECT_NE(report.find("sum:5"), std::string::npos) << report << "\n" << caller.describe();
    EXPECT_NE(report.find("refused:NetConnection.Connect.Rejected"), std::string::npos) << report;
    stopBoth();
}

TEST_F(ScriptNetConnection, ARemoteStreamsStatusesReachTheScriptStreamThatPlaysIt) {
    RtmpTestClient publisher;
    ASSERT_TRUE(publisher.open(remotePort, kServerReplyMs)) << remote.describe();
    auto accepted = publisher.connectAndWait("remote", kServerReplyMs);
    ASSERT_TRUE(accepted && accepted->infoCode() == "NetConnection.Connect.Success") << remote.describe();
    int published = publisher.createStream(kServerReplyMs);
    ASSERT_GT(published, 0);
    ASSERT_TRUE(publisher.publish(uint32_t(published), "cam", "live"));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start", kServerReplyMs)) << publisher.lastError();

    RtmpTestClient client;
    ASSERT_NO_FATAL_FAILURE(openCaller(client));
    std::string uri = "rtmp://127.0.0.1:" + std::to_string(remotePort) + "/remote";
    ASSERT_EQ(ask(client, "playRemote", {Amf0Value(uri), Amf0Value("cam")}), "true") << caller.describe();
    std::string report = waitForReport(client, {"play:true", "out:NetStream.Play.Start"});
    EXPECT_NE(report.find("out:NetStream.Play.Start"), std::string::npos) << report << "\n" << caller.describe();

    // The publisher's end reaches the playing stream too, and none of it the connection.
    ASSERT_TRUE(publisher.closeStream(uint32_t(published)));
    report = waitForReport(client, {"out:NetStream.Play.UnpublishNotify"});
    EXPECT_NE(report.find("out:NetStream.Play.UnpublishNotify"), std::string::npos) << report;
    EXPECT_EQ(report.find("link:NetStream"), std::string::npos) << report;
    EXPECT_NE(report.find("link:NetConnection.Connect.Success"), std::string::npos) << report;
    stopBoth();
}

TEST_F(ScriptNetConnection, ALinkTheRemoteServerEndsLeavesTheConnectionClosed) {
    RtmpTestClient client;
    ASSERT_NO_FATAL_FAILURE(openCaller(client));
    std::string report = waitForReport(client, {"sum:5"});
    ASSERT_NE(report.find("sum:5"), std::string::npos) << report << "\n" << caller.describe();
    EXPECT_EQ(ask(client, "state"), "true:true");

    // The remote server drops the link after its answer: the script hears of it, and the connection no
    // longer carries calls.
    EXPECT_EQ(ask(client, "leaveRemote"), "true");
    report = waitForReport(client, {"NetConnection.Connect.Closed"});
    EXPECT_NE(report.find("NetConnection.Connect.Closed"), std::string::npos) << report << "\n" << caller.describe();
    EXPECT_EQ(ask(client, "state"), "false:false") << caller.describe();
    stopBoth();
}

} // namespace
