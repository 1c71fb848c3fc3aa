#pragma once

#include "foundation/ZQString.h"
#include "net/ZQMsgBuffer.h"
#include "server/ZQClient.h"
#include "server/admin/ZQAdminCommandTable.h"

#include <cstdint>
#include <memory>
#include <vector>

class ZQAdaptor;

// What an adaptor needs from its list of virtual hosts: starting and stopping them, keeping the clients
// between accept and connect, routing each received message (the connect handling), the host-side
// disconnect of a client, the hosts' administration tables and their configuration. The virtual-host
// list implements it; ZQWaitingClients stands in while there is none.
class ZQAdaptorHosts {
public:
    virtual ~ZQAdaptorHosts() = default;

    virtual bool startAll() = 0;
    virtual void stopAll() = 0;
    virtual void addWaitingClient(const ZQClientPtr& client) = 0;
    virtual void removeWaitingClient(const ZQClientPtr& client) = 0;
    // The client's message routing: the connect command first, then the messages of its instance. May
    // throw; the adaptor then drops the client.
    virtual void routeMessage(const ZQClientPtr& client, const ZQMsgPtr& message) = 0;
    // The disconnect handling of the running virtual host the client belongs to; true when there is
    // none to run.
    virtual bool disconnectClient(const ZQClientPtr& client) = 0;
    // The administration tables of every host, for the adaptor's own commands.
    virtual std::vector<ZQAdminCommandTable*> adminTables() = 0;
    // Names for reports: the host's name (empty when the client is not routed yet) and the full name
    // of the client's application instance ("Unknown" when it has none).
    virtual ZQString hostName(const ZQClientPtr& client) = 0;
    // The "VirtualHost:<name>" steps of configuration paths; false when no such host exists.
    virtual bool getConfigValue(const ZQString& host, const ZQClientPtr& client, const std::vector<ZQString>& path,
                                ZQString& value) = 0;
    virtual bool setConfigValue(const ZQString& host, const ZQClientPtr& client, const std::vector<ZQString>& path,
                                const ZQString& value) = 0;
};

// Makes the host list of an adaptor; installed by the module that owns virtual hosts.
using ZQAdaptorHostsFactory = std::unique_ptr<ZQAdaptorHosts> (*)(ZQAdaptor& adaptor, const ZQString& name,
                                                                  int32_t number, const ZQString& folder);
void setAdaptorHostsFactory(ZQAdaptorHostsFactory factory);

// Keeps accepted clients until they go; routes nothing, so a connect stays unanswered.
class ZQWaitingClients : public ZQAdaptorHosts {
public:
    bool startAll() override { return true; }
    // Drops every waiting client, so none outlives the adaptor's threads.
    void stopAll() override;
    void addWaitingClient(const ZQClientPtr& client) override;
    void removeWaitingClient(const ZQClientPtr& client) override;
    void routeMessage(const ZQClientPtr&, const ZQMsgPtr&) override {}
    bool disconnectClient(const ZQClientPtr&) override { return true; }
    std::vector<ZQAdminCommandTable*> adminTables() override { return {}; }
    ZQString hostName(const ZQClientPtr&) override { return ZQString(); }
    bool getConfigValue(const ZQString&, const ZQClientPtr&, const std::vector<ZQString>&, ZQString&) override {
        return false;
    }
    bool setConfigValue(const ZQString&, const ZQClientPtr&, const std::vector<ZQString>&, const ZQString&) override {
        return false;
    }
    size_t waiting();

private:
    ZQLock lock; // guards clients
    std::vector<ZQClientPtr> clients;
};
