#include "codec/ZQFrame.h"

#include <cstring>

namespace zqcodec {

void ZQPlane::extendBorders() {
    const int b = static_cast<int>(border);
    for (int i = 1; i <= b; ++i) {
        std::memcpy(at(0, -i), at(0, 0), width);
        std::memcpy(at(0, static_cast<int>(height) - 1 + i), at(0, static_cast<int>(height) - 1), width);
    }
    for (int y = -b; y < static_cast<int>(height) + b; ++y) {
        uint8_t* row = at(0, y);
        std::memset(row - b, row[0], b);
        std::memset(row + width, row[width - 1], b);
    }
}

void ZQPlane::copyPictureFrom(const ZQPlane& other) {
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(at(0, static_cast<int>(y)), other.at(0, static_cast<int>(y)), width);
}

} // namespace zqcodec
