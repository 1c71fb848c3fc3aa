#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "StreamsFakes.h"
#include "streams/ZQPlayQueue.h"

namespace {

class PlayQueueTest : public ::testing::Test {
protected:
    FakeQueueOwner owner;
    std::unique_ptr<ZQPlayQueue> queue = std::make_unique<ZQPlayQueue>(owner, 5);

    int32_t put(uint8_t type, uint8_t first, uint32_t length, int32_t ts, bool* fullOut = nullptr) {
        bool full = false;
        int32_t dropped = queue->enqueue(makeMessage(type, first, length), ts, nullptr, full);
        if (fullOut)
            *fullOut = full;
        return dropped;
    }
    // Pulls one message of a kind; null when the queue holds it back.
    ZQMsgPtr pull(int kind, uint32_t* tsOut = nullptr) {
        uint32_t sid = 0, ts = 0;
        ZQMsgBuffer* m = ZQPlayQueue::nextMessage(queue.get(), uint32_t(kind), sid, ts);
        if (m) {
            EXPECT_EQ(sid, 5u);
            if (tsOut)
                *tsOut = ts;
        }
        return ZQMsgPtr::adopt(m);
    }
    // Puts the queue into recorded (paced) play at a position, with a refill running.
    void goPaced(int32_t at) {
        queue->restartAt(at);
        queue->setLive(false);
    }
};

TEST_F(PlayQueueTest, BufferTimeGivesWindow) {
    EXPECT_EQ(queue->window(), 2000);
    struct Case {
        int32_t ms;
        int32_t window;
    } cases[] = {{100, 400}, {200, 400}, {201, 402}, {3000, 6000}, {36000000, 72000000}, {-5, 400}, {0, 400}};
    for (auto& c : cases) {
        queue->setBufferTime(c.ms);
        EXPECT_EQ(queue->window(), c.window) << c.ms;
    }
    // A positive buffer time after a zero one announces the stream again.
    owner.events.clear();
    queue->setBufferTime(500);
    EXPECT_EQ(owner.events, std::vector<uint32_t>{ZQPlayQueue::kStreamBegin});

    ZQPlayQueue command(owner, 0);
    EXPECT_EQ(command.window(), 0);
    command.setBufferTime(3000);
    EXPECT_EQ(command.window(), 0);
}

TEST_F(PlayQueueTest, FirstEnqueueStartsAndZeroTimestampTakesEnd) {
    put(ZQMsgData, 2, 10, 300);
    EXPECT_EQ(owner.events, std::vector<uint32_t>{ZQPlayQueue::kStreamBegin});
    put(ZQMsgData, 2, 10, 0);
    uint32_t ts = 1;
    ASSERT_TRUE(pull(2, &ts));
    EXPECT_EQ(ts, 300u);
    ASSERT_TRUE(pull(2, &ts));
    EXPECT_EQ(ts, 300u);
    EXPECT_FALSE(pull(2));
}

TEST_F(PlayQueueTest, RestartDuringRefillWaitsForIt) {
    queue->restartAt(0);
    ASSERT_EQ(owner.refills.size(), 1u);
    queue->restartAt(60000);
    EXPECT_EQ(queue->flags, 0x0017);
    EXPECT_EQ(owner.refills.size(), 1u);
    queue->refillDone(false);
    EXPECT_EQ(owner.refills.size(), 2u);

    put(ZQMsgAudio, 0x2A, 10, 60040);
    EXPECT_EQ(owner.events.back(), uint32_t(ZQPlayQueue::kStreamBegin));
    EXPECT_EQ(queue->currentTimestamp(), 60000);
    EXPECT_EQ(queue->endTimestamp(), 60040);
}

TEST_F(PlayQueueTest, PacingHoldsAcrossTheTickWrap) {
    owner.tick = 0x7FFFFFFFu - 500;
    goPaced(6000);
    put(ZQMsgAudio, 0x2A, 10, 9000);
    ASSERT_TRUE(pull(0));
    put(ZQMsgAudio, 0x2A, 10, 9040);
    EXPECT_FALSE(pull(0));
    EXPECT_EQ(queue->nextSendDelay(), 2000);
    owner.tick = 999; // 1500 ms later, past the wrap
    EXPECT_FALSE(pull(0));
    EXPECT_EQ(queue->nextSendDelay(), 500);
    owner.tick = 1499;
    EXPECT_TRUE(pull(0));
}

TEST_F(PlayQueueTest, PacedReleasesInTimestampOrderAcrossLanes) {
    goPaced(1000);
    put(ZQMsgVideo, 0x12, 100, 1000);
    put(ZQMsgAudio, 0x2A, 10, 1040);
    EXPECT_FALSE(pull(0)); // the older video goes first
    EXPECT_TRUE(pull(1));
    EXPECT_TRUE(pull(0));

    put(ZQMsgVideo, 0x22, 100, 1080);
    put(ZQMsgAudio, 0x2A, 10, 1080);
    EXPECT_TRUE(pull(0)); // equal timestamps hold no lane back
    EXPECT_TRUE(pull(1));
}

TEST_F(PlayQueueTest, PacedWaitsWhenFarAheadOfTheClock) {
    goPaced(6000);
    put(ZQMsgAudio, 0x2A, 10, 9000);
    ASSERT_TRUE(pull(0));
    EXPECT_EQ(queue->currentTimestamp(), 9000);
    put(ZQMsgAudio, 0x2A, 10, 9040);
    // 3000 ms ahead with a 2000 ms window: wait 9000 - 1000 - 6000 ms.
    EXPECT_FALSE(pull(0));
    EXPECT_EQ(queue->nextSendDelay(), 2000);
    owner.tick += 1000;
    EXPECT_FALSE(pull(0));
    owner.tick += 1000;
    EXPECT_TRUE(pull(0));
}

TEST_F(PlayQueueTest, PacedAudioLaneLosesItsPriority) {
    put(ZQMsgAudio, 0x2A, 10, 10);
    ASSERT_EQ(owner.weights.back(), 100u);
    goPaced(0);
    put(ZQMsgAudio, 0x2A, 10, 20);
    EXPECT_EQ(owner.weights.back(), 1u);
    EXPECT_EQ(owner.openChannels(), 1);
}

TEST_F(PlayQueueTest, UnpacedAudioIsTrimmedBeyondTheWindow) {
    uint32_t sizes[] = {10, 20, 30, 40};
    int32_t times[] = {100, 500, 1000, 2000};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(put(ZQMsgAudio, 0x2A, sizes[i], times[i]), 0);
    EXPECT_EQ(queue->queuedBytes(), 100);
    // end - current = 2500 > 2000: everything up to max(500, 2000) goes.
    EXPECT_EQ(put(ZQMsgAudio, 0x2A, 50, 2500), 4);
    EXPECT_EQ(queue->queuedBytes(), 50);
    EXPECT_EQ(queue->countMessages(0), 1);
}

TEST_F(PlayQueueTest, CodecConfigurationsOutliveTheThinningOfALivePlayer) {
    // Frames carry 1 as their second byte; a configuration (H.264 sequence header, AAC config) carries 0.
    auto putFrame = [this](uint8_t type, uint8_t first, uint32_t length, int32_t ts) {
        bool full = false;
        ZQMsgPtr m = makeMessage(type, first, length);
        m->data()[1] = 1;
        return queue->enqueue(m, ts, nullptr, full);
    };
    queue->setBufferTime(200); // a window of 400 ms: every key frame flushes what video is still queued
    EXPECT_EQ(put(ZQMsgVideo, 0x17, 5, 100), 0);
    EXPECT_EQ(putFrame(ZQMsgVideo, 0x17, 64, 100), 0);
    EXPECT_EQ(putFrame(ZQMsgVideo, 0x27, 20, 140), 0);
    EXPECT_EQ(putFrame(ZQMsgVideo, 0x17, 32, 180), 1); // the two frames go, the configuration stays
    EXPECT_EQ(put(ZQMsgAudio, 0xAF, 4, 100), 0);
    for (int32_t t = 200; t <= 2000; t += 600)
        EXPECT_EQ(putFrame(ZQMsgAudio, 0xAF, 30, t), 0);
    EXPECT_GT(putFrame(ZQMsgAudio, 0xAF, 30, 2700), 0); // beyond the window: the oldest sound is trimmed
    std::vector<uint32_t> video, audio;
    for (ZQMsgPtr m = pull(1); m; m = pull(1))
        video.push_back(m->length());
    for (ZQMsgPtr m = pull(0); m; m = pull(0))
        audio.push_back(m->length());
    EXPECT_EQ(video, (std::vector<uint32_t>{5, 32}));
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio.front(), 4u);
    EXPECT_LT(audio.size(), 6u);
}

TEST_F(PlayQueueTest, StalledLivePlayerIsBoundedEvenWithHugeBuffer) {
    queue->setBufferTime(36000000);
    // A live publisher's video with key frames every 10 frames, to a player that reads nothing.
    for (int i = 0; i < 3000; ++i)
        put(ZQMsgVideo, i % 10 == 0 ? 0x12 : 0x22, 4000, 40 * (i + 1));
    EXPECT_LT(queue->queuedBytes(), 10 * 4000 + 1);
    // Data messages have no drop policy: the byte bound stops them.
    int32_t dropped = 0;
    for (int i = 0; i < 400; ++i)
        dropped += put(ZQMsgData, 2, 65536, 120000 + i);
    EXPECT_GT(dropped, 0);
    EXPECT_LE(queue->queuedBytes(), ZQPlayQueue::kMaxQueuedBytes);
}

TEST_F(PlayQueueTest, PacedReportsFullAtByteCapWithHugeBuffer) {
    queue->setBufferTime(36000000);
    goPaced(0);
    bool full = false;
    int n = 0;
    while (!full && n < 10000) {
        put(ZQMsgVideo, n % 10 == 0 ? 0x12 : 0x22, 8192, 40 * (n + 1), &full);
        ++n;
    }
    EXPECT_TRUE(full);
    EXPECT_GE(queue->queuedBytes(), ZQPlayQueue::kPacedFullBytes);
    EXPECT_LT(queue->queuedBytes(), ZQPlayQueue::kPacedFullBytes + 8192 + 1);
}

TEST_F(PlayQueueTest, PacedReportsFullBeyondFourWindows) {
    goPaced(0);
    bool full = false;
    int32_t ts = 0;
    while (!full && ts < 100000) {
        put(ZQMsgVideo, ts == 0 ? 0x12 : 0x22, 2000, ts + 40, &full);
        ts += 40;
    }
    EXPECT_TRUE(full);
    EXPECT_GT(queue->endTimestamp() - queue->currentTimestamp(), 8000);
    EXPECT_GE(queue->queuedBytes(), 0x20000);
}

struct ResetCase {
    const char* what;
    std::vector<std::pair<uint8_t, uint32_t>> audio; // first byte, length
    std::vector<uint32_t> sentLengths;               // what leaves, in order
    std::vector<uint8_t> resetBytes;                 // first bytes of the 5-byte messages, in order
};

TEST_F(PlayQueueTest, AudioResetRule) {
    const ResetCase cases[] = {
        {"first 0x0F", {{0x0F, 20}}, {5, 20}, {0x0B}},
        {"MP3 changes length", {{0x2A, 20}, {0x2A, 30}}, {20, 30}, {}},
        {"AAC changes length", {{0xAF, 20}, {0xAF, 31}, {0xAF, 17}}, {20, 31, 17}, {}},
        {"fixed format changes length", {{0x6E, 20}, {0x6E, 30}}, {20, 5, 30}, {0x0F}},
        {"0x0F changes length", {{0x0F, 20}, {0x0F, 30}}, {5, 20, 5, 30}, {0x0B, 0x0B}},
        {"format changes", {{0x6E, 20}, {0x5E, 30}}, {20, 30}, {}},
        {"empty passes", {{0x6E, 20}, {0x00, 0}, {0x6E, 20}}, {20, 0, 20}, {}},
    };
    for (const auto& c : cases) {
        queue = std::make_unique<ZQPlayQueue>(owner, 5);
        int32_t ts = 100;
        for (auto& [b, n] : c.audio)
            put(ZQMsgAudio, b, n, ts += 20);
        std::vector<uint32_t> lengths;
        std::vector<uint8_t> resets;
        uint32_t lastTs = 0;
        while (ZQMsgPtr m = pull(0, &lastTs)) {
            if (m->length() == 5 && m->data()[1] == 0 && m->data()[4] == 0 && m->data()[0] != c.audio[0].first) {
                resets.push_back(m->data()[0]);
                // The real message follows with the reset's timestamp.
                uint32_t resetTs = lastTs;
                ZQMsgPtr real = pull(0, &lastTs);
                ASSERT_TRUE(real) << c.what;
                EXPECT_EQ(lastTs, resetTs) << c.what;
                lengths.push_back(5);
                lengths.push_back(real->length());
            } else {
                lengths.push_back(m->length());
            }
        }
        EXPECT_EQ(lengths, c.sentLengths) << c.what;
        EXPECT_EQ(resets, c.resetBytes) << c.what;
    }
}

TEST_F(PlayQueueTest, EndedPacedQueueSendsStreamEndOnce) {
    goPaced(0);
    queue->refillDone(false);
    queue->refillDone(true);
    owner.events.clear();
    EXPECT_EQ(queue->nextSendDelay(), 0);
    EXPECT_EQ(owner.events, std::vector<uint32_t>{ZQPlayQueue::kStreamEnd});
    queue->nextSendDelay();
    EXPECT_EQ(owner.events.size(), 1u);
}

TEST_F(PlayQueueTest, RecordedSwitchAnnouncesRecordingOnly) {
    owner.events.clear();
    queue->setLive(true);
    EXPECT_TRUE(owner.events.empty());
    queue->setLive(false);
    EXPECT_EQ(owner.events, std::vector<uint32_t>{ZQPlayQueue::kStreamIsRecorded});
}

TEST_F(PlayQueueTest, StopEmptiesAndDestructorClosesChannels) {
    put(ZQMsgAudio, 0x2A, 10, 10);
    put(ZQMsgVideo, 0x12, 10, 10);
    put(ZQMsgData, 2, 10, 10);
    EXPECT_EQ(owner.openChannels(), 3);
    owner.events.clear();
    queue->stop();
    EXPECT_EQ(owner.events, std::vector<uint32_t>{ZQPlayQueue::kStreamEnd});
    EXPECT_TRUE(queue->isEmpty());
    queue->dropKind(0);
    queue.reset();
    EXPECT_EQ(owner.openChannels(), 0);
}

TEST_F(PlayQueueTest, DryRequestIsOwedWhileWriting) {
    put(ZQMsgData, 2, 10, 10);
    ASSERT_TRUE(pull(2)); // the lane is now writing
    owner.events.clear();
    queue->sendStreamDry();
    EXPECT_TRUE(owner.events.empty());
    EXPECT_FALSE(pull(2)); // the writer finished; the owed event goes out
    EXPECT_EQ(owner.events, std::vector<uint32_t>{ZQPlayQueue::kStreamDry});
}

} // namespace
