#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "foundation/ZQLock.h"
#include "platform/PlatformSocket.h"

class ZQConnection;

// The sockets of the server's own loopback links (a script's stream playing a recording over a connection
// back to its instance), so that the side that accepts such a link can tell it from a network client by
// its addresses alone: nothing the peer sends decides it. The rtmp connector adds a link once its socket is
// connected and before it sends a byte, and removes it when the link ends.
class ZQLoopbackRegistry {
public:
    // The one table of the process: both ends of a loopback link live in this process.
    static ZQLoopbackRegistry& process();

    // Records the connected socket of a loopback link under key (the link's id); false when its local
    // address cannot be read, and then the far side treats the link as any other client.
    bool add(uint64_t key, const ZQConnection& connection);
    void remove(uint64_t key);
    // True when an accepted connection is the far end of a recorded link whose socket is still open.
    bool isOwnLoopback(const ZQConnection& accepted);
    size_t size();

private:
    // Addresses and ports in network order, as the sockets give them.
    struct Ends {
        uint32_t localAddr = 0;
        uint16_t localPort = 0;
        uint32_t remoteAddr = 0;
        uint16_t remotePort = 0;
        PlatformSocketHandle socket = kInvalidSocket;
    };

    ZQLock lock_; // guards links_
    std::map<uint64_t, Ends> links_;
};
