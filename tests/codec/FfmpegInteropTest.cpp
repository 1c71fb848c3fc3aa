// Pictures crossing between our codec and ffmpeg's independent implementation of the same format.
#include <gtest/gtest.h>

#include <sstream>

#include "codec/ZQH263Decoder.h"
#include "tests/codec/CodecTestSupport.h"

using namespace codectest;
using zqcodec::ZQH263Decoder;
using zqcodec::ZQPlane;

namespace {

YuvFrame framesToYuv(const ZQPlane* planes, uint32_t w, uint32_t h) {
    YuvFrame f(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            f.y[size_t(y) * w + x] = *planes[0].at(int(x), int(y));
    for (uint32_t y = 0; y < f.ch(); ++y)
        for (uint32_t x = 0; x < f.cw(); ++x) {
            f.u[size_t(y) * f.cw() + x] = *planes[1].at(int(x), int(y));
            f.v[size_t(y) * f.cw() + x] = *planes[2].at(int(x), int(y));
        }
    return f;
}

struct FfmpegCase {
    uint32_t width, height;
    int quant;
    const char* extra; // more encoder options
};

std::ostream& operator<<(std::ostream& os, const FfmpegCase& c) {
    return os << c.width << "x" << c.height << " q" << c.quant << " " << c.extra;
}

class FfmpegEncodedTest : public ::testing::TestWithParam<FfmpegCase> {};

// ffmpeg encodes a synthetic sequence (key and inter pictures); our decoder and ffmpeg's decode the same file.
TEST_P(FfmpegEncodedTest, DecodesLikeFfmpeg) {
    if (!onPath("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const FfmpegCase c = GetParam();
    TempDir dir;
    std::vector<YuvFrame> source;
    for (int t = 0; t < 12; ++t)
        source.push_back(syntheticFrame(c.width, c.height, t));
    writeYuv(dir.file("src.yuv"), source);
    std::ostringstream enc;
    enc << "ffmpeg -hide_banner -nostdin -y -f rawvideo -pix_fmt yuv420p -s " << c.width << "x" << c.height
        << " -r 25 -i " << dir.file("src.yuv") << " -threads 1 -c:v flv -q:v " << c.quant << " -g 6 " << c.extra << " "
        << dir.file("out.flv");
    ASSERT_TRUE(run(enc.str())) << enc.str();
    std::ostringstream dec;
    dec << "ffmpeg -hide_banner -nostdin -y -threads 1 -i " << dir.file("out.flv") << " -f rawvideo -pix_fmt yuv420p "
        << dir.file("dec.yuv");
    ASSERT_TRUE(run(dec.str())) << dec.str();
    std::vector<YuvFrame> theirs = readYuv(dir.file("dec.yuv"), c.width, c.height);
    std::vector<VideoTag> tags = parseFlv(readFile(dir.file("out.flv")));
    ASSERT_EQ(tags.size(), source.size());
    ASSERT_EQ(theirs.size(), source.size());

    auto decoder = ZQH263Decoder::create(c.width, c.height);
    ASSERT_TRUE(decoder);
    std::vector<YuvFrame> shown, unfiltered;
    int inter = 0;
    for (const VideoTag& t : tags) {
        ASSERT_EQ(t.codecId, 2);
        ASSERT_EQ(decoder->decodePicture(t.body.data(), static_cast<uint32_t>(t.body.size())), 0u);
        inter += decoder->lastHeader().type != 0;
        shown.push_back(framesToYuv(decoder->presented(), c.width, c.height));
        unfiltered.push_back(framesToYuv(decoder->reference(), c.width, c.height));
    }
    EXPECT_GT(inter, 0);
    const double ffmpegQuality = psnrSequence(theirs, source);
    const double ourQuality = psnrSequence(shown, source);
    const double agreement = psnrSequence(unfiltered, theirs);
    RecordProperty("agreement_db", std::to_string(agreement));
    EXPECT_GE(ourQuality, ffmpegQuality - 0.5) << "ours " << ourQuality << " ffmpeg " << ffmpegQuality;
    EXPECT_GE(agreement, 45.0);
    std::printf("  %ux%u q%d %s: ffmpeg %.2f dB, ours %.2f dB, ours vs ffmpeg %.2f dB\n", c.width, c.height, c.quant,
                c.extra, ffmpegQuality, ourQuality, agreement);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FfmpegEncodedTest,
                         ::testing::Values(FfmpegCase{176, 144, 2, ""}, FfmpegCase{176, 144, 8, "-flags +mv4"},
                                           FfmpegCase{352, 288, 4, "-flags +mv4"}, FfmpegCase{320, 240, 31, ""},
                                           FfmpegCase{128, 96, 1, ""}, FfmpegCase{160, 120, 12, "-flags +mv4"},
                                           FfmpegCase{640, 360, 3, "-flags +mv4 -mbd rd"},
                                           FfmpegCase{200, 120, 6, ""}));

} // namespace

#include "codec/ZQH263Encoder.h"

namespace {

using zqcodec::ZQEncodeArgs;
using zqcodec::ZQEncodeResult;
using zqcodec::ZQH263Encoder;

// The encoder's input planes: the picture with its last column and row repeated up to the padded size.
struct PaddedPlanes {
    std::vector<uint8_t> y, u, v;
    PaddedPlanes(const YuvFrame& f, uint32_t pw, uint32_t ph) : y(size_t(pw) * ph), u(y.size() / 4), v(y.size() / 4) {
        for (uint32_t r = 0; r < ph; ++r)
            for (uint32_t c = 0; c < pw; ++c)
                y[size_t(r) * pw + c] = f.y[size_t(std::min(r, f.height - 1)) * f.width + std::min(c, f.width - 1)];
        for (uint32_t r = 0; r < ph / 2; ++r)
            for (uint32_t c = 0; c < pw / 2; ++c) {
                size_t s = size_t(std::min(r, f.ch() - 1)) * f.cw() + std::min(c, f.cw() - 1);
                u[size_t(r) * (pw / 2) + c] = f.u[s];
                v[size_t(r) * (pw / 2) + c] = f.v[s];
            }
    }
};

YuvFrame reconstruction(const ZQH263Encoder& e, uint32_t w, uint32_t h) {
    YuvFrame f(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            f.y[size_t(y) * w + x] = *e.reconstructed(0).at(int(x), int(y));
    for (uint32_t y = 0; y < f.ch(); ++y)
        for (uint32_t x = 0; x < f.cw(); ++x) {
            f.u[size_t(y) * f.cw() + x] = *e.reconstructed(1).at(int(x), int(y));
            f.v[size_t(y) * f.cw() + x] = *e.reconstructed(2).at(int(x), int(y));
        }
    return f;
}

struct OurCase {
    uint32_t width, height;
    uint32_t quality;       // fixed-quality mode when bytesPerFrame is 0
    uint32_t bytesPerFrame; // bit-rate mode when non-zero
    uint32_t disposable;
    uint32_t deblocking;
    uint32_t noMotionSearch;
};

std::ostream& operator<<(std::ostream& os, const OurCase& c) {
    return os << c.width << "x" << c.height << " quality " << c.quality << " bytes " << c.bytesPerFrame << " disp "
              << c.disposable << " deblock " << c.deblocking << " nosearch " << c.noMotionSearch;
}

class OurEncodedTest : public ::testing::TestWithParam<OurCase> {};

// Our encoder's pictures go into an FLV file that ffmpeg decodes; what it shows must be what our encoder holds
// as its reconstruction, and our own decoder must reproduce that reconstruction exactly.
TEST_P(OurEncodedTest, FfmpegDecodesOurReconstruction) {
    const OurCase c = GetParam();
    auto encoder = ZQH263Encoder::create(c.width, c.height);
    auto decoder = ZQH263Decoder::create(c.width, c.height);
    ASSERT_TRUE(encoder && decoder);
    encoder->disposableFrames = c.disposable;
    encoder->deblockingFlag = c.deblocking;
    encoder->noMotionSearch = c.noMotionSearch;
    const uint32_t pw = encoder->paddedWidth(), ph = encoder->paddedHeight();
    std::vector<uint8_t> out(pw * ph * 8);
    std::vector<VideoTag> tags;
    std::vector<YuvFrame> recon, source;
    int types[3] = {};
    int modes[6] = {}; // skipped, then modes 0..4
    for (int t = 0; t < 16; ++t) {
        source.push_back(syntheticFrame(c.width, c.height, t));
        PaddedPlanes in(source.back(), pw, ph);
        ZQEncodeArgs a;
        a.y = in.y.data();
        a.u = in.u.data();
        a.v = in.v.data();
        a.keyFrame = t % 10 == 0;
        a.bytesPerFrame = c.bytesPerFrame;
        a.quality = c.quality;
        a.output = out.data();
        a.capacity = static_cast<uint32_t>(out.size());
        ZQEncodeResult r;
        ASSERT_EQ(encoder->encodePicture(a, true, r), 0u);
        ASSERT_FALSE(r.skipped);
        ++types[r.frameType];
        for (int m : encoder->codedModes())
            ++modes[m + 1];
        VideoTag tag;
        tag.frameType = static_cast<uint8_t>(r.frameType + 1);
        tag.codecId = 2;
        tag.body.assign(out.begin(), out.begin() + r.size);
        recon.push_back(reconstruction(*encoder, c.width, c.height));
        // Our decoder, from an exact-size copy, holds the same samples.
        std::vector<uint8_t> body(tag.body);
        ASSERT_EQ(decoder->decodePicture(body.data(), static_cast<uint32_t>(body.size())), 0u);
        const ZQPlane* mine = c.deblocking && r.frameType != 2 ? decoder->reference() : decoder->presented();
        if (!c.deblocking || r.frameType != 2) {
            YuvFrame d = framesToYuv(mine, c.width, c.height);
            ASSERT_EQ(d.y, recon.back().y) << "picture " << t;
            ASSERT_EQ(d.u, recon.back().u) << "picture " << t;
            ASSERT_EQ(d.v, recon.back().v) << "picture " << t;
        }
        tags.push_back(std::move(tag));
    }
    EXPECT_EQ(types[0], 2);
    if (c.disposable) {
        EXPECT_GT(types[2], 0);
    }
    EXPECT_GT(types[1], 0);
    const double quality = psnrSequence(recon, source);
    if (!onPath("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    writeFile(dir.file("ours.flv"), buildFlv(tags));
    std::ostringstream dec;
    dec << "ffmpeg -hide_banner -nostdin -y -threads 1 -i " << dir.file("ours.flv") << " -f rawvideo -pix_fmt yuv420p "
        << dir.file("dec.yuv");
    ASSERT_TRUE(run(dec.str())) << dec.str();
    std::vector<YuvFrame> theirs = readYuv(dir.file("dec.yuv"), c.width, c.height);
    ASSERT_EQ(theirs.size(), recon.size());
    // ffmpeg drops disposable pictures that come before it holds a previous reference picture (those right
    // after the stream's first key picture) and repeats the picture before; every other picture is compared.
    std::vector<YuvFrame> theirsCompared, reconCompared;
    bool sawReference = false;
    for (size_t i = 0; i < recon.size(); ++i) {
        sawReference |= tags[i].frameType == 2;
        if (tags[i].frameType == 3 && !sawReference)
            continue;
        theirsCompared.push_back(theirs[i]);
        reconCompared.push_back(recon[i]);
    }
    const double agreement = psnrSequence(theirsCompared, reconCompared);
    if (std::getenv("CODEC_TEST_VERBOSE"))
        for (size_t i = 0; i < recon.size(); ++i)
            std::printf("    picture %zu type %d: %.2f dB\n", i, tags[i].frameType,
                        psnrSequence({theirs[i]}, {recon[i]}));
    std::printf("  %ux%u: quality vs source %.2f dB, ffmpeg vs our reconstruction %.2f dB; macroblocks skipped %d, "
                "inter %d, inter+q %d, four vectors %d, intra %d, intra+q %d\n",
                c.width, c.height, quality, agreement, modes[0], modes[1], modes[2], modes[3], modes[4], modes[5]);
    EXPECT_GE(agreement, 45.0);
}

INSTANTIATE_TEST_SUITE_P(Settings, OurEncodedTest,
                         ::testing::Values(OurCase{176, 144, 80, 0, 0, 0, 0}, OurCase{176, 144, 100, 0, 1, 1, 0},
                                           OurCase{352, 288, 60, 0, 2, 0, 0}, OurCase{320, 240, 40, 0, 0, 1, 1},
                                           OurCase{200, 120, 70, 0, 1, 0, 0}, OurCase{640, 360, 0, 4000, 0, 0, 0},
                                           OurCase{176, 144, 0, 600, 1, 1, 0}, OurCase{96, 80, 20, 0, 0, 0, 0}));

} // namespace
