#include "server/ZQVirtualHostList.h"

#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQWideChar.h"
#include "server/ZQServer.h"

#include "ZQMessageIds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

const char16_t kDefaultHost[] = u"_defaultVHost_";

// Subfolder names in name order, so host indexes are the same on every machine.
std::vector<std::string> listSubfolders(const ZQString& folder) {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder.toUtf8().c_str(), error);
    if (error)
        return names;
    for (const auto& item : it) {
        std::error_code statError;
        if (item.is_directory(statError))
            names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

bool ZQVirtualHostList::IgnoreCase::operator()(const ZQString& a, const ZQString& b) const {
    return zqWcsicmp(a.c_str(), b.c_str()) < 0;
}

ZQVirtualHostList::ZQVirtualHostList(const ZQString& adaptorName, uint32_t adaptorNumber, const ZQString& adaptorFolder)
    : adaptorName(adaptorName), adaptorNumber(adaptorNumber) {
    ZQString defaultFolder;
    joinPath(adaptorFolder, kDefaultHost, defaultFolder);
    addVirtualHost(kDefaultHost, defaultFolder);
    if (!adaptorFolder.isEmpty()) {
        for (const std::string& item : listSubfolders(adaptorFolder)) {
            ZQString hostName(item.c_str());
            if (hostName.isEmpty() || hostName == u"." || hostName == u".." || hostName.equalsIgnoreCase(kDefaultHost))
                continue;
            ZQString hostFolder;
            if (joinNamePath(adaptorFolder, hostName, hostFolder, ZQNameKind::kFolder))
                addVirtualHost(hostName, hostFolder);
        }
    }
    building = false;
}

ZQVirtualHostList::~ZQVirtualHostList() {
    std::vector<ZQVirtualHostEntry*> owned;
    std::map<ZQClient*, ZQClientPtr> waiting;
    {
        ZQLockGuard guard(lock);
        owned.swap(entries);
        waiting.swap(waitingClients);
        hostIndex.clear();
    }
    for (ZQVirtualHostEntry* entry : owned)
        delete entry;
}

bool ZQVirtualHostList::addVirtualHost(const ZQString& hostName, const ZQString& hostFolder) {
    ZQLockGuard guard(lock);
    ZQString file;
    if (!joinPath(hostFolder, u"Vhost.xml", file) || !fileExists(file))
        return false;
    int32_t existing = indexOf(hostName);
    if (existing >= 0 && isValidIndex(existing) && entries[size_t(existing)]) {
        ZQVirtualHostEntry* entry = entries[size_t(existing)];
        if (entry->isRunning())
            return false;
        entry->setRunning(true);
        return true;
    }

    int32_t index = int32_t(entries.size());
    auto entry = std::make_unique<ZQVirtualHostEntry>(adaptorName, hostName, hostFolder);
    if (!entry->isLoaded()) {
        if (building) {
            // The entry has reported the file; the server cannot run with a host it cannot read.
            std::fflush(nullptr);
            std::exit(-1);
        }
        return false;
    }
    std::vector<ZQString> mapped{hostName};
    hostIndex[hostName] = index;
    ZQXmlElementPtr root = entry->getConfigTree();
    ZQXmlElementPtr aliasList = root ? root->findChild(ZQString(u"AliasList")) : ZQXmlElementPtr();
    if (aliasList) {
        for (ZQXmlElement* element : aliasList->findChildren(ZQString(u"Alias"))) {
            ZQString alias = element->getText();
            alias.trim();
            if (alias.equalsIgnoreCase(u"127.0.0.1") || alias.equalsIgnoreCase(u"localhost")) {
                ZQLogger::instance()->report(
                    ZQErrorMessage(ZQ_CAT_VIRTUAL_HOST, ZQ_MSG_INVALID_VIRTUAL_HOST_ALIAS, alias));
                for (const ZQString& key : mapped) {
                    auto it = hostIndex.find(key);
                    if (it != hostIndex.end() && it->second == index)
                        hostIndex.erase(it);
                }
                return false;
            }
            if (alias.isEmpty())
                continue;
            hostIndex[alias] = index;
            mapped.push_back(alias);
        }
    }
    entries.push_back(entry.release());
    return true;
}

int32_t ZQVirtualHostList::indexOf(const ZQString& hostName) {
    ZQLockGuard guard(lock);
    auto it = hostIndex.find(hostName);
    return it == hostIndex.end() ? -1 : it->second;
}

bool ZQVirtualHostList::isValidIndex(int32_t index) {
    ZQLockGuard guard(lock);
    return index >= 0 && size_t(index) < entries.size();
}

ZQVirtualHostEntry* ZQVirtualHostList::getEntry(int32_t index) {
    ZQLockGuard guard(lock);
    return index >= 0 && size_t(index) < entries.size() ? entries[size_t(index)] : nullptr;
}

size_t ZQVirtualHostList::size() {
    ZQLockGuard guard(lock);
    return entries.size();
}

bool ZQVirtualHostList::startAll() {
    ZQLockGuard guard(lock);
    for (ZQVirtualHostEntry* entry : entries)
        if (entry)
            entry->start();
    return true;
}

bool ZQVirtualHostList::stopAll() {
    ZQLockGuard guard(lock);
    for (ZQVirtualHostEntry* entry : entries)
        if (entry)
            entry->stop();
    return true;
}

bool ZQVirtualHostList::stopVirtualHost(const ZQString& hostName) {
    ZQLockGuard guard(lock);
    int32_t index = indexOf(hostName);
    // The first host takes every unknown name, so it is never stopped this way.
    if (index <= 0)
        return false;
    ZQVirtualHostEntry* entry = getEntry(index);
    if (!entry)
        return false;
    if (entry->isRunning()) {
        entry->setRunning(false);
        entry->stop();
    }
    return true;
}

int32_t ZQVirtualHostList::routeConnection(const ZQString& hostName, const ZQClientPtr& client, const ZQString& qplUrl,
                                           const ZQString& zqUrl) {
    int32_t index = indexOf(hostName);
    if (index == -1)
        index = 0;
    ZQVirtualHostEntry* entry = getEntry(index);
    bool serverAdmin = client && client->adminLevel.load() == 1;
    if (entry && !entry->isRunning() && serverAdmin) {
        if (!entry->restart())
            return kZQRouteRestartFailed;
    }
    if (!entry || !entry->isRunning())
        return kZQRouteRefused;
    if (!(client && client->internal) && !serverAdmin) {
        ZQHostNameLookup* cache = hostLookup;
        if (!cache) {
            if (ZQServer* server = ZQServer::instance())
                cache = &server->hostNameCache();
        }
        if (!entry->checkAccess(cache, client, qplUrl, zqUrl))
            return kZQRouteRefused;
    }
    if (client)
        client->setVirtualHostIndex(adaptorNumber, uint32_t(index));
    return index;
}

bool ZQVirtualHostList::connectClient(int32_t index, const ZQString& path, const ZQClientPtr& client,
                                      const ZQMsgPtr& message) {
    ZQVirtualHostEntry* entry = getEntry(index);
    if (!entry || !entry->isRunning() || !entry->runningHost())
        throw ZQBreakConnection(ZQ_MSG_BAD_NETWORK_DATA);
    entry->runningHost()->connect(path, client, message);
    removeWaitingClient(client);
    return true;
}

void ZQVirtualHostList::addWaitingClient(const ZQClientPtr& client) {
    if (!client)
        return;
    ZQLockGuard guard(lock);
    waitingClients[client.get()] = client;
}

bool ZQVirtualHostList::removeWaitingClient(const ZQClientPtr& client) {
    std::map<ZQClient*, ZQClientPtr>::node_type released;
    {
        ZQLockGuard guard(lock);
        // The reference is dropped after the lock is left: the last one may destroy the client.
        released = waitingClients.extract(client.get());
    }
    return true;
}

size_t ZQVirtualHostList::waitingCount() {
    ZQLockGuard guard(lock);
    return waitingClients.size();
}

void ZQVirtualHostList::forEach(ZQVirtualHostVisitor& visitor) {
    std::vector<ZQVirtualHostEntry*> copy;
    {
        ZQLockGuard guard(lock);
        copy = entries;
    }
    for (ZQVirtualHostEntry* entry : copy)
        visitor.visit(entry);
}
