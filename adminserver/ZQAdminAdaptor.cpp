#include "adminserver/ZQAdminAdaptor.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "ZQMessageIds.h"
#include "adminserver/ZQAdminServer.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "net/ZQConnection.h"

namespace {

std::mutex g_logicMutex;
std::shared_ptr<ZQAdminLogic> g_logic;

// A connection that has not logged in within this time is closed rather than left to hold a descriptor
// for good; a refused one that does not take its refusal goes the same way.
std::atomic<uint32_t> g_loginTimeoutMs{ZQLoginWatch::kDefaultTimeoutMs};
// Peers that connect and never finish a login would otherwise hold descriptors and threads' time without
// end; beyond this many at once, new connections are closed at the door.
std::atomic<uint32_t> g_maxPendingLogins{ZQAdminAdaptor::kDefaultMaxPendingLogins};

bool isPendingLogin(uint16_t state) {
    return state == ZQAdminClient::kNew || state == ZQAdminClient::kRefused;
}

ZQAdminClientPtr adminClientOf(const ZQRefObjectPtr& ref) {
    return ZQAdminClientPtr(dynamic_cast<ZQAdminClient*>(ref.get()));
}

} // namespace

ZQAdminAdaptor::ZQAdminAdaptor()
    : ZQProtocolAdaptor(u"admin", u"admin"), logic_(logic()),
      loginWatch_(
          u"admin", ZQ_CAT_ADMIN, [] { return g_loginTimeoutMs.load(); },
          [](ZQRefObject& ref) {
              auto* client = dynamic_cast<ZQAdminClient*>(&ref);
              return client && isPendingLogin(client->getState());
          },
          // The failed read that follows reaches disconnect, which forgets the client.
          [](const ZQRefObjectPtr& ref) {
              if (ZQAdminClientPtr client = adminClientOf(ref))
                  client->close();
          }) {}

ZQAdminAdaptor::~ZQAdminAdaptor() {
    // Links still entered are released here; their connections were closed by the stop.
    links.takeAll();
    ZQLockGuard guard(clientsLock_);
    clients_.clear();
}

void ZQAdminAdaptor::setLogic(std::shared_ptr<ZQAdminLogic> logic) {
    std::lock_guard<std::mutex> guard(g_logicMutex);
    g_logic = std::move(logic);
}

std::shared_ptr<ZQAdminLogic> ZQAdminAdaptor::logic() {
    std::lock_guard<std::mutex> guard(g_logicMutex);
    return g_logic;
}

bool ZQAdminAdaptor::dispatch(const ZQAdminClientPtr& client, const ZQMsgPtr& message) {
    return logic_ ? logic_->dispatch(*this, client, message) : false;
}

bool ZQAdminAdaptor::readNext(const ZQRefObjectPtr& ref) {
    ZQAdminClientPtr client = adminClientOf(ref);
    if (client && client->readNext())
        return true;
    disconnect(ref);
    return false;
}

bool ZQAdminAdaptor::writeNext(const ZQRefObjectPtr& ref) {
    ZQAdminClientPtr client = adminClientOf(ref);
    if (client && client->onWriteDone())
        return true;
    disconnect(ref);
    return false;
}

void ZQAdminAdaptor::onInput(const ZQRefObjectPtr& ref, uint32_t bytes) {
    ZQAdminClientPtr client = adminClientOf(ref);
    if (!client)
        return;
    client->processInput(bytes, u"QuillaroAdmin (ZQAdminAdaptor)", ZQ_CAT_CONNECTOR, ZQ_CAT_ADAPTOR,
                         [&](const ZQMsgPtr& message) { dispatch(client, message); });
}

void ZQAdminAdaptor::onSent(const ZQRefObjectPtr&, uint32_t) {}

void ZQAdminAdaptor::getConfig(ZQXmlElementPtr& out) {
    out = ZQXmlElementPtr();
}

bool ZQAdminAdaptor::onAccept(ZQConnection* connection) {
    bool full = false;
    bool logIt = false;
    {
        ZQLockGuard guard(clientsLock_);
        size_t pending = 0;
        for (auto& entry : clients_) {
            if (isPendingLogin(entry.second.client->getState()))
                ++pending;
        }
        full = pending >= g_maxPendingLogins.load();
        // One line per burst: a flood of connects must not turn into a flood of log lines.
        logIt = full && !pendingFullLogged_;
        pendingFullLogged_ = full;
    }
    if (full) {
        ZQString peer = connection->peerAddressText();
        delete connection;
        if (logIt) {
            ZQString text;
            text.format(u"%S (%ld connections waiting to log in)", peer, long(g_maxPendingLogins.load()));
            ZQLogger::instance()->report(ZQWarningMessage(ZQ_CAT_ADMIN, ZQ_MSG_LIMIT_REJECT_CONNECTION, text));
        }
        return false;
    }
    // The connection's I/O contexts hold the client; the adaptor's own entry lets a stop close it.
    ZQAdminClientPtr client(new ZQAdminClient(connection));
    loginWatch_.add(client.get());
    ZQLockGuard guard(clientsLock_);
    clients_[client.get()] = Accepted{client};
    return true;
}

bool ZQAdminAdaptor::onRegistered(ZQConnection*) {
    return true;
}

bool ZQAdminAdaptor::onStop() {
    std::map<ZQAdminClient*, Accepted> open;
    {
        ZQLockGuard guard(clientsLock_);
        open.swap(clients_);
    }
    for (ZQAdminServerLinkPtr& link : links.takeAll())
        link->close();
    for (auto& entry : open)
        entry.second.client->close();
    return true;
}

void ZQAdminAdaptor::onListenerFailure() {
    if (ZQAdminServer* server = ZQAdminServer::instance())
        server->requestAbort();
}

ZQHostNameLookup* ZQAdminAdaptor::hostCache() {
    return nullptr;
}

bool ZQAdminAdaptor::readListenAddresses() {
    ZQString host;
    uint32_t port = kDefaultPort;
    uint32_t loginTimeout;
    if (logic_) {
        logic_->getAdminServerAddress(host, port);
        if (logic_->getLoginTimeoutMs(loginTimeout))
            g_loginTimeoutMs = loginTimeout;
    }
    ZQString errorText;
    ZQListener* listener = createListener(host, port, errorText);
    if (listener) {
        listeners_.push_back(listener);
        return true;
    }
    ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_FAILED_CREATE_LISTENER, name(), host,
                                                ZQString::fromUnsigned(port), errorText));
    return false;
}

bool ZQAdminAdaptor::disconnect(const ZQRefObjectPtr& ref) {
    ZQAdminClientPtr client = adminClientOf(ref);
    if (!client)
        return false;
    ZQAdminServerLinkPtr link = links.find(client);
    if (link) {
        links.remove(client);
        link->close();
    }
    // A connection that never logged in has no link to close it; it is closed here, or every peer that
    // connects and leaves would keep a descriptor until the process ends.
    client->close();
    forget(client);
    return true;
}

void ZQAdminAdaptor::forget(const ZQAdminClientPtr& client) {
    loginWatch_.remove(client.get());
    ZQAdminClientPtr held;
    ZQLockGuard guard(clientsLock_);
    auto it = clients_.find(client.get());
    if (it != clients_.end()) {
        held = it->second.client;
        clients_.erase(it);
    }
}

void ZQAdminAdaptor::setLoginTimeoutMs(uint32_t ms) {
    g_loginTimeoutMs = ms;
}

void ZQAdminAdaptor::setMaxPendingLogins(uint32_t count) {
    g_maxPendingLogins = count;
}

bool ZQAdminAdaptor::start() {
    if (!ZQProtocolAdaptor::start())
        return false;
    loginWatch_.start();
    return true;
}

bool ZQAdminAdaptor::stop() {
    loginWatch_.stop();
    return ZQProtocolAdaptor::stop();
}

uint16_t ZQAdminAdaptor::boundPort() {
    return listeners_.empty() ? 0 : listeners_.front()->bridge->localPort();
}

size_t ZQAdminAdaptor::openClients() {
    ZQLockGuard guard(clientsLock_);
    return clients_.size();
}
