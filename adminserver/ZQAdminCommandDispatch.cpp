#include "adminserver/ZQAdminCommandDispatch.h"

#include "ZQMessageIds.h"
#include "adminserver/ZQAdminConfigLookup.h"
#include "adminserver/ZQAdminLogin.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "foundation/ZQLogger.h"
#include "net/ZQAmfCommand.h"
#include "platform/PlatformService.h"
#include "server/admin/ZQAdminCommandTable.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <thread>

namespace {

// Sorted without case, searched the same way.
const char* const kWhitelist[] = {
    "@getClientID",
    "addAdmin",
    "addApp",
    "changePswd",
    "gc",
    "getActiveInstances",
    "getAdminContext",
    "getApps",
    "getAppStats",
    "getConfig",
    "getInstanceStats",
    "getIOStats",
    "getLiveStreams",
    "getLiveStreamStats",
    "getMsgCacheStats",
    "getNetStreams",
    "getNetStreamStats",
    "getScriptStats",
    "getServerStats",
    "getSharedObjects",
    "getSharedObjectStats",
    "getUsers",
    "getUserStats",
    "ping",
    "reloadApp",
    "removeAdmin",
    "removeApp",
    "restartVHost",
    "setConfig",
    "startServer",
    "startVHost",
    "stopServer",
    "stopVHost",
    "unloadApp",
};

const char* const kLocalCommands[] = {"startServer",  "@getClientID", "getAdminContext",
                                      "restartVHost", "startVHost",   "stopVHost"};

bool lessIgnoreCase(const char* a, const char* b) {
    return strcasecmp(a, b) < 0;
}

const char* commandName(const ZQAmfCommand& request) {
    const char* name = request.name.type() == ZQAmfValue::String ? request.name.getString() : nullptr;
    return name ? name : "";
}

ZQAmfValue stringValue(const ZQString& text) {
    ZQAmfValue value;
    value.setString(text.toUtf8().c_str());
    return value;
}

int32_t transactionNumber(const ZQAmfCommand& request) {
    double id = request.transactionId.toNumber();
    return (id >= -2147483648.0 && id <= 2147483647.0) ? static_cast<int32_t>(id) : -1;
}

// The platform's service manager.
class PlatformServiceControl : public ZQAdminServiceControl {
public:
    bool open(const std::string& service) override {
        platform::ServiceConfig config;
        return platform::openServiceManager() && platform::queryServiceConfig(service, config);
    }
    bool queryState(const std::string& service, uint32_t& state) override {
        platform::ServiceStatus status;
        if (!platform::queryServiceStatus(service, status))
            return false;
        state = status.currentState;
        return true;
    }
    bool stop(const std::string& service) override {
        platform::ServiceStatus status;
        return platform::controlService(service, platform::kServiceControlStop, status);
    }
    bool start(const std::string& service, uint32_t& error) override {
        if (platform::startService(service))
            return true;
        error = platform::serviceLastError();
        return false;
    }
    void sleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Marks the links of one main-server service, or of one virtual host, to reconnect when the main server
// drops them. The flag is atomic and the names it tests are fixed at login, so no link's lock is taken:
// two administrators marking each other's links at once never wait on each other.
class ZQServiceRestartMarker : public ZQAdminClientVisitor {
public:
    ZQServiceRestartMarker(const ZQString& service, uint8_t flag) : service_(service), flag_(flag) {}
    void visit(const ZQAdminServerLinkPtr& link) override {
        ZQAdminClientPtr client = link->getClient();
        if (client && client->getServiceName().equalsIgnoreCase(service_))
            link->reconnectOnLoss = flag_;
    }

private:
    ZQString service_;
    uint8_t flag_;
};

class ZQVHostRestartMarker : public ZQAdminClientVisitor {
public:
    ZQVHostRestartMarker(const ZQString& adaptor, const ZQString& vhost, uint8_t flag)
        : adaptor_(adaptor), vhost_(vhost), flag_(flag) {}
    void visit(const ZQAdminServerLinkPtr& link) override {
        ZQAdminClientPtr client = link->getClient();
        if (client && client->getAdaptorName().equalsIgnoreCase(adaptor_) &&
            client->getVHostName().equalsIgnoreCase(vhost_))
            link->reconnectOnLoss = flag_;
    }

private:
    ZQString adaptor_;
    ZQString vhost_;
    uint8_t flag_;
};

void markVHost(ZQAdminAdaptor& adaptor, const ZQString& adaptorName, const ZQString& vhost, uint8_t flag) {
    ZQVHostRestartMarker marker(adaptorName, vhost, flag);
    adaptor.links.forEach(marker);
}

bool isOwnTarget(const ZQAdminClientPtr& client, const ZQString& adaptor, const ZQString& vhost) {
    return client->getAdaptorName().equalsIgnoreCase(adaptor) && client->getVHostName().equalsIgnoreCase(vhost);
}

// A virtual-host administrator acts only on its own virtual host.
void checkScope(const ZQAdminClientPtr& client, const ZQString& adaptor, const ZQString& vhost) {
    if (!client->getAdminType().equalsIgnoreCase(u"server") && !isOwnTarget(client, adaptor, vhost))
        throw ZQInvalidAdminPriv();
}

ZQString printable(const char* text) {
    ZQString in(text);
    ZQString out;
    for (int i = 0; i < in.length(); ++i) {
        char16_t c = in.charAt(i);
        out += (c < 0x20 || c == 0x7f) ? char16_t(u'?') : c;
    }
    return out;
}

} // namespace

void installAdminLogic() {
    ZQAdminAdaptor::setLogic(std::make_shared<ZQAdminCommandDispatch>());
}

ZQAdminCommandDispatch::ZQAdminCommandDispatch(std::shared_ptr<ZQAdminServiceControl> control)
    : control_(control ? std::move(control) : std::make_shared<PlatformServiceControl>()) {}

ZQAdminCommandDispatch::~ZQAdminCommandDispatch() = default;

bool ZQAdminCommandDispatch::getAdminServerAddress(ZQString& host, uint32_t& port) {
    return ZQAdminConfigLookup::getAdminServerAddress(host, port);
}

bool ZQAdminCommandDispatch::getLoginTimeoutMs(uint32_t& ms) {
    return ZQAdminConfigLookup::getLoginTimeoutMs(ms);
}

bool ZQAdminCommandDispatch::isWhitelisted(const char* name) {
    if (!name)
        return false;
    return std::binary_search(std::begin(kWhitelist), std::end(kWhitelist), name, lessIgnoreCase);
}

bool ZQAdminCommandDispatch::isLocalCommand(const char* name) {
    if (!name)
        return false;
    for (const char* local : kLocalCommands) {
        if (strcasecmp(local, name) == 0)
            return true;
    }
    return false;
}

bool ZQAdminCommandDispatch::isLogStreamName(const char* name) {
    if (!name)
        return false;
    return strcasecmp(name, "logs/system") == 0 || strcasecmp(name, "logs/access") == 0 ||
           std::strncmp(name, "logs/application/", 17) == 0;
}

void ZQAdminCommandDispatch::parseVHostTarget(const ZQAmfValue& argument, ZQString& adaptor, ZQString& vhost) {
    if (argument.type() != ZQAmfValue::String || !argument.getString())
        return;
    ZQString text(ZQMBString(argument.getString(), argument.stringLength()).c_str());
    int slash = text.find(u'/');
    if (slash < 0) {
        vhost = text;
        return;
    }
    ZQString before = text.left(slash);
    ZQString after = text.substring(slash + 1);
    if (!before.isEmpty())
        adaptor = before;
    if (!after.isEmpty())
        vhost = after;
}

bool ZQAdminCommandDispatch::forward(const ZQAdminServerLinkPtr& link, const ZQMsgPtr& message) {
    if (!link)
        return false;
    ZQAdminClientPtr server = link->getServerClient();
    return server && server->send(message);
}

bool ZQAdminCommandDispatch::send(const ZQAdminClientPtr& client, const ZQMsgPtr& reply) {
    return reply && client->send(reply);
}

ZQMsgPtr ZQAdminCommandDispatch::makeCommandError(const ZQAmfValue& transactionId, const char* insert,
                                                  uint32_t descriptionId) {
    ZQAmfCommand reply;
    reply.setResult();
    reply.setTransactionId(transactionId);
    ZQAmfValue status;
    ZQAmfObject* object = makeAdminStatus(status, true, ZQ_MSG_NETCONNECTION_CALL_SUCCESS, nullptr);
    setAdminError(insert, ZQ_MSG_NETCONNECTION_ADMIN_COMMANDFAILED, descriptionId, object);
    reply.addArg(status);
    return reply.toMessage();
}

ZQMsgPtr ZQAdminCommandDispatch::makeSuccess(const ZQAmfValue& transactionId, const ZQAmfValue* data) {
    ZQAmfCommand reply;
    reply.setResult();
    reply.setTransactionId(transactionId);
    ZQAmfValue status;
    ZQAmfObject* object = makeAdminStatus(status, true, ZQ_MSG_NETCONNECTION_CALL_SUCCESS, nullptr);
    if (data)
        object->append("data", *data);
    reply.addArg(status);
    return reply.toMessage();
}

ZQMsgPtr ZQAdminCommandDispatch::makeClientId(const ZQAmfValue& transactionId, double id) {
    ZQAmfCommand reply;
    reply.setResult();
    reply.setTransactionId(transactionId);
    ZQAmfValue number;
    number.setNumber(id);
    reply.addArg(number);
    return reply.toMessage();
}

ZQMsgPtr ZQAdminCommandDispatch::makeLoginAccepted(const ZQAmfValue& transactionId) {
    ZQAmfCommand reply;
    reply.setResult();
    reply.setTransactionId(transactionId);
    ZQString text = ZQEventMessage(ZQSeverityInfo, ZQ_CAT_ADMIN, ZQ_MSG_CONNECTION_SUCCEEDED).getText();
    reply.setStatus("status", "NetConnection.Connect.Success", text.toUtf8().c_str(), nullptr);
    return reply.toMessage();
}

ZQMsgPtr ZQAdminCommandDispatch::makeLoginRefused(const ZQAmfValue& transactionId, const ZQString& text) {
    ZQAmfCommand reply;
    reply.setError();
    reply.setTransactionId(transactionId);
    reply.setStatus("error", "NetConnection.Connect.Rejected", text.toUtf8().c_str(), nullptr);
    return reply.toMessage();
}

bool ZQAdminCommandDispatch::replyCommandError(const ZQAdminClientPtr& client, const ZQAmfCommand& request,
                                               const char* insert, uint32_t descriptionId) {
    send(client, makeCommandError(request.transactionId, insert, descriptionId));
    return true;
}

void ZQAdminCommandDispatch::acceptLogin(const ZQAdminClientPtr& client, const ZQAmfValue& transactionId) {
    {
        ZQLockGuard guard(client->lock());
        client->setState(ZQAdminClient::kLoggedIn);
    }
    send(client, makeLoginAccepted(transactionId));
}

void ZQAdminCommandDispatch::rejectLogin(const ZQAdminClientPtr& client, const ZQAmfValue& transactionId,
                                         const ZQString& text) {
    {
        ZQLockGuard guard(client->lock());
        client->setState(ZQAdminClient::kRefused);
    }
    send(client, makeLoginRefused(transactionId, text));
}

bool ZQAdminCommandDispatch::dispatch(ZQAdminAdaptor& adaptor, const ZQAdminClientPtr& client,
                                      const ZQMsgPtr& message) {
    uint16_t state;
    {
        ZQLockGuard guard(client->lock());
        state = client->getState();
    }
    if (state == ZQAdminClient::kNew)
        return ZQAdminLogin::login(*this, adaptor, client, message);
    if (state != ZQAdminClient::kLoggedIn)
        return false;
    ZQAdminServerLinkPtr link = adaptor.links.find(client);
    if (!link) {
        client->close();
        return false;
    }
    if (!message || message->type() != 20)
        return false;
    ZQAmfCommand request(message);
    const char* name = commandName(request);
    switch (request.code) {
    case ZQAmfCommand::kOther:
        break;
    case ZQAmfCommand::kCloseStream:
    case ZQAmfCommand::kCreateStream:
    case ZQAmfCommand::kDeleteStream:
        return forward(link, message);
    case ZQAmfCommand::kPlay: {
        const ZQAmfValue& stream = request.arg(0);
        if (stream.type() != ZQAmfValue::String || !stream.getString())
            return replyCommandError(client, request, name, ZQ_MSG_INVALID_PARAMETERS_METHOD);
        if (isLogStreamName(stream.getString()))
            return forward(link, message);
        return replyCommandError(client, request, stream.getString(), ZQ_MSG_INVALID_STREAM_NAME);
    }
    default:
        return replyCommandError(client, request, name, ZQ_MSG_INVALID_ADMIN_COMMAND);
    }

    if (!isWhitelisted(name))
        return replyCommandError(client, request, name, ZQ_MSG_INVALID_ADMIN_COMMAND);
    if (!isLocalCommand(name))
        return forward(link, message);
    try {
        if (strcasecmp(name, "startServer") == 0)
            return startServer(adaptor, link, client, request);
        if (strcasecmp(name, "@getClientID") == 0)
            return getClientId(client, request);
        if (strcasecmp(name, "getAdminContext") == 0)
            return getAdminContext(client, link, request);
        if (strcasecmp(name, "restartVHost") == 0)
            return restartVHost(adaptor, link, client, request, message);
        if (strcasecmp(name, "startVHost") == 0)
            return startVHost(link, client, request, message);
        return stopVHost(link, client, request, message);
    } catch (const ZQInvalidAdminPriv&) {
        ZQLogger::instance()->report(
            ZQErrorMessage(ZQ_CAT_ADMIN, ZQ_MSG_INSUFFICIENT_ADMIN_PRIVILEGES, printable(name)));
        return replyCommandError(client, request, name, ZQ_MSG_INSUFFICIENT_ADMIN_PRIVILEGES);
    } catch (...) {
        // The main server knows every whitelisted command; when the local answer breaks, it answers.
        return forward(link, message);
    }
}

bool ZQAdminCommandDispatch::waitForServiceState(const std::string& service, uint32_t wanted, uint32_t polls) {
    uint32_t state = 0;
    if (!control_->queryState(service, state))
        return false;
    for (uint32_t i = 0; i < polls; ++i) {
        if (state == wanted)
            return true;
        control_->sleepMs(1000);
        if (!control_->queryState(service, state))
            return false;
    }
    return false;
}

bool ZQAdminCommandDispatch::startServer(ZQAdminAdaptor& adaptor, const ZQAdminServerLinkPtr& link,
                                         const ZQAdminClientPtr& client, const ZQAmfCommand& request) {
    ZQLockGuard guard(link->lock());
    const char* name = commandName(request);
    if (!client->getAdminType().equalsIgnoreCase(u"server"))
        throw ZQInvalidAdminPriv();
    bool restart = false;
    if (!request.args.empty()) {
        const ZQAmfValue& word = request.arg(0);
        if (word.type() != ZQAmfValue::String || !word.getString() || strcasecmp(word.getString(), "restart") != 0)
            return replyCommandError(client, request, name, ZQ_MSG_INVALID_PARAMETERS_METHOD) && false;
        restart = true;
    }
    ZQString serviceName = client->getServiceName();
    if (serviceName.isEmpty())
        serviceName = ZQAdminConfigLookup::kDefaultServiceName;
    std::string service(serviceName.toUtf8().c_str());
    if (!control_->open(service))
        return replyCommandError(client, request, name, ZQ_MSG_FAILED_START_SERVER) && false;

    bool ok = true;
    bool restarted = false;
    uint32_t state = 0;
    if (restart && control_->queryState(service, state) && state == platform::kServiceRunning) {
        ZQServiceRestartMarker mark(serviceName, 1);
        adaptor.links.forEach(mark);
        if (!control_->stop(service) || !waitForServiceState(service, platform::kServiceStopped, kStopPolls)) {
            ZQServiceRestartMarker unmark(serviceName, 0);
            adaptor.links.forEach(unmark);
            ok = false;
        }
        restarted = ok;
    }
    if (ok) {
        uint32_t error = 0;
        if (control_->start(service, error))
            ok = waitForServiceState(service, platform::kServiceRunning, kStartPolls);
        else
            ok = error == platform::kErrorServiceAlreadyRunning;
    }
    if (!ok)
        return replyCommandError(client, request, name, ZQ_MSG_FAILED_START_SERVER) && false;

    ZQAdminClientPtr server = link->getServerClient();
    if (!restarted && (!server || server->getState() != ZQAdminClient::kLoggedIn)) {
        // After a restart the link reconnects by itself once the old main server drops it.
        link->restarting = 1;
        bool connected = false;
        for (int attempt = 0; attempt < kStartConnectAttempts && !connected; ++attempt)
            connected = link->connectAndWait();
        if (!connected)
            link->restarting = 0;
    }
    ZQAmfValue data;
    data.setString("success");
    send(client, makeSuccess(request.transactionId, &data));
    return true;
}

bool ZQAdminCommandDispatch::getClientId(const ZQAdminClientPtr& client, const ZQAmfCommand& request) {
    send(client, makeClientId(request.transactionId, double(client->id())));
    return true;
}

bool ZQAdminCommandDispatch::getAdminContext(const ZQAdminClientPtr& client, const ZQAdminServerLinkPtr& link,
                                             const ZQAmfCommand& request) {
    ZQAdminClientPtr server = link ? link->getServerClient() : ZQAdminClientPtr();
    bool connected = server && server->getState() == ZQAdminClient::kLoggedIn;
    ZQRefPtr<ZQAmfObject> context(new ZQAmfObject);
    context->append("admin_type", stringValue(client->getAdminType()));
    context->append("adaptor", stringValue(client->getAdaptorName()));
    context->append("vhost", stringValue(client->getVHostName()));
    context->append("connected", stringValue(connected ? ZQString(u"true") : ZQString(u"false")));
    ZQAmfValue data(context.get(), ZQAmfValue::Object);
    send(client, makeSuccess(request.transactionId, &data));
    return true;
}

bool ZQAdminCommandDispatch::restartVHost(ZQAdminAdaptor& adaptor, const ZQAdminServerLinkPtr& link,
                                          const ZQAdminClientPtr& client, const ZQAmfCommand& request,
                                          const ZQMsgPtr& message) {
    ZQLockGuard guard(link->lock());
    ZQString targetAdaptor = client->getAdaptorName();
    ZQString targetVHost = client->getVHostName();
    parseVHostTarget(request.arg(0), targetAdaptor, targetVHost);
    checkScope(client, targetAdaptor, targetVHost);

    link->restartReplyPending = 1;
    link->pendingTransactionId = transactionNumber(request);
    markVHost(adaptor, targetAdaptor, targetVHost, 1);
    bool forwarded = false;
    ZQAdminClientPtr server = link->getServerClient();
    if (server && server->getState() == ZQAdminClient::kLoggedIn) {
        forwarded = forward(link, message);
    } else if (server && isOwnTarget(client, targetAdaptor, targetVHost) && link->connectAndWait()) {
        markVHost(adaptor, targetAdaptor, targetVHost, 0);
        link->reconnectOnLoss = 1;
        forwarded = forward(link, message);
    }
    if (forwarded)
        return true;
    markVHost(adaptor, targetAdaptor, targetVHost, 0);
    link->restartReplyPending = 0;
    return replyCommandError(client, request, commandName(request), ZQ_MSG_FAILED_EXECUTE_ADMIN_COMMAND) && false;
}

bool ZQAdminCommandDispatch::startVHost(const ZQAdminServerLinkPtr& link, const ZQAdminClientPtr& client,
                                        const ZQAmfCommand& request, const ZQMsgPtr& message) {
    // No field of the link is touched here, and its lock is not held: connectAndWait leaves it only once
    // while it waits, and the answer it waits for needs it.
    ZQString targetAdaptor = client->getAdaptorName();
    ZQString targetVHost = client->getVHostName();
    parseVHostTarget(request.arg(0), targetAdaptor, targetVHost);
    checkScope(client, targetAdaptor, targetVHost);

    bool forwarded = false;
    ZQAdminClientPtr server = link->getServerClient();
    // A link whose first connect failed has no server client yet: it connects now all the same.
    if (server && server->getState() == ZQAdminClient::kLoggedIn)
        forwarded = forward(link, message);
    else if (isOwnTarget(client, targetAdaptor, targetVHost) && link->connectAndWait())
        forwarded = forward(link, message);
    if (forwarded)
        return true;
    return replyCommandError(client, request, commandName(request), ZQ_MSG_FAILED_EXECUTE_ADMIN_COMMAND) && false;
}

bool ZQAdminCommandDispatch::stopVHost(const ZQAdminServerLinkPtr& link, const ZQAdminClientPtr& client,
                                       const ZQAmfCommand& request, const ZQMsgPtr& message) {
    ZQLockGuard guard(link->lock());
    link->stopReplyPending = 1;
    link->pendingTransactionId = transactionNumber(request);
    if (forward(link, message))
        return true;
    link->stopReplyPending = 0;
    return replyCommandError(client, request, commandName(request), ZQ_MSG_FAILED_EXECUTE_ADMIN_COMMAND) && false;
}
