#pragma once
// 8x8 integer DCT and inverse DCT, the encoder's quantiser and the dequantiser shared by decoder and encoder.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace zqcodec {

// Clears a block of 64 coefficients; plain stores, which beat the string instruction a memset becomes here.
inline void clearBlock(int32_t* block) {
#if defined(__x86_64__)
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + i), zero);
#else
    std::memset(block, 0, 64 * sizeof(int32_t));
#endif
}

// samples: 64 values row by row; coefficients: index = vertical frequency * 8 + horizontal frequency.
void forwardDct(const int16_t* samples, int32_t* coefficients);
// In place; coefficients in, spatial values out (not yet limited).
void inverseDct(int32_t* block);
// The inverse transform of a block written as samples limited to 0..255 (put), or added as a residual limited to
// -256..255 onto the prediction already in dst with the sum limited to 0..255 (add); block is overwritten.
void inverseDctPut(int32_t* block, uint8_t* dst, size_t stride);
void inverseDctAdd(int32_t* block, uint8_t* dst, size_t stride);
// The portable routines, whatever the processor; the ones above give the same values.
void inverseDctReference(int32_t* block);
void inverseDctPutReference(int32_t* block, uint8_t* dst, size_t stride);
void inverseDctAddReference(int32_t* block, uint8_t* dst, size_t stride);

// The process-wide tables for quantiser q (1..31): quantRow(q)[k] is the level of coefficient k (-2048..2047),
// dequantRow(q)[l] the reconstructed coefficient of level l (-1024..1023, not the intra DC).
extern const int32_t* const kQuantTable;   // 31 rows of 4096
extern const int32_t* const kDequantTable; // 31 rows of 2048
inline const int32_t* quantRow(int q) {
    return kQuantTable + (q - 1) * 4096 + 2048;
}
inline const int32_t* dequantRow(int q) {
    return kDequantTable + (q - 1) * 2048 + 1024;
}

inline int32_t quantiseWith(const int32_t* row, int32_t k) {
    // Coefficients of 8-bit samples stay within the table; the clamp keeps any slip inside it.
    return row[k < -2048 ? -2048 : k > 2047 ? 2047 : k];
}
inline int32_t dequantiseWith(const int32_t* row, int32_t level) {
    return row[level < -1024 ? -1024 : level > 1023 ? 1023 : level];
}
inline int32_t quantise(int q, int32_t k) {
    return quantiseWith(quantRow(q), k);
}
inline int32_t dequantise(int q, int32_t level) {
    return dequantiseWith(dequantRow(q), level);
}

inline int32_t intraDcLevel(int32_t dc) {
    int32_t l = (dc + 4) >> 3;
    return l < 1 ? 1 : l > 254 ? 254 : l;
}

} // namespace zqcodec
