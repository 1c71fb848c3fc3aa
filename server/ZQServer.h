#pragma once

#include "foundation/ZQCondition.h"
#include "foundation/ZQLock.h"
#include "foundation/ZQString.h"
#include "foundation/ZQThreadPool.h"
#include "foundation/ZQTimerScheduler.h"
#include "foundation/ZQXmlElement.h"
#include "server/ZQHostNameCache.h"
#include "server/ZQServerJob.h"
#include "server/ZQServerLifecycle.h"
#include "server/ZQServerUnit.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

class ZQMsgCache;

// The one server object of the main server: it reads Server.xml, makes and starts the adaptors and
// connectors, runs the worker pool and timer scheduler that the rest of the system schedules work
// on, waits for a stop request and stops everything in order.
class ZQServer : public ZQServerLifecycle {
public:
    // Makers of the parts that live in other modules. A part with no maker is not made.
    using AdaptorFactory =
        std::function<std::unique_ptr<ZQServerUnit>(const ZQString& name, int32_t id, const ZQString& folder)>;
    using ConnectorFactory =
        std::function<std::unique_ptr<ZQServerUnit>(const ZQString& scheme, const ZQXmlElementPtr& config)>;
    using MonitorFactory = std::function<std::unique_ptr<ZQServerUnit>(ZQServer& server)>;

    static void setAdaptorFactory(AdaptorFactory factory);
    static void setConnectorFactory(ConnectorFactory factory);
    static void setResourceMonitorFactory(MonitorFactory factory);

    // Only lays out the object; nothing is read and no thread is started.
    ZQServer();
    ~ZQServer() override;
    ZQServer(const ZQServer&) = delete;
    ZQServer& operator=(const ZQServer&) = delete;

    static ZQServer* instance();

    // --- Start, command loop and stop.
    int run() override;
    bool requestStop() override;
    bool safeToDelete() const override;
    bool start();
    bool loadConfig();
    void createAdaptors(const ZQString& baseDir);
    bool createAdaptor(const ZQString& folder);
    void createConnectors();
    void createScheduler();
    bool postCommand(uint32_t command);
    bool takeCommand(uint32_t& command);
    // Stops every unit in order whatever one of them does; false when one did not stop.
    bool stop();
    // Deletes the units, except those whose stop did not complete: their threads may still run in them.
    bool release(const std::vector<const ZQServerUnit*>& stillRunning = {});
    void destroyScheduler();
    [[noreturn]] static void abort();

    // --- Jobs.
    // delay 0: handed to the worker pool (kZQJobPosted); otherwise a timer id; kZQJobRefused when refused.
    int64_t schedule(ZQJobFunction function, uintptr_t argument1, uintptr_t argument2, int32_t delayMs);
    // Takes the callback in every case; kZQJobRefused when there is no scheduler.
    int64_t scheduleJob(int32_t delayMs, bool repeat, ZQJobCallback* callback);
    bool cancelJob(int64_t timerId);
    bool cancelTimer(int64_t timerId);

    // --- Lookups (the maps change only while the server starts or stops).
    ZQServerUnit* findConnector(const ZQString& scheme) const;
    ZQServerUnit* findAdaptor(const ZQString& name) const;
    ZQServerUnit* getAdaptor(int32_t adaptorId) const;

    // --- Listening ports; an empty address stands for every address.
    bool addPortInUse(const ZQString& address, int32_t port);
    bool isPortInUse(const ZQString& address, int32_t port) const;

    ZQXmlElementPtr getConfigRoot() const;
    // Held by every read, edit and save of the configuration tree; administration edits that span several
    // steps hold it for the whole edit.
    ZQLock& configLock() const { return m_configLock; }
    ZQString getConfigPath() const;
    ZQString getBaseDirectory() const;
    bool saveConfig();
    // Reading and writing by path ("Tag" or "Tag:name" steps). Both may throw ZQInvalidAdminPriv.
    // Answers never carry a Password element, and no path or value writes one.
    bool getConfigValue(const ZQAdminCaller& caller, const std::vector<ZQString>& steps, ZQString& out);
    bool setConfigValue(const ZQAdminCaller& caller, const std::vector<ZQString>& steps, const ZQString& value);
    // True, or throws ZQInvalidAdminPriv: a virtual-host administrator may read the administrator
    // lists of its own virtual host and change only its own entry there.
    static bool checkAdminPath(const ZQAdminCaller& caller, const std::vector<ZQString>& steps, bool read);

    // --- Message-buffer caches of the threads.
    bool addMessageCache(ZQMsgCache* cache);
    void getMessageCacheTotals(uint32_t totals[3]);

    ZQHostNameCache& hostNameCache() { return m_hostNameCache; }
    uint32_t getCpuUsage() const { return m_cpuUsage.load(); }
    void setCpuUsage(uint32_t percent) { m_cpuUsage = percent; }
    bool isRunning() const { return m_running.load(); }
    bool collectNow() const { return m_collectNow.load(); }
    void setCollectNow(bool value) { m_collectNow = value; }

    // Sizes read from Server.xml (exposed for the resource monitor and tests).
    static uint32_t poolMinimum();
    uint32_t maxWorkerThreads() const;
    uint32_t workerIdleTimeMs() const;
    uint32_t maxSchedulerThreads() const;
    // How long a client may take to finish the handshake and its connect (LoginTimeout, seconds; 0 or less: none).
    uint32_t loginTimeoutMs() const;

    // Called once the server has started; does nothing.
    static void serverStartedHook();

private:
    static uint32_t shutdownThread(uintptr_t self);
    void stopPool();
    uint32_t readLimit(const char16_t* name, uint32_t defaultValue) const;

    ZQLock m_serverLock;       // guards the stop state changes and the command loop's wait
    ZQLock m_messageCacheLock; // guards m_messageCaches
    ZQLock m_commandLock;      // guards m_commands
    ZQCondition m_commandSignal;
    std::vector<uint32_t> m_commands;
    std::vector<ZQMsgCache*> m_messageCaches;

    std::map<ZQString, std::unique_ptr<ZQServerUnit>> m_adaptorsByName; // owns the adaptors
    std::map<int32_t, ZQServerUnit*> m_adaptorsById;
    int32_t m_nextAdaptorId = 0;
    std::map<ZQString, std::unique_ptr<ZQServerUnit>> m_connectors; // "rtmp", "http"
    std::unique_ptr<ZQServerUnit> m_resourceMonitor;

    // Administration commands run concurrently: every read, edit and save of the tree holds it.
    mutable ZQLock m_configLock;
    ZQXmlElementPtr m_configRoot;
    ZQString m_configPath;
    ZQString m_baseDirectory;

    // The pool and the scheduler are replaced only with m_poolLock held exclusively, and every use of them
    // holds it shared, so a late schedule never reaches one that the stop sequence is deleting, and the
    // threads that schedule do not wait on one another here.
    mutable std::shared_mutex m_poolLock;
    ZQThreadPool* m_pool = nullptr;
    std::unique_ptr<ZQTimerScheduler> m_scheduler;
    std::atomic<bool> m_running{false};
    std::atomic<uint32_t> m_cpuUsage{0};
    std::atomic<bool> m_collectNow{false};

    // 0 running or not yet stopped, 1 stop requested, 2 stop sequence finished.
    std::atomic<uint16_t> m_stopState{0};
    // Set when a thread may still use the object after run returned.
    std::atomic<bool> m_unsafeToDelete{false};

    std::map<ZQString, std::vector<int32_t>> m_portsInUse;
    ZQHostNameCache m_hostNameCache;
};
