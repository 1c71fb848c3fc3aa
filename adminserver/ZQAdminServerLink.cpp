#include "adminserver/ZQAdminServerLink.h"

#include "ZQMessageIds.h"
#include "adminserver/ZQAdminConnector.h"
#include "adminserver/ZQAdminServer.h"
#include "net/ZQAmfArchive.h"
#include "net/ZQAmfCommand.h"
#include "server/admin/ZQAdminCommandTable.h"

#include <chrono>

// --- Link.

ZQAdminServerLink::ZQAdminServerLink(const ZQAdminClientPtr& client) : client_(client) {}

ZQAdminServerLink::~ZQAdminServerLink() = default;

ZQAdminClientPtr ZQAdminServerLink::getClient() {
    // Fixed at construction, so the markers can read it on other links without taking their locks.
    return client_;
}

ZQAdminClientPtr ZQAdminServerLink::getServerClient() {
    return readLocked(serverClient_);
}

ZQAdminClientPtr ZQAdminServerLink::setServerClient(ZQConnection* connection) {
    ZQAdminClientPtr client(new ZQAdminClient(connection));
    ZQLockGuard guard(lock_);
    serverClient_ = client;
    return client;
}

void ZQAdminServerLink::setUrl(const ZQMBString& url) {
    ZQLockGuard guard(lock_);
    url_ = url;
    ZQMBString rest = url;
    int scheme = rest.find("://");
    if (scheme >= 0)
        rest = rest.substring(scheme + 3);
    ZQMBString portText;
    ZQMBString path;
    int slash = rest.find('/');
    if (slash >= 0) {
        ZQMBString hostPart = rest.left(slash);
        path = rest.substring(slash + 1);
        int colon = hostPart.find(':');
        if (colon >= 0) {
            portText = hostPart.substring(colon + 1);
            urlHost_ = hostPart.left(colon);
        } else {
            urlHost_ = hostPart;
        }
    } else {
        urlHost_ = "localhost";
        path = rest;
    }
    port_ = portText.isEmpty() ? 1935 : portText.toInt();
    app_ = path;
}

ZQMBString ZQAdminServerLink::getUrl() {
    return readLocked(url_);
}

ZQMBString ZQAdminServerLink::getUrlHost() {
    return readLocked(urlHost_);
}

ZQMBString ZQAdminServerLink::getApp() {
    return readLocked(app_);
}

int32_t ZQAdminServerLink::getPort() {
    return readLocked(port_);
}

void ZQAdminServerLink::setConnectHost(const ZQMBString& host) {
    writeLocked(connectHost_, host);
}

ZQMBString ZQAdminServerLink::getConnectHost() {
    return readLocked(connectHost_);
}

void ZQAdminServerLink::setQplUrl(const ZQMBString& qplUrl) {
    writeLocked(qplUrl_, qplUrl);
}

ZQMBString ZQAdminServerLink::getQplUrl() {
    return readLocked(qplUrl_);
}

void ZQAdminServerLink::setUser(const ZQRefObjectPtr& record, const ZQMBString& adminType) {
    ZQLockGuard guard(lock_);
    user_ = record;
    userAdminType_ = adminType;
}

ZQRefObjectPtr ZQAdminServerLink::getUser() {
    return readLocked(user_);
}

ZQMBString ZQAdminServerLink::getUserAdminType() {
    return readLocked(userAdminType_);
}

void ZQAdminServerLink::setCredentials(const ZQMBString& userName, const ZQMBString& password) {
    ZQLockGuard guard(lock_);
    userName_ = userName;
    password_ = password;
}

ZQMBString ZQAdminServerLink::getUserName() {
    return readLocked(userName_);
}

ZQMBString ZQAdminServerLink::getPassword() {
    return readLocked(password_);
}

bool ZQAdminServerLink::requestConnection(bool now) {
    ZQLockGuard guard(lock_);
    ZQAmfArchive arguments;
    ZQAmfValue value;
    value.setString(userName_.c_str());
    arguments.serialize(value, false);
    value.setString(password_.c_str());
    arguments.serialize(value, false);
    if (arguments.failed())
        return false;
    ZQAdminServer* server = ZQAdminServer::instance();
    ZQAdminConnector* connector = server ? server->findConnector(u"admin") : nullptr;
    if (!connector)
        return false;
    auto* request = new ZQAdminConnectRequest(
        ZQAdminServerLinkPtr(this), std::vector<uint8_t>(arguments.data(), arguments.data() + arguments.length()));
    if (now)
        return connector->processNow(connectHost_, port_, request);
    if (!connector->queueRequest(connectHost_, uint32_t(port_), reinterpret_cast<uintptr_t>(request))) {
        delete request;
        return false;
    }
    return true;
}

bool ZQAdminServerLink::connectAndWait() {
    ZQLockGuard guard(lock_);
    if (serverClient_) {
        serverClient_->close();
        serverClient_ = nullptr;
    }
    ++attemptCounter;
    if (!requestConnection(true))
        return false;
    awaitedAttempt = attemptCounter;
    auto answered = [this] {
        if (!serverClient_)
            return false;
        uint16_t state = serverClient_->getState();
        return state == ZQAdminClient::kLoggedIn || state == ZQAdminClient::kRefused;
    };
    // A wake-up may belong to a closed administrator rather than to an answer, so the state decides.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectWaitMs);
    while (!answered()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (connectSignal_.wait(lock_, unsigned(left.count())) != ZQCondition::kSignalled)
            break;
        ZQAdminClientPtr admin = client_;
        if (admin && admin->getState() == ZQAdminClient::kClosed)
            break;
    }
    awaitedAttempt = 0;
    return answered();
}

void ZQAdminServerLink::signalConnected() {
    ZQLockGuard guard(lock_);
    if (attemptCounter == awaitedAttempt)
        connectSignal_.signal();
}

bool ZQAdminServerLink::sendOwedReply() {
    if (pendingTransactionId == -1)
        return true;
    if (client_) {
        ZQAmfCommand reply;
        reply.setResult();
        ZQAmfValue id;
        id.setNumber(pendingTransactionId);
        reply.setTransactionId(id);
        reply.commandObject.setNull();
        ZQAmfValue status;
        makeAdminStatus(status, true, ZQ_MSG_NETCONNECTION_CALL_SUCCESS, nullptr);
        reply.addArg(status);
        ZQMsgPtr message = reply.toMessage();
        if (message)
            client_->send(message);
    }
    pendingTransactionId = -1;
    return true;
}

bool ZQAdminServerLink::sendRestartReply() {
    ZQLockGuard guard(lock_);
    sendOwedReply();
    restartReplyPending = 0;
    return true;
}

bool ZQAdminServerLink::sendStopReply() {
    ZQLockGuard guard(lock_);
    sendOwedReply();
    stopReplyPending = 0;
    return true;
}

bool ZQAdminServerLink::close() {
    ZQAdminClientPtr server;
    ZQAdminClientPtr admin;
    {
        ZQLockGuard guard(lock_);
        server = serverClient_;
        admin = client_;
        serverClient_ = nullptr;
    }
    if (server)
        server->close();
    if (admin)
        admin->close();
    return true;
}

// --- Connect request.

ZQAdminConnectRequest::ZQAdminConnectRequest(const ZQAdminServerLinkPtr& link, std::vector<uint8_t> arguments)
    : link(link), arguments(std::move(arguments)) {}

ZQAdminConnectRequest::~ZQAdminConnectRequest() = default;

// --- Link map.

ZQAdminLinkMap::~ZQAdminLinkMap() {
    takeAll();
}

bool ZQAdminLinkMap::set(const ZQAdminClientPtr& client, const ZQAdminServerLinkPtr& link) {
    if (!client || !link)
        return false;
    std::pair<ZQAdminClientPtr, ZQAdminServerLinkPtr> old;
    ZQLockGuard guard(lock_);
    auto& slot = links_[client.get()];
    old = slot;
    slot = {client, link};
    return true;
}

ZQAdminServerLinkPtr ZQAdminLinkMap::find(const ZQAdminClientPtr& client) {
    ZQLockGuard guard(lock_);
    auto it = links_.find(client.get());
    return it == links_.end() ? ZQAdminServerLinkPtr() : it->second.second;
}

bool ZQAdminLinkMap::remove(const ZQAdminClientPtr& client) {
    std::pair<ZQAdminClientPtr, ZQAdminServerLinkPtr> old;
    ZQLockGuard guard(lock_);
    auto it = links_.find(client.get());
    if (it == links_.end())
        return false;
    old = it->second;
    links_.erase(it);
    return true;
}

void ZQAdminLinkMap::forEach(ZQAdminClientVisitor& visitor) {
    std::vector<ZQAdminServerLinkPtr> snapshot;
    {
        ZQLockGuard guard(lock_);
        snapshot.reserve(links_.size());
        for (auto& entry : links_)
            snapshot.push_back(entry.second.second);
    }
    for (const ZQAdminServerLinkPtr& link : snapshot)
        visitor.visit(link);
}

size_t ZQAdminLinkMap::size() {
    ZQLockGuard guard(lock_);
    return links_.size();
}

std::vector<ZQAdminServerLinkPtr> ZQAdminLinkMap::takeAll() {
    std::vector<ZQAdminServerLinkPtr> out;
    std::map<ZQAdminClient*, std::pair<ZQAdminClientPtr, ZQAdminServerLinkPtr>> old;
    {
        ZQLockGuard guard(lock_);
        old.swap(links_);
    }
    for (auto& entry : old)
        out.push_back(entry.second.second);
    return out;
}
