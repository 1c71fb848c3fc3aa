#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "adminserver/ZQAdminClient.h"
#include "adminserver/ZQAdminServerLink.h"
#include "foundation/ZQLock.h"
#include "foundation/ZQString.h"
#include "net/ZQLoginWatch.h"
#include "net/ZQProtocolAdaptor.h"

class ZQAdminAdaptor;

// The administration logic that runs on the adaptor's messages: the login, the command dispatch and the
// lookup of the listen address in the managed server's configuration. The program installs it before the
// server starts; the adaptor itself only does the network side.
class ZQAdminLogic {
public:
    virtual ~ZQAdminLogic() = default;
    // Every decoded message of an administrator's connection, one at a time per connection, in order.
    virtual bool dispatch(ZQAdminAdaptor& adaptor, const ZQAdminClientPtr& client, const ZQMsgPtr& message) = 0;
    // The listen address of Server/AdminServer/HostPort; false leaves host and port as given.
    virtual bool getAdminServerAddress(ZQString& host, uint32_t& port) = 0;
    // Server/ResourceLimits/LoginTimeout in milliseconds; false keeps the bound as it is.
    virtual bool getLoginTimeoutMs(uint32_t& ms) {
        (void)ms;
        return false;
    }
};

// The administration server's only listening endpoint, named "admin".
class ZQAdminAdaptor : public ZQProtocolAdaptor {
public:
    static constexpr uint32_t kDefaultPort = 1111;
    static constexpr uint32_t kDefaultMaxPendingLogins = 64;

    ZQAdminAdaptor();
    ~ZQAdminAdaptor() override;

    // Process-wide; the adaptor keeps a reference for its life.
    static void setLogic(std::shared_ptr<ZQAdminLogic> logic);
    static std::shared_ptr<ZQAdminLogic> logic();

    // The base's start, then the watch over connections that do not log in.
    bool start() override;
    bool stop() override;
    bool disconnect(const ZQRefObjectPtr& client) override;
    bool readNext(const ZQRefObjectPtr& client) override;
    bool writeNext(const ZQRefObjectPtr& client) override;
    void onInput(const ZQRefObjectPtr& client, uint32_t bytes) override;
    void onSent(const ZQRefObjectPtr& client, uint32_t bytes) override;
    void getConfig(ZQXmlElementPtr& out) override;
    bool onAccept(ZQConnection* connection) override;
    bool onRegistered(ZQConnection* connection) override;
    bool onStop() override;
    void onListenerFailure() override;
    ZQHostNameLookup* hostCache() override;
    bool readListenAddresses() override;

    // Hands one message to the installed logic; without logic the message is ignored.
    bool dispatch(const ZQAdminClientPtr& client, const ZQMsgPtr& message);

    // Administrator client -> its link; filled by the login, emptied when the administrator goes.
    ZQAdminLinkMap links;

    // Test support: the port the listener is bound to (useful after asking for port 0).
    uint16_t boundPort();
    // Connections accepted and not yet gone.
    size_t openClients();
    // How long a connection may stay without logging in before it is closed (30 s by default).
    static void setLoginTimeoutMs(uint32_t ms);
    // How many accepted connections may be waiting to log in at once (64 by default); more are closed.
    static void setMaxPendingLogins(uint32_t count);

private:
    struct Accepted {
        ZQAdminClientPtr client;
    };

    void forget(const ZQAdminClientPtr& client);

    std::shared_ptr<ZQAdminLogic> logic_;
    ZQLock clientsLock_; // guards clients_
    // Every accepted connection until it fails, so that a stop can close what is still open.
    std::map<ZQAdminClient*, Accepted> clients_;
    bool pendingFullLogged_ = false; // guarded by clientsLock_: the cap's refusal was logged this burst
    // Closes connections that have not logged in within the bound.
    ZQLoginWatch loginWatch_;
};
