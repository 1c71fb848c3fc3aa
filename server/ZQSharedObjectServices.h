#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQMsgBuffer.h"
#include "server/ZQClient.h"
#include "server/ZQInstanceServices.h"
#include "server/ZQResourceLimits.h"
#include "server/ZQVirtualDirectoryMap.h"
#include "sharedobjects/ZQSharedObjManager.h"
#include "sharedobjects/ZQSharedObjectClient.h"
#include "sharedobjects/ZQSharedObjectEnvironment.h"

#include <functional>
#include <map>
#include <memory>

class ZQAppInstance;

// The shared objects' view of one server client. One per client and instance, so that the subscriber lists
// compare the same object on every message of that client.
class ZQServerSharedObjectClient : public ZQSharedObjectClient {
public:
    explicit ZQServerSharedObjectClient(const ZQClientPtr& client) : client_(client) {}

    bool sendMessage(const ZQMsgPtr& message) override;
    bool canRead(const ZQString& path) override;
    bool canWrite(const ZQString& path) override;

    const ZQClientPtr& client() const { return client_; }

private:
    ZQClientPtr client_;
};

using ZQServerSharedObjectClientPtr = ZQRefPtr<ZQServerSharedObjectClient>;

// The shared-object service of one instance: its manager, with the virtual host's count of shared objects
// and the application's virtual directories behind it.
class ZQInstanceSharedObjectService : public ZQSharedObjectService {
public:
    ZQInstanceSharedObjectService(const ZQXmlElementPtr& config, const ZQVirtualDirectoryMapPtr& directories,
                                  const ZQString& storageFolder, const ZQString& instanceUri,
                                  const ZQResourceLimitsPtr& limits);
    // Writes the persistent objects once more: the instance is being unloaded or the server stops.
    ~ZQInstanceSharedObjectService() override;
    ZQInstanceSharedObjectService(const ZQInstanceSharedObjectService&) = delete;
    ZQInstanceSharedObjectService& operator=(const ZQInstanceSharedObjectService&) = delete;

    // Raises ZQBreakConnection for a message that does not read; the adaptor then drops the client.
    bool handleClientMessage(const ZQRefPtr<ZQAppInstance>& instance, const ZQClientPtr& client,
                             const ZQMsgPtr& message) override;
    bool removeClient(const ZQClientPtr& client) override;
    void flushPersistent() override;

    ZQSharedObjManager& manager() { return *manager_; }
    const ZQString& instanceUri() const { return instanceUri_; }
    size_t clientCount();

private:
    class Limits : public ZQSharedObjectLimits {
    public:
        explicit Limits(const ZQResourceLimitsPtr& limits) : limits_(limits) {}
        int32_t getMaxSharedObjects() override;
        int32_t getSharedObjectCount() override;
        void addSharedObject() override;
        void removeSharedObjects(int32_t count) override;

    private:
        ZQResourceLimitsPtr limits_;
    };
    class Directories : public ZQSharedObjectDirectories {
    public:
        explicit Directories(const ZQVirtualDirectoryMapPtr& map) : map_(map) {}
        ZQString resolve(const ZQString& virtualPath) override;

    private:
        ZQVirtualDirectoryMapPtr map_;
    };

    ZQServerSharedObjectClientPtr clientFor(const ZQClientPtr& client);

    const ZQString instanceUri_;
    // Declared before the manager, which keeps plain pointers to them.
    Limits limits_;
    Directories directories_;
    std::unique_ptr<ZQSharedObjManager> manager_;
    ZQLock lock_; // guards clients_
    std::map<ZQClient*, ZQServerSharedObjectClientPtr> clients_;
    // Calls of withSharedObjectService under way; guarded by the service table's lock.
    uint32_t uses_ = 0;

    friend bool withSharedObjectService(ZQAppInstance&, const std::function<void(ZQInstanceSharedObjectService&)>&);
};

// Runs use with the shared-object service of the instance; false, without calling it, when the instance has
// none. No lock is held during the call; the service cannot go away before it ends (its destructor waits).
bool withSharedObjectService(ZQAppInstance& instance, const std::function<void(ZQInstanceSharedObjectService&)>& use);

// A shared-object message that arrived from peer, the client of one of the instance's outbound connections:
// the proxy copy linked over that connection applies it. False when nothing took it.
bool deliverRemoteSharedObject(ZQAppInstance& instance, const ZQRefObjectPtr& peer, const ZQMsgPtr& message);
// The outbound connection whose client is peer closed: the proxy copies it served tell their users. Returns
// how many there were.
int32_t reportSharedObjectOwnerLost(ZQAppInstance& instance, const ZQRefObjectPtr& peer);

// Installs the shared-object service of every new instance. The script and stream services of a factory
// installed earlier are kept.
void installSharedObjectServices();
