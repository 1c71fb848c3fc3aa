#include "net/ZQChunkStream.h"

#include <gtest/gtest.h>

#include <map>

#include "ChunkTestSupport.h"
#include "net/ZQChunkDecoder.h"

using namespace chunktest;

namespace {

// Decodes what a writer produced (after a version 1 handshake byte) into messages.
std::vector<Decoded> decodeOutput(const Bytes& wire) {
    Feeder feeder;
    feeder.input = prefixed(1, wire);
    ZQChunkDecoder decoder;
    decoder.setIOCallback(&Feeder::read, &feeder);
    std::vector<Decoded> out = drain(decoder);
    EXPECT_FALSE(decoder.error());
    return out;
}

} // namespace

TEST(ZQChunkStreamTest, WritesTheThreeBasicHeaderForms) {
    ZQChunkStream writer;
    Sink sink;
    skipHandshake(writer, sink);
    std::vector<std::unique_ptr<Lane>> lanes;
    for (uint32_t id = 3; id <= 320; ++id) {
        lanes.push_back(std::make_unique<Lane>());
        lanes.back()->attach(writer);
        ASSERT_EQ(lanes.back()->channel->id, id);
    }
    struct Case {
        uint32_t id;
        Bytes header;
    };
    for (const Case& c :
         {Case{63, {0x3F}}, Case{64, {0x00, 0x00}}, Case{319, {0x00, 0xFF}}, Case{320, {0x01, 0x00, 0x01}}}) {
        sink.bytes.clear();
        lanes[c.id - 3]->push(ZQMsgData, 1, 10, {1, 2, 3});
        ASSERT_EQ(writeAll(writer), 1);
        ASSERT_GE(sink.bytes.size(), c.header.size());
        EXPECT_EQ(Bytes(sink.bytes.begin(), sink.bytes.begin() + c.header.size()), c.header) << c.id;
        EXPECT_EQ(sink.bytes.size(), c.header.size() + 11 + 3) << c.id;
    }
}

TEST(ZQChunkStreamTest, ChoosesTheHeaderFormFromThePreviousMessage) {
    ZQChunkStream writer;
    Sink sink;
    skipHandshake(writer, sink);
    Lane lane;
    lane.attach(writer);
    struct Step {
        uint32_t streamId;
        uint32_t timestamp;
        size_t length;
        uint8_t fmt;
    };
    const Step steps[] = {
        {1, 100, 10, 0x00}, {1, 140, 10, 0x80}, {1, 180, 10, 0xC0}, // same shape, steady delta
        {1, 190, 12, 0x40},                                         // new length
        {1, 150, 12, 0x00},                                         // timestamp went back
        {2, 160, 12, 0x00},                                         // another stream id
    };
    for (const Step& s : steps) {
        sink.bytes.clear();
        lane.push(ZQMsgVideo, s.streamId, s.timestamp, pattern(s.length, 1));
        ASSERT_EQ(writeAll(writer), 1);
        EXPECT_EQ(sink.bytes[0] & 0xC0, s.fmt) << "timestamp " << s.timestamp;
    }
    // The sequence decodes back to the same timestamps and stream ids.
    ZQChunkStream again;
    Sink all;
    skipHandshake(again, all);
    Lane lane2;
    lane2.attach(again);
    for (const Step& s : steps)
        lane2.push(ZQMsgVideo, s.streamId, s.timestamp, pattern(s.length, 1));
    writeAll(again);
    std::vector<Decoded> decoded = decodeOutput(all.bytes);
    ASSERT_EQ(decoded.size(), std::size(steps));
    for (size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].timestamp, steps[i].timestamp);
        EXPECT_EQ(decoded[i].streamId, steps[i].streamId);
    }
}

TEST(ZQChunkStreamTest, RepeatsTheExtendedTimestampOnEveryChunk) {
    ZQChunkStream writer;
    Sink sink;
    skipHandshake(writer, sink);
    Lane lane;
    lane.attach(writer);
    lane.push(ZQMsgVideo, 1, 0x1000000, pattern(300, 3));
    ASSERT_EQ(writeAll(writer), 1);
    const Bytes ext = {0x01, 0x00, 0x00, 0x00};
    // fmt 0: basic 1 + header 11 (field 0xFFFFFF) + extended 4 + 128 body; then two continuation chunks.
    EXPECT_EQ(Bytes(sink.bytes.begin() + 1, sink.bytes.begin() + 4), Bytes({0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(sink.bytes.begin() + 12, sink.bytes.begin() + 16), ext);
    size_t second = 1 + 11 + 4 + 128;
    EXPECT_EQ(sink.bytes[second], 0xC3);
    EXPECT_EQ(Bytes(sink.bytes.begin() + second + 1, sink.bytes.begin() + second + 5), ext);
    size_t third = second + 1 + 4 + 128;
    EXPECT_EQ(sink.bytes[third], 0xC3);
    EXPECT_EQ(Bytes(sink.bytes.begin() + third + 1, sink.bytes.begin() + third + 5), ext);
    EXPECT_EQ(sink.bytes.size(), third + 1 + 4 + 44);
    std::vector<Decoded> d = decodeOutput(sink.bytes);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].timestamp, 0x1000000u);
    EXPECT_EQ(d[0].body, pattern(300, 3));

    // Timestamps past 2^31 keep their top bits.
    sink.bytes.clear();
    lane.push(ZQMsgVideo, 2, 0x90000000u, pattern(5, 1));
    ASSERT_EQ(writeAll(writer), 1);
    EXPECT_EQ(Bytes(sink.bytes.begin() + 12, sink.bytes.begin() + 16), Bytes({0x90, 0, 0, 0}));
}

TEST(ZQChunkStreamTest, LargeAudioAsksForLargerChunks) {
    ZQChunkStream writer;
    Sink sink;
    skipHandshake(writer, sink);
    Lane lane;
    lane.attach(writer);
    lane.push(ZQMsgAudio, 1, 20, pattern(5000, 9));
    ASSERT_EQ(writeAll(writer), 1);
    size_t first = 1 + 11 + 128;
    // Then the set-chunk-size of 1024 on chunk stream 2, and only then larger chunks.
    const Bytes setChunk = {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0, 0, 0x04, 0x00};
    EXPECT_EQ(Bytes(sink.bytes.begin() + first, sink.bytes.begin() + first + setChunk.size()), setChunk);
    size_t next = first + setChunk.size();
    EXPECT_EQ(sink.bytes[next], 0xC3);
    EXPECT_EQ(sink.bytes[next + 1 + 1024], 0xC3);
    EXPECT_EQ(writer.chunkSize(), 1024);
    std::vector<Decoded> d = decodeOutput(sink.bytes);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].body, pattern(5000, 9));
}

TEST(ZQChunkStreamTest, StopsWhenThePeerFallsTenWindowsBehind) {
    ZQChunkStream writer;
    Sink sink;
    sink.discard = true;
    skipHandshake(writer, sink);
    Lane lane;
    lane.attach(writer);
    ZQMsgBuffer* body = newMsgBuffer();
    body->setType(ZQMsgVideo);
    body->setStreamId(1);
    body->setTimestamp(1);
    body->resize(4000);
    lane.repeat = body;
    writeAll(writer);
    uint64_t stopped = writer.bytesSent();
    EXPECT_GT(stopped, 2750000u);
    EXPECT_LT(stopped, 2750000u + 200);
    bool more = true;
    EXPECT_EQ(writer.writeNext(more), nullptr);
    EXPECT_FALSE(more);
    // Only a writer held back like this needs a flush when the peer's acknowledgement comes.
    EXPECT_TRUE(writer.heldByPeerWindow());

    // A pending acknowledgement of ours goes out regardless, and lets output go on until it is written.
    ZQMsgBuffer* ack = newMsgBuffer();
    const uint8_t value[4] = {0, 0, 0, 1};
    ack->append(value, 4);
    writer.onPeerEvent(ZQPeerAckDue, reinterpret_cast<uintptr_t>(ack), 0);
    EXPECT_TRUE(writer.acknowledgementPending());
    writer.writeNext(more);
    EXPECT_TRUE(more);
    writeAll(writer);
    EXPECT_FALSE(writer.acknowledgementPending());

    // The peer's acknowledgement moves the allowance on.
    uint64_t before = writer.bytesSent();
    writer.onPeerBytesRead(uint32_t(before));
    writer.writeNext(more);
    EXPECT_TRUE(more);
    EXPECT_FALSE(writer.heldByPeerWindow());
    writeAll(writer);
    EXPECT_GT(writer.bytesSent(), before);
    lane.repeat = nullptr;
    body->release();
}

TEST(ZQChunkStreamTest, FlowControlKeepsGoingPastFourGibibytes) {
    ZQChunkStream writer;
    Sink sink;
    sink.discard = true;
    skipHandshake(writer, sink);
    writer.sendChunkSize(0xFFFFFF);
    Lane lane;
    lane.attach(writer);
    ZQMsgBuffer* body = newMsgBuffer();
    body->setType(ZQMsgVideo);
    body->setStreamId(1);
    body->setTimestamp(1);
    ASSERT_TRUE(body->resize(1024 * 1024)); // smaller than the ten windows the writer may run ahead
    lane.repeat = body;
    // The peer acknowledges everything it got, as a 32-bit count that wraps, after each message.
    const uint64_t target = 5ull << 30;
    int stalls = 0;
    while (sink.total < target && stalls < 3) {
        uint64_t before = sink.total;
        writeAll(writer, 64);
        stalls = sink.total == before ? stalls + 1 : 0;
        writer.onPeerBytesRead(uint32_t(sink.total));
    }
    EXPECT_GE(sink.total, target) << "output stalled after " << sink.total << " bytes";
    lane.repeat = nullptr;
    body->release();
}

TEST(ZQChunkStreamTest, AppliesBandwidthLimitsByType) {
    struct Step {
        int32_t window;
        uint16_t type;
        int32_t expected;
        bool announced;
    };
    const std::vector<std::vector<Step>> runs = {
        {{500, 0, 1000, true}, {800, 1, 1000, false}},           // raised to 1000; soft only lowers
        {{300000, 0, 300000, true}, {400000, 2, 400000, true}},  // dynamic after hard replaces it
        {{200000, 1, 200000, true}, {400000, 2, 200000, false}}, // dynamic after soft does not
        {{200000, 1, 200000, true}, {100000, 1, 100000, true}},  // soft lowers
    };
    for (const auto& run : runs) {
        ZQChunkStream writer;
        Sink sink;
        skipHandshake(writer, sink);
        for (const Step& s : run) {
            sink.bytes.clear();
            EXPECT_TRUE(writer.setBandwidth(s.window, 0, s.type));
            EXPECT_EQ(writer.window(), s.expected);
            writeAll(writer);
            bool sawWindow = sink.bytes.size() >= 8 && sink.bytes[7] == ZQMsgWindowSize;
            EXPECT_EQ(sawWindow, s.announced) << s.window << " type " << s.type;
        }
    }
    ZQChunkStream writer;
    Sink sink;
    skipHandshake(writer, sink);
    writer.setBandwidth(0, 500, 1);
    writeAll(writer);
    const Bytes peer = {0x02, 0, 0, 0, 0, 0, 5, 0x06, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0x01};
    EXPECT_EQ(sink.bytes, peer);
}

TEST(ZQChunkStreamTest, AbortsOnlyAChannelThatHeldAMessage) {
    ZQChunkStream writer;
    Sink sink;
    skipHandshake(writer, sink);
    Lane busy, idle;
    busy.attach(writer);
    idle.attach(writer);
    busy.push(ZQMsgVideo, 1, 5, pattern(1000, 2));
    bool more = false;
    writer.writeNext(more); // first chunk only: the message is partly sent
    uint32_t busyId = busy.channel->id;
    writer.closeChannel(busy.channel);
    writer.closeChannel(idle.channel);
    sink.bytes.clear();
    writeAll(writer);
    const Bytes abort = {0x02, 0, 0, 0, 0, 0, 4, 0x02, 0, 0, 0, 0, 0, 0, 0, uint8_t(busyId)};
    EXPECT_EQ(sink.bytes, abort);
}

TEST(ZQChunkStreamTest, SharesOutputByWeight) {
    auto run = [](uint32_t weightA, uint32_t weightB, int chunks) {
        ZQChunkStream writer;
        Sink sink;
        skipHandshake(writer, sink);
        Lane a, b;
        a.attach(writer, weightA);
        b.attach(writer, weightB);
        for (int i = 0; i < chunks; ++i) {
            a.push(ZQMsgVideo, 1, 10 + i, pattern(100, 1));
            b.push(ZQMsgAudio, 1, 10 + i, pattern(100, 2));
        }
        std::vector<uint32_t> order;
        for (int i = 0; i < chunks; ++i) {
            sink.bytes.clear();
            bool more = false;
            ZQMsgBuffer* m = writer.writeNext(more);
            if (m) {
                order.push_back(m->type() == ZQMsgVideo ? 0 : 1);
                m->release();
            }
        }
        return order;
    };
    std::vector<uint32_t> even = run(1, 1, 20);
    ASSERT_EQ(even.size(), 20u);
    for (size_t i = 1; i < even.size(); ++i)
        EXPECT_NE(even[i], even[i - 1]) << "pick " << i;

    std::vector<uint32_t> weighted = run(2, 1, 300);
    int firstLane = 0;
    for (size_t i = weighted.size() - 99; i < weighted.size(); ++i)
        firstLane += weighted[i] == 0;
    EXPECT_NEAR(firstLane, 66, 3);
}

TEST(ZQChunkStreamTest, RoundTripsMixedTrafficThroughTheDecoder) {
    ZQChunkStream writer;
    Sink sink;
    sink.limit = 1; // every part of every chunk resumes after a one-byte write
    skipHandshake(writer, sink);
    Lane audio, video, data, command;
    audio.attach(writer, 4);
    video.attach(writer, 2);
    data.attach(writer, 1);
    command.attach(writer, 1);
    std::vector<Decoded> expected;
    auto add = [&](Lane& lane, uint8_t type, uint32_t sid, uint32_t ts, size_t n, uint8_t seed) {
        lane.push(type, sid, ts, pattern(n, seed));
        expected.push_back({type, ts, sid, pattern(n, seed)});
    };
    for (int i = 0; i < 6; ++i) {
        add(audio, ZQMsgAudio, 1, 100 + 23 * i, i == 2 ? 1500 : 200, uint8_t(i));
        add(video, ZQMsgVideo, 1, 100 + 40 * i, 300 + 250 * i, uint8_t(50 + i));
    }
    add(data, ZQMsgData, 1, 0, 60, 7);
    add(command, ZQMsgCommand, 0, 0, 400, 8);
    add(command, ZQMsgCommand, 0, 0x1000005, 20, 9); // extended timestamp
    add(video, ZQMsgVideo, 1, 0xFFFFFF, 150, 10);
    writeAll(writer);
    Bytes wire = prefixed(1, sink.bytes);

    auto byKind = [](std::vector<Decoded> v) {
        std::map<std::pair<uint8_t, uint32_t>, std::vector<Decoded>> lanes;
        for (Decoded& d : v)
            lanes[{d.type, d.streamId}].push_back(d);
        return lanes;
    };
    auto want = byKind(expected);

    // One byte at a time, then the input cut in two at every offset.
    for (size_t split = 0; split <= wire.size(); ++split) {
        Feeder feeder;
        feeder.input = wire;
        if (split == 0)
            feeder.slice = 1;
        else
            feeder.limit = split;
        ZQChunkDecoder decoder;
        decoder.setIOCallback(&Feeder::read, &feeder);
        std::vector<Decoded> got = drain(decoder);
        feeder.limit = SIZE_MAX;
        std::vector<Decoded> rest = drain(decoder);
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_FALSE(decoder.error()) << "split " << split;
        ASSERT_EQ(got.size(), expected.size()) << "split " << split;
        ASSERT_TRUE(byKind(got) == want) << "split " << split;
    }
}

TEST(ZQChunkStreamTest, ConnectingSideWritesFirstThenEchoes) {
    ZQChunkStream writer;
    Sink sink;
    sink.limit = 100; // the handshake resumes across short writes
    writer.setIOCallback(&Sink::write, &sink);
    writeAll(writer);
    EXPECT_TRUE(sink.bytes.empty()); // an accepting writer waits for the peer's version
    ASSERT_TRUE(writer.startHandshake());
    writeAll(writer);
    ASSERT_EQ(sink.bytes.size(), 1u + 1536);
    EXPECT_EQ(sink.bytes[0], 3);
    const uint8_t* block = sink.bytes.data() + 1;
    EXPECT_EQ(Bytes(block + 4, block + 8), Bytes(4, 0));
    // Each filler byte at an even offset follows from the one before it.
    for (int k = 10; k <= 1534; k += 2)
        ASSERT_EQ(block[k], uint8_t(block[k - 2] * 117 + 1)) << k;

    EXPECT_FALSE(writer.onPeerEvent(ZQPeerVersion, 2, 0)); // an old peer is refused by the connecting side
    EXPECT_TRUE(writer.onPeerEvent(ZQPeerVersion, 3, 0));
    Bytes peer = pattern(1536, 4);
    writer.onPeerEvent(ZQPeerBlock, reinterpret_cast<uintptr_t>(peer.data()), 5);
    sink.bytes.clear();
    writeAll(writer);
    ASSERT_EQ(sink.bytes.size(), 1536u);
    EXPECT_EQ(Bytes(sink.bytes.begin() + 4, sink.bytes.begin() + 8), Bytes({0, 0, 0, 5}));
    EXPECT_EQ(Bytes(sink.bytes.begin() + 8, sink.bytes.end()), Bytes(peer.begin() + 8, peer.end()));
    EXPECT_TRUE(writer.handshakeDone());
}

TEST(ZQChunkStreamTest, ConfiguredLimitsRaiseTheFloorAndAnnounceTheBandwidth) {
    ZQChunkStream writer;
    Sink sink;
    skipHandshake(writer, sink);
    writer.setBandwidthLimits(500000, 600000);
    EXPECT_EQ(writer.window(), 500000);
    EXPECT_EQ(writer.peerWindow(), 600000);
    writeAll(writer);
    std::vector<Decoded> d = decodeOutput(sink.bytes);
    ASSERT_EQ(d.size(), 0u); // control messages are applied by the decoder, not delivered
    ASSERT_EQ(sink.bytes.size(), 16u + 17u);
    EXPECT_EQ(sink.bytes[7], ZQMsgWindowSize);
    EXPECT_EQ(Bytes(sink.bytes.begin() + 12, sink.bytes.begin() + 16), be32(500000));
    EXPECT_EQ(sink.bytes[16 + 7], ZQMsgPeerBandwidth);
    EXPECT_EQ(Bytes(sink.bytes.begin() + 28, sink.bytes.end()), Bytes({0x00, 0x09, 0x27, 0xC0, 2}));
    // Values of 1000 and below leave the configured ones.
    writer.setBandwidthLimits(1000, 10);
    EXPECT_EQ(writer.window(), 500000);
    EXPECT_EQ(writer.peerWindow(), 600000);
}

TEST(ZQChunkStreamTest, AnIdleChannelIsPassedOverUntilItsSourceWakesIt) {
    ZQChunkStream writer;
    Sink sink;
    skipHandshake(writer, sink);
    struct Counted : Lane {
        int pulls = 0;
        static ZQMsgBuffer* counted(void* context, uint32_t a, uint32_t& streamId, uint32_t& timestamp) {
            auto* self = static_cast<Counted*>(context);
            ++self->pulls;
            return Lane::source(self, a, streamId, timestamp);
        }
    };
    Counted quiet, busy;
    quiet.attach(writer, 1);
    quiet.channel->setSource(&Counted::counted, &quiet);
    busy.attach(writer, 1);
    quiet.channel->idle = 1;
    // Queued behind an idle mark: the source said it has nothing, so the writer does not ask.
    quiet.push(ZQMsgData, 1, 5, pattern(10, 3));
    busy.push(ZQMsgData, 1, 5, pattern(10, 4));
    writeAll(writer);
    EXPECT_EQ(quiet.pulls, 0);
    std::vector<Decoded> out = decodeOutput(sink.bytes);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body, pattern(10, 4));

    quiet.channel->idle = 0;
    sink.bytes.clear();
    writeAll(writer);
    EXPECT_GE(quiet.pulls, 1);
    out = decodeOutput(sink.bytes);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body, pattern(10, 3));
}
