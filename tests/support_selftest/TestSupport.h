#pragma once

// Helpers shared by the self-tests of the test client.

#include <cstdint>
#include <string>
#include <vector>

namespace qltest {

// Bytes from pairs of hexadecimal digits; spaces only group them: "03 0001 61".
inline std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    unsigned byte = 0;
    int digits = 0;
    for (char c : text) {
        if (c == ' ')
            continue;
        byte = byte * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (++digits == 2) {
            out.push_back(uint8_t(byte));
            byte = 0;
            digits = 0;
        }
    }
    return out;
}

} // namespace qltest
