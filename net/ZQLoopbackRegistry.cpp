#include "net/ZQLoopbackRegistry.h"

#include "net/ZQConnection.h"

ZQLoopbackRegistry& ZQLoopbackRegistry::process() {
    // Never destroyed: connector and adaptor threads may still ask while the process ends.
    static ZQLoopbackRegistry* registry = new ZQLoopbackRegistry;
    return *registry;
}

bool ZQLoopbackRegistry::add(uint64_t key, const ZQConnection& connection) {
    Ends ends;
    ends.socket = connection.socket();
    if (ends.socket == kInvalidSocket || !platformLocalAddress(ends.socket, ends.localAddr, ends.localPort))
        return false;
    ends.remoteAddr = connection.peerAddress();
    ends.remotePort = connection.peerPort();
    ZQLockGuard guard(lock_);
    links_[key] = ends;
    return true;
}

void ZQLoopbackRegistry::remove(uint64_t key) {
    ZQLockGuard guard(lock_);
    links_.erase(key);
}

bool ZQLoopbackRegistry::isOwnLoopback(const ZQConnection& accepted) {
    uint32_t localAddr = 0;
    uint16_t localPort = 0;
    PlatformSocketHandle socket = accepted.socket();
    if (socket == kInvalidSocket || !platformLocalAddress(socket, localAddr, localPort))
        return false;
    ZQLockGuard guard(lock_);
    for (const auto& [key, ends] : links_) {
        if (ends.localAddr != accepted.peerAddress() || ends.localPort != accepted.peerPort() ||
            ends.remoteAddr != localAddr || ends.remotePort != localPort)
            continue;
        // A link that was closed without being removed yet must not vouch for whoever took its port next:
        // its socket still has to hold the same local address.
        uint32_t addr = 0;
        uint16_t port = 0;
        return platformLocalAddress(ends.socket, addr, port) && addr == ends.localAddr && port == ends.localPort;
    }
    return false;
}

size_t ZQLoopbackRegistry::size() {
    ZQLockGuard guard(lock_);
    return links_.size();
}
