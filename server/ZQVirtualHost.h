#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQString.h"
#include "foundation/ZQThreadPool.h"
#include "foundation/ZQTimerScheduler.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQMsgBuffer.h"
#include "server/ZQAppInstance.h"
#include "server/ZQApplication.h"
#include "server/ZQClient.h"
#include "server/ZQResourceLimits.h"
#include "server/ZQRunningVirtualHost.h"
#include "server/ZQVirtualDirectoryMap.h"
#include "server/admin/ZQAdminCommandTable.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class ZQVirtualHostEntry;

// Called for each loaded application outside the host's lock.
class ZQApplicationVisitor {
public:
    virtual ~ZQApplicationVisitor() = default;
    virtual void visit(ZQApplicationPtr* application) = 0;
};

// The running side of one virtual host: its applications, the worker pool their script events run
// on, the folders applications are found in and the defaults every Application.xml is merged with.
// Its entry makes it, starts and stops it with the host, and deletes it.
class ZQVirtualHost : public ZQRunningVirtualHost {
public:
    static constexpr int kMaxPathLength = 2048;

    // Makes the worker pool of a starting host; replaceable so that a failing pool can be staged.
    using PoolMaker = ZQThreadPool* (*)(const ZQResourceLimits& limits);
    static void setPoolMakerForTest(PoolMaker maker);

    // Reads the host's Application.xml. A missing or malformed file is reported (0xc0000460 or
    // 0xc0000461) and leaves the host without defaults: it then refuses to start, and the entry
    // decides whether that ends the process (it does at server start-up).
    ZQVirtualHost(const ZQString& adaptorName, const ZQString& hostName, const ZQString& hostFolder,
                  const ZQResourceLimitsPtr& limits, ZQTimerScheduler* scheduler, const ZQXmlElementPtr& hostConfig,
                  const ZQVirtualDirectoryMapPtr& directories);
    ~ZQVirtualHost() override;
    ZQVirtualHost(const ZQVirtualHost&) = delete;
    ZQVirtualHost& operator=(const ZQVirtualHost&) = delete;

    // The maker configured hosts use (installed with install); null, reported, when the host's
    // Application.xml is missing or malformed.
    static std::unique_ptr<ZQRunningVirtualHost> make(const ZQVirtualHostSetup& setup);
    static void install();

    bool hasDefaults() const { return bool(appDefaults); }
    bool configure(const ZQResourceLimitsPtr& limits, const ZQXmlElementPtr& hostConfig, const ZQString& hostFolder,
                   const ZQVirtualDirectoryMapPtr& directoryMap) override;
    // False when the pool cannot be made or the host has no defaults; a host that did not start
    // admits no client.
    bool start() override;
    bool stop() override;
    bool isStarted();
    bool preloadApplications();

    // Gets or loads an application; throws ZQAppLoadFailed, ZQResourceLimitExceeded, or
    // ZQRejectConnection while the host is not started.
    ZQApplicationPtr getApplication(const ZQString& path);
    // Takes a routed client into an instance; every refusal is an exception and nothing is sent.
    bool connect(const ZQString& path, const ZQClientPtr& client, const ZQMsgPtr& connectCommand) override;
    bool disconnect(const ZQClientPtr& client);
    // Returns how many instances the collection unloaded.
    int collectIdleApplications() override;

    bool findAppFolder(const ZQString& name, ZQString& folder);
    // The configured host this one runs for, found through the server's adaptor; null when either is gone.
    ZQVirtualHostEntry* getEntry();
    static ZQVirtualHostEntry* findEntry(const ZQString& adaptorName, const ZQString& hostName);
    static ZQString appConfigPath(const ZQString& folder);

    // --- Administration operations.
    ZQApplicationPtr findApplication(const ZQString& path);
    ZQAppInstancePtr findInstance(const ZQString& path);
    void forEachApplication(ZQApplicationVisitor& visitor);
    bool setAppState(const ZQString& path, bool offline);
    bool unloadApp(const ZQString& path, bool force);
    bool reloadApp(const ZQString& path);
    bool getAppConfigValue(const ZQClientPtr& client, const std::vector<ZQString>& steps, ZQString& value) override;
    // Throws ZQInvalidAdminPriv when a virtual-host administrator changes the host defaults.
    bool setAppConfigValue(const ZQClientPtr& client, const std::vector<ZQString>& steps,
                           const ZQString& value) override;

    ZQAdminCommandTable* adminCommands() override { return &commandTable; }
    ZQAdminCommandTable& getCommandTable() { return commandTable; }
    const ZQString& getAdaptorName() const { return adaptorName; }
    const ZQString& getHostName() const { return hostName; }
    const ZQString& getHostFolder() const { return hostFolder; }
    std::vector<ZQString> getAppsDirs();
    bool getLoadOnStartupDefault() const { return loadOnStartupDefault; }
    size_t applicationCount();
    int32_t peekNextInstanceId() const { return nextInstanceId.load(); }

private:
    struct IgnoreCase {
        bool operator()(const ZQString& a, const ZQString& b) const;
    };
    static ZQString appNameOf(const ZQString& path);
    void checkRunning();

    std::atomic<int32_t> nextInstanceId{10};
    // Guards appIndex, applications, appsDirs, workerPool, stopping and the defaults tree. Taken before
    // an application's lock.
    ZQLock lock;
    std::map<ZQString, uint32_t, IgnoreCase> appIndex;
    std::vector<ZQApplicationPtr> applications;
    ZQString adaptorName;
    ZQString hostName;
    ZQString hostFolder;
    ZQAdminCommandTable commandTable;
    std::vector<ZQString> appsDirs;
    ZQResourceLimitsPtr limits;
    ZQTimerScheduler* scheduler;
    ZQThreadPool* workerPool = nullptr;
    // Set for the whole of a stop, so that a connect waiting for the lock cannot load an application
    // into a host whose pool is going away.
    bool stopping = false;
    ZQVirtualDirectoryMapPtr directories;
    ZQXmlElementPtr appDefaults;
    bool loadOnStartupDefault = false;
};
