#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "net/ZQNetConnectionOwner.h"
#include "server/ZQInstanceStreamProxy.h"

class ZQAppInstance;

// What an application instance shows the outbound connections of its script: its name, its script's
// event queue and its stream proxy table. A counted object of its own, because connections may outlive
// the instance; the instance detaches it before its script goes, and from then on every event is
// dropped and the proxy table is empty.
class ZQAppNetConnectionOwner : public ZQNetConnectionOwner {
public:
    ZQAppNetConnectionOwner(ZQAppInstance* instance, const ZQString& fullName);

    ZQString getFullName() override { return fullName_; }
    // Queued for the instance's script; false (dropped) when it has none or is gone.
    bool postEvent(int type, const ZQRefObjectPtr& first, const ZQRefObjectPtr& second) override;
    void detach();

    bool routeIncoming(const ZQRefObjectPtr& client, const ZQMsgPtr& message) override;
    void removeProxyConnection(ZQNetConnection* connection, const ZQRefObjectPtr& client) override;
    void flushProxyPending(ZQNetConnection* connection, const ZQRefObjectPtr& client) override;
    bool proxySend(ZQNetConnection* connection, const ZQMsgPtr& message) override;
    bool proxyCreateStream(ZQNetConnection* connection, const ZQProxyStreamArgs& args) override;
    bool proxySetBufferTime(ZQNetConnection* connection, const ZQRefObjectPtr& client, uint32_t streamId,
                            uint32_t ms) override;
    bool proxyDeleteStream(ZQNetConnection* connection, uint32_t streamId) override;

private:
    const ZQString fullName_;
    ZQLock lock_; // guards instance_
    ZQAppInstance* instance_;
    ZQInstanceStreamProxy proxies_;
};

using ZQAppNetConnectionOwnerPtr = ZQRefPtr<ZQAppNetConnectionOwner>;
