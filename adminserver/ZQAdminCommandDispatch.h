#pragma once

// Every message of an administrator's connection: before login it goes to the login; afterwards each
// AMF0 command is answered here (six local commands), forwarded unchanged to the main server over the
// administrator's link (whitelisted commands, and the stream commands that play log streams), or refused.

#include "adminserver/ZQAdminAdaptor.h"
#include "adminserver/ZQAdminClient.h"
#include "adminserver/ZQAdminServerLink.h"
#include "foundation/ZQString.h"
#include "net/ZQAmfValue.h"
#include "net/ZQMsgBuffer.h"

#include <cstdint>
#include <memory>
#include <string>

class ZQAmfCommand;

// The service manager as startServer uses it; replaced in tests.
class ZQAdminServiceControl {
public:
    virtual ~ZQAdminServiceControl() = default;
    // Whether the manager and the service can be opened.
    virtual bool open(const std::string& service) = 0;
    // The current state (platform::kServiceRunning, ...); false when it cannot be queried.
    virtual bool queryState(const std::string& service, uint32_t& state) = 0;
    virtual bool stop(const std::string& service) = 0;
    // False with the Win32 error in error.
    virtual bool start(const std::string& service, uint32_t& error) = 0;
    // Waits between two polls of the service's state.
    virtual void sleepMs(uint32_t ms) = 0;
};

class ZQAdminCommandDispatch : public ZQAdminLogic {
public:
    // Polls of a second each: a stop may take 130 s, a start 30 s.
    static constexpr uint32_t kStopPolls = 130;
    static constexpr uint32_t kStartPolls = 30;
    // Attempts to reach the main server after a start that was not a restart.
    static constexpr int kStartConnectAttempts = 6;

    // Without a control the platform's service manager is used.
    explicit ZQAdminCommandDispatch(std::shared_ptr<ZQAdminServiceControl> control = nullptr);
    ~ZQAdminCommandDispatch() override;

    bool dispatch(ZQAdminAdaptor& adaptor, const ZQAdminClientPtr& client, const ZQMsgPtr& message) override;
    bool getAdminServerAddress(ZQString& host, uint32_t& port) override;
    bool getLoginTimeoutMs(uint32_t& ms) override;

    // The whitelist (names compared without case).
    static bool isWhitelisted(const char* name);
    // The six commands answered here.
    static bool isLocalCommand(const char* name);
    // "logs/system", "logs/access" (any case) or "logs/application/..." (exact prefix).
    static bool isLogStreamName(const char* name);
    // The restartVHost/startVHost target: the administrator's own adaptor and virtual host, changed by a
    // string argument "adaptor/vhost", "/vhost", "adaptor/" or "vhost".
    static void parseVHostTarget(const ZQAmfValue& argument, ZQString& adaptor, ZQString& vhost);

    // Replies, all "_result"/"_error" commands on stream 0.
    static ZQMsgPtr makeCommandError(const ZQAmfValue& transactionId, const char* insert, uint32_t descriptionId);
    static ZQMsgPtr makeSuccess(const ZQAmfValue& transactionId, const ZQAmfValue* data);
    static ZQMsgPtr makeClientId(const ZQAmfValue& transactionId, double id);
    static ZQMsgPtr makeLoginAccepted(const ZQAmfValue& transactionId);
    static ZQMsgPtr makeLoginRefused(const ZQAmfValue& transactionId, const ZQString& text);

    // Queues the message unchanged on the link's server client; false without one or when it refuses.
    virtual bool forward(const ZQAdminServerLinkPtr& link, const ZQMsgPtr& message);
    // Queues a reply on the administrator's connection.
    virtual bool send(const ZQAdminClientPtr& client, const ZQMsgPtr& reply);

    bool replyCommandError(const ZQAdminClientPtr& client, const ZQAmfCommand& request, const char* insert,
                           uint32_t descriptionId);
    // State 2 then the accept reply; state 4 then the refusal (the connection closes once it is written).
    void acceptLogin(const ZQAdminClientPtr& client, const ZQAmfValue& transactionId);
    void rejectLogin(const ZQAdminClientPtr& client, const ZQAmfValue& transactionId, const ZQString& text);

    // The local commands.
    bool startServer(ZQAdminAdaptor& adaptor, const ZQAdminServerLinkPtr& link, const ZQAdminClientPtr& client,
                     const ZQAmfCommand& request);
    bool getClientId(const ZQAdminClientPtr& client, const ZQAmfCommand& request);
    bool getAdminContext(const ZQAdminClientPtr& client, const ZQAdminServerLinkPtr& link, const ZQAmfCommand& request);
    bool restartVHost(ZQAdminAdaptor& adaptor, const ZQAdminServerLinkPtr& link, const ZQAdminClientPtr& client,
                      const ZQAmfCommand& request, const ZQMsgPtr& message);
    bool startVHost(const ZQAdminServerLinkPtr& link, const ZQAdminClientPtr& client, const ZQAmfCommand& request,
                    const ZQMsgPtr& message);
    bool stopVHost(const ZQAdminServerLinkPtr& link, const ZQAdminClientPtr& client, const ZQAmfCommand& request,
                   const ZQMsgPtr& message);

    // Polls the service's state once a second up to polls times; true once it is the wanted one.
    bool waitForServiceState(const std::string& service, uint32_t wanted, uint32_t polls);

private:
    std::shared_ptr<ZQAdminServiceControl> control_;
};

// Installs the dispatch above as the administration adaptor's logic.
void installAdminLogic();
