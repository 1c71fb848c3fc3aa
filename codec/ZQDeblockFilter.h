#pragma once
// The block-edge smoothing that the decoder applies to a picture whose header asks for it, before presenting it.

#include <cstddef>
#include <cstdint>

namespace zqcodec {

// One filter position across an edge: s1, s2 on one side (s2 next to the edge), s3, s4 on the other.
void deblockPosition(uint8_t& s1, uint8_t& s2, uint8_t& s3, uint8_t& s4, int strength);

// Filters the padded picture of three planes in place; quants holds the stored quantiser of every macroblock
// (0 where none was ever coded, which filters nothing).
void deblockPicture(uint8_t* y, uint8_t* u, uint8_t* v, size_t yStride, size_t cStride, uint32_t paddedWidth,
                    uint32_t paddedHeight, const uint32_t* quants);

} // namespace zqcodec
