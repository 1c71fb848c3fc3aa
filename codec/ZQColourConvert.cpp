#include "codec/ZQColourConvert.h"

#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace zqcodec {

AlignedBytes allocateAligned(size_t n, uint8_t fill) {
    size_t rounded = (n + 31) & ~size_t(31);
    if (rounded < n)
        return nullptr;
    void* p = std::aligned_alloc(32, rounded ? rounded : 32);
    if (!p)
        return nullptr;
    std::memset(p, fill, rounded);
    return AlignedBytes(static_cast<uint8_t*>(p));
}

namespace {

inline int c4(int t) {
    return 4 * ((t + 3) >> 2);
}

inline uint8_t clamp255(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// RGB to YUV: i * k rounded to the nearest integer, halves away from zero.
struct RgbToYuvTables {
    int32_t yr[256], yg[256], yb[256], ur[256], ug[256], ub[256], vr[256], vg[256], vb[256];
    RgbToYuvTables() {
        auto fill = [](int32_t* t, double k) {
            for (int i = 0; i < 256; ++i) {
                double x = i * k;
                t[i] = static_cast<int32_t>(k >= 0 ? x + 0.5 : x - 0.5);
            }
        };
        fill(yr, 65.738);
        fill(yg, 129.057);
        fill(yb, 25.064);
        fill(ur, -37.945);
        fill(ug, -74.494);
        fill(ub, 112.439);
        fill(vr, 112.439);
        fill(vg, -94.154);
        fill(vb, -18.285);
    }
};

const RgbToYuvTables& rgbTables() {
    static const RgbToYuvTables t;
    return t;
}

} // namespace

ZQYuvToRgbTables::ZQYuvToRgbTables() {
    for (int i = 0; i < 256; ++i) {
        int yl = i < 16 ? 16 : i > 235 ? 235 : i;
        y[i] = static_cast<int16_t>(c4(static_cast<int>(static_cast<float>(yl - 16) * 298.082f) >> 8));
        int c = i - 128;
        c = c < -112 ? -112 : c > 112 ? 112 : c;
        float cf = static_cast<float>(c);
        bu[i] = static_cast<int16_t>(c4(static_cast<int>(cf * 516.411f) >> 8));
        gu[i] = static_cast<int16_t>(c4(static_cast<int>(cf * -100.291f) >> 8));
        rv[i] = static_cast<int16_t>(c4(static_cast<int>(cf * 408.583f) >> 8));
        gv[i] = static_cast<int16_t>(c4(static_cast<int>(cf * -208.12f) >> 8));
    }
}

void yuvToRgb(const ZQYuvToRgbTables& t, const uint8_t* yp, size_t yStride, const uint8_t* up, const uint8_t* vp,
              size_t cStride, uint32_t width, uint32_t height, uint32_t format, bool flip, uint8_t* pixels,
              size_t stride) {
    const size_t bpp = format == 3 ? 4 : 3;
    for (uint32_t row = 0; row < height; ++row) {
        uint8_t* out = pixels + static_cast<size_t>(flip ? height - 1 - row : row) * stride;
        const uint8_t* ys = yp + row * yStride;
        const uint8_t* us = up + (row / 2) * cStride;
        const uint8_t* vs = vp + (row / 2) * cStride;
        for (uint32_t x = 0; x < width; ++x, out += bpp) {
            int yy = t.y[ys[x]];
            int u = us[x / 2], v = vs[x / 2];
            out[0] = clamp255(yy + t.bu[u]);
            out[1] = clamp255(yy + t.gu[u] + t.gv[v]);
            out[2] = clamp255(yy + t.rv[v]);
            if (bpp == 4)
                out[3] = 255;
        }
    }
}

void rgbToYuv(const uint8_t* pixels, size_t stride, uint32_t format, bool flip, uint32_t width, uint32_t height,
              uint8_t* yp, uint8_t* up, uint8_t* vp, uint32_t pw, uint32_t ph) {
    const RgbToYuvTables& t = rgbTables();
    const size_t bpp = format == 3 ? 4 : 3;
    const size_t cw = pw / 2;
    auto pixel = [&](uint32_t x, uint32_t y) {
        return pixels + static_cast<size_t>(flip ? height - 1 - y : y) * stride + x * bpp;
    };
    auto luma = [&](const uint8_t* p) { return ((t.yr[p[2]] + t.yg[p[1]] + t.yb[p[0]]) >> 8) + 16; };
    const uint32_t evenW = (width + 1) & ~1u, evenH = (height + 1) & ~1u;
    for (uint32_t y2 = 0; y2 < evenH; y2 += 2) {
        // A missing last row or column takes the pixels of the one before it, which gives the two-pixel
        // averages of the chrominance.
        uint32_t ya = y2, yb = y2 + 1 < height ? y2 + 1 : y2;
        uint8_t* rowA = yp + y2 * static_cast<size_t>(pw);
        uint8_t* rowB = rowA + pw;
        uint8_t* ur = up + (y2 / 2) * cw;
        uint8_t* vr = vp + (y2 / 2) * cw;
        for (uint32_t x2 = 0; x2 < evenW; x2 += 2) {
            uint32_t xa = x2, xb = x2 + 1 < width ? x2 + 1 : x2;
            const uint8_t* p00 = pixel(xa, ya);
            const uint8_t* p01 = pixel(xb, ya);
            const uint8_t* p10 = pixel(xa, yb);
            const uint8_t* p11 = pixel(xb, yb);
            rowA[x2] = static_cast<uint8_t>(luma(p00));
            rowA[x2 + 1] = static_cast<uint8_t>(luma(p01));
            rowB[x2] = static_cast<uint8_t>(luma(p10));
            rowB[x2 + 1] = static_cast<uint8_t>(luma(p11));
            int b = (p00[0] + p01[0] + p10[0] + p11[0]) >> 2;
            int g = (p00[1] + p01[1] + p10[1] + p11[1]) >> 2;
            int r = (p00[2] + p01[2] + p10[2] + p11[2]) >> 2;
            ur[x2 / 2] = static_cast<uint8_t>(((t.ur[r] + t.ug[g] + t.ub[b]) >> 8) + 128);
            vr[x2 / 2] = static_cast<uint8_t>(((t.vr[r] + t.vg[g] + t.vb[b]) >> 8) + 128);
        }
        for (uint32_t x = evenW; x < pw; ++x) {
            rowA[x] = rowA[evenW - 1];
            rowB[x] = rowB[evenW - 1];
        }
        for (uint32_t x = evenW / 2; x < cw; ++x) {
            ur[x] = ur[evenW / 2 - 1];
            vr[x] = vr[evenW / 2 - 1];
        }
    }
    for (uint32_t y = evenH; y < ph; ++y)
        std::memcpy(yp + y * static_cast<size_t>(pw), yp + (evenH - 1) * static_cast<size_t>(pw), pw);
    for (uint32_t y = evenH / 2; y < ph / 2; ++y) {
        std::memcpy(up + y * cw, up + (evenH / 2 - 1) * cw, cw);
        std::memcpy(vp + y * cw, vp + (evenH / 2 - 1) * cw, cw);
    }
}

#if defined(__x86_64__)
// One row of 16 (or 8) absolute differences with the SSE2 sum-of-differences instruction; the row-by-row early
// stop stays as it is, so the sums are those of the plain loops.
uint32_t sad16(const uint8_t* cur, size_t curStride, const uint8_t* ref, size_t refStride, uint32_t limit) {
    uint32_t sum = 0;
    for (int r = 0; r < 16; ++r) {
        if (sum >= limit)
            return sum;
        const __m128i d = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cur)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref)));
        sum += static_cast<uint32_t>(_mm_cvtsi128_si32(d) + _mm_extract_epi16(d, 4));
        cur += curStride;
        ref += refStride;
    }
    return sum;
}

uint32_t sad8(const uint8_t* cur, size_t curStride, const uint8_t* ref, size_t refStride, uint32_t limit) {
    uint32_t sum = 0;
    for (int r = 0; r < 8; ++r) {
        if (sum >= limit)
            return sum;
        const __m128i d = _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur)),
                                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ref)));
        sum += static_cast<uint32_t>(_mm_cvtsi128_si32(d));
        cur += curStride;
        ref += refStride;
    }
    return sum;
}
#else
uint32_t sad16(const uint8_t* cur, size_t curStride, const uint8_t* ref, size_t refStride, uint32_t limit) {
    uint32_t sum = 0;
    for (int r = 0; r < 16; ++r) {
        if (sum >= limit)
            return sum;
        for (int c = 0; c < 16; ++c) {
            int d = cur[c] - ref[c];
            sum += static_cast<uint32_t>(d < 0 ? -d : d);
        }
        cur += curStride;
        ref += refStride;
    }
    return sum;
}

uint32_t sad8(const uint8_t* cur, size_t curStride, const uint8_t* ref, size_t refStride, uint32_t limit) {
    uint32_t sum = 0;
    for (int r = 0; r < 8; ++r) {
        if (sum >= limit)
            return sum;
        for (int c = 0; c < 8; ++c) {
            int d = cur[c] - ref[c];
            sum += static_cast<uint32_t>(d < 0 ? -d : d);
        }
        cur += curStride;
        ref += refStride;
    }
    return sum;
}
#endif

uint32_t sum8(const uint8_t* block, size_t stride) {
    uint32_t sum = 0;
    for (int r = 0; r < 8; ++r, block += stride)
        for (int c = 0; c < 8; ++c)
            sum += block[c];
    return sum;
}

} // namespace zqcodec
