#include "server/ZQInstanceStreamProxy.h"

#include <chrono>
#include <thread>

#include "server/ZQAppInstance.h"
#include "server/ZQClient.h"
#include "server/ZQSharedObjectServices.h"

namespace {

// Deliveries the calling thread is inside of.
thread_local int t_depth = 0;

ZQClient* clientOf(const ZQRefObjectPtr& peer) {
    return dynamic_cast<ZQClient*>(peer.get());
}

} // namespace

ZQInstanceStreamProxy::ZQInstanceStreamProxy(ZQAppInstance* instance) : instance_(instance), table_(this) {}

ZQInstanceStreamProxy::~ZQInstanceStreamProxy() {
    detach();
}

void ZQInstanceStreamProxy::detach() {
    {
        ZQLockGuard guard(lock_);
        instance_ = nullptr;
    }
    // Deliveries under way finish before the instance may go; one on this very thread cannot be waited for.
    for (;;) {
        {
            ZQLockGuard guard(lock_);
            if (active_ <= t_depth)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    table_.clear();
}

bool ZQInstanceStreamProxy::sendToPeer(const ZQRefObjectPtr& peer, const ZQMsgPtr& message) {
    ZQClient* client = clientOf(peer);
    return client && message && client->sendMessage(message, -1, -1, 0);
}

bool ZQInstanceStreamProxy::sendBufferTime(const ZQRefObjectPtr& peer, uint32_t streamId, uint32_t ms) {
    ZQClient* client = clientOf(peer);
    return client && client->sendBufferTime(streamId, ms);
}

bool ZQInstanceStreamProxy::isPrivatePeer(const ZQRefObjectPtr& peer) {
    ZQClient* client = clientOf(peer);
    return client && client->internal;
}

template <class Call> bool ZQInstanceStreamProxy::withInstance(const Call& call) {
    ZQAppInstance* instance;
    {
        ZQLockGuard guard(lock_);
        instance = instance_;
        if (!instance)
            return false;
        ++active_;
    }
    ++t_depth;
    bool result = call(*instance);
    --t_depth;
    ZQLockGuard guard(lock_);
    --active_;
    return result;
}

bool ZQInstanceStreamProxy::deliverToInstance(const ZQRefObjectPtr&, const ZQMsgPtr& message) {
    // Without a client the message counts as the server's own, which is what lets it into the local
    // stream the table mapped it to.
    return message && withInstance([&](ZQAppInstance& instance) { return instance.onMessage(ZQClientPtr(), message); });
}

bool ZQInstanceStreamProxy::deliverSharedObject(const ZQRefObjectPtr& peer, const ZQMsgPtr& message) {
    return message &&
           withInstance([&](ZQAppInstance& instance) { return deliverRemoteSharedObject(instance, peer, message); });
}

void ZQInstanceStreamProxy::peerLost(const ZQRefObjectPtr& peer) {
    withInstance([&](ZQAppInstance& instance) {
        reportSharedObjectOwnerLost(instance, peer);
        return true;
    });
}
