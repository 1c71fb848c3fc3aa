#pragma once
// One picture's sample planes with a border on every side, so that motion vectors may point past the picture.

#include <cstddef>
#include <cstdint>

#include "codec/ZQColourConvert.h"

namespace zqcodec {

struct ZQPlane {
    AlignedBytes storage;
    uint8_t* origin = nullptr; // the first picture sample
    size_t stride = 0;
    uint32_t width = 0, height = 0; // the padded picture area
    uint32_t border = 0;

    bool allocate(uint32_t w, uint32_t h, uint32_t b) {
        width = w;
        height = h;
        border = b;
        stride = static_cast<size_t>(w) + 2 * b;
        size_t rows = static_cast<size_t>(h) + 2 * b;
        // Samples start at 127, the picture an inter picture refers to before any key picture.
        storage = allocateAligned(stride * rows + 32, 127);
        if (!storage)
            return false;
        origin = storage.get() + b * stride + b;
        return true;
    }
    uint8_t* at(int x, int y) const { return origin + static_cast<ptrdiff_t>(y) * static_cast<ptrdiff_t>(stride) + x; }
    // Repeats the edge samples of the picture area into the border.
    void extendBorders();
    void copyPictureFrom(const ZQPlane& other);
};

} // namespace zqcodec
