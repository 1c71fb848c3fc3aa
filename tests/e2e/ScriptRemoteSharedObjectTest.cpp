// A script's copies of another server's shared objects, between two running servers: the copy follows the
// owner's changes, the owner's refusal of a change reaches the copy's onStatus, and when the owner stops, the
// copies over both of its links report the loss while both servers keep answering and stop in order.

#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qltest;

class ScriptRemoteSharedObject : public ::testing::Test {
protected:
    void SetUp() override {
        std::string ownerAdaptor, proxyAdaptor;
        ASSERT_NO_FATAL_FAILURE(copySample(ownerInstall, ownerAdaptor));
        ASSERT_NO_FATAL_FAILURE(copySample(proxyInstall, proxyAdaptor));
        // The owner holds both objects; a link that connects as the reader may not change them.
        ASSERT_TRUE(writeSampleApp(ownerInstall, "board",
                                   "var room = SharedObject.get('room'), hall = SharedObject.get('hall');\n"
                                   "room.setProperty('seed', 1);\n"
                                   "hall.setProperty('h', 1);\n"
                                   "Client.prototype.put = function (name, v) { room.setProperty(name, v); };\n"
                                   "application.onConnect = function (client, role) {\n"
                                   "  if (role == 'reader') client.writeAccess = '';\n"
                                   "  return true;\n"
                                   "};\n"));
        // The proxy's script opens one object over each of two links to the owner and logs what it hears.
        ASSERT_TRUE(writeSampleApp(
            proxyInstall, "mirror",
            "var log = [], copies = {};\n"
            // A copy without an onStatus of its own has its statuses go to its connection's.
            "function open(nc, name, withStatus) {\n"
            "  nc.onStatus = function (info) {\n"
            "    if (info.code != 'NetConnection.Connect.Success') {\n"
            "      log.push(name + ':nc:' + info.code);\n"
            "      return;\n"
            "    }\n"
            "    var so = SharedObject.get(name, false, nc);\n"
            "    so.onSync = function (list) {\n"
            "      for (var i = 0; i < list.length; i++) log.push(name + ':' + list[i].code + ':' + list[i].name);\n"
            "    };\n"
            "    if (withStatus)\n"
            "      so.onStatus = function (info) { log.push(name + ':' + info.level + ':' + info.code); };\n"
            "    copies[name] = so;\n"
            "  };\n"
            "}\n"
            "var writer = new NetConnection(), reader = new NetConnection();\n"
            "open(writer, 'room', false);\n"
            "open(reader, 'hall', true);\n"
            "application.onConnect = function (client, target) {\n"
            "  client.report = function () { return log.join(); };\n"
            "  client.sizes = function () {\n"
            "    return (copies.room ? copies.room.size() : '-') + '/' + (copies.hall ? copies.hall.size() : '-');\n"
            "  };\n"
            "  client.value = function (name) { return copies.room.getProperty(name); };\n"
            "  client.change = function () { return copies.hall.setProperty('h', 2); };\n"
            "  if (target) { writer.connect(target, 'writer'); reader.connect(target, 'reader'); }\n"
            "  return true;\n"
            "};\n"));
        owner.startOverSample(ownerAdaptor, ownerPort, kServerStartMs);
        ASSERT_TRUE(owner.running()) << owner.describe();
        proxy.startOverSample(proxyAdaptor, proxyPort, kServerStartMs);
        ASSERT_TRUE(proxy.running()) << proxy.describe();
    }

    // A client of the application; false when the connect is not answered with success.
    static bool open(RtmpTestClient& client, uint16_t port, const std::string& app,
                     const std::vector<Amf0Value>& args = {}) {
        return client.open(port, kServerReplyMs) && [&] {
            auto reply = client.connectAndWait(client.connectObject(app), args, kServerReplyMs);
            return reply && reply->infoCode() == "NetConnection.Connect.Success";
        }();
    }

    // Asks the proxy's script for its log (or another text) until it holds every text; the last text read.
    std::string waitForLog(RtmpTestClient& client, const std::vector<std::string>& texts,
                           const std::string& method = "report") {
        return readUntilAll(
            [&] {
                auto answer = client.waitForResult(client.call(method, {}), kServerReplyMs);
                return answer && answer->name == "_result" ? answer->arg(0).stringValue : std::string("no answer");
            },
            texts, kServerReplyMs);
    }

    TestInstallation ownerInstall{"ql-soowner"};
    TestInstallation proxyInstall{"ql-soproxy"};
    ServerProcess owner{ownerInstall};
    ServerProcess proxy{proxyInstall};
    uint16_t ownerPort = 0;
    uint16_t proxyPort = 0;
};

TEST_F(ScriptRemoteSharedObject, CopiesFollowTheOwnerHearItsRefusalAndReportItsLoss) {
    RtmpTestClient viewer;
    std::string target = "rtmp://127.0.0.1:" + std::to_string(ownerPort) + "/board";
    ASSERT_TRUE(open(viewer, proxyPort, "mirror", {Amf0Value(target)})) << proxy.describe();
    // Each copy starts with the owner's content. (Its first onSync may come before the script has set the
    // handler, so the content itself is what is waited for.)
    std::string sizes = waitForLog(viewer, {"1/1"}, "sizes");
    ASSERT_EQ(sizes, "1/1") << proxy.describe();

    // A change made on the owner reaches the copy.
    RtmpTestClient editor;
    ASSERT_TRUE(open(editor, ownerPort, "board")) << owner.describe();
    ASSERT_TRUE(editor.waitForResult(editor.call("put", {Amf0Value("x"), Amf0Value(7)}), kServerReplyMs));
    std::string log = waitForLog(viewer, {"room:change:x"});
    EXPECT_NE(log.find("room:change:x"), std::string::npos) << log << "\n" << proxy.describe();
    auto value = viewer.waitForResult(viewer.call("value", {Amf0Value("x")}), kServerReplyMs);
    ASSERT_TRUE(value) << proxy.describe();
    EXPECT_EQ(value->arg(0).numberValue, 7) << value->describe();

    // The owner refuses the reader link's change: the copy's onStatus hears it, and the copy keeps its value.
    ASSERT_TRUE(viewer.waitForResult(viewer.call("change", {}), kServerReplyMs)) << proxy.describe();
    log = waitForLog(viewer, {"hall:error:SharedObject.NoWriteAccess"});
    EXPECT_NE(log.find("hall:error:SharedObject.NoWriteAccess"), std::string::npos) << log << "\n" << proxy.describe();

    // The owner stops: both of its links drop together, and each copy reports the loss (the room's through
    // its connection).
    editor.close();
    EXPECT_EQ(owner.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << owner.describe();
    log = waitForLog(viewer, {"room:nc:SharedObject.UnknownError", "hall:error:SharedObject.UnknownError"});
    EXPECT_NE(log.find("room:nc:SharedObject.UnknownError"), std::string::npos) << log << "\n" << proxy.describe();
    EXPECT_NE(log.find("hall:error:SharedObject.UnknownError"), std::string::npos) << log << "\n" << proxy.describe();

    // The proxy still takes new clients and stops in order.
    RtmpTestClient late;
    EXPECT_TRUE(open(late, proxyPort, "mirror")) << proxy.describe();
    EXPECT_EQ(proxy.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << proxy.describe();
}

} // namespace
