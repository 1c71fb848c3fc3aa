#include "server/ZQServer.h"

#include "net/ZQMsgBuffer.h"

#include <shared_mutex>

// --- Jobs.

void ZQDeferredCall::run() {
    if (m_function)
        m_function(m_argument1, m_argument2);
}

void ZQDelayedCall::run() {
    if (ZQServer* server = ZQServer::instance())
        server->schedule(m_function, m_argument1, m_argument2, 0);
}

int64_t ZQServer::schedule(ZQJobFunction function, uintptr_t argument1, uintptr_t argument2, int32_t delayMs) {
    if (!function || !m_running.load())
        return kZQJobRefused;
    if (delayMs == 0) {
        auto call = std::make_unique<ZQDeferredCall>(function, argument1, argument2);
        std::shared_lock guard(m_poolLock);
        if (!m_pool || !m_running.load())
            return kZQJobRefused;
        // A refused call (the pool is stopping) must not run; the pool deletes it, and the caller is told, so
        // that it does not wait for a call that never comes.
        if (!m_pool->submit(std::move(call)))
            return kZQJobRefused;
        return kZQJobPosted;
    }
    return scheduleJob(delayMs, false, new ZQDelayedCall(function, argument1, argument2));
}

int64_t ZQServer::scheduleJob(int32_t delayMs, bool repeat, ZQJobCallback* callback) {
    // The job owns the callback from here on, whatever happens.
    ZQTimerTaskPtr job(new ZQServerJob(callback));
    std::shared_lock guard(m_poolLock);
    if (!m_scheduler)
        return kZQJobRefused;
    return m_scheduler->addTimer(static_cast<double>(delayMs), repeat, job, static_cast<uint64_t>(-1));
}

bool ZQServer::cancelJob(int64_t timerId) {
    return cancelTimer(timerId);
}

bool ZQServer::cancelTimer(int64_t timerId) {
    std::shared_lock guard(m_poolLock);
    return m_scheduler && m_scheduler->cancelTimer(timerId);
}

// --- Lookups.

ZQServerUnit* ZQServer::findConnector(const ZQString& scheme) const {
    auto found = m_connectors.find(scheme);
    return found == m_connectors.end() ? nullptr : found->second.get();
}

ZQServerUnit* ZQServer::findAdaptor(const ZQString& name) const {
    auto found = m_adaptorsByName.find(name);
    return found == m_adaptorsByName.end() ? nullptr : found->second.get();
}

ZQServerUnit* ZQServer::getAdaptor(int32_t adaptorId) const {
    auto found = m_adaptorsById.find(adaptorId);
    return found == m_adaptorsById.end() ? nullptr : found->second;
}

// --- Ports.

bool ZQServer::addPortInUse(const ZQString& address, int32_t port) {
    m_portsInUse[address].push_back(port);
    return true;
}

bool ZQServer::isPortInUse(const ZQString& address, int32_t port) const {
    auto holds = [&](const ZQString& key) {
        auto found = m_portsInUse.find(key);
        if (found == m_portsInUse.end())
            return false;
        for (int32_t used : found->second) {
            if (used == port)
                return true;
        }
        return false;
    };
    if (address.isEmpty()) {
        for (const auto& entry : m_portsInUse) {
            if (holds(entry.first))
                return true;
        }
        return false;
    }
    return holds(ZQString()) || holds(address);
}

// --- Configuration.

ZQXmlElementPtr ZQServer::getConfigRoot() const {
    return m_configRoot;
}
ZQString ZQServer::getConfigPath() const {
    return m_configPath;
}
ZQString ZQServer::getBaseDirectory() const {
    return m_baseDirectory;
}

bool ZQServer::saveConfig() {
    ZQLockGuard guard(m_configLock);
    return m_configRoot && m_configRoot->saveToFile(m_configPath);
}

// --- Message-buffer caches.

bool ZQServer::addMessageCache(ZQMsgCache* cache) {
    ZQLockGuard guard(m_messageCacheLock);
    if (m_messageCaches.size() == m_messageCaches.capacity())
        m_messageCaches.reserve(m_messageCaches.size() + 10);
    m_messageCaches.push_back(cache);
    return true;
}

void ZQServer::getMessageCacheTotals(uint32_t totals[3]) {
    // The caches keep their own registry, which also knows the caches of ended threads that the
    // stop sequence sweeps; the totals come from there.
    ZQLockGuard guard(m_messageCacheLock);
    ZQMsgCache::Totals all = ZQMsgCache::totals();
    totals[0] += static_cast<uint32_t>(all.allocated);
    totals[1] += static_cast<uint32_t>(all.allocated - all.inUse);
    totals[2] += static_cast<uint32_t>(all.reused);
}
