#pragma once

#include <atomic>

#include "foundation/ZQLock.h"
#include "foundation/ZQString.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQLoginWatch.h"
#include "net/ZQProtocolAdaptor.h"
#include "server/ZQAdaptorHosts.h"
#include "server/ZQClient.h"
#include "server/ZQServerUnit.h"

#include <cstdint>
#include <memory>
#include <vector>

// One listening front of the server: a folder with its Adaptor.xml (listening addresses, access lists,
// I/O settings) and its virtual hosts. Every accepted connection becomes a ZQClient; every completed
// read is decoded and each message handed to the client's routing; bad input drops that client only.
class ZQAdaptor : public ZQProtocolAdaptor, public ZQServerUnit {
public:
    // Loads folder/Adaptor.xml; a file that cannot be loaded is reported and ends the process (-1).
    ZQAdaptor(const ZQString& name, int32_t number, const ZQString& folder);
    ~ZQAdaptor() override;

    // The maker the server uses for each adaptor folder.
    static std::unique_ptr<ZQServerUnit> makeUnit(const ZQString& name, int32_t number, const ZQString& folder);

    // The handlers of the two statistics commands the adaptor enters in each of its hosts.
    static void setStatsHandlers(ZQAdminHandler serverStats, ZQAdminHandler ioStats);

    bool disconnect(const ZQRefObjectPtr& client) override;
    bool readNext(const ZQRefObjectPtr& client) override;
    bool writeNext(const ZQRefObjectPtr& client) override;
    void onInput(const ZQRefObjectPtr& client, uint32_t bytes) override;
    void onSent(const ZQRefObjectPtr& client, uint32_t bytes) override;
    // A copy of the tree, so that the caller reads it without the adaptor's lock.
    void getConfig(ZQXmlElementPtr& out) override;
    bool start() override;
    bool stop() override;
    bool onAccept(ZQConnection* connection) override;
    bool onRegistered(ZQConnection*) override { return true; }
    bool onStop() override;
    void onListenerFailure() override;
    ZQHostNameLookup* hostCache() override;
    bool readListenAddresses() override;

    bool getConfigValue(const ZQClientPtr& client, const std::vector<ZQString>& path, ZQString& value);
    bool setConfigValue(const ZQClientPtr& client, const std::vector<ZQString>& path, const ZQString& value);
    // The same for the server's configuration paths that start with "Adaptor:<name>". A virtual-host
    // administrator reaches only its own virtual host through them.
    bool getConfigValue(const ZQAdminCaller& caller, const std::vector<ZQString>& steps, ZQString& out) override;
    bool setConfigValue(const ZQAdminCaller& caller, const std::vector<ZQString>& steps,
                        const ZQString& value) override;

    const ZQString& getName() const { return name(); }
    int32_t number() const { return number_; }
    ZQAdaptorHosts& hosts() { return *virtualHosts; }
    // Replaces the host list (before start); the adaptor owns it.
    void setHosts(std::unique_ptr<ZQAdaptorHosts> hosts) { virtualHosts = std::move(hosts); }
    uint32_t inputMessages();
    uint32_t sendCompletions();
    // How long a connection may take to finish the handshake and send its connect before it is closed
    // (Server/ResourceLimits/LoginTimeout, seconds; 0 none). Read at start; tests set it directly.
    void setLoginTimeoutMs(uint32_t ms) { loginTimeoutMs_ = ms; }
    // Connections accepted that have not yet been handed to a virtual host (and not gone).
    size_t clientsBeforeConnect() { return loginWatch_.watched(); }

private:
    void reportBadInput(ZQClient& client, const ZQMsgPtr& last, uint32_t bytes);

    // Counted by every completion thread.
    std::atomic<uint32_t> inputMessages_{0};
    std::atomic<uint32_t> sendCompletions_{0};
    // Administrators edit and save the tree while listeners, instances and other administrators read it.
    ZQLock configLock; // guards config (the tree and its file)
    ZQXmlElementPtr config;
    ZQString configPath;
    ZQString folder;
    int32_t number_;
    std::unique_ptr<ZQAdaptorHosts> virtualHosts;
    std::atomic<uint32_t> loginTimeoutMs_{ZQLoginWatch::kDefaultTimeoutMs};
    ZQLoginWatch loginWatch_;
};
