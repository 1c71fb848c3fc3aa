#include "server/ZQResourceMonitor.h"

#include "foundation/ZQLogger.h"
#include "foundation/ZQStringPool.h"
#include "foundation/ZQThread.h"
#include "foundation/ZQTime.h"
#include "net/ZQAsyncIO.h"
#include "server/ZQAdaptor.h"
#include "server/ZQServer.h"
#include "streams/ZQRecordedStreamCache.h"

#include "ZQMessageIds.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

constexpr uint16_t kTaskApplicationGC = 1;
constexpr uint16_t kTaskStringPool = 3;
constexpr uint16_t kTaskCpuMonitor = 5;
constexpr uint16_t kTaskThreadPoolGC = 6;
constexpr uint16_t kTaskStreamCache = 7;

// A key's value as the unsigned number its floors and caps are compared with; the default when the
// element is absent or empty.
uint32_t readKey(const ZQXmlElementPtr& limits, const char16_t* key, uint32_t defaultValue) {
    if (!limits)
        return defaultValue;
    ZQXmlElementPtr element = limits->findChild(ZQString(key));
    if (!element || element->getText().isEmpty())
        return defaultValue;
    return uint32_t(element->getText().toLong());
}

uint32_t minutesToSeconds(uint32_t minutes) {
    uint64_t seconds = uint64_t(minutes) * 60;
    return seconds > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(seconds);
}

// The link to the one server object.
class ServerLink : public ZQMonitoredServer {
public:
    explicit ServerLink(ZQServer& server) : server(server) {}
    bool isRunning() override { return server.isRunning(); }
    bool collectNow() override { return server.collectNow(); }
    void setCollectNow(bool value) override { server.setCollectNow(value); }
    uint32_t getCpuUsage() override { return server.getCpuUsage(); }
    void setCpuUsage(uint32_t percent) override { server.setCpuUsage(percent); }

    void forEachVirtualHost(ZQVirtualHostVisitor& visitor) override {
        for (int32_t id = 0; server.isRunning(); ++id) {
            auto* adaptor = dynamic_cast<ZQAdaptor*>(server.getAdaptor(id));
            if (!adaptor)
                break;
            if (auto* source = dynamic_cast<ZQVirtualHostSource*>(&adaptor->hosts()))
                if (ZQVirtualHostList* list = source->virtualHostList())
                    list->forEach(visitor);
        }
    }

    void trimThreadPools() override {
        for (int32_t id = 0;; ++id) {
            ZQServerUnit* unit = server.getAdaptor(id);
            if (!unit)
                break;
            if (auto* io = dynamic_cast<ZQAsyncIO*>(unit))
                io->trimThreads();
        }
        for (const char16_t* scheme : {u"http", u"rtmp"})
            if (auto* io = dynamic_cast<ZQAsyncIO*>(server.findConnector(scheme)))
                io->trimThreads();
    }

    void trimRecordedStreams(bool force) override { ZQRecordedStreamCache::processCache().trim(force); }

private:
    ZQServer& server;
};

} // namespace

struct ZQResourceMonitor::ThreadEnd {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    ZQResourceMonitor* monitor = nullptr;
};

uint32_t ZQResourceFigures::tickMs() {
    return currentTickMs();
}

uint64_t ZQResourceFigures::processTime100ns() {
    return platformProcessCpuTime100ns();
}

bool ZQResourceFigures::memoryInfo(PlatformMemoryInfo& out) {
    return platformReadMemoryInfo(&out);
}

void ZQMonitoredServer::collectStrings() {
    ZQStringPool::collectGarbage();
}

void ZQMonitoredServer::report(const ZQEventMessage& message) {
    ZQLogger::instance()->report(message);
}

void ZQResourceMonitorAction::visit(ZQVirtualHostEntry* entry) {
    if (code == 2 && entry && server.isRunning())
        entry->collectIdleApplications();
}

ZQResourceMonitor::ZQResourceMonitor(ZQMonitoredServer& server, std::shared_ptr<ZQResourceFigures> figures)
    : server(server), figures(figures ? std::move(figures) : std::make_shared<ZQResourceFigures>()) {}

ZQResourceMonitor::~ZQResourceMonitor() {
    stop();
}

std::unique_ptr<ZQServerUnit> ZQResourceMonitor::makeUnit(ZQServer& server) {
    auto link = std::make_unique<ServerLink>(server);
    auto monitor = std::make_unique<ZQResourceMonitor>(*link);
    monitor->ownedServer = std::move(link);
    // The same element the server reads its pool sizes from: <Root><Server><ResourceLimits>.
    ZQXmlElementPtr root = server.getConfigRoot();
    ZQXmlElementPtr settings = root ? root->findChild(ZQString(u"Server")) : ZQXmlElementPtr();
    monitor->configure(settings ? settings->findChild(ZQString(u"ResourceLimits")) : ZQXmlElementPtr());
    return monitor;
}

void ZQResourceMonitor::install() {
    ZQServer::setResourceMonitorFactory(&ZQResourceMonitor::makeUnit);
}

void ZQResourceMonitor::configure(const ZQXmlElementPtr& resourceLimits) {
    server.setCpuUsage(0);
    ZQLockGuard guard(lock);
    tasks.clear();
    uint32_t now = figures->tickMs() / 1000;
    auto add = [&](uint16_t type, uint32_t interval, uint32_t parameter) {
        tasks.push_back(ZQMonitorTask{type, now, interval, parameter});
    };
    // The measurement itself runs on every wake-up; this entry only keeps its place in the table.
    add(kTaskCpuMonitor, std::max(readKey(resourceLimits, u"CPUMonitor", 1), 1u), 0);
    add(kTaskThreadPoolGC, std::max(minutesToSeconds(readKey(resourceLimits, u"ThreadPoolGC", 20)), 1200u), 0);
    add(kTaskApplicationGC, std::max(minutesToSeconds(readKey(resourceLimits, u"ApplicationGC", 5)), 300u), 0);
    add(kTaskStringPool, 3600, 0);
    add(kTaskStreamCache, 40, std::min(readKey(resourceLimits, u"QMRCacheSize", 40), 100u));
    maxMemoryLoad = std::min(readKey(resourceLimits, u"MaxMemoryLoad", 90), 100u);
}

std::vector<ZQMonitorTask> ZQResourceMonitor::getTasks() {
    ZQLockGuard guard(lock);
    return tasks;
}

bool ZQResourceMonitor::start() {
    ZQLockGuard guard(lock);
    if (threadEnd)
        return false;
    auto end = std::make_shared<ThreadEnd>();
    end->monitor = this;
    // Cleared before the thread exists, so a thread that runs at once does not see a stop.
    stopFlag = false;
    auto* argument = new std::shared_ptr<ThreadEnd>(end);
    if (createThread(0, &ZQResourceMonitor::threadMain, reinterpret_cast<uintptr_t>(argument)) == 0) {
        delete argument;
        stopFlag = true;
        return false;
    }
    threadEnd = end;
    return true;
}

uint32_t ZQResourceMonitor::threadMain(uintptr_t argument) {
    std::unique_ptr<std::shared_ptr<ThreadEnd>> holder(reinterpret_cast<std::shared_ptr<ThreadEnd>*>(argument));
    std::shared_ptr<ThreadEnd> end = *holder;
    try {
        end->monitor->run();
    } catch (...) {
    }
    // After this the monitor may be gone; only the shared end record is touched.
    std::lock_guard<std::mutex> guard(end->mutex);
    end->done = true;
    end->ended.notify_all();
    return 0;
}

void ZQResourceMonitor::run() {
    runningFlag = true;
    lock.enter();
    while (!stopFlag) {
        wakeUp.wait(lock, 1000);
        if (stopFlag)
            break;
        try {
            runTurn();
        } catch (...) {
        }
    }
    lock.leave();
    runningFlag = false;
}

bool ZQResourceMonitor::stop() {
    std::shared_ptr<ThreadEnd> end;
    {
        ZQLockGuard guard(lock);
        if (!stopFlag) {
            stopFlag = true;
            wakeUp.signal();
        }
        end = threadEnd;
    }
    if (!end)
        return true;
    // The wait holds no lock of the monitor, so the thread can finish its turn and leave.
    std::unique_lock<std::mutex> wait(end->mutex);
    bool ended = end->ended.wait_for(wait, std::chrono::seconds(60), [&] { return end->done; });
    if (ended) {
        wait.unlock();
        ZQLockGuard guard(lock);
        threadEnd.reset();
    }
    return ended;
}

void ZQResourceMonitor::runTurn() {
    ZQLockGuard guard(lock);
    checkLoad();
    if (!server.isRunning())
        return;
    bool force = server.collectNow();
    uint32_t now = figures->tickMs() / 1000;
    try {
        for (ZQMonitorTask& task : tasks) {
            if (!force && uint32_t(now - task.lastRun) < task.interval)
                continue;
            runTask(task);
            task.lastRun = figures->tickMs() / 1000;
        }
    } catch (...) {
        // The tasks left over wait for the next turn.
    }
    if (force)
        server.setCollectNow(false);
}

void ZQResourceMonitor::runTask(const ZQMonitorTask& task) {
    switch (task.type) {
    case kTaskApplicationGC:
        collectIdleApplications();
        break;
    case kTaskStringPool:
        sweepStringPool();
        break;
    case kTaskThreadPoolGC:
        trimThreadPools();
        break;
    case kTaskStreamCache:
        relieveMemoryPressure(task.parameter);
        break;
    default:
        break;
    }
}

void ZQResourceMonitor::checkLoad() {
    server.setCpuUsage(getProcessCpuUsage());
    uint32_t load = getMemoryLoad();
    ZQString insert = ZQString::fromUnsigned(load);
    if (load <= maxMemoryLoad) {
        if (memoryHigh) {
            memoryHigh = false;
            server.report(ZQInfoMessage(ZQ_CAT_SERVER, ZQ_MSG_MEMORY_LOAD_NORMAL, insert));
        }
    } else if (!memoryHigh) {
        server.setCollectNow(server.isRunning());
        memoryHigh = true;
        server.report(ZQWarningMessage(ZQ_CAT_SERVER, ZQ_MSG_MEMORY_LOAD_HIGH, insert));
    }
}

uint32_t ZQResourceMonitor::getProcessCpuUsage() {
    uint64_t time = figures->processTime100ns();
    uint32_t tick = figures->tickMs();
    uint64_t usage = 0;
    if (tick != previousTick) {
        // The tick is 31 bits wide and wraps.
        uint64_t elapsedMs = uint32_t(tick - previousTick) & 0x7FFFFFFFu;
        uint64_t used = time >= previousProcessTime ? time - previousProcessTime : 0;
        if (elapsedMs > 0)
            usage = used / elapsedMs / 100;
    }
    previousProcessTime = time;
    previousTick = tick;
    return usage > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(usage);
}

uint32_t ZQResourceMonitor::getPhysicalMemoryLoad() {
    PlatformMemoryInfo info;
    if (!figures->memoryInfo(info) || info.totalKb == 0)
        return 0;
    uint64_t available = std::min(info.availableKb, info.totalKb);
    return uint32_t(100 - available * 100 / info.totalKb);
}

uint32_t ZQResourceMonitor::getMemoryLoad() {
    PlatformMemoryInfo info;
    if (!figures->memoryInfo(info) || info.totalKb == 0)
        return 0;
    uint64_t available = std::min(info.availableKb, info.totalKb);
    uint64_t physical = 100 - available * 100 / info.totalKb;
    // The share of the commit limit (memory plus swap) that is promised, as a page-file figure.
    uint64_t limit = info.totalKb + info.swapTotalKb;
    uint64_t committed = std::min<uint64_t>(info.committedKb * 100 / limit, 100);
    return uint32_t((physical + committed) / 2);
}

void ZQResourceMonitor::collectIdleApplications() {
    if (!server.isRunning())
        return;
    ZQResourceMonitorAction action(server, 2);
    server.forEachVirtualHost(action);
}

void ZQResourceMonitor::sweepStringPool() {
    // The sweep walks every interned string: only on a forced pass or when the process is quiet.
    if (server.isRunning() && (server.collectNow() || server.getCpuUsage() < 10))
        server.collectStrings();
}

void ZQResourceMonitor::trimThreadPools() {
    if (server.isRunning() && (server.collectNow() || server.getCpuUsage() <= 10))
        server.trimThreadPools();
}

void ZQResourceMonitor::relieveMemoryPressure(uint32_t threshold) {
    uint32_t load = getPhysicalMemoryLoad();
    if (load < 81 && load <= lastTrimLoad + 5)
        return;
    uint32_t now = figures->tickMs();
    bool forced = server.collectNow() && server.isRunning();
    if (!forced) {
        if (load <= threshold)
            return;
        if (tickDifference(now, lastTrimTick) < 120001)
            return;
    }
    lastTrimLoad = load;
    lastTrimTick = now;
    server.trimRecordedStreams(forced);
}
