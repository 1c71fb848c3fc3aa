#include "adminserver/ZQAdminServer.h"

#include <atomic>
#include <mutex>

#include "ZQMessageIds.h"
#include "adminserver/ZQAdminAdaptor.h"
#include "adminserver/ZQAdminConnector.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQStringPool.h"

namespace {

std::atomic<ZQAdminServer*> g_instance{nullptr};

// Each request is accepted once per process, whatever thread asks and however often.
std::mutex g_stopMutex;
bool g_abortRequested = false;
bool g_stopRequested = false;

void reportServerError(uint32_t id) {
    ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_SERVER, id));
}

} // namespace

ZQAdminServer::ZQAdminServer() {
    ZQStringPool::instance();
    g_instance = this;
}

ZQAdminServer::~ZQAdminServer() {
    ZQAdminServer* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
    // Values are deleted by release; after a failed start they are left to the process's end.
}

ZQAdminServer* ZQAdminServer::instance() {
    return g_instance.load();
}

void ZQAdminServer::resetRequestsForTest() {
    std::lock_guard<std::mutex> guard(g_stopMutex);
    g_abortRequested = false;
    g_stopRequested = false;
}

void ZQAdminServer::createAdaptors() {
    adaptors_[u"admin"] = new ZQAdminAdaptor;
}

void ZQAdminServer::createConnectors() {
    connectors_[u"admin"] = new ZQAdminConnector(ZQXmlElementPtr());
}

bool ZQAdminServer::init() {
    createAdaptors();
    createConnectors();
    return true;
}

ZQAdminConnector* ZQAdminServer::findConnector(const ZQString& name) {
    auto it = connectors_.find(name);
    return it == connectors_.end() ? nullptr : it->second;
}

ZQAdminAdaptor* ZQAdminServer::findAdaptor(const ZQString& name) {
    auto it = adaptors_.find(name);
    return it == adaptors_.end() ? nullptr : it->second;
}

bool ZQAdminServer::start() {
    init();
    for (auto& entry : adaptors_) {
        if (!entry.second || !entry.second->start()) {
            reportServerError(ZQ_MSG_SERVER_INITIALIZATION_FAILED);
            return false;
        }
    }
    for (auto& entry : connectors_) {
        if (!entry.second || !entry.second->start()) {
            reportServerError(ZQ_MSG_SERVER_INITIALIZATION_FAILED);
            return false;
        }
    }
    running_ = 1;
    return true;
}

bool ZQAdminServer::shutdown() {
    running_ = 0;
    for (auto& entry : adaptors_) {
        if (entry.second && !entry.second->stop()) {
            reportServerError(ZQ_MSG_ERROR_DURING_SHUTDOWN);
            safeToDelete_ = false;
            return false;
        }
    }
    for (auto& entry : connectors_) {
        if (entry.second && !entry.second->stop()) {
            reportServerError(ZQ_MSG_ERROR_DURING_SHUTDOWN);
            safeToDelete_ = false;
            return false;
        }
    }
    return release();
}

bool ZQAdminServer::release() {
    for (auto& entry : adaptors_) {
        delete entry.second;
        entry.second = nullptr;
    }
    for (auto& entry : connectors_) {
        delete entry.second;
        entry.second = nullptr;
    }
    return true;
}

int ZQAdminServer::run() {
    if (!start()) {
        // What was made may still run (a started adaptor keeps its threads): the object is not deleted.
        safeToDelete_ = false;
        return 100;
    }
    ZQLogger::instance()->report(ZQInfoMessage(ZQ_CAT_SERVICE, ZQ_MSG_SERVER_STARTED, serverName_));
    ZQLockGuard guard(loopLock_);
    for (;;) {
        commandSignal_.wait(loopLock_);
        uint32_t command = 0;
        // The queue is emptied by taking, never cleared: a command posted meanwhile would be lost.
        while (takeCommand(command)) {
            if (command == kAbort) {
                safeToDelete_ = false;
                return 100;
            }
            if (command == kShutdown) {
                shutdown();
                return 99;
            }
        }
    }
}

bool ZQAdminServer::takeCommand(uint32_t& command) {
    ZQLockGuard guard(queueLock_);
    if (commands_.empty())
        return false;
    command = commands_.front();
    commands_.erase(commands_.begin());
    return true;
}

bool ZQAdminServer::postCommand(uint32_t command) {
    ZQLockGuard guard(queueLock_);
    commands_.push_back(command);
    commandSignal_.signal();
    return true;
}

bool ZQAdminServer::requestAbort() {
    std::lock_guard<std::mutex> guard(g_stopMutex);
    if (g_abortRequested)
        return false;
    g_abortRequested = true;
    return postCommand(kAbort);
}

bool ZQAdminServer::requestStop() {
    std::lock_guard<std::mutex> guard(g_stopMutex);
    if (g_stopRequested)
        return false;
    g_stopRequested = true;
    return postCommand(kShutdown);
}

bool ZQAdminServer::safeToDelete() const {
    return safeToDelete_;
}

bool ZQAdminServer::isRunning() {
    return running_ != 0;
}
