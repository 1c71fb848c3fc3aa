#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/ZQMBString.h"
#include "foundation/ZQRefObject.h"
#include "net/ZQMsgBuffer.h"
#include "sharedobjects/ZQSharedObjectClient.h"

class ZQNetConnection;

// The outbound connection through which a proxy copy talks to the server that owns the object. The
// shared objects see it only through this interface; ownerChannelOf adapts a script's ZQNetConnection.
class ZQSharedObjectOwnerChannel : public ZQRefObject {
public:
    // Queues the message for the owner (held until the connection is up).
    virtual bool send(const ZQMsgPtr& message) = 0;
    virtual bool isConnected() = 0;
    virtual ZQMBString uri() = 0;
    // The client the owner's messages arrive from; empty while there is no link.
    virtual ZQRefObjectPtr peer() = 0;
    // The connection itself: two channels over one connection are the same channel.
    virtual const void* identity() { return this; }
};

using ZQSharedObjectOwnerChannelPtr = ZQRefPtr<ZQSharedObjectOwnerChannel>;

// Empty for a null connection.
ZQSharedObjectOwnerChannelPtr ownerChannelOf(ZQNetConnection* connection);

// A proxy copy's link to its owner: whether the owner's use success came, the uses and requests that
// wait for it, and the requests forwarded by number. Guarded by the data lock of its object.
struct ZQSharedObjectRemote {
    struct Request {
        ZQSharedObjectClientPtr client;
        uint32_t reserved = 0;
        bool serverCopy = false;
    };
    struct Waiting {
        ZQSharedObjectClientPtr client;
        ZQMsgPtr message;
    };

    // An owner that never answers must not make the proxy hold requests (and their clients) without end.
    static constexpr size_t kMaxRequests = 4096;
    static constexpr size_t kMaxWaiting = 1024;

    explicit ZQSharedObjectRemote(const ZQSharedObjectOwnerChannelPtr& channel) : channel(channel) {}

    ZQSharedObjectOwnerChannelPtr channel;
    bool synced = false;
    // The connection closed under the link: a re-open over it must ask the owner again.
    bool lost = false;
    std::vector<Waiting> waitingUses;
    // Clients' changes made before the sync: forwarded once it came.
    std::vector<Waiting> waitingRequests;
    std::map<uint32_t, Request> requests;
    uint32_t nextRequest = 1;
};
