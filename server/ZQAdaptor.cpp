#include "server/ZQAdaptor.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQHexDump.h"
#include "foundation/ZQLogger.h"
#include "net/ZQConnection.h"
#include "server/ZQHostNameCache.h"
#include "server/ZQServer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

std::atomic<ZQAdaptorHostsFactory> g_hostsFactory{nullptr};
std::atomic<ZQAdminHandler> g_serverStats{nullptr};
std::atomic<ZQAdminHandler> g_ioStats{nullptr};

void report(const ZQEventMessage& message) {
    ZQLogger::instance()->report(message);
}

[[noreturn]] void endProcess(int code) {
    fflush(nullptr);
    std::exit(code);
}

} // namespace

void setAdaptorHostsFactory(ZQAdaptorHostsFactory factory) {
    g_hostsFactory = factory;
}

void ZQWaitingClients::addWaitingClient(const ZQClientPtr& client) {
    ZQLockGuard guard(lock);
    clients.push_back(client);
}

void ZQWaitingClients::removeWaitingClient(const ZQClientPtr& client) {
    ZQLockGuard guard(lock);
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (it->get() == client.get()) {
            clients.erase(it);
            return;
        }
    }
}

void ZQWaitingClients::stopAll() {
    std::vector<ZQClientPtr> dropped;
    {
        ZQLockGuard guard(lock);
        dropped.swap(clients);
    }
    for (ZQClientPtr& client : dropped)
        client->disconnect();
}

size_t ZQWaitingClients::waiting() {
    ZQLockGuard guard(lock);
    return clients.size();
}

ZQAdaptor::ZQAdaptor(const ZQString& name, int32_t number, const ZQString& folder)
    : ZQProtocolAdaptor(u"ZanQuil", name), folder(folder), number_(number),
      loginWatch_(
          name, ZQ_CAT_ADAPTOR, [this] { return loginTimeoutMs_.load(); },
          // A client leaves state 0 once its connect has reached a virtual host.
          [](ZQRefObject& ref) {
              auto* client = dynamic_cast<ZQClient*>(&ref);
              return client && client->getState() == ZQClient::kNew;
          },
          [](const ZQRefObjectPtr& ref) {
              if (auto* client = dynamic_cast<ZQClient*>(ref.get()))
                  client->disconnect();
          }) {
    joinPath(folder, u"Adaptor.xml", configPath);
    config = ZQXmlElement::loadFile(configPath);
    if (!config) {
        report(ZQErrorMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_INVALID_CONFIGURATION_FILE, u"Adaptor.xml ( " + name + u" )"));
        endProcess(-1);
    }
    ZQAdaptorHostsFactory factory = g_hostsFactory.load();
    if (factory)
        virtualHosts = factory(*this, name, number, folder);
    if (!virtualHosts)
        virtualHosts = std::make_unique<ZQWaitingClients>();
}

ZQAdaptor::~ZQAdaptor() {
    virtualHosts.reset();
}

std::unique_ptr<ZQServerUnit> ZQAdaptor::makeUnit(const ZQString& name, int32_t number, const ZQString& folder) {
    return std::make_unique<ZQAdaptor>(name, number, folder);
}

void ZQAdaptor::getConfig(ZQXmlElementPtr& out) {
    ZQLockGuard guard(configLock);
    out = config ? ZQXmlElementPtr(config->clone()) : ZQXmlElementPtr();
}

void ZQAdaptor::setStatsHandlers(ZQAdminHandler serverStats, ZQAdminHandler ioStats) {
    g_serverStats = serverStats;
    g_ioStats = ioStats;
}

bool ZQAdaptor::start() {
    readAccessConfig();
    if (!virtualHosts->startAll())
        return false;
    // Entered before the listeners open, so no administrator can find the tables half filled.
    ZQAdminHandler serverStats = g_serverStats.load();
    ZQAdminHandler ioStats = g_ioStats.load();
    for (ZQAdminCommandTable* table : virtualHosts->adminTables()) {
        if (serverStats)
            table->registerCommand("getServerStats", this, serverStats, ZQAdminCommandTable::kServerAdminOnly);
        if (ioStats)
            table->registerCommand("getIOStats", this, ioStats, ZQAdminCommandTable::kServerAdminOnly);
    }
    if (ZQServer* server = ZQServer::instance())
        loginTimeoutMs_ = server->loginTimeoutMs();
    if (!ZQProtocolAdaptor::start())
        return false;
    loginWatch_.start();
    return true;
}

bool ZQAdaptor::stop() {
    loginWatch_.stop();
    // The base's result is passed on: an adaptor whose threads still run must not be deleted.
    return ZQProtocolAdaptor::stop();
}

bool ZQAdaptor::onStop() {
    virtualHosts->stopAll();
    return true;
}

void ZQAdaptor::onListenerFailure() {
    if (ZQServer::instance())
        ZQServer::abort();
    endProcess(100);
}

ZQHostNameLookup* ZQAdaptor::hostCache() {
    if (ZQServer* server = ZQServer::instance())
        return &server->hostNameCache();
    static ZQHostNameCache* fallback = new ZQHostNameCache();
    return fallback;
}

bool ZQAdaptor::readListenAddresses() {
    ZQServer* server = ZQServer::instance();
    std::map<ZQString, std::vector<int32_t>> noted;
    bool any = false;
    auto reserve = [&](const ZQString& host, int32_t port) {
        if (server && server->isPortInUse(host, port)) {
            report(ZQWarningMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_ADAPTOR_ADDRESS_IN_USE, name(),
                                    host.isEmpty() ? ZQString(u"any") : host, ZQString::fromInt(port)));
            return;
        }
        if (server)
            server->addPortInUse(host, port);
        noted[host].push_back(port);
        any = true;
    };

    ZQXmlElementPtr tree;
    getConfig(tree);
    ZQXmlElementPtr list = tree ? tree->findChild(ZQString(u"HostPortList")) : ZQXmlElementPtr();
    std::vector<ZQXmlElement*> entries;
    if (list)
        entries = list->findChildren(ZQString(u"HostPort"));
    for (ZQXmlElement* entry : entries) {
        ZQString text = entry->getText();
        text.trim();
        if (text.isEmpty())
            text = u":1935";
        ZQString host = text;
        ZQString ports = u"1935";
        int colon = text.find(u':');
        if (colon >= 0) {
            host = text.left(colon);
            ports = text.substring(colon + 1);
        }
        int start = 0;
        int length = ports.length();
        while (start <= length) {
            int end = start;
            while (end < length && ports.charAt(end) != u',')
                ++end;
            ZQString piece = ports.substring(start, end - start);
            start = end + 1;
            piece.trim();
            if (piece.isEmpty())
                continue;
            long port = piece.toLong();
            // A number above 65535 would wrap into another port at the network-order conversion.
            if (port <= 0 || port > 65535)
                continue;
            reserve(host, int32_t(port));
        }
    }
    if (!any)
        reserve(ZQString(), 1935);

    for (auto& [host, portList] : noted) {
        for (int32_t port : portList) {
            ZQString errorText;
            ZQListener* listener = createListener(host, uint32_t(port), errorText);
            if (listener) {
                listeners_.push_back(listener);
            } else {
                report(ZQErrorMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_FAILED_CREATE_LISTENER, name(), host,
                                      ZQString::fromInt(port), errorText));
            }
        }
    }
    return !listeners_.empty();
}

bool ZQAdaptor::onAccept(ZQConnection* connection) {
    ZQClientPtr client(new ZQClient(connection));
    client->setDirectSendCounters(directSends());
    {
        ZQLockGuard guard(client->lock());
        client->disconnectPending = 1;
    }
    virtualHosts->addWaitingClient(client);
    loginWatch_.add(client.get());
    return true;
}

bool ZQAdaptor::readNext(const ZQRefObjectPtr& ref) {
    auto* client = dynamic_cast<ZQClient*>(ref.get());
    return client && client->readNext();
}

bool ZQAdaptor::writeNext(const ZQRefObjectPtr& ref) {
    auto* client = dynamic_cast<ZQClient*>(ref.get());
    return client && client->onWriteDone();
}

void ZQAdaptor::onSent(const ZQRefObjectPtr& ref, uint32_t bytes) {
    auto* client = dynamic_cast<ZQClient*>(ref.get());
    if (!client)
        return;
    client->countBytesOut(bytes);
    sendCompletions_.fetch_add(1, std::memory_order_relaxed);
}

void ZQAdaptor::onInput(const ZQRefObjectPtr& ref, uint32_t bytes) {
    auto* raw = dynamic_cast<ZQClient*>(ref.get());
    if (!raw)
        return;
    ZQClientPtr client(raw);
    ZQMemoryDecoder& decoder = client->decoder();
    decoder.setFill(bytes);
    ZQMsgPtr last(nullptr);
    bool failed = false;
    try {
        bool more = true;
        while (more) {
            bool error = false;
            if (decoder.decode(more, error)) {
                inputMessages_.fetch_add(1, std::memory_order_relaxed);
                last = decoder.takeMessage();
                virtualHosts->routeMessage(client, last);
            }
            if (error) {
                failed = true;
                break;
            }
        }
        if (!failed)
            decoder.decoder().sendAcknowledgement(1);
    } catch (...) {
        failed = true;
    }
    if (!failed || !client->connection())
        return;
    try {
        reportBadInput(*client, last, bytes);
        client->disconnect();
    } catch (...) {
        report(ZQErrorMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_EXCEPTION_PROCESSING_MESSAGE));
    }
}

void ZQAdaptor::reportBadInput(ZQClient& client, const ZQMsgPtr& last, uint32_t bytes) {
    ZQClientPtr self(&client);
    ZQString host = virtualHosts->hostName(self);
    ZQClientOwnerPtr instance = client.getInstance();
    ZQString app = instance ? instance->getFullName() : ZQString(u"Unknown");
    ZQString text;
    if (!last) {
        ZQString dump = zqHexDump(client.decoder().page(), std::min<uint32_t>(kZQDumpBytes, bytes));
        text.format(u"(Adaptor: %S, VHost: %S, IP: %S, App: %S) : %S", name(), host, client.getIp(), app, dump);
        report(ZQErrorMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_BAD_NETWORK_DATA, text));
    } else {
        ZQString dump = zqHexDump(last->data(), std::min<uint32_t>(last->length(), kZQDumpBytes));
        text.format(u"(Adaptor: %S, VHost: %S, App: %S, Type: %ld, ID: %ld, Buffer Size: %ld) : %S", name(), host, app,
                    long(int8_t(last->type())), long(last->streamId()), long(last->length()), dump);
        report(ZQErrorMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_EXCEPTION_PROCESSING_MESSAGE_DETAIL, text));
    }
}

bool ZQAdaptor::disconnect(const ZQRefObjectPtr& ref) {
    auto* raw = dynamic_cast<ZQClient*>(ref.get());
    if (!raw)
        return false;
    ZQClientPtr client(raw);
    bool pending;
    {
        ZQLockGuard guard(client->lock());
        pending = client->disconnectPending != 0;
        client->disconnectPending = 0;
    }
    if (!pending)
        return false;
    loginWatch_.remove(raw);
    uint32_t refused = client->refusedInput();
    if (refused > ZQClient::kRefusedInputLines && client->connection())
        report(ZQWarningMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_IGNORED_MESSAGES_DURING_AUTH,
                                ZQString::fromUnsigned(refused - ZQClient::kRefusedInputLines),
                                client->connection()->peerAddressText()));
    bool result = virtualHosts->disconnectClient(client);
    virtualHosts->removeWaitingClient(client);
    client->disconnect();
    return result;
}

uint32_t ZQAdaptor::inputMessages() {
    return inputMessages_.load(std::memory_order_relaxed);
}

uint32_t ZQAdaptor::sendCompletions() {
    // A direct send is a write that completed at once.
    return sendCompletions_.load(std::memory_order_relaxed) + directSends()->sends.load();
}

bool ZQAdaptor::getConfigValue(const ZQClientPtr& client, const std::vector<ZQString>& path, ZQString& value) {
    value.clear();
    if (path.empty())
        return false;
    ZQString tag, stepName;
    splitTagAndName(path[0], tag, stepName);
    if (tag == ZQString(u"VirtualHost"))
        return virtualHosts->getConfigValue(stepName, client, std::vector<ZQString>(path.begin() + 1, path.end()),
                                            value);
    if (!client || client->adminLevel.load() != 1)
        throw ZQInvalidAdminPriv();
    ZQLockGuard guard(configLock);
    ZQXmlElementPtr element = config;
    for (const ZQString& step : path) {
        if (!element)
            return false;
        splitTagAndName(step, tag, stepName);
        element = element->findChild(tag, stepName, false);
    }
    if (!element)
        return false;
    value = element->getChildren().empty() ? element->getText() : element->toString();
    return true;
}

namespace {

// The adaptor's and its hosts' readers judge the caller by a client's level and name; the server hands on
// only the verified caller, so a client without a connection carries them.
ZQClientPtr clientFor(const ZQAdminCaller& caller) {
    ZQClientPtr client(new ZQClient(nullptr));
    client->adminLevel = int32_t(caller.adminLevel);
    client->userName = std::make_unique<ZQMBString>(caller.userName.toUtf8());
    return client;
}

void checkOwnHost(const ZQAdminCaller& caller, const ZQString& adaptorName, const std::vector<ZQString>& steps) {
    if (caller.adminLevel == 1 || steps.empty())
        return;
    ZQString tag, stepName;
    splitTagAndName(steps[0], tag, stepName);
    if (tag == ZQString(u"VirtualHost") &&
        (caller.adaptorName != adaptorName || !stepName.equalsIgnoreCase(caller.virtualHostName)))
        throw ZQInvalidAdminPriv();
}

} // namespace

bool ZQAdaptor::getConfigValue(const ZQAdminCaller& caller, const std::vector<ZQString>& steps, ZQString& out) {
    checkOwnHost(caller, getName(), steps);
    return getConfigValue(clientFor(caller), steps, out);
}

bool ZQAdaptor::setConfigValue(const ZQAdminCaller& caller, const std::vector<ZQString>& steps, const ZQString& value) {
    checkOwnHost(caller, getName(), steps);
    return setConfigValue(clientFor(caller), steps, value);
}

bool ZQAdaptor::setConfigValue(const ZQClientPtr& client, const std::vector<ZQString>& path, const ZQString& value) {
    if (path.empty())
        return false;
    ZQString tag, stepName;
    splitTagAndName(path[0], tag, stepName);
    if (tag == ZQString(u"VirtualHost"))
        return virtualHosts->setConfigValue(stepName, client, std::vector<ZQString>(path.begin() + 1, path.end()),
                                            value);
    if (!client || client->adminLevel.load() != 1)
        throw ZQInvalidAdminPriv();
    ZQLockGuard guard(configLock);
    if (!config)
        return false;
    if (!setXmlPathValue(config, path, value))
        return false;
    return config->saveToFile(configPath);
}
