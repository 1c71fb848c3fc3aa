// A script with two SharedObject objects of one shared object, through the built program: what the script
// changes reaches the subscribed client as a change with a new version, but neither script object's onSync,
// while a client's change reaches both onSync handlers.

#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/SharedObjectWire.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

class ScriptSharedObject : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(copySample(install, sampleAdaptor));
        ASSERT_TRUE(writeSampleApp(
            install, "twins",
            "var log = [];\n"
            "function listen(so, tag) {\n"
            "  so.onSync = function (list) {\n"
            "    for (var i = 0; i < list.length; i++) log.push(tag + ':' + list[i].code + ':' + list[i].name);\n"
            "  };\n"
            "}\n"
            "var a = SharedObject.get('twin'), b = SharedObject.get('twin');\n"
            "listen(a, 'a');\n"
            "listen(b, 'b');\n"
            "application.onConnect = function (client) {\n"
            "  client.set = function (name, value) { return a.setProperty(name, value) && b.getProperty(name); };\n"
            "  client.log = function () { return log.slice().sort().join(); };\n"
            "  return true;\n"
            "};\n"));
        server.startOverSample(sampleAdaptor, port, kServerStartMs);
        ASSERT_TRUE(server.running()) << server.describe();
    }

    // The next message for the object that holds an event of the type.
    static std::optional<SoMessage> waitForEvent(RtmpTestClient& client, uint8_t type) {
        return waitForSoMessage(
            client, "twin", [&](const SoMessage& m) { return m.find(type) != nullptr; }, kServerReplyMs);
    }

    std::string scriptLog(RtmpTestClient& client) {
        auto answer = client.waitForResult(client.call("log"), kServerReplyMs);
        return answer ? answer->arg(0).stringValue : "no answer";
    }

    TestInstallation install{"ql-sotwins"};
    ServerProcess server{install};
    uint16_t port = 0;
    std::string sampleAdaptor;
};

TEST_F(ScriptSharedObject, TheScriptsChangeReachesTheClientAndAClientsChangeReachesEveryScriptObject) {
    RtmpTestClient client;
    ASSERT_TRUE(client.open(port, kServerReplyMs));
    auto reply = client.connectAndWait("twins", kServerReplyMs);
    ASSERT_TRUE(reply && reply->infoCode() == "NetConnection.Connect.Success") << server.describe();
    ASSERT_TRUE(client.sendSharedObject(SoMessage{"twin", 0, 0, 0, {SoEvent::of(SoEventType::Use)}}.encode()));
    ASSERT_TRUE(waitForEvent(client, SoEventType::UseSuccess)) << client.lastError() << "\n" << server.describe();

    auto set = client.waitForResult(client.call("set", {Amf0Value("fromScript"), Amf0Value("s")}), kServerReplyMs);
    ASSERT_TRUE(set) << server.describe();
    EXPECT_EQ(set->arg(0).stringValue, "s");
    auto change = waitForEvent(client, SoEventType::Change);
    ASSERT_TRUE(change) << client.lastError() << "\n" << server.describe();
    EXPECT_EQ(change->version, 1u);
    EXPECT_EQ(change->find(SoEventType::Change)->name(), "fromScript");

    ASSERT_TRUE(client.sendSharedObject(
        SoMessage{"twin", 1, 0, 0, {SoEvent::slot(SoEventType::RequestChange, "fromClient", Amf0Value("c"))}}
            .encode()));
    ASSERT_TRUE(waitForEvent(client, SoEventType::Success)) << client.lastError() << "\n" << server.describe();
    // The script's onSync handlers run on its thread after the answer went out: ask until both have run.
    std::string log;
    for (int attempt = 0; attempt < 200; ++attempt) {
        log = scriptLog(client);
        if (log.find(',') != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(log, "a:change:fromClient,b:change:fromClient");
    EXPECT_EQ(server.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << server.describe();
}

} // namespace
