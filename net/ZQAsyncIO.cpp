#include "net/ZQAsyncIO.h"

#include <chrono>
#include <thread>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQThread.h"
#include "net/ZQConnection.h"

namespace {
void reportIOFailure(uint32_t severity, const char16_t* operation, const ZQString& text) {
    ZQLogger::instance()->report(
        ZQEventMessage(severity, ZQ_CAT_ADAPTOR, ZQ_MSG_ASYNC_IO_FAILED, ZQString(operation), text));
}

ZQString errorText(int code) {
    return ZQString(platformSocketErrorText(code).c_str());
}
} // namespace

ZQAsyncIO::ZQAsyncIO() = default;

ZQAsyncIO::~ZQAsyncIO() = default;

uint32_t ZQAsyncIO::threadEntry(uintptr_t self) {
    auto* io = reinterpret_cast<ZQAsyncIO*>(self);
    // The thread keeps the port alive on its own: after its last count it no longer touches the object.
    PlatformPortPtr port = io->port_;
    io->run();
    return 0;
}

bool ZQAsyncIO::startThread() {
    if (createThread(0, &ZQAsyncIO::threadEntry, reinterpret_cast<uintptr_t>(this)) != 0)
        return true;
    ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_FAILED_CREATE_THREAD, u"ZQAsyncIO::init"));
    return false;
}

void ZQAsyncIO::init() {
    int processors = processorOverride_ > 0 ? processorOverride_ : platformProcessorCount();
    startThreads_ = uint32_t(processors * 4 < 4 ? 4 : processors * 4);

    ZQXmlElementPtr config;
    getConfig(config);
    if (config) {
        ZQXmlElementPtr limits = config->findChild(ZQString(u"ResourceLimits"));
        ZQXmlElementPtr max = limits ? limits->findChild(ZQString(u"MaxThreads")) : ZQXmlElementPtr();
        if (max) {
            ZQString text = max->getText();
            if (!text.isEmpty())
                maxThreads_ = text.toInt();
        }
    }
    if (maxThreads_ < 1)
        maxThreads_ = 100;
    if (maxThreads_ < int32_t(startThreads_))
        maxThreads_ = int32_t(startThreads_);

    port_ = PlatformCompletionPort::create(startThreads_);
    if (!port_) {
        reportIOFailure(ZQSeverityError, u"ZQAsyncIO::init", errorText(platformGetLastError()));
        return;
    }
    stopping_ = false;
    for (uint32_t i = 0; i < startThreads_; ++i) {
        live_.fetch_add(1);
        if (!startThread())
            live_.fetch_sub(1);
    }
}

bool ZQAsyncIO::registerClient(ZQConnection* connection, bool endOnFailure) {
    if (!connection || !connection->hasSocket())
        return false;
    if (!port_ || !port_->associate(connection->socket(), kKeySocket)) {
        reportIOFailure(ZQSeverityWarning, u"ZQAsyncIO::registerClient", errorText(platformGetLastError()));
        return false;
    }
    ZQRefObjectPtr client = connection->getClient();
    if (!client)
        return false;
    if (!readNext(client)) {
        if (endOnFailure)
            disconnect(client);
        return false;
    }
    connections_.fetch_add(1);
    return true;
}

void ZQAsyncIO::countDisconnect(const ZQRefObjectPtr& client) {
    if (disconnect(client))
        disconnects_.fetch_add(1);
}

bool ZQAsyncIO::handleCompletion(ZQIOContext* ctx, bool ok, uint32_t bytes, int error) {
    ZQRefObjectPtr client;
    bool wasPending = ZQIOContext::beginCompletion(ctx, client);
    bool escaped = false;
    try {
        if (!client) {
            // A context without a client has nobody to tell.
        } else if (ok && ctx->kind == ZQIOContext::kWrite) {
            bytesWritten_.fetch_add(bytes, std::memory_order_relaxed);
            writes_.fetch_add(1, std::memory_order_relaxed);
            onSent(client, bytes);
            if (!writeNext(client))
                countDisconnect(client);
        } else if (ok && bytes > 0) {
            bytesRead_.fetch_add(bytes, std::memory_order_relaxed);
            reads_.fetch_add(1, std::memory_order_relaxed);
            onInput(client, bytes);
            // This thread dequeues again right after: a receive that finds data at once stays with it.
            PlatformCompletionPort::KeepOwnCompletion keep(*port_);
            if (!readNext(client))
                countDisconnect(client);
        } else if (!ok && error == kErrOperationAborted && ctx->kind == ZQIOContext::kRead && wasPending) {
            if (!readNext(client))
                countDisconnect(client);
        } else {
            // A zero-byte read (the peer closed) or a failed operation.
            countDisconnect(client);
        }
    } catch (...) {
        escaped = true;
        try {
            if (client)
                disconnect(client);
        } catch (...) {
        }
    }
    ZQIOContext::endCompletion(ctx);
    return escaped;
}

void ZQAsyncIO::run() {
    PlatformPortPtr port = port_;
    for (;;) {
        uint32_t bytes = 0;
        uintptr_t key = 0;
        PlatformOverlapped* ov = nullptr;
        int error = 0;
        bool ok = port->dequeue(bytes, key, ov, error);
        busy_.fetch_add(1);
        if (ok && key == kKeyQuit) {
            delete ZQIOContext::fromOverlapped(ov);
            break;
        }
        if (!ov) {
            // A closed port ends its threads rather than spin on the failing wait.
            if (error == kErrWaitTimeout || error == kErrAbandonedWait)
                break;
            reportIOFailure(ZQSeverityError, u"ZQAsyncIO::run", errorText(error));
            busy_.fetch_sub(1);
            continue;
        }
        if (ok && bytes > 0 && !stopping_.load()) {
            int32_t live = live_.load();
            if (busy_.load() == live && live < maxThreads_ && live_.compare_exchange_strong(live, live + 1)) {
                if (!startThread())
                    live_.fetch_sub(1);
            }
        }
        if (handleCompletion(ZQIOContext::fromOverlapped(ov), ok, bytes, error)) {
            busy_.fetch_sub(1);
            port->releaseKept();
            leavePool();
            return;
        }
        busy_.fetch_sub(1);
    }
    busy_.fetch_sub(1);
    live_.fetch_sub(1);
}

void ZQAsyncIO::leavePool() {
    // The last thread hands its count to its replacement rather than let it reach zero: a shutdown
    // waiting for zero may free this object at once, so nothing is read after the count that ends it.
    int32_t live = live_.load();
    for (;;) {
        if (live <= 1 && !stopping_.load() && startThread())
            return;
        if (live_.compare_exchange_weak(live, live - 1))
            return;
    }
}

void ZQAsyncIO::trimThreads() {
    if (!port_)
        return;
    int32_t excess = live_.load() - int32_t(startThreads_);
    for (int32_t i = 0; i < excess; ++i) {
        auto* quit = new ZQIOContext(ZQIOContext::kRead, ZQRefObjectPtr(), nullptr);
        if (!port_->post(0, kKeyQuit, quit))
            delete quit;
    }
}

void ZQAsyncIO::shutdown() {
    if (!port_)
        return;
    stopping_ = true;
    int32_t live = live_.load();
    for (int32_t i = 0; i < live; ++i) {
        auto* quit = new ZQIOContext(ZQIOContext::kRead, ZQRefObjectPtr(), nullptr);
        if (!port_->post(0, kKeyQuit, quit))
            delete quit;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (live_.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (live_.load() <= 0) {
        // What is still queued (completions behind the quit packets) is handled here, so that no
        // context and no client reference is lost with the port.
        uint32_t bytes;
        uintptr_t key;
        PlatformOverlapped* ov;
        int error;
        for (;;) {
            ov = nullptr;
            key = 0;
            bool ok = port_->dequeue(bytes, key, ov, error, 0);
            if (!ov)
                break;
            if (key == kKeyQuit)
                delete ZQIOContext::fromOverlapped(ov);
            else
                handleCompletion(ZQIOContext::fromOverlapped(ov), ok, bytes, error);
        }
    }
    port_->close();
}
