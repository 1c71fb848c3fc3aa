// Server-side scripts through the built program: an application's main script decides on connects, a
// script stuck in a loop is stopped by its time limit without taking the instance down, and a script that
// does not compile fails only its own application. rtmpdump is the independent client.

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

// Generous bounds: other builds share the machine, and the sanitizer build is slow.
constexpr int kStartMs = 90000;
constexpr int kReplyMs = 30000;
constexpr int kStopMs = 120000;

const char kAdaptorXml[] = "inst/conf/_defaultRoot_/Adaptor.xml";
const char kHost[] = "inst/conf/_defaultRoot_/_defaultVHost_/";

class Scripting : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install.valid());
        ASSERT_TRUE(install.copyTree(fs::path(QL_SOURCE_DIR) / "sample", "inst"));
        // The first connect loops until the one-second limit stops it, the second is refused by the
        // script, every later one is accepted.
        ASSERT_TRUE(install.writeFile(std::string(kHost) + "scripted/Application.xml",
                                      "<Application><JSEngine><MaxTimeOut>1</MaxTimeOut></JSEngine></Application>"));
        ASSERT_TRUE(install.writeFile(std::string(kHost) + "scripted/main.asc",
                                      "var connects = 0;\n"
                                      "application.onConnect = function () {\n"
                                      "  connects++;\n"
                                      "  if (connects == 1) for (;;) {}\n"
                                      "  return connects != 2;\n"
                                      "};\n"));
        ASSERT_TRUE(install.writeFile(std::string(kHost) + "broken/Application.xml", "<Application/>"));
        ASSERT_TRUE(install.writeFile(std::string(kHost) + "broken/scripts/main.asc", "var a = ;\n"));
        ASSERT_TRUE(install.writeFile(std::string(kHost) + "failing/Application.xml", "<Application/>"));
        ASSERT_TRUE(install.writeFile(std::string(kHost) + "failing/failing.js", "throw new Error('no');\n"));
        // Interval timers: a method with its arguments that clears itself after three calls, a function
        // called with `server` as this, and the forms that give no timer.
        ASSERT_TRUE(install.writeFile(std::string(kHost) + "timers/Application.xml", "<Application/>"));
        ASSERT_TRUE(install.writeFile(
            std::string(kHost) + "timers/main.asc",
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
        auto adaptor = install.readFile(kAdaptorXml);
        ASSERT_TRUE(adaptor);
        server.startOnFreePort(
            install.path("inst/conf/Server.xml"),
            [&](uint16_t p) { return install.writeFile(kAdaptorXml, withListenPort(*adaptor, p)); }, port, kStartMs);
        ASSERT_TRUE(server.running()) << server.describe();
    }

    std::string connectCode(const std::string& app) {
        RtmpTestClient client;
        if (!client.open(port, kReplyMs))
            return "no connection";
        auto reply = client.connectAndWait(app, kReplyMs);
        return reply ? reply->infoCode() : "no answer";
    }

    TestInstallation install{"ql-script"};
    ServerProcess server{install};
    uint16_t port = 0;
};

TEST_F(Scripting, TheScriptDecidesOnConnectsAndSurvivesAnEndlessLoop) {
    EXPECT_EQ(connectCode("scripted"), "NetConnection.Connect.Rejected") << server.describe();
    EXPECT_EQ(connectCode("scripted"), "NetConnection.Connect.Rejected") << server.describe();
    std::string out =
        runCommand("timeout 60 rtmpdump -V --live --timeout 10 --stop 1 -r rtmp://127.0.0.1:" + std::to_string(port) +
                   "/scripted -y nothing -o /dev/null");
    EXPECT_NE(out.find("NetConnection.Connect.Success"), std::string::npos) << out << "\n" << server.describe();
    EXPECT_TRUE(server.running()) << server.describe();
    // The scripted instance is shut down with the server, which still ends in order.
    EXPECT_EQ(server.stop(SIGINT, kStopMs), std::optional<int>(99)) << server.describe();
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

} // namespace
