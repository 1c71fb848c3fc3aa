// One key-frame rebuild of a seek into recorded video (codec id 2) at 640x360, 2 s after the key frame at
// 25 pictures per second: 50 inter pictures decoded after the key picture, and the last one encoded again as
// a key picture.
//
//   keyframe_bench [benchmark flags]
//
// Prints the time per rebuild and items_per_second (rebuilds); "pictures" is the number decoded per rebuild.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "codec/ZQVideoCodec.h"
#include "net/ZQMsgBuffer.h"
#include "streams/ZQKeyFrameBuilder.h"

namespace {

constexpr uint32_t W = 640, H = 360, PICTURES = 51;

// Moving content in 32-bit pixels: a sliding texture and a box that moves.
void paint(std::vector<uint8_t>& rgb, uint32_t t) {
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            double s = 120 + 45 * std::sin((x + 2.0 * t) / 11.0) * std::cos((y + 1.0 * t) / 13.0);
            uint32_t bx = 100 + 4 * t, by = 60 + 2 * t;
            if (x >= bx && x < bx + 80 && y >= by && y < by + 60)
                s = 210 - ((x ^ y) & 31);
            uint8_t* p = &rgb[(size_t(y) * W + x) * 4];
            p[0] = uint8_t(std::fmin(255, s + 20));
            p[1] = uint8_t(s);
            p[2] = uint8_t(std::fmin(255, s + (x % 40)));
            p[3] = 255;
        }
}

// A key picture, then inter pictures, encoded by our encoder at a typical quality.
const std::vector<ZQMsgPtr>& recording() {
    static const std::vector<ZQMsgPtr> frames = [] {
        std::vector<ZQMsgPtr> out;
        ZQVideoEncoder* encoder = videoEncoderCreate(W, H);
        std::vector<uint8_t> rgb(size_t(W) * H * 4);
        std::vector<uint8_t> buffer(videoEncoderMaxOutputSize(W, H));
        ZQVideoPicture picture{ZQ_PICTURE_BGRX32, W, H, 0, W * 4, rgb.data()};
        for (uint32_t t = 0; t < PICTURES && encoder; ++t) {
            paint(rgb, t);
            uint32_t size = uint32_t(buffer.size()), type = 0;
            if (videoEncoderEncode(encoder, &picture, t == 0, 0, 70, 25.0f, buffer.data(), &size, nullptr, &type))
                break;
            ZQMsgPtr m = ZQMsgPtr::adopt(newMsgBuffer());
            m->setType(9);
            m->resize(size + 1);
            m->data()[0] = uint8_t(((type + 1) << 4) | 2);
            std::copy(buffer.begin(), buffer.begin() + size, m->data() + 1);
            m->setTimestamp(t * 40);
            out.push_back(m);
        }
        videoEncoderDestroy(encoder);
        return out;
    }();
    return frames;
}

void BM_RebuildKeyFrame(benchmark::State& state) {
    const std::vector<ZQMsgPtr>& frames = recording();
    if (frames.size() != PICTURES) {
        state.SkipWithError("the encoder did not make the recording");
        return;
    }
    ZQKeyFrameBuilder builder;
    for (auto _ : state) {
        ZQMsgPtr key = builder.buildKeyFrame(frames);
        if (!key) {
            state.SkipWithError("no key frame");
            return;
        }
        benchmark::DoNotOptimize(key.get());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["pictures"] = double(frames.size());
}
BENCHMARK(BM_RebuildKeyFrame)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
