#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/ZQRefObject.h"
#include "foundation/ZQXmlElement.h"
#include "platform/PlatformCompletionPort.h"

class ZQConnection;
class ZQIOContext;

// What a connection writes straight to its socket, with no operation and so no completion to count it.
// Shared so that a client that outlives its adaptor's counters still has somewhere to add.
struct ZQDirectSendCounters {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint32_t> sends{0}; // whole sends; a partial one is counted by the write that ends it
};
using ZQDirectSendCountersPtr = std::shared_ptr<ZQDirectSendCounters>;

// The base of everything that owns sockets on a completion port (adaptors and connectors): the port, a
// pool of completion threads that hand each completion to the derived class, and the I/O counters.
class ZQAsyncIO {
public:
    static constexpr uintptr_t kKeySocket = 1;
    static constexpr uintptr_t kKeyQuit = 2;

    ZQAsyncIO();
    virtual ~ZQAsyncIO();
    ZQAsyncIO(const ZQAsyncIO&) = delete;
    ZQAsyncIO& operator=(const ZQAsyncIO&) = delete;

    // Closes the client's connection; true when it was connected.
    virtual bool disconnect(const ZQRefObjectPtr& client) = 0;
    // Posts the client's next read; false when it cannot.
    virtual bool readNext(const ZQRefObjectPtr& client) = 0;
    // Posts the client's next write when it has output; false when the connection is gone.
    virtual bool writeNext(const ZQRefObjectPtr& client) = 0;
    virtual void onInput(const ZQRefObjectPtr& client, uint32_t bytes) = 0;
    virtual void onSent(const ZQRefObjectPtr& client, uint32_t bytes) = 0;
    virtual void getConfig(ZQXmlElementPtr& out) = 0;

    // Makes the port and starts the threads; failures are reported, and the owner's start goes on.
    void init();
    // Joins the connection's socket to the port and posts its first read. A first read that cannot be
    // posted disconnects the client, unless the caller ends it itself (endOnFailure false).
    bool registerClient(ZQConnection* connection, bool endOnFailure = true);
    // The loop of one completion thread.
    void run();
    // Asks the threads above the start count to end.
    void trimThreads();
    // Ends every thread (waiting up to 60 s) and closes the port.
    void shutdown();

    uint32_t startThreads() const { return startThreads_; }
    int32_t maxThreads() const { return maxThreads_; }
    int32_t busyThreads() const { return busy_.load(); }
    int32_t liveThreads() const { return live_.load(); }
    uint64_t bytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }
    uint64_t bytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed) + direct_->bytes.load(); }
    uint32_t reads() const { return reads_.load(std::memory_order_relaxed); }
    uint32_t writes() const { return writes_.load(std::memory_order_relaxed) + direct_->sends.load(); }
    // Where this port's connections count their direct sends.
    const ZQDirectSendCountersPtr& directSends() const { return direct_; }
    uint32_t connections() const { return connections_.load(); }
    uint32_t disconnects() const { return disconnects_.load(); }
    const PlatformPortPtr& port() const { return port_; }

protected:
    // The processor count init uses; 0 asks the system (a derived test fixes it).
    int processorOverride_ = 0;

private:
    static uint32_t threadEntry(uintptr_t self);
    bool startThread();
    // Handles one dequeued completion of a socket operation; true when an exception escaped the
    // derived class (the client has then been disconnected).
    bool handleCompletion(ZQIOContext* ctx, bool ok, uint32_t bytes, int error);
    void countDisconnect(const ZQRefObjectPtr& client);
    // Ends the calling completion thread's membership of the pool; the pool is never left empty
    // while it is not stopping.
    void leavePool();

    uint32_t startThreads_ = 10;
    int32_t maxThreads_ = 100;
    std::atomic<int32_t> busy_{0};
    std::atomic<int32_t> live_{0};
    std::atomic<bool> stopping_{false}; // set by shutdown: the pool no longer grows
    // Counted by every completion thread: a lock here would be contended by all of them.
    std::atomic<uint64_t> bytesRead_{0};
    std::atomic<uint64_t> bytesWritten_{0};
    std::atomic<uint32_t> reads_{0};
    std::atomic<uint32_t> writes_{0};
    ZQDirectSendCountersPtr direct_ = std::make_shared<ZQDirectSendCounters>();
    std::atomic<uint32_t> connections_{0};
    std::atomic<uint32_t> disconnects_{0};
    PlatformPortPtr port_;
};
