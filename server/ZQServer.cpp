#include "server/ZQServer.h"

#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQThread.h"
#include "foundation/ZQThreadPool.h"
#include "foundation/ZQTimerScheduler.h"
#include "foundation/ZQWideChar.h"
#include "net/ZQCommBridge.h"
#include "net/ZQLoginWatch.h"
#include "net/ZQMsgBuffer.h"
#include "platform/PlatformFile.h"
#include "streams/ZQRecordedStreamCache.h"

#include "ZQMessageIds.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t kCommandShutdown = 2;

std::atomic<ZQServer*> gInstance{nullptr};

// The makers of parts that live in other modules, guarded by their own mutex because tests and
// modules register them before the server exists.
struct Factories {
    std::mutex mutex;
    ZQServer::AdaptorFactory adaptor;
    ZQServer::ConnectorFactory connector;
    ZQServer::MonitorFactory monitor;
};

Factories& factories() {
    static Factories instance;
    return instance;
}

ZQString directoryOf(const ZQString& path) {
    int slash = path.reverseFind(u'/');
    return slash < 0 ? ZQString() : path.left(slash);
}

ZQString toSlashes(ZQString path) {
    std::u16string units(path.view());
    for (auto& unit : units) {
        if (unit == u'\\')
            unit = u'/';
    }
    return ZQString(units.c_str());
}

bool pathExists(const ZQString& path) {
    PlatformFileStat st;
    return platformStat(path.toUtf8().c_str(), &st) == 0;
}

bool isFolder(const ZQString& path) {
    PlatformFileStat st;
    return platformStat(path.toUtf8().c_str(), &st) == 0 && st.isDirectory;
}

ZQString joinFolder(const ZQString& folder, const ZQString& name) {
    if (folder.isEmpty() || folder.charAt(folder.length() - 1) == u'/')
        return folder + name;
    return folder + u"/" + name;
}

void report(const ZQEventMessage& message) {
    ZQLogger::instance()->report(message);
}

} // namespace

// --- Factories.

void ZQServer::setAdaptorFactory(AdaptorFactory factory) {
    std::lock_guard<std::mutex> lock(factories().mutex);
    factories().adaptor = std::move(factory);
}

void ZQServer::setConnectorFactory(ConnectorFactory factory) {
    std::lock_guard<std::mutex> lock(factories().mutex);
    factories().connector = std::move(factory);
}

void ZQServer::setResourceMonitorFactory(MonitorFactory factory) {
    std::lock_guard<std::mutex> lock(factories().mutex);
    factories().monitor = std::move(factory);
}

// --- Construction.

ZQServer::ZQServer() {
    gInstance = this;
}

ZQServer::~ZQServer() {
    ZQServer* self = this;
    gInstance.compare_exchange_strong(self, nullptr);
    destroyScheduler();
    stopPool();
}

void ZQServer::stopPool() {
    std::unique_ptr<ZQThreadPool> pool;
    {
        std::unique_lock guard(m_poolLock);
        pool.reset(m_pool);
        m_pool = nullptr;
    }
    if (pool)
        pool->stop(true, 10000);
}

ZQServer* ZQServer::instance() {
    return gInstance.load();
}

// --- Configuration sizes.

uint32_t ZQServer::poolMinimum() {
    unsigned processors = std::thread::hardware_concurrency();
    uint32_t minimum = 2 * (processors == 0 ? 1 : processors);
    return minimum < 2 ? 2 : minimum;
}

uint32_t ZQServer::readLimit(const char16_t* name, uint32_t defaultValue) const {
    if (!m_configRoot)
        return defaultValue;
    ZQXmlElementPtr server = m_configRoot->findChild(u"Server");
    ZQXmlElementPtr limits = server ? server->findChild(u"ResourceLimits") : ZQXmlElementPtr();
    ZQXmlElementPtr element = limits ? limits->findChild(name) : ZQXmlElementPtr();
    if (!element)
        return defaultValue;
    ZQString text = element->getText();
    if (text.isEmpty())
        return defaultValue;
    // Unsigned on purpose: a negative value counts as a very large one and passes the floor.
    return static_cast<uint32_t>(text.toLong());
}

uint32_t ZQServer::maxWorkerThreads() const {
    uint32_t floor = 4 * poolMinimum();
    uint32_t value = readLimit(u"MaxWorkerThreads", floor);
    return value < floor ? floor : value;
}

uint32_t ZQServer::workerIdleTimeMs() const {
    uint32_t minutes = readLimit(u"MaxWorkerIdleTime", 10);
    if (minutes < 10)
        minutes = 10;
    return minutes * 60000u;
}

uint32_t ZQServer::maxSchedulerThreads() const {
    uint32_t floor = 4 * poolMinimum();
    uint32_t value = readLimit(u"MaxSchedulerThreads", floor);
    return value < floor ? floor : value;
}

uint32_t ZQServer::loginTimeoutMs() const {
    // The limit reader hands a negative text back as unsigned; read as signed it means no bound, as 0 does and
    // as the administration server reads it.
    uint32_t seconds = readLimit(u"LoginTimeout", ZQLoginWatch::kDefaultTimeoutMs / 1000);
    return ZQLoginWatch::timeoutFromSeconds(long(int32_t(seconds)));
}

// --- Start.

bool ZQServer::loadConfig() {
    const char* fromEnvironment = std::getenv("ZQ_CONF_FILE");
    if (fromEnvironment && *fromEnvironment) {
        m_configPath = toSlashes(ZQString(fromEnvironment));
    } else {
        ZQString program(platformExecutablePath().c_str());
        m_configPath = joinFolder(joinFolder(directoryOf(program), u"conf"), u"Server.xml");
    }
    if (!pathExists(m_configPath)) {
        report(ZQErrorMessage(ZQ_CAT_SERVER, 0xc0000460u, u"Server.xml"));
        return false;
    }
    m_configRoot = ZQXmlElement::loadFile(m_configPath);
    if (!m_configRoot) {
        report(ZQErrorMessage(ZQ_CAT_SERVER, 0xc0000461u, u"Server.xml"));
        return false;
    }
    m_baseDirectory = directoryOf(m_configPath);
    ZQXmlElementPtr server = m_configRoot->findChild(u"Server");
    ZQXmlElementPtr baseDir = server ? server->findChild(u"BaseDir") : ZQXmlElementPtr();
    if (baseDir && !baseDir->getText().isEmpty())
        m_baseDirectory = toSlashes(baseDir->getText());
    createAdaptors(m_baseDirectory);
    createConnectors();
    createScheduler();
    return true;
}

void ZQServer::createAdaptors(const ZQString& baseDir) {
    if (!baseDir.isEmpty()) {
        // Sorted by name, so adaptor ids do not depend on the file system's order.
        for (const std::string& entry : platformListDirectory(baseDir.toUtf8().c_str())) {
            ZQString name(entry.c_str());
            if (name.isEmpty() || name.equalsIgnoreCase(u"conf"))
                continue;
            ZQString folder = joinFolder(baseDir, name);
            if (isFolder(folder))
                createAdaptor(folder);
        }
    }
    if (m_adaptorsByName.empty()) {
        report(ZQErrorMessage(ZQ_CAT_ADAPTOR, 0x8000040du));
        // Nothing of the server runs yet that could need an orderly end.
        std::fflush(nullptr);
        ::_exit(-1);
    }
}

bool ZQServer::createAdaptor(const ZQString& folder) {
    if (folder.isEmpty() || !pathExists(joinFolder(folder, u"Adaptor.xml")))
        return false;
    ZQString trimmed = folder;
    while (trimmed.length() > 1 && trimmed.charAt(trimmed.length() - 1) == u'/')
        trimmed = trimmed.left(trimmed.length() - 1);
    ZQString name = trimmed.substring(trimmed.reverseFind(u'/') + 1);
    if (m_adaptorsByName.count(name)) {
        report(ZQErrorMessage(ZQ_CAT_SERVER, 0x8000040eu, name));
        return false;
    }
    AdaptorFactory factory;
    {
        std::lock_guard<std::mutex> lock(factories().mutex);
        factory = factories().adaptor;
    }
    int32_t id = m_nextAdaptorId++;
    std::unique_ptr<ZQServerUnit> adaptor = factory ? factory(name, id, folder) : nullptr;
    if (!adaptor)
        return false;
    m_adaptorsById[id] = adaptor.get();
    m_adaptorsByName[name] = std::move(adaptor);
    return true;
}

void ZQServer::createConnectors() {
    if (!m_connectors.empty())
        return;
    ConnectorFactory factory;
    {
        std::lock_guard<std::mutex> lock(factories().mutex);
        factory = factories().connector;
    }
    if (!factory)
        return;
    for (const char16_t* scheme : {u"rtmp", u"http"}) {
        std::unique_ptr<ZQServerUnit> connector = factory(scheme, m_configRoot);
        if (connector)
            m_connectors[ZQString(scheme)] = std::move(connector);
    }
}

void ZQServer::createScheduler() {
    auto scheduler = std::make_unique<ZQTimerScheduler>();
    scheduler->start(static_cast<int>(maxSchedulerThreads()), static_cast<int>(poolMinimum()), 0);
    std::unique_lock guard(m_poolLock);
    m_scheduler = std::move(scheduler);
}

bool ZQServer::start() {
    if (!loadConfig())
        return false;
    // A server stopped before in this process closed the table of stored streams.
    ZQRecordedStreamCache::processCache().open();
    // The pool exists before any adaptor listens: a client's first output is scheduled on it, and a
    // flush refused during the start would never be retried.
    {
        auto pool = std::make_unique<ZQThreadPool>(static_cast<int>(poolMinimum()),
                                                   static_cast<int>(maxWorkerThreads()), -1, workerIdleTimeMs(), false);
        std::unique_lock guard(m_poolLock);
        m_pool = pool.release();
        m_running = true;
    }
    for (auto& [name, adaptor] : m_adaptorsByName) {
        if (!adaptor || !adaptor->start()) {
            report(ZQErrorMessage(ZQ_CAT_SERVER, 0xc00003eau));
            m_unsafeToDelete = true;
            return false;
        }
        adaptor->registerServerCommands();
    }
    for (auto& [scheme, connector] : m_connectors) {
        if (!connector || !connector->start()) {
            report(ZQErrorMessage(ZQ_CAT_SERVER, 0xc00003eau));
            m_unsafeToDelete = true;
            return false;
        }
    }
    MonitorFactory monitorFactory;
    {
        std::lock_guard<std::mutex> lock(factories().mutex);
        monitorFactory = factories().monitor;
    }
    if (monitorFactory) {
        m_resourceMonitor = monitorFactory(*this);
        if (m_resourceMonitor && !m_resourceMonitor->start())
            m_resourceMonitor.reset();
    }
    return true;
}

// --- Command loop.

void ZQServer::serverStartedHook() {}

int ZQServer::run() {
    if (!initNetwork())
        return 100;
    if (!start()) {
        // The parts already started keep their threads: the object stays alive until the process
        // ends, but the pool stops taking work.
        m_unsafeToDelete = true;
        m_running = false;
        stopPool();
        return 100;
    }
    report(ZQInfoMessage(ZQ_CAT_SERVICE, 0x40000457u, m_configPath));
    serverStartedHook();

    bool shutdown = false;
    m_serverLock.enter();
    while (!shutdown) {
        // A command posted before this wait left the event set, so it is not missed.
        m_commandSignal.wait(m_serverLock);
        uint32_t command = 0;
        while (takeCommand(command)) {
            if (command == kCommandShutdown)
                shutdown = true;
        }
    }
    m_serverLock.leave();

    if (createThread(0, &ZQServer::shutdownThread, reinterpret_cast<uintptr_t>(this)) == 0)
        abort();
    ZQLock waitLock;
    ZQCondition neverSignalled;
    ZQLockGuard guard(waitLock);
    for (int waits = 0; m_stopState.load() != 2 && waits < 120; ++waits)
        neverSignalled.wait(waitLock, 1000);
    if (m_stopState.load() != 2)
        m_unsafeToDelete = true;
    return 99;
}

bool ZQServer::requestStop() {
    {
        ZQLockGuard guard(m_serverLock);
        if (m_stopState.load() != 0)
            return false;
        m_stopState = 1;
    }
    return postCommand(kCommandShutdown);
}

bool ZQServer::postCommand(uint32_t command) {
    {
        ZQLockGuard guard(m_commandLock);
        m_commands.push_back(command);
    }
    m_commandSignal.signal();
    return true;
}

bool ZQServer::takeCommand(uint32_t& command) {
    ZQLockGuard guard(m_commandLock);
    if (m_commands.empty())
        return false;
    command = m_commands.front();
    m_commands.erase(m_commands.begin());
    return true;
}

bool ZQServer::safeToDelete() const {
    return !m_unsafeToDelete.load();
}

// --- Stop.

uint32_t ZQServer::shutdownThread(uintptr_t self) {
    ZQServer* server = reinterpret_cast<ZQServer*>(self);
    try {
        if (!server->stop())
            server->m_unsafeToDelete = true;
    } catch (...) {
        server->m_unsafeToDelete = true;
    }
    server->m_stopState = 2;
    return 0;
}

bool ZQServer::stop() {
    m_running = false;
    m_collectNow = false;
    // A unit still busy does not hold up the others: each is asked in turn, and one whose threads did
    // not end in time is kept rather than deleted under them.
    std::vector<const ZQServerUnit*> stillRunning;
    auto stopUnit = [&](const std::unique_ptr<ZQServerUnit>& unit, bool required) {
        if (unit ? unit->stop() : !required)
            return;
        report(ZQErrorMessage(ZQ_CAT_SERVER, 0xc00003ebu));
        stillRunning.push_back(unit.get());
    };
    stopUnit(m_resourceMonitor, false);
    stopPool();
    for (auto& [name, adaptor] : m_adaptorsByName)
        stopUnit(adaptor, true);
    for (auto& [scheme, connector] : m_connectors)
        stopUnit(connector, true);
    // The players and recorders are gone with the adaptors: the stored streams they shared close now.
    ZQRecordedStreamCache::processCache().close();
    release(stillRunning);
    // Caches of threads that have ended and that no buffer names any more.
    ZQLockGuard guard(m_messageCacheLock);
    ZQMsgCache::sweepEnded();
    m_messageCaches.clear();
    return stillRunning.empty();
}

bool ZQServer::release(const std::vector<const ZQServerUnit*>& stillRunning) {
    auto drop = [&](std::unique_ptr<ZQServerUnit>& unit) {
        if (std::find(stillRunning.begin(), stillRunning.end(), unit.get()) == stillRunning.end())
            unit.reset();
    };
    for (auto& entry : m_adaptorsById) {
        if (std::find(stillRunning.begin(), stillRunning.end(), entry.second) == stillRunning.end())
            entry.second = nullptr;
    }
    for (auto& entry : m_adaptorsByName)
        drop(entry.second);
    for (auto& entry : m_connectors)
        drop(entry.second);
    drop(m_resourceMonitor);
    destroyScheduler();
    return true;
}

void ZQServer::destroyScheduler() {
    std::unique_ptr<ZQTimerScheduler> scheduler;
    {
        std::unique_lock guard(m_poolLock);
        scheduler = std::move(m_scheduler);
    }
    if (scheduler)
        scheduler->stop();
}

void ZQServer::abort() {
    std::fflush(nullptr);
    ::_exit(100);
}
