#include "codec/ZQDeblockFilter.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zqcodec {

namespace {

const uint8_t kStrength[32] = {0, 1, 1, 2, 2, 3, 3, 4,  4,  4,  5,  5,  6,  6,  7,  7,
                               7, 8, 8, 8, 9, 9, 9, 10, 10, 10, 11, 11, 11, 12, 12, 12};

inline int strengthOf(uint32_t q) {
    return q < 32 ? kStrength[q] : 0;
}

inline int absolute(int v) {
    return v < 0 ? -v : v;
}

// One position on ints: the four samples come back filtered. Branch-free so that loops over positions vectorise.
__attribute__((always_inline)) inline void filterFour(int a, int b, int c, int d4, int strength, int& oa, int& ob,
                                                      int& oc, int& od) {
    int x = a - 4 * b + 4 * c - d4;
    int d = (x + ((x >> 31) & 7)) >> 3; // division by 8 toward zero
    int ad = absolute(d);
    int over = ad - strength;
    over = over < 0 ? 0 : over;
    int ramp = ad - 2 * over;
    ramp = ramp < 0 ? 0 : ramp;
    int d1 = d < 0 ? -ramp : ramp;
    int h = ramp >> 1;
    int y = a - d4;
    int d2 = (y + ((y >> 31) & 3)) >> 2; // division by 4 toward zero
    d2 = d2 < -h ? -h : d2 > h ? h : d2;
    ob = b + d1;
    ob = ob < 0 ? 0 : ob > 255 ? 255 : ob;
    oc = c - d1;
    oc = oc < 0 ? 0 : oc > 255 ? 255 : oc;
    // These stay within the range of the outer samples themselves, so no limit is needed.
    oa = a - d2;
    od = d4 + d2;
}

// n filter positions whose four samples lie in four separate arrays, each with its own strength. Edges never
// share a sample, so every horizontal (and then every vertical) edge of the picture may be filtered at once.
__attribute__((always_inline)) inline void filterSpan(int n, uint8_t* __restrict a, uint8_t* __restrict b,
                                                      uint8_t* __restrict c, uint8_t* __restrict d,
                                                      const uint8_t* __restrict strength) {
    for (int i = 0; i < n; ++i) {
        int oa, ob, oc, od;
        filterFour(a[i], b[i], c[i], d[i], strength[i], oa, ob, oc, od);
        a[i] = static_cast<uint8_t>(oa);
        b[i] = static_cast<uint8_t>(ob);
        c[i] = static_cast<uint8_t>(oc);
        d[i] = static_cast<uint8_t>(od);
    }
}

// The edge between rows y - 1 and y of a plane, along its whole width.
__attribute__((always_inline)) inline void filterRowEdge(uint8_t* plane, ptrdiff_t stride, int y, int width,
                                                         const uint8_t* strength) {
    uint8_t* row = plane + y * stride;
    filterSpan(width, row - 2 * stride, row - stride, row, row + stride, strength);
}

// The edges of one row of a plane at the given columns (each between x - 1 and x).
// The edges of one row of a plane at the given columns (each between x - 1 and x): the four samples of each are
// moved as one 32-bit word, filtered in a vectorised loop, and written back.
__attribute__((always_inline)) inline void filterColumnEdges(uint8_t* row, const int* __restrict xs, int n,
                                                             const uint8_t* __restrict strength,
                                                             uint32_t* __restrict words) {
    for (int i = 0; i < n; ++i) {
        std::memcpy(&words[i], row + xs[i] - 2, 4);
        if constexpr (std::endian::native == std::endian::big)
            words[i] = __builtin_bswap32(words[i]);
    }
    // The filter loop runs over whole groups of 16 (the padding has strength 0 and is not written back), so that
    // it has no scalar tail.
    const int padded = (n + 15) & ~15;
    for (int i = 0; i < padded; ++i) {
        const uint32_t w = words[i];
        int oa, ob, oc, od;
        filterFour(static_cast<int>(w & 0xff), static_cast<int>((w >> 8) & 0xff), static_cast<int>((w >> 16) & 0xff),
                   static_cast<int>(w >> 24), strength[i], oa, ob, oc, od);
        words[i] = static_cast<uint32_t>(oa) | (static_cast<uint32_t>(ob) << 8) | (static_cast<uint32_t>(oc) << 16) |
                   (static_cast<uint32_t>(od) << 24);
    }
    for (int i = 0; i < n; ++i) {
        if constexpr (std::endian::native == std::endian::big)
            words[i] = __builtin_bswap32(words[i]);
        std::memcpy(row + xs[i] - 2, &words[i], 4);
    }
}

// Filters the vertical luminance edges of every macroblock but those of the last column's interior; given by the
// processor-specific form.
using TileFilter = void (*)(uint8_t* y, ptrdiff_t stride, int cols, int rows, const uint32_t* quants);

__attribute__((always_inline)) inline void deblockBody(uint8_t* y, uint8_t* u, uint8_t* v, size_t ys, size_t cs,
                                                       uint32_t pw, uint32_t ph, const uint32_t* quants,
                                                       TileFilter tiles) {
    const int cols = static_cast<int>(pw / 16), rows = static_cast<int>(ph / 16);
    const ptrdiff_t yStride = static_cast<ptrdiff_t>(ys), cStride = static_cast<ptrdiff_t>(cs);
    std::vector<uint32_t> words(static_cast<size_t>(cols) * 2 + 16, 0);
    std::vector<uint8_t> own(pw), below(pw);
    // Horizontal edges: inside each macroblock (its own strength) and below it (the lower one's strength).
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c)
            std::memset(&own[c * 16], strengthOf(quants[r * cols + c]), 16);
        filterRowEdge(y, yStride, r * 16 + 8, static_cast<int>(pw), own.data());
        if (r + 1 < rows) {
            for (int c = 0; c < cols; ++c)
                std::memset(&below[c * 16], strengthOf(quants[(r + 1) * cols + c]), 16);
            filterRowEdge(y, yStride, r * 16 + 16, static_cast<int>(pw), below.data());
            for (int c = 0; c < cols; ++c)
                std::memset(&own[c * 8], strengthOf(quants[(r + 1) * cols + c]), 8);
            filterRowEdge(u, cStride, r * 8 + 8, static_cast<int>(pw / 2), own.data());
            filterRowEdge(v, cStride, r * 8 + 8, static_cast<int>(pw / 2), own.data());
        }
    }
    // Vertical edges: inside each macroblock and to its right, row by row.
    if (tiles)
        tiles(y, yStride, cols, rows, quants);
    std::vector<int> lumaX, chromaX;
    for (int c = 0; c < cols; ++c) {
        if (!tiles || c + 1 == cols)
            lumaX.push_back(c * 16 + 8);
        if (c + 1 < cols) {
            if (!tiles)
                lumaX.push_back(c * 16 + 16);
            chromaX.push_back(c * 8 + 8);
        }
    }
    std::vector<uint8_t> lumaS(lumaX.size() + 16, 0), chromaS(chromaX.size() + 16, 0);
    for (int r = 0; r < rows; ++r) {
        size_t k = 0;
        for (int c = 0; c < cols; ++c) {
            if (!tiles || c + 1 == cols)
                lumaS[k++] = static_cast<uint8_t>(strengthOf(quants[r * cols + c]));
            if (c + 1 < cols) {
                if (!tiles)
                    lumaS[k++] = static_cast<uint8_t>(strengthOf(quants[r * cols + c + 1]));
                chromaS[c] = static_cast<uint8_t>(strengthOf(quants[r * cols + c + 1]));
            }
        }
        for (int line = 0; line < 16; ++line)
            filterColumnEdges(y + (r * 16 + line) * yStride, lumaX.data(), static_cast<int>(lumaX.size()), lumaS.data(),
                              words.data());
        if (!chromaX.empty())
            for (int line = 0; line < 8; ++line) {
                filterColumnEdges(u + (r * 8 + line) * cStride, chromaX.data(), static_cast<int>(chromaX.size()),
                                  chromaS.data(), words.data());
                filterColumnEdges(v + (r * 8 + line) * cStride, chromaX.data(), static_cast<int>(chromaX.size()),
                                  chromaS.data(), words.data());
            }
    }
}

void deblockPortable(uint8_t* y, uint8_t* u, uint8_t* v, size_t ys, size_t cs, uint32_t pw, uint32_t ph,
                     const uint32_t* quants) {
    deblockBody(y, u, v, ys, cs, pw, ph, quants, nullptr);
}

#if defined(__x86_64__)
#define QL_WIDE __attribute__((target("avx2"))) inline

QL_WIDE __m128i narrow(__m256i v) {
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0xD8));
}

// filterFour on 16 positions in 16-bit lanes; the saturating pack gives the limits of the inner samples.
QL_WIDE void filterSixteen(__m128i& pa, __m128i& pb, __m128i& pc, __m128i& pd, int strength) {
    if (strength == 0)
        return;
    const __m256i zero = _mm256_setzero_si256(), s = _mm256_set1_epi16(static_cast<int16_t>(strength));
    const __m256i a = _mm256_cvtepu8_epi16(pa), b = _mm256_cvtepu8_epi16(pb), c = _mm256_cvtepu8_epi16(pc),
                  d = _mm256_cvtepu8_epi16(pd);
    const __m256i x =
        _mm256_sub_epi16(_mm256_add_epi16(_mm256_sub_epi16(a, _mm256_slli_epi16(b, 2)), _mm256_slli_epi16(c, 2)), d);
    const __m256i dd =
        _mm256_srai_epi16(_mm256_add_epi16(x, _mm256_and_si256(_mm256_srai_epi16(x, 15), _mm256_set1_epi16(7))), 3);
    const __m256i ad = _mm256_abs_epi16(dd);
    const __m256i over = _mm256_max_epi16(_mm256_sub_epi16(ad, s), zero);
    const __m256i ramp = _mm256_max_epi16(_mm256_sub_epi16(ad, _mm256_slli_epi16(over, 1)), zero);
    const __m256i d1 = _mm256_sign_epi16(ramp, dd);
    const __m256i h = _mm256_srai_epi16(ramp, 1);
    const __m256i y = _mm256_sub_epi16(a, d);
    __m256i d2 =
        _mm256_srai_epi16(_mm256_add_epi16(y, _mm256_and_si256(_mm256_srai_epi16(y, 15), _mm256_set1_epi16(3))), 2);
    d2 = _mm256_min_epi16(_mm256_max_epi16(d2, _mm256_sub_epi16(zero, h)), h);
    pa = narrow(_mm256_sub_epi16(a, d2));
    pb = narrow(_mm256_add_epi16(b, d1));
    pc = narrow(_mm256_sub_epi16(c, d1));
    pd = narrow(_mm256_add_epi16(d, d2));
}

// Transposes 16x16 bytes: four rounds of interleaving row i with row i + 8.
QL_WIDE void transposeSixteen(__m128i* m) {
    for (int round = 0; round < 4; ++round) {
        __m128i n[16];
        for (int i = 0; i < 8; ++i) {
            n[2 * i] = _mm_unpacklo_epi8(m[i], m[i + 8]);
            n[2 * i + 1] = _mm_unpackhi_epi8(m[i], m[i + 8]);
        }
        for (int i = 0; i < 16; ++i)
            m[i] = n[i];
    }
}

// Each tile holds columns 4..19 of a macroblock's 16 rows, so both its vertical edges (between columns 7 and 8,
// and with the next macroblock) become rows of the transposed tile. Tiles share no sample.
__attribute__((target("avx2"))) void lumaTilesWide(uint8_t* y, ptrdiff_t stride, int cols, int rows,
                                                   const uint32_t* quants) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c + 1 < cols; ++c) {
            uint8_t* base = y + (r * 16) * stride + c * 16 + 4;
            __m128i m[16];
            for (int i = 0; i < 16; ++i)
                m[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i * stride));
            transposeSixteen(m);
            filterSixteen(m[2], m[3], m[4], m[5], strengthOf(quants[r * cols + c]));
            filterSixteen(m[10], m[11], m[12], m[13], strengthOf(quants[r * cols + c + 1]));
            transposeSixteen(m);
            for (int i = 0; i < 16; ++i)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(base + i * stride), m[i]);
        }
}
// The same code vectorised for wider registers when the processor has them; the samples are the same.
__attribute__((target("avx2"))) void deblockWide(uint8_t* y, uint8_t* u, uint8_t* v, size_t ys, size_t cs, uint32_t pw,
                                                 uint32_t ph, const uint32_t* quants) {
    deblockBody(y, u, v, ys, cs, pw, ph, quants, lumaTilesWide);
}

decltype(&deblockPortable) chooseDeblock() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? deblockWide : deblockPortable;
}
#else
decltype(&deblockPortable) chooseDeblock() {
    return deblockPortable;
}
#endif

const decltype(&deblockPortable) deblockImpl = chooseDeblock();

} // namespace

void deblockPosition(uint8_t& s1, uint8_t& s2, uint8_t& s3, uint8_t& s4, int strength) {
    int a, b, c, d;
    filterFour(s1, s2, s3, s4, strength, a, b, c, d);
    s1 = static_cast<uint8_t>(a);
    s2 = static_cast<uint8_t>(b);
    s3 = static_cast<uint8_t>(c);
    s4 = static_cast<uint8_t>(d);
}

void deblockPicture(uint8_t* y, uint8_t* u, uint8_t* v, size_t ys, size_t cs, uint32_t pw, uint32_t ph,
                    const uint32_t* quants) {
    deblockImpl(y, u, v, ys, cs, pw, ph, quants);
}

} // namespace zqcodec
