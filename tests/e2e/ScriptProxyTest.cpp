// application.registerProxy through the built program: a client's call of a registered name reaches
// another application of the same server (over the script's NetConnection) or another client as the
// remote name, and the answer comes back under the caller's own transaction id; the remote application
// calls back over that connection too, also through the proxies. A proxy that can no longer carry calls
// answers with an error once and is then forgotten.

#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

class ScriptProxy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(copySample(install, sampleAdaptor));
        ASSERT_TRUE(writeSampleApp(install, "backend",
                                   "var report = [];\n"
                                   "Client.prototype.remoteSum = function (a, b) { return a + b; };\n"
                                   "Client.prototype.report = function () { return report.join(); };\n"
                                   // The front's link calls hello; the backend calls back over it.
                                   "Client.prototype.hello = function () {\n"
                                   "  this.call('greet', { onResult: function (v) { report.push(v); } }, 'x');\n"
                                   "  this.call('twice', { onResult: function (v) { report.push('twice:' + v); } },"
                                   " 2, 3);\n"
                                   "};\n"
                                   "application.onConnect = function () { return true; };\n"));
        // The front connects to the backend when a client names it, and registers two proxies: "sum" to
        // the backend's remoteSum, "ask" to the client that connects as the worker. "ask" also exists
        // locally, for when no proxy takes it.
        ASSERT_TRUE(writeSampleApp(install, "front",
                                   "var nc = new NetConnection(), ready = false, workerGone = false;\n"
                                   "nc.greet = function (v) { return 'hi ' + v; };\n"
                                   "nc.onStatus = function (info) {\n"
                                   "  if (info.code != 'NetConnection.Connect.Success') return;\n"
                                   "  ready = application.registerProxy('sum', nc, 'remoteSum') &&\n"
                                   "    application.registerProxy('twice', nc, 'remoteSum');\n"
                                   "  nc.call('hello', null);\n"
                                   "};\n"
                                   "Client.prototype.ask = function () { return 'local'; };\n"
                                   "Client.prototype.state = function () {\n"
                                   "  return (ready ? 'ready' : '') + (workerGone ? ',gone' : '');\n"
                                   "};\n"
                                   "application.onConnect = function (client, role, target) {\n"
                                   "  client.role = role;\n"
                                   "  if (role == 'worker') application.registerProxy('ask', client, 'answer');\n"
                                   "  if (target) nc.connect(target);\n"
                                   "  return true;\n"
                                   "};\n"
                                   "application.onDisconnect = function (client) {\n"
                                   "  if (client.role == 'worker') workerGone = true;\n"
                                   "};\n"));
        server.startOverSample(sampleAdaptor, port, kServerStartMs);
        ASSERT_TRUE(server.running()) << server.describe();
    }
    void TearDown() override {
        if (server.running()) {
            EXPECT_EQ(server.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << server.describe();
        }
    }

    void open(RtmpTestClient& client, const std::vector<Amf0Value>& args) {
        ASSERT_TRUE(client.open(port, kServerReplyMs)) << server.describe();
        auto reply = client.connectAndWait(client.connectObject("front"), args, kServerReplyMs);
        ASSERT_TRUE(reply && reply->infoCode() == "NetConnection.Connect.Success") << server.describe();
    }
    // Polls the front's state until it holds the text.
    bool waitForState(RtmpTestClient& client, const std::string& part) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerReplyMs);
        while (std::chrono::steady_clock::now() < deadline) {
            auto answer = client.waitForResult(client.call("state", {}), kServerReplyMs);
            if (answer && answer->name == "_result" && answer->arg(0).stringValue.find(part) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    TestInstallation install{"ql-proxy"};
    ServerProcess server{install};
    uint16_t port = 0;
    std::string sampleAdaptor;
};

TEST_F(ScriptProxy, ACallReachesAnotherApplicationAsTheRemoteNameAndItsAnswerComesBack) {
    RtmpTestClient client;
    std::string target = "rtmp://127.0.0.1:" + std::to_string(port) + "/backend";
    open(client, {Amf0Value("user"), Amf0Value(target)});
    ASSERT_TRUE(waitForState(client, "ready")) << server.describe();

    ASSERT_EQ(client.sendCommand("sum", 7, Amf0Value::null(), {Amf0Value(2), Amf0Value(3)}), 7);
    auto answer = client.waitForResult(7, kServerReplyMs);
    ASSERT_TRUE(answer) << server.describe();
    EXPECT_EQ(answer->name, "_result") << answer->describe();
    EXPECT_EQ(answer->arg(0).numberValue, 5) << answer->describe();
    // The same again with another id: each answer finds its own caller's transaction.
    ASSERT_EQ(client.sendCommand("sum", 12, Amf0Value::null(), {Amf0Value(20), Amf0Value(22)}), 12);
    answer = client.waitForResult(12, kServerReplyMs);
    ASSERT_TRUE(answer && answer->name == "_result") << server.describe();
    EXPECT_EQ(answer->arg(0).numberValue, 42);
}

// The backend calls the front over the front's own connection: a method of the NetConnection object, and
// a name the front registered as a proxy, which goes back to the backend as remoteSum.
TEST_F(ScriptProxy, TheRemoteServerCallsTheConnectionAndThroughItsProxies) {
    RtmpTestClient client, viewer;
    std::string target = "rtmp://127.0.0.1:" + std::to_string(port) + "/backend";
    open(client, {Amf0Value("user"), Amf0Value(target)});
    ASSERT_TRUE(viewer.open(port, kServerReplyMs)) << server.describe();
    auto reply = viewer.connectAndWait("backend", kServerReplyMs);
    ASSERT_TRUE(reply && reply->infoCode() == "NetConnection.Connect.Success") << server.describe();
    std::string report;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerReplyMs);
    while (std::chrono::steady_clock::now() < deadline) {
        auto answer = viewer.waitForResult(viewer.call("report", {}), kServerReplyMs);
        ASSERT_TRUE(answer && answer->name == "_result") << server.describe();
        report = answer->arg(0).stringValue;
        if (report.find("hi x") != std::string::npos && report.find("twice:") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(report.find("hi x"), std::string::npos) << report << "\n" << server.describe();
    EXPECT_NE(report.find("twice:5"), std::string::npos) << report << "\n" << server.describe();
}

TEST_F(ScriptProxy, ACallReachesAnotherClientUntilItLeaves) {
    RtmpTestClient worker, user;
    open(worker, {Amf0Value("worker")});
    open(user, {Amf0Value("user")});

    ASSERT_EQ(user.sendCommand("ask", 9, Amf0Value::null(), {Amf0Value("q")}), 9);
    auto call = worker.waitForCommand("answer", kServerReplyMs);
    ASSERT_TRUE(call) << server.describe();
    EXPECT_NE(call->transactionId, 0);
    EXPECT_EQ(call->arg(0).stringValue, "q");
    worker.sendCommand("_result", call->transactionId, Amf0Value::null(), {Amf0Value("reply:q")});
    auto answer = user.waitForResult(9, kServerReplyMs);
    ASSERT_TRUE(answer) << server.describe();
    EXPECT_EQ(answer->name, "_result");
    EXPECT_EQ(answer->arg(0).stringValue, "reply:q");

    worker.close();
    ASSERT_TRUE(waitForState(user, "gone")) << server.describe();
    ASSERT_EQ(user.sendCommand("ask", 10, Amf0Value::null(), {}), 10);
    answer = user.waitForResult(10, kServerReplyMs);
    ASSERT_TRUE(answer) << server.describe();
    EXPECT_EQ(answer->name, "_error");
    const Amf0Value* description = answer->arg(0).find("description");
    ASSERT_TRUE(description);
    EXPECT_EQ(description->stringValue, "Invalid proxy object; connection may be lost (ask).");
    // The proxy is gone: the name is the script's own again.
    ASSERT_EQ(user.sendCommand("ask", 11, Amf0Value::null(), {}), 11);
    answer = user.waitForResult(11, kServerReplyMs);
    ASSERT_TRUE(answer && answer->name == "_result") << server.describe();
    EXPECT_EQ(answer->arg(0).stringValue, "local");
}

// A worker that never answers: the calls waiting for it are bounded, the one beyond is refused at once,
// and the proxy itself stays.
TEST_F(ScriptProxy, CallsWaitingForAnAnswerAreBoundedAndTheProxyStays) {
    RtmpTestClient worker, user;
    open(worker, {Amf0Value("worker")});
    open(user, {Amf0Value("user")});
    constexpr int kBound = 1024; // the server's bound on unanswered forwarded calls of one target
    for (int i = 0; i <= kBound; ++i)
        ASSERT_EQ(user.sendCommand("ask", 100 + i, Amf0Value::null(), {Amf0Value(i)}), 100 + i);
    auto refused = user.waitForResult(100 + kBound, kServerReplyMs);
    ASSERT_TRUE(refused) << server.describe();
    EXPECT_EQ(refused->name, "_error");
    EXPECT_EQ(refused->infoCode(), "NetConnection.Call.Failed") << refused->describe();

    // The first call is answered; that makes room, and the proxy still carries calls.
    auto first = worker.waitForCommand("answer", kServerReplyMs);
    ASSERT_TRUE(first) << server.describe();
    EXPECT_EQ(first->arg(0).numberValue, 0);
    worker.sendCommand("_result", first->transactionId, Amf0Value::null(), {Amf0Value("one")});
    auto answer = user.waitForResult(100, kServerReplyMs);
    ASSERT_TRUE(answer && answer->name == "_result") << server.describe();
    EXPECT_EQ(answer->arg(0).stringValue, "one");
    ASSERT_EQ(user.sendCommand("ask", 5000, Amf0Value::null(), {Amf0Value("again")}), 5000);
    auto again = worker.waitForCommand(
        [](const RtmpCommand& c) { return c.name == "answer" && c.arg(0).stringValue == "again"; }, kServerReplyMs);
    EXPECT_TRUE(again) << server.describe();
}

} // namespace
