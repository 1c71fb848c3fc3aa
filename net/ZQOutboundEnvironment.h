#pragma once

#include "foundation/ZQMBString.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "net/ZQNetConnectionOwner.h"

class ZQConnection;
class ZQServerConnector;

// What outbound connections need from the server around them: its connectors by scheme and the maker
// of a link's client. The server installs one at start (tests install their own); without one no
// outbound connection can start.
class ZQOutboundEnvironment {
public:
    virtual ~ZQOutboundEnvironment() = default;
    // The running connector of the scheme ("rtmp", "http"), compared without case; null when none.
    virtual ZQServerConnector* findConnector(const ZQMBString& scheme) = 0;
    // A new client over the connection (which it then owns and attaches itself to); the object also
    // implements ZQLinkClient. Empty when it cannot be made.
    virtual ZQRefObjectPtr makeLinkClient(ZQConnection* connection, const ZQNetConnectionOwnerPtr& owner) = 0;
    // The names the server reports for a link client in its error reports; empty when unknown.
    virtual ZQString clientAdaptorName(const ZQRefObjectPtr& client) {
        (void)client;
        return ZQString();
    }
    virtual ZQString clientVirtualHostName(const ZQRefObjectPtr& client) {
        (void)client;
        return ZQString();
    }
};

void setOutboundEnvironment(ZQOutboundEnvironment* environment);
ZQOutboundEnvironment* getOutboundEnvironment();
