// Server-side scripts through the built program: an application's main script decides on connects, a
// script stuck in a loop is stopped by its time limit without taking the instance down, and a script that
// does not compile fails only its own application. rtmpdump is the independent client.

#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/SharedObjectWire.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

class Scripting : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(copySample(install, sampleAdaptor));
        // The first connect loops until the one-second limit stops it, the second is refused by the
        // script, every later one is accepted.
        ASSERT_TRUE(install.writeFile(std::string(kSampleHost) + "scripted/Application.xml",
                                      "<Application><JSEngine><MaxTimeOut>1</MaxTimeOut></JSEngine></Application>"));
        ASSERT_TRUE(install.writeFile(std::string(kSampleHost) + "scripted/main.asc",
                                      "var connects = 0;\n"
                                      "application.onConnect = function () {\n"
                                      "  connects++;\n"
                                      "  if (connects == 1) for (;;) {}\n"
                                      "  return connects != 2;\n"
                                      "};\n"));
        ASSERT_TRUE(install.writeFile(std::string(kSampleHost) + "broken/Application.xml", "<Application/>"));
        ASSERT_TRUE(install.writeFile(std::string(kSampleHost) + "broken/scripts/main.asc", "var a = ;\n"));
        ASSERT_TRUE(install.writeFile(std::string(kSampleHost) + "failing/Application.xml", "<Application/>"));
        ASSERT_TRUE(install.writeFile(std::string(kSampleHost) + "failing/failing.js", "throw new Error('no');\n"));
        // Interval timers: a method with its arguments that clears itself after three calls, a function
        // called with `server` as this, and the forms that give no timer.
        ASSERT_TRUE(writeSampleApp(
            install, "timers",
            "var ticks = 0, calls = 0, ok = true;\n"
            "var obj = { m: function (a, b) {\n"
            "  if (this !== obj || a !== 'a' || b !== 2) ok = false;\n"
            "  if (++calls == 3) { clearInterval(id); clearInterval(String(id)); }\n"
            "} };\n"
            "var id = setInterval(obj, 'm', 20, 'a', 2);\n"
            "setInterval(function () { if (this === server) ticks++; }, 20);\n"
            "var refused = setInterval(function () {}, 0) == -1 && setInterval(function () {}, -5) == -1 &&\n"
            "  setInterval(function () {}) == -1 && setInterval('x', 100) == -1 &&\n"
            "  setInterval(obj, 'missing', 100) == -1 && id > 0;\n"
            "application.onConnect = function () { return refused && ok && ticks >= 3 && calls == 3; };\n"));
        // Client objects: the script holds, refuses or accepts a connect by its first argument, and gives
        // the client methods to call, one of which calls the client back.
        ASSERT_TRUE(writeSampleApp(
            install, "clients",
            "var answer = null;\n"
            "Client.prototype.sum = function (a, b) { return a + b; };\n"
            "application.onConnect = function (client, mode) {\n"
            "  client.readAccess = 5;\n"
            "  client.readAccess = 'a;b';\n"
            "  client.svc = { echo: function (v) { return this === client.svc ? v : 'wrong this'; } };\n"
            "  client.fail = function () { throw new Error('boom'); };\n"
            "  client.info = function () {\n"
            "    return this.ip + '|' + this.readAccess + '|' + this.writeAccess + '|' +\n"
            "      application.clients.length + '|' + (application.clients[0] === this);\n"
            "  };\n"
            "  client.ask = function () {\n"
            "    return this.call('question', { onResult: function (v) { answer = v; } }, 5);\n"
            "  };\n"
            "  client.answer = function () { return answer; };\n"
            "  client.clear = function (path) { return application.clearSharedObjects(path); };\n"
            "  if (mode == 'hold') {\n"
            "    var id = setInterval(function () {\n"
            "      clearInterval(id);\n"
            "      application.acceptConnection(client);\n"
            "      application.acceptConnection(client);\n"
            "    }, 100);\n"
            "    return;\n"
            "  }\n"
            "  if (mode == 'reject') { application.rejectConnection(client, { reason: 'full' }); return null; }\n"
            "  return mode != 'refuse';\n"
            "};\n"));
        // Accepts every client; counts the calls of a shared object's send handler.
        ASSERT_TRUE(writeSampleApp(install, "heavy",
                                   "var sends = 0;\n"
                                   "var room = SharedObject.get('room');\n"
                                   "room.msg = function () { sends++; };\n"
                                   "Client.prototype.count = function () { return arguments.length; };\n"
                                   "Client.prototype.sends = function () { return sends; };\n"
                                   "application.onConnect = function (c) { return true; };\n"));
        server.startOverSample(sampleAdaptor, port, kServerStartMs);
        ASSERT_TRUE(server.running()) << server.describe();
    }

    std::string connectCode(const std::string& app) {
        RtmpTestClient client;
        if (!client.open(port, kServerReplyMs))
            return "no connection";
        auto reply = client.connectAndWait(app, kServerReplyMs);
        return reply ? reply->infoCode() : "no answer";
    }

    TestInstallation install{"ql-script"};
    ServerProcess server{install};
    uint16_t port = 0;
    std::string sampleAdaptor;
};

TEST_F(Scripting, TheScriptDecidesOnConnectsAndSurvivesAnEndlessLoop) {
    EXPECT_EQ(connectCode("scripted"), "NetConnection.Connect.Rejected") << server.describe();
    EXPECT_EQ(connectCode("scripted"), "NetConnection.Connect.Rejected") << server.describe();
    std::string out = runCommand("timeout -k 5 60 rtmpdump -V --live --timeout 10 --stop 1 -r rtmp://127.0.0.1:" +
                                 std::to_string(port) + "/scripted -y nothing -o /dev/null");
    EXPECT_NE(out.find("NetConnection.Connect.Success"), std::string::npos) << out << "\n" << server.describe();
    EXPECT_TRUE(server.running()) << server.describe();
    // The scripted instance is shut down with the server, which still ends in order.
    EXPECT_EQ(server.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << server.describe();
}

TEST_F(Scripting, AScriptThatDoesNotCompileFailsOnlyItsApplication) {
    EXPECT_NE(connectCode("broken"), "NetConnection.Connect.Success") << server.describe();
    // A main script that fails while it runs halts its engine: every connect is refused.
    EXPECT_EQ(connectCode("failing"), "NetConnection.Connect.Rejected") << server.describe();
    EXPECT_EQ(connectCode("failing"), "NetConnection.Connect.Rejected") << server.describe();
    EXPECT_EQ(connectCode("live"), "NetConnection.Connect.Success") << server.describe();
    EXPECT_TRUE(server.running()) << server.describe();
}

TEST_F(Scripting, IntervalTimersFireUntilCleared) {
    // Connects are refused until the timers have done their work; then they are accepted for good.
    std::string code;
    for (int attempt = 0; attempt < 300 && code != "NetConnection.Connect.Success"; ++attempt) {
        code = connectCode("timers");
        if (code != "NetConnection.Connect.Success")
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(code, "NetConnection.Connect.Success") << server.describe();
    // The cleared timer stays cleared: three calls, not more.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(connectCode("timers"), "NetConnection.Connect.Success") << server.describe();
}

// Connects to the clients application with a mode as the first connect argument.
std::optional<RtmpCommand> connectClients(RtmpTestClient& client, uint16_t port, const std::string& mode) {
    if (!client.open(port, kServerReplyMs))
        return std::nullopt;
    return client.connectAndWait(client.connectObject("clients"), {Amf0Value(mode)}, kServerReplyMs);
}

TEST_F(Scripting, TheScriptAcceptsRejectsOrHoldsAClient) {
    struct Case {
        const char* mode;
        const char* code;
    } cases[] = {
        {"accept", "NetConnection.Connect.Success"},
        {"refuse", "NetConnection.Connect.Rejected"},
        {"reject", "NetConnection.Connect.Rejected"},
        // Held by onConnect, accepted later from an interval.
        {"hold", "NetConnection.Connect.Success"},
    };
    for (const Case& c : cases) {
        RtmpTestClient client;
        auto reply = connectClients(client, port, c.mode);
        ASSERT_TRUE(reply) << c.mode << "\n" << server.describe();
        EXPECT_EQ(reply->infoCode(), c.code) << c.mode;
        if (std::string(c.mode) == "reject") {
            EXPECT_EQ(reply->arg(0)["application"].stringAt("reason"), "full");
        }
        if (std::string(c.mode) == "refuse") {
            EXPECT_EQ(reply->arg(0)["application"].type, Amf0Type::Boolean);
            EXPECT_FALSE(reply->arg(0)["application"].booleanValue);
        }
    }
}

TEST_F(Scripting, ClientsCallScriptMethodsButNoNatives) {
    RtmpTestClient client;
    auto reply = connectClients(client, port, "accept");
    ASSERT_TRUE(reply && reply->infoCode() == "NetConnection.Connect.Success") << server.describe();
    struct Case {
        const char* method;
        std::vector<Amf0Value> args;
        const char* reply; // _result or _error
    } cases[] = {
        {"sum", {Amf0Value(2.0), Amf0Value(3.0)}, "_result"},
        {"svc.echo", {Amf0Value("x")}, "_result"},
        {"svc/echo", {Amf0Value("x")}, "_result"},
        {"info", {}, "_result"},
        {"@getClientID", {}, "_result"},
        {"clear", {Amf0Value("/")}, "_result"},
        {"fail", {}, "_error"},
        {"missing", {}, "_error"},
        {"svc.missing", {}, "_error"},
        {"/x", {}, "_error"},
        {"call", {}, "_error"},
        {"CALL", {}, "_error"},
        {"@GETCLIENTID", {}, "_error"},
        // Natives of the Client class and the engine's built-ins are not for remote callers.
        {"ping", {}, "_error"},
        {"setBandwidthLimit", {Amf0Value(1.0), Amf0Value(1.0)}, "_error"},
        {"hasOwnProperty", {Amf0Value("x")}, "_error"},
    };
    for (const Case& c : cases) {
        double tx = client.call(c.method, c.args);
        auto answer = client.waitForResult(tx, kServerReplyMs);
        ASSERT_TRUE(answer) << c.method << "\n" << server.describe();
        EXPECT_EQ(answer->name, c.reply) << c.method << ": " << answer->describe();
        if (answer->name == "_error") {
            EXPECT_EQ(answer->infoCode(), "NetConnection.Call.Failed") << c.method;
        }
        std::string method = c.method;
        if (method == "sum") {
            EXPECT_EQ(answer->arg(0).numberValue, 5.0);
        }
        if (method == "svc.echo" || method == "svc/echo") {
            EXPECT_EQ(answer->arg(0).stringValue, "x");
        }
        if (method == "info") {
            EXPECT_EQ(answer->arg(0).stringValue, "127.0.0.1|a;b|/|1|true");
        }
        if (method == "clear") {
            EXPECT_EQ(answer->arg(0).type, Amf0Type::Boolean);
        }
        if (method == "@getClientID") {
            EXPECT_GT(answer->arg(0).numberValue, 0.0);
        }
    }
    // Without a transaction id a failed call comes back as a status.
    client.sendCommand("missing", 0, Amf0Value::null(), {});
    EXPECT_TRUE(client.waitForStatus("NetConnection.Call.Failed", kServerReplyMs)) << server.describe();
}

TEST_F(Scripting, TheScriptCallsTheClientAndGetsItsAnswer) {
    RtmpTestClient client;
    auto reply = connectClients(client, port, "accept");
    ASSERT_TRUE(reply && reply->infoCode() == "NetConnection.Connect.Success") << server.describe();
    double tx = client.call("ask");
    auto asked = client.waitForResult(tx, kServerReplyMs);
    ASSERT_TRUE(asked) << server.describe();
    EXPECT_TRUE(asked->arg(0).booleanValue);
    auto question = client.waitForCommand("question", kServerReplyMs);
    ASSERT_TRUE(question) << server.describe();
    EXPECT_NE(question->transactionId, 0.0);
    EXPECT_EQ(question->arg(0).numberValue, 5.0);
    client.sendCommand("_result", question->transactionId, Amf0Value::null(), {Amf0Value(10.0)});
    double got = 0;
    for (int attempt = 0; attempt < 100 && got != 10.0; ++attempt) {
        auto answer = client.waitForResult(client.call("answer"), kServerReplyMs);
        ASSERT_TRUE(answer) << server.describe();
        got = answer->arg(0).numberValue;
        if (got != 10.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(got, 10.0);
}

// 60000 empty objects: a 240 KB message inside every protocol bound, whose values would take more of the
// script heap (1 MB by default) than one message may. Its connect, its call and its shared-object message
// are each refused for the sender alone; the instance keeps serving the others and takes new clients.
TEST_F(Scripting, AMessageTheScriptHeapCannotHoldIsRefusedForItsSenderAlone) {
    const std::vector<Amf0Value> heavy(60000, Amf0Value::object({}));
    auto connectHeavy = [&](RtmpTestClient& client) {
        return client.open(port, kServerReplyMs) && [&] {
            auto reply = client.connectAndWait("heavy", kServerReplyMs);
            return reply && reply->infoCode() == "NetConnection.Connect.Success";
        }();
    };
    auto useRoom = [&](RtmpTestClient& client) {
        return client.sendSharedObject(SoMessage{"room", 0, 0, 0, {SoEvent::of(SoEventType::Use)}}.encode()) &&
               waitForSoMessage(
                   client, "room", [](const SoMessage& m) { return m.find(SoEventType::UseSuccess) != nullptr; },
                   kServerReplyMs);
    };
    auto sendEvent = [](const std::vector<Amf0Value>& args) {
        SoEvent event{SoEventType::Send, {}};
        amf0Encode(Amf0Value("msg"), event.payload);
        for (const Amf0Value& arg : args)
            amf0Encode(arg, event.payload);
        return SoMessage{"room", 0, 0, 0, {event}}.encode();
    };

    RtmpTestClient before;
    ASSERT_TRUE(connectHeavy(before)) << server.describe();
    ASSERT_TRUE(useRoom(before)) << before.lastError() << "\n" << server.describe();
    auto answer = [&](const std::string& method) {
        auto result = before.waitForResult(before.call(method, {Amf0Value(1.0), Amf0Value(2.0)}), kServerReplyMs);
        return result && result->name == "_result" ? result->arg(0).numberValue : -1.0;
    };
    ASSERT_EQ(answer("count"), 2.0) << server.describe();

    {
        RtmpTestClient sender;
        ASSERT_TRUE(sender.open(port, kServerReplyMs));
        auto reply = sender.connectAndWait(sender.connectObject("heavy"), heavy, kServerReplyMs);
        EXPECT_TRUE(!reply || reply->infoCode() == "NetConnection.Connect.Rejected") << reply->describe() << "\n"
                                                                                     << server.describe();
        EXPECT_EQ(answer("count"), 2.0) << "after the connect\n" << server.describe();
    }
    {
        RtmpTestClient sender;
        ASSERT_TRUE(connectHeavy(sender)) << server.describe();
        sender.call("count", heavy);
        EXPECT_TRUE(sender.waitForClose(kServerReplyMs)) << server.describe();
        EXPECT_EQ(answer("count"), 2.0) << "after the call\n" << server.describe();
    }
    {
        RtmpTestClient sender;
        ASSERT_TRUE(connectHeavy(sender)) << server.describe();
        ASSERT_TRUE(useRoom(sender)) << sender.lastError() << "\n" << server.describe();
        ASSERT_TRUE(sender.sendSharedObject(sendEvent(heavy)));
        // The object passed it on to its other subscriber: the script's copy has had it too.
        ASSERT_TRUE(waitForSoMessage(
            before, "room", [](const SoMessage& m) { return m.find(SoEventType::Send) != nullptr; }, kServerReplyMs))
            << before.lastError() << "\n"
            << server.describe();
        // The small message sent after it is handled; the heavy one never reached the handler.
        ASSERT_TRUE(before.sendSharedObject(sendEvent({Amf0Value(1.0)})));
        double sends = 0;
        for (int attempt = 0; attempt < 200 && sends < 1; ++attempt) {
            sends = answer("sends");
            if (sends < 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(sends, 1.0) << server.describe();
    }
    EXPECT_EQ(connectCode("heavy"), "NetConnection.Connect.Success") << server.describe();
    EXPECT_EQ(answer("count"), 2.0) << server.describe();
    EXPECT_EQ(server.eventLog().find("out of memory"), std::string::npos) << server.describe();
    EXPECT_TRUE(server.running()) << server.describe();
}

} // namespace
