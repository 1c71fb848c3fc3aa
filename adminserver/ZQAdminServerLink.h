#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "adminserver/ZQAdminClient.h"
#include "foundation/ZQCondition.h"
#include "foundation/ZQLock.h"
#include "foundation/ZQMBString.h"
#include "foundation/ZQRefObject.h"

class ZQConnection;
class ZQAdminServerLink;
using ZQAdminServerLinkPtr = ZQRefPtr<ZQAdminServerLink>;

// The pairing of one logged-in administrator's connection with its own connection to the main server.
class ZQAdminServerLink : public ZQRefObject {
public:
    // How long connectAndWait waits for the main server's answer to the link's connect.
    static constexpr uint32_t kConnectWaitMs = 3000;

    explicit ZQAdminServerLink(const ZQAdminClientPtr& client);
    ~ZQAdminServerLink() override;
    ZQAdminServerLink(const ZQAdminServerLink&) = delete;
    ZQAdminServerLink& operator=(const ZQAdminServerLink&) = delete;

    // Re-entrant; guards every field of the link. connectAndWait leaves it only once while it waits.
    ZQLock& lock() { return lock_; }

    // The administrator's connection; fixed for the link's life, read without the lock.
    ZQAdminClientPtr getClient();
    ZQAdminClientPtr getServerClient();
    // Makes the server client over a new connection, replacing (not closing) the old one.
    ZQAdminClientPtr setServerClient(ZQConnection* connection);

    // Splits scheme://host[:port]/path into urlHost, port (1935 when absent) and app.
    void setUrl(const ZQMBString& url);
    ZQMBString getUrl();
    ZQMBString getUrlHost();
    ZQMBString getApp();
    int32_t getPort();
    void setConnectHost(const ZQMBString& host);
    ZQMBString getConnectHost();
    void setQplUrl(const ZQMBString& qplUrl);
    ZQMBString getQplUrl();
    // The administrator's record (opaque here) and what the link announces as "admin": "server", "vhost",
    // or empty when no authenticated record stands behind the link (the property is then left out).
    void setUser(const ZQRefObjectPtr& record, const ZQMBString& adminType);
    ZQRefObjectPtr getUser();
    ZQMBString getUserAdminType();
    // The plain administrator name (no "service:adaptor/" prefix) and the password, UTF-8; the link's
    // connect forwards both so that the main server can verify them.
    void setCredentials(const ZQMBString& userName, const ZQMBString& password);
    ZQMBString getUserName();
    ZQMBString getPassword();

    // Hands a connect request to the "admin" connector; only now = true is used (on this thread).
    bool requestConnection(bool now);
    // Closes the old server client, connects anew and waits up to 3000 ms for the main server's answer;
    // true when it accepted or refused.
    bool connectAndWait();
    // Wakes connectAndWait when the answer belongs to the attempt it waits for.
    void signalConnected();
    // The owed "_result" of restartVHost / stopVHost, when its transaction id is still pending.
    bool sendRestartReply();
    bool sendStopReply();
    // Closes both connections and drops the one to the main server.
    bool close();

    // Link state the local commands and the connector share; all guarded by lock() except reconnectOnLoss,
    // which the markers set on other links without taking their locks (two administrators marking each
    // other's links at once must not wait on each other).
    std::atomic<uint8_t> reconnectOnLoss{0};
    uint8_t restartReplyPending = 0;
    uint8_t stopReplyPending = 0;
    int32_t pendingTransactionId = -1;
    uint8_t restarting = 0;
    uint32_t attemptCounter = 0;
    uint32_t awaitedAttempt = 0;

private:
    bool sendOwedReply();

    // The plain fields are read and written under the link's lock.
    template <typename T> T readLocked(const T& field) {
        ZQLockGuard guard(lock_);
        return field;
    }
    template <typename T> void writeLocked(T& field, const T& value) {
        ZQLockGuard guard(lock_);
        field = value;
    }

    ZQLock lock_;
    const ZQAdminClientPtr client_;
    ZQAdminClientPtr serverClient_;
    ZQMBString url_;
    ZQMBString urlHost_;
    ZQMBString connectHost_;
    int32_t port_ = 0;
    ZQMBString app_;
    ZQRefObjectPtr user_;
    ZQMBString userAdminType_;
    ZQMBString qplUrl_;
    ZQMBString userName_;
    ZQMBString password_;
    ZQCondition connectSignal_;
};

// What the admin connector carries from a link to the connection it makes: the link and the AMF0 encoding
// of the connect's extra arguments (user name and password).
class ZQAdminConnectRequest {
public:
    ZQAdminConnectRequest(const ZQAdminServerLinkPtr& link, std::vector<uint8_t> arguments);
    virtual ~ZQAdminConnectRequest();

    ZQAdminServerLinkPtr link;
    std::vector<uint8_t> arguments;
};

// Visits links (the restart markers of the local commands).
class ZQAdminClientVisitor {
public:
    virtual ~ZQAdminClientVisitor() = default;
    virtual void visit(const ZQAdminServerLinkPtr& link) = 0;
};

// A locked map from one end's client to its link.
class ZQAdminLinkMap {
public:
    ZQAdminLinkMap() = default;
    ~ZQAdminLinkMap();
    ZQAdminLinkMap(const ZQAdminLinkMap&) = delete;
    ZQAdminLinkMap& operator=(const ZQAdminLinkMap&) = delete;

    // Enters or replaces; false for an empty client or link.
    bool set(const ZQAdminClientPtr& client, const ZQAdminServerLinkPtr& link);
    ZQAdminServerLinkPtr find(const ZQAdminClientPtr& client);
    bool remove(const ZQAdminClientPtr& client);
    // Visits a snapshot taken under the lock, so logins and disconnects during the walk are harmless.
    void forEach(ZQAdminClientVisitor& visitor);
    size_t size();
    // Drops every entry and returns the links that were in it.
    std::vector<ZQAdminServerLinkPtr> takeAll();

private:
    ZQLock lock_;
    std::map<ZQAdminClient*, std::pair<ZQAdminClientPtr, ZQAdminServerLinkPtr>> links_;
};
