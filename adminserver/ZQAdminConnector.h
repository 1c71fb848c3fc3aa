#pragma once

#include <cstdint>

#include "adminserver/ZQAdminClient.h"
#include "adminserver/ZQAdminServerLink.h"
#include "foundation/ZQLock.h"
#include "foundation/ZQMBString.h"
#include "net/ZQServerConnector.h"

// The administration server's only outgoing connector, named "admin": opens each administrator's link to
// the main server, sends the link's connect, relays the main server's messages to the administrator and
// handles the loss of the link (status, reconnection, owed answers).
class ZQAdminConnector : public ZQServerConnector {
public:
    // Reconnection attempts after a link marked for it is lost.
    static constexpr int kReconnectAttempts = 11;

    explicit ZQAdminConnector(const ZQXmlElementPtr& config);
    ~ZQAdminConnector() override;

    bool disconnect(const ZQRefObjectPtr& client) override;
    bool readNext(const ZQRefObjectPtr& client) override;
    bool writeNext(const ZQRefObjectPtr& client) override;
    void onInput(const ZQRefObjectPtr& client, uint32_t bytes) override;
    void onSent(const ZQRefObjectPtr& client, uint32_t bytes) override;
    bool start() override;
    bool stop() override;

    ZQRefObjectPtr& createClient(ZQRefObjectPtr& out, ZQConnection* connection, uintptr_t argument,
                                 bool connected) override;
    void onConnected(ZQConnection* connection, uintptr_t argument) override;
    void processRequest(const ZQConnectRequest& request) override;
    void dropRequest(const ZQConnectRequest& request) override;

    // Connects at once on the calling thread; takes over the request.
    bool processNow(const ZQMBString& host, int32_t port, ZQAdminConnectRequest* request);
    bool onMessage(const ZQAdminClientPtr& serverClient, const ZQMsgPtr& message);
    // One "onStatus" {level "status", code, description = text of id} to an administrator.
    static bool sendStatus(const ZQAdminClientPtr& client, uint32_t messageId, const char* code);

    // Server client -> its link.
    ZQAdminLinkMap links;

    // Test support: how long one TCP connect to the main server may take before it counts as failed.
    static void setConnectTimeoutSeconds(int32_t seconds);

private:
    bool started_ = false;
    ZQCommBridge* bridge_ = nullptr; // the connects of processNow; the base keeps its own for its thread
    // Held for the whole of a reconnection run; never the links map's lock, so that answers arriving
    // meanwhile still find their link.
    ZQLock reconnectLock_;
};
