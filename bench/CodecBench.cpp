// Speed and quality of the video codec on one thread at 640x360: pictures per second decoding and encoding,
// and bits per picture and PSNR at fixed quantisers and at a target bit rate.
//
//   codec_bench [benchmark flags] [--write-yuv=FILE] [--write-flv=FILE] [--decode-flv=FILE] [--bitrate-bytes=N]
//
// --write-yuv writes the benchmark's source pictures (raw yuv420p, 640x360, 60 pictures) and exits, so that
// another encoder can be measured on the same pictures (bench/codec_vs_ffmpeg.sh); --write-flv writes the stream
// that BM_Decode decodes (quantiser 4) as an FLV file and exits. --decode-flv adds a decode benchmark of the
// video tags of that FLV file; --bitrate-bytes adds a bit-rate run at N bytes per picture.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/ZQDeblockFilter.h"
#include "codec/ZQH263Decoder.h"
#include "codec/ZQH263Encoder.h"
#include "codec/ZQVideoCodec.h"

using namespace zqcodec;

namespace {

constexpr uint32_t W = 640, H = 360, PH = 368, FRAMES = 60, GOP = 30;

struct Picture {
    std::vector<uint8_t> y, u, v; // padded planes, stride W and W / 2
};

// Moving content: two sliding textures, a panning gradient and a moving box.
const std::vector<Picture>& source() {
    static const std::vector<Picture> pictures = [] {
        std::vector<Picture> out;
        for (uint32_t t = 0; t < FRAMES; ++t) {
            Picture p;
            p.y.resize(W * PH);
            p.u.resize(W * PH / 4);
            p.v.resize(W * PH / 4);
            for (uint32_t y = 0; y < PH; ++y)
                for (uint32_t x = 0; x < W; ++x) {
                    uint32_t yy = y < H ? y : H - 1;
                    double s = 120 + 45 * std::sin((x + 2.0 * t) / 11.0) * std::cos((yy + 1.0 * t) / 13.0) +
                               25 * std::sin((x * 0.7 - t * 3.0) / 5.0) + (x + t) % 64 * 0.5;
                    int bx = 100 + 4 * int(t), by = 60 + 2 * int(t);
                    if (int(x) >= bx && int(x) < bx + 80 && int(yy) >= by && int(yy) < by + 60)
                        s = 210 - ((x ^ yy) & 31);
                    p.y[y * W + x] = static_cast<uint8_t>(std::lround(std::fmin(235, std::fmax(16, s))));
                }
            for (uint32_t y = 0; y < PH / 2; ++y)
                for (uint32_t x = 0; x < W / 2; ++x) {
                    uint32_t yy = y < H / 2 ? y : H / 2 - 1;
                    p.u[y * (W / 2) + x] = static_cast<uint8_t>(110 + (x + t) % 40);
                    p.v[y * (W / 2) + x] = static_cast<uint8_t>(100 + (yy * 2 + t) % 60);
                }
            out.push_back(std::move(p));
        }
        return out;
    }();
    return pictures;
}

struct Encoded {
    std::vector<std::vector<uint8_t>> pictures;
    double bits = 0;
    double sse = 0, samples = 0;
};

double sse(const uint8_t* a, const ZQPlane& b, uint32_t w, uint32_t h, size_t stride) {
    double s = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            double d = double(a[y * stride + x]) - double(*b.at(int(x), int(y)));
            s += d * d;
        }
    return s;
}

// Encodes the whole sequence once, with a key picture every GOP pictures.
Encoded encodeAll(uint32_t quality, uint32_t bytesPerFrame, bool noMotionSearch = false) {
    auto e = ZQH263Encoder::create(W, H);
    e->noMotionSearch = noMotionSearch;
    Encoded out;
    std::vector<uint8_t> buffer(videoEncoderMaxOutputSize(W, H));
    for (uint32_t t = 0; t < FRAMES; ++t) {
        const Picture& p = source()[t];
        ZQEncodeArgs a;
        a.y = p.y.data();
        a.u = p.u.data();
        a.v = p.v.data();
        a.keyFrame = t % GOP == 0;
        a.quality = quality;
        a.bytesPerFrame = bytesPerFrame;
        a.frameRate = 25.0f;
        a.output = buffer.data();
        a.capacity = static_cast<uint32_t>(buffer.size());
        ZQEncodeResult r;
        if (e->encodePicture(a, false, r) != 0)
            break;
        out.pictures.emplace_back(buffer.begin(), buffer.begin() + r.size);
        out.bits += r.size * 8.0;
        out.sse += sse(p.y.data(), e->reconstructed(0), W, H, W) +
                   sse(p.u.data(), e->reconstructed(1), W / 2, H / 2, W / 2) +
                   sse(p.v.data(), e->reconstructed(2), W / 2, H / 2, W / 2);
        out.samples += W * H * 1.5;
    }
    return out;
}

void report(benchmark::State& state, const Encoded& e) {
    state.counters["fps"] =
        benchmark::Counter(double(e.pictures.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bits_per_frame"] = e.bits / double(e.pictures.size());
    state.counters["psnr_db"] = 10.0 * std::log10(255.0 * 255.0 * e.samples / e.sse);
}

void BM_EncodeFixedQuant(benchmark::State& state) {
    // quality 90 gives QUANT 4, 77 gives 8, 50 gives 16
    const uint32_t quality = static_cast<uint32_t>(state.range(0));
    Encoded last;
    for (auto _ : state)
        last = encodeAll(quality, 0);
    report(state, last);
}
BENCHMARK(BM_EncodeFixedQuant)->Arg(90)->Arg(77)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_EncodeFixedQuantNoSearch(benchmark::State& state) {
    Encoded last;
    for (auto _ : state)
        last = encodeAll(static_cast<uint32_t>(state.range(0)), 0, true);
    report(state, last);
}
BENCHMARK(BM_EncodeFixedQuantNoSearch)->Arg(77)->Unit(benchmark::kMillisecond);

void BM_EncodeBitRate(benchmark::State& state) {
    // bytes per picture; at 25 pictures per second 10000 bytes are 2000 kbit/s
    Encoded last;
    for (auto _ : state)
        last = encodeAll(0, static_cast<uint32_t>(state.range(0)));
    report(state, last);
}
BENCHMARK(BM_EncodeBitRate)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void decodeAll(benchmark::State& state, const std::vector<std::vector<uint8_t>>& pictures, uint32_t w, uint32_t h,
               bool rgb) {
    ZQVideoDecoder* d = videoDecoderCreate(w, h);
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    ZQVideoPicture picture{3, w, h, 0, w * 4, pixels.data()};
    for (auto _ : state)
        for (const auto& p : pictures)
            if (videoDecoderDecode(d, p.data(), uint32_t(p.size()), rgb ? &picture : nullptr) != 0) {
                state.SkipWithError("decode failed");
                break;
            }
    videoDecoderDestroy(d);
    state.counters["fps"] = benchmark::Counter(double(pictures.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Decode(benchmark::State& state) {
    static const Encoded stream = encodeAll(90, 0);
    decodeAll(state, stream.pictures, W, H, state.range(0) != 0);
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The post-filter alone over one 640x368 picture of noise, every macroblock at quantiser 4.
void BM_Deblock(benchmark::State& state) {
    ZQPlane planes[3];
    planes[0].allocate(W, PH, 32);
    planes[1].allocate(W / 2, PH / 2, 32);
    planes[2].allocate(W / 2, PH / 2, 32);
    uint32_t seed = 1;
    for (auto& p : planes)
        for (uint32_t y = 0; y < p.height; ++y)
            for (uint32_t x = 0; x < p.width; ++x) {
                seed = seed * 1103515245u + 12345u;
                *p.at(int(x), int(y)) = static_cast<uint8_t>(100 + ((seed >> 16) % 24));
            }
    std::vector<uint32_t> quants((W / 16) * (PH / 16), 4);
    for (auto _ : state)
        deblockPicture(planes[0].origin, planes[1].origin, planes[2].origin, planes[0].stride, planes[1].stride, W, PH,
                       quants.data());
    state.counters["fps"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Deblock)->Unit(benchmark::kMicrosecond);

std::vector<std::vector<uint8_t>> flvPictures;
uint32_t flvWidth = 0, flvHeight = 0;

void BM_DecodeFlv(benchmark::State& state) {
    decodeAll(state, flvPictures, flvWidth, flvHeight, false);
}

bool loadFlv(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), {});
    if (f.size() < 13 || f[0] != 'F')
        return false;
    size_t pos = ((size_t(f[5]) << 24) | (size_t(f[6]) << 16) | (size_t(f[7]) << 8) | f[8]) + 4;
    while (pos + 11 <= f.size()) {
        size_t size = (size_t(f[pos + 1]) << 16) | (size_t(f[pos + 2]) << 8) | f[pos + 3];
        if (pos + 11 + size > f.size())
            break;
        if (f[pos] == 9 && size > 1 && (f[pos + 11] & 15) == 2)
            flvPictures.emplace_back(f.begin() + pos + 12, f.begin() + pos + 11 + size);
        pos += 11 + size + 4;
    }
    if (flvPictures.empty())
        return false;
    auto d = ZQH263Decoder::create(16, 16);
    ZQPictureHeader h;
    if (d->readHeader(flvPictures[0].data(), uint32_t(flvPictures[0].size()), h) != 0)
        return false;
    flvWidth = h.width;
    flvHeight = h.height;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--write-yuv=", 12) == 0) {
            std::ofstream out(argv[i] + 12, std::ios::binary);
            for (const Picture& p : source()) {
                for (uint32_t y = 0; y < H; ++y)
                    out.write(reinterpret_cast<const char*>(&p.y[y * W]), W);
                for (uint32_t y = 0; y < H / 2; ++y)
                    out.write(reinterpret_cast<const char*>(&p.u[y * (W / 2)]), W / 2);
                for (uint32_t y = 0; y < H / 2; ++y)
                    out.write(reinterpret_cast<const char*>(&p.v[y * (W / 2)]), W / 2);
            }
            return out ? 0 : 1;
        }
        if (std::strncmp(argv[i], "--write-flv=", 12) == 0) {
            std::ofstream out(argv[i] + 12, std::ios::binary);
            const uint8_t header[13] = {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};
            out.write(reinterpret_cast<const char*>(header), 13);
            uint32_t time = 0, n = 0;
            for (const auto& p : encodeAll(90, 0).pictures) {
                const uint32_t size = static_cast<uint32_t>(p.size() + 1);
                const uint8_t tag[12] = {9,
                                         uint8_t(size >> 16),
                                         uint8_t(size >> 8),
                                         uint8_t(size),
                                         uint8_t(time >> 16),
                                         uint8_t(time >> 8),
                                         uint8_t(time),
                                         uint8_t(time >> 24),
                                         0,
                                         0,
                                         0,
                                         uint8_t((n++ % GOP == 0 ? 0x10 : 0x20) | 2)};
                out.write(reinterpret_cast<const char*>(tag), 12);
                out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
                const uint32_t back = size + 11;
                const uint8_t trailer[4] = {uint8_t(back >> 24), uint8_t(back >> 16), uint8_t(back >> 8),
                                            uint8_t(back)};
                out.write(reinterpret_cast<const char*>(trailer), 4);
                time += 40;
            }
            return out ? 0 : 1;
        }
        if (std::strncmp(argv[i], "--bitrate-bytes=", 16) == 0) {
            const long bytes = std::strtol(argv[i] + 16, nullptr, 10);
            if (bytes <= 0)
                return 1;
            benchmark::RegisterBenchmark("BM_EncodeBitRateMatched", BM_EncodeBitRate)
                ->Arg(bytes)
                ->Unit(benchmark::kMillisecond);
            continue;
        }
        if (std::strncmp(argv[i], "--decode-flv=", 13) == 0) {
            if (!loadFlv(argv[i] + 13)) {
                std::fprintf(stderr, "no codec-2 video in %s\n", argv[i] + 13);
                return 1;
            }
            benchmark::RegisterBenchmark("BM_DecodeFlv", BM_DecodeFlv)->Unit(benchmark::kMillisecond);
            continue;
        }
        rest.push_back(argv[i]);
    }
    source(); // made before any timing
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
