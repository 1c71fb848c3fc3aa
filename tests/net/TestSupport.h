#pragma once

// Helpers shared by the net tests: wire bytes spelt out by hand, and texts to compare.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ZQString.h"

namespace nettest {

using Bytes = std::vector<uint8_t>;

// Bytes from hexadecimal tokens separated by white space: "02 00 03".
inline Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string b;
    while (in >> b)
        out.push_back(uint8_t(std::stoul(b, nullptr, 16)));
    return out;
}

// A system string as UTF-8, for comparisons with literals.
inline std::string utf8(const ZQString& s) {
    return s.isEmpty() ? std::string() : std::string(s.toUtf8().c_str());
}

} // namespace nettest
