#pragma once

// Small helpers for socket tests: loopback peers, open-descriptor counts, waiting with a bound.

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformSocket.h"

namespace zqtest {

inline uint32_t loopback(int last = 1) {
    return platformHtonl(0x7f000000u | uint32_t(last));
}

// Open descriptors of this process, from /proc/self/fd.
inline int openFdCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
        --n; // the directory stream itself
    }
    return n;
}

// Polls cond every few milliseconds for up to timeoutMs; the last value of cond.
inline bool waitFor(const std::function<bool()>& cond, int timeoutMs = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A blocking client socket connected to 127.0.0.1:port (host order), optionally from another
// loopback source address. kInvalidSocket on failure.
inline PlatformSocketHandle connectLoopback(uint16_t port, uint32_t sourceAddr = 0) {
    PlatformSocketHandle s = platformTcpSocket();
    if (s == kInvalidSocket)
        return s;
    if (sourceAddr && !platformBind(s, sourceAddr, 0)) {
        platformCloseSocket(s);
        return kInvalidSocket;
    }
    if (platformConnect(s, loopback(), platformHtons(port), 10000, -1) != 0) {
        platformCloseSocket(s);
        return kInvalidSocket;
    }
    return s;
}

inline bool sendAll(PlatformSocketHandle s, const std::vector<char>& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        long n = platformSend(s, data.data() + sent, data.size() - sent);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

inline bool recvAll(PlatformSocketHandle s, std::vector<char>& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        long r = platformRecv(s, out.data() + got, n - got);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

// A deterministic pattern that differs per connection and offset.
inline std::vector<char> pattern(size_t n, uint32_t seed) {
    std::vector<char> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = char(x >> 16);
    }
    return v;
}

// A loopback listener that never accepts, its queue filled with handshakes: a further connect to it hangs
// in its handshake until it times out or is aborted. Where the queue took all kMaxFillers, it may not.
struct FullBacklogListener {
    PlatformSocketHandle listener = platformTcpSocket();
    uint32_t addr = 0;
    uint16_t netPort = 0; // network order
    std::vector<PlatformSocketHandle> fillers;

    FullBacklogListener() = default;
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;

    bool open() {
        if (!platformBindListen(listener, loopback(), 0, 0))
            return false;
        platformLocalAddress(listener, addr, netPort);
        for (int i = 0; i < kMaxFillers; ++i) {
            PlatformSocketHandle s = platformTcpSocket();
            if (platformConnect(s, addr, netPort, 300, -1) != 0) {
                platformCloseSocket(s);
                break;
            }
            fillers.push_back(s);
        }
        return true;
    }
    ~FullBacklogListener() {
        for (auto s : fillers)
            platformCloseSocket(s);
        platformCloseSocket(listener);
    }

    static constexpr int kMaxFillers = 8;
};

} // namespace zqtest
