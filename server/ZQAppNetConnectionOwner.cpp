#include "server/ZQAppNetConnectionOwner.h"

#include "server/ZQAppInstance.h"
#include "server/ZQInstanceServices.h"

ZQAppNetConnectionOwner::ZQAppNetConnectionOwner(ZQAppInstance* instance, const ZQString& fullName)
    : fullName_(fullName), instance_(instance), proxies_(instance) {}

bool ZQAppNetConnectionOwner::postEvent(int type, const ZQRefObjectPtr& first, const ZQRefObjectPtr& second) {
    // Held while the event is queued: the instance cannot drop its script under it.
    ZQLockGuard guard(lock_);
    ZQScriptService* script = instance_ ? instance_->script() : nullptr;
    return script && script->postEvent(type, first, second);
}

void ZQAppNetConnectionOwner::detach() {
    {
        ZQLockGuard guard(lock_);
        instance_ = nullptr;
    }
    // Outside the lock: the table takes connection locks, and a connection may be posting an event.
    proxies_.detach();
}

bool ZQAppNetConnectionOwner::routeIncoming(const ZQRefObjectPtr& client, const ZQMsgPtr& message) {
    return proxies_.table().routeIncoming(client, message);
}

void ZQAppNetConnectionOwner::removeProxyConnection(ZQNetConnection* connection, const ZQRefObjectPtr& client) {
    proxies_.table().removeConnection(connection, client);
}

void ZQAppNetConnectionOwner::flushProxyPending(ZQNetConnection* connection, const ZQRefObjectPtr& client) {
    proxies_.table().flushPending(connection, client);
}

bool ZQAppNetConnectionOwner::proxySend(ZQNetConnection* connection, const ZQMsgPtr& message) {
    return proxies_.table().send(connection, message);
}

bool ZQAppNetConnectionOwner::proxyCreateStream(ZQNetConnection* connection, const ZQProxyStreamArgs& args) {
    return proxies_.table().createStream(connection, args);
}

bool ZQAppNetConnectionOwner::proxySetBufferTime(ZQNetConnection*, const ZQRefObjectPtr& client, uint32_t streamId,
                                                 uint32_t ms) {
    return proxies_.table().setBufferTime(client, int32_t(streamId), ms);
}

bool ZQAppNetConnectionOwner::proxyDeleteStream(ZQNetConnection* connection, uint32_t streamId) {
    return proxies_.table().deleteStream(connection, int32_t(streamId));
}
