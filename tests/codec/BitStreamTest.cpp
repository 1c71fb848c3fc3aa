// The bit reader and writer, the code tables, and the picture syntax as the decoder reads hand-built pictures.
#include <gtest/gtest.h>

#include <string>

#include "codec/ZQBitStream.h"
#include "codec/ZQH263Decoder.h"
#include "codec/ZQTransform.h"

using namespace zqcodec;

namespace {

// Builds a byte string bit by bit; text of '0' and '1' (spaces ignored) or numbers of n bits.
struct Bits {
    std::vector<bool> bits;
    Bits& add(const std::string& text) {
        for (char c : text)
            if (c == '0' || c == '1')
                bits.push_back(c == '1');
        return *this;
    }
    Bits& add(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i)
            bits.push_back(i < 32 && ((value >> i) & 1));
        return *this;
    }
    Bits& code(const ZQVlcTable& t, int symbol) {
        const ZQVlcTable::Code* c = t.code(symbol);
        return add(c->value, c->length);
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i])
                out[i / 8] |= uint8_t(0x80 >> (i % 8));
        return out;
    }
};

// Start code, version, temporal reference 0, size code 0 with the given sides, type, no deblocking, quantiser.
Bits header(uint32_t version, uint32_t w, uint32_t h, uint32_t type, uint32_t quant) {
    Bits b;
    b.add(1, 17).add(version, 5).add(0, 8).add(0, 3).add(w, 8).add(h, 8).add(type, 2).add(0, 1).add(quant, 5);
    return b;
}

const ZQCodeTables& T() {
    return ZQCodeTables::get();
}

TEST(BitStreamTest, EveryCodeOfEveryTableReadsBackAsItsSymbol) {
    const ZQVlcTable* tables[] = {&T().intraMcbpc, &T().interMcbpc, &T().cbpy, &T().mvd, &T().coefficient};
    for (const ZQVlcTable* t : tables) {
        ASSERT_TRUE(t->valid());
        std::vector<uint8_t> buffer(4096);
        ZQBitWriter w;
        w.reset(buffer.data(), static_cast<uint32_t>(buffer.size()));
        for (int s = t->first(); s < t->first() + t->count(); ++s)
            w.writeCode(*t, s);
        w.alignToByte();
        ASSERT_EQ(w.takeError(), 0u);
        ZQBitReader r;
        r.reset(buffer.data(), w.byteLength());
        for (int s = t->first(); s < t->first() + t->count(); ++s) {
            int got = -1000;
            ASSERT_TRUE(r.readCode(*t, got)) << "symbol " << s;
            EXPECT_EQ(got, s);
        }
    }
    EXPECT_EQ(T().coefficient.count(), 103);
    EXPECT_EQ(T().mvd.count(), 64);
}

TEST(BitStreamTest, WriterOverwritesOldBytesAndKeepsItsReserve) {
    std::vector<uint8_t> buffer(5, 0xff);
    ZQBitWriter w;
    w.reset(buffer.data(), 5); // 40 bits, 16 may be written
    w.writeBits(0x2, 4);
    w.writeBits(0x05, 12);
    EXPECT_EQ(w.error(), 0u);
    w.writeBits(1, 1); // past the 16 bits: refused
    EXPECT_EQ(w.takeError(), 2u);
    EXPECT_EQ(w.byteLength(), 2u);
    EXPECT_EQ(buffer[0], 0x20);
    EXPECT_EQ(buffer[1], 0x05);
    // A capacity below 3 bytes holds nothing at all.
    w.reset(buffer.data(), 2);
    w.writeBits(1, 1);
    EXPECT_EQ(w.takeError(), 2u);
    w.writeCode(T().mvd, 40);
    EXPECT_EQ(w.takeError(), 13u);
}

TEST(BitStreamTest, ReaderReportsShortDataWithoutMoving) {
    const uint8_t data[2] = {0xa5, 0x0f};
    ZQBitReader r;
    r.reset(data, 2);
    EXPECT_EQ(r.readBits(4), 0xau);
    EXPECT_EQ(r.readBits(13), 0u);
    EXPECT_EQ(r.takeError(), 4u);
    EXPECT_EQ(r.position(), 4u);
    EXPECT_EQ(r.readBits(12), 0x50fu);
    // MCBPC codes of 0000 0000 1 cannot be finished from zero bits left: data exhausted, not a bad code.
    int s;
    const uint8_t zeros[1] = {0};
    r.reset(zeros, 1);
    EXPECT_FALSE(r.readCode(T().intraMcbpc, s));
    EXPECT_EQ(r.takeError(), 4u);
    const uint8_t bad[2] = {0, 0};
    r.reset(bad, 2); // nine zero bits are no code at all
    EXPECT_FALSE(r.readCode(T().intraMcbpc, s));
    EXPECT_EQ(r.takeError(), 12u);
    EXPECT_EQ(r.position(), 0u);
}

TEST(BitStreamTest, CoefficientEventsAreWrittenInTheirShortestForm) {
    struct Case {
        int run, level;
        bool last;
        std::string bits;
    } cases[] = {
        {0, -3, false, ""}, // filled below from the code table: a normal code and the sign bit
        {0, 40, false, "0000011 0 0 000000 0101000"},
        {2, 200, true, "0000011 1 1 000010 00011001000"},
    };
    for (const Case& c : cases) {
        int32_t levels[64] = {};
        levels[c.run] = c.level;
        if (!c.last)
            levels[c.run + 1] = 1; // a later event keeps LAST clear
        std::vector<uint8_t> buffer(64);
        ZQBitWriter w;
        w.reset(buffer.data(), 64);
        writeCoefficients(w, levels, 0);
        ASSERT_EQ(w.takeError(), 0u);
        ZQBitReader r;
        r.reset(buffer.data(), w.byteLength());
        std::string expected = c.bits.empty() ? "0101011" : c.bits;
        std::string got;
        for (char e : expected)
            if (e != ' ')
                got += r.readBits(1) ? '1' : '0';
        std::string plain;
        for (char e : expected)
            if (e != ' ')
                plain += e;
        EXPECT_EQ(got, plain) << "run " << c.run << " level " << c.level;
    }
}

struct DecodeFixture : ::testing::Test {
    std::unique_ptr<ZQH263Decoder> d = ZQH263Decoder::create(16, 16);
    uint32_t decode(const Bits& b) {
        std::vector<uint8_t> bytes = b.bytes();
        return d->decodePicture(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    uint8_t luma(int x, int y) const { return *d->presented()[0].at(x, y); }
};

// An intra picture of one macroblock: every block not coded, with the given DC values.
Bits flatIntra(Bits b, const int dc[6]) {
    b.code(T().intraMcbpc, 0).code(T().cbpy, 0);
    for (int i = 0; i < 6; ++i)
        b.add(static_cast<uint32_t>(dc[i]), 8);
    return b;
}

TEST_F(DecodeFixture, ExtraInformationIsSkippedAndIntraDc255Is128) {
    const int dc[6] = {255, 10, 20, 30, 40, 50};
    Bits b = header(1, 16, 16, 0, 5).add("1").add(0xab, 8).add("1").add(0xcd, 8).add("0");
    ASSERT_EQ(decode(flatIntra(b, dc)), 0u);
    EXPECT_EQ(luma(0, 0), 128);
    EXPECT_EQ(luma(15, 0), 10);
    EXPECT_EQ(luma(0, 15), 20);
    EXPECT_EQ(luma(15, 15), 30);
    EXPECT_EQ(*d->presented()[1].at(3, 3), 40);
    EXPECT_EQ(*d->presented()[2].at(7, 7), 50);
}

TEST_F(DecodeFixture, StuffingThenSkipReproducesTheReference) {
    const int dc[6] = {60, 70, 80, 90, 100, 110};
    ASSERT_EQ(decode(flatIntra(header(1, 16, 16, 0, 5).add("0"), dc)), 0u);
    Bits p = header(1, 16, 16, 1, 5).add("0").add("0 0000 0000 1").add("1");
    ASSERT_EQ(decode(p), 0u);
    EXPECT_EQ(luma(0, 0), 60);
    EXPECT_EQ(luma(15, 15), 90);
    EXPECT_EQ(*d->presented()[2].at(0, 0), 110);
}

TEST_F(DecodeFixture, VersionZeroEscapeCarriesAnEightBitLevel) {
    // Luminance block 1 coded: ESCAPE, LAST 1, RUN 3, LEVEL -2 places -2 at scan position 4.
    Bits b = header(0, 16, 16, 0, 5).add("0");
    b.code(T().intraMcbpc, 0).code(T().cbpy, 8).add(100, 8);
    b.code(T().coefficient, kCoefficientEscape).add("1").add(3, 6).add(0xfe, 8);
    for (int i = 0; i < 5; ++i)
        b.add(100, 8);
    ASSERT_EQ(decode(b.add("0")), 0u);
    int32_t coef[64] = {};
    coef[0] = 800;
    coef[kZigzag[4]] = dequantise(5, -2);
    inverseDct(coef);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(luma(x, y), std::clamp(coef[y * 8 + x], 0, 255)) << x << "," << y;
}

TEST_F(DecodeFixture, InvalidStreamsAreRefused) {
    const int dc[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* what;
        Bits bits;
        uint32_t code;
    } cases[] = {
        {"version 2", flatIntra(header(2, 16, 16, 0, 5).add("0"), dc), 12},
        {"quantiser 0", flatIntra(header(1, 16, 16, 0, 0).add("0"), dc), 12},
        {"type 3", flatIntra(header(1, 16, 16, 3, 5).add("0"), dc), 12},
        {"width 0", flatIntra(header(1, 0, 16, 0, 5).add("0"), dc), 12},
        {"other size", flatIntra(header(1, 32, 16, 0, 5).add("0"), dc), 30},
        {"size code 7", Bits().add(1, 17).add(1, 5).add(0, 8).add(7, 3).add(0, 16), 12},
        {"no start code", Bits().add(3, 17).add(0, 16), 12},
        {"header cut short", Bits().add(1, 17).add(1, 5).add(0, 2), 4},
        {"macroblock cut short", header(1, 16, 16, 0, 5).add("0").code(T().intraMcbpc, 0), 4},
    };
    for (Case& c : cases)
        EXPECT_EQ(decode(c.bits), c.code) << c.what;
    // A run that carries the scan past the block's end.
    Bits b = header(1, 16, 16, 0, 5).add("0");
    b.code(T().intraMcbpc, 0).code(T().cbpy, 8).add(100, 8);
    b.code(T().coefficient, T().symbolOf[0][20][1]).add("0");
    b.code(T().coefficient, T().symbolOf[0][26][1]).add("0");
    b.code(T().coefficient, T().symbolOf[1][40][1]).add("0");
    EXPECT_EQ(decode(b.add(0, 40)), 12u);
}

TEST(PictureHeaderTest, ReadHeaderOnShortBodies) {
    auto d = ZQH263Decoder::create(16, 16);
    ZQPictureHeader h;
    const uint8_t two[2] = {0, 0};
    EXPECT_EQ(d->readHeader(two, 2, h), 12u);
    const uint8_t three[3] = {0, 0, 0x84}; // start code and version 1, then nothing
    EXPECT_EQ(d->readHeader(three, 3, h), 4u);
    const int dc[6] = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> ok = flatIntra(header(1, 16, 16, 0, 5).add("0"), dc).bytes();
    EXPECT_EQ(d->decodePicture(ok.data(), static_cast<uint32_t>(ok.size())), 0u);
    EXPECT_EQ(d->readHeader(ok.data(), static_cast<uint32_t>(ok.size()), h), 0u);
    EXPECT_EQ(h.width, 16u);
    EXPECT_EQ(h.quant, 5u);
}

} // namespace
