// Transforms, quantiser and dequantiser, colour conversion, difference routines and the deblocking filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "codec/ZQColourConvert.h"
#include "codec/ZQDeblockFilter.h"
#include "codec/ZQTransform.h"

using namespace zqcodec;

namespace {

TEST(TransformTest, FlatBlockHasOnlyItsDc) {
    int16_t s[64];
    std::fill(s, s + 64, int16_t(100));
    int32_t c[64];
    forwardDct(s, c);
    EXPECT_EQ(c[0], 800);
    for (int i = 1; i < 64; ++i)
        EXPECT_EQ(c[i], 0) << i;
    EXPECT_EQ(intraDcLevel(c[0]), 100);
    int32_t dc[64] = {1016};
    inverseDct(dc);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(dc[i], 127);
}

TEST(TransformTest, QuantiserAndDequantiserExamples) {
    EXPECT_EQ(quantise(4, 9), 0);
    EXPECT_EQ(quantise(4, 10), 1);
    EXPECT_EQ(quantise(4, -10), -1);
    EXPECT_EQ(quantise(1, 2047), 1023);
    EXPECT_EQ(quantise(1, -5000), -1024); // outside the table: clamped, not read out of bounds
    EXPECT_EQ(dequantise(5, 3), 35);
    EXPECT_EQ(dequantise(6, 3), 41);
    EXPECT_EQ(dequantise(31, 1023), 2047);
    EXPECT_EQ(dequantise(31, -1024), -2048);
    EXPECT_EQ(dequantise(7, 0), 0);
}

// The integer transforms stay within one step of the exact DCT with the same normalisation.
TEST(TransformTest, IntegerTransformsFollowTheExactOnes) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(-255, 255);
    auto basis = [](int k, int n) {
        double ck = k == 0 ? std::sqrt(0.5) : 1.0;
        return ck * std::cos((2 * n + 1) * k * M_PI / 16.0);
    };
    for (int trial = 0; trial < 200; ++trial) {
        int16_t s[64];
        for (auto& v : s)
            v = static_cast<int16_t>(sample(rng));
        int32_t c[64];
        forwardDct(s, c);
        for (int v = 0; v < 8; ++v)
            for (int u = 0; u < 8; ++u) {
                double sum = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        sum += s[y * 8 + x] * basis(u, x) * basis(v, y);
                ASSERT_NEAR(c[v * 8 + u], sum / 4.0, 1.01);
            }
        int32_t rec[64];
        std::copy(c, c + 64, rec);
        inverseDct(rec);
        for (int i = 0; i < 64; ++i)
            ASSERT_NEAR(rec[i], s[i], 2);
    }
    // Hostile coefficients at the ends of the dequantiser's range must not overflow.
    int32_t extreme[64];
    for (int i = 0; i < 64; ++i)
        extreme[i] = (i % 3) ? 2047 : -2048;
    inverseDct(extreme);
}

// The processor-specific inverse transform gives exactly the portable one's values, hostile blocks included.
TEST(TransformTest, FastInverseMatchesThePortableOne) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 5000; ++trial) {
        int32_t a[64] = {}, b[64];
        const int count = 1 + int(rng() % 64);
        const int range = trial % 3 == 0 ? 4096 : 300;
        for (int i = 0; i < count; ++i)
            a[rng() % 64] = int32_t(rng() % range) - range / 2;
        std::copy(a, a + 64, b);
        int32_t c[64], d[64], e[64], f[64];
        std::copy(a, a + 64, c);
        std::copy(a, a + 64, d);
        std::copy(a, a + 64, e);
        std::copy(a, a + 64, f);
        inverseDct(a);
        inverseDctReference(b);
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(a[i], b[i]) << "trial " << trial << " index " << i;
        // Written as samples, and added onto a prediction, in a frame with a wider stride.
        uint8_t put1[8 * 24], put2[8 * 24], add1[8 * 24], add2[8 * 24];
        for (int i = 0; i < 8 * 24; ++i)
            put1[i] = put2[i] = add1[i] = add2[i] = static_cast<uint8_t>(rng());
        inverseDctPut(c, put1, 24);
        inverseDctPutReference(d, put2, 24);
        inverseDctAdd(e, add1, 24);
        inverseDctAddReference(f, add2, 24);
        ASSERT_EQ(0, std::memcmp(put1, put2, sizeof put1)) << "trial " << trial;
        ASSERT_EQ(0, std::memcmp(add1, add2, sizeof add1)) << "trial " << trial;
    }
}

TEST(ColourTest, YuvToRgbExamples) {
    ZQYuvToRgbTables t;
    struct Case {
        uint8_t y, u, v, b, g, r;
    } cases[] = {{235, 128, 128, 255, 255, 255},
                 {16, 128, 128, 0, 0, 0},
                 {128, 128, 128, 132, 132, 132},
                 {145, 54, 34, 4, 255, 4}};
    for (const Case& c : cases) {
        uint8_t px[4] = {};
        yuvToRgb(t, &c.y, 1, &c.u, &c.v, 1, 1, 1, 3, false, px, 4);
        EXPECT_EQ(px[0], c.b);
        EXPECT_EQ(px[1], c.g);
        EXPECT_EQ(px[2], c.r);
        EXPECT_EQ(px[3], 255);
    }
}

TEST(ColourTest, RgbToYuvExamplesAndPadding) {
    struct Case {
        uint8_t b, g, r, y, u, v;
    } cases[] = {{255, 0, 0, 40, 240, 109}, {0, 0, 255, 81, 90, 240}, {255, 255, 255, 235, 128, 128}};
    for (const Case& c : cases) {
        uint8_t px[4] = {c.b, c.g, c.r, 0};
        std::vector<uint8_t> y(256), u(64), v(64);
        rgbToYuv(px, 4, 3, false, 1, 1, y.data(), u.data(), v.data(), 16, 16);
        EXPECT_EQ(y[255], c.y);
        EXPECT_EQ(u[63], c.u);
        EXPECT_EQ(v[0], c.v);
    }
    // A 3x3 picture fills 16x16 planes by repeating its last column and row.
    std::vector<uint8_t> px(3 * 3 * 3);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<uint8_t>(i * 9);
    std::vector<uint8_t> y(256), u(64), v(64);
    rgbToYuv(px.data(), 9, 2, false, 3, 3, y.data(), u.data(), v.data(), 16, 16);
    for (int r = 0; r < 16; ++r)
        for (int c = 3; c < 16; ++c)
            ASSERT_EQ(y[r * 16 + c], y[r * 16 + 2]) << r << "," << c;
    for (int r = 3; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            ASSERT_EQ(y[r * 16 + c], y[2 * 16 + c]);
    for (int r = 0; r < 8; ++r)
        for (int c = 2; c < 8; ++c)
            ASSERT_EQ(u[r * 8 + c], u[r * 8 + 1]);
    // With flip the first row in memory is the bottom of the picture.
    std::vector<uint8_t> yf(256), uf(64), vf(64);
    rgbToYuv(px.data(), 9, 2, true, 3, 3, yf.data(), uf.data(), vf.data(), 16, 16);
    EXPECT_EQ(yf[0], y[2 * 16]);
    EXPECT_EQ(yf[2 * 16 + 1], y[1]);
}

TEST(ColourTest, TwentyFourAndThirtyTwoBitOutputsAgree) {
    ZQYuvToRgbTables t;
    for (uint32_t w : {160u, 162u}) {
        const uint32_t h = 7;
        std::vector<uint8_t> y(w * h), u(((w + 1) / 2) * 4), v(u.size());
        for (size_t i = 0; i < y.size(); ++i)
            y[i] = static_cast<uint8_t>(i * 7);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = static_cast<uint8_t>(i * 5);
            v[i] = static_cast<uint8_t>(255 - i * 3);
        }
        std::vector<uint8_t> p24(w * 3 * h), p32(w * 4 * h);
        yuvToRgb(t, y.data(), w, u.data(), v.data(), (w + 1) / 2, w, h, 2, true, p24.data(), w * 3);
        yuvToRgb(t, y.data(), w, u.data(), v.data(), (w + 1) / 2, w, h, 3, true, p32.data(), w * 4);
        for (size_t i = 0; i < size_t(w) * h; ++i)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(p24[i * 3 + c], p32[i * 4 + c]);
    }
}

TEST(ColourTest, DifferenceRoutinesStopAtTheirLimit) {
    std::vector<uint8_t> a(16 * 16, 10), b(16 * 16, 13);
    EXPECT_EQ(sad16(a.data(), 16, b.data(), 16, 0), 0u);
    EXPECT_EQ(sad16(a.data(), 16, b.data(), 16, UINT32_MAX), 768u);
    EXPECT_EQ(sad16(a.data(), 16, b.data(), 16, 100), 144u); // three rows summed, then at or above 100
    EXPECT_EQ(sad8(a.data(), 16, b.data(), 16, UINT32_MAX), 192u);
    EXPECT_EQ(sum8(b.data(), 16), 832u);
}

TEST(DeblockTest, OneFilterPosition) {
    struct Case {
        int strength;
        uint8_t in[4], out[4];
    } cases[] = {{4, {100, 100, 110, 110}, {101, 103, 107, 109}},
                 {1, {100, 100, 110, 110}, {100, 100, 110, 110}},
                 {0, {0, 50, 200, 255}, {0, 50, 200, 255}}};
    for (const Case& c : cases) {
        uint8_t s[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
        deblockPosition(s[0], s[1], s[2], s[3], c.strength);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(s[i], c.out[i]) << "strength " << c.strength << " sample " << i;
    }
}

TEST(DeblockTest, PositionsNeverCodedAreLeftAlone) {
    // Two macroblocks side by side with a hard edge; the right one was never coded (quantiser 0).
    const size_t ys = 32, cs = 16;
    std::vector<uint8_t> y(ys * 16), u(cs * 8, 128), v(cs * 8, 128);
    for (size_t r = 0; r < 16; ++r)
        for (size_t c = 0; c < 32; ++c)
            y[r * ys + c] = c < 16 ? 90 : 110;
    std::vector<uint8_t> before = y;
    const uint32_t none[2] = {0, 0};
    deblockPicture(y.data(), u.data(), v.data(), ys, cs, 32, 16, none);
    EXPECT_EQ(y, before);
    const uint32_t coded[2] = {0, 8};
    deblockPicture(y.data(), u.data(), v.data(), ys, cs, 32, 16, coded);
    EXPECT_NE(y[15], 90);
    EXPECT_NE(y[16], 110);
}

// The picture filter against the plain order of edges, one position at a time: horizontal edges macroblock by
// macroblock, then vertical edges column by column.
void checkPlainOrder(uint32_t pw, uint32_t ph, unsigned seed) {
    const uint32_t border = 8;
    const size_t ys = pw + 2 * border, cs = pw / 2 + 2 * border;
    std::mt19937 rng(seed);
    std::vector<uint8_t> y(ys * (ph + 2 * border)), u(cs * (ph / 2 + 2 * border)), v(u.size());
    for (auto* plane : {&y, &u, &v})
        for (auto& s : *plane)
            s = static_cast<uint8_t>(100 + rng() % 40);
    const int cols = int(pw / 16), rows = int(ph / 16);
    std::vector<uint32_t> q(cols * rows);
    for (auto& x : q)
        x = rng() % 32;
    std::vector<uint8_t> ry = y, ru = u, rv = v;
    uint8_t* oy = y.data() + border * ys + border;
    uint8_t* ou = u.data() + border * cs + border;
    uint8_t* ov = v.data() + border * cs + border;
    deblockPicture(oy, ou, ov, ys, cs, pw, ph, q.data());

    static const int strength[32] = {0, 1, 1, 2, 2, 3, 3, 4,  4,  4,  5,  5,  6,  6,  7,  7,
                                     7, 8, 8, 8, 9, 9, 9, 10, 10, 10, 11, 11, 11, 12, 12, 12};
    uint8_t* py = ry.data() + border * ys + border;
    uint8_t* pu = ru.data() + border * cs + border;
    uint8_t* pv = rv.data() + border * cs + border;
    auto across = [](uint8_t* p, ptrdiff_t step, ptrdiff_t along, int n, int s) {
        for (int i = 0; i < n; ++i, p += along)
            deblockPosition(p[-2 * step], p[-step], p[0], p[step], s);
    };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            across(py + (r * 16 + 8) * ys + c * 16, ptrdiff_t(ys), 1, 16, strength[q[r * cols + c]]);
            if (r + 1 < rows) {
                int s = strength[q[(r + 1) * cols + c]];
                across(py + (r * 16 + 16) * ys + c * 16, ptrdiff_t(ys), 1, 16, s);
                across(pu + (r * 8 + 8) * cs + c * 8, ptrdiff_t(cs), 1, 8, s);
                across(pv + (r * 8 + 8) * cs + c * 8, ptrdiff_t(cs), 1, 8, s);
            }
        }
    for (int c = 0; c < cols; ++c)
        for (int r = 0; r < rows; ++r) {
            across(py + (r * 16) * ys + c * 16 + 8, 1, ptrdiff_t(ys), 16, strength[q[r * cols + c]]);
            if (c + 1 < cols) {
                int s = strength[q[r * cols + c + 1]];
                across(py + (r * 16) * ys + c * 16 + 16, 1, ptrdiff_t(ys), 16, s);
                across(pu + (r * 8) * cs + c * 8 + 8, 1, ptrdiff_t(cs), 8, s);
                across(pv + (r * 8) * cs + c * 8 + 8, 1, ptrdiff_t(cs), 8, s);
            }
        }
    EXPECT_EQ(y, ry) << pw << "x" << ph;
    EXPECT_EQ(u, ru) << pw << "x" << ph;
    EXPECT_EQ(v, rv) << pw << "x" << ph;
}

TEST(DeblockTest, PictureFilterFollowsThePlainEdgeOrder) {
    checkPlainOrder(16, 16, 1);
    checkPlainOrder(64, 48, 5);
    checkPlainOrder(96, 32, 9);
    checkPlainOrder(32, 80, 13);
}

} // namespace
