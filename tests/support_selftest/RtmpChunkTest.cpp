#include "tests/support/RtmpTestClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support_selftest/TestSupport.h"

namespace qltest {
namespace {

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = uint8_t(seed + i * 7);
    return out;
}

RtmpMessage message(uint8_t type, uint32_t timestamp, uint32_t streamId, uint32_t csid, std::vector<uint8_t> body) {
    return RtmpMessage{type, timestamp, streamId, csid, std::move(body)};
}

void expectSame(const std::vector<RtmpMessage>& got, const std::vector<RtmpMessage>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].timestamp, want[i].timestamp);
        EXPECT_EQ(got[i].streamId, want[i].streamId);
        EXPECT_EQ(got[i].chunkStreamId, want[i].chunkStreamId);
        EXPECT_EQ(got[i].body, want[i].body);
    }
}

// Feeds the bytes in pieces of the given size and collects every message.
std::vector<RtmpMessage> readAll(const std::vector<uint8_t>& bytes, size_t piece, RtmpChunkReader& reader) {
    std::vector<RtmpMessage> out;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        RtmpMessage m;
        RtmpChunkReader::Status s;
        while ((s = reader.next(m)) == RtmpChunkReader::Status::Message)
            out.push_back(m);
        EXPECT_NE(s, RtmpChunkReader::Status::Error) << reader.error();
    }
    EXPECT_EQ(reader.buffered(), 0u);
    return out;
}

TEST(RtmpChunk, WriterProducesStandardHeaders) {
    RtmpChunkWriter writer;
    std::vector<uint8_t> out;
    // Basic headers of one, two and three bytes.
    const struct {
        uint32_t csid;
        const char* basic;
    } ids[] = {{2, "02"}, {63, "3F"}, {64, "00 00"}, {319, "00 FF"}, {320, "01 00 01"}, {65599, "01 FF FF"}};
    for (const auto& id : ids) {
        out.clear();
        ASSERT_TRUE(writer.write(message(18, 0, 0, 0, {}), id.csid, out));
        std::vector<uint8_t> basic = hex(id.basic);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + basic.size()), basic) << id.csid;
        EXPECT_EQ(out.size(), basic.size() + 11);
    }
    EXPECT_FALSE(writer.write(message(18, 0, 0, 0, {}), 1, out));
    EXPECT_FALSE(writer.write(message(18, 0, 0, 0, {}), 65600, out));

    // Same length and type at 100, 140, 180: forms 0, 2 (delta 40), then 3 (the same delta again); a step back in
    // time or a new stream id starts over with form 0, a new length uses form 1.
    out.clear();
    writer.write(message(8, 100, 1, 0, {0xAA, 0xBB}), 4, out);
    writer.write(message(8, 140, 1, 0, {0xAA, 0xBB}), 4, out);
    writer.write(message(8, 180, 1, 0, {0xAA, 0xBB}), 4, out);
    writer.write(message(8, 190, 1, 0, {0xCC}), 4, out);
    writer.write(message(8, 150, 1, 0, {0xCC}), 4, out);
    writer.write(message(8, 150, 2, 0, {0xCC}), 4, out);
    EXPECT_EQ(out, hex("04 000064 000002 08 01000000 AABB"
                       "84 000028 AABB"
                       "C4 AABB"
                       "44 00000A 000001 08 CC"
                       "04 000096 000001 08 01000000 CC"
                       "04 000096 000001 08 02000000 CC"));

    // A timestamp past 24 bits rides in the extended field, on the continuation chunk too.
    out.clear();
    writer.write(message(9, 0x1000000, 1, 0, pattern(200, 1)), 5, out);
    std::vector<uint8_t> want = hex("05 FFFFFF 0000C8 09 01000000 01000000");
    std::vector<uint8_t> body = pattern(200, 1);
    want.insert(want.end(), body.begin(), body.begin() + 128);
    for (uint8_t b : hex("C5 01000000"))
        want.push_back(b);
    want.insert(want.end(), body.begin() + 128, body.end());
    EXPECT_EQ(out, want);
}

TEST(RtmpChunk, WriterAndReaderAgreeOnLargeMessagesAcrossChunkStreams) {
    std::vector<RtmpMessage> sent = {
        message(20, 0, 0, 3, pattern(300, 1)),
        message(9, 0xFFFFFE, 1, 64, pattern(1000, 2)),
        message(9, 0xFFFFFF, 1, 64, pattern(1000, 3)),
        message(9, 0x1000000, 1, 64, pattern(1000, 4)),
        message(9, 0x1000000 + 0x1000000, 1, 64, pattern(1000, 5)), // delta past 24 bits
        message(9, 0x3000000, 1, 64, pattern(1000, 6)),             // form 3 with an extended delta
        message(8, 40, 1, 319, pattern(129, 7)),
        message(8, 80, 1, 319, pattern(129, 8)),
        message(8, 120, 1, 319, pattern(129, 9)),
        message(8, 60, 1, 319, pattern(10, 10)),
        message(18, 0xFFFFFFFF, 3, 320, pattern(128, 11)),
        message(18, 5, 3, 320, {}),
        message(19, 7, 0, 65599, pattern(257, 12)),
        message(1, 0, 0, 2, hex("00001000")), // from here on chunks carry 4096 bytes
        message(9, 0x3000010, 1, 64, pattern(9000, 13)),
        message(20, 1, 0, 3, pattern(5000, 14)),
    };
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "compressed headers" : "full headers");
        RtmpChunkWriter writer;
        writer.setCompressHeaders(compress);
        std::vector<uint8_t> bytes;
        for (const RtmpMessage& m : sent) {
            ASSERT_TRUE(writer.write(m, m.chunkStreamId, bytes));
            if (m.type == 1)
                writer.setChunkSize(4096);
        }
        for (size_t piece : {bytes.size(), size_t(1), size_t(7), size_t(4097)}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            RtmpChunkReader reader;
            expectSame(readAll(bytes, piece, reader), sent);
            EXPECT_EQ(reader.chunkSize(), 4096u);
        }
    }
}

TEST(RtmpChunk, ReaderReassemblesInterleavedChunksAndHonoursAbort) {
    RtmpChunkWriter writer;
    std::vector<uint8_t> a, b, abort, c;
    writer.write(message(8, 10, 1, 0, pattern(300, 1)), 4, a); // chunks: 12+128, 1+128, 1+44
    writer.write(message(9, 20, 1, 0, pattern(200, 2)), 6, b); // chunks: 12+128, 1+72
    std::vector<uint8_t> bytes;
    auto take = [&](const std::vector<uint8_t>& from, size_t at, size_t n) {
        bytes.insert(bytes.end(), from.begin() + at, from.begin() + at + n);
    };
    take(a, 0, 140);
    take(b, 0, 140);
    take(a, 140, 129);
    take(b, 140, 73);
    take(a, 269, 45);
    RtmpChunkReader reader;
    std::vector<RtmpMessage> got = readAll(bytes, 5, reader);
    expectSame(got, {message(9, 20, 1, 6, pattern(200, 2)), message(8, 10, 1, 4, pattern(300, 1))});

    // The first chunk of a message on chunk stream 5, then an abort for it: the next message there starts afresh.
    bytes.clear();
    writer.write(message(9, 0, 1, 0, pattern(300, 3)), 5, c);
    take(c, 0, 140);
    writer.write(message(2, 0, 0, 0, hex("00000005")), 2, abort);
    take(abort, 0, abort.size());
    c.clear();
    writer.write(message(9, 50, 1, 0, pattern(20, 4)), 5, c);
    take(c, 0, c.size());
    RtmpChunkReader second;
    got = readAll(bytes, bytes.size(), second);
    expectSame(got, {message(2, 0, 0, 2, hex("00000005")), message(9, 50, 1, 5, pattern(20, 4))});
}

TEST(RtmpChunk, ReaderRefusesWhatNoSoundPeerSends) {
    RtmpChunkReader::Limits small;
    small.maxMessageSize = 1000;
    small.maxPartialMessages = 2;
    const struct {
        const char* label;
        const char* bytes;
    } cases[] = {
        {"compressed header on a new chunk stream", "44 000000 000001 08 00"},
        {"chunk size 0", "02 000000 000004 01 00000000 00000000"},
        {"chunk size with the top bit", "02 000000 000004 01 00000000 80000000"},
        {"message over the size limit", "03 000000 0003E9 14 00000000"},
        {"new header inside a message", "03 000000 0000C8 14 00000000 "
                                        "0000000000000000000000000000000000000000000000000000000000000000"
                                        "0000000000000000000000000000000000000000000000000000000000000000"
                                        "0000000000000000000000000000000000000000000000000000000000000000"
                                        "0000000000000000000000000000000000000000000000000000000000000000"
                                        "43 000000 000001 14 00"},
        {"too many partial messages", "03 000000 0000C8 14 00000000 ... 04 000000 0000C8 14 00000000 ..."
                                      " 05 000000 0000C8 14 00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = c.bytes;
        // "..." stands for the 128 body bytes of a first chunk.
        for (size_t at; (at = text.find("...")) != std::string::npos;)
            text.replace(at, 3, std::string(256, '0'));
        std::vector<uint8_t> bytes = hex(text);
        RtmpChunkReader reader(small);
        reader.feed(bytes.data(), bytes.size());
        RtmpMessage m;
        RtmpChunkReader::Status s;
        while ((s = reader.next(m)) == RtmpChunkReader::Status::Message) {
        }
        EXPECT_EQ(s, RtmpChunkReader::Status::Error);
        EXPECT_FALSE(reader.error().empty());
    }
}

TEST(RtmpChunk, CommandsParseFromMessages) {
    RtmpMessage m;
    m.type = 20;
    m.streamId = 1;
    m.body = amf0EncodeAll({"onStatus", 0.0, nullptr, Amf0Value::object({{"level", "status"}, {"code", "A.B"}})});
    std::optional<RtmpCommand> cmd = RtmpCommand::parse(m);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->name, "onStatus");
    EXPECT_EQ(cmd->infoCode(), "A.B");
    EXPECT_EQ(cmd->streamId, 1u);
    EXPECT_TRUE(cmd->arg(1).isUndefined());

    m.type = 18;
    m.body = amf0EncodeAll({"onMetaData", Amf0Value::ecmaArray({{"duration", 2.0}})});
    cmd = RtmpCommand::parse(m);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->arg(0)["duration"], Amf0Value(2.0));

    m.body = {0x02, 0x00, 0x09};
    std::string error;
    EXPECT_FALSE(RtmpCommand::parse(m, &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace qltest
