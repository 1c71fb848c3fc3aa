// Live streams through the built program: real publishers and players (ffmpeg, rtmpdump, read back with
// ffprobe) and our own RTMP client for the rules a real client never tests (one publisher per name, media only
// on a stream id the sender publishes).

#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

// Generous bounds: other builds share the machine, and the sanitizer build is slow.
constexpr int kStartMs = 90000;
constexpr int kReplyMs = 30000;
// How long a test waits to be sure something did not arrive: long enough for a message to cross loopback
// many times over, without a duration being asserted.
constexpr int kQuietMs = 1500;

// A flv video tag body: a key frame (frame type 1) or an inter frame (2) of codec 2, then a marker byte so a
// test can tell its frames apart.
std::vector<uint8_t> videoFrame(bool key, uint8_t marker) {
    return {uint8_t(key ? 0x12 : 0x22), 0x00, 0x00, 0x84, 0x00, marker, marker, marker};
}

// A flv audio tag body: mp3, 44 kHz, 16-bit, mono, then the marker.
std::vector<uint8_t> audioFrame(uint8_t marker) {
    return {0x2E, 0xFF, 0xFB, marker, marker};
}

bool isMedia(const RtmpMessage& m, uint8_t type, uint32_t streamId, uint8_t marker) {
    return m.type == type && m.streamId == streamId && !m.body.empty() && m.body.back() == marker;
}

class LiveStreaming : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(install.valid());
        std::string sampleAdaptor;
        ASSERT_NO_FATAL_FAILURE(copySample(install, sampleAdaptor));
        server.startOverSample(sampleAdaptor, port, kStartMs);
    }

    std::string url(const std::string& name) const {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + name;
    }

    // A client connected to "live" with one stream created; the stream id, or -1.
    int openWithStream(RtmpTestClient& client) {
        if (!client.open(port, kReplyMs))
            return -1;
        auto reply = client.connectAndWait("live", kReplyMs);
        if (!reply || reply->infoCode() != "NetConnection.Connect.Success")
            return -1;
        return client.createStream(kReplyMs);
    }

    // What ffprobe finds in a file: "video" and "audio" lines for its streams.
    static std::string probeStreams(const fs::path& file) {
        return runCommand("timeout -k 5 60 ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" +
                          file.string() + "'");
    }

    TestInstallation install{"ql-live"};
    ServerProcess server{install};
    uint16_t port = 0;
};

TEST_F(LiveStreaming, FfmpegPublishesAndRtmpdumpAndFfmpegPlayIt) {
    // The publisher sends for long enough that both players, started while it runs, get their 3 seconds.
    // ffmpeg starts sending only once the server answered its publish with "NetStream.Publish.Start".
    auto publisher = std::async(std::launch::async, [this] {
        int code = -1;
        std::string out = runCommand("timeout -k 5 120 ffmpeg -nostdin -hide_banner -loglevel error -re "
                                     "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 "
                                     "-t 10 -c:v flv -c:a libmp3lame -f flv " +
                                         url("cam"),
                                     &code);
        return std::make_pair(code, out);
    });
    // A live play waits for its publisher, so the players may start first under load.
    fs::path dumped = install.path("dumped.flv");
    fs::path copied = install.path("copied.flv");
    auto dump = std::async(std::launch::async, [&] {
        int code = -1;
        std::string out = runCommand(
            "timeout -k 5 120 rtmpdump -q -v -r " + url("cam") + " -B 3 -o '" + dumped.string() + "'", &code);
        return std::make_pair(code, out);
    });
    auto copy = std::async(std::launch::async, [&] {
        int code = -1;
        std::string out =
            runCommand("timeout -k 5 120 ffmpeg -nostdin -hide_banner -loglevel error -rw_timeout 60000000 "
                       "-i " +
                           url("cam") + " -t 3 -c copy -y '" + copied.string() + "'",
                       &code);
        return std::make_pair(code, out);
    });

    auto published = publisher.get();
    auto dumpResult = dump.get();
    auto copyResult = copy.get();
    EXPECT_EQ(published.first, 0) << published.second << "\n" << server.describe();
    EXPECT_EQ(dumpResult.first, 0) << dumpResult.second;
    EXPECT_EQ(copyResult.first, 0) << copyResult.second;
    for (const fs::path& file : {dumped, copied}) {
        std::string streams = probeStreams(file);
        EXPECT_NE(streams.find("video"), std::string::npos) << file << ": " << streams;
        EXPECT_NE(streams.find("audio"), std::string::npos) << file << ": " << streams;
    }
}

TEST_F(LiveStreaming, OurClientsPublishPlayAndKeepStreamsToTheirOwners) {
    RtmpTestClient publisher;
    int pubId = openWithStream(publisher);
    ASSERT_GT(pubId, 0) << publisher.lastError() << "\n" << server.describe();
    ASSERT_TRUE(publisher.publish(uint32_t(pubId), "tc"));
    auto started = publisher.waitForStatus("NetStream.Publish.Start", kReplyMs);
    ASSERT_TRUE(started) << publisher.lastError() << "\n" << server.describe();
    EXPECT_EQ(started->streamId, uint32_t(pubId));

    RtmpTestClient player;
    int playId = openWithStream(player);
    ASSERT_GT(playId, 0) << player.lastError();
    EXPECT_NE(playId, pubId); // stream ids belong to the whole instance
    ASSERT_TRUE(player.setBufferLength(uint32_t(playId), 100));
    ASSERT_TRUE(player.play(uint32_t(playId), "tc"));
    ASSERT_TRUE(player.waitForStatus("NetStream.Play.Start", kReplyMs)) << player.lastError();

    // Media from the publisher reaches the player on the player's own stream id.
    ASSERT_TRUE(publisher.sendVideo(uint32_t(pubId), 40, videoFrame(true, 0x51)));
    ASSERT_TRUE(publisher.sendAudio(uint32_t(pubId), 40, audioFrame(0x52)));
    uint32_t sid = uint32_t(playId);
    EXPECT_TRUE(
        player.waitForMessage([&](const RtmpMessage& m) { return isMedia(m, RtmpType::Video, sid, 0x51); }, kReplyMs))
        << player.lastError();
    EXPECT_TRUE(
        player.waitForMessage([&](const RtmpMessage& m) { return isMedia(m, RtmpType::Audio, sid, 0x52); }, kReplyMs))
        << player.lastError();

    // A second publisher of the same name is refused, and its stream publishes nothing.
    RtmpTestClient intruder;
    int otherId = openWithStream(intruder);
    ASSERT_GT(otherId, 0) << intruder.lastError();
    ASSERT_TRUE(intruder.publish(uint32_t(otherId), "tc"));
    auto refused = intruder.waitForCommand(
        [](const RtmpCommand& c) { return c.name == "onStatus" && c.infoCode().rfind("NetStream.Publish.", 0) == 0; },
        kReplyMs);
    ASSERT_TRUE(refused) << intruder.lastError();
    EXPECT_EQ(refused->infoCode(), "NetStream.Publish.BadName");

    // Media sent on the publisher's stream id by another client, or on the intruder's own stream that publishes
    // nothing, reaches no player; the publisher's next frame still does, and the intruder stays connected.
    ASSERT_TRUE(intruder.sendVideo(uint32_t(pubId), 80, videoFrame(true, 0x61)));
    ASSERT_TRUE(intruder.sendAudio(uint32_t(pubId), 80, audioFrame(0x62)));
    ASSERT_TRUE(intruder.sendVideo(uint32_t(otherId), 80, videoFrame(true, 0x63)));
    ASSERT_TRUE(intruder.sendData(uint32_t(pubId), 80, {Amf0Value("onMetaData"), Amf0Value("forged")}));
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    ASSERT_TRUE(publisher.sendVideo(uint32_t(pubId), 120, videoFrame(false, 0x53)));
    bool sawForeign = false;
    auto last = player.waitForMessage(
        [&](const RtmpMessage& m) {
            if (!m.body.empty() && (m.body.back() == 0x61 || m.body.back() == 0x62 || m.body.back() == 0x63))
                sawForeign = true;
            if (m.type == RtmpType::Data) {
                auto data = RtmpCommand::parse(m);
                if (data && data->arg(0).stringValue == "forged")
                    sawForeign = true;
            }
            return isMedia(m, RtmpType::Video, sid, 0x53);
        },
        kReplyMs);
    EXPECT_TRUE(last) << player.lastError();
    EXPECT_FALSE(sawForeign);
    for (const RtmpMessage& m : player.kept())
        EXPECT_FALSE(!m.body.empty() && (m.body.back() == 0x61 || m.body.back() == 0x62 || m.body.back() == 0x63));
    EXPECT_FALSE(intruder.peerClosed());
    double t = intruder.call("noSuchMethod");
    EXPECT_GT(t, 0);

    // Unpublishing tells the player.
    ASSERT_TRUE(publisher.closeStream(uint32_t(pubId)));
    EXPECT_TRUE(player.waitForStatus("NetStream.Play.UnpublishNotify", kReplyMs)) << player.lastError();
}

TEST_F(LiveStreaming, StreamCommandsAnswerAndCleanUpWhenClientsLeave) {
    RtmpTestClient publisher;
    int pubId = openWithStream(publisher);
    ASSERT_GT(pubId, 0) << publisher.lastError() << "\n" << server.describe();
    ASSERT_TRUE(publisher.publish(uint32_t(pubId), "gone"));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start", kReplyMs)) << publisher.lastError();

    RtmpTestClient player;
    int playId = openWithStream(player);
    ASSERT_GT(playId, 0) << player.lastError();
    ASSERT_TRUE(player.play(uint32_t(playId), "gone"));
    ASSERT_TRUE(player.waitForStatus("NetStream.Play.Start", kReplyMs)) << player.lastError();
    ASSERT_TRUE(player.receiveVideo(uint32_t(playId), false));
    ASSERT_TRUE(player.pause(uint32_t(playId), true, 0));
    EXPECT_TRUE(player.waitForStatus("NetStream.Pause.Notify", kReplyMs)) << player.lastError();
    ASSERT_TRUE(player.pause(uint32_t(playId), false, 0));
    EXPECT_TRUE(player.waitForStatus("NetStream.Unpause.Notify", kReplyMs)) << player.lastError();

    // The unpause takes effect with the player's next refill: an audio frame that reaches it shows it plays
    // again before the publisher leaves.
    uint32_t sid = uint32_t(playId);
    for (uint32_t ts = 40; ts <= 400; ts += 40) {
        ASSERT_TRUE(publisher.sendAudio(uint32_t(pubId), ts, audioFrame(0x71)));
        if (player.waitForMessage([&](const RtmpMessage& m) { return isMedia(m, RtmpType::Audio, sid, 0x71); },
                                  kQuietMs))
            break;
    }

    // The publisher drops its connection: the player hears that the stream is no longer published, and the
    // name can be published again by someone else.
    publisher.close();
    EXPECT_TRUE(player.waitForStatus("NetStream.Play.UnpublishNotify", kReplyMs)) << player.lastError();

    RtmpTestClient next;
    int nextId = openWithStream(next);
    ASSERT_GT(nextId, 0) << next.lastError();
    ASSERT_TRUE(next.publish(uint32_t(nextId), "gone"));
    EXPECT_TRUE(next.waitForStatus("NetStream.Publish.Start", kReplyMs)) << next.lastError() << server.describe();

    // deleteStream frees the id for the next createStream of the instance.
    ASSERT_TRUE(player.deleteStream(uint32_t(playId)));
    int again = player.createStream(kReplyMs);
    EXPECT_GT(again, 0) << player.lastError();
}

TEST_F(LiveStreaming, RecordedStreamPlaysBackToOurClientAndRtmpdump) {
    RtmpTestClient publisher;
    int pubId = openWithStream(publisher);
    ASSERT_GT(pubId, 0) << publisher.lastError() << "\n" << server.describe();
    ASSERT_TRUE(publisher.publish(uint32_t(pubId), "kept", "record"));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start", kReplyMs)) << publisher.lastError();
    // Two seconds of media, a key frame each second.
    for (uint8_t i = 0; i < 50; ++i) {
        uint32_t ts = uint32_t(i) * 40;
        ASSERT_TRUE(publisher.sendVideo(uint32_t(pubId), ts, videoFrame(i % 25 == 0, uint8_t(0x10 + i))));
        ASSERT_TRUE(publisher.sendAudio(uint32_t(pubId), ts, audioFrame(uint8_t(0x80 + i))));
    }
    EXPECT_TRUE(publisher.waitForStatus("NetStream.Record.Start", kReplyMs)) << publisher.lastError();
    ASSERT_TRUE(publisher.closeStream(uint32_t(pubId)));
    EXPECT_TRUE(publisher.waitForStatus("NetStream.Record.Stop", kReplyMs)) << publisher.lastError();

    // The recording and its index stand in the instance's streams folder.
    bool haveFile = false, haveIndex = false;
    for (const auto& entry : fs::recursive_directory_iterator(install.path("inst"))) {
        haveFile |= entry.path().filename() == "kept.qmr";
        haveIndex |= entry.path().filename() == "kept.idx";
    }
    EXPECT_TRUE(haveFile);
    EXPECT_TRUE(haveIndex);

    // Our client plays it from the start: the frames arrive in order on its own stream id.
    RtmpTestClient player;
    int playId = openWithStream(player);
    ASSERT_GT(playId, 0) << player.lastError();
    ASSERT_TRUE(player.play(uint32_t(playId), "kept", 0));
    ASSERT_TRUE(player.waitForStatus("NetStream.Play.Start", kReplyMs)) << player.lastError() << server.describe();
    uint32_t sid = uint32_t(playId);
    EXPECT_TRUE(
        player.waitForMessage([&](const RtmpMessage& m) { return isMedia(m, RtmpType::Video, sid, 0x10); }, kReplyMs))
        << player.lastError();
    EXPECT_TRUE(player.waitForMessage([&](const RtmpMessage& m) { return isMedia(m, RtmpType::Video, sid, 0x10 + 49); },
                                      kReplyMs))
        << player.lastError();
    EXPECT_TRUE(player.waitForStatus("NetStream.Play.Stop", kReplyMs)) << player.lastError();

    // rtmpdump plays the recording (a recorded play, not live) to a file.
    fs::path dumped = install.path("kept.flv");
    int code = -1;
    std::string out =
        runCommand("timeout -k 5 120 rtmpdump -q -r " + url("kept") + " -o '" + dumped.string() + "'", &code);
    EXPECT_EQ(code, 0) << out << "\n" << server.describe();
    std::error_code error;
    EXPECT_GT(fs::file_size(dumped, error), 13u * 2) << out;
}

} // namespace
