#pragma once

// Helpers shared by the net tests that spell wire bytes out by hand.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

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

} // namespace nettest
