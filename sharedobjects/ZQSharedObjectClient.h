#pragma once

#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "net/ZQMsgBuffer.h"

// A user of shared objects that receives their messages: a connected client or a server that keeps a proxy
// copy. The server core implements it; the shared objects only send to it and compare identities.
class ZQSharedObjectClient : public ZQRefObject {
public:
    // Queues the message for the peer; false when it is no longer connected.
    virtual bool sendMessage(const ZQMsgPtr& message) = 0;
    // Whether the client's read or write access list covers the object name.
    virtual bool canRead(const ZQString& path) = 0;
    virtual bool canWrite(const ZQString& path) = 0;
};

using ZQSharedObjectClientPtr = ZQRefPtr<ZQSharedObjectClient>;
