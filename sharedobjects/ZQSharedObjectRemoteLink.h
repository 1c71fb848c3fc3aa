#pragma once

#include "net/ZQMsgBuffer.h"
#include "sharedobjects/ZQSharedObjectClient.h"

// The link of a proxy copy to the server that owns the object; the proxy machinery implements it.
class ZQSharedObjectRemoteLink {
public:
    virtual ~ZQSharedObjectRemoteLink() = default;
    // Sends a request to the owner; requester is null for the script's own changes.
    virtual void forwardRequest(const ZQMsgPtr& message, ZQSharedObjectClient* requester) = 0;
};
