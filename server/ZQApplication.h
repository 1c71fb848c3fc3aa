#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "foundation/ZQThreadPool.h"
#include "foundation/ZQTimerScheduler.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQDefaultWindow.h"
#include "server/ZQAppInstance.h"
#include "server/ZQResourceLimits.h"
#include "server/ZQVirtualDirectoryMap.h"
#include "server/admin/ZQAdminCommandTable.h"

#include <atomic>
#include <cstdint>
#include <map>

class ZQVirtualHostEntry;

// The statistics of one application: its live instances plus the totals of those unloaded.
struct ZQAppStats {
    double created = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint32_t messagesIn = 0;
    uint32_t messagesOut = 0;
    uint32_t messagesDropped = 0;
    uint32_t connects = 0;
    uint32_t disconnects = 0;
    uint32_t accepted = 0;
    uint32_t instancesLoaded = 0;
    uint32_t instancesUnloaded = 0;
};

// Called for each instance outside the application's lock.
class ZQAppInstanceVisitor {
public:
    virtual ~ZQAppInstanceVisitor() = default;
    virtual void visit(ZQAppInstancePtr* instance) = 0;
};

// One application of a running virtual host: its configuration (own Application.xml merged with the
// host defaults) and its named instances, made on demand and unloaded on request or when idle.
class ZQApplication : public ZQRefObject {
public:
    static constexpr int32_t kDefaultMaxIdleTime = 1200; // seconds
    static constexpr int32_t kDefaultBandwidthCap = kZQDefaultWindow;

    ZQApplication(const ZQString& adaptorName, const ZQString& hostName, const ZQString& folder,
                  const ZQResourceLimitsPtr& limits, ZQTimerScheduler* scheduler, ZQThreadPool* workerPool,
                  const ZQXmlElementPtr& config, ZQAdminCommandTable* commandTable, uint32_t index,
                  const ZQString& name, const ZQVirtualDirectoryMapPtr& directories);
    ~ZQApplication() override;
    ZQApplication(const ZQApplication&) = delete;
    ZQApplication& operator=(const ZQApplication&) = delete;

    // Gets or creates the instance a path names ("app", "app/", "app/inst"). idCounter is the host's
    // counter, or a local holding a fixed id below 10. Throws ZQResourceLimitExceeded at the instance
    // limit and ZQRejectConnection when the instance name cannot be a folder.
    ZQAppInstancePtr getInstance(const ZQString& path, std::atomic<int32_t>& idCounter);
    ZQAppInstancePtr findInstance(const ZQString& fullName);
    bool unloadInstance(const ZQAppInstancePtr& instance, bool force);
    bool unloadInstances(const ZQString& path, bool force);
    bool unload();
    bool onLoad();
    bool setOffline(bool offline);
    bool isOffline() const { return offline.load(); }
    // Returns how many idle instances it unloaded.
    int collectGarbage();
    void forEachInstance(ZQAppInstanceVisitor& visitor);
    void getStats(ZQAppStats& out);
    size_t instanceCount();

    // The instance key of a path: "app/inst" with the default instance filled in ("admin" alone for the
    // admin application); instName receives the instance name.
    static ZQString instanceKey(const ZQString& appName, const ZQString& path, ZQString& appPart, ZQString& instName);

    ZQTimerScheduler* getTimerScheduler() const { return scheduler; }
    ZQVirtualHostEntry* getVirtualHostEntry();
    ZQVirtualDirectoryMapPtr getVirtualDirectoryMap() const { return directories; }
    ZQThreadPool* getWorkerPool() const { return workerPool.load(); }
    ZQAdminCommandTable* getCommandTable() const { return commandTable; }
    const ZQResourceLimitsPtr& getLimits() const { return limits; }
    const ZQXmlElementPtr& getConfig() const { return config; }
    const ZQString& getName() const { return name; }
    const ZQString& getFolder() const { return folder; }
    const ZQString& getAdaptorName() const { return adaptorName; }
    const ZQString& getHostName() const { return hostName; }
    uint32_t getIndex() const { return index; }
    bool isAdmin() const { return name.equalsIgnoreCase(u"admin"); }
    int32_t getMaxIdleTime() const { return maxIdleTime; }
    int32_t getServerToClientCap() const { return serverToClientCap; }
    int32_t getClientToServerCap() const { return clientToServerCap; }
    bool getRecordAppLog() const { return recordAppLog; }
    // Guards the instance maps and the configuration tree; re-entrant.
    ZQLock& getLock() { return lock; }

private:
    struct IgnoreCase {
        bool operator()(const ZQString& a, const ZQString& b) const;
    };

    uint32_t index;
    ZQString name;
    std::atomic<bool> offline{false};
    ZQTimerScheduler* scheduler;
    ZQAdminCommandTable* commandTable;
    std::atomic<ZQThreadPool*> workerPool;
    double created;
    ZQLock lock; // guards both instance maps, the totals and the configuration tree
    // The counts unloaded instances left behind, and how many instances were loaded and unloaded.
    ZQAppStats totals;
    ZQXmlElementPtr config;
    ZQString folder;
    ZQString adaptorName;
    ZQString hostName;
    bool recordAppLog = false;
    ZQResourceLimitsPtr limits;
    int32_t clientToServerCap = kDefaultBandwidthCap;
    int32_t serverToClientCap = kDefaultBandwidthCap;
    int32_t maxIdleTime = kDefaultMaxIdleTime;
    std::map<ZQString, ZQAppInstancePtr, IgnoreCase> instancesByName;
    std::map<uint32_t, ZQAppInstancePtr> instancesById;
    ZQVirtualDirectoryMapPtr directories;
    uint32_t lastCollection;
};

using ZQApplicationPtr = ZQRefPtr<ZQApplication>;
