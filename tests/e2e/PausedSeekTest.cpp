// Pause, seek while paused and unpause of a recorded play through the built program, with our client as the
// player: each command's statuses reach it before any media of the new position, and a paused player hears
// no sound. The pictures are small (one chunk) and the statuses are not, so a picture queued beside a status
// would overtake it.

#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"
#include "tests/support/TestInstallation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace qltest;
namespace fs = std::filesystem;

constexpr uint32_t kClipMs = 6000;

class PausedSeek : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(copySample(install, sampleAdaptor));
        server.startOverSample(sampleAdaptor, port, kServerStartMs);
    }

    int openWithStream(RtmpTestClient& client) {
        if (!client.open(port, kServerReplyMs))
            return -1;
        auto reply = client.connectAndWait("live", kServerReplyMs);
        if (!reply || reply->infoCode() != "NetConnection.Connect.Success")
            return -1;
        return client.createStream(kServerReplyMs);
    }

    // Records pictures every 100 ms (a key frame each 500 ms) with sound 50 ms after each.
    void record(const std::string& name) {
        RtmpTestClient publisher;
        int id = openWithStream(publisher);
        ASSERT_GT(id, 0) << publisher.lastError() << "\n" << server.describe();
        ASSERT_TRUE(publisher.publish(uint32_t(id), name, "record"));
        ASSERT_TRUE(publisher.waitForStatus("NetStream.Publish.Start", kServerReplyMs)) << publisher.lastError();
        for (uint32_t t = 0; t <= kClipMs; t += 100) {
            std::vector<uint8_t> picture(20, uint8_t(t / 100));
            picture[0] = t % 500 == 0 ? 0x12 : 0x22;
            ASSERT_TRUE(publisher.sendVideo(uint32_t(id), t, picture));
            std::vector<uint8_t> sound(10, 0);
            sound[0] = 0x2A;
            ASSERT_TRUE(publisher.sendAudio(uint32_t(id), t + 50, sound));
        }
        ASSERT_TRUE(publisher.waitForStatus("NetStream.Record.Start", kServerReplyMs)) << publisher.lastError();
        ASSERT_TRUE(publisher.closeStream(uint32_t(id)));
        ASSERT_TRUE(publisher.waitForStatus("NetStream.Record.Stop", kServerReplyMs)) << publisher.lastError();
    }

    // What the player got after a command, in order, until `until` arrived or the time ran out; with
    // firstPicture, only until a moment after the first picture.
    struct Seen {
        std::map<std::string, int> status; // first position of each code
        int firstMedia = -1;
        int sounds = 0;
        std::vector<uint32_t> pictures; // their timestamps
        int count = 0;
    };
    Seen collect(RtmpTestClient& player, const std::string& until, int ms, bool firstPicture = false) {
        Seen s;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            auto m = player.readMessage(std::max(left, 1));
            if (!m)
                break;
            int at = s.count++;
            if (m->type == RtmpType::Command) {
                auto command = RtmpCommand::parse(*m);
                if (command && command->name == "onStatus") {
                    std::string code = command->infoCode();
                    s.status.emplace(code, at);
                    if (code == until)
                        break;
                }
            } else if ((m->type == RtmpType::Audio || m->type == RtmpType::Video) && !m->body.empty()) {
                if (s.firstMedia < 0)
                    s.firstMedia = at;
                if (m->type == RtmpType::Audio)
                    ++s.sounds;
                else
                    s.pictures.push_back(m->timestamp);
                if (firstPicture && s.pictures.size() == 1)
                    end = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
            }
        }
        return s;
    }
    static void expectStatusesFirst(const Seen& s, const std::vector<std::string>& codes) {
        ASSERT_GE(s.firstMedia, 0) << "no media after the command";
        for (const auto& c : codes) {
            ASSERT_TRUE(s.status.count(c)) << c << " never came";
            EXPECT_LT(s.status.at(c), s.firstMedia) << c << " came after media of the new position";
        }
    }

    TestInstallation install{"ql-pausedseek"};
    ServerProcess server{install};
    std::string sampleAdaptor;
    uint16_t port = 0;
};

TEST_F(PausedSeek, StatusesOfEachSeekWhilePausedComeBeforeItsPicture) {
    record("pclip");
    RtmpTestClient player;
    int id = openWithStream(player);
    ASSERT_GT(id, 0) << player.lastError();
    ASSERT_TRUE(player.play(uint32_t(id), "pclip", 0, -1));
    Seen started = collect(player, "", kServerReplyMs, true);
    expectStatusesFirst(started, {"NetStream.Play.Start"});

    ASSERT_TRUE(player.pause(uint32_t(id), true, 1000));
    ASSERT_TRUE(player.waitForStatus("NetStream.Pause.Notify", kServerReplyMs)) << player.lastError();
    collect(player, "", 300);
    // A paused stream answers a pause with its notify alone. Many of them make the writer, which shares
    // out its chunks by what each lane sent lately, favour the pictures over the statuses.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(player.pause(uint32_t(id), true, 1000));
        ASSERT_TRUE(player.waitForStatus("NetStream.Pause.Notify", kServerReplyMs)) << player.lastError();
    }
    // Everything sent before the last notify has arrived with it.
    player.kept().clear();

    // Several seeks, so that a picture racing its statuses would show on one of them.
    for (uint32_t time : {3000u, 1500u, 4500u, 2000u, 5000u, 500u}) {
        SCOPED_TRACE(time);
        ASSERT_TRUE(player.seek(uint32_t(id), double(time)));
        Seen s = collect(player, "", kServerReplyMs, true);
        expectStatusesFirst(s, {"NetStream.Seek.Notify", "NetStream.Play.Start"});
        EXPECT_EQ(s.sounds, 0);
        ASSERT_EQ(s.pictures.size(), 1u);
        EXPECT_EQ(s.pictures[0], time);
    }

    ASSERT_TRUE(player.pause(uint32_t(id), false, 500));
    Seen resumed = collect(player, "NetStream.Play.Stop", kServerReplyMs);
    expectStatusesFirst(resumed, {"NetStream.Unpause.Notify", "NetStream.Play.Start"});
    ASSERT_FALSE(resumed.pictures.empty());
    EXPECT_EQ(resumed.pictures.front(), 500u);
    EXPECT_EQ(resumed.pictures.back(), kClipMs);
    EXPECT_GT(resumed.sounds, 0);
    EXPECT_TRUE(resumed.status.count("NetStream.Play.Stop"));
}

} // namespace
