#pragma once

#include <cstdint>

#include "foundation/ZQRefObject.h"
#include "net/ZQMsgBuffer.h"
#include "net/ZQNetConnection.h"

// What the stream proxy table needs of the application instance around it and of the peer clients of its
// outbound connections. The server's instance implements it; a peer client is the counted object that
// ZQNetConnection::getClient gives, compared by identity.
class ZQStreamProxyHost {
public:
    virtual ~ZQStreamProxyHost() = default;

    // The connection's peer client (empty until its link is made) and whether its connect was accepted.
    virtual ZQRefObjectPtr peerClient(ZQNetConnection* connection) { return connection->getClient(); }
    virtual bool isConnected(ZQNetConnection* connection) { return connection->isConnected(); }

    // Sends a message on the peer client with the stream id and timestamp it carries.
    virtual bool sendToPeer(const ZQRefObjectPtr& peer, const ZQMsgPtr& message) = 0;
    // User-control event 3 (buffer time) for a stream id of the peer.
    virtual bool sendBufferTime(const ZQRefObjectPtr& peer, uint32_t streamId, uint32_t ms) = 0;
    // Statuses of remote streams played for a private peer go to the streams, never to the script.
    virtual bool isPrivatePeer(const ZQRefObjectPtr& peer) = 0;

    // A message of a remote stream, renumbered to the local stream it feeds, handed to the instance as a
    // message from the server itself (the table's record is what lets it into that stream).
    virtual bool deliverToInstance(const ZQRefObjectPtr& peer, const ZQMsgPtr& message) = 0;
    // A shared-object message from the remote server, for the proxy copies.
    virtual bool deliverSharedObject(const ZQRefObjectPtr& peer, const ZQMsgPtr& message) = 0;
    // The link of that peer closed: what else the instance keeps over it (shared-object copies) learns it.
    virtual void peerLost(const ZQRefObjectPtr& peer) { (void)peer; }
};
