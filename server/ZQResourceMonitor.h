#pragma once

#include "foundation/ZQCondition.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLock.h"
#include "foundation/ZQXmlElement.h"
#include "platform/PlatformResourceUsage.h"
#include "server/ZQServerUnit.h"
#include "server/ZQVirtualHostList.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class ZQServer;

// One periodic maintenance task: its kind, when it last ran and its interval (both in seconds of
// the millisecond tick), and one parameter.
struct ZQMonitorTask {
    uint16_t type = 0;
    uint32_t lastRun = 0;
    uint32_t interval = 0;
    uint32_t parameter = 0;
};

// Where the monitor's figures come from: the tick and the process and memory figures of the
// system. Tests put a manual clock and made-up figures in its place.
class ZQResourceFigures {
public:
    virtual ~ZQResourceFigures() = default;
    virtual uint32_t tickMs();
    virtual uint64_t processTime100ns();
    // False when the figures cannot be read.
    virtual bool memoryInfo(PlatformMemoryInfo& out);
};

// What the monitor reads and drives in the server: its flags and the parts the tasks act on.
class ZQMonitoredServer {
public:
    virtual ~ZQMonitoredServer() = default;
    virtual bool isRunning() = 0;
    virtual bool collectNow() = 0;
    virtual void setCollectNow(bool value) = 0;
    virtual uint32_t getCpuUsage() = 0;
    virtual void setCpuUsage(uint32_t percent) = 0;
    // Applies the visitor to every virtual host of every adaptor, adaptors in id order.
    virtual void forEachVirtualHost(ZQVirtualHostVisitor& visitor) = 0;
    // Lets the completion-port pools of the adaptors and connectors shed idle threads.
    virtual void trimThreadPools() = 0;
    // Trims the cache of open recorded streams; forced closes every stream.
    virtual void trimRecordedStreams(bool force) = 0;
    virtual void collectStrings();
    virtual void report(const ZQEventMessage& message);
};

// The monitor's visitor of virtual hosts; code 2 unloads idle applications.
class ZQResourceMonitorAction : public ZQVirtualHostVisitor {
public:
    ZQResourceMonitorAction(ZQMonitoredServer& server, uint16_t code) : server(server), code(code) {}
    void visit(ZQVirtualHostEntry* entry) override;

private:
    ZQMonitoredServer& server;
    uint16_t code;
};

// A thread of the server that wakes every second, measures the process's CPU use and the memory
// load, reports when the load crosses its maximum and runs the maintenance tasks that are due (all
// of them when the server asks for a collection now).
class ZQResourceMonitor : public ZQServerUnit {
public:
    explicit ZQResourceMonitor(ZQMonitoredServer& server, std::shared_ptr<ZQResourceFigures> figures = nullptr);
    ~ZQResourceMonitor() override;
    ZQResourceMonitor(const ZQResourceMonitor&) = delete;
    ZQResourceMonitor& operator=(const ZQResourceMonitor&) = delete;

    // The maker the server uses; install() hands it to the server.
    static std::unique_ptr<ZQServerUnit> makeUnit(ZQServer& server);
    static void install();

    // Reads the Server/ResourceLimits keys (element may be empty) and lays out the tasks.
    void configure(const ZQXmlElementPtr& resourceLimits);
    bool start() override;
    bool stop() override;

    // One wake-up of the thread: measure, then run the tasks that are due.
    void runTurn();
    void checkLoad();
    uint32_t getProcessCpuUsage();
    uint32_t getMemoryLoad();
    uint32_t getPhysicalMemoryLoad();
    void collectIdleApplications();
    void sweepStringPool();
    void trimThreadPools();
    void relieveMemoryPressure(uint32_t threshold);

    std::vector<ZQMonitorTask> getTasks();
    uint32_t getMaxMemoryLoad() const { return maxMemoryLoad; }
    bool isMemoryHigh() const { return memoryHigh; }
    bool isThreadRunning() const { return runningFlag.load(); }

private:
    struct ThreadEnd;
    static uint32_t threadMain(uintptr_t argument);
    void run();
    void runTask(const ZQMonitorTask& task);

    std::unique_ptr<ZQMonitoredServer> ownedServer; // the link to the server when made by makeUnit
    ZQMonitoredServer& server;
    std::shared_ptr<ZQResourceFigures> figures;
    // Held by the thread while it runs, released while it waits; serialises it with stop and with
    // direct calls of runTurn. The fields below the lock are its.
    ZQLock lock;
    ZQCondition wakeUp;
    std::vector<ZQMonitorTask> tasks;
    std::atomic<bool> stopFlag{true};
    std::atomic<bool> runningFlag{false};
    uint32_t maxMemoryLoad = 90;
    bool memoryHigh = false;
    // The previous CPU measurement and the last cache trim.
    uint64_t previousProcessTime = 0;
    uint32_t previousTick = 0;
    uint32_t lastTrimLoad = 0;
    uint32_t lastTrimTick = 0;
    std::shared_ptr<ThreadEnd> threadEnd; // set while a thread was started and may still run
};
