// What today's publishers send by default, H.264 video with AAC sound, through the built program: ffmpeg
// publishes media made by its libx264 and aac encoders; rtmpdump joins late or plays a recording from an
// offset, our client pauses, resumes and seeks; ffprobe decodes what each of them received. A player can
// only decode from a point past the publisher's codec configurations if the server sends those first.
// The same players also reach a second virtual host by the connection URL they send.

#include "tests/e2e/FlvTags.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

constexpr int kReplyMs = 30000;
// Long enough for several seconds of media to arrive on a loaded machine.
constexpr int kMediaMs = 60000;

const char kSecondHost[] = "inst/conf/_defaultRoot_/example.test/";

bool isConfig(const RtmpMessage& m) {
    if (m.body.size() < 2 || m.body[1] != 0)
        return false;
    return (m.type == RtmpType::Video && (m.body[0] & 0x0F) == 7) ||
           (m.type == RtmpType::Audio && (m.body[0] & 0xF0) == 0xA0);
}

bool isMedia(const RtmpMessage& m) {
    return (m.type == RtmpType::Audio || m.type == RtmpType::Video) && !m.body.empty();
}

// What ffprobe decodes of the first stream of a kind ("v" or "a"): its fields, as key=value.
std::map<std::string, std::string> decodeStream(const fs::path& file, const char* kind) {
    std::string out = runCommand(std::string("timeout -k 5 120 ffprobe -v error -count_frames -count_packets "
                                             "-select_streams ") +
                                 kind +
                                 ":0 -show_entries stream=codec_name,width,height,sample_rate,nb_read_frames,"
                                 "nb_read_packets -of default=nw=1 '" +
                                 file.string() + "'");
    std::map<std::string, std::string> fields;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    fields["output"] = out;
    return fields;
}

int number(const std::map<std::string, std::string>& fields, const std::string& key) {
    auto it = fields.find(key);
    return it == fields.end() ? -1 : std::atoi(it->second.c_str());
}

// Every packet of both streams decodes, from the first on: the player had each configuration before its
// first frame. At least minVideo pictures and as many sound frames came.
void expectDecodesFromTheStart(const fs::path& file, int minVideo) {
    auto video = decodeStream(file, "v");
    EXPECT_EQ(video["codec_name"], "h264") << file << ": " << video["output"];
    EXPECT_EQ(number(video, "width"), 320) << video["output"];
    EXPECT_EQ(number(video, "height"), 240) << video["output"];
    EXPECT_GE(number(video, "nb_read_frames"), minVideo) << video["output"];
    // The last packet of a cut-off file may be incomplete.
    EXPECT_GE(number(video, "nb_read_frames") + 1, number(video, "nb_read_packets")) << video["output"];
    auto audio = decodeStream(file, "a");
    EXPECT_EQ(audio["codec_name"], "aac") << file << ": " << audio["output"];
    EXPECT_EQ(number(audio, "sample_rate"), 44100) << audio["output"];
    EXPECT_GE(number(audio, "nb_read_frames"), minVideo) << audio["output"];
    EXPECT_GE(number(audio, "nb_read_frames") + 1, number(audio, "nb_read_packets")) << audio["output"];
}

// The first count media messages our client reads after a status with the code (nothing that arrived
// before it, which a wait for something else may have kept).
std::vector<RtmpMessage> mediaAfter(RtmpTestClient& client, const std::string& code, size_t count) {
    std::vector<RtmpMessage> media;
    client.kept().clear();
    bool found = false;
    while (media.size() < count) {
        auto m = client.readMessage(kMediaMs);
        if (!m)
            break;
        if (!found) {
            auto command = m->type == RtmpType::Command ? RtmpCommand::parse(*m) : std::nullopt;
            found = command && command->infoCode() == code;
        } else if (isMedia(*m)) {
            media.push_back(*m);
        }
    }
    return media;
}

void expectConfigsFirst(const std::vector<RtmpMessage>& media) {
    bool videoSeen = false, audioSeen = false;
    for (const RtmpMessage& m : media) {
        bool video = m.type == RtmpType::Video;
        bool& seen = video ? videoSeen : audioSeen;
        if (seen)
            continue;
        seen = true;
        EXPECT_TRUE(isConfig(m)) << "the first " << (video ? "video" : "audio") << " message is a frame";
        if (!video || !isConfig(m))
            continue;
        // The frame after the sequence header is a key frame.
        for (const RtmpMessage& n : media)
            if (&n > &m && n.type == RtmpType::Video) {
                EXPECT_EQ(n.body[0] & 0xF0, 0x10);
                break;
            }
    }
    EXPECT_TRUE(videoSeen && audioSeen);
}

class H264Aac : public ::testing::Test {
protected:
    // Ten seconds made by ffmpeg's libx264 and aac encoders, a key frame each second.
    static void SetUpTestSuite() {
        source = new TestInstallation("ql-h264-source");
        int code = -1;
        std::string out = runCommand("timeout -k 5 120 ffmpeg -nostdin -hide_banner -loglevel error "
                                     "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 "
                                     "-t 10 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac "
                                     "-f flv -y '" +
                                         file().string() + "'",
                                     &code);
        ASSERT_EQ(code, 0) << out;
    }
    static void TearDownTestSuite() {
        delete source;
        source = nullptr;
    }
    static fs::path file() { return source->path("source.flv"); }

    void SetUp() override {
        ASSERT_TRUE(source && fs::exists(file())) << "no source media";
        ASSERT_TRUE(install.valid());
        std::string sampleAdaptor;
        ASSERT_NO_FATAL_FAILURE(copySample(install, sampleAdaptor));
        // Recordings played with EnhancedSeek on: no codec but id 2 may be rebuilt.
        ASSERT_TRUE(writeSampleApp(install, "vod", "",
                                   "<Application><StreamManager><EnhancedSeek>true</EnhancedSeek>"
                                   "</StreamManager></Application>"));
        // A second virtual host, which admits movies of allowed.test only, with an application of its own
        // whose script admits one agent and referrer.
        auto vhost = install.readFile("inst/conf/_defaultRoot_/_defaultVHost_/Vhost.xml");
        ASSERT_TRUE(vhost);
        std::string text = *vhost;
        size_t all = text.find("<Allow>all</Allow>");
        ASSERT_NE(all, std::string::npos);
        text.replace(all, 18, "<Allow>allowed.test</Allow>");
        ASSERT_TRUE(install.writeFile(std::string(kSecondHost) + "Vhost.xml", text));
        auto defaults = install.readFile("inst/conf/_defaultRoot_/_defaultVHost_/Application.xml");
        ASSERT_TRUE(defaults);
        ASSERT_TRUE(install.writeFile(std::string(kSecondHost) + "Application.xml", *defaults));
        ASSERT_TRUE(install.writeFile(std::string(kSecondHost) + "only2/Application.xml", "<Application/>"));
        ASSERT_TRUE(install.writeFile(std::string(kSecondHost) + "only2/main.asc",
                                      "application.onConnect = function (client) {\n"
                                      "  return client.agent == 'QTest 1,2' &&\n"
                                      "    client.referrer == 'http://allowed.test/p.swf';\n"
                                      "};\n"));
        server.startOverSample(sampleAdaptor, port, kServerStartMs);
        ASSERT_TRUE(server.running()) << server.describe();
    }

    std::string url(const std::string& path) const { return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + path; }

    // A client connected to the application with one stream created; the stream id, or -1.
    int openWithStream(RtmpTestClient& client, const std::string& app) {
        if (!client.open(port, kReplyMs))
            return -1;
        auto reply = client.connectAndWait(app, kReplyMs);
        if (!reply || reply->infoCode() != "NetConnection.Connect.Success")
            return -1;
        client.setChunkSize(65536);
        return client.createStream(kReplyMs);
    }

    // rtmpdump plays into a file, in which everything must decode from the start.
    void dumpAndDecode(const std::string& options, const std::string& name) {
        fs::path dumped = install.path(name);
        int code = -1;
        std::string out = runCommand("timeout -k 5 90 rtmpdump -q " + options + " -o '" + dumped.string() + "'", &code);
        EXPECT_EQ(code, 0) << out;
        expectDecodesFromTheStart(dumped, 50);
    }

    // What our client gets after the status: the configurations first, and a file that decodes throughout.
    void expectPlayerDecodes(RtmpTestClient& client, const std::string& code, const std::string& name) {
        auto media = mediaAfter(client, code, 150);
        ASSERT_GE(media.size(), 150u) << client.lastError();
        expectConfigsFirst(media);
        fs::path written = install.path(name);
        writeFlv(written, media);
        expectDecodesFromTheStart(written, 40);
    }

    static TestInstallation* source;
    TestInstallation install{"ql-h264"};
    ServerProcess server{install};
    uint16_t port = 0;
};

TestInstallation* H264Aac::source = nullptr;

TEST_F(H264Aac, LateJoinersAndResumedPlayersDecodeFromTheirFirstKeyFrame) {
    // A player there before the publisher, which later pauses and resumes.
    RtmpTestClient early;
    int id = openWithStream(early, "live");
    ASSERT_GT(id, 0) << early.lastError() << "\n" << server.describe();
    ASSERT_TRUE(early.play(uint32_t(id), "s"));

    auto publisher = std::async(std::launch::async, [this] {
        int code = -1;
        std::string out = runCommand("timeout -k 5 120 ffmpeg -nostdin -hide_banner -loglevel error -re "
                                     "-stream_loop -1 -i '" +
                                         file().string() + "' -t 24 -c copy -f flv " + url("live/s"),
                                     &code);
        return std::make_pair(code, out);
    });
    // Late: the publisher has sent its configurations and three seconds of frames.
    auto late = early.waitForMessage(
        [](const RtmpMessage& m) { return m.type == RtmpType::Video && m.timestamp >= 3000; }, kMediaMs);
    ASSERT_TRUE(late) << early.lastError() << "\n" << server.describe();

    dumpAndDecode("-v -r " + url("live/s") + " -B 5", "late.flv");

    // Paused and resumed, the early player is a new subscriber again, with what a late one gets first.
    ASSERT_TRUE(early.pause(uint32_t(id), true, late->timestamp));
    ASSERT_TRUE(early.waitForStatus("NetStream.Pause.Notify", kReplyMs));
    early.kept().clear();
    ASSERT_TRUE(early.pause(uint32_t(id), false, late->timestamp));
    expectPlayerDecodes(early, "NetStream.Unpause.Notify", "resumed.flv");

    auto published = publisher.get();
    EXPECT_EQ(published.first, 0) << published.second << "\n" << server.describe();
}

TEST_F(H264Aac, ARecordingPlayedFromAnOffsetOrAfterASeekDecodesFromItsFirstFrame) {
    {
        // Recorded as a publisher sends it: configurations first, then the frames.
        RtmpTestClient publisher;
        int id = openWithStream(publisher, "vod");
        ASSERT_GT(id, 0) << publisher.lastError() << "\n" << server.describe();
        ASSERT_TRUE(publisher.publish(uint32_t(id), "clip", "record"));
        ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start", kReplyMs)) << publisher.lastError();
        for (const Tag& tag : readTags(readBytes(file()))) {
            bool sent = tag.type == RtmpType::Video   ? publisher.sendVideo(uint32_t(id), tag.timestamp, tag.body)
                        : tag.type == RtmpType::Audio ? publisher.sendAudio(uint32_t(id), tag.timestamp, tag.body)
                                                      : true;
            ASSERT_TRUE(sent) << publisher.lastError();
        }
        ASSERT_TRUE(publisher.waitForStatus("NetStream.Record.Start", kReplyMs)) << publisher.lastError();
        ASSERT_TRUE(publisher.closeStream(uint32_t(id)));
        ASSERT_TRUE(publisher.waitForStatus("NetStream.Record.Stop", kReplyMs)) << publisher.lastError();
    }
    // rtmpdump from 6.5 s (its start is in seconds), between two key frames.
    dumpAndDecode("-r " + url("vod/clip") + " -A 6.5", "from6.flv");

    // Our client plays from the start and seeks to 4.5 s, between key frames too.
    RtmpTestClient player;
    int id = openWithStream(player, "vod");
    ASSERT_GT(id, 0) << player.lastError();
    ASSERT_TRUE(player.play(uint32_t(id), "clip", 0));
    ASSERT_TRUE(player.waitForMessage([](const RtmpMessage& m) { return m.type == RtmpType::Video; }, kMediaMs));
    ASSERT_TRUE(player.seek(uint32_t(id), 4500));
    // The media of the new position follows its start status; what was in flight before may come between.
    ASSERT_TRUE(player.waitForStatus("NetStream.Seek.Notify", kReplyMs));
    expectPlayerDecodes(player, "NetStream.Play.Start", "sought.flv");
}

TEST_F(H264Aac, RtmpdumpReachesTheVirtualHostItsUrlNamesUnderItsAccessRulesAndScript) {
    // -m 3: the player gives up three seconds after the connect, since nobody publishes "x".
    auto connect = [this](const std::string& options) {
        return runCommand("timeout -k 5 60 rtmpdump -V -m 3 -r " + url("only2/x") + " " + options + " -o /dev/null");
    };
    struct Case {
        const char* what;
        std::string options;
        bool admitted;
    } cases[] = {
        {"the second host's own client", "-t rtmp://example.test/only2 -s http://allowed.test/p.swf -f 'QTest 1,2'",
         true},
        {"a movie from elsewhere", "-t rtmp://example.test/only2 -s http://other.test/p.swf -f 'QTest 1,2'", false},
        {"another agent", "-t rtmp://example.test/only2 -s http://allowed.test/p.swf -f 'LNX 10,0,32,18'", false},
        {"no host named: the default host has no only2", "-s http://allowed.test/p.swf -f 'QTest 1,2'", false},
    };
    for (const Case& c : cases) {
        std::string out = connect(c.options);
        EXPECT_EQ(out.find("NetConnection.Connect.Success") != std::string::npos, c.admitted)
            << server.describe() << c.what << "\n"
            << out;
    }
}

} // namespace
