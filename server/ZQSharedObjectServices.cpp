#include "server/ZQSharedObjectServices.h"

#include "server/ZQAppInstance.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The live services by the URI of their instance, so that the administration commands reach the manager of
// an instance they hold. An instance being replaced may briefly share its URI with its successor; the newest
// entry is the running one. Never destroyed: instances may still go while the process ends.
struct ServiceTable {
    std::mutex mutex; // guards entries and every service's uses_
    std::condition_variable released;
    std::map<std::string, std::vector<ZQInstanceSharedObjectService*>> entries;
};
ServiceTable& serviceTable() {
    static auto* table = new ServiceTable;
    return *table;
}

// The services the calling thread is using, innermost last: a service destroyed from inside its own use
// cannot wait for that use to end.
thread_local std::vector<const ZQInstanceSharedObjectService*> t_using;

std::string keyOf(const ZQString& uri) {
    return std::string(uri.toUtf8().c_str());
}

} // namespace

// --- ZQServerSharedObjectClient.

bool ZQServerSharedObjectClient::sendMessage(const ZQMsgPtr& message) {
    return client_->sendMessage(message, -1, -1, 0);
}

bool ZQServerSharedObjectClient::canRead(const ZQString& path) {
    return client_->canRead(path);
}

bool ZQServerSharedObjectClient::canWrite(const ZQString& path) {
    return client_->canWrite(path);
}

// --- Limits and directories.

int32_t ZQInstanceSharedObjectService::Limits::getMaxSharedObjects() {
    return limits_ ? limits_->getMaxSharedObjects() : -1;
}

int32_t ZQInstanceSharedObjectService::Limits::getSharedObjectCount() {
    return limits_ ? limits_->getSharedObjectCount() : 0;
}

void ZQInstanceSharedObjectService::Limits::addSharedObject() {
    if (limits_)
        limits_->addSharedObject();
}

void ZQInstanceSharedObjectService::Limits::removeSharedObjects(int32_t count) {
    if (limits_)
        limits_->removeSharedObjects(count);
}

ZQString ZQInstanceSharedObjectService::Directories::resolve(const ZQString& virtualPath) {
    return map_ ? map_->resolve(virtualPath) : ZQString();
}

// --- ZQInstanceSharedObjectService.

ZQInstanceSharedObjectService::ZQInstanceSharedObjectService(const ZQXmlElementPtr& config,
                                                             const ZQVirtualDirectoryMapPtr& directories,
                                                             const ZQString& storageFolder, const ZQString& instanceUri,
                                                             const ZQResourceLimitsPtr& limits)
    : instanceUri_(instanceUri), limits_(limits), directories_(directories),
      manager_(std::make_unique<ZQSharedObjManager>(config, &directories_, storageFolder, instanceUri, &limits_)) {
    ServiceTable& table = serviceTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.entries[keyOf(instanceUri_)].push_back(this);
}

ZQInstanceSharedObjectService::~ZQInstanceSharedObjectService() {
    {
        ServiceTable& table = serviceTable();
        std::unique_lock<std::mutex> guard(table.mutex);
        auto it = table.entries.find(keyOf(instanceUri_));
        if (it != table.entries.end()) {
            auto& list = it->second;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
            if (list.empty())
                table.entries.erase(it);
        }
        // No new use can find the service now; those under way end before it goes.
        uint32_t own = uint32_t(std::count(t_using.begin(), t_using.end(), this));
        table.released.wait(guard, [&] { return uses_ <= own; });
    }
    std::map<ZQClient*, ZQServerSharedObjectClientPtr> left;
    {
        ZQLockGuard guard(lock_);
        left.swap(clients_);
    }
    // Clients still subscribed when the instance goes release their objects, which writes the persistent ones.
    for (auto& entry : left)
        manager_->removeClient(entry.second.get());
    manager_->flushPersistent();
}

ZQServerSharedObjectClientPtr ZQInstanceSharedObjectService::clientFor(const ZQClientPtr& client) {
    ZQLockGuard guard(lock_);
    ZQServerSharedObjectClientPtr& slot = clients_[client.get()];
    if (!slot)
        slot = ZQServerSharedObjectClientPtr(new ZQServerSharedObjectClient(client));
    return slot;
}

size_t ZQInstanceSharedObjectService::clientCount() {
    ZQLockGuard guard(lock_);
    return clients_.size();
}

bool ZQInstanceSharedObjectService::handleClientMessage(const ZQRefPtr<ZQAppInstance>&, const ZQClientPtr& client,
                                                        const ZQMsgPtr& message) {
    if (!message)
        return true;
    if (!client)
        return manager_->handleClientMessage(ZQSharedObjectClientPtr(), message);
    // Only an accepted client may use objects: one that is pending or already let go would stay subscribed
    // after the instance has forgotten it.
    if (client->getState() != ZQClient::kAccepted)
        return true;
    ZQServerSharedObjectClientPtr user = clientFor(client);
    bool handled = manager_->handleClientMessage(ZQSharedObjectClientPtr(user.get()), message);
    // The client may have left while its message was applied; what it subscribed to meanwhile goes too, even
    // when its departure already took this entry out of the table.
    if (client->getState() != ZQClient::kAccepted) {
        {
            ZQLockGuard guard(lock_);
            auto it = clients_.find(client.get());
            if (it != clients_.end() && it->second.get() == user.get())
                clients_.erase(it);
        }
        manager_->removeClient(user.get());
    }
    return handled;
}

bool ZQInstanceSharedObjectService::removeClient(const ZQClientPtr& client) {
    ZQServerSharedObjectClientPtr user;
    {
        ZQLockGuard guard(lock_);
        auto it = clients_.find(client.get());
        if (it == clients_.end())
            return true;
        user = it->second;
        clients_.erase(it);
    }
    return manager_->removeClient(user.get());
}

void ZQInstanceSharedObjectService::flushPersistent() {
    manager_->flushPersistent();
}

bool withSharedObjectService(ZQAppInstance& instance, const std::function<void(ZQInstanceSharedObjectService&)>& use) {
    ServiceTable& table = serviceTable();
    // The thread's entry exists before the use is counted, so nothing can fail between the two.
    t_using.push_back(nullptr);
    ZQInstanceSharedObjectService* service = nullptr;
    {
        std::lock_guard<std::mutex> guard(table.mutex);
        auto it = table.entries.find(keyOf(instance.getUri()));
        if (it != table.entries.end() && !it->second.empty()) {
            service = it->second.back();
            ++service->uses_;
        }
    }
    t_using.back() = service;
    if (!service) {
        t_using.pop_back();
        return false;
    }
    // The use runs with the table unlocked: it takes shared-object and connection locks, and a thread that
    // holds one of those may need the table meanwhile.
    struct Release {
        ServiceTable& table;
        ZQInstanceSharedObjectService* service;
        ~Release() {
            t_using.pop_back();
            std::lock_guard<std::mutex> guard(table.mutex);
            --service->uses_;
            table.released.notify_all();
        }
    } release{table, service};
    use(*service);
    return true;
}

bool deliverRemoteSharedObject(ZQAppInstance& instance, const ZQRefObjectPtr& peer, const ZQMsgPtr& message) {
    bool taken = false;
    withSharedObjectService(instance, [&](ZQInstanceSharedObjectService& service) {
        taken = service.manager().handleRemoteMessage(peer, message);
    });
    return taken;
}

int32_t reportSharedObjectOwnerLost(ZQAppInstance& instance, const ZQRefObjectPtr& peer) {
    int32_t count = 0;
    withSharedObjectService(
        instance, [&](ZQInstanceSharedObjectService& service) { count = service.manager().handleOwnerLost(peer); });
    return count;
}

// --- The factory.

namespace {

// Factories installed in turns keep the one before them; one installed twice around another would ask
// itself again through it, so a call that comes back here makes nothing.
thread_local int t_delegating = 0;

struct DelegationScope {
    DelegationScope() { ++t_delegating; }
    ~DelegationScope() { --t_delegating; }
};

class ZQSharedObjectServiceFactory : public ZQInstanceServiceFactory {
public:
    std::unique_ptr<ZQScriptService> makeScript(ZQAppInstance* instance, const ZQXmlElementPtr& config) override {
        if (!previous || t_delegating)
            return nullptr;
        DelegationScope scope;
        return previous->makeScript(instance, config);
    }
    std::unique_ptr<ZQStreamService> makeStreams(ZQAppInstance* instance, const ZQXmlElementPtr& config,
                                                 const ZQVirtualDirectoryMapPtr& directories,
                                                 const ZQString& streamsFolder) override {
        if (!previous || t_delegating)
            return nullptr;
        DelegationScope scope;
        return previous->makeStreams(instance, config, directories, streamsFolder);
    }
    std::unique_ptr<ZQSharedObjectService> makeSharedObjects(const ZQXmlElementPtr& config,
                                                             const ZQVirtualDirectoryMapPtr& directories,
                                                             const ZQString& storageFolder, const ZQString& instanceUri,
                                                             const ZQResourceLimitsPtr& limits) override {
        // An instance whose name cannot be a folder has no storage folder: it gets no objects at all rather
        // than files in the application's folder.
        if (storageFolder.isEmpty())
            return nullptr;
        return std::make_unique<ZQInstanceSharedObjectService>(config, directories, storageFolder, instanceUri, limits);
    }

    ZQInstanceServiceFactory* previous = nullptr;
};

ZQSharedObjectServiceFactory g_factory;

} // namespace

void installSharedObjectServices() {
    ZQInstanceServiceFactory* current = getInstanceServiceFactory();
    if (current != &g_factory) {
        g_factory.previous = current;
        setInstanceServiceFactory(&g_factory);
    }
}
