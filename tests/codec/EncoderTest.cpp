// Rate control, motion search and mode decision, and the encoder's picture sequence.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/ZQBitStream.h"
#include "codec/ZQH263Decoder.h"
#include "codec/ZQH263Encoder.h"
#include "codec/ZQMotionSearch.h"
#include "codec/ZQRateControl.h"

using namespace zqcodec;

namespace {

TEST(RateControlTest, FixedQualityQuantisers) {
    struct Case {
        uint32_t quality;
        int ceiling, quant;
    } cases[] = {{100, 31, 1}, {50, 31, 16}, {0, 31, 31}, {0, 10, 10}, {1000, 31, 1}};
    for (const Case& c : cases) {
        ZQRateControl rc;
        rc.setCeiling(c.ceiling);
        rc.setPicture(0, 99, c.quality, true);
        EXPECT_EQ(rc.startPicture(false), c.quant) << "quality " << c.quality;
    }
}

TEST(RateControlTest, BitRateModeStartsAt5AndSkipsWhenFarBehind) {
    ZQRateControl rc;
    rc.setPicture(800, 99, 0, true);
    EXPECT_EQ(rc.startPicture(false), 5);
    rc.setBalance(-401);
    EXPECT_TRUE(rc.shouldSkip());
    EXPECT_EQ(rc.balance(), 399);
    rc.setBalance(-400);
    EXPECT_FALSE(rc.shouldSkip());
    ZQRateControl fixed;
    fixed.setPicture(0, 99, 50, true);
    fixed.setBalance(-100000);
    EXPECT_FALSE(fixed.shouldSkip());
}

TEST(RateControlTest, QuantiserMovesAtMostTwoPerMacroblockAndNeverForFourVectors) {
    ZQRateControl rc;
    rc.setPicture(800, 4, 0, true);
    rc.startPicture(false); // first key: 5
    for (int i = 0; i < 4; ++i)
        rc.afterMacroblock();
    rc.endPicture(800);
    rc.setPicture(800, 4, 0, true);
    const int start = rc.startPicture(true);
    EXPECT_EQ(start, 5);
    rc.afterMacroblock();
    rc.endRow(100000); // far over the target: aim much higher
    int mode = kModeInter4V;
    rc.beforeMacroblock(mode);
    EXPECT_EQ(mode, kModeInter4V);
    EXPECT_EQ(rc.quant(), start);
    mode = kModeInter;
    rc.beforeMacroblock(mode);
    EXPECT_EQ(mode, kModeInterQ);
    EXPECT_EQ(rc.quant(), start + 2);
    rc.undoChange();
    EXPECT_EQ(rc.quant(), start);
    mode = kModeIntra;
    rc.beforeMacroblock(mode);
    EXPECT_EQ(mode, kModeIntraQ);
    EXPECT_EQ(rc.quant(), start + 2);
}

TEST(RateControlTest, InterPictureProposesHalfItsQuantiserForTheNextKey) {
    ZQRateControl rc;
    rc.setPicture(8000, 1, 0, true);
    rc.startPicture(false);
    rc.afterMacroblock();
    rc.endPicture(8000);
    EXPECT_EQ(rc.keyQuant(), 5);
    rc.setPicture(8000, 1, 0, true);
    rc.startPicture(true);
    rc.afterMacroblock();
    rc.endPicture(8000);
    EXPECT_EQ(rc.interQuant(), 5);
    EXPECT_EQ(rc.keyQuant(), 3);
}

// The reference planes of a motion search over a 48x48 picture, with the half-sample planes built.
struct SearchFixture : ::testing::Test {
    static constexpr uint32_t W = 48;
    ZQPlane ref[4];
    std::vector<uint8_t> cur = std::vector<uint8_t>(W * W);
    void SetUp() override {
        for (auto& p : ref)
            ASSERT_TRUE(p.allocate(W, W, 32));
        resetRefreshPhases();
    }
    void finishReference() {
        ref[0].extendBorders();
        buildHalfPlanes(ref);
    }
    ZQMacroblockChoice choose(int x, int y, uint32_t refresh = 1, bool noSearch = false) {
        ZQMotionInput in{cur.data(), W, W, ref, noSearch};
        ZQMacroblockChoice c;
        chooseMacroblock(in, x, y, refresh, c);
        return c;
    }
    static uint8_t texture(int x, int y) { return static_cast<uint8_t>((x * 37 + y * 91 + (x * y) % 13 * 11) & 0xff); }
};

TEST_F(SearchFixture, ContentMovedLeftGivesVectorTwoZero) {
    for (int y = 0; y < int(W); ++y)
        for (int x = 0; x < int(W); ++x) {
            *ref[0].at(x, y) = texture(x, y);
            cur[y * W + x] = texture(x + 1, y);
        }
    finishReference();
    ZQMacroblockChoice c = choose(16, 16);
    EXPECT_EQ(c.mode, kModeInter);
    EXPECT_EQ(c.vectors[0].x, 2);
    EXPECT_EQ(c.vectors[0].y, 0);
    EXPECT_EQ(c.vectors[3].x, 2);
    ZQMacroblockChoice none = choose(16, 16, 1, true);
    EXPECT_EQ(none.vectors[0].x, 0);
    EXPECT_NE(none.mode, kModeInter4V);
}

TEST_F(SearchFixture, StaticContentKeepsTheZeroVectorUntilTheRefresh) {
    for (int y = 0; y < int(W); ++y)
        for (int x = 0; x < int(W); ++x)
            *ref[0].at(x, y) = cur[y * W + x] = texture(x, y);
    finishReference();
    ZQMacroblockChoice c = choose(16, 16);
    EXPECT_EQ(c.mode, kModeInter);
    EXPECT_EQ(c.vectors[0].x, 0);
    EXPECT_EQ(c.zeroSad, 0u);
    uint32_t counter = kRefreshPeriod - 1;
    ZQMotionInput in{cur.data(), W, W, ref, false};
    chooseMacroblock(in, 16, 16, counter, c);
    EXPECT_EQ(c.mode, kModeIntra);
    EXPECT_EQ(counter, 0u);
}

TEST_F(SearchFixture, FlatMacroblockUnlikeItsReferenceGoesIntra) {
    for (int y = 0; y < int(W); ++y)
        for (int x = 0; x < int(W); ++x) {
            *ref[0].at(x, y) = texture(x, y);
            cur[y * W + x] = 77;
        }
    finishReference();
    EXPECT_EQ(choose(16, 16).mode, kModeIntra);
}

TEST(VectorTest, PredictorsAndChrominanceVectors) {
    EXPECT_EQ(chromaComponent(3), 1);
    EXPECT_EQ(chromaComponent(-5), -3);
    EXPECT_EQ(chromaComponent(8), 4);
    EXPECT_EQ(chromaFromSum(17), 2);
    EXPECT_EQ(chromaFromSum(-17), -2);
    // Three macroblocks in a row, two rows: the first row predicts from the left neighbour alone.
    std::vector<ZQVector> v(6 * 4);
    for (int b = 0; b < 4; ++b) {
        v[0 * 4 + b] = ZQVector{4, -2};
        v[1 * 4 + b] = ZQVector{6, 2};
        v[2 * 4 + b] = ZQVector{-8, 0};
    }
    EXPECT_EQ(predictVector(v.data(), 3, 0, 0, 0).x, 0);
    EXPECT_EQ(predictVector(v.data(), 3, 1, 0, 0).x, 4);
    EXPECT_EQ(predictVector(v.data(), 3, 2, 0, 0).y, 2);
    // Second row, middle: median of left (0, 0: none yet), above (6, 2) and above right (-8, 0).
    ZQVector p = predictVector(v.data(), 3, 1, 1, 0);
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
    // Last column: the above-right candidate lies outside and counts as zero.
    v[3 * 4 + 1] = ZQVector{10, 10};
    v[4 * 4 + 1] = ZQVector{-6, 4};
    p = predictVector(v.data(), 3, 2, 1, 0);
    EXPECT_EQ(p.x, -6); // median of -6, -8, 0
    EXPECT_EQ(p.y, 0);  // median of 4, 0, 0
}

TEST(RefreshPhaseTest, GeneratorFollowsItsRecurrence) {
    resetRefreshPhases();
    uint32_t g = 0x3445;
    for (int i = 0; i < 5; ++i) {
        g = (32699u * (65535u - g)) & 0xffff;
        EXPECT_EQ(nextRefreshPhase(), static_cast<uint32_t>(static_cast<int64_t>(g / 65535.0 * 132 + 0.5) % 132));
    }
}

// An encoder and a decoder over the same synthetic YUV pictures.
struct SequenceFixture : ::testing::Test {
    static constexpr uint32_t W = 176, H = 144;
    std::unique_ptr<ZQH263Encoder> e = ZQH263Encoder::create(W, H);
    std::vector<uint8_t> y = std::vector<uint8_t>(W * H), u = std::vector<uint8_t>(W * H / 4),
                         v = std::vector<uint8_t>(W * H / 4);
    std::vector<uint8_t> out = std::vector<uint8_t>(W * H * 4);
    void SetUp() override { resetRefreshPhases(); }
    void fill(int t) {
        for (uint32_t r = 0; r < H; ++r)
            for (uint32_t c = 0; c < W; ++c)
                y[r * W + c] = static_cast<uint8_t>((c * 3 + r * 2 + t * 4) & 0xff);
        std::fill(u.begin(), u.end(), 120);
        std::fill(v.begin(), v.end(), 130);
    }
    uint32_t encode(bool key, ZQEncodeResult& r, uint32_t quality = 80, uint32_t capacity = 0,
                    uint32_t bytesPerFrame = 0) {
        ZQEncodeArgs a;
        a.y = y.data();
        a.u = u.data();
        a.v = v.data();
        a.keyFrame = key;
        a.quality = quality;
        a.bytesPerFrame = bytesPerFrame;
        a.frameRate = 15.0f;
        a.output = out.data();
        a.capacity = capacity ? capacity : static_cast<uint32_t>(out.size());
        return e->encodePicture(a, true, r);
    }
    ZQPictureHeader header(uint32_t size) {
        ZQBitReader reader;
        reader.reset(out.data(), size);
        ZQPictureHeader h;
        EXPECT_EQ(readPictureHeader(reader, h), 0u);
        return h;
    }
};

TEST_F(SequenceFixture, DisposablePicturesFollowEachReference) {
    e->disposableFrames = 2;
    auto d = ZQH263Decoder::create(W, H);
    std::vector<uint32_t> types;
    for (int t = 0; t < 8; ++t) {
        fill(t);
        ZQEncodeResult r;
        ASSERT_EQ(encode(t == 0, r), 0u);
        types.push_back(r.frameType);
        EXPECT_EQ(header(r.size).temporalReference, uint32_t(t));
        ASSERT_EQ(d->decodePicture(out.data(), r.size), 0u);
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{0, 2, 2, 1, 2, 2, 1, 2}));
}

TEST_F(SequenceFixture, KeyPictureAtQuality100UsesQuantiserOneWithoutChanges) {
    fill(0);
    ZQEncodeResult r;
    ASSERT_EQ(encode(true, r, 100), 0u);
    EXPECT_EQ(r.frameType, 0u);
    EXPECT_FALSE(r.hasSimilarity); // the first picture has nothing to be compared with
    ZQPictureHeader h = header(r.size);
    EXPECT_EQ(h.quant, 1u);
    EXPECT_EQ(h.sizeCode, 3u);
    for (int m : e->codedModes())
        EXPECT_EQ(m, kModeIntra);
}

TEST_F(SequenceFixture, UnchangedPictureIsSkippedAndSimilar) {
    fill(0);
    ZQEncodeResult r;
    ASSERT_EQ(encode(true, r, 100), 0u);
    // The next input is exactly what the decoder holds.
    for (uint32_t row = 0; row < H; ++row) {
        std::memcpy(&y[row * W], e->reconstructed(0).at(0, int(row)), W);
        if (row < H / 2) {
            std::memcpy(&u[row * W / 2], e->reconstructed(1).at(0, int(row)), W / 2);
            std::memcpy(&v[row * W / 2], e->reconstructed(2).at(0, int(row)), W / 2);
        }
    }
    ASSERT_EQ(encode(false, r, 100), 0u);
    // Refresh phases are spread over 132 pictures, so a few macroblocks may be due now.
    int skipped = 0, intra = 0;
    for (int m : e->codedModes()) {
        skipped += m == -1;
        intra += m == kModeIntra;
    }
    EXPECT_EQ(skipped + intra, int(e->codedModes().size()));
    EXPECT_GT(skipped, 80);
    EXPECT_TRUE(r.hasSimilarity);
    EXPECT_EQ(r.similarity, 100u);
}

TEST_F(SequenceFixture, OneMacroblockFarOffGivesSimilarity28) {
    std::fill(y.begin(), y.end(), 16);
    std::fill(u.begin(), u.end(), 128);
    std::fill(v.begin(), v.end(), 128);
    ZQEncodeResult r;
    ASSERT_EQ(encode(true, r, 100), 0u);
    for (int row = 0; row < 16; ++row)
        std::fill(&y[(32 + row) * W + 48], &y[(32 + row) * W + 64], 235);
    ASSERT_EQ(encode(false, r, 100), 0u);
    EXPECT_EQ(r.similarity, 28u);
}

TEST_F(SequenceFixture, CapacityIsRespected) {
    fill(0);
    ZQEncodeResult r;
    EXPECT_EQ(encode(true, r, 80, 10), 2u);
    ASSERT_EQ(encode(true, r, 80), 0u);
    const uint32_t length = r.size;
    auto again = [&](uint32_t capacity) {
        e = ZQH263Encoder::create(W, H);
        ZQEncodeResult x;
        return encode(true, x, 80, capacity);
    };
    EXPECT_EQ(again(length + 3), 0u);
    EXPECT_EQ(again(length + 2), 2u);
    EXPECT_EQ(again(2), 2u); // no capacity at all is full, never unlimited
}

TEST_F(SequenceFixture, BitRateModeSkipsPicturesWithTheFloorOn) {
    e->qualityFloorOn = 1;
    int skipped = 0, coded = 0;
    int lastReference = -1;
    for (int t = 0; t < 40; ++t) {
        fill(t * 7);
        ZQEncodeResult r;
        ASSERT_EQ(encode(t == 0, r, 0, 0, 200), 0u);
        if (r.skipped) {
            ++skipped;
            EXPECT_EQ(r.size, 0u);
            continue;
        }
        ++coded;
        uint32_t tr = header(r.size).temporalReference;
        EXPECT_EQ(int(tr), lastReference + 1); // skipped pictures take no number
        lastReference = int(tr);
    }
    EXPECT_GT(skipped, 0);
    EXPECT_GT(coded, 1);
}

} // namespace
