#pragma once
// Helpers of the codec tests: synthetic pictures, PSNR, FLV files, and running ffmpeg.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace codectest {

struct YuvFrame {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> y, u, v; // tightly packed, chroma (w + 1) / 2 x (h + 1) / 2

    YuvFrame() = default;
    YuvFrame(uint32_t w, uint32_t h)
        : width(w), height(h), y(size_t(w) * h), u(size_t((w + 1) / 2) * ((h + 1) / 2)), v(u.size()) {}
    uint32_t cw() const { return (width + 1) / 2; }
    uint32_t ch() const { return (height + 1) / 2; }
};

// A moving, textured picture: a sliding sine pattern, a square that moves diagonally and chroma gradients.
inline YuvFrame syntheticFrame(uint32_t w, uint32_t h, int t) {
    YuvFrame f(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            double s = 128 + 50 * std::sin((x + 2.0 * t) / 9.0) * std::cos((y - 1.0 * t) / 7.0) +
                       20 * std::sin((x * 3 + y * 5) / 17.0);
            int sx = 20 + 3 * t, sy = 16 + 2 * t;
            if (int(x) >= sx && int(x) < sx + 40 && int(y) >= sy && int(y) < sy + 32)
                s = 220 - ((x + y) & 15) * 3;
            f.y[size_t(y) * w + x] = static_cast<uint8_t>(std::lround(std::fmin(235, std::fmax(16, s))));
        }
    for (uint32_t y = 0; y < f.ch(); ++y)
        for (uint32_t x = 0; x < f.cw(); ++x) {
            f.u[size_t(y) * f.cw() + x] = static_cast<uint8_t>(100 + (x + t) % 60);
            f.v[size_t(y) * f.cw() + x] = static_cast<uint8_t>(90 + (y * 2 + x + 2 * t) % 80);
        }
    return f;
}

inline double psnrOf(double sse, double count) {
    if (sse <= 0)
        return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * count / sse);
}

inline double sseOf(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double s = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        double d = double(a[i]) - double(b[i]);
        s += d * d;
    }
    return s;
}

// PSNR over all three planes of two sequences.
inline double psnrSequence(const std::vector<YuvFrame>& a, const std::vector<YuvFrame>& b) {
    double sse = 0, count = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        sse += sseOf(a[i].y, b[i].y) + sseOf(a[i].u, b[i].u) + sseOf(a[i].v, b[i].v);
        count += double(a[i].y.size() + a[i].u.size() + a[i].v.size());
    }
    return psnrOf(sse, count);
}

inline bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos)
            end = p.size();
        std::string dir = p.substr(start, end - start);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// A temporary folder removed with everything in it.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/codec-test-XXXXXX";
        char* p = mkdtemp(tmpl);
        path = p ? p : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// Runs a command line through the shell under a time limit; true on exit status 0.
inline bool run(const std::string& command) {
    std::string line = "timeout -k 5 300 " + command + " </dev/null >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void writeYuv(const std::string& path, const std::vector<YuvFrame>& frames) {
    std::ofstream out(path, std::ios::binary);
    for (const YuvFrame& f : frames) {
        out.write(reinterpret_cast<const char*>(f.y.data()), static_cast<std::streamsize>(f.y.size()));
        out.write(reinterpret_cast<const char*>(f.u.data()), static_cast<std::streamsize>(f.u.size()));
        out.write(reinterpret_cast<const char*>(f.v.data()), static_cast<std::streamsize>(f.v.size()));
    }
}

inline std::vector<YuvFrame> readYuv(const std::string& path, uint32_t w, uint32_t h) {
    std::vector<uint8_t> data = readFile(path);
    std::vector<YuvFrame> frames;
    YuvFrame proto(w, h);
    size_t frameSize = proto.y.size() + 2 * proto.u.size();
    for (size_t off = 0; off + frameSize <= data.size(); off += frameSize) {
        YuvFrame f(w, h);
        std::copy(data.begin() + off, data.begin() + off + f.y.size(), f.y.begin());
        std::copy(data.begin() + off + f.y.size(), data.begin() + off + f.y.size() + f.u.size(), f.u.begin());
        std::copy(data.begin() + off + f.y.size() + f.u.size(), data.begin() + off + frameSize, f.v.begin());
        frames.push_back(std::move(f));
    }
    return frames;
}

struct VideoTag {
    uint8_t frameType = 0; // 1 key, 2 inter, 3 disposable inter
    uint8_t codecId = 0;
    std::vector<uint8_t> body; // the picture, without the first byte
};

// The video tags of an FLV file: a 9-byte header (plus the 4-byte size of no previous tag), then tags of an
// 11-byte header, the data and a 4-byte trailing size.
inline std::vector<VideoTag> parseFlv(const std::vector<uint8_t>& file) {
    std::vector<VideoTag> tags;
    if (file.size() < 13 || file[0] != 'F' || file[1] != 'L' || file[2] != 'V')
        return tags;
    size_t headerSize = (size_t(file[5]) << 24) | (size_t(file[6]) << 16) | (size_t(file[7]) << 8) | file[8];
    size_t pos = headerSize + 4;
    while (pos + 11 <= file.size()) {
        uint8_t type = file[pos];
        size_t size = (size_t(file[pos + 1]) << 16) | (size_t(file[pos + 2]) << 8) | file[pos + 3];
        size_t data = pos + 11;
        if (data + size > file.size())
            break;
        if (type == 9 && size >= 1) {
            VideoTag t;
            t.frameType = file[data] >> 4;
            t.codecId = file[data] & 15;
            t.body.assign(file.begin() + data + 1, file.begin() + data + size);
            tags.push_back(std::move(t));
        }
        pos = data + size + 4;
    }
    return tags;
}

// An FLV file of video tags only, 40 ms apart.
inline std::vector<uint8_t> buildFlv(const std::vector<VideoTag>& tags) {
    std::vector<uint8_t> out = {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};
    uint32_t time = 0;
    for (const VideoTag& t : tags) {
        size_t size = t.body.size() + 1;
        uint8_t header[11] = {9,
                              uint8_t(size >> 16),
                              uint8_t(size >> 8),
                              uint8_t(size),
                              uint8_t(time >> 16),
                              uint8_t(time >> 8),
                              uint8_t(time),
                              uint8_t(time >> 24),
                              0,
                              0,
                              0};
        out.insert(out.end(), header, header + 11);
        out.push_back(uint8_t((t.frameType << 4) | t.codecId));
        out.insert(out.end(), t.body.begin(), t.body.end());
        uint32_t prev = static_cast<uint32_t>(size + 11);
        uint8_t trailer[4] = {uint8_t(prev >> 24), uint8_t(prev >> 16), uint8_t(prev >> 8), uint8_t(prev)};
        out.insert(out.end(), trailer, trailer + 4);
        time += 40;
    }
    return out;
}

} // namespace codectest
