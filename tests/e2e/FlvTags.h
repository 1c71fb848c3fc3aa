#pragma once

// The tags of an flv file or of a recorded file, which share their layout after the first three bytes.

#include "tests/e2e/ServerProcess.h"
#include "tests/support/RtmpTestClient.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qltest {

// One message of a stored or source file.
struct Tag {
    uint8_t type = 0;
    uint32_t timestamp = 0;
    std::vector<uint8_t> body;
    uint64_t end = 0; // offset just past its back-pointer
};

inline uint32_t be24(const uint8_t* p) {
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

inline std::vector<uint8_t> readBytes(const std::filesystem::path& file) {
    std::string text = readAll(file);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The complete tags after the 13-byte header, in file order; a torn tail is left out.
inline std::vector<Tag> readTags(const std::vector<uint8_t>& bytes) {
    std::vector<Tag> tags;
    size_t at = 13;
    while (at + 11 <= bytes.size()) {
        uint32_t n = be24(&bytes[at + 1]);
        if (at + 11 + n + 4 > bytes.size())
            break;
        Tag tag;
        tag.type = bytes[at];
        tag.timestamp = be24(&bytes[at + 4]) | uint32_t(bytes[at + 7]) << 24;
        tag.body.assign(bytes.begin() + long(at + 11), bytes.begin() + long(at + 11 + n));
        at += 11 + n + 4;
        tag.end = at;
        tags.push_back(std::move(tag));
    }
    return tags;
}

// Writes media messages as an flv file (video and audio flagged), its times from the first message's on.
inline void writeFlv(const std::filesystem::path& file, const std::vector<RtmpMessage>& media) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const uint8_t header[13] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    uint32_t first = media.empty() ? 0 : media.front().timestamp;
    for (const RtmpMessage& m : media) {
        uint32_t n = uint32_t(m.body.size());
        uint32_t t = m.timestamp - first;
        uint8_t h[11] = {m.type,
                         uint8_t(n >> 16),
                         uint8_t(n >> 8),
                         uint8_t(n),
                         uint8_t(t >> 16),
                         uint8_t(t >> 8),
                         uint8_t(t),
                         uint8_t(t >> 24),
                         0,
                         0,
                         0};
        out.write(reinterpret_cast<const char*>(h), sizeof h);
        out.write(reinterpret_cast<const char*>(m.body.data()), std::streamsize(n));
        uint32_t back = n + 11;
        uint8_t b[4] = {uint8_t(back >> 24), uint8_t(back >> 16), uint8_t(back >> 8), uint8_t(back)};
        out.write(reinterpret_cast<const char*>(b), 4);
    }
}

} // namespace qltest
