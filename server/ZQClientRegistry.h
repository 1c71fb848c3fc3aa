#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQMsgBuffer.h"
#include "server/ZQClient.h"

#include <cstdint>
#include <map>

// Called for each registered client, outside the registry's lock.
class ZQClientVisitor {
public:
    virtual ~ZQClientVisitor() = default;
    virtual void visit(ZQClientPtr* client) = 0;
};

// The clients one application instance has taken, keyed by client id. Enforces the connection limit
// on add and does the instance's periodic ping and close checks. Lock order: the registry's lock
// before a client's lock, never the other way.
class ZQClientRegistry {
public:
    ZQClientRegistry(ZQRefObjectPtr owner, const ZQXmlElementPtr& clientElement);
    ~ZQClientRegistry();
    ZQClientRegistry(const ZQClientRegistry&) = delete;
    ZQClientRegistry& operator=(const ZQClientRegistry&) = delete;

    // True, or throws ZQResourceLimitExceeded (0x8000046d) with the registry unchanged.
    bool add(const ZQClientPtr& client);
    bool remove(const ZQClientPtr& client);
    ZQClientPtr find(uint64_t clientId);
    bool broadcast(const ZQClientPtr& exceptClient, const ZQMsgPtr& message);
    void checkClients();
    void visit(ZQClientVisitor& visitor);

    size_t size();
    // The tick at which the registry last became empty; 0 while it holds clients.
    uint32_t idleSince();

private:
    ZQLock lock; // guards clients and idleSince_
    std::map<uint64_t, ZQClientPtr> clients;
    uint32_t idleSince_ = 0;
    ZQXmlElementPtr clientElement;
};
