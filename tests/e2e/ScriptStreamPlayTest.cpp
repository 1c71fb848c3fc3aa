// A script's Stream fed from elsewhere through the built program: a stored recording, played back over the
// stream's own connection to its instance, and a live stream of another application reached through a
// NetConnection. A client playing the script's stream receives the media, which ffprobe finds in what it got;
// the script hears the play's statuses; stopping the play lets go of the loopback client. The loopback
// reaches the instance of the script's own virtual host, and is the server's own client: the script's
// onConnect and onDisconnect never see it.

#include "tests/e2e/FlvTags.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

// The script plays what its client asks for into its stream "out" and keeps what it heard.
const char kPlayScript[] = "var events = [];\n"
                           "var out = Stream.get('out');\n"
                           "out.onStatus = function (info) { events.push(info.code); };\n"
                           "var nc = null;\n"
                           "application.onConnect = function (client) { return true; };\n"
                           "Client.prototype.playRecorded = function (name, start, length) {\n"
                           "  return start === undefined ? out.play(name) : out.play(name, start, length);\n"
                           "};\n"
                           "Client.prototype.playRemote = function (uri, name) {\n"
                           "  nc = new NetConnection();\n"
                           "  nc.onStatus = function (info) {\n"
                           "    events.push('nc:' + info.code);\n"
                           "    if (info.code == 'NetConnection.Connect.Success')\n"
                           "      events.push('remote:' + out.play(name, -1, -1, true, nc));\n"
                           "  };\n"
                           "  return nc.connect(uri);\n"
                           "};\n"
                           "Client.prototype.stopPlay = function () { return out.play(false); };\n"
                           "Client.prototype.report = function () { return events.join(','); };\n"
                           // Clients of the instance, the server's own included, and those the script knows.
                           "Client.prototype.clientCount = function () {\n"
                           "  var s = application.getStats();\n"
                           "  return s.total_connects - s.total_disconnects;\n"
                           "};\n"
                           "Client.prototype.scriptClients = function () { return application.clients.length; };\n";

// The stream kinds ffprobe finds in a file, in file order ("video,audio").
std::string probeKinds(const fs::path& file) {
    std::string out = runCommand("timeout -k 5 60 ffprobe -v error -show_entries stream=codec_type "
                                 "-of default=noprint_wrappers=1:nokey=1 '" +
                                 file.string() + "'");
    return out;
}

class ScriptStreamPlay : public ::testing::Test {
protected:
    // Eight seconds of real media, made once: video of codec id 2 (a key frame each second) and mp3 audio.
    static void SetUpTestSuite() {
        media.clear();
        source = new TestInstallation("ql-scriptplay-source");
        fs::path file = source->path("source.flv");
        int code = -1;
        std::string out = runCommand("timeout -k 5 120 ffmpeg -nostdin -hide_banner -loglevel error "
                                     "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 "
                                     "-t 8 -c:v flv -q:v 5 -g 25 -c:a libmp3lame -f flv -y '" +
                                         file.string() + "'",
                                     &code);
        ASSERT_EQ(code, 0) << out;
        flv = readAll(file);
        for (Tag& tag : readTags(std::vector<uint8_t>(flv.begin(), flv.end())))
            if (tag.type == RtmpType::Audio || tag.type == RtmpType::Video)
                media.push_back(std::move(tag));
        ASSERT_GT(media.size(), 100u);
    }
    static void TearDownTestSuite() {
        delete source;
        source = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(media.empty()) << "no source media";
        ASSERT_NO_FATAL_FAILURE(copySample(install, sampleAdaptor));
        ASSERT_TRUE(writePlayApp(kSampleHost));
        ASSERT_TRUE(install.writeFile(std::string(kSampleHost) + "camhost/Application.xml", "<Application/>"));
        prepare();
        if (HasFatalFailure())
            return;
        server.startOverSample(sampleAdaptor, port, kServerStartMs);
        ASSERT_TRUE(server.running()) << server.describe();
    }

    // What a case adds to the installation before the server starts.
    virtual void prepare() {}

    // The recording: an flv file and a stored stream differ only in their first three bytes.
    static std::string stored() {
        std::string bytes = flv;
        bytes.replace(0, 3, "QMR");
        return bytes;
    }

    // The application "scriptplay" of a virtual host's folder, with its recording "rec".
    bool writePlayApp(const std::string& host) {
        return install.writeFile(host + "scriptplay/Application.xml", "<Application/>") &&
               install.writeFile(host + "scriptplay/main.asc", kPlayScript) &&
               install.writeFile(host + "scriptplay/streams/_definst_/rec.qmr", stored());
    }

    // A client of the script's application playing "out" on a stream of its own; its stream id, or -1. The
    // zqUrl, when given, names the virtual host.
    int openPlayer(RtmpTestClient& player, const std::string& zqUrl = {}) {
        if (!player.open(port, kServerReplyMs))
            return -1;
        std::vector<Amf0Property> extra;
        if (!zqUrl.empty())
            extra.push_back({"zqUrl", zqUrl});
        auto reply = player.connectAndWait(player.connectObject("scriptplay", extra), {}, kServerReplyMs);
        if (!reply || reply->infoCode() != "NetConnection.Connect.Success")
            return -1;
        int id = player.createStream(kServerReplyMs);
        if (id <= 0 || !player.play(uint32_t(id), "out", -1000))
            return -1;
        return id;
    }

    // Calls a script method of the client and returns its result.
    static std::optional<Amf0Value> call(RtmpTestClient& client, const std::string& method,
                                         const std::vector<Amf0Value>& args = {}) {
        double tx = client.call(method, args);
        auto answer = client.waitForResult(tx, kServerReplyMs);
        if (!answer || answer->name != "_result")
            return std::nullopt;
        return answer->arg(0);
    }

    // Waits until the script's report holds the text; the last report.
    static std::string waitForReport(RtmpTestClient& client, const std::string& text) {
        std::string report;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerReplyMs);
        while (std::chrono::steady_clock::now() < deadline) {
            auto value = call(client, "report");
            if (!value)
                break;
            report = value->stringValue;
            if (report.find(text) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return report;
    }

    // Waits until the instance holds that many clients; the last count.
    static int waitForClients(RtmpTestClient& client, int count) {
        int now = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerReplyMs);
        while (std::chrono::steady_clock::now() < deadline) {
            auto value = call(client, "clientCount");
            if (!value)
                break;
            now = int(value->numberValue);
            if (now == count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return now;
    }

    // Reads what the player gets on its stream until it holds enough pictures and sound; those messages.
    // A player (at zqUrl when given) asks the script to play the recording "rec" into "out" and receives at
    // least 30 pictures and 30 sounds of it.
    void playRecording(RtmpTestClient& player, const std::string& zqUrl, std::vector<RtmpMessage>& got) {
        int id = openPlayer(player, zqUrl);
        ASSERT_GT(id, 0) << player.lastError() << "\n" << server.describe();
        auto started = call(player, "playRecorded", {Amf0Value("rec")});
        ASSERT_TRUE(started && started->type == Amf0Type::Boolean && started->booleanValue) << server.describe();
        got = receiveMedia(player, id, 30, 30);
        EXPECT_GE(count(got, RtmpType::Video), 30u) << player.lastError() << "\n" << server.describe();
        EXPECT_GE(count(got, RtmpType::Audio), 30u);
    }

    static std::vector<RtmpMessage> receiveMedia(RtmpTestClient& player, int id, size_t videos, size_t audios) {
        std::vector<RtmpMessage> got;
        size_t v = 0, a = 0;
        player.waitForMessage(
            [&](const RtmpMessage& m) {
                if (m.streamId != uint32_t(id) || m.body.empty() ||
                    (m.type != RtmpType::Audio && m.type != RtmpType::Video))
                    return false;
                got.push_back(m);
                (m.type == RtmpType::Video ? v : a) += 1;
                return v >= videos && a >= audios;
            },
            kServerReplyMs);
        return got;
    }

    static size_t count(const std::vector<RtmpMessage>& got, uint8_t type) {
        size_t n = 0;
        for (const RtmpMessage& m : got)
            n += m.type == type;
        return n;
    }

    static inline TestInstallation* source = nullptr;
    static inline std::string flv;
    static inline std::vector<Tag> media;

    TestInstallation install{"ql-scriptplay"};
    ServerProcess server{install};
    uint16_t port = 0;
    std::string sampleAdaptor;
};

TEST_F(ScriptStreamPlay, ARecordingPlaysIntoTheScriptStreamAndTheStopLetsGoOfTheLoopback) {
    RtmpTestClient player;
    std::vector<RtmpMessage> got;
    ASSERT_NO_FATAL_FAILURE(playRecording(player, {}, got));
    fs::path file = install.path("out-recorded.flv");
    writeFlv(file, got);
    std::string kinds = probeKinds(file);
    EXPECT_NE(kinds.find("video"), std::string::npos) << kinds;
    EXPECT_NE(kinds.find("audio"), std::string::npos) << kinds;
    EXPECT_NE(waitForReport(player, "NetStream.Play.Start").find("NetStream.Play.Start"), std::string::npos)
        << server.describe();

    // The recording comes over a client of the instance's own, which the script never sees; the stop lets go
    // of it before the end.
    EXPECT_EQ(waitForClients(player, 2), 2);
    auto known = call(player, "scriptClients");
    EXPECT_TRUE(known && known->numberValue == 1.0) << (known ? known->describe() : "no answer");
    auto stopped = call(player, "stopPlay");
    ASSERT_TRUE(stopped && stopped->type == Amf0Type::Boolean && stopped->booleanValue) << server.describe();
    EXPECT_EQ(waitForClients(player, 1), 1) << server.describe();
    EXPECT_NE(waitForReport(player, "NetStream.Play.Stop").find("NetStream.Play.Stop"), std::string::npos);
    EXPECT_TRUE(server.running()) << server.describe();
    EXPECT_EQ(server.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << server.describe();
}

TEST_F(ScriptStreamPlay, TheEndOfARecordedItemEndsThePlayAndItsLoopback) {
    RtmpTestClient player;
    int id = openPlayer(player);
    ASSERT_GT(id, 0) << player.lastError() << "\n" << server.describe();
    // One second of the recording from its second second.
    auto started = call(player, "playRecorded", {Amf0Value("rec"), Amf0Value(1.0), Amf0Value(1.0)});
    ASSERT_TRUE(started && started->type == Amf0Type::Boolean && started->booleanValue) << server.describe();
    std::vector<RtmpMessage> got = receiveMedia(player, id, 10, 10);
    EXPECT_GE(count(got, RtmpType::Video), 10u) << player.lastError() << "\n" << server.describe();
    std::string report = waitForReport(player, "NetStream.Play.Stop");
    EXPECT_NE(report.find("NetStream.Play.Start"), std::string::npos) << report;
    EXPECT_NE(report.find("NetStream.Play.Stop"), std::string::npos) << report << "\n" << server.describe();
    EXPECT_EQ(waitForClients(player, 1), 1) << server.describe();
    EXPECT_EQ(server.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << server.describe();
}

TEST_F(ScriptStreamPlay, ALiveStreamOfAnotherApplicationPlaysThroughANetConnection) {
    // A publisher of "cam" in the other application sends the source media at its own pace, over and over.
    RtmpTestClient publisher;
    ASSERT_TRUE(publisher.open(port, kServerReplyMs));
    auto reply = publisher.connectAndWait("camhost", kServerReplyMs);
    ASSERT_TRUE(reply && reply->infoCode() == "NetConnection.Connect.Success") << server.describe();
    publisher.setChunkSize(65536);
    int pubId = publisher.createStream(kServerReplyMs);
    ASSERT_GT(pubId, 0);
    ASSERT_TRUE(publisher.publish(uint32_t(pubId), "cam", "live"));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start", kServerReplyMs)) << publisher.lastError();
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        uint32_t offset = 0;
        while (!stop) {
            uint32_t last = 0;
            for (const Tag& tag : media) {
                if (stop)
                    return;
                if (tag.timestamp > last)
                    std::this_thread::sleep_for(std::chrono::milliseconds(tag.timestamp - last));
                last = tag.timestamp;
                bool sent = tag.type == RtmpType::Video ? publisher.sendVideo(uint32_t(pubId), offset + last, tag.body)
                                                        : publisher.sendAudio(uint32_t(pubId), offset + last, tag.body);
                if (!sent)
                    return;
            }
            offset += last + 40;
        }
    });

    RtmpTestClient player;
    int id = openPlayer(player);
    std::vector<RtmpMessage> got;
    std::string report;
    if (id > 0) {
        std::string uri = "rtmp://127.0.0.1:" + std::to_string(port) + "/camhost";
        auto started = call(player, "playRemote", {Amf0Value(uri), Amf0Value("cam")});
        EXPECT_TRUE(started && started->type == Amf0Type::Boolean && started->booleanValue) << server.describe();
        got = receiveMedia(player, id, 30, 30);
        report = waitForReport(player, "remote:");
    }
    stop = true;
    feeder.join();
    ASSERT_GT(id, 0) << player.lastError() << "\n" << server.describe();

    EXPECT_NE(report.find("nc:NetConnection.Connect.Success"), std::string::npos) << report;
    EXPECT_NE(report.find("remote:true"), std::string::npos) << report;
    EXPECT_GE(count(got, RtmpType::Video), 30u) << player.lastError() << "\n" << report << "\n" << server.describe();
    EXPECT_GE(count(got, RtmpType::Audio), 30u);
    fs::path file = install.path("out-remote.flv");
    writeFlv(file, got);
    std::string kinds = probeKinds(file);
    EXPECT_NE(kinds.find("video"), std::string::npos) << kinds;
    EXPECT_NE(kinds.find("audio"), std::string::npos) << kinds;
    EXPECT_TRUE(server.running()) << server.describe();
    EXPECT_EQ(server.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << server.describe();
}

// A second virtual host, reached by its alias, whose application alone holds the recording; the first
// host has the same application without it.
class ScriptStreamPlaySecondHost : public ScriptStreamPlay {
protected:
    void prepare() override {
        std::string first = std::string(kSampleHost);
        std::string second = "inst/conf/_defaultRoot_/hostb/";
        fs::remove(install.path(first + "scriptplay/streams/_definst_/rec.qmr"));
        auto vhost = install.readFile(first + "Vhost.xml");
        auto defaults = install.readFile(first + "Application.xml");
        ASSERT_TRUE(vhost && defaults);
        std::string aliased = *vhost;
        size_t at = aliased.find("<AliasList></AliasList>");
        ASSERT_NE(at, std::string::npos);
        aliased.replace(at, 23, "<AliasList><Alias>media.test</Alias></AliasList>");
        ASSERT_TRUE(install.writeFile(second + "Vhost.xml", aliased));
        ASSERT_TRUE(install.writeFile(second + "Application.xml", *defaults));
        ASSERT_TRUE(writePlayApp(second));
    }
};

TEST_F(ScriptStreamPlaySecondHost, TheLoopbackPlaysTheRecordingOfTheScriptsOwnHost) {
    RtmpTestClient player;
    std::vector<RtmpMessage> got;
    ASSERT_NO_FATAL_FAILURE(playRecording(player, "rtmp://media.test/scriptplay", got));
    std::string report = waitForReport(player, "NetStream.Play.Start");
    EXPECT_NE(report.find("NetStream.Play.Start"), std::string::npos) << report << "\n" << server.describe();
    EXPECT_EQ(report.find("NotFound"), std::string::npos) << report;
    // The loopback is a client of this host's instance.
    EXPECT_EQ(waitForClients(player, 2), 2) << server.describe();

    // The first host's application has no recording of that name.
    RtmpTestClient other;
    int otherId = openPlayer(other);
    ASSERT_GT(otherId, 0) << other.lastError() << "\n" << server.describe();
    auto none = call(other, "playRecorded", {Amf0Value("rec"), Amf0Value(0.0), Amf0Value(-1.0)});
    ASSERT_TRUE(none) << server.describe();
    std::string otherReport = waitForReport(other, "NotFound");
    EXPECT_NE(otherReport.find("NotFound"), std::string::npos) << otherReport << "\n" << server.describe();
    EXPECT_TRUE(server.running()) << server.describe();
    EXPECT_EQ(server.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << server.describe();
}

// An application whose onConnect refuses every client plays a second of its recording into its stream as
// it starts. Each refusal tells the client how often onConnect and onDisconnect ran, how many clients the
// instance holds (the refused one included) and what the stream heard.
class ScriptStreamPlayGuarded : public ScriptStreamPlay {
protected:
    void prepare() override {
        std::string app = std::string(kSampleHost) + "guarded/";
        ASSERT_TRUE(install.writeFile(app + "Application.xml", "<Application/>"));
        ASSERT_TRUE(install.writeFile(app + "streams/_definst_/rec.qmr", stored()));
        ASSERT_TRUE(install.writeFile(
            app + "main.asc",
            "var connects = 0, disconnects = 0, events = [];\n"
            "var out = Stream.get('out');\n"
            "out.onStatus = function (info) { events.push(info.code); };\n"
            "application.onAppStart = function () { events.push('play:' + out.play('rec', 0, 1)); };\n"
            "application.onDisconnect = function (client) { disconnects += 1; };\n"
            "application.onConnect = function (client) {\n"
            "  connects += 1;\n"
            "  var s = application.getStats();\n"
            "  application.rejectConnection(client, 'connects=' + connects + ';disconnects=' + disconnects +\n"
            "      ';held=' + (s.total_connects - s.total_disconnects) + ';' + events.join(','));\n"
            "  return false;\n"
            "};\n"));
    }

    // Connects and is refused; the script's text in the refusal, or empty.
    std::string refusal() {
        RtmpTestClient client;
        if (!client.open(port, kServerReplyMs))
            return {};
        auto reply = client.connectAndWait("guarded", kServerReplyMs);
        if (!reply || reply->infoCode() != "NetConnection.Connect.Rejected")
            return {};
        return reply->arg(0).stringAt("application");
    }
};

TEST_F(ScriptStreamPlayGuarded, ARefusingOnConnectStillLetsTheStreamPlayItsRecording) {
    int connects = 0;
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerReplyMs);
    while (std::chrono::steady_clock::now() < deadline) {
        text = refusal();
        ++connects;
        if (text.find("NetStream.Play.Stop") != std::string::npos || text.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_NE(text.find("play:true"), std::string::npos) << text << "\n" << server.describe();
    EXPECT_NE(text.find("NetStream.Play.Start"), std::string::npos) << text;
    EXPECT_NE(text.find("NetStream.Play.Stop"), std::string::npos) << text << "\n" << server.describe();
    // Only the test's own clients reached onConnect, and the loopback leaves without onDisconnect.
    EXPECT_EQ(text.substr(0, text.find(';')), "connects=" + std::to_string(connects)) << text;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline + std::chrono::milliseconds(kServerReplyMs)) {
        last = refusal();
        if (last.find(";held=1;") != std::string::npos || last.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_NE(last.find(";disconnects=0;held=1;"), std::string::npos) << last << "\n" << server.describe();
    EXPECT_TRUE(server.running()) << server.describe();
    EXPECT_EQ(server.stop(SIGINT, kServerStopMs), std::optional<int>(99)) << server.describe();
}

} // namespace
