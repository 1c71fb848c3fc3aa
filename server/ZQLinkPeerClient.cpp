#include "server/ZQLinkPeerClient.h"

ZQLinkPeerClient::ZQLinkPeerClient(ZQConnection* connection, const ZQNetConnectionOwnerPtr& owner)
    : ZQClient(connection) {
    // The peer of an outbound link is the server's own: never a script client, and the statuses of its
    // remote streams go to the instance.
    internal = 1;
    if (owner)
        setName(owner->getFullName());
}

void ZQLinkPeerClient::armDisconnect() {
    ZQLockGuard guard(lock());
    disconnectPending = 1;
}

bool ZQLinkPeerClient::takeDisconnectPending() {
    ZQLockGuard guard(lock());
    bool pending = disconnectPending != 0;
    disconnectPending = 0;
    return pending;
}
