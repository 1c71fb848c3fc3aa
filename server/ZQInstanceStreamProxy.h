#pragma once

#include "foundation/ZQLock.h"
#include "streams/ZQStreamProxyHost.h"
#include "streams/ZQStreamProxyTable.h"

class ZQAppInstance;

// An application instance's stream proxy table and what the table needs of the instance: its peer
// clients are the server clients of outbound links, and what the remote streams send enters the
// instance as the server's own messages. Once detached, nothing more reaches the instance.
class ZQInstanceStreamProxy : public ZQStreamProxyHost {
public:
    explicit ZQInstanceStreamProxy(ZQAppInstance* instance);
    ~ZQInstanceStreamProxy() override;
    ZQInstanceStreamProxy(const ZQInstanceStreamProxy&) = delete;
    ZQInstanceStreamProxy& operator=(const ZQInstanceStreamProxy&) = delete;

    ZQStreamProxyTable& table() { return table_; }
    // The instance is going: the table lets every connection go, and later messages are dropped.
    void detach();

    bool sendToPeer(const ZQRefObjectPtr& peer, const ZQMsgPtr& message) override;
    bool sendBufferTime(const ZQRefObjectPtr& peer, uint32_t streamId, uint32_t ms) override;
    bool isPrivatePeer(const ZQRefObjectPtr& peer) override;
    bool deliverToInstance(const ZQRefObjectPtr& peer, const ZQMsgPtr& message) override;
    bool deliverSharedObject(const ZQRefObjectPtr& peer, const ZQMsgPtr& message) override;
    void peerLost(const ZQRefObjectPtr& peer) override;

private:
    // Runs call with the instance unless it is detached; false then. The call runs without the lock: a
    // stream that ends in it may close its own connection, whose lock comes before ours elsewhere, so
    // detach waits for the calls under way instead.
    template <class Call> bool withInstance(const Call& call);

    ZQLock lock_; // guards instance_ and active_
    ZQAppInstance* instance_;
    int active_ = 0; // deliveries to the instance under way
    ZQStreamProxyTable table_;
};
