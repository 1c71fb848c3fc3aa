#include "net/ZQChunkDecoder.h"

#include <gtest/gtest.h>

#include "ChunkTestSupport.h"
#include "foundation/ZQTime.h"
#include "net/ZQMemoryDecoder.h"

using namespace chunktest;

namespace {

struct Outcome {
    std::vector<Decoded> messages;
    bool error = false;
    std::vector<int> events;
};

Outcome decode(const Bytes& input, size_t slice = 0) {
    Feeder feeder;
    feeder.input = input;
    feeder.slice = slice;
    Events events;
    ZQChunkDecoder decoder;
    decoder.setIOCallback(&Feeder::read, &feeder);
    decoder.setEventCallback(&Events::raise, &events);
    Outcome r;
    r.messages = drain(decoder);
    r.error = decoder.error();
    r.events = events.numbers();
    return r;
}

Bytes control(uint8_t type, const Bytes& body) {
    return chunk0(2, 0, uint32_t(body.size()), type, 0, body);
}

Bytes handshake3() {
    Bytes b = {3};
    append(b, pattern(1536, 1));
    append(b, pattern(1536, 2));
    return b;
}

} // namespace

TEST(ZQChunkDecoderTest, HandshakeAndFirstMessageInOneRead) {
    ZQMemoryDecoder memory;
    ZQChunkStream writer;
    Sink sink;
    writer.setIOCallback(&Sink::write, &sink);
    Events events;
    events.writer = &writer;
    memory.decoder().setEventCallback(&Events::raise, &events);

    Bytes c1 = pattern(1536, 11);
    Bytes input = {3};
    append(input, c1);
    append(input, pattern(1536, 12)); // the echo of our block
    append(input, chunk0(3, 0, 5, ZQMsgCommand, 0, {'h', 'e', 'l', 'l', 'o'}));
    ASSERT_LE(input.size(), ZQMemoryDecoder::kPageSize);
    std::memcpy(memory.page(), input.data(), input.size());
    memory.setFill(uint32_t(input.size()));
    bool more = false, error = false;
    ASSERT_TRUE(memory.decode(more, error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(more);
    EXPECT_EQ(events.numbers(), std::vector<int>({6, 7, 8}));
    ZQMsgPtr m = memory.takeMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(describe(m.get()).body, Bytes({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_FALSE(memory.takeMessage());

    // The accepting writer answers with version 3, its own block, and the echo of the peer's block.
    writeAll(writer);
    // Then the window and peer bandwidth that the echo's estimate settled on.
    ASSERT_GT(sink.bytes.size(), 1u + 1536 + 1536);
    sink.bytes.resize(1 + 1536 + 1536);
    EXPECT_EQ(sink.bytes[0], 3);
    EXPECT_EQ(Bytes(sink.bytes.begin() + 5, sink.bytes.begin() + 9), Bytes(4, 0));
    Bytes echo(sink.bytes.begin() + 1537, sink.bytes.end());
    EXPECT_EQ(Bytes(echo.begin(), echo.begin() + 4), Bytes(c1.begin(), c1.begin() + 4));
    EXPECT_EQ(Bytes(echo.begin() + 8, echo.end()), Bytes(c1.begin() + 8, c1.end()));
    EXPECT_TRUE(writer.handshakeDone());
}

TEST(ZQChunkDecoderTest, TakesVersionsAsTheyCome) {
    const Bytes message = chunk0(3, 7, 2, ZQMsgData, 1, {9, 9});
    struct Case {
        Bytes prefix;
        bool error;
        std::vector<int> events;
        Bytes answer;
    };
    const Case cases[] = {
        {{1}, false, {6, 3}, {1}}, {{2}, false, {6, 3}, {2}}, {{0, 1}, false, {6, 3}, {1}}, // a zero byte is skipped
        {{6}, true, {}, {}},                                                                // the encrypted variant
        {{4}, true, {}, {}},       {{0x80}, true, {}, {}},
    };
    for (const Case& c : cases) {
        Bytes input = c.prefix;
        append(input, message);
        Feeder feeder;
        feeder.input = input;
        ZQChunkStream writer;
        Sink sink;
        writer.setIOCallback(&Sink::write, &sink);
        Events events;
        events.writer = &writer;
        ZQChunkDecoder decoder;
        decoder.setIOCallback(&Feeder::read, &feeder);
        decoder.setEventCallback(&Events::raise, &events);
        std::vector<Decoded> got = drain(decoder);
        EXPECT_EQ(decoder.error(), c.error) << int(c.prefix.back());
        EXPECT_EQ(events.numbers(), c.events) << int(c.prefix.back());
        EXPECT_EQ(got.size(), c.error ? 0u : 1u) << int(c.prefix.back());
        writeAll(writer);
        EXPECT_EQ(sink.bytes, c.answer) << int(c.prefix.back());
    }
}

TEST(ZQChunkDecoderTest, AccumulatesTimestampsPerChannel) {
    Bytes input = {1};
    append(input, chunk0(4, 100, 2, ZQMsgVideo, 1, {1, 2}));
    append(input, {0x84, 0, 0, 40, 3, 4});                   // fmt 2: delta 40
    append(input, {0xC4, 5, 6});                             // fmt 3 starting a message: the delta again
    append(input, {0x44, 0, 0, 10, 0, 0, 1, ZQMsgAudio, 7}); // fmt 1: delta, length, type
    Outcome r = decode(input);
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.messages.size(), 4u);
    EXPECT_EQ(r.messages[0].timestamp, 100u);
    EXPECT_EQ(r.messages[1].timestamp, 140u);
    EXPECT_EQ(r.messages[2].timestamp, 180u);
    EXPECT_EQ(r.messages[3].timestamp, 190u);
    EXPECT_EQ(r.messages[3].type, ZQMsgAudio);
    EXPECT_EQ(r.messages[3].streamId, 1u);
    EXPECT_EQ(r.messages[3].body, Bytes({7}));
}

TEST(ZQChunkDecoderTest, GrowsALargeMessageUpToItsLength) {
    const Bytes body = pattern(200000, 5);
    Bytes input = {1};
    append(input, chunk0(3, 0, 200000, ZQMsgVideo, 1, Bytes(body.begin(), body.begin() + 128)));
    for (size_t at = 128; at < body.size(); at += 128) {
        input.push_back(0xC3);
        for (size_t i = at; i < std::min(body.size(), at + 128); ++i)
            input.push_back(body[i]);
    }
    Feeder feeder;
    feeder.input = input;
    ZQChunkDecoder decoder;
    decoder.setIOCallback(&Feeder::read, &feeder);
    bool more = true;
    ZQMsgBuffer* m = nullptr;
    while (more && !m)
        m = decoder.decodeNext(more);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->capacity(), 200000u);
    EXPECT_EQ(describe(m).body, body);
    m->release();
}

TEST(ZQChunkDecoderTest, FollowsThePeersControlMessages) {
    // A larger chunk size applies to the chunks after it.
    Bytes input = {1};
    append(input, control(ZQMsgSetChunkSize, be32(4096)));
    append(input, chunk0(3, 0, 4096, ZQMsgVideo, 1, pattern(4096, 3)));
    Outcome r = decode(input);
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].body, pattern(4096, 3));

    // An abort drops the partial message of that chunk stream; the next chunk there starts anew.
    Bytes aborted = {1};
    append(aborted, chunk0(5, 0, 300, ZQMsgVideo, 1, pattern(128, 1)));
    append(aborted, control(ZQMsgAbort, be32(5)));
    append(aborted, chunk0(5, 0, 3, ZQMsgAudio, 1, {1, 2, 3}));
    r = decode(aborted);
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].body, Bytes({1, 2, 3}));

    // Set-peer-bandwidth and user control reach the owner as events.
    Bytes events = {1};
    append(events, control(ZQMsgPeerBandwidth, {0, 0, 0x10, 0, 2}));
    append(events, control(ZQMsgUserControl, {0, 3, 0, 0, 0, 1, 0, 0, 0, 100}));
    r = decode(events);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.events, std::vector<int>({6, 3, 9, 5}));

    // A chunk size beyond 24 bits acts as the largest one.
    Bytes huge = {1};
    append(huge, control(ZQMsgSetChunkSize, be32(0x7FFFFFFF)));
    Feeder feeder;
    feeder.input = huge;
    ZQChunkDecoder decoder;
    decoder.setIOCallback(&Feeder::read, &feeder);
    drain(decoder);
    EXPECT_FALSE(decoder.error());
    EXPECT_EQ(decoder.chunkSize(), 0xFFFFFF);
}

TEST(ZQChunkDecoderTest, AcknowledgesEveryHalfWindow) {
    Bytes input = handshake3();
    append(input, control(ZQMsgSetChunkSize, be32(0xFFFFFF)));
    // Messages of 100000 bytes in one chunk each; after the second, the peer announces a window of 1000000.
    const size_t chunkBytes = 1 + 11 + 100000;
    const size_t windowAt = input.size() + 2 * chunkBytes;
    for (int i = 0; i < 12; ++i) {
        append(input, chunk0(3, 0, 100000, ZQMsgVideo, 1, pattern(100000, uint8_t(i))));
        if (i == 1)
            append(input, control(ZQMsgWindowSize, be32(1000000)));
    }

    Feeder feeder;
    feeder.input = input;
    Events events;
    ZQChunkDecoder decoder;
    decoder.setIOCallback(&Feeder::read, &feeder);
    decoder.setEventCallback(&Events::raise, &events);
    // The first acknowledgement is due once more than half of the 250000 window has arrived.
    feeder.limit = 125000;
    drain(decoder);
    decoder.sendAcknowledgement(1);
    EXPECT_EQ(events.numbers(), std::vector<int>({6, 7, 8}));
    feeder.limit = 125001;
    drain(decoder);
    decoder.sendAcknowledgement(1);
    ASSERT_EQ(events.seen.back().first, ZQPeerAckDue);
    EXPECT_EQ(events.seen.back().second, 125001u);

    feeder.limit = windowAt + 16;
    drain(decoder);
    EXPECT_EQ(events.seen.back(), std::make_pair(int(ZQPeerWindowSize), 1000000u));
    uint32_t acked = 125001;
    size_t acks = 0;
    // Batches of 20000 bytes, each followed by the owner's acknowledgement check.
    while (feeder.position < feeder.input.size()) {
        feeder.limit += 20000;
        drain(decoder);
        size_t before = events.seen.size();
        decoder.sendAcknowledgement(1);
        if (events.seen.size() > before) {
            ++acks;
            EXPECT_GT(events.seen.back().second - acked, 500000u);
            EXPECT_LE(events.seen.back().second - acked, 500000u + 20000);
            acked = events.seen.back().second;
        }
    }
    EXPECT_EQ(acks, 2u); // about 1078000 bytes follow the first acknowledgement
    EXPECT_FALSE(decoder.error());
}

TEST(ZQChunkDecoderTest, EstimatesBandwidthFromTheEcho) {
    ZQChunkStream writer;
    Sink sink;
    writer.setIOCallback(&Sink::write, &sink);
    Bytes echo(1536, 0);
    uint32_t now = currentTickMs();
    Bytes t = be32(now);
    std::copy(t.begin(), t.end(), echo.begin());
    writer.onPeerEvent(ZQPeerEcho, reinterpret_cast<uintptr_t>(echo.data()), 0);
    // No receive time from the peer: the rate is taken as 128000000 bytes per second.
    EXPECT_GE(writer.window(), 128000000);
}

TEST(ZQChunkDecoderTest, RefusesBadInputWithBoundedMemory) {
    struct Case {
        const char* what;
        Bytes input;
    };
    std::vector<Case> cases = {
        {"short set chunk size", control(ZQMsgSetChunkSize, {0, 0, 1})},
        {"short abort", control(ZQMsgAbort, {0, 0, 1})},
        {"short acknowledgement", control(ZQMsgBytesRead, {0, 0, 1})},
        {"short window", control(ZQMsgWindowSize, {0, 0, 1})},
        {"short peer bandwidth", control(ZQMsgPeerBandwidth, {0, 0, 1})},
        {"chunk size 0", control(ZQMsgSetChunkSize, be32(0))},
        {"chunk size 0x80000000", control(ZQMsgSetChunkSize, be32(0x80000000u))},
        {"unknown control type", control(7, be32(1))},
        {"too long", chunk0(3, 0, 10485761, ZQMsgVideo, 1, {})},
    };
    Bytes relength = chunk0(3, 0, 300, ZQMsgVideo, 1, pattern(128, 1));
    append(relength, {0x43, 0, 0, 0, 0, 0, 50, ZQMsgVideo});
    cases.push_back({"length changed mid-message", relength});
    Bytes announce;
    for (uint32_t id = 0; id < 10000; ++id)
        append(announce, chunk0(1, 0, 65535, ZQMsgVideo, 1, pattern(128, 0)));
    for (uint32_t id = 0; id < 10000; ++id) {
        // Three-byte basic headers for chunk stream ids 320 upward.
        size_t at = id * (1 + 11 + 128);
        announce.insert(announce.begin() + at + 1, {uint8_t((id + 256) & 0xFF), uint8_t((id + 256) >> 8)});
    }
    cases.push_back({"10000 chunk streams announcing 64 KiB each", announce});
    Bytes ids;
    for (uint32_t id = 0; id < 300; ++id) {
        Bytes one = chunk0(1, 0, 1, ZQMsgVideo, 1, {1});
        one.insert(one.begin() + 1, {uint8_t(id & 0xFF), uint8_t(id >> 8)});
        append(ids, one);
    }
    cases.push_back({"300 chunk stream ids", ids});

    for (const Case& c : cases) {
        Outcome r = decode(prefixed(1, c.input));
        EXPECT_TRUE(r.error) << c.what;
    }
    // The refusal of the announcements comes early, not after reserving gigabytes.
    Feeder feeder;
    feeder.input = prefixed(1, announce);
    ZQChunkDecoder decoder;
    decoder.setIOCallback(&Feeder::read, &feeder);
    drain(decoder);
    EXPECT_TRUE(decoder.error());
    EXPECT_LT(feeder.position, size_t(ZQChunkDecoder::kMaxPartialMessages + 1) * 3 * (1 + 11 + 128));
    // Once failed, nothing more is delivered.
    bool more = true;
    EXPECT_EQ(decoder.decodeNext(more), nullptr);
    EXPECT_FALSE(more);
}
