// A script's own stream and shared object through the built program: rtmpdump plays the data messages a
// script publishes on a Stream, and a client's change to a shared object reaches the script's onSync, whose own
// change comes back to the client. Names that would leave the storage folders are refused to the script.

#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/SharedObjectWire.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

class ScriptStream : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(copySample(install, sampleAdaptor));
        ASSERT_TRUE(
            writeSampleApp(install, "scriptfeed",
                           "var n = 0;\n"
                           "var feed = Stream.get('ticker');\n"
                           "setInterval(function () { feed.send('onTick', 'tick-' + n++); }, 50);\n"
                           "var so = SharedObject.get('board');\n"
                           "so.setProperty('badStream', Stream.get('../up') === null ? 'refused' : 'taken');\n"
                           "so.setProperty('badObject', SharedObject.get('../x') === null ? 'refused' : 'taken');\n"
                           "so.onSync = function (list) {\n"
                           "  for (var i = 0; i < list.length; i++)\n"
                           "    if (list[i].code == 'change' && list[i].name == 'topic')\n"
                           "      so.setProperty('echo', 'seen ' + so.getProperty('topic'));\n"
                           "};\n"));
        server.startOverSample(sampleAdaptor, port, kServerStartMs);
        ASSERT_TRUE(server.running()) << server.describe();
    }

    // The next shared-object message for the object with a change of the slot.
    static std::optional<SoMessage> waitForChange(RtmpTestClient& client, const std::string& slot) {
        auto changed = [&](const SoMessage& m) {
            for (const SoEvent& e : m.events)
                if (e.type == SoEventType::Change && e.name() == slot)
                    return true;
            return false;
        };
        return waitForSoMessage(client, "board", changed, kServerReplyMs);
    }

    static std::optional<Amf0Value> slotValue(const SoMessage& message, const std::string& slot) {
        for (const SoEvent& e : message.events)
            if (e.type == SoEventType::Change && e.name() == slot)
                return e.value();
        return std::nullopt;
    }

    TestInstallation install{"ql-scriptstream"};
    ServerProcess server{install};
    uint16_t port = 0;
    std::string sampleAdaptor;
};

TEST_F(ScriptStream, RtmpdumpReceivesWhatTheScriptPublishes) {
    // The stream carries data messages only, which rtmpdump reports but does not write to a file, so it is
    // stopped by time and its report is read.
    std::string out =
        runCommand("timeout -k 5 -s INT 8 rtmpdump -V --live --timeout 20 -r rtmp://127.0.0.1:" + std::to_string(port) +
                   "/scriptfeed/ticker -o /dev/null 2>&1");
    EXPECT_NE(out.find("NetStream.Play.Start"), std::string::npos) << out << "\n" << server.describe();
    // "onTick" and "tick-0" to "tick-9" as two AMF0 strings: 18 bytes each.
    size_t ticks = 0;
    for (size_t at = out.find("received: notify 18 bytes"); at != std::string::npos;
         at = out.find("received: notify 18 bytes", at + 1))
        ++ticks;
    EXPECT_GE(ticks, 3u) << out;
    EXPECT_TRUE(server.running()) << server.describe();
    EXPECT_EQ(server.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << server.describe();
}

TEST_F(ScriptStream, AClientChangeReachesOnSyncAndTheScriptAnswers) {
    RtmpTestClient client;
    ASSERT_TRUE(client.open(port, kServerReplyMs));
    auto reply = client.connectAndWait("scriptfeed", kServerReplyMs);
    ASSERT_TRUE(reply && reply->infoCode() == "NetConnection.Connect.Success") << server.describe();
    ASSERT_TRUE(client.sendSharedObject(SoMessage{"board", 0, 0, 0, {SoEvent::of(SoEventType::Use)}}.encode()));
    auto state = waitForChange(client, "badStream");
    ASSERT_TRUE(state) << client.lastError() << "\n" << server.describe();
    EXPECT_EQ(slotValue(*state, "badStream"), std::optional<Amf0Value>(Amf0Value("refused")));
    EXPECT_EQ(slotValue(*state, "badObject"), std::optional<Amf0Value>(Amf0Value("refused")));

    ASSERT_TRUE(client.sendSharedObject(
        SoMessage{"board", 0, 0, 0, {SoEvent::slot(SoEventType::RequestChange, "topic", Amf0Value("hello"))}}
            .encode()));
    auto echo = waitForChange(client, "echo");
    ASSERT_TRUE(echo) << client.lastError() << "\n" << server.describe();
    EXPECT_EQ(slotValue(*echo, "echo"), std::optional<Amf0Value>(Amf0Value("seen hello")));
    EXPECT_EQ(server.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << server.describe();
}

} // namespace
