#include "server/ZQClientRegistry.h"

#include "ZQMessageIds.h"
#include "foundation/ZQException.h"
#include "foundation/ZQTime.h"

#include <vector>

namespace {

// The limits a client of a normal application counts against; empty for the "admin" application,
// whose connections are neither limited nor counted, and for a client without an instance.
ZQResourceLimitsPtr countedLimits(const ZQClientPtr& client) {
    ZQClientOwnerPtr instance = client->getInstance();
    if (!instance || instance->isAdminInstance())
        return ZQResourceLimitsPtr();
    return instance->getResourceLimits();
}

} // namespace

ZQClientRegistry::ZQClientRegistry(ZQRefObjectPtr, const ZQXmlElementPtr& element) : clientElement(element) {
    if (clientElement)
        clientElement->setChangeCallback(nullptr, nullptr);
}

ZQClientRegistry::~ZQClientRegistry() {
    clientElement = nullptr;
    ZQLockGuard guard(lock);
    clients.clear();
}

bool ZQClientRegistry::add(const ZQClientPtr& client) {
    if (!client)
        return false;
    ZQLockGuard guard(lock);
    if (ZQResourceLimitsPtr limits = countedLimits(client)) {
        int32_t max = limits->getMaxConnections();
        if (max != -1 && limits->getConnectionCount() >= max)
            throw ZQResourceLimitExceeded(ZQ_MSG_LIMIT_REJECT_CONNECTION);
        limits->addConnection();
    }
    // Only an admitted client ends the idle time: a refused one must not keep an empty instance alive.
    idleSince_ = 0;
    client->readBandwidthSettings(clientElement);
    client->raiseOutputChunkSize();
    clients[client->getId()] = client;
    return true;
}

bool ZQClientRegistry::remove(const ZQClientPtr& client) {
    if (!client)
        return false;
    ZQLockGuard guard(lock);
    auto found = clients.find(client->getId());
    if (found == clients.end() || found->second.get() != client.get())
        return false;
    if (ZQResourceLimitsPtr limits = countedLimits(client))
        limits->removeConnections(1);
    clients.erase(found);
    if (clients.empty())
        idleSince_ = currentTickMs() == 0 ? 1 : currentTickMs();
    return true;
}

ZQClientPtr ZQClientRegistry::find(uint64_t clientId) {
    ZQLockGuard guard(lock);
    auto found = clients.find(clientId);
    return found == clients.end() ? ZQClientPtr() : found->second;
}

bool ZQClientRegistry::broadcast(const ZQClientPtr& exceptClient, const ZQMsgPtr& message) {
    ZQLockGuard guard(lock);
    for (auto& entry : clients)
        if (entry.second.get() != exceptClient.get())
            entry.second->sendMessage(message, -1, -1, 0);
    return true;
}

void ZQClientRegistry::checkClients() {
    ZQLockGuard guard(lock);
    for (auto& entry : clients) {
        ZQClient* client = entry.second.get();
        uint16_t state = client->getState();
        if (state == ZQClient::kCloseSent)
            client->disconnect();
        else if (state == ZQClient::kAccepted && client->isIdle())
            client->ping(ZQClient::kPingTimeoutMs, true);
    }
}

void ZQClientRegistry::visit(ZQClientVisitor& visitor) {
    std::vector<ZQClientPtr> copies;
    {
        ZQLockGuard guard(lock);
        copies.reserve(clients.size());
        for (auto& entry : clients)
            copies.push_back(entry.second);
    }
    for (ZQClientPtr& client : copies)
        visitor.visit(&client);
}

size_t ZQClientRegistry::size() {
    ZQLockGuard guard(lock);
    return clients.size();
}

uint32_t ZQClientRegistry::idleSince() {
    ZQLockGuard guard(lock);
    return idleSince_;
}
