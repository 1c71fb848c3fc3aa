#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "FakeStreamClient.h"
#include "RecordingTestSupport.h"
#include "StoreHost.h"
#include "StreamsFakes.h"
#include "WriterQueueClient.h"
#include "streams/ZQPlayQueue.h"
#include "streams/ZQRecordedPlayPump.h"

using namespace rectest;

namespace {

struct Recorded {
    uint8_t type;
    uint32_t timestamp;
    uint8_t firstByte;
};

// A client whose play queue reports full after every n-th media message, counted over the whole play.
class QueueClient : public FakeStreamClient {
public:
    bool sendStreamMessage(const ZQMsgPtr& m, int32_t streamId, int64_t ts, ZQKeyFrameHolder* h) override {
        FakeStreamClient::sendMessage(m, streamId, ts, h);
        if (h && h->frame())
            heldBy[m.get()] = h->frame();
        ++count;
        return fullEvery <= 0 || count % fullEvery != 0;
    }
    int refillsAnswered() {
        ZQLockGuard g(lock);
        return int(std::count_if(calls.begin(), calls.end(),
                                 [](const std::string& c) { return c.rfind("refillDone", 0) == 0; }));
    }
    std::string lastRefill() {
        ZQLockGuard g(lock);
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->rfind("refillDone", 0) == 0)
                return *it;
        return "";
    }
    // The media messages (empty audio markers left out) as (type, timestamp, first byte).
    std::vector<Recorded> media() {
        ZQLockGuard g(lock);
        std::vector<Recorded> out;
        for (auto& s : sent)
            if (s.length > 0)
                out.push_back({s.type, uint32_t(s.timestamp), s.firstByte});
        return out;
    }

    int fullEvery = 0;
    int count = 0;
    std::map<const ZQMsgBuffer*, const ZQMsgBuffer*> heldBy; // a message sent -> the holder's frame then
};

// Writes a recording with video every 100 ms (key frames where keyAt says) and audio 50 ms after each.
std::vector<Recorded> writeRecording(const std::string& base, uint32_t durationMs, const std::vector<uint32_t>& keys,
                                     bool withAudio = true, uint32_t videoLength = 20) {
    std::vector<Recorded> written;
    ZQRecordedStreamPtr s(new ZQRecordedStream());
    EXPECT_TRUE(s->open(ZQString(base.c_str()), true));
    EXPECT_TRUE(s->record(false));
    for (uint32_t t = 0; t <= durationMs; t += 100) {
        uint8_t first = std::find(keys.begin(), keys.end(), t) != keys.end() ? kKey : kInter;
        EXPECT_TRUE(s->add(message(9, t, videoLength, first)));
        written.push_back({9, t, first});
        if (withAudio && t + 50 <= durationMs) {
            EXPECT_TRUE(s->add(message(8, t + 50, 10, kAudio)));
            written.push_back({8, t + 50, kAudio});
        }
    }
    EXPECT_TRUE(s->flush());
    return written;
}

struct Fixture {
    TempDir dir;
    std::map<std::string, ZQRecordedStreamPtr> open;
    ZQRefPtr<QueueClient> client{new QueueClient()};
    int opens = 0;

    ZQRecordedPlayPump::Opener opener() {
        return [this](const ZQString& name, bool& found) -> ZQRecordedStreamPtr {
            ++opens;
            std::string n = name.toUtf8().c_str();
            found = false;
            auto it = open.find(n);
            if (it != open.end()) {
                found = true;
                return it->second;
            }
            if (!std::filesystem::exists(dir.str(n + ".qmr")))
                return nullptr;
            found = true;
            ZQRecordedStreamPtr s(new ZQRecordedStream());
            if (!s->open(dir.zq(n), false))
                return nullptr;
            open[n] = s;
            return s;
        };
    }
    ZQRecordedPlayPumpPtr pump(bool enhanced = false, uint32_t interval = 1000) {
        return ZQRecordedPlayPumpPtr(new ZQRecordedPlayPump(client, 1, nullptr, opener(), enhanced, interval));
    }
    // Runs refills as the queue would until one answers ended; bounded so that a fault cannot hang.
    int drain(ZQRecordedPlayPump& p, int limit = 10000) {
        for (int i = 1; i <= limit; ++i) {
            p.refill();
            if (client->lastRefill() == "refillDone:1:1")
                return i;
        }
        return -1;
    }
};

std::vector<Recorded> shifted(const std::vector<Recorded>& in, uint32_t from, uint32_t to, int32_t base) {
    std::vector<Recorded> out;
    for (auto& r : in)
        if (r.timestamp >= from && r.timestamp <= to)
            out.push_back({r.type, uint32_t(int32_t(r.timestamp - from) + base), r.firstByte});
    return out;
}

void expectSame(const std::vector<Recorded>& got, const std::vector<Recorded>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, want[i].type) << i;
        EXPECT_EQ(got[i].timestamp, want[i].timestamp) << i;
        EXPECT_EQ(got[i].firstByte, want[i].firstByte) << i;
    }
}

} // namespace

TEST(RecordedPlayPump, KeyFrameTest) {
    EXPECT_TRUE(isKeyFrame(message(9, 0, 3, 0x12).get()));
    EXPECT_TRUE(isKeyFrame(message(9, 0, 3, 0x17).get()));
    EXPECT_FALSE(isKeyFrame(message(9, 0, 3, 0x22).get()));
    EXPECT_FALSE(isKeyFrame(message(9, 0, 0).get()));
}

TEST(RecordedPlayPump, PlaysFromTheStartInOrderAndStopsAfterTheTail) {
    Fixture f;
    auto written = writeRecording(f.dir.str("clip"), 3000, {0, 1000, 2000, 3000});
    auto p = f.pump();
    p->add(u"clip", 0, -1, false);
    ASSERT_EQ(f.drain(*p), 1);
    expectSame(f.client->media(), written);
    EXPECT_EQ(f.client->codes(), (std::vector<std::string>{"NetStream.Play.Start", "NetStream.Play.Stop"}));
    EXPECT_EQ(f.client->statuses.back().timestamp, 3001);
    EXPECT_EQ(f.client->sent.front().type, 8); // the empty audio that opens the play
    EXPECT_EQ(f.client->sent.front().length, 0u);
    // The queue is switched to paced mode, and the end of the list leaves the queued tail to drain.
    EXPECT_EQ(f.client->calls.front(), "paced:1:0");
    for (auto& c : f.client->calls)
        EXPECT_NE(c.rfind("stop", 0), 0u) << c;
    // A refill after the end starts nothing.
    f.client->reset();
    p->refill();
    EXPECT_TRUE(f.client->media().empty());
    EXPECT_TRUE(f.client->statuses.empty());
    EXPECT_EQ(f.client->lastRefill(), "refillDone:1:1");
}

TEST(RecordedPlayPump, PlayersOfOneRecordingHoldItsKeyFramesThemselvesNotCopies) {
    Fixture f;
    writeRecording(f.dir.str("clip"), 1500, {0, 1000});
    auto first = f.pump();
    auto second = f.pump();
    first->add(u"clip", 0, -1, false);
    second->add(u"clip", 0, -1, false);
    ASSERT_EQ(f.drain(*first), 1);
    f.client->reset();
    ASSERT_EQ(f.drain(*second), 1);
    // Each key frame a player is sent is what its holder keeps for it: the recording's own buffer, which the
    // two players share, and each inter frame finds the key frame before it held.
    const ZQMsgBuffer* lastKey = nullptr;
    int keys = 0;
    ZQRecordedStreamCursorPtr cursor = f.open["clip"]->seek(0);
    ASSERT_TRUE(cursor && cursor->hasPosition());
    do {
        ZQMsgBuffer* m = cursor->message();
        if (m->type() != ZQMsgVideo)
            continue;
        if (isKeyFrame(m)) {
            lastKey = m;
            ++keys;
        }
        ASSERT_TRUE(f.client->heldBy.count(m)) << m->timestamp();
        EXPECT_EQ(f.client->heldBy[m], lastKey) << m->timestamp();
    } while (f.open["clip"]->next(cursor) && cursor && cursor->hasPosition());
    EXPECT_EQ(keys, 2);
}

TEST(RecordedPlayPump, EveryMessageOnceWhateverTheQueueSays) {
    for (int every : {1, 3, 7, 1000}) {
        SCOPED_TRACE(every);
        Fixture f;
        auto written = writeRecording(f.dir.str("clip"), 2000, {0, 1000, 2000});
        f.client->fullEvery = every;
        auto p = f.pump();
        p->add(u"clip", 0, -1, false);
        int refills = f.drain(*p);
        ASSERT_GT(refills, 0);
        expectSame(f.client->media(), written);
        EXPECT_EQ(f.client->codes(), (std::vector<std::string>{"NetStream.Play.Start", "NetStream.Play.Stop"}));
        // Only the last answer ends the stream; a full report at the last message takes one more refill.
        EXPECT_EQ(f.client->refillsAnswered(), refills);
        if (every == 1) {
            EXPECT_EQ(refills, f.client->count + 1);
        }
    }
}

TEST(RecordedPlayPump, StartsAtTheNearestKeyFrameWithinTheInterval) {
    struct Case {
        int32_t start;
        uint32_t point;
    } cases[] = {{1300, 1000}, {1500, 1000}, {1800, 2000}, {2000, 2000}, {0, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.start);
        Fixture f;
        auto written = writeRecording(f.dir.str("clip"), 3000, {0, 1000, 2000, 3000});
        auto p = f.pump();
        p->add(u"clip", c.start, -1, false);
        ASSERT_EQ(f.drain(*p), 1);
        auto got = f.client->media();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front().firstByte, kKey);
        EXPECT_EQ(got.front().timestamp, 0u);
        expectSame(got, shifted(written, c.point, 3000, 0));
    }
}

TEST(RecordedPlayPump, NoKeyFrameNearbyWaitsForTheNextOne) {
    Fixture f;
    auto written = writeRecording(f.dir.str("clip"), 6000, {0, 4500});
    auto p = f.pump(false, 1000);
    p->add(u"clip", 1500, -1, false);
    ASSERT_EQ(f.drain(*p), 1);
    auto got = f.client->media();
    std::vector<Recorded> videos;
    for (auto& r : got)
        if (r.type == 9)
            videos.push_back(r);
    ASSERT_FALSE(videos.empty());
    EXPECT_EQ(videos.front().firstByte, kKey);
    EXPECT_EQ(videos.front().timestamp, 3000u); // 4500 relative to the seek point 1500
    // Audio is not held back meanwhile.
    EXPECT_EQ(got.front().type, 8);
    EXPECT_EQ(got.front().timestamp, 50u);
}

TEST(RecordedPlayPump, LengthBoundsTheItemAndZeroSendsOnlyThePicture) {
    Fixture f;
    auto written = writeRecording(f.dir.str("clip"), 4000, {0, 1000, 2000, 3000, 4000});
    auto p = f.pump();
    p->add(u"clip", 0, 2000, false);
    ASSERT_EQ(f.drain(*p), 1);
    expectSame(f.client->media(), shifted(written, 0, 2000, 0));

    f.client->reset();
    auto snap = f.pump();
    snap->add(u"clip", 1000, 0, false);
    ASSERT_EQ(f.drain(*snap), 1);
    auto got = f.client->media();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 9);
    EXPECT_EQ(got[0].firstByte, kKey);
}

TEST(RecordedPlayPump, MissingAndBrokenItemsAreReportedAndSkippedInOneRefill) {
    Fixture f;
    auto written = writeRecording(f.dir.str("clip"), 1000, {0, 1000});
    auto p = ZQRecordedPlayPumpPtr(new ZQRecordedPlayPump(
        f.client, 1, nullptr,
        [&](const ZQString& name, bool& found) -> ZQRecordedStreamPtr {
            if (name == ZQString("broken")) {
                found = true; // there, but its index cannot be used
                return nullptr;
            }
            return f.opener()(name, found);
        },
        false, 1000));
    p->add(u"missing", 0, -1, false);
    p->add(u"clip", 0, -1, false);
    p->refill();
    EXPECT_EQ(f.client->codes(), (std::vector<std::string>{"NetStream.Play.StreamNotFound", "NetStream.Play.Start",
                                                           "NetStream.Play.Stop"}));
    EXPECT_EQ(f.client->statuses[0].level, "error");
    EXPECT_EQ(f.client->lastRefill(), "refillDone:1:1");

    Fixture g;
    writeRecording(g.dir.str("clip"), 1000, {0, 1000});
    auto q = ZQRecordedPlayPumpPtr(new ZQRecordedPlayPump(
        g.client, 1, nullptr,
        [&](const ZQString& name, bool& found) -> ZQRecordedStreamPtr {
            found = true;
            return name == ZQString("broken") ? nullptr : g.opener()(name, found);
        },
        false, 1000));
    q->add(u"broken", 0, -1, false);
    q->add(u"clip", 0, -1, false);
    ASSERT_GT(g.drain(*q), 0);
    EXPECT_EQ(g.client->codes(),
              (std::vector<std::string>{"NetStream.Failed", "NetStream.Play.Start", "NetStream.Play.Stop"}));
}

TEST(RecordedPlayPump, TimestampsRunOnFromItemToItem) {
    Fixture f;
    auto a = writeRecording(f.dir.str("a"), 1000, {0, 1000});
    auto b = writeRecording(f.dir.str("b"), 1000, {0, 1000});
    auto p = f.pump();
    p->add(u"a", 0, -1, false);
    p->add(u"b", 0, -1, false);
    int refills = f.drain(*p);
    ASSERT_EQ(refills, 2);
    auto want = a;
    for (auto& r : b)
        want.push_back({r.type, r.timestamp + 1000, r.firstByte});
    expectSame(f.client->media(), want);
    EXPECT_EQ(f.client->codes(),
              (std::vector<std::string>{"NetStream.Play.Start", "NetStream.Play.Start", "NetStream.Play.Stop"}));
    EXPECT_EQ(f.client->statuses.back().timestamp, 2001);
}

TEST(RecordedPlayPump, SeekWhilePausedShowsThePictureAndUnpauseResumesThere) {
    Fixture f;
    auto written = writeRecording(f.dir.str("clip"), 4000, {0, 1000, 2000, 3000, 4000});
    f.client->fullEvery = 5;
    auto p = f.pump();
    p->add(u"clip", 0, -1, false);
    p->refill();
    EXPECT_TRUE(p->isSuspended());

    // Pause, then seek while paused: the stream drives the pump to the new time with the paused flag.
    p->stop();
    p->restartAt(2000, true);
    f.client->reset();
    f.client->fullEvery = 0;
    p->refill();
    auto pic = f.client->media();
    ASSERT_EQ(pic.size(), 1u);
    EXPECT_EQ(pic[0].firstByte, kKey);
    EXPECT_EQ(pic[0].timestamp, 2000u);
    EXPECT_EQ(f.client->lastRefill(), "refillDone:1:0");
    p->refill(); // a paused stream goes nowhere on its own
    EXPECT_EQ(f.client->media().size(), 1u);

    // Unpause at the time given: play resumes from there, and the list still ends with Play.Stop.
    f.client->reset();
    p->restartAt(2000, false);
    ASSERT_EQ(f.drain(*p), 1);
    expectSame(f.client->media(), shifted(written, 2000, 4000, 2000));
    EXPECT_EQ(f.client->codes(), (std::vector<std::string>{"NetStream.Play.Start", "NetStream.Play.Stop"}));
    EXPECT_EQ(f.client->statuses.back().timestamp, 4001);
}

TEST(RecordedPlayPump, ARefillAfterAStopStartsNothing) {
    Fixture f;
    writeRecording(f.dir.str("a"), 1000, {0, 1000});
    writeRecording(f.dir.str("b"), 1000, {0, 1000});
    auto p = f.pump();
    p->add(u"a", 0, -1, false);
    p->add(u"b", 0, -1, false);
    p->refill();
    p->stop();
    f.client->reset();
    p->refill();
    EXPECT_TRUE(f.client->media().empty());
    EXPECT_TRUE(f.client->statuses.empty());
    EXPECT_EQ(f.client->calls, (std::vector<std::string>{"refillDone:1:1"}));
}

TEST(RecordedPlayPump, ZeroTimestampsSendEverythingAtZero) {
    Fixture f;
    auto written = writeRecording(f.dir.str("clip"), 1000, {0, 1000});
    f.client->fullEvery = 4;
    auto p = f.pump();
    p->add(u"clip", 0, -1, true);
    ASSERT_GT(f.drain(*p), 1);
    auto got = f.client->media();
    ASSERT_EQ(got.size(), written.size());
    for (auto& r : got)
        EXPECT_EQ(r.timestamp, 0u);
    EXPECT_EQ(f.client->statuses.front().timestamp, 0);
    EXPECT_EQ(f.client->statuses.back().timestamp, 1);
}

TEST(RecordedPlayPump, EnhancedSeekSendsOneRebuiltFrameAndKeepsItForTheNextSeek) {
    struct Builder : ZQSeekFrameBuilder {
        ZQMsgPtr buildKeyFrame(const std::vector<ZQMsgPtr>& frames) override {
            ++calls;
            firstOfLast = {frames.front()->data()[0], frames.back()->timestamp()};
            count = frames.size();
            return message(9, frames.back()->timestamp(), 30, kKey);
        }
        int calls = 0;
        size_t count = 0;
        std::pair<uint8_t, uint32_t> firstOfLast;
    } builder;
    Fixture f;
    auto written = writeRecording(f.dir.str("clip"), 3000, {0, 2000});
    // Each time asked for twice: the second play of a time uses the frame kept by the first. From 1450 the
    // nearer neighbour is the frame at 1400.
    struct Round {
        int32_t start;
        uint32_t point;
        int builds;
        size_t frames;
    } rounds[] = {{1500, 1500, 1, 16}, {1500, 1500, 1, 16}, {1450, 1400, 2, 15}, {1450, 1400, 2, 15}};
    for (auto& round : rounds) {
        SCOPED_TRACE(round.start);
        f.client->reset();
        auto p = f.pump(true);
        p->setFrameBuilder(&builder);
        p->add(u"clip", round.start, -1, false);
        ASSERT_EQ(f.drain(*p), 1);
        auto got = f.client->media();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].type, 9);
        EXPECT_EQ(got[0].firstByte, kKey);
        EXPECT_EQ(got[0].timestamp, 0u);
        // The recorded inter frame at the seek point is replaced by the rebuilt one.
        std::vector<Recorded> rest(got.begin() + 1, got.end());
        auto want = shifted(written, round.point, 3000, 0);
        want.erase(want.begin());
        expectSame(rest, want);
        EXPECT_EQ(builder.calls, round.builds);
        EXPECT_EQ(builder.count, round.frames); // from the key frame at 0 through the seek point, in order
        EXPECT_EQ(builder.firstOfLast.first, kKey);
        EXPECT_EQ(builder.firstOfLast.second, round.point);
    }
}

// An H.264/AAC recording as a publisher makes it: both configurations first, a key frame each second, a
// new video configuration (the picture size changed) at 2000; messages are told apart by their lengths.
void writeAvcRecording(const std::string& base) {
    ZQRecordedStreamPtr s(new ZQRecordedStream());
    ASSERT_TRUE(s->open(ZQString(base.c_str()), true));
    ASSERT_TRUE(s->record(false));
    auto add = [&](uint8_t type, uint32_t t, uint32_t length, uint8_t first, uint8_t second) {
        ZQMsgPtr m = message(type, t, length, first);
        m->data()[1] = second;
        EXPECT_TRUE(s->add(m));
    };
    add(9, 0, 7, 0x17, 0); // sequence header
    add(8, 0, 4, 0xAF, 0); // AudioSpecificConfig
    for (uint32_t t = 0; t <= 3000; t += 100) {
        if (t == 2000)
            add(9, t, 9, 0x17, 0);
        add(9, t, t % 1000 == 0 ? 40 : 20, t % 1000 == 0 ? 0x17 : 0x27, 1);
        add(8, t + 50, 10, 0xAF, 1);
    }
    ASSERT_TRUE(s->flush());
}

std::string avcLabels(FakeStreamClient& client) {
    std::string out;
    for (auto& m : client.sent) {
        const char* name = m.length == 7    ? "vc"
                           : m.length == 9  ? "vc2"
                           : m.length == 4  ? "ac"
                           : m.length == 40 ? "K"
                           : m.length == 20 ? "i"
                           : m.length == 10 ? "a"
                                            : nullptr;
        if (name)
            out += std::string(out.empty() ? "" : " ") + name;
    }
    return out;
}

TEST(RecordedPlayPump, AnH264PlayStartingPastItsConfigurationsGetsTheNewestOnesFirst) {
    struct Case {
        int32_t start;
        bool enhanced;
        uint32_t interval;
        const char* begins; // what the player gets first
        size_t sequenceHeaders;
    } cases[] = {
        {0, false, 1000, "vc ac K a i a", 2},     // they are in the file where it starts: sent once, in order
        {1300, false, 1000, "vc ac K a i a", 2},  // the key frame at 1000 is the nearest
        {1500, true, 1000, "vc ac K a i a", 2},   // no rebuild of another codec: the key frame before
        {1500, false, 100, "vc ac a a a a a", 2}, // none near: sound at once, pictures from the next key frame
        {2600, false, 100, "vc2 ac a a a a", 1},  // the configuration that was newest at the start point
        {2500, true, 1000, "vc ac vc2 K a i", 2}, // the key frame at 2000 follows the change
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + (c.enhanced ? " enhanced" : ""));
        struct Builder : ZQSeekFrameBuilder {
            ZQMsgPtr buildKeyFrame(const std::vector<ZQMsgPtr>&) override {
                ++calls;
                return nullptr;
            }
            int calls = 0;
        } builder;
        Fixture f;
        ASSERT_NO_FATAL_FAILURE(writeAvcRecording(f.dir.str("avc")));
        auto p = f.pump(c.enhanced, c.interval);
        if (c.enhanced)
            p->setFrameBuilder(&builder);
        p->add(u"avc", c.start, -1, false);
        ASSERT_EQ(f.drain(*p), 1);
        std::string got = avcLabels(*f.client);
        EXPECT_EQ(got.substr(0, std::strlen(c.begins)), c.begins) << got;
        EXPECT_EQ(builder.calls, 0);
        // Each configuration goes once: the sequence headers are the two of the file or the newer alone.
        size_t sequenceHeaders = 0;
        for (size_t at = got.find("vc"); at != std::string::npos; at = got.find("vc", at + 1))
            ++sequenceHeaders;
        EXPECT_EQ(sequenceHeaders, c.sequenceHeaders) << got;
        EXPECT_EQ(got.find("ac", got.find("ac") + 1), std::string::npos) << got;
    }
}

TEST(RecordedPlayPump, OneItemAtATimeForAStreamWithItsOwnList) {
    Fixture f;
    auto written = writeRecording(f.dir.str("clip"), 2000, {0, 1000, 2000});
    bool found = false;
    ZQRecordedStreamPtr stream = f.opener()(u"clip", found);
    f.client->fullEvery = 5;
    auto p = f.pump();
    int rounds = 1;
    bool done = p->playItem(u"clip", stream, 1000, -1, false, 7000, false);
    while (!done && rounds < 1000) {
        done = p->continueItem();
        ++rounds;
    }
    EXPECT_TRUE(done);
    EXPECT_GT(rounds, 2);
    expectSame(f.client->media(), shifted(written, 1000, 2000, 7000));
    EXPECT_EQ(p->position(), 8000);
    // The answers to the queue are the stream's own.
    EXPECT_EQ(f.client->refillsAnswered(), 0);
    EXPECT_EQ(f.client->codes(), std::vector<std::string>{"NetStream.Play.Start"});

    f.client->reset();
    EXPECT_TRUE(p->playItem(u"gone", nullptr, 0, -1, false, 0, false));
    EXPECT_EQ(f.client->codes(), std::vector<std::string>{"NetStream.Failed"});
}

TEST(RecordedPlayPump, TheReceiverSwitchesChooseWhatIsSent) {
    struct Case {
        uint32_t flags;
        bool audio;
        bool video;
    } cases[] = {{0, true, true},
                 {ZQReceiveFilter::kVideoOff, true, false},
                 {ZQReceiveFilter::kAudioOff, false, true},
                 {ZQReceiveFilter::kHeld, false, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.flags);
        Fixture f;
        writeRecording(f.dir.str("clip"), 1000, {0, 1000});
        ZQReceiveFilterPtr filter(new ZQReceiveFilter());
        filter->setFlag(c.flags);
        ZQRecordedPlayPumpPtr p(new ZQRecordedPlayPump(f.client, 1, filter, f.opener(), false, 1000));
        p->add(u"clip", 0, -1, false);
        ASSERT_EQ(f.drain(*p), 1);
        bool audio = false, video = false;
        for (auto& r : f.client->media()) {
            audio = audio || r.type == 8;
            video = video || r.type == 9;
        }
        EXPECT_EQ(audio, c.audio);
        EXPECT_EQ(video, c.video);
        // Time goes on whatever is left out.
        EXPECT_EQ(p->position(), 1000);
    }
}

TEST(RecordedPlayPump, HostileRecordingsCannotHangThePump) {
    Fixture f;
    writeRecording(f.dir.str("cut"), 3000, {0, 1000, 2000, 3000});
    writeRecording(f.dir.str("badidx"), 3000, {0, 1000, 2000, 3000});
    {
        Bytes b = readFile(f.dir.str("cut.qmr"));
        b.resize(b.size() * 2 / 3 + 5);
        writeFile(f.dir.str("cut.qmr"), b);
        Bytes idx = readFile(f.dir.str("badidx.idx"));
        for (size_t i = 4; i < idx.size(); ++i)
            idx[i] = uint8_t(0xFF - i);
        writeFile(f.dir.str("badidx.idx"), idx);
    }
    for (const char16_t* name : {u"cut", u"badidx"}) {
        for (int32_t start : {0, 1500, 2900, 100000}) {
            for (bool enhanced : {false, true}) {
                f.client->reset();
                f.open.clear();
                f.client->fullEvery = 4;
                auto p = f.pump(enhanced);
                p->add(name, start, -1, false);
                EXPECT_GT(f.drain(*p, 5000), 0);
                auto got = f.client->media();
                for (size_t i = 1; i < got.size(); ++i)
                    EXPECT_GE(got[i].timestamp, got[i - 1].timestamp);
            }
        }
    }
}

namespace {

// A client whose queue asks for the next refill on a real scheduler whenever a refill did not end the stream.
class SchedulingClient : public QueueClient {
public:
    void refillDone(uint32_t sid, bool ended) override {
        FakeStreamClient::refillDone(sid, ended);
        if (ended) {
            ++endings;
            return;
        }
        ZQRecordedPlayPump* p = pump.load();
        if (p && scheduler)
            scheduler->addTimer(0, false, ZQTimerTaskPtr(new ZQRecordedRefillTask(p)), 1);
    }
    std::atomic<ZQRecordedPlayPump*> pump{nullptr};
    ZQTimerScheduler* scheduler = nullptr;
    std::atomic<int> endings{0};
};

template <class Condition> bool waitFor(Condition condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition())
            return true;
        ::usleep(10000);
    }
    return condition();
}

} // namespace

TEST(RecordedPlayPump, RefillsOnTheSchedulerPlayTheWholeListOnce) {
    TempDir dir;
    auto written = writeRecording(dir.str("clip"), 3000, {0, 1000, 2000, 3000});
    ZQRefPtr<SchedulingClient> client(new SchedulingClient());
    client->fullEvery = 3;
    ZQTimerScheduler scheduler;
    ASSERT_TRUE(scheduler.start(0, 0, 0));
    client->scheduler = &scheduler;
    ZQRecordedStreamPtr stream(new ZQRecordedStream());
    ASSERT_TRUE(stream->open(dir.zq("clip"), false));
    ZQRecordedPlayPumpPtr pump(new ZQRecordedPlayPump(
        client, 1, nullptr,
        [&](const ZQString&, bool& found) {
            found = true;
            return stream;
        },
        false, 1000));
    client->pump = pump.get();
    pump->add(u"clip", 0, -1, false);
    scheduler.addTimer(0, false, ZQTimerTaskPtr(new ZQRecordedRefillTask(pump)), 1);
    EXPECT_TRUE(waitFor([&] { return client->endings.load() > 0; }));
    scheduler.stop();
    client->pump = nullptr;
    expectSame(client->media(), written);
    EXPECT_EQ(client->codes(), (std::vector<std::string>{"NetStream.Play.Start", "NetStream.Play.Stop"}));
}

TEST(RecordedPlayPump, SeeksAndAStopDuringRefillsEndCleanly) {
    TempDir dir;
    writeRecording(dir.str("clip"), 5000, {0, 1000, 2000, 3000, 4000, 5000});
    ZQRefPtr<SchedulingClient> client(new SchedulingClient());
    client->fullEvery = 2;
    ZQTimerScheduler scheduler;
    ASSERT_TRUE(scheduler.start(0, 0, 0));
    client->scheduler = &scheduler;
    ZQRecordedStreamPtr stream(new ZQRecordedStream());
    ASSERT_TRUE(stream->open(dir.zq("clip"), false));
    ZQRecordedPlayPumpPtr pump(new ZQRecordedPlayPump(
        client, 1, nullptr,
        [&](const ZQString&, bool& found) {
            found = true;
            return stream;
        },
        true, 1000));
    client->pump = pump.get();
    pump->add(u"clip", 0, -1, false);
    scheduler.addTimer(0, false, ZQTimerTaskPtr(new ZQRecordedRefillTask(pump)), 1);
    for (int i = 0; i < 20; ++i) {
        ::usleep(2000);
        pump->restartAt(int32_t((i * 700) % 5000), i % 3 == 0);
        scheduler.addTimer(0, false, ZQTimerTaskPtr(new ZQRecordedRefillTask(pump)), 1);
    }
    pump->stop();
    scheduler.addTimer(0, false, ZQTimerTaskPtr(new ZQRecordedRefillTask(pump)), 1);
    scheduler.stop();
    client->pump = nullptr;
    // Once stopped, a late refill sends nothing and ends the stream.
    client->reset();
    pump->refill();
    EXPECT_TRUE(client->sent.empty());
    EXPECT_TRUE(client->statuses.empty());
    EXPECT_EQ(client->calls, (std::vector<std::string>{"refillDone:1:1"}));
}

namespace {

// A client whose stream id is served by the real play queue, paced on the owner's manual tick.
class QueuedClient : public FakeStreamClient {
public:
    QueuedClient() : queue(owner, 1) {}
    bool sendStreamMessage(const ZQMsgPtr& m, int32_t, int64_t ts, ZQKeyFrameHolder* holder) override {
        bool full = false;
        queue.enqueue(m, int32_t(ts), holder, full);
        return !full;
    }
    void sendEmptyAudio(int32_t, int64_t) override {}
    void restartStreamAt(uint32_t, uint32_t ts) override { queue.restartAt(int32_t(ts)); }
    void setStreamLive(uint32_t, bool live) override { queue.setLive(live); }
    void refillDone(uint32_t sid, bool ended) override {
        FakeStreamClient::refillDone(sid, ended);
        queue.refillDone(ended);
    }
    FakeQueueOwner owner;
    ZQPlayQueue queue;
};

} // namespace

TEST(RecordedPlayPump, ThroughThePlayQueueTheTailIsDeliveredBeforeTheStreamEnds) {
    TempDir dir;
    auto written = writeRecording(dir.str("clip"), 12000, {0, 2000, 4000, 6000, 8000, 10000, 12000}, true, 6000);
    ZQRefPtr<QueuedClient> client(new QueuedClient());
    client->queue.setBufferTime(500);
    ZQRecordedStreamPtr stream(new ZQRecordedStream());
    ASSERT_TRUE(stream->open(dir.zq("clip"), false));
    ZQRecordedPlayPumpPtr pump(new ZQRecordedPlayPump(
        client, 1, nullptr,
        [&](const ZQString&, bool& found) {
            found = true;
            return stream;
        },
        false, 1000));
    pump->add(u"clip", 0, -1, false);
    client->restartStreamAt(1, 0);
    pump->refill();
    std::vector<Recorded> delivered;
    size_t refillsSeen = 0;
    bool ended = false;
    int refills = 1;
    for (int step = 0; step < 20000 && !ended; ++step) {
        for (uint32_t kind = 0; kind < 3; ++kind) {
            uint32_t sid = 0, ts = 0;
            while (ZQMsgBuffer* m = ZQPlayQueue::nextMessage(&client->queue, kind, sid, ts)) {
                ZQMsgPtr held = ZQMsgPtr::adopt(m);
                if (held->length() > 0)
                    delivered.push_back({held->type(), ts, held->data()[0]});
            }
        }
        client->queue.nextSendDelay();
        for (uint32_t e : client->owner.events)
            ended = ended || e == ZQPlayQueue::kStreamEnd;
        if (client->owner.refills.size() > refillsSeen) {
            refillsSeen = client->owner.refills.size();
            pump->refill();
            ++refills;
        }
        client->owner.tick += 10;
    }
    ASSERT_TRUE(ended);
    EXPECT_GT(refills, 2); // paced: the queue asks for the recording a few seconds at a time
    std::stable_sort(delivered.begin(), delivered.end(),
                     [](const Recorded& a, const Recorded& b) { return a.timestamp < b.timestamp; });
    expectSame(delivered, written);
    EXPECT_EQ(client->codes(), (std::vector<std::string>{"NetStream.Play.Start", "NetStream.Play.Stop"}));
}

TEST(RecordedPlayPump, TheStopReachesThePlayerAfterTheLastMessageOfTheList) {
    TempDir dir;
    // Pictures of many chunks: the writer is still sending the last one after its lane has emptied.
    auto written = writeRecording(dir.str("clip"), 3000, {0, 1000, 2000, 3000}, true, 3000);
    ZQRefPtr<WriterQueueClient> client(new WriterQueueClient(1));
    ZQRecordedStreamPtr stream(new ZQRecordedStream());
    ASSERT_TRUE(stream->open(dir.zq("clip"), false));
    ZQRecordedPlayPumpPtr pump(new ZQRecordedPlayPump(
        client, 1, nullptr,
        [&](const ZQString&, bool& found) {
            found = true;
            return stream;
        },
        false, 1000));
    pump->add(u"clip", 0, -1, false);
    pump->add(u"clip", 0, -1, false);
    client->restartStreamAt(1, 0);
    size_t refillsSeen = 0;
    for (int step = 0; step < 50000 && client->endedAt < 0; ++step) {
        if (client->owner.refills.size() > refillsSeen) {
            refillsSeen = client->owner.refills.size();
            pump->refill();
        }
        client->writeRound();
        client->owner.tick += 10;
    }
    ASSERT_GE(client->endedAt, 0);
    // Whatever the writer still had in hand goes out.
    for (int step = 0; step < 100; ++step)
        client->writeRound();
    int stop = client->indexOf("NetStream.Play.Stop");
    ASSERT_GE(stop, 0);
    EXPECT_GT(stop, client->lastMedia());
    EXPECT_GT(client->endedAt, stop);
    size_t media = 0;
    for (auto& d : client->delivered)
        media += (d.type == 8 || d.type == 9) && d.length > 0 ? 1 : 0;
    EXPECT_EQ(media, 2 * written.size());
    EXPECT_EQ(client->codes(),
              (std::vector<std::string>{"NetStream.Play.Start", "NetStream.Play.Start", "NetStream.Play.Stop"}));
}

TEST(RecordedPlayPump, RateLimitedPlayTooFarBehindWaitsForTheNextKeyFrame) {
    Fixture f;
    // One key frame, then more frames than a rate-limited receiver batches, then the next key frame.
    writeRecording(f.dir.str("clip"), 72000, {0, 70000}, false);
    ZQReceiveFilterPtr filter(new ZQReceiveFilter());
    filter->setFrameRate(1e6); // no frame is held back by the rate itself
    ZQRecordedPlayPumpPtr p(new ZQRecordedPlayPump(f.client, 1, filter, f.opener(), false, 1000));
    p->add(u"clip", 0, -1, false);
    ASSERT_GT(f.drain(*p), 0);
    std::vector<uint32_t> video;
    for (const Recorded& r : f.client->media())
        if (r.type == 9)
            video.push_back(r.timestamp);
    const uint32_t overflow = uint32_t(ZQReceiveFilter::kMaxBatch) * 100;
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.front(), 0u);
    size_t withoutReference =
        size_t(std::count_if(video.begin(), video.end(), [&](uint32_t t) { return t >= overflow && t < 70000; }));
    EXPECT_EQ(withoutReference, 0u) << "frames sent between the overflow and the next key frame";
    EXPECT_NE(std::find(video.begin(), video.end(), 70000u), video.end());
    EXPECT_EQ(video.back(), 72000u);
}
