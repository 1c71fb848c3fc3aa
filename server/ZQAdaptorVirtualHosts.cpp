#include "server/ZQAdaptorVirtualHosts.h"

#include "server/ZQAdaptor.h"
#include "server/ZQServer.h"
#include "server/ZQVirtualHost.h"

namespace {

ZQVirtualHost* runningVirtualHost(ZQVirtualHostEntry* entry) {
    return entry ? dynamic_cast<ZQVirtualHost*>(entry->runningHost()) : nullptr;
}

// Runs on the server's pool: argument1 the entry (entries live as long as their list), argument2 a
// heap copy of the path, freed here.
void unloadInstanceJob(uintptr_t entry, uintptr_t path) {
    std::unique_ptr<ZQString> name(reinterpret_cast<ZQString*>(path));
    if (ZQVirtualHost* host = runningVirtualHost(reinterpret_cast<ZQVirtualHostEntry*>(entry)))
        host->unloadApp(*name, true);
}

} // namespace

ZQAdaptorVirtualHosts::ZQAdaptorVirtualHosts(ZQAdaptor& adaptor, const ZQString& name, int32_t number,
                                             const ZQString& folder)
    : adaptor(adaptor), name(name), list(std::make_unique<ZQVirtualHostList>(name, uint32_t(number), folder)) {}

ZQAdaptorVirtualHosts::~ZQAdaptorVirtualHosts() = default;

std::unique_ptr<ZQAdaptorHosts> ZQAdaptorVirtualHosts::make(ZQAdaptor& adaptor, const ZQString& name, int32_t number,
                                                            const ZQString& folder) {
    return std::make_unique<ZQAdaptorVirtualHosts>(adaptor, name, number, folder);
}

void ZQAdaptorVirtualHosts::install() {
    ZQVirtualHost::install();
    ZQConnectHandler::useServerAdministrators();
    setAdaptorHostsFactory(&ZQAdaptorVirtualHosts::make);
}

bool ZQAdaptorVirtualHosts::startAll() {
    return list->startAll();
}

void ZQAdaptorVirtualHosts::stopAll() {
    list->stopAll();
}

void ZQAdaptorVirtualHosts::addWaitingClient(const ZQClientPtr& client) {
    list->addWaitingClient(client);
}

void ZQAdaptorVirtualHosts::removeWaitingClient(const ZQClientPtr& client) {
    list->removeWaitingClient(client);
}

void ZQAdaptorVirtualHosts::routeMessage(const ZQClientPtr& client, const ZQMsgPtr& message) {
    handler.dispatchClientMessage(client, message);
}

bool ZQAdaptorVirtualHosts::disconnectClient(const ZQClientPtr& client) {
    if (!client->getInstance())
        return true;
    if (ZQVirtualHost* host = runningVirtualHost(list->getEntry(int32_t(client->hostSlot & 0xFFFF))))
        return host->disconnect(client);
    // The host went away under the client: let it go from its instance all the same.
    ZQClientOwnerPtr owner = client->getInstance();
    if (ZQAppInstance* instance = dynamic_cast<ZQAppInstance*>(owner.get()))
        return instance->removeClient(client);
    return true;
}

std::vector<ZQAdminCommandTable*> ZQAdaptorVirtualHosts::adminTables() {
    std::vector<ZQAdminCommandTable*> tables;
    for (size_t i = 0; i < list->size(); ++i) {
        ZQVirtualHostEntry* entry = list->getEntry(int32_t(i));
        if (entry && entry->runningHost())
            if (ZQAdminCommandTable* table = entry->runningHost()->adminCommands())
                tables.push_back(table);
    }
    return tables;
}

ZQString ZQAdaptorVirtualHosts::hostName(const ZQClientPtr& client) {
    if (!client || (!client->getInstance() && client->getState() == ZQClient::kNew))
        return ZQString();
    ZQVirtualHostEntry* entry = list->getEntry(int32_t(client->hostSlot & 0xFFFF));
    return entry ? entry->getName() : ZQString();
}

bool ZQAdaptorVirtualHosts::getConfigValue(const ZQString& host, const ZQClientPtr& client,
                                           const std::vector<ZQString>& path, ZQString& value) {
    ZQVirtualHostEntry* entry = list->getEntry(list->indexOf(host));
    return entry && entry->getConfigValue(client, path, value);
}

bool ZQAdaptorVirtualHosts::setConfigValue(const ZQString& host, const ZQClientPtr& client,
                                           const std::vector<ZQString>& path, const ZQString& value) {
    ZQVirtualHostEntry* entry = list->getEntry(list->indexOf(host));
    return entry && entry->setConfigValue(client, path, value);
}

std::vector<ZQString> ZQAdaptorVirtualHosts::listenerAddresses() {
    std::vector<ZQString> addresses;
    for (ZQListener* listener : adaptor.listeners())
        addresses.push_back(listener->address);
    return addresses;
}

int32_t ZQAdaptorVirtualHosts::routeConnection(const ZQString& hostName, const ZQClientPtr& client,
                                               const ZQString& qplUrl, const ZQString& zqUrl) {
    return list->routeConnection(hostName, client, qplUrl, zqUrl);
}

bool ZQAdaptorVirtualHosts::connectClient(int32_t index, const ZQString& path, const ZQClientPtr& client,
                                          const ZQMsgPtr& message) {
    return list->connectClient(index, path, client, message);
}

ZQString ZQAdaptorVirtualHosts::hostNameAt(int32_t index) {
    ZQVirtualHostEntry* entry = list->getEntry(index);
    return entry ? entry->getName() : ZQString();
}

ZQAdminCommandTable* ZQAdaptorVirtualHosts::runningAdminTable(int32_t index) {
    ZQVirtualHostEntry* entry = list->getEntry(index);
    if (!entry || !entry->isRunning() || !entry->runningHost())
        return nullptr;
    return entry->runningHost()->adminCommands();
}

void ZQAdaptorVirtualHosts::postInstanceUnload(int32_t index, const ZQString& path) {
    ZQVirtualHostEntry* entry = list->getEntry(index);
    ZQServer* server = ZQServer::instance();
    if (!entry || !server)
        return;
    auto copy = std::make_unique<ZQString>(path);
    if (server->schedule(&unloadInstanceJob, reinterpret_cast<uintptr_t>(entry),
                         reinterpret_cast<uintptr_t>(copy.get()), 0) != kZQJobRefused)
        copy.release();
}
