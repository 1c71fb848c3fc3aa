#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "RecordingTestSupport.h"
#include "streams/ZQRecordedStream.h"

using namespace rectest;

namespace {

ZQRecordedStreamPtr openStream(const ZQString& path, bool create) {
    ZQRecordedStreamPtr s(new ZQRecordedStream());
    if (!s->open(path, create))
        return nullptr;
    return s;
}

// Every message from the cursor on, as (type, timestamp).
std::vector<std::pair<uint8_t, uint32_t>> playFrom(ZQRecordedStream& s, ZQRecordedStreamCursorPtr c) {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    if (!c)
        return out;
    do {
        out.emplace_back(c->message()->type(), c->timestamp());
    } while (s.next(c));
    return out;
}

// Records count messages, alternating video and audio, one every stepMs, with bodies of length bytes.
void recordSteady(ZQRecordedStream& s, uint32_t count, uint32_t stepMs, uint32_t length, uint32_t firstTs = 0) {
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_TRUE(s.add(message(i % 2 ? 8 : 9, firstTs + i * stepMs, length, uint8_t(i))));
}

} // namespace

TEST(RecordedStream, NewRecordingReplacesTheFilesAndReadsBack) {
    TempDir dir;
    writeFile(dir.str("r.qmr"), header());
    writeFile(dir.str("r.idx"), {'o', 'l', 'd'});
    ZQRecordedStreamPtr s = openStream(dir.zq("r"), true);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->record(false));
    EXPECT_TRUE(s->isRecording());
    recordSteady(*s, 50, 100, 3000, 7000);
    ASSERT_TRUE(s->flush());
    EXPECT_FALSE(s->isRecording());
    EXPECT_EQ(s->duration(), 4900u);
    s = nullptr;

    ZQRecordedStreamPtr r = openStream(dir.zq("r"), false);
    ASSERT_TRUE(r);
    auto played = playFrom(*r, r->seek(0));
    ASSERT_EQ(played.size(), 51u);
    // The recording begins with the empty audio marker at its base.
    EXPECT_EQ(played[0], std::make_pair(uint8_t(8), 0u));
    for (uint32_t i = 0; i < 50; ++i)
        EXPECT_EQ(played[i + 1], std::make_pair(uint8_t(i % 2 ? 8 : 9), i * 100)) << i;
    // Bodies come back intact.
    ZQRecordedStreamCursorPtr c = r->seek(1200);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->timestamp(), 1200u);
    EXPECT_EQ(c->message()->length(), 3000u);
    EXPECT_EQ(c->message()->data()[0], 12);
    EXPECT_EQ(c->message()->data()[2999], uint8_t(12 + 2999));
}

TEST(RecordedStream, SeekThroughTheIndexAndStepAcrossRanges) {
    TempDir dir;
    ZQRecordedStreamPtr s = openStream(dir.zq("seek"), true);
    ASSERT_TRUE(s->record(false));
    // 20 KB every 100 ms: ranges of a bit more than 128 KB, several per recording.
    recordSteady(*s, 200, 100, 20000);
    ASSERT_TRUE(s->flush());
    s = nullptr;
    ZQRecordedStreamPtr r = openStream(dir.zq("seek"), false);
    ASSERT_TRUE(r);

    ZQRecordedStreamCursorPtr c = r->seek(12345);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->timestamp(), 12400u);
    auto rest = playFrom(*r, c);
    ASSERT_EQ(rest.size(), 200u - 124);
    for (size_t i = 1; i < rest.size(); ++i)
        EXPECT_EQ(rest[i].second, rest[i - 1].second + 100);
    EXPECT_GT(r->cachedSegments(), 5u);

    // Backwards from the middle to the start, across every range boundary, then off the start.
    c = r->seek(15000);
    uint32_t expected = 15000;
    int steps = 0;
    while (r->previous(c)) {
        ++steps;
        expected = expected >= 100 ? expected - 100 : 0;
        ASSERT_EQ(c->timestamp(), expected);
    }
    EXPECT_EQ(steps, 151);
    EXPECT_FALSE(c);

    // Beyond the duration lands on the last message.
    c = r->seek(999999);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->timestamp(), 19900u);
    EXPECT_FALSE(r->next(c));
}

TEST(RecordedStream, AppendStampsFromTheLastTimestamp) {
    TempDir dir;
    ZQRecordedStreamPtr s = openStream(dir.zq("a"), true);
    ASSERT_TRUE(s->record(false));
    ASSERT_TRUE(s->add(message(9, 60000, 10)));
    ASSERT_TRUE(s->flush());
    EXPECT_EQ(s->duration(), 0u);
    ASSERT_TRUE(s->record(false));
    ASSERT_TRUE(s->add(message(9, 5, 10)));
    ASSERT_TRUE(s->add(message(9, 60005, 10)));
    ASSERT_TRUE(s->flush());
    EXPECT_EQ(s->duration(), 60000u);

    ASSERT_TRUE(s->record(true));
    ASSERT_TRUE(s->add(message(8, 500, 4)));
    EXPECT_EQ(s->duration(), 60000u);
    ASSERT_TRUE(s->add(message(8, 0, 4), 700));
    EXPECT_EQ(s->duration(), 60200u);
    // Lower than the first: the base.
    ASSERT_TRUE(s->add(message(8, 300, 4)));
    // Types the file cannot hold are passed over without stopping the recording.
    ASSERT_TRUE(s->add(message(22, 900, 4)));
    ASSERT_TRUE(s->flush());
    auto played = playFrom(*s, s->seek(60000));
    std::vector<uint32_t> times;
    for (auto& p : played)
        times.push_back(p.second);
    EXPECT_EQ(times, (std::vector<uint32_t>{60000, 60000, 60000, 60000, 60200}));
}

TEST(RecordedStream, OutOfOrderMessagesAreWrittenInTimeOrder) {
    TempDir dir;
    ZQRecordedStreamPtr s = openStream(dir.zq("o"), true);
    ASSERT_TRUE(s->record(false));
    ASSERT_TRUE(s->add(message(9, 0, 5)));
    ASSERT_TRUE(s->add(message(9, 100, 30)));
    ASSERT_TRUE(s->add(message(8, 90, 7)));
    ASSERT_TRUE(s->flush());
    Bytes f = readFile(dir.str("o.qmr"));
    // marker (15), then video at 0 (20 bytes), audio at 90 (22), video at 100 (45)
    ASSERT_EQ(f.size(), 13u + 15 + 20 + 22 + 45);
    EXPECT_EQ(f[28], 9);
    EXPECT_EQ(f[48], 8);
    EXPECT_EQ(f[48 + 6], 90);
    EXPECT_EQ(f[70], 9);
    EXPECT_EQ(f[70 + 3], 30);
    EXPECT_EQ(f[70 + 6], 100);
    // The offsets were renumbered with the order: every back-pointer sits where its tag ends.
    EXPECT_EQ(be32(f, 48 - 4), 11u + 5);
    EXPECT_EQ(be32(f, 70 - 4), 11u + 7);
    auto played = playFrom(*s, s->seek(0));
    ASSERT_EQ(played.size(), 4u);
    EXPECT_EQ(played[2], std::make_pair(uint8_t(8), 90u));
}

TEST(RecordedStream, RunWritesFollowSizeAndSpan) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> messages; // (timestamp, bytes)
        uint32_t writtenAfter;                               // messages (after the marker) in the file
    };
    std::vector<Case> cases;
    {
        Case c{"300 KB over 10 s: all but the newest", {}, 0};
        for (uint32_t i = 0; i < 27; ++i)
            c.messages.push_back({i * 370, 10000});
        c.writtenAfter = 26;
        cases.push_back(c);
    }
    {
        Case c{"600 KB over 10 s: about half", {}, 0};
        for (uint32_t i = 0; i < 5; ++i)
            c.messages.push_back({i * 2000, 50000});
        c.messages.push_back({10000, 350000});
        c.writtenAfter = 3; // 4 of the 7 entries, the marker included
        cases.push_back(c);
    }
    {
        Case c{"40 s of data: the first 30 s", {}, 0};
        for (uint32_t i = 0; i <= 40; ++i)
            c.messages.push_back({i * 1000, 7500});
        c.writtenAfter = 31;
        cases.push_back(c);
    }
    {
        Case c{"slow stream: written once it spans 30 s", {}, 0};
        for (uint32_t i = 0; i <= 31; ++i)
            c.messages.push_back({i * 1000, 100});
        c.writtenAfter = 31;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ZQRecordedStreamPtr s = openStream(dir.zq("run"), true);
        ASSERT_TRUE(s->record(false));
        uint32_t last = 0;
        for (auto [ts, bytes] : c.messages) {
            ASSERT_TRUE(s->add(message(9, ts, bytes)));
            last = ts;
        }
        uint64_t expectedSize = 13 + 15;
        for (uint32_t i = 0; i < c.writtenAfter; ++i)
            expectedSize += 15 + c.messages[i].second;
        EXPECT_EQ(s->fileSize(), expectedSize);
        // The duration counts what is held as well as what is written.
        EXPECT_EQ(s->duration(), last);
    }
}

TEST(RecordedStream, KeyFrameCacheIsBoundedAndEmptiedByRemove) {
    TempDir dir;
    ZQRecordedStreamPtr s = openStream(dir.zq("k"), true);
    for (uint32_t i = 0; i < 2002; ++i)
        s->putKeyFrame(i * 10, message(9, i * 10, 1));
    EXPECT_EQ(s->keyFrameCount(), 2001u - 100 + 1);
    EXPECT_FALSE(s->getKeyFrame(990));
    EXPECT_TRUE(s->getKeyFrame(1000));
    EXPECT_TRUE(s->getKeyFrame(20010));
    EXPECT_TRUE(s->remove());
    EXPECT_EQ(s->keyFrameCount(), 0u);
    EXPECT_FALSE(::access(dir.str("k.qmr").c_str(), F_OK) == 0);
    EXPECT_FALSE(::access(dir.str("k.idx").c_str(), F_OK) == 0);
}

// While recording, what is not yet written is readable as a snapshot; a player following the recording
// across snapshots and run writes sees every message once.
TEST(RecordedStream, FollowerSeesEveryMessageOfALiveRecording) {
    TempDir dir;
    ZQRecordedStreamPtr s = openStream(dir.zq("live"), true);
    ASSERT_TRUE(s->record(false));
    ASSERT_TRUE(s->add(message(9, 0, 1000, 0)));
    ZQRecordedStreamCursorPtr c = s->seek(0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->message()->length(), 0u); // the marker
    std::vector<uint32_t> seen;
    uint32_t sent = 1;
    for (uint32_t round = 0; round < 40; ++round) {
        while (s->next(c))
            seen.push_back(c->timestamp());
        ASSERT_TRUE(c);
        // More arrives after each snapshot; 30 KB a round makes runs get written now and then.
        for (int i = 0; i < 3; ++i, ++sent)
            ASSERT_TRUE(s->add(message(9, sent * 10, 10000, uint8_t(sent))));
    }
    ASSERT_TRUE(s->flush());
    while (s->next(c))
        seen.push_back(c->timestamp());
    ASSERT_EQ(seen.size(), sent);
    for (uint32_t i = 0; i < sent; ++i)
        ASSERT_EQ(seen[i], i * 10) << i;
    EXPECT_GT(s->fileSize(), 1000000u);
}

TEST(RecordedStream, SeekPastTheWrittenPartLandsInThePendingMessages) {
    TempDir dir;
    ZQRecordedStreamPtr s = openStream(dir.zq("p"), true);
    ASSERT_TRUE(s->record(false));
    recordSteady(*s, 30, 100, 10000); // a run is written at 262144 bytes
    uint32_t written = s->fileSize();
    ASSERT_GT(written, 13u);
    ZQRecordedStreamCursorPtr c = s->seek(2800);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->timestamp(), 2800u);
    EXPECT_GE(c->rangeStart, written);
    EXPECT_TRUE(s->next(c));
    EXPECT_EQ(c->timestamp(), 2900u);
    EXPECT_FALSE(s->next(c));
    EXPECT_TRUE(c);
    // Stepping back from the snapshot continues in the written part.
    c = s->seek(2800);
    while (c && c->rangeStart >= written)
        ASSERT_TRUE(s->previous(c));
    ASSERT_TRUE(c);
    EXPECT_LT(c->timestamp(), 2800u);
}

TEST(RecordedStream, FailedWriteStopsTheRecordingAndKeepsTheFileWhole) {
    TempDir dir;
    ZQRecordedStreamPtr s = openStream(dir.zq("full"), true);
    ASSERT_TRUE(s->record(false));
    recordSteady(*s, 30, 100, 10000);
    uint32_t before = s->fileSize();
    ASSERT_GT(before, 200000u);
    bool still = true;
    {
        FileSizeLimit limit(before + 50000);
        for (uint32_t i = 30; i < 100 && still; ++i)
            still = s->add(message(9, i * 100, 10000));
    }
    EXPECT_FALSE(still);
    EXPECT_FALSE(s->isRecording());
    EXPECT_EQ(s->fileSize(), before);
    EXPECT_EQ(readFile(dir.str("full.qmr")).size(), before);
    s = nullptr;
    ZQRecordedStreamPtr r = openStream(dir.zq("full"), false);
    ASSERT_TRUE(r);
    auto played = playFrom(*r, r->seek(0));
    ASSERT_FALSE(played.empty());
    EXPECT_EQ(played.back().second, uint32_t(played.size() - 2) * 100);
}

TEST(RecordedStream, KilledWriterLeavesAPlayableRecording) {
    TempDir dir;
    {
        ZQRecordedStreamPtr s = openStream(dir.zq("cut"), true);
        ASSERT_TRUE(s->record(false));
        recordSteady(*s, 20, 100, 500);
        ASSERT_TRUE(s->flush());
    }
    // What a process killed in the middle of its next write leaves: a header and part of a body.
    Bytes f = readFile(dir.str("cut.qmr"));
    Bytes partial = tag(9, 2000, Bytes(500, 0xEE));
    f.insert(f.end(), partial.begin(), partial.begin() + 200);
    writeFile(dir.str("cut.qmr"), f);
    ZQRecordedStreamPtr r = openStream(dir.zq("cut"), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->duration(), 1900u);
    auto played = playFrom(*r, r->seek(0));
    ASSERT_EQ(played.size(), 21u);
    EXPECT_EQ(played.back().second, 1900u);
    // Recording on from there appends after the last complete tag.
    ASSERT_TRUE(r->record(true));
    ASSERT_TRUE(r->add(message(9, 0, 10)));
    ASSERT_TRUE(r->flush());
    played = playFrom(*r, r->seek(0));
    ASSERT_EQ(played.size(), 23u);
    EXPECT_EQ(played.back().second, 1900u);
}

TEST(RecordedStream, TrimDropsTheLeastRecentlyUsedFifth) {
    ManualClock clock;
    TempDir dir;
    ZQRecordedStreamPtr s = openStream(dir.zq("trim"), true);
    ASSERT_TRUE(s->record(false));
    recordSteady(*s, 120, 100, 14000);
    ASSERT_TRUE(s->flush());
    // Opened again, the index cuts one range per second (140 KB each).
    s = openStream(dir.zq("trim"), false);
    ASSERT_TRUE(s);
    std::vector<ZQRecordedStreamCursorPtr> held;
    for (uint32_t t = 0; t < 12000; t += 1000) {
        clock.advance(10);
        held.push_back(s->seek(t));
        ASSERT_TRUE(held.back());
    }
    ASSERT_EQ(s->cachedSegments(), 12u);
    s->trimCache();
    EXPECT_EQ(s->cachedSegments(), 9u);
    // The oldest three went; the cursors that hold them still read.
    EXPECT_EQ(held[0]->timestamp(), 0u);
    ZQByteRange range{held[3]->rangeStart, held[3]->rangeStart};
    ZQLockGuard guard(s->lock());
    EXPECT_EQ(s->getSegment(range).get(), held[3]->segment.get());
    range = {held[0]->rangeStart, held[0]->rangeStart};
    EXPECT_NE(s->getSegment(range).get(), held[0]->segment.get());
}

namespace {

bool run(const std::string& command) {
    return std::system(("timeout -k 5 120 " + command).c_str()) == 0;
}

// key=value lines of an ffprobe listing, each key with its values in order.
std::multimap<std::string, std::string> probe(const std::string& command) {
    std::multimap<std::string, std::string> out;
    FILE* p = ::popen(("timeout -k 5 120 " + command).c_str(), "r");
    if (!p)
        return out;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        size_t eq = l.find('=');
        if (eq != std::string::npos)
            out.emplace(l.substr(0, eq), l.substr(eq + 1));
    }
    ::pclose(p);
    return out;
}

} // namespace

// A recording of what ffmpeg encodes is, but for its three magic bytes, a file that ffprobe reads: the same
// streams, every packet, and the duration found from the last tag through the back-pointers.
TEST(RecordedStream, RecordingReadsAsAStandardContainerForFfprobe) {
    TempDir dir;
    std::string source = dir.str("source.flv");
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i "
                    "sine=frequency=440:sample_rate=22050 -t 3 -c:v flv -g 10 -c:a adpcm_swf -f flv " +
                    source));
    Bytes f = readFile(source);
    ZQRecordedStreamPtr s = openStream(dir.zq("probe"), true);
    ASSERT_TRUE(s->record(false));
    size_t media = 0;
    for (size_t at = 13; at + 15 <= f.size();) {
        uint32_t n = (uint32_t(f[at + 1]) << 16) | (uint32_t(f[at + 2]) << 8) | f[at + 3];
        uint32_t ts =
            (uint32_t(f[at + 7]) << 24) | (uint32_t(f[at + 4]) << 16) | (uint32_t(f[at + 5]) << 8) | f[at + 6];
        ASSERT_LE(at + 15 + n, f.size());
        // The container's own metadata would tell ffprobe the duration; leave it out so ours is measured.
        if (f[at] == 8 || f[at] == 9) {
            ZQMsgPtr m = message(f[at], ts, n);
            std::copy(f.begin() + long(at + 11), f.begin() + long(at + 11 + n), m->data());
            ASSERT_TRUE(s->add(m));
            ++media;
        }
        at += 15 + n;
    }
    ASSERT_GT(media, 40u);
    ASSERT_TRUE(s->flush());
    s = nullptr;

    Bytes copy = readFile(dir.str("probe.qmr"));
    ASSERT_EQ(copy[4], 0x05);
    copy[0] = 'F';
    copy[1] = 'L';
    copy[2] = 'V';
    writeFile(dir.str("copy.flv"), copy);
    auto info = probe("ffprobe -v error -count_packets -show_entries "
                      "format=duration:stream=codec_type,codec_name,nb_read_packets -of default=nw=1 " +
                      dir.str("copy.flv"));
    std::multiset<std::string> codecs;
    for (auto [it, end] = info.equal_range("codec_name"); it != end; ++it)
        codecs.insert(it->second);
    EXPECT_EQ(codecs, (std::multiset<std::string>{"adpcm_swf", "flv1"}));
    size_t packets = 0;
    for (auto [it, end] = info.equal_range("nb_read_packets"); it != end; ++it)
        packets += std::stoul(it->second);
    EXPECT_EQ(packets, media);
    ASSERT_EQ(info.count("duration"), 1u);
    EXPECT_NEAR(std::stod(info.find("duration")->second), 3.0, 0.25);
}

// The recorder and a player on other threads meet only on the stream's lock: the player, following the
// recording as it grows, gets every message once and in order.
TEST(RecordedStream, PlayerFollowsARecorderOnAnotherThread) {
    TempDir dir;
    ZQRecordedStreamPtr s = openStream(dir.zq("threads"), true);
    ASSERT_TRUE(s->record(false));
    constexpr uint32_t kMessages = 3000;
    std::thread recorder([&] {
        for (uint32_t i = 0; i < kMessages; ++i)
            s->add(message(9, i * 10, 1000 + i % 700, uint8_t(i)));
        s->flush();
    });
    ZQRecordedStreamCursorPtr c = s->seek(0);
    std::vector<uint32_t> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (c && seen.size() < kMessages && std::chrono::steady_clock::now() < deadline) {
        if (s->next(c)) {
            seen.push_back(c->timestamp());
            ASSERT_EQ(c->message()->data()[0], uint8_t(seen.size() - 1));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    recorder.join();
    ASSERT_EQ(seen.size(), kMessages);
    for (uint32_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(seen[i], i * 10) << i;
}

TEST(RecordedStream, CodecConfigurationsBeforeAPositionComeFromTheFileAndFromWhatIsNotWrittenYet) {
    TempDir dir;
    ZQRecordedStreamPtr s = openStream(dir.zq("cfg"), true);
    ASSERT_TRUE(s->record(false));
    auto add = [&](uint8_t type, uint32_t t, uint32_t length, uint8_t first, uint8_t second) {
        ZQMsgPtr m = message(type, t, length, first);
        m->data()[1] = second;
        ASSERT_TRUE(s->add(m));
    };
    add(9, 0, 7, 0x17, 0);
    add(8, 0, 4, 0xAF, 0);
    for (uint32_t t = 0; t < 3000; t += 100)
        add(9, t, 10000, t % 1000 ? 0x27 : 0x17, 1); // runs are written as they fill
    uint32_t written = s->fileSize();
    add(9, 3000, 9, 0x17, 0); // a new sequence header, still held by the recording
    add(9, 3000, 40, 0x17, 1);
    add(9, 3100, 20, 0x27, 1);
    ASSERT_GT(written, 13u);

    auto lengthsAt = [&](uint32_t time) {
        ZQRecordedStreamCursorPtr c = s->seek(time);
        EXPECT_TRUE(c);
        ZQMsgPtr configs[ZQCodecConfigHolder::kKinds] = {ZQMsgPtr(nullptr), ZQMsgPtr(nullptr)};
        s->codecConfigsBefore(c ? c->offset() : 0, configs);
        auto length = [](const ZQMsgPtr& m) { return m ? m->length() : 0u; };
        return std::make_pair(length(configs[ZQCodecConfigHolder::kVideo]),
                              length(configs[ZQCodecConfigHolder::kAudio]));
    };
    EXPECT_EQ(lengthsAt(0), std::make_pair(0u, 0u)); // the first message: nothing is before it
    EXPECT_EQ(lengthsAt(1500), std::make_pair(7u, 4u));
    EXPECT_EQ(lengthsAt(3100), std::make_pair(9u, 4u));
    EXPECT_EQ(lengthsAt(500), std::make_pair(7u, 4u)); // asked again nearer the start: no scan is needed
    // Once written and opened again, the same from the file alone.
    ASSERT_TRUE(s->flush());
    s = openStream(dir.zq("cfg"), false);
    ASSERT_TRUE(s);
    EXPECT_EQ(lengthsAt(3100), std::make_pair(9u, 4u));
    EXPECT_EQ(lengthsAt(2500), std::make_pair(7u, 4u));
}

TEST(RecordedStream, ALongRecordingOfSmallRecordsHoldsAboutOneRunInMemory) {
    // Log records: small data messages, many a second, which cost far more memory than their length.
    TempDir dir;
    ZQRecordedStreamPtr s = openStream(dir.zq("log"), true);
    ASSERT_TRUE(s->record(false));
    constexpr uint32_t kRecords = 20000;
    uint32_t most = 0;
    for (uint32_t i = 0; i < kRecords; ++i) {
        ASSERT_TRUE(s->add(message(18, i, 170, uint8_t(i))));
        most = std::max(most, s->heldBytes());
    }
    EXPECT_LE(most, 2 * ZQRecordedStream::kRunSizeLimit + 4096);
    ASSERT_TRUE(s->flush());
    EXPECT_EQ(playFrom(*s, s->seek(0)).size(), size_t(kRecords + 1)); // the marker and every record
}
