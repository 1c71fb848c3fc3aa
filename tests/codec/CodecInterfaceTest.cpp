// The plain function interface: handles, settings, picture records, capacities and the key-frame rebuild path.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codec/ZQVideoCodec.h"

namespace {

struct Rgb {
    uint32_t width, height, format;
    std::vector<uint8_t> pixels;
    Rgb(uint32_t w, uint32_t h, uint32_t f = 3) : width(w), height(h), format(f), pixels(size_t(w) * h * bpp()) {}
    uint32_t bpp() const { return format == 3 ? 4 : 3; }
    ZQVideoPicture picture(uint32_t flip = 0) {
        return ZQVideoPicture{format, width, height, flip, width * bpp(), pixels.data()};
    }
};

Rgb pattern(uint32_t w, uint32_t h, int t, bool noise = false) {
    Rgb p(w, h);
    std::mt19937 rng(static_cast<unsigned>(t + 1));
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p.pixels[(size_t(y) * w + x) * 4];
            if (noise) {
                px[0] = uint8_t(rng());
                px[1] = uint8_t(rng());
                px[2] = uint8_t(rng());
            } else {
                px[0] = uint8_t(x * 3 + t * 2);
                px[1] = uint8_t(y * 5 + x);
                px[2] = uint8_t(200 - y + t);
            }
        }
    return p;
}

// Encodes into an output of exactly the given capacity; the compressed bytes, or empty on failure.
std::vector<uint8_t> encode(ZQVideoEncoder* e, Rgb& rgb, bool key, uint32_t quality, uint32_t capacity,
                            uint32_t* code = nullptr, uint32_t* type = nullptr) {
    std::vector<uint8_t> out(capacity ? capacity : 1);
    uint32_t size = capacity, similarity = 0, frameType = 9;
    ZQVideoPicture p = rgb.picture();
    uint32_t c = videoEncoderEncode(e, &p, key, 0, quality, 15.0f, out.data(), &size, &similarity, &frameType);
    if (code)
        *code = c;
    if (type)
        *type = frameType;
    if (c)
        return {};
    out.resize(size);
    return out;
}

uint32_t decode(ZQVideoDecoder* d, const std::vector<uint8_t>& body, Rgb* out) {
    std::vector<uint8_t> exact(body); // an exact-size heap copy, so any read past the end is caught
    ZQVideoPicture p;
    if (out)
        p = out->picture();
    return videoDecoderDecode(d, exact.data(), static_cast<uint32_t>(exact.size()), out ? &p : nullptr);
}

TEST(CodecInterfaceTest, SettingsRecordsAreChecked) {
    ZQVideoEncoder* e = videoEncoderCreate(64, 48);
    ASSERT_TRUE(e);
    ZQEncoderSettings s{};
    s.size = 28;
    ASSERT_EQ(videoEncoderGetParams(e, &s), 0u);
    EXPECT_EQ(s.disposableFrames, 0u);
    EXPECT_EQ(s.separateKeyQuant, 1u);
    ZQEncoderSettings wrong{24, 5, 1, 50, 1, 1, 0};
    EXPECT_EQ(videoEncoderSetParams(e, &wrong), 16u);
    EXPECT_EQ(videoEncoderGetParams(e, &wrong), 16u);
    EXPECT_EQ(wrong.disposableFrames, 5u);
    ASSERT_EQ(videoEncoderGetParams(e, &s), 0u);
    EXPECT_EQ(s.disposableFrames, 0u);
    ZQEncoderSettings set{28, 1, 1, 50, 1, 1, 0};
    ASSERT_EQ(videoEncoderSetParams(e, &set), 0u);
    ZQEncoderSettings got{};
    got.size = 28;
    ASSERT_EQ(videoEncoderGetParams(e, &got), 0u);
    EXPECT_EQ(got.disposableFrames, 1u);
    EXPECT_EQ(got.qualityFloor, 50u);
    EXPECT_EQ(got.deblockingFlag, 1u);
    EXPECT_EQ(got.separateKeyQuant, 0u);
    // The floor at quality 50 caps the quantiser at 16 even when quality 0 asks for 31.
    Rgb rgb = pattern(64, 48, 0);
    std::vector<uint8_t> body = encode(e, rgb, true, 0, videoEncoderMaxOutputSize(64, 48));
    ASSERT_FALSE(body.empty());
    ASSERT_GE(body.size(), 7u);
    // Size code 0: the deblocking bit is bit 51 and the quantiser bits 52..56.
    EXPECT_EQ((body[6] >> 4) & 1, 1);
    EXPECT_EQ(((body[6] & 15) << 1) | (body[7] >> 7), 16);
    videoEncoderDestroy(e);
    EXPECT_EQ(videoEncoderDestroy(nullptr), 0u);
    EXPECT_EQ(videoDecoderDestroy(nullptr), 0u);
}

TEST(CodecInterfaceTest, SizesOutsideTheCapAreRefused) {
    EXPECT_EQ(videoDecoderCreate(0, 16), nullptr);
    EXPECT_EQ(videoDecoderCreate(16, kZQVideoMaxSide + 1), nullptr);
    EXPECT_EQ(videoEncoderCreate(65535, 65535), nullptr);
    EXPECT_EQ(videoEncoderMaxOutputSize(0, 10), 0u);
}

TEST(CodecInterfaceTest, WrongSizeLeavesTheReferenceAndBadFormatsStillDecode) {
    ZQVideoEncoder* small = videoEncoderCreate(160, 120);
    ZQVideoEncoder* big = videoEncoderCreate(176, 144);
    const uint32_t cap = videoEncoderMaxOutputSize(176, 144);
    Rgb k = pattern(160, 120, 0), p = pattern(160, 120, 1), other = pattern(176, 144, 0);
    std::vector<uint8_t> key = encode(small, k, true, 70, cap);
    std::vector<uint8_t> inter = encode(small, p, false, 70, cap);
    std::vector<uint8_t> wrong = encode(big, other, true, 70, cap);
    ASSERT_FALSE(key.empty() || inter.empty() || wrong.empty());
    ZQVideoDecoder* plain = videoDecoderCreate(160, 120);
    ZQVideoDecoder* tested = videoDecoderCreate(160, 120);
    Rgb a(160, 120), b(160, 120);
    ASSERT_EQ(decode(plain, key, nullptr), 0u);
    ASSERT_EQ(decode(plain, inter, &a), 0u);
    Rgb format5(160, 120);
    format5.format = 5;
    ASSERT_EQ(decode(tested, key, &format5), 50u); // decoded all the same
    EXPECT_EQ(decode(tested, wrong, &b), 30u);
    ASSERT_EQ(decode(tested, inter, &b), 0u);
    EXPECT_EQ(a.pixels, b.pixels);
    // A record that does not describe the handle's picture is refused.
    Rgb narrow(150, 120);
    EXPECT_EQ(decode(tested, inter, &narrow), 50u);
    ZQVideoPicture shortRows = b.picture();
    shortRows.stride = 160 * 4 - 1;
    EXPECT_EQ(videoDecoderDecode(tested, inter.data(), uint32_t(inter.size()), &shortRows), 50u);
    videoDecoderDestroy(plain);
    videoDecoderDestroy(tested);
    videoEncoderDestroy(small);
    videoEncoderDestroy(big);
}

TEST(CodecInterfaceTest, OutputFormatsAndFlipAgree) {
    ZQVideoEncoder* e = videoEncoderCreate(162, 120);
    Rgb src = pattern(162, 120, 3);
    std::vector<uint8_t> key = encode(e, src, true, 90, videoEncoderMaxOutputSize(162, 120));
    ASSERT_FALSE(key.empty());
    ZQVideoDecoder* d = videoDecoderCreate(162, 120);
    Rgb p32(162, 120, 3), p24(162, 120, 2), flipped(162, 120, 3);
    ASSERT_EQ(decode(d, key, &p32), 0u);
    ZQVideoDecoder* d2 = videoDecoderCreate(162, 120);
    ASSERT_EQ(decode(d2, key, &p24), 0u);
    ZQVideoDecoder* d3 = videoDecoderCreate(162, 120);
    ZQVideoPicture fp = flipped.picture(1);
    ASSERT_EQ(videoDecoderDecode(d3, key.data(), uint32_t(key.size()), &fp), 0u);
    for (size_t i = 0; i < size_t(162) * 120; ++i) {
        ASSERT_EQ(p32.pixels[i * 4 + 3], 255);
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(p24.pixels[i * 3 + c], p32.pixels[i * 4 + c]);
    }
    for (uint32_t y = 0; y < 120; ++y)
        ASSERT_EQ(0,
                  std::memcmp(&flipped.pixels[size_t(y) * 162 * 4], &p32.pixels[size_t(119 - y) * 162 * 4], 162 * 4));
    videoDecoderDestroy(d);
    videoDecoderDestroy(d2);
    videoDecoderDestroy(d3);
    videoEncoderDestroy(e);
}

// The key-frame rebuild: decode up to a picture, then encode it again as a key picture at quality 100 with the
// settings the stream uses; exact-size outputs make any write past the capacity visible.
TEST(CodecInterfaceTest, KeyFrameRebuildAtEverySize) {
    struct Case {
        uint32_t w, h;
        bool noise;
    } cases[] = {{1, 1, false}, {8, 8, false}, {17, 17, true}, {162, 120, false}, {352, 288, true}};
    for (const Case& c : cases) {
        ZQVideoEncoder* e = videoEncoderCreate(c.w, c.h);
        ASSERT_TRUE(e);
        ZQEncoderSettings s{};
        s.size = 28;
        ASSERT_EQ(videoEncoderGetParams(e, &s), 0u);
        s.disposableFrames = 1;
        s.qualityFloorOn = 1;
        s.qualityFloor = 0;
        s.noMotionSearch = 1;
        ASSERT_EQ(videoEncoderSetParams(e, &s), 0u);
        Rgb rgb = pattern(c.w, c.h, 0, c.noise);
        const uint32_t cap = videoEncoderMaxOutputSize(c.w, c.h);
        uint32_t code = 0, type = 9;
        std::vector<uint8_t> key = encode(e, rgb, true, 100, cap, &code, &type);
        ASSERT_EQ(code, 0u) << c.w << "x" << c.h;
        EXPECT_EQ(type, 0u);
        EXPECT_LE(key.size(), cap);
        encode(e, rgb, true, 100, 0, &code);
        EXPECT_EQ(code, 2u); // no capacity given: output full, never an unbounded write
        ZQVideoDecoder* d = videoDecoderCreate(c.w, c.h);
        Rgb back(c.w, c.h);
        EXPECT_EQ(decode(d, key, &back), 0u);
        // Each truncation of the picture is data exhausted or invalid, and the decoder recovers afterwards.
        for (size_t n = 0; n < key.size(); n += 1 + key.size() / 97) {
            std::vector<uint8_t> cut(key.begin(), key.begin() + static_cast<ptrdiff_t>(n));
            uint32_t r = decode(d, cut, &back);
            ASSERT_TRUE(r == 4 || r == 12) << "length " << n << " gave " << r;
        }
        EXPECT_EQ(decode(d, key, &back), 0u);
        videoDecoderDestroy(d);
        videoEncoderDestroy(e);
    }
}

TEST(CodecInterfaceTest, TruncatedInterPicturesAtEveryLength) {
    ZQVideoEncoder* e = videoEncoderCreate(96, 64);
    const uint32_t cap = videoEncoderMaxOutputSize(96, 64);
    Rgb a = pattern(96, 64, 0), b = pattern(96, 64, 5);
    std::vector<uint8_t> key = encode(e, a, true, 60, cap), inter = encode(e, b, false, 60, cap);
    ASSERT_FALSE(key.empty() || inter.empty());
    ZQVideoDecoder* d = videoDecoderCreate(96, 64);
    for (size_t n = 0; n < inter.size(); ++n) {
        ASSERT_EQ(decode(d, key, nullptr), 0u);
        std::vector<uint8_t> cut(inter.begin(), inter.begin() + static_cast<ptrdiff_t>(n));
        uint32_t r = decode(d, cut, nullptr);
        ASSERT_TRUE(r == 4 || r == 12) << "length " << n << " gave " << r;
    }
    // Corrupted bytes give a code or a picture, never a fault.
    std::mt19937 rng(3);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<uint8_t> bad = inter;
        for (int k = 0; k < 3; ++k)
            bad[3 + rng() % (bad.size() - 3)] ^= uint8_t(1 << (rng() % 8));
        uint32_t r = decode(d, bad, nullptr);
        ASSERT_TRUE(r == 0 || r == 4 || r == 12 || r == 30 || r == 44) << r;
    }
    videoDecoderDestroy(d);
    videoEncoderDestroy(e);
}

TEST(CodecInterfaceTest, ReadHeaderReportsTypeAndSize) {
    ZQVideoEncoder* e = videoEncoderCreate(320, 240);
    Rgb a = pattern(320, 240, 0);
    std::vector<uint8_t> key = encode(e, a, true, 50, videoEncoderMaxOutputSize(320, 240));
    ZQVideoDecoder* d = videoDecoderCreate(16, 16);
    uint32_t type = 9, w = 0, h = 0;
    EXPECT_EQ(videoDecoderReadHeader(d, key.data(), 2, &type, &w, &h), 12u);
    EXPECT_EQ(videoDecoderReadHeader(d, key.data(), 3, &type, &w, &h), 4u);
    EXPECT_EQ(w, 0u);
    ASSERT_EQ(videoDecoderReadHeader(d, key.data(), uint32_t(key.size()), &type, &w, &h), 0u);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(h, 240u);
    videoDecoderDestroy(d);
    videoEncoderDestroy(e);
}

} // namespace
