#pragma once

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "foundation/ZQString.h"
#include "foundation/ZQTime.h"
#include "net/ZQMsgBuffer.h"

namespace rectest {

using Bytes = std::vector<uint8_t>;

// A folder of its own for each test, removed afterwards.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char templ[] = "/tmp/ql-recording-XXXXXX";
        path = ::mkdtemp(templ);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string str(const std::string& name) const { return (path / name).string(); }
    ZQString zq(const std::string& name) const { return ZQString(str(name).c_str()); }
};

inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline uint32_t be32(const Bytes& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

inline void putBe32(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// A message whose body bytes are seed, seed + 1, ... so that a mix-up of bodies shows.
inline ZQMsgPtr message(uint8_t type, uint32_t timestamp, uint32_t length, uint8_t seed = 1, uint32_t streamId = 1) {
    ZQMsgPtr m = ZQMsgPtr::adopt(newMsgBuffer());
    m->setType(type);
    m->resize(length);
    for (uint32_t i = 0; i < length; ++i) {
        m->data()[i] = uint8_t(seed + i);
    }
    m->setTimestamp(timestamp);
    m->setStreamId(streamId);
    return m;
}

// A tag of the recorded-file layout.
inline Bytes tag(uint8_t type, uint32_t timestamp, const Bytes& body) {
    Bytes t;
    t.reserve(15 + body.size());
    uint32_t n = uint32_t(body.size());
    for (uint8_t b :
         {type, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8),
          uint8_t(timestamp), uint8_t(timestamp >> 24), uint8_t(0), uint8_t(0), uint8_t(1)})
        t.push_back(b);
    for (uint8_t b : body)
        t.push_back(b);
    putBe32(t, 11 + n);
    return t;
}

inline Bytes header(uint8_t flags = 0) {
    return {'Q', 'M', 'R', 1, flags, 0, 0, 0, 9, 0, 0, 0, 0};
}

// Caps the size of files this process writes, with SIGXFSZ ignored so the cap shows as a short write; the
// previous limit and signal disposition come back at the end of the scope.
struct FileSizeLimit {
    rlimit saved{};
    struct sigaction savedAction {};
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &savedAction);
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit l = saved;
        l.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &savedAction, nullptr);
    }
};

// A tick the test moves by hand.
inline uint64_t& manualTick() {
    static uint64_t tick = 1000;
    return tick;
}

struct ManualClock {
    ManualClock() {
        manualTick() = 1000;
        setTickSourceForTest([]() -> uint64_t { return manualTick(); });
    }
    ~ManualClock() { setTickSourceForTest(nullptr); }
    void advance(uint64_t ms) { manualTick() += ms; }
};

} // namespace rectest
