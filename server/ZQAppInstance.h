#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQString.h"
#include "foundation/ZQTimerScheduler.h"
#include "net/ZQAmfValue.h"
#include "net/ZQMsgBuffer.h"
#include "server/ZQAppNetConnectionOwner.h"
#include "server/ZQClient.h"
#include "server/ZQClientOwner.h"
#include "server/ZQClientRegistry.h"
#include "server/ZQInstanceServices.h"
#include "server/admin/ZQAdminCommandTable.h"

#include <cstdint>
#include <memory>

class ZQApplication;

// The statistics of one instance: its live clients plus the totals of those that left.
struct ZQInstanceStats {
    double created = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint32_t messagesIn = 0;
    uint32_t messagesOut = 0;
    uint32_t messagesDropped = 0;
    uint32_t writes = 0;
    uint32_t connects = 0;
    uint32_t disconnects = 0;
    uint32_t accepted = 0;
};

// One running instance of an application: the unit clients connect to. It owns the client registry and
// the instance's services, accepts and rejects connects, and routes its clients' messages.
class ZQAppInstance : public ZQClientOwner {
public:
    explicit ZQAppInstance(ZQApplication* application);
    ~ZQAppInstance() override;
    ZQAppInstance(const ZQAppInstance&) = delete;
    ZQAppInstance& operator=(const ZQAppInstance&) = delete;

    bool init(uint32_t id, const ZQString& uri, const ZQString& name);
    bool start();
    bool stopScript(bool force);
    bool shutdown();

    // True, or throws ZQResourceLimitExceeded (the client then keeps state 1 and the instance reference).
    bool addClient(const ZQClientPtr& client);
    // Hands the connect to the script, or accepts at once when there is none.
    void postConnect(const ZQClientPtr& client, const ZQMsgPtr& connectMessage);
    void acceptConnection(const ZQClientPtr& client, const ZQMsgPtr& connectMessage);
    static void rejectConnection(const ZQClientPtr& client, const ZQMsgPtr& connectMessage, const ZQAmfValue& reason);
    bool removeClient(const ZQClientPtr& client);
    // Lets every client go and closes its connection (the instance is being unloaded).
    void dropClients();

    bool onMessage(const ZQClientPtr& client, const ZQMsgPtr& message);
    bool routeMessage(const ZQClientPtr& client, const ZQMsgPtr& message, bool fromServer);
    static bool isServerMessage(const ZQClientPtr& client, const ZQMsgPtr&) { return !client; }
    bool broadcast(const ZQClientPtr& exceptClient, const ZQMsgPtr& message);
    ZQClientPtr getClient(uint64_t clientId);

    int64_t scheduleTask(double intervalMs, bool repeat, const ZQTimerTaskPtr& task);
    bool cancelTask(int64_t timerId);
    bool cancelAllTasks();

    bool isIdle();
    void collectGarbage();
    void getStats(ZQInstanceStats& out);
    // This server's address as its first listening address gives it ("127.0.0.1" for every address).
    ZQString getAdaptorHostPort();
    // The rule behind it, for a HostPort text.
    static ZQString hostPortOf(const ZQString& hostPort);

    // ZQClientOwner.
    bool isAdminInstance() override { return !isApplicationInstance; }
    ZQResourceLimitsPtr getResourceLimits() override;
    void getBandwidthCaps(int32_t& serverToClient, int32_t& clientToServer) override;
    ZQString getFullName() override { return fullName; }

    uint32_t getId() const { return id; }
    const ZQString& getName() const { return name; }
    const ZQString& getUri() const { return uri; }
    ZQApplication* getApplication() const { return application; }
    size_t clientCount() { return clients ? clients->size() : 0; }
    // Every client the instance holds, pending ones included, in ascending id order.
    void visitClients(ZQClientVisitor& visitor) {
        if (clients)
            clients->visit(visitor);
    }
    ZQScriptService* script() const { return scriptService.get(); }
    // What the script's outbound connections belong to; empty before init.
    ZQNetConnectionOwnerPtr netConnectionOwner() const { return netConnectionOwner_; }
    ZQStreamService* streamService() const { return streams.get(); }
    const ZQString& streamFolder() const { return streamStorage; }
    const ZQString& sharedObjectFolder() const { return sharedObjectStorage; }
    // What the host's administration dispatch hands to the "admin" instance.
    ZQAdminInstance* adminHook() { return &adminHook_; }

    // The folder of a service's files: below the application folder, or below an absolute StorageDir
    // of the service's section; empty when the instance name cannot be a folder.
    static ZQString storageFolder(const ZQString& appFolder, const ZQXmlElementPtr& config, const char16_t* section,
                                  const char16_t* defaultFolder, const ZQString& instanceName);

private:
    class AdminHook : public ZQAdminInstance {
    public:
        explicit AdminHook(ZQAppInstance* owner) : owner(owner) {}
        void onMessage(const ZQClientPtr& client, const ZQMsgPtr& message) override {
            owner->onMessage(client, message);
        }
        ZQAppInstance* owner;
    };

    bool isApplicationInstance = false;
    uint32_t id = 0xFFFFFFFFu;
    ZQApplication* application;
    ZQRefPtr<ZQApplication> applicationRef;
    std::unique_ptr<ZQClientRegistry> clients;
    ZQString fullName;
    ZQString name;
    ZQString uri;
    ZQString streamStorage;
    ZQString sharedObjectStorage;
    std::unique_ptr<ZQStreamService> streams;
    std::unique_ptr<ZQSharedObjectService> sharedObjects;
    double created = 0;
    // Guards a client's step from pending to accepted (the state and its attachment to the streams)
    // against its removal, so that a client that leaves while a script accepts it is never attached.
    ZQLock membershipLock;
    ZQLock lock; // guards the totals below
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint32_t messagesIn = 0;
    uint32_t messagesOut = 0;
    uint32_t messagesDropped = 0;
    uint32_t writes = 0;
    uint32_t connects = 0;
    uint32_t disconnects = 0;
    uint32_t accepted = 0;
    std::unique_ptr<ZQScriptService> scriptService;
    ZQAppNetConnectionOwnerPtr netConnectionOwner_;
    AdminHook adminHook_{this};
};

using ZQAppInstancePtr = ZQRefPtr<ZQAppInstance>;
