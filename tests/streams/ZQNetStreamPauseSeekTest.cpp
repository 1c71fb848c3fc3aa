#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "RecordingTestSupport.h"
#include "StoreHost.h"
#include "WriterQueueClient.h"
#include "streams/ZQRecordedStreamCache.h"
#include "streams/ZQStreamManager.h"

using namespace rectest;

// What a player gets around pause, seek and unpause of a recorded play, through a real play queue whose
// writer interleaves statuses (two chunks each) with pictures (one chunk): a player drops the media that
// it gets before the statuses of a seek, and a paused player must hear no sound.

namespace {

class NetStreamPauseSeekTest : public ::testing::Test {
protected:
    TempDir dir;
    ZQRefPtr<StoreHost> host{new StoreHost(ZQString(dir.path.string().c_str()))};
    ZQStreamManagerPtr manager{new ZQStreamManager(ZQStreamHostPtr(host.get()), ZQXmlElementPtr())};
    ZQRefPtr<WriterQueueClient> player{new WriterQueueClient(1, 3)};
    ZQStreamClientPtr client{player.get()};
    int32_t id = 0;
    size_t refillsSeen = 0;

    void SetUp() override {
        writeClip("clip", 4000);
        manager->attachClient(client);
        id = manager->createStream(client);
    }
    void TearDown() override { manager->shutdown(); }

    // Video every 100 ms, key frames every 500 ms, audio 50 ms after each picture.
    void writeClip(const std::string& name, uint32_t durationMs) {
        ZQRecordedStreamPtr s(new ZQRecordedStream());
        ASSERT_TRUE(s->open(dir.zq(name), true));
        ASSERT_TRUE(s->record(false));
        for (uint32_t t = 0; t <= durationMs; t += 100) {
            ASSERT_TRUE(s->add(message(9, t, 20, t % 500 == 0 ? kKey : kInter)));
            if (t + 50 <= durationMs) {
                ASSERT_TRUE(s->add(message(8, t + 50, 10, kAudio)));
            }
        }
        ASSERT_TRUE(s->flush());
    }
    // Runs the refills the queue asks for and the writer, as the client does, on a clock of 10 ms a round.
    void run(int rounds) {
        for (int i = 0; i < rounds; ++i) {
            answerRefills();
            player->writeRound();
            player->owner.tick += 10;
        }
        answerRefills();
    }
    // A command waits for a refill under way; the test's refills run only here, so none is left pending.
    void answerRefills() {
        for (int bound = 0; bound < 100 && player->owner.refills.size() > refillsSeen; ++bound) {
            refillsSeen = player->owner.refills.size();
            player->refillCallback(player->refillContext, player.get(), uint32_t(id));
        }
    }
    size_t endEvents() const {
        size_t n = 0;
        for (uint32_t e : player->owner.events)
            n += e == ZQPlayQueue::kStreamEnd ? 1 : 0;
        return n;
    }
    // Runs until the writer has handed the player everything queued.
    void deliverAll() {
        for (int i = 0; i < 1000 && (player->queue.queuedBytes() > 0 || player->queue.isWriting()); ++i)
            run(1);
        run(5);
    }

    // From index `from` of what the player got: the positions of the first status with each code and of
    // the first media message with a body (-1 when none), and the sound that arrived.
    struct Seen {
        std::map<std::string, int> status;
        int firstMedia = -1;
        int sounds = 0;
        std::vector<WriterQueueClient::Delivered> pictures;
    };
    Seen seenFrom(size_t from) {
        Seen s;
        for (size_t i = from; i < player->delivered.size(); ++i) {
            const auto& d = player->delivered[i];
            if (!d.code.empty() && !s.status.count(d.code))
                s.status[d.code] = int(i);
            if ((d.type == 8 || d.type == 9) && d.length > 0 && s.firstMedia < 0)
                s.firstMedia = int(i);
            if (d.type == 8 && d.length > 0)
                ++s.sounds;
            if (d.type == 9)
                s.pictures.push_back(d);
        }
        return s;
    }
    // Every status of the command reached the player, and before any of its media.
    void expectStatusesFirst(const Seen& s, const std::vector<std::string>& codes) {
        ASSERT_GE(s.firstMedia, 0) << "no media after the command";
        for (const auto& c : codes) {
            ASSERT_TRUE(s.status.count(c)) << c << " never came";
            EXPECT_LT(s.status.at(c), s.firstMedia) << c << " came after media of the new position";
        }
    }

    // Plays the clip and lets some of it reach the player, then pauses and delivers the pause notify.
    void playThenPause() {
        ASSERT_TRUE(manager->play(client, id, 0, u"clip", 0, -1, true, false));
        run(60);
        ASSERT_GT(seenFrom(0).pictures.size(), 0u);
        ASSERT_TRUE(manager->pause(client, id, 1, 600, 5));
        deliverAll();
        ASSERT_TRUE(seenFrom(0).status.count("NetStream.Pause.Notify"));
    }
    // A seek while paused: its statuses, then the one picture at the new time, and no sound.
    void seekWhilePaused(int32_t time, int32_t transactionId) {
        size_t mark = player->delivered.size();
        ASSERT_TRUE(manager->seek(client, id, time, transactionId));
        run(200);
        Seen s = seenFrom(mark);
        expectStatusesFirst(s, {"NetStream.Seek.Notify", "NetStream.Play.Start"});
        EXPECT_EQ(s.sounds, 0);
        ASSERT_EQ(s.pictures.size(), 1u);
        EXPECT_EQ(s.pictures[0].timestamp, uint32_t(time));
        EXPECT_FALSE(s.status.count("NetStream.Play.Stop"));
        // Then the paused stream rests: unpaced, asking for nothing more until it is resumed.
        size_t refills = player->owner.refills.size();
        size_t starts = startCount();
        run(100);
        EXPECT_EQ(player->owner.refills.size(), refills);
        EXPECT_EQ(startCount(), starts);
        EXPECT_TRUE(player->queue.flags & ZQPlayQueue::kUnpaced);
    }
    size_t startCount() const {
        size_t n = 0;
        for (auto& d : player->delivered)
            n += d.code == "NetStream.Play.Start" ? 1 : 0;
        return n;
    }
    // Unpause at the time: its statuses before the media, which runs on from there to the end.
    void unpauseAt(int32_t time) {
        size_t mark = player->delivered.size();
        size_t ends = endEvents();
        ASSERT_TRUE(manager->pause(client, id, 0, time, 9));
        // The pause's stop already ended the stream once; the end of the play ends it again.
        for (int i = 0; i < 2000 && endEvents() < ends + 2; ++i)
            run(1);
        Seen s = seenFrom(mark);
        expectStatusesFirst(s, {"NetStream.Unpause.Notify", "NetStream.Play.Start"});
        ASSERT_FALSE(s.pictures.empty());
        EXPECT_EQ(s.pictures.front().timestamp, uint32_t(time));
        EXPECT_EQ(s.pictures.back().timestamp, 4000u);
        EXPECT_GT(s.sounds, 0);
        ASSERT_TRUE(s.status.count("NetStream.Play.Stop"));
        EXPECT_GT(s.status.at("NetStream.Play.Stop"), player->lastMedia());
    }
};

TEST_F(NetStreamPauseSeekTest, PauseSeekUnpause) {
    playThenPause();
    seekWhilePaused(2000, 6);
    unpauseAt(2000);
}

TEST_F(NetStreamPauseSeekTest, SeeksWhilePausedOneAfterAnother) {
    playThenPause();
    seekWhilePaused(2000, 6);
    seekWhilePaused(1000, 7);
    unpauseAt(1000);
}

TEST_F(NetStreamPauseSeekTest, ASeekWhilePausedTakesOverOneStillUnderWay) {
    playThenPause();
    // The first seek's refill holds its picture back behind its statuses, which have not gone out yet.
    ASSERT_TRUE(manager->seek(client, id, 3000, 6));
    answerRefills();
    seekWhilePaused(1500, 7);
    // The first seek's picture never came, but its notify did: each seek is answered.
    EXPECT_EQ(seenFrom(0).pictures.back().timestamp, 1500u);
    int notifies = 0;
    for (auto& d : player->delivered)
        notifies += d.code == "NetStream.Seek.Notify" ? 1 : 0;
    EXPECT_EQ(notifies, 2);
    unpauseAt(1500);
}

TEST_F(NetStreamPauseSeekTest, SeekWhilePlayingThenSeekWhilePaused) {
    ASSERT_TRUE(manager->play(client, id, 0, u"clip", 0, -1, true, false));
    run(60);
    size_t mark = player->delivered.size();
    ASSERT_TRUE(manager->seek(client, id, 1500, 4));
    run(60);
    expectStatusesFirst(seenFrom(mark), {"NetStream.Seek.Notify", "NetStream.Play.Start"});
    ASSERT_TRUE(manager->pause(client, id, 1, 1800, 5));
    deliverAll();
    seekWhilePaused(3000, 6);
    unpauseAt(3000);
}

TEST_F(NetStreamPauseSeekTest, CommandsBeforeTheFirstRefillHasSentAnything) {
    // A seek while the first refill still holds the item back behind "NetStream.Play.Reset".
    ASSERT_TRUE(manager->play(client, id, 0, u"clip", 0, -1, true, false));
    answerRefills();
    size_t mark = player->delivered.size();
    ASSERT_TRUE(manager->seek(client, id, 2500, 4));
    run(60);
    Seen seek = seenFrom(mark);
    expectStatusesFirst(seek, {"NetStream.Seek.Notify", "NetStream.Play.Start"});
    EXPECT_EQ(seek.pictures.front().timestamp, 2500u);

    // Pause and unpause at once, before the pause notify has gone out.
    ASSERT_TRUE(manager->pause(client, id, 1, 3000, 5));
    size_t paused = player->delivered.size();
    unpauseAt(3000);
    Seen s = seenFrom(paused);
    ASSERT_TRUE(s.status.count("NetStream.Pause.Notify"));
    EXPECT_LT(s.status.at("NetStream.Pause.Notify"), s.status.at("NetStream.Unpause.Notify"));
}

TEST(PlayQueueStatuses, AStopOrARestartDropsTheMediaButKeepsTheStatusesStillToGoOut) {
    FakeQueueOwner owner;
    ZQPlayQueue queue(owner, 1);
    bool full = false;
    queue.restartAt(1000);
    queue.enqueue(makeMessage(20, 2, 150), 1000, nullptr, full);
    queue.enqueue(makeMessage(9, 0x12, 20), 1100, nullptr, full);
    queue.enqueue(makeMessage(8, 0x2A, 10), 1150, nullptr, full);
    queue.enqueue(makeMessage(18, 2, 30), 1200, nullptr, full);
    queue.enqueue(makeMessage(20, 2, 160), 1200, nullptr, full);
    EXPECT_EQ(queue.stop(), 1000);
    EXPECT_EQ(queue.countMessages(-1), 2);
    EXPECT_EQ(queue.queuedBytes(), 310);
    // The next play starts the clock at its own time; the statuses go out first, at that time.
    queue.restartAt(5000);
    queue.enqueue(makeMessage(20, 2, 170), 0, nullptr, full);
    queue.enqueue(makeMessage(9, 0x12, 20), 5000, nullptr, full);
    EXPECT_EQ(queue.countMessages(2), 3);
    EXPECT_EQ(queue.countMessages(1), 1);
    std::vector<uint32_t> lengths;
    for (int i = 0; i < 3; ++i) {
        uint32_t sid = 0, ts = 0;
        ZQMsgPtr m = ZQMsgPtr::adopt(queue.nextMessageLocked(2, sid, ts));
        ASSERT_TRUE(m);
        EXPECT_EQ(ts, 5000u);
        lengths.push_back(m->length());
    }
    EXPECT_EQ(lengths, (std::vector<uint32_t>{150, 160, 170}));
    // What the client drops as it lets go of a player takes the statuses too.
    queue.clear();
    EXPECT_TRUE(queue.isEmpty());
}

} // namespace
