#pragma once

#include <cstdint>

#include "foundation/ZQString.h"

// Bad network input is logged as at most this many leading bytes.
constexpr uint32_t kZQDumpBytes = 50;

// "0A 1F ..." for the first n bytes, no more than kZQDumpBytes of them.
inline ZQString zqHexDump(const uint8_t* bytes, uint32_t n) {
    ZQString out;
    for (uint32_t i = 0; i < n && i < kZQDumpBytes; ++i) {
        ZQString b;
        b.format(u"%02X ", unsigned(bytes[i]));
        out += b;
    }
    return out;
}
