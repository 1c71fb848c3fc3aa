#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <vector>

// Reads small pieces of a recorded-stream file at given offsets through a window of the file, so that a scan
// over every tag header of a long recording costs one system call per window, not one per tag.
class ZQTagReader {
public:
    static constexpr uint32_t kWindow = 65536;

    ZQTagReader(int fd, uint64_t limit) : m_fd(fd), m_limit(limit), m_buffer(kWindow) {}

    // Copies count bytes at offset (count <= kWindow); false when they lie beyond the limit or cannot be read.
    bool read(uint64_t offset, void* out, uint32_t count) {
        if (offset + count > m_limit) {
            return false;
        }
        if (offset < m_start || offset + count > m_start + m_filled) {
            if (!fill(offset)) {
                return false;
            }
            if (offset + count > m_start + m_filled) {
                return false;
            }
        }
        std::memcpy(out, m_buffer.data() + (offset - m_start), count);
        return true;
    }

private:
    bool fill(uint64_t offset) {
        m_start = offset;
        m_filled = 0;
        while (m_filled < kWindow) {
            ssize_t n = ::pread(m_fd, m_buffer.data() + m_filled, kWindow - m_filled, off_t(offset + m_filled));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            if (n == 0) {
                break;
            }
            m_filled += uint32_t(n);
        }
        return true;
    }

    int m_fd;
    uint64_t m_limit;
    std::vector<uint8_t> m_buffer;
    uint64_t m_start = 0;
    uint32_t m_filled = 0;
};
