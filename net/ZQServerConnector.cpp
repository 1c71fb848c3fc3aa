#include "net/ZQServerConnector.h"

#include <string>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQThread.h"
#include "foundation/ZQTime.h"
#include "net/ZQCommBridge.h"
#include "net/ZQConnection.h"

ZQServerConnector::ZQServerConnector(const ZQMBString& protocol, const ZQXmlElementPtr& config)
    : protocol_(protocol), startTime_(ZQTime::now().seconds()), config_(config) {}

ZQServerConnector::~ZQServerConnector() {
    for (auto& entry : pool_)
        for (ZQConnection* c : entry.second)
            delete c;
    pool_.clear();
    requests_.clear();
    // A bridge is left only when the connector thread never finished (see stop).
}

void ZQServerConnector::getConfig(ZQXmlElementPtr& out) {
    out = config_;
}

bool ZQServerConnector::start() {
    if (!bridge_)
        bridge_ = new ZQCommBridge;
    init();
    return startConnector();
}

bool ZQServerConnector::stop() {
    stopConnector();
    shutdown();
    if (workerDone() || !threadStarted_.load()) {
        delete bridge_;
        bridge_ = nullptr;
        std::vector<ZQConnectRequest> left;
        {
            ZQLockGuard guard(requestLock_);
            left.swap(requests_);
        }
        for (const ZQConnectRequest& r : left)
            dropRequest(r);
    }
    // Otherwise the thread still runs inside a request: its bridge stays, and so do the requests.
    return true;
}

void ZQServerConnector::dropRequest(const ZQConnectRequest&) {}

uint32_t ZQServerConnector::threadEntry(uintptr_t self) {
    reinterpret_cast<ZQServerConnector*>(self)->run();
    return 0;
}

bool ZQServerConnector::startConnector() {
    {
        ZQLockGuard guard(doneLock_);
        workerDone_ = 0;
    }
    stopping_ = 0;
    threadStarted_ = true;
    if (createThread(0, &ZQServerConnector::threadEntry, reinterpret_cast<uintptr_t>(this)) == 0) {
        threadStarted_ = false;
        ZQLogger::instance()->report(
            ZQErrorMessage(ZQ_CAT_CONNECTOR, ZQ_MSG_FAILED_CREATE_THREAD, u"ZQServerConnector::startConnector"));
        stopping_ = 1;
        return false;
    }
    return true;
}

bool ZQServerConnector::stopConnector() {
    if (stopping_.exchange(1))
        return true;
    {
        ZQLockGuard guard(requestLock_);
        requestSignal_.signal();
    }
    // A connect under way gives up at once instead of holding the thread for minutes.
    if (bridge_)
        bridge_->abortConnects();
    if (!threadStarted_.load())
        return true;
    ZQLockGuard guard(doneLock_);
    for (int i = 0; i < stopWaits && !workerDone_; ++i)
        doneSignal_.wait(doneLock_, 1000);
    return true;
}

bool ZQServerConnector::threadFinished() {
    return !threadStarted_.load() || workerDone();
}

bool ZQServerConnector::workerDone() {
    ZQLockGuard guard(doneLock_);
    return workerDone_ != 0;
}

void ZQServerConnector::run() {
    {
        ZQLockGuard guard(requestLock_);
        while (!stopping_.load()) {
            requestSignal_.wait(requestLock_);
            if (stopping_.load())
                break;
            while (!requests_.empty() && !stopping_.load()) {
                ZQConnectRequest request = requests_.front();
                requests_.erase(requests_.begin());
                requestLock_.leave();
                try {
                    processRequest(request);
                } catch (...) {
                    // One failed request must not end the thread that serves all the others.
                }
                requestLock_.enter();
            }
        }
    }
    ZQLockGuard guard(doneLock_);
    workerDone_ = 1;
    doneSignal_.signal();
}

bool ZQServerConnector::queueRequest(const ZQMBString& host, uint32_t port, uintptr_t argument) {
    ZQLockGuard guard(requestLock_);
    requests_.push_back(ZQConnectRequest{host, port, argument});
    requestSignal_.signal();
    return true;
}

ZQConnection* ZQServerConnector::takeConnection(const ZQMBString& host, uint32_t port) {
    ZQLockGuard guard(requestLock_);
    auto it = pool_.find(std::make_pair(host, port));
    if (it == pool_.end() || it->second.empty())
        return nullptr;
    ZQConnection* c = it->second.back();
    it->second.pop_back();
    return c;
}

void ZQServerConnector::returnConnection(const ZQMBString& host, uint32_t port, ZQConnection* connection) {
    if (!connection)
        return;
    ZQLockGuard guard(requestLock_);
    pool_[std::make_pair(host, port)].push_back(connection);
}

size_t ZQServerConnector::pooledConnections() {
    ZQLockGuard guard(requestLock_);
    size_t n = 0;
    for (auto& entry : pool_)
        n += entry.second.size();
    return n;
}

void ZQServerConnector::processRequest(const ZQConnectRequest& request) {
    ZQConnection* connection = takeConnection(request.host, request.port);
    bool reused = connection != nullptr;
    if (!connection) {
        ZQString error;
        ZQString host(request.host.c_str());
        connection =
            bridge_ ? bridge_->connect(host, int32_t(request.port), error, connectTimeoutSeconds.load()) : nullptr;
        if (!connection) {
            ZQLogger::instance()->report(ZQWarningMessage(ZQ_CAT_CONNECTOR, ZQ_MSG_CANNOT_CONNECT, host,
                                                          ZQString(std::to_string(request.port).c_str()), error));
            ZQRefObjectPtr out;
            createClient(out, nullptr, request.argument, false);
            return;
        }
    }
    ZQRefObjectPtr client;
    createClient(client, connection, request.argument, true);
    if (!client)
        return; // the derived class has closed or kept the connection
    // A client that cannot be read from is ended by onJoinFailed alone, so that it is reported once.
    bool joined = reused ? readNext(client) : registerClient(connection, false);
    if (!joined) {
        onJoinFailed(client, request.argument);
        return;
    }
    onConnected(connection, request.argument);
}

void ZQServerConnector::onJoinFailed(const ZQRefObjectPtr& client, uintptr_t argument) {
    disconnect(client);
    // Reported as a connect that failed, through the derived class's own road for that.
    ZQRefObjectPtr none;
    createClient(none, nullptr, argument, false);
}
