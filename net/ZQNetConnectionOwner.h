#pragma once

#include <cstdint>

#include "foundation/ZQMBString.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "net/ZQMsgBuffer.h"

class ZQNetConnection;

// The events an outbound connection posts to the script of its application instance.
enum ZQOutboundEvent : int {
    kOutboundLinkClosed = 3,     // the link's client, the connection
    kOutboundConnectDone = 4,    // the link's client (empty when the TCP connect failed), the connection
    kOutboundMessage = 7,        // the connection, the message
    kOutboundHttpReply = 8,      // the connection, the reply body
    kOutboundHttpError = 12,     // the connection, the "NetConnection.HTTP" status command
    kOutboundRequestFailed = 17, // the failed ZQHttpRequest, empty
};

// What a proxied stream asks of the stream layer when it is created on an outbound connection.
struct ZQProxyStreamArgs {
    ZQMBString name;
    uint32_t publisherStreamId = 0;
    uint32_t bufferTime = 0;
    int32_t start = -2;
    int32_t length = -1;
    bool zeroTimestamps = false;
    uint32_t timestampBase = 0;
    bool reset = true;
};

// What an outbound connection needs from the application instance whose script owns it: its name, its
// script's event queue and its stream proxy table. The instance layer implements it; the proxy
// operations default to "nothing taken" for instances that run without streams.
class ZQNetConnectionOwner : public ZQRefObject {
public:
    // "application/instance".
    virtual ZQString getFullName() = 0;
    // Queues an event for the instance's script; false when it has no script to run it.
    virtual bool postEvent(int type, const ZQRefObjectPtr& first, const ZQRefObjectPtr& second) = 0;

    // A message that arrived on the link: true when a proxied stream took it.
    virtual bool routeIncoming(const ZQRefObjectPtr& client, const ZQMsgPtr& message) {
        (void)client;
        (void)message;
        return false;
    }
    // The link is going: its proxied streams let go of it.
    virtual void removeProxyConnection(ZQNetConnection* connection, const ZQRefObjectPtr& client) {
        (void)connection;
        (void)client;
    }
    // The link's connect was answered: what the proxy table queued for it goes out.
    virtual void flushProxyPending(ZQNetConnection* connection, const ZQRefObjectPtr& client) {
        (void)connection;
        (void)client;
    }
    virtual bool proxySend(ZQNetConnection* connection, const ZQMsgPtr& message) {
        (void)connection;
        (void)message;
        return false;
    }
    virtual bool proxyCreateStream(ZQNetConnection* connection, const ZQProxyStreamArgs& args) {
        (void)connection;
        (void)args;
        return false;
    }
    virtual bool proxySetBufferTime(ZQNetConnection* connection, const ZQRefObjectPtr& client, uint32_t streamId,
                                    uint32_t ms) {
        (void)connection;
        (void)client;
        (void)streamId;
        (void)ms;
        return false;
    }
    virtual bool proxyDeleteStream(ZQNetConnection* connection, uint32_t streamId) {
        (void)connection;
        (void)streamId;
        return false;
    }
};

using ZQNetConnectionOwnerPtr = ZQRefPtr<ZQNetConnectionOwner>;
