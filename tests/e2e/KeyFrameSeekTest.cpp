// A seek between key frames into a recording of codec id 2 with EnhancedSeek on, through the built program:
// rtmpdump plays from the seek time, and ffprobe and ffmpeg read what it received.

#include "tests/codec/CodecTestSupport.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

const char kLiveXml[] = "inst/conf/_defaultRoot_/_defaultVHost_/live/Application.xml";

constexpr uint32_t kWidth = 320, kHeight = 240;
constexpr uint32_t kFrameMs = 40;

class KeyFrameSeek : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"ffmpeg", "ffprobe", "rtmpdump"})
            if (!codectest::onPath(tool))
                GTEST_SKIP() << tool << " is not installed";
        std::string sampleAdaptor;
        ASSERT_NO_FATAL_FAILURE(copySample(install, sampleAdaptor));
        ASSERT_TRUE(install.writeFile(kLiveXml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Application>\n"
                                                "    <StreamManager><EnhancedSeek>true</EnhancedSeek></StreamManager>\n"
                                                "</Application>\n"));
        server.startOverSample(sampleAdaptor, port, kServerStartMs);
    }

    std::string url(const std::string& name) const {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + name;
    }

    TestInstallation install{"ql-keyseek"};
    ServerProcess server{install};
    uint16_t port = 0;
};

TEST_F(KeyFrameSeek, RtmpdumpStartingBetweenKeyFramesGetsADecodableKeyFrameFirst) {
    // Two seconds made by ffmpeg's encoder, a key frame each second, no sound.
    fs::path source = install.path("source.flv");
    int code = -1;
    std::string out =
        runCommand("timeout -k 5 120 ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=" +
                       std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                       ":rate=25 -t 2 -threads 1 -c:v flv -q:v 3 -g 25 -an '" + source.string() + "'",
                   &code);
    ASSERT_EQ(code, 0) << out;
    std::vector<codectest::VideoTag> tags = codectest::parseFlv(codectest::readFile(source.string()));
    ASSERT_EQ(tags.size(), 50u);
    ASSERT_EQ(tags[25].frameType, 1);

    // Our client records it, 40 ms apart.
    RtmpTestClient publisher;
    ASSERT_TRUE(publisher.open(port, kServerReplyMs)) << publisher.lastError();
    auto reply = publisher.connectAndWait("live", kServerReplyMs);
    ASSERT_TRUE(reply && reply->infoCode() == "NetConnection.Connect.Success") << server.describe();
    int id = publisher.createStream(kServerReplyMs);
    ASSERT_GT(id, 0) << publisher.lastError();
    ASSERT_TRUE(publisher.publish(uint32_t(id), "seekclip", "record"));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start", kServerReplyMs)) << publisher.lastError();
    for (size_t i = 0; i < tags.size(); ++i) {
        std::vector<uint8_t> body(tags[i].body.size() + 1);
        body[0] = uint8_t((tags[i].frameType << 4) | tags[i].codecId);
        std::copy(tags[i].body.begin(), tags[i].body.end(), body.begin() + 1);
        ASSERT_TRUE(publisher.sendVideo(uint32_t(id), uint32_t(i) * kFrameMs, body));
    }
    ASSERT_TRUE(publisher.closeStream(uint32_t(id)));
    ASSERT_TRUE(publisher.waitForStatus("NetStream.Record.Stop", kServerReplyMs)) << publisher.lastError();
    publisher.close();

    // 1.48 s is the frame 37: 480 ms after a key frame and 520 ms before the next.
    fs::path dumped = install.path("dumped.flv");
    out = runCommand("timeout -k 5 120 rtmpdump -q -r " + url("seekclip") + " -A 1.48 -o '" + dumped.string() + "'",
                     &code);
    ASSERT_EQ(code, 0) << out << "\n" << server.describe();
    std::vector<codectest::VideoTag> got = codectest::parseFlv(codectest::readFile(dumped.string()));
    ASSERT_FALSE(got.empty()) << out;
    // The first video message is a key frame of codec 2 that the recording does not hold: the rebuilt one.
    EXPECT_EQ(got[0].frameType, 1);
    EXPECT_EQ(got[0].codecId, 2);
    EXPECT_NE(got[0].body, tags[25].body);
    EXPECT_NE(got[0].body, tags[37].body);
    // Then every recorded frame after the seek point, in order, the last one included: rtmpdump stops at
    // "NetStream.Play.Stop", which must come after it.
    ASSERT_EQ(got.size(), tags.size() - 37);
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_EQ(got[i].body, tags[37 + i].body) << i;

    // ffprobe sees a key packet first.
    std::string packets = runCommand("timeout -k 5 60 ffprobe -v error -select_streams v -show_entries packet=flags "
                                     "-of csv=p=0 '" +
                                     dumped.string() + "'");
    EXPECT_EQ(packets.substr(0, 1), "K") << packets;

    // ffmpeg decodes it cleanly, and its first picture is the recording's picture at 1.48 s.
    fs::path decoded = install.path("dumped.yuv");
    fs::path reference = install.path("source.yuv");
    out =
        runCommand("timeout -k 5 120 ffmpeg -hide_banner -nostdin -v error -xerror -y -threads 1 -i '" +
                       dumped.string() + "' -vsync passthrough -f rawvideo -pix_fmt yuv420p '" + decoded.string() + "'",
                   &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_EQ(out, "");
    out = runCommand("timeout -k 5 120 ffmpeg -hide_banner -nostdin -v error -y -threads 1 -i '" + source.string() +
                         "' -vsync passthrough -f rawvideo -pix_fmt yuv420p '" + reference.string() + "'",
                     &code);
    ASSERT_EQ(code, 0) << out;
    auto theirs = codectest::readYuv(decoded.string(), kWidth, kHeight);
    auto original = codectest::readYuv(reference.string(), kWidth, kHeight);
    ASSERT_EQ(original.size(), tags.size());
    ASSERT_EQ(theirs.size(), got.size());
    EXPECT_GT(codectest::psnrSequence({theirs[0]}, {original[37]}), 35.0);
    // The pictures after it decode against the rebuilt one as they would against the recorded ones.
    EXPECT_GT(codectest::psnrSequence({theirs.back()}, {original[37 + theirs.size() - 1]}), 30.0);
}

} // namespace
