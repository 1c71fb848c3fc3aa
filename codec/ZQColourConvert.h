#pragma once
// YUV 4:2:0 <-> RGB conversion with the studio ranges, the codec's aligned planes, and the block difference
// routines of the motion search.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace zqcodec {

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<uint8_t[], AlignedFree>;

// n bytes aligned to 32, every byte set to fill; null when the allocation fails.
AlignedBytes allocateAligned(size_t n, uint8_t fill);

// Per-sample contributions of Y, Cb and Cr to blue, green and red.
struct ZQYuvToRgbTables {
    int16_t y[256];
    int16_t bu[256], gu[256];
    int16_t gv[256], rv[256];
    ZQYuvToRgbTables();
};

// Writes width x height pixels of format 2 (3 bytes) or 3 (4 bytes, the fourth 255) from a 4:2:0 frame.
void yuvToRgb(const ZQYuvToRgbTables& t, const uint8_t* y, size_t yStride, const uint8_t* u, const uint8_t* v,
              size_t cStride, uint32_t width, uint32_t height, uint32_t format, bool flip, uint8_t* pixels,
              size_t stride);

// Converts width x height pixels of format 2 or 3 into planes of paddedWidth x paddedHeight (Y, stride
// paddedWidth) and a quarter of that (U, V, stride paddedWidth / 2), repeating the last column and row.
void rgbToYuv(const uint8_t* pixels, size_t stride, uint32_t format, bool flip, uint32_t width, uint32_t height,
              uint8_t* y, uint8_t* u, uint8_t* v, uint32_t paddedWidth, uint32_t paddedHeight);

// Sums of absolute differences over 16x16 and 8x8 blocks; before each row, a sum already at or above limit is
// returned as it is.
uint32_t sad16(const uint8_t* cur, size_t curStride, const uint8_t* ref, size_t refStride, uint32_t limit);
uint32_t sad8(const uint8_t* cur, size_t curStride, const uint8_t* ref, size_t refStride, uint32_t limit);
uint32_t sum8(const uint8_t* block, size_t stride);

} // namespace zqcodec
