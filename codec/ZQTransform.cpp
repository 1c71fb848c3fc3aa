#include "codec/ZQTransform.h"

#include <cstdlib>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zqcodec {

namespace {

// 13-bit fixed-point constants of the accurate integer DCT.
constexpr int32_t F0298 = 2446, F0390 = 3196, F0541 = 4433, F0765 = 6270, F0899 = 7373, F1175 = 9633, F1501 = 12299,
                  F1847 = 15137, F1961 = 16069, F2053 = 16819, F2562 = 20995, F3072 = 25172;

struct Tables {
    // quant[q - 1][k + 2048], dequant[q - 1][level + 1024]
    std::unique_ptr<int32_t[]> quant{new int32_t[31 * 4096]};
    std::unique_ptr<int32_t[]> dequant{new int32_t[31 * 2048]};

    Tables() {
        for (int q = 1; q <= 31; ++q) {
            for (int k = -2048; k <= 2047; ++k) {
                int sign = k < 0 ? -1 : 1;
                int32_t l = ((std::abs(k) - q / 2) * sign) / (2 * q);
                quant[(q - 1) * 4096 + k + 2048] = l < -1024 ? -1024 : l > 1023 ? 1023 : l;
            }
            for (int l = -1024; l <= 1023; ++l) {
                int32_t c = 0;
                if (l) {
                    c = q * (2 * std::abs(l) + 1) - (q % 2 == 0 ? 1 : 0);
                    if (l < 0)
                        c = -c;
                    c = c < -2048 ? -2048 : c > 2047 ? 2047 : c;
                }
                dequant[(q - 1) * 2048 + l + 1024] = c;
            }
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

} // namespace

// Built during start-up, before any handle exists, and only read afterwards.
const int32_t* const kQuantTable = tables().quant.get();
const int32_t* const kDequantTable = tables().dequant.get();

void forwardDct(const int16_t* samples, int32_t* out) {
    int32_t ws[64];
    for (int r = 0; r < 8; ++r) {
        const int16_t* d = samples + r * 8;
        int32_t* o = ws + r * 8;
        int32_t tmp0 = d[0] + d[7], tmp7 = d[0] - d[7];
        int32_t tmp1 = d[1] + d[6], tmp6 = d[1] - d[6];
        int32_t tmp2 = d[2] + d[5], tmp5 = d[2] - d[5];
        int32_t tmp3 = d[3] + d[4], tmp4 = d[3] - d[4];
        int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
        int32_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
        o[0] = (tmp10 + tmp11) * 4;
        o[4] = (tmp10 - tmp11) * 4;
        int32_t z1 = (tmp12 + tmp13) * F0541;
        o[2] = (z1 + tmp13 * F0765 + 1024) >> 11;
        o[6] = (z1 - tmp12 * F1847 + 1024) >> 11;
        z1 = tmp4 + tmp7;
        int32_t z2 = tmp5 + tmp6, z3 = tmp4 + tmp6, z4 = tmp5 + tmp7;
        int32_t z5 = (z3 + z4) * F1175;
        tmp4 *= F0298;
        tmp5 *= F2053;
        tmp6 *= F3072;
        tmp7 *= F1501;
        z1 *= -F0899;
        z2 *= -F2562;
        z3 = z3 * -F1961 + z5;
        z4 = z4 * -F0390 + z5;
        o[7] = (tmp4 + z1 + z3 + 1024) >> 11;
        o[5] = (tmp5 + z2 + z4 + 1024) >> 11;
        o[3] = (tmp6 + z2 + z3 + 1024) >> 11;
        o[1] = (tmp7 + z1 + z4 + 1024) >> 11;
    }
    for (int c = 0; c < 8; ++c) {
        const int32_t* d = ws + c;
        int32_t* o = out + c;
        int32_t tmp0 = d[0] + d[56], tmp7 = d[0] - d[56];
        int32_t tmp1 = d[8] + d[48], tmp6 = d[8] - d[48];
        int32_t tmp2 = d[16] + d[40], tmp5 = d[16] - d[40];
        int32_t tmp3 = d[24] + d[32], tmp4 = d[24] - d[32];
        int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
        int32_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
        o[0] = (tmp10 + tmp11 + 16) >> 5;
        o[32] = (tmp10 - tmp11 + 16) >> 5;
        int32_t z1 = (tmp12 + tmp13) * F0541;
        o[16] = (z1 + tmp13 * F0765 + 131072) >> 18;
        o[48] = (z1 - tmp12 * F1847 + 131072) >> 18;
        z1 = tmp4 + tmp7;
        int32_t z2 = tmp5 + tmp6, z3 = tmp4 + tmp6, z4 = tmp5 + tmp7;
        int32_t z5 = (z3 + z4) * F1175;
        tmp4 *= F0298;
        tmp5 *= F2053;
        tmp6 *= F3072;
        tmp7 *= F1501;
        z1 *= -F0899;
        z2 *= -F2562;
        z3 = z3 * -F1961 + z5;
        z4 = z4 * -F0390 + z5;
        o[56] = (tmp4 + z1 + z3 + 131072) >> 18;
        o[40] = (tmp5 + z2 + z4 + 131072) >> 18;
        o[24] = (tmp6 + z2 + z3 + 131072) >> 18;
        o[8] = (tmp7 + z1 + z4 + 131072) >> 18;
    }
}

namespace {

// The inverse transform of the eight columns of a block at once, so that the compiler can vectorise it. The
// arithmetic wraps (unsigned) instead of overflowing: every block from a real picture stays far inside 32 bits,
// and a hostile one gives some values that are limited later, never undefined behaviour.
template <int Shift> inline void inverseColumns(const int32_t* in, int32_t* out) {
    constexpr uint32_t round = 1u << (Shift - 1);
    for (int c = 0; c < 8; ++c) {
        uint32_t z2 = static_cast<uint32_t>(in[16 + c]), z3 = static_cast<uint32_t>(in[48 + c]);
        uint32_t z1 = (z2 + z3) * uint32_t(F0541);
        uint32_t tmp2 = z1 - z3 * uint32_t(F1847);
        uint32_t tmp3 = z1 + z2 * uint32_t(F0765);
        z2 = static_cast<uint32_t>(in[c]);
        z3 = static_cast<uint32_t>(in[32 + c]);
        uint32_t tmp0 = (z2 + z3) << 13;
        uint32_t tmp1 = (z2 - z3) << 13;
        uint32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
        uint32_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
        uint32_t o0 = static_cast<uint32_t>(in[56 + c]), o1 = static_cast<uint32_t>(in[40 + c]);
        uint32_t o2 = static_cast<uint32_t>(in[24 + c]), o3 = static_cast<uint32_t>(in[8 + c]);
        z1 = o0 + o3;
        z2 = o1 + o2;
        z3 = o0 + o2;
        uint32_t z4 = o1 + o3;
        uint32_t z5 = (z3 + z4) * uint32_t(F1175);
        o0 *= uint32_t(F0298);
        o1 *= uint32_t(F2053);
        o2 *= uint32_t(F3072);
        o3 *= uint32_t(F1501);
        z1 = 0u - z1 * uint32_t(F0899);
        z2 = 0u - z2 * uint32_t(F2562);
        z3 = z5 - z3 * uint32_t(F1961);
        z4 = z5 - z4 * uint32_t(F0390);
        o0 += z1 + z3;
        o1 += z2 + z4;
        o2 += z2 + z3;
        o3 += z1 + z4;
        out[c] = static_cast<int32_t>(tmp10 + o3 + round) >> Shift;
        out[56 + c] = static_cast<int32_t>(tmp10 - o3 + round) >> Shift;
        out[8 + c] = static_cast<int32_t>(tmp11 + o2 + round) >> Shift;
        out[48 + c] = static_cast<int32_t>(tmp11 - o2 + round) >> Shift;
        out[16 + c] = static_cast<int32_t>(tmp12 + o1 + round) >> Shift;
        out[40 + c] = static_cast<int32_t>(tmp12 - o1 + round) >> Shift;
        out[24 + c] = static_cast<int32_t>(tmp13 + o0 + round) >> Shift;
        out[32 + c] = static_cast<int32_t>(tmp13 - o0 + round) >> Shift;
    }
}

inline void transpose(const int32_t* in, int32_t* out) {
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            out[c * 8 + r] = in[r * 8 + c];
}

} // namespace

namespace {

__attribute__((always_inline)) inline void inverseDctBody(int32_t* block) {
    // A lone DC term gives the same value everywhere; this is exactly what the full computation gives.
    bool dcOnly = true;
    for (int i = 1; i < 64; ++i)
        dcOnly &= block[i] == 0;
    if (dcOnly) {
        const int32_t v = static_cast<int32_t>((static_cast<uint32_t>(block[0]) * 4u + 16u)) >> 5;
        for (int i = 0; i < 64; ++i)
            block[i] = v;
        return;
    }
    // Columns first, then rows (as the columns of the transposed block); the column and row shortcuts of the
    // classic form give the same values as this full computation.
    int32_t ws[64], wt[64];
    inverseColumns<11>(block, ws);
    transpose(ws, wt);
    inverseColumns<18>(wt, ws);
    transpose(ws, block);
}

void inverseDctPortable(int32_t* block) {
    inverseDctBody(block);
}

inline uint8_t clip255(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

void putPortable(int32_t* block, uint8_t* dst, size_t stride) {
    inverseDctBody(block);
    for (int r = 0; r < 8; ++r, dst += stride)
        for (int c = 0; c < 8; ++c)
            dst[c] = clip255(block[r * 8 + c]);
}

void addPortable(int32_t* block, uint8_t* dst, size_t stride) {
    inverseDctBody(block);
    for (int r = 0; r < 8; ++r, dst += stride)
        for (int c = 0; c < 8; ++c) {
            int32_t v = block[r * 8 + c];
            v = v < -256 ? -256 : v > 255 ? 255 : v;
            dst[c] = clip255(dst[c] + v);
        }
}

struct Routines {
    void (*inverse)(int32_t*);
    void (*put)(int32_t*, uint8_t*, size_t);
    void (*add)(int32_t*, uint8_t*, size_t);
};

#if defined(__x86_64__)
// The same integer arithmetic with eight 32-bit lanes, one lane per column; chosen when the processor has them.
#define QL_WIDE __attribute__((target("avx2"))) inline

QL_WIDE __m256i mulK(__m256i a, int32_t k) {
    return _mm256_mullo_epi32(a, _mm256_set1_epi32(k));
}

template <int Shift> QL_WIDE void wideColumns(const __m256i* in, __m256i* out) {
    const __m256i round = _mm256_set1_epi32(1 << (Shift - 1));
    __m256i z2 = in[2], z3 = in[6];
    __m256i z1 = mulK(_mm256_add_epi32(z2, z3), F0541);
    __m256i tmp2 = _mm256_sub_epi32(z1, mulK(z3, F1847));
    __m256i tmp3 = _mm256_add_epi32(z1, mulK(z2, F0765));
    __m256i tmp0 = _mm256_slli_epi32(_mm256_add_epi32(in[0], in[4]), 13);
    __m256i tmp1 = _mm256_slli_epi32(_mm256_sub_epi32(in[0], in[4]), 13);
    __m256i tmp10 = _mm256_add_epi32(tmp0, tmp3), tmp13 = _mm256_sub_epi32(tmp0, tmp3);
    __m256i tmp11 = _mm256_add_epi32(tmp1, tmp2), tmp12 = _mm256_sub_epi32(tmp1, tmp2);
    __m256i o0 = in[7], o1 = in[5], o2 = in[3], o3 = in[1];
    z1 = _mm256_add_epi32(o0, o3);
    z2 = _mm256_add_epi32(o1, o2);
    z3 = _mm256_add_epi32(o0, o2);
    __m256i z4 = _mm256_add_epi32(o1, o3);
    __m256i z5 = mulK(_mm256_add_epi32(z3, z4), F1175);
    o0 = mulK(o0, F0298);
    o1 = mulK(o1, F2053);
    o2 = mulK(o2, F3072);
    o3 = mulK(o3, F1501);
    z1 = mulK(z1, -F0899);
    z2 = mulK(z2, -F2562);
    z3 = _mm256_add_epi32(mulK(z3, -F1961), z5);
    z4 = _mm256_add_epi32(mulK(z4, -F0390), z5);
    o0 = _mm256_add_epi32(o0, _mm256_add_epi32(z1, z3));
    o1 = _mm256_add_epi32(o1, _mm256_add_epi32(z2, z4));
    o2 = _mm256_add_epi32(o2, _mm256_add_epi32(z2, z3));
    o3 = _mm256_add_epi32(o3, _mm256_add_epi32(z1, z4));
    out[0] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(tmp10, o3), round), Shift);
    out[7] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_sub_epi32(tmp10, o3), round), Shift);
    out[1] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(tmp11, o2), round), Shift);
    out[6] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_sub_epi32(tmp11, o2), round), Shift);
    out[2] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(tmp12, o1), round), Shift);
    out[5] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_sub_epi32(tmp12, o1), round), Shift);
    out[3] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(tmp13, o0), round), Shift);
    out[4] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_sub_epi32(tmp13, o0), round), Shift);
}

QL_WIDE void wideTranspose(__m256i* r) {
    __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The inverse transform into eight rows; false when the block is a lone DC term (v then holds its value).
QL_WIDE bool wideRows(const int32_t* block, __m256i* r, int32_t& v) {
    __m256i any = _mm256_setzero_si256();
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + i * 8));
        any = _mm256_or_si256(any, i ? r[i] : _mm256_blend_epi32(r[0], _mm256_setzero_si256(), 1));
    }
    if (_mm256_testz_si256(any, any)) {
        v = static_cast<int32_t>((static_cast<uint32_t>(block[0]) * 4u + 16u)) >> 5;
        return false;
    }
    __m256i w[8];
    wideColumns<11>(r, w);
    wideTranspose(w);
    wideColumns<18>(w, r);
    wideTranspose(r);
    return true;
}

// Rows of 32-bit values limited to 0..255 (by the saturating packs) and stored as 8 bytes each.
QL_WIDE void wideStore(const __m256i* r, uint8_t* dst, size_t stride) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int half = 0; half < 2; ++half) {
        const __m256i* q = r + half * 4;
        __m256i b = _mm256_packus_epi16(_mm256_packus_epi32(q[0], q[1]), _mm256_packus_epi32(q[2], q[3]));
        b = _mm256_permutevar8x32_epi32(b, order);
        const __m128i lo = _mm256_castsi256_si128(b), hi = _mm256_extracti128_si256(b, 1);
        uint8_t* d = dst + half * 4 * stride;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), lo);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + stride), _mm_unpackhi_epi64(lo, lo));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 2 * stride), hi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 3 * stride), _mm_unpackhi_epi64(hi, hi));
    }
}

__attribute__((target("avx2"))) void inverseDctWide(int32_t* block) {
    __m256i r[8];
    int32_t v;
    if (!wideRows(block, r, v)) {
        const __m256i all = _mm256_set1_epi32(v);
        for (int i = 0; i < 8; ++i)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + i * 8), all);
        return;
    }
    for (int i = 0; i < 8; ++i)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + i * 8), r[i]);
}

__attribute__((target("avx2"))) void putWide(int32_t* block, uint8_t* dst, size_t stride) {
    __m256i r[8];
    int32_t v;
    if (!wideRows(block, r, v))
        for (auto& x : r)
            x = _mm256_set1_epi32(v);
    wideStore(r, dst, stride);
}

__attribute__((target("avx2"))) void addWide(int32_t* block, uint8_t* dst, size_t stride) {
    __m256i r[8];
    int32_t v;
    if (!wideRows(block, r, v))
        for (auto& x : r)
            x = _mm256_set1_epi32(v);
    const __m256i lo = _mm256_set1_epi32(-256), hi = _mm256_set1_epi32(255);
    for (int i = 0; i < 8; ++i) {
        const __m256i pred = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst + i * stride)));
        r[i] = _mm256_add_epi32(pred, _mm256_min_epi32(_mm256_max_epi32(r[i], lo), hi));
    }
    wideStore(r, dst, stride);
}

Routines chooseRoutines() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return Routines{inverseDctWide, putWide, addWide};
    return Routines{inverseDctPortable, putPortable, addPortable};
}
#else
Routines chooseRoutines() {
    return Routines{inverseDctPortable, putPortable, addPortable};
}
#endif

const Routines routines = chooseRoutines();

} // namespace

void inverseDct(int32_t* block) {
    routines.inverse(block);
}

void inverseDctPut(int32_t* block, uint8_t* dst, size_t stride) {
    routines.put(block, dst, stride);
}

void inverseDctAdd(int32_t* block, uint8_t* dst, size_t stride) {
    routines.add(block, dst, stride);
}

void inverseDctAddReference(int32_t* block, uint8_t* dst, size_t stride) {
    addPortable(block, dst, stride);
}

void inverseDctPutReference(int32_t* block, uint8_t* dst, size_t stride) {
    putPortable(block, dst, stride);
}

void inverseDctReference(int32_t* block) {
    inverseDctPortable(block);
}

} // namespace zqcodec
