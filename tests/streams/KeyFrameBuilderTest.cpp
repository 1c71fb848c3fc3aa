// The key-frame builder over the real video codec, alone and inside a recorded play with EnhancedSeek: clips
// encoded by ffmpeg, rebuilt frames checked against the pictures of a play from the key frame, with our
// decoder and with ffmpeg's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FakeStreamClient.h"
#include "RecordingTestSupport.h"
#include "codec/ZQVideoCodec.h"
#include "foundation/ZQXmlElement.h"
#include "streams/ZQKeyFrameBuilder.h"
#include "streams/ZQRecordedPlayPump.h"
#include "streams/ZQStreamManager.h"
#include "tests/codec/CodecTestSupport.h"

namespace {

using codectest::VideoTag;

// Frames are 40 ms apart (25 per second).
constexpr uint32_t kFrameMs = 40;

struct Clip {
    uint32_t width = 0, height = 0;
    std::vector<VideoTag> tags;
    std::string flv; // the file ffmpeg wrote
};

// A testsrc clip encoded by ffmpeg's encoder for codec id 2, a key frame every gop pictures, without sound.
// Empty when ffmpeg is missing or fails.
Clip ffmpegClip(const codectest::TempDir& dir, uint32_t width, uint32_t height, double seconds, int gop) {
    Clip clip;
    if (!codectest::onPath("ffmpeg"))
        return clip;
    std::string name = "clip" + std::to_string(width) + "x" + std::to_string(height) + ".flv";
    std::ostringstream cmd;
    cmd << "ffmpeg -hide_banner -nostdin -y -f lavfi -i testsrc=size=" << width << "x" << height << ":rate=25 -t "
        << seconds << " -threads 1 -c:v flv -q:v 3 -g " << gop << " -an " << dir.file(name);
    if (!codectest::run(cmd.str()))
        return clip;
    clip.width = width;
    clip.height = height;
    clip.flv = dir.file(name);
    clip.tags = codectest::parseFlv(codectest::readFile(clip.flv));
    return clip;
}

ZQMsgPtr videoMessage(const VideoTag& tag, uint32_t timestamp) {
    ZQMsgPtr m = ZQMsgPtr::adopt(newMsgBuffer());
    m->setType(9);
    m->resize(uint32_t(tag.body.size() + 1));
    m->data()[0] = uint8_t((tag.frameType << 4) | tag.codecId);
    std::copy(tag.body.begin(), tag.body.end(), m->data() + 1);
    m->setTimestamp(timestamp);
    m->setStreamId(1);
    return m;
}

ZQMsgPtr bytesMessage(const std::vector<uint8_t>& body, uint32_t timestamp = 0) {
    ZQMsgPtr m = ZQMsgPtr::adopt(newMsgBuffer());
    m->setType(9);
    m->resize(uint32_t(body.size()));
    std::copy(body.begin(), body.end(), m->data());
    m->setTimestamp(timestamp);
    return m;
}

std::vector<ZQMsgPtr> messages(const Clip& clip, size_t from, size_t to) {
    std::vector<ZQMsgPtr> out;
    for (size_t i = from; i <= to; ++i)
        out.push_back(videoMessage(clip.tags[i], uint32_t(i) * kFrameMs));
    return out;
}

// Our decoder's picture (32-bit pixels) after the tags from..to, decoded in order; empty on any failure.
std::vector<uint8_t> decodeThrough(const std::vector<VideoTag>& tags, size_t from, size_t to, uint32_t width,
                                   uint32_t height) {
    std::vector<uint8_t> rgb(size_t(width) * height * 4);
    ZQVideoPicture picture{ZQ_PICTURE_BGRX32, width, height, 0, width * 4, rgb.data()};
    ZQVideoDecoder* decoder = videoDecoderCreate(width, height);
    if (!decoder)
        return {};
    bool ok = true;
    for (size_t i = from; i <= to && ok; ++i)
        ok = videoDecoderDecode(decoder, tags[i].body.data(), uint32_t(tags[i].body.size()),
                                i == to ? &picture : nullptr) == ZQ_CODEC_OK;
    videoDecoderDestroy(decoder);
    return ok ? rgb : std::vector<uint8_t>();
}

// PSNR over the colour bytes of two 32-bit pictures (the fourth byte left out).
double psnrRgb(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sse = 0, count = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (i % 4 == 3)
            continue;
        double d = double(a[i]) - double(b[i]);
        sse += d * d;
        ++count;
    }
    return a.size() == b.size() && !a.empty() ? codectest::psnrOf(sse, count) : 0.0;
}

VideoTag tagOf(const ZQMsgPtr& m) {
    VideoTag t;
    t.frameType = m->data()[0] >> 4;
    t.codecId = m->data()[0] & 15;
    t.body.assign(m->data() + 1, m->data() + m->length());
    return t;
}

// ffmpeg's decode (YUV 4:2:0) of every picture of an FLV file.
std::vector<codectest::YuvFrame> ffmpegDecode(const codectest::TempDir& dir, const std::string& flv, uint32_t width,
                                              uint32_t height) {
    std::string out = flv + ".yuv";
    if (!codectest::run("ffmpeg -hide_banner -nostdin -y -threads 1 -i " + flv +
                        " -vsync passthrough -f rawvideo -pix_fmt yuv420p " + out))
        return {};
    (void)dir;
    return codectest::readYuv(out, width, height);
}

// A video body of codec id 2 whose picture header announces an explicit size (16-bit sides), a picture type
// (0 intra, 1 inter) and quantiser 1, with no macroblocks after it.
std::vector<uint8_t> headerWithSize(uint32_t width, uint32_t height, uint32_t type = 0) {
    std::vector<uint8_t> out(1, type == 0 ? 0x12 : 0x22);
    uint32_t bits = 0, acc = 0;
    auto put = [&](uint32_t value, uint32_t n) {
        for (uint32_t i = n; i-- > 0;) {
            acc = (acc << 1) | ((value >> i) & 1);
            if (++bits == 8) {
                out.push_back(uint8_t(acc));
                bits = acc = 0;
            }
        }
    };
    put(1, 17); // start code
    put(0, 5);  // version
    put(0, 8);  // temporal reference
    put(1, 3);  // size code: 16-bit sides follow
    put(width, 16);
    put(height, 16);
    put(type, 2);
    put(0, 1); // no deblocking
    put(1, 5); // quantiser
    put(0, 1); // no extra information
    put(0, 16);
    return out;
}

TEST(KeyFrameBuilder, RebuildsThePictureAtTheSeekPointForOurDecoderAndFfmpegs) {
    codectest::TempDir dir;
    Clip clip = ffmpegClip(dir, 176, 144, 2, 25);
    if (clip.tags.empty())
        GTEST_SKIP() << "ffmpeg cannot make a clip of codec id 2";
    ASSERT_GE(clip.tags.size(), 40u);
    ASSERT_EQ(clip.tags[0].frameType, 1);
    ASSERT_EQ(clip.tags[25].frameType, 1);
    std::vector<codectest::YuvFrame> theirs = ffmpegDecode(dir, clip.flv, clip.width, clip.height);
    ASSERT_EQ(theirs.size(), clip.tags.size());

    ZQKeyFrameBuilder builder;
    // Between the two key frames, and at the frame right after one; a second rebuild on the same builder
    // starts at the other key frame.
    for (size_t target : {17u, 1u, 38u}) {
        SCOPED_TRACE(target);
        size_t key = target < 25 ? 0 : 25;
        ASSERT_NE(clip.tags[target].frameType, 1);
        ZQMsgPtr rebuilt = builder.buildKeyFrame(messages(clip, key, target));
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(rebuilt->type(), 9);
        ASSERT_GT(rebuilt->length(), 1u);
        EXPECT_EQ(rebuilt->data()[0], 0x12);
        // The first picture seen sets the builder's size, away from the 16 x 16 it starts with.
        EXPECT_EQ(builder.width(), clip.width);
        EXPECT_EQ(builder.height(), clip.height);

        // Our decoder: the rebuilt frame alone shows what playing through from the key frame shows.
        VideoTag tag = tagOf(rebuilt);
        std::vector<uint8_t> alone = decodeThrough({tag}, 0, 0, clip.width, clip.height);
        std::vector<uint8_t> through = decodeThrough(clip.tags, key, target, clip.width, clip.height);
        ASSERT_FALSE(alone.empty());
        ASSERT_FALSE(through.empty());
        EXPECT_GT(psnrRgb(alone, through), 38.0);

        // ffmpeg's decoder: the rebuilt frame as a file of its own against its decode of the whole clip.
        std::string one = dir.file("rebuilt" + std::to_string(target) + ".flv");
        codectest::writeFile(one, codectest::buildFlv({tag}));
        std::vector<codectest::YuvFrame> single = ffmpegDecode(dir, one, clip.width, clip.height);
        ASSERT_EQ(single.size(), 1u);
        EXPECT_GT(codectest::psnrSequence(single, {theirs[target]}), 35.0);
    }
}

TEST(KeyFrameBuilder, GivesNoFrameForWhatItCannotDecode) {
    codectest::TempDir dir;
    Clip clip = ffmpegClip(dir, 176, 144, 1, 25);
    if (clip.tags.empty())
        GTEST_SKIP() << "ffmpeg cannot make a clip of codec id 2";
    ASSERT_GE(clip.tags.size(), 12u);
    auto chain = [&] { return messages(clip, 0, 10); };

    struct Case {
        const char* what;
        std::function<void(std::vector<ZQMsgPtr>&)> change;
    } cases[] = {
        {"a garbled inter frame in between",
         [](std::vector<ZQMsgPtr>& f) {
             f[5] = bytesMessage({0x22, 0xFF, 0xFF, 0xFF, 0xFF}, 200);
         }},
        {"a frame cut after its header", [](std::vector<ZQMsgPtr>& f) { f[5]->resize(12); }},
        {"a frame cut inside its header", [](std::vector<ZQMsgPtr>& f) { f[5]->resize(3); }},
        {"another codec in between",
         [](std::vector<ZQMsgPtr>& f) { f[5]->data()[0] = uint8_t((f[5]->data()[0] & 0xF0) | 4); }},
        {"another codec throughout",
         [](std::vector<ZQMsgPtr>& f) {
             for (auto& m : f)
                 m->data()[0] = uint8_t((m->data()[0] & 0xF0) | 7);
         }},
        {"a start at an inter frame", [](std::vector<ZQMsgPtr>& f) { f.erase(f.begin()); }},
        {"a size no handle takes", [](std::vector<ZQMsgPtr>& f) { f[0] = bytesMessage(headerWithSize(65535, 65535)); }},
        {"a side of 0", [](std::vector<ZQMsgPtr>& f) { f[0] = bytesMessage(headerWithSize(0, 144)); }},
        {"an inter frame of another size",
         [](std::vector<ZQMsgPtr>& f) { f[5] = bytesMessage(headerWithSize(64, 64, 1)); }},
        {"too many frames",
         [&](std::vector<ZQMsgPtr>& f) {
             while (f.size() <= ZQSeekFrameBuilder::kMaxFrames)
                 f.push_back(f.back());
         }},
        {"no picture at all",
         [](std::vector<ZQMsgPtr>& f) {
             f = {bytesMessage({0x02, 0x00}), bytesMessage({}), bytesMessage({0x52, 0x00})};
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZQKeyFrameBuilder builder;
        std::vector<ZQMsgPtr> frames = chain();
        c.change(frames);
        EXPECT_FALSE(builder.buildKeyFrame(frames));
        // The same builder still rebuilds an intact chain afterwards.
        ZQMsgPtr good = builder.buildKeyFrame(chain());
        ASSERT_TRUE(good);
        EXPECT_EQ(good->data()[0], 0x12);
    }
}

TEST(KeyFrameBuilder, SkipsMessagesWithoutPictureAndFollowsSizeChanges) {
    codectest::TempDir dir;
    Clip small = ffmpegClip(dir, 176, 144, 0.5, 25);
    Clip large = ffmpegClip(dir, 320, 240, 0.5, 25);
    if (small.tags.empty() || large.tags.empty())
        GTEST_SKIP() << "ffmpeg cannot make a clip of codec id 2";
    ZQKeyFrameBuilder builder;
    EXPECT_EQ(builder.decode(bytesMessage({}).get(), true), ZQKeyFrameBuilder::Decoded::kNoPicture);
    EXPECT_EQ(builder.decode(bytesMessage({0x0F, 0x00, 0x00}).get(), true), ZQKeyFrameBuilder::Decoded::kNoPicture);
    EXPECT_EQ(builder.width(), 0u);
    ZQMsgPtr out(nullptr);
    EXPECT_FALSE(builder.encodeKeyFrame(out));
    EXPECT_FALSE(out);

    // Command frames and empty bodies among the pictures are passed over; the last picture is encoded.
    std::vector<ZQMsgPtr> frames = messages(small, 0, 6);
    frames.insert(frames.begin() + 3, bytesMessage({0x52, 0x00}));
    frames.push_back(bytesMessage({}));
    ZQMsgPtr first = builder.buildKeyFrame(frames);
    ASSERT_TRUE(first);
    EXPECT_EQ(builder.width(), 176u);
    EXPECT_TRUE(builder.hasEncoder());
    EXPECT_GT(psnrRgb(decodeThrough({tagOf(first)}, 0, 0, 176, 144), decodeThrough(small.tags, 0, 6, 176, 144)), 38.0);

    // A stream whose size changes between two seeks: decoder and encoder of the new size.
    ZQMsgPtr second = builder.buildKeyFrame(messages(large, 0, 4));
    ASSERT_TRUE(second);
    EXPECT_EQ(builder.width(), 320u);
    EXPECT_EQ(builder.height(), 240u);
    std::vector<uint8_t> alone = decodeThrough({tagOf(second)}, 0, 0, 320, 240);
    EXPECT_GT(psnrRgb(alone, decodeThrough(large.tags, 0, 4, 320, 240)), 38.0);
    builder.release();
    EXPECT_EQ(builder.width(), 0u);
    EXPECT_FALSE(builder.hasEncoder());
}

// Key and inter pictures of random noise made by our own encoder at the finest quantiser: the largest
// pictures the format gives, which the rebuilt frame must hold as well.
std::vector<ZQMsgPtr> noiseChain(uint32_t width, uint32_t height, int pictures, uint32_t seed) {
    std::vector<ZQMsgPtr> out;
    ZQVideoEncoder* encoder = videoEncoderCreate(width, height);
    if (!encoder)
        return out;
    std::vector<uint8_t> rgb(size_t(width) * height * 4);
    std::vector<uint8_t> buffer(videoEncoderMaxOutputSize(width, height));
    ZQVideoPicture picture{ZQ_PICTURE_BGRX32, width, height, 0, width * 4, rgb.data()};
    for (int i = 0; i < pictures; ++i) {
        for (auto& b : rgb) {
            seed = seed * 1103515245u + 12345u;
            b = uint8_t(seed >> 16);
        }
        uint32_t size = uint32_t(buffer.size()), type = 0;
        if (videoEncoderEncode(encoder, &picture, i == 0, 0, 100, 15.0f, buffer.data(), &size, nullptr, &type))
            break;
        VideoTag tag;
        tag.frameType = uint8_t(type + 1);
        tag.codecId = 2;
        tag.body.assign(buffer.begin(), buffer.begin() + size);
        out.push_back(videoMessage(tag, uint32_t(i) * kFrameMs));
    }
    videoEncoderDestroy(encoder);
    return out;
}

TEST(KeyFrameBuilder, RebuildsPicturesOfAnySizeUpToTheWorstContent) {
    struct Size {
        uint32_t width, height;
    } sizes[] = {{1, 1}, {8, 8}, {17, 17}, {162, 120}, {352, 288}};
    ZQKeyFrameBuilder builder;
    for (auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        std::vector<ZQMsgPtr> chain = noiseChain(size.width, size.height, 3, size.width);
        ASSERT_EQ(chain.size(), 3u);
        ZQMsgPtr rebuilt = builder.buildKeyFrame(chain);
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(rebuilt->data()[0], 0x12);
        EXPECT_EQ(builder.width(), size.width);
        std::vector<VideoTag> tags;
        for (auto& m : chain)
            tags.push_back(tagOf(m));
        std::vector<uint8_t> alone = decodeThrough({tagOf(rebuilt)}, 0, 0, size.width, size.height);
        // Noise loses more in the colour conversion of the new encode than a picture does.
        EXPECT_GT(psnrRgb(alone, decodeThrough(tags, 0, 2, size.width, size.height)), 32.0);
    }
}

// A client that keeps every media message it is sent, with the timestamp it is sent at.
class KeepingClient : public FakeStreamClient {
public:
    bool sendStreamMessage(const ZQMsgPtr& m, int32_t streamId, int64_t ts, ZQKeyFrameHolder* h) override {
        FakeStreamClient::sendMessage(m, streamId, ts, h);
        ZQLockGuard g(lock);
        if (m->type() == 9)
            video.push_back({m, ts});
        return true;
    }
    std::vector<std::pair<ZQMsgPtr, int64_t>> video;
};

struct PumpFixture {
    rectest::TempDir dir;
    ZQRefPtr<KeepingClient> client{new KeepingClient()};
    ZQRecordedStreamPtr stream;

    // Records the tags 40 ms apart (the bodies given, or the clip's) into a recorded stream.
    void record(const std::vector<ZQMsgPtr>& frames) {
        ZQRecordedStreamPtr s(new ZQRecordedStream());
        ASSERT_TRUE(s->open(dir.zq("clip"), true));
        ASSERT_TRUE(s->record(false));
        for (auto& m : frames)
            ASSERT_TRUE(s->add(m));
        ASSERT_TRUE(s->flush());
        reopen();
    }
    // A recorded stream of its own, without the key frames kept by earlier plays.
    void reopen() {
        stream = new ZQRecordedStream();
        ASSERT_TRUE(stream->open(dir.zq("clip"), false));
    }
    // Plays the recording from start until the end, as the queue's refills would.
    void play(bool enhanced, int32_t start) {
        client->video.clear();
        ZQRecordedStreamPtr s = stream;
        ZQRecordedPlayPumpPtr pump(new ZQRecordedPlayPump(
            client, 1, nullptr,
            [s](const ZQString&, bool& found) {
                found = true;
                return s;
            },
            enhanced, 1000));
        pump->add(u"clip", start, -1, false);
        for (int i = 0; i < 100 && !pump->isDone(); ++i)
            pump->refill();
    }
};

TEST(KeyFrameBuilder, EnhancedSeekSendsARebuiltFrameAtThePositionAndOthersKeepTheRecordedOnes) {
    codectest::TempDir dir;
    Clip clip = ffmpegClip(dir, 176, 144, 2, 25);
    if (clip.tags.empty())
        GTEST_SKIP() << "ffmpeg cannot make a clip of codec id 2";
    ASSERT_GE(clip.tags.size(), 50u);
    std::vector<ZQMsgPtr> recorded = messages(clip, 0, clip.tags.size() - 1);
    PumpFixture f;
    f.record(recorded);

    // 1480 ms is the frame 37, 480 ms after the key frame at 1000 and 520 ms before the one at 2000.
    const size_t target = 37;
    f.play(true, 1480);
    ASSERT_GE(f.client->video.size(), 2u);
    const ZQMsgPtr& rebuilt = f.client->video[0].first;
    EXPECT_EQ(rebuilt->data()[0], 0x12);
    EXPECT_EQ(f.client->video[0].second, 0); // at the position the play starts from
    EXPECT_GT(psnrRgb(decodeThrough({tagOf(rebuilt)}, 0, 0, 176, 144), decodeThrough(clip.tags, 25, target, 176, 144)),
              38.0);
    // The recorded frame it stands for is not sent again; the play goes on with the frame after it.
    EXPECT_EQ(f.client->video.size(), clip.tags.size() - target);
    EXPECT_EQ(f.client->video[1].second, 40);
    EXPECT_EQ(tagOf(f.client->video[1].first).body, clip.tags[target + 1].body);
    // A second seek to that time sends the kept frame without decoding again.
    ZQMsgPtr kept = f.stream->getKeyFrame(1480);
    ASSERT_TRUE(kept);
    f.play(true, 1480);
    ASSERT_FALSE(f.client->video.empty());
    EXPECT_EQ(f.client->video[0].first.get(), kept.get());

    // Without EnhancedSeek, and nothing kept from an earlier seek, the play starts at the recorded key frame
    // before.
    f.reopen();
    f.play(false, 1480);
    ASSERT_FALSE(f.client->video.empty());
    EXPECT_EQ(tagOf(f.client->video[0].first).body, clip.tags[25].body);
    EXPECT_EQ(f.client->video.size(), clip.tags.size() - 25);
}

TEST(KeyFrameBuilder, ACorruptFrameOrAnotherCodecGivesThePlainSeek) {
    codectest::TempDir dir;
    Clip clip = ffmpegClip(dir, 176, 144, 2, 25);
    if (clip.tags.empty())
        GTEST_SKIP() << "ffmpeg cannot make a clip of codec id 2";
    ASSERT_GE(clip.tags.size(), 50u);
    struct Case {
        const char* what;
        std::function<void(std::vector<ZQMsgPtr>&)> change;
    } cases[] = {
        {"a garbled frame between the key frame and the seek point",
         [](std::vector<ZQMsgPtr>& f) {
             f[30] = bytesMessage({0x22, 0xFF, 0xFF, 0x00, 0x01}, 1200);
         }},
        {"another codec",
         [](std::vector<ZQMsgPtr>& f) {
             for (auto& m : f)
                 m->data()[0] = uint8_t((m->data()[0] & 0xF0) | 4);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ZQMsgPtr> recorded = messages(clip, 0, clip.tags.size() - 1);
        c.change(recorded);
        PumpFixture f;
        f.record(recorded);
        f.play(true, 1480);
        // The recorded messages, untouched, from the key frame before the seek point.
        ASSERT_FALSE(f.client->video.empty());
        EXPECT_EQ(f.client->video[0].first->length(), recorded[25]->length());
        EXPECT_TRUE(std::equal(recorded[25]->data(), recorded[25]->data() + recorded[25]->length(),
                               f.client->video[0].first->data()));
        EXPECT_EQ(f.client->video.size(), clip.tags.size() - 25);
        EXPECT_FALSE(f.stream->getKeyFrame(1480));
    }
}

TEST(KeyFrameBuilder, TheEnhancedSeekSettingOfTheApplicationReachesItsStreams) {
    struct Case {
        const char16_t* config;
        bool enhanced;
    } cases[] = {
        {u"<StreamManager><EnhancedSeek>true</EnhancedSeek></StreamManager>", true},
        {u"<StreamManager><EnhancedSeek>TRUE</EnhancedSeek></StreamManager>", true},
        {u"<StreamManager><EnhancedSeek>false</EnhancedSeek></StreamManager>", false},
        {u"<StreamManager><EnhancedSeek>1</EnhancedSeek></StreamManager>", false},
        {u"<StreamManager></StreamManager>", false},
    };
    struct Host : ZQStreamHost {
        int64_t scheduleTask(const ZQTimerTaskPtr&, double, bool) override { return -1; }
        bool cancelTask(int64_t) override { return true; }
    };
    ZQRefPtr<Host> host{new Host()};
    for (auto& c : cases) {
        ZQXmlElementPtr config = ZQXmlElement::parse(c.config);
        ASSERT_TRUE(config);
        ZQStreamManagerPtr manager(new ZQStreamManager(ZQStreamHostPtr(host.get()), config));
        EXPECT_EQ(manager->enhancedSeek(), c.enhanced);
        ZQRefPtr<FakeStreamClient> client{new FakeStreamClient(1)};
        manager->attachClient(ZQStreamClientPtr(client.get()));
        int32_t id = manager->createStream(ZQStreamClientPtr(client.get()));
        ASSERT_GT(id, 0);
        ZQNetStreamPtr stream = manager->getStream(id);
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->enhancedSeek(), c.enhanced);
        manager->shutdown();
    }
}

} // namespace
