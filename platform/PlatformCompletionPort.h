#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/PlatformSocket.h"

// The record of one overlapped operation. The caller owns it and keeps it alive until its completion
// is dequeued; records are placed first in a larger context so the pointer a completion returns is
// that context.
struct PlatformOverlapped {
    uintptr_t internal = 0;     // error number of the completed operation
    uintptr_t internalHigh = 0; // bytes transferred
    uint32_t offset = 0;
    uint32_t offsetHigh = 0;
    void* event = nullptr;
};

// One buffer of an operation (length, pointer).
struct PlatformBuffer {
    uint32_t len = 0;
    char* buf = nullptr;
};

class PlatformCompletionPort;
using PlatformPortPtr = std::shared_ptr<PlatformCompletionPort>;

// One completion for PlatformCompletionPort::postMany.
struct PlatformPendingPost {
    PlatformCompletionPort* port;
    uint32_t bytes;
    uintptr_t key;
    PlatformOverlapped* ov;
    int error;
};

// A completion port: a queue of completion packets that worker threads dequeue, and one epoll reactor
// thread that performs the non-blocking receives and sends of the sockets joined to the port and posts
// their completions. A socket has at most one receive and one send in flight; a send completes only when
// every byte has gone out (or the connection failed); closing a socket completes what is in flight with
// kErrOperationAborted.
class PlatformCompletionPort : public std::enable_shared_from_this<PlatformCompletionPort> {
public:
    // Null on failure, with the last error set. The concurrency hint is kept for reports only: the
    // queue does not limit how many dequeuers run.
    static PlatformPortPtr create(uint32_t concurrency);
    ~PlatformCompletionPort();
    PlatformCompletionPort(const PlatformCompletionPort&) = delete;
    PlatformCompletionPort& operator=(const PlatformCompletionPort&) = delete;

    // Joins a socket to the port; its completions carry the key. False with the last error set.
    bool associate(PlatformSocketHandle s, uintptr_t key);
    // Queues a packet. False when the port is closed.
    bool post(uint32_t bytes, uintptr_t key, PlatformOverlapped* ov, int error = 0);
    // Queues several packets under one lock, waking one waiter per few packets; nothing when the port is
    // closed. Packets still queued while a thread is idle reach it within kStrandedBoundMs, so a woken
    // thread whose handler blocks does not hold back the packets queued behind its own.
    void postMany(const PlatformPendingPost* posts, size_t n);
    // Waits for a packet (timeoutMs < 0: no time-out). True for a successful operation. False with:
    // ov set and error the operation's error; or ov null and error kErrWaitTimeout, or
    // kErrAbandonedWait when the port was closed.
    bool dequeue(uint32_t& bytes, uintptr_t& key, PlatformOverlapped*& ov, int& error, int timeoutMs = -1);
    // While one lasts on a thread that dequeues from this port, the first completion that an operation
    // started in it finds at once is kept for this thread's next dequeue instead of being handed to
    // another thread (and waking it): for the last step of handling a completion, such as starting the
    // next receive, when the thread dequeues again right after. A thread's next dequeue takes a kept
    // completion first, but never twice in a row: the second is queued, behind what others wait with.
    class KeepOwnCompletion {
    public:
        explicit KeepOwnCompletion(const PlatformCompletionPort& port);
        ~KeepOwnCompletion();
        KeepOwnCompletion(const KeepOwnCompletion&) = delete;
        KeepOwnCompletion& operator=(const KeepOwnCompletion&) = delete;

    private:
        const PlatformCompletionPort* previous_;
    };
    // Queues the completion this thread kept, if any: for a thread that stops dequeuing.
    void releaseKept();
    // Stops the reactor and wakes every waiter; later dequeues fail with kErrAbandonedWait.
    // Packets still queued are dropped.
    void close();
    bool isClosed() const;
    uint32_t concurrency() const { return concurrency_; }
    size_t queuedPackets() const;
    // Threads waiting in dequeue (reports and tests).
    size_t idleThreads() const;

    static constexpr int kStrandedBoundMs = 2;
    static constexpr int kMaxReceiveGatherMs = 100;
    // A gathered receive completes at once when this much waits (or its buffer's size, if smaller): well
    // under the receive window, so the peer never stops for want of room while a receive is held.
    static constexpr uint32_t kGatherWakeBytes = 16384;

private:
    friend struct PlatformSocketState;
    friend void platformCloseSocket(PlatformSocketHandle s);
    explicit PlatformCompletionPort(uint32_t concurrency);
    void reactorLoop();
    void releaseDescriptors();
    // Hands packets that waited kStrandedBoundMs in the queue to idle threads; returns how long the
    // reactor may wait before looking again (-1: no limit).
    int serveStranded();

    const uint32_t concurrency_;
    // epollMutex_ guards epollFd_, which close() releases while sockets may still be joined.
    std::shared_mutex epollMutex_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::thread reactor_;

    struct Packet {
        uint32_t bytes;
        uintptr_t key;
        PlatformOverlapped* ov;
        int error;
    };
    struct Waiter;
    // Hands a packet to the thread that waited last (the one whose cache is warmest) and wakes it;
    // the caller holds mutex_.
    Waiter* handToWaiter(const Packet& packet);
    static void wake(Waiter* waiter);

    // mutex_ guards queue_, idle_, closed_ and strandedSince_. A thread that finds nothing waits on its own
    // word, listed in idle_; a packet goes straight to such a thread, which then returns without taking the
    // mutex. strandedSince_ is when packets were last left queued with a thread idle; strandWatch_ (set
    // and cleared under mutex_) tells the reactor to look at it without taking the mutex on every pass.
    mutable std::mutex mutex_;
    std::deque<Packet> queue_;
    std::vector<Waiter*> idle_;
    bool closed_ = false;
    std::chrono::steady_clock::time_point strandedSince_;
    std::atomic<bool> strandWatch_{false};
    static constexpr size_t kPacketsPerWake = 4;
};

// Starts a receive into one buffer on a socket joined to a port (WSARecv). 0 when the operation was
// started (its completion arrives on the port, also when data was already there); otherwise the error
// number, and no completion will arrive.
int platformRecvAsync(PlatformSocketHandle s, const PlatformBuffer& buffer, PlatformOverlapped* ov);
// Starts a send of the whole buffer (WSASend); the buffer must stay untouched until the completion.
// Same result convention as platformRecvAsync. A send of 0 bytes completes at once.
int platformSendAsync(PlatformSocketHandle s, const PlatformBuffer& buffer, PlatformOverlapped* ov);
// Sends what the socket takes at once without starting an operation: no completion is posted. Returns 0
// with sent set (possibly short, 0 when the socket is full), or an error number with nothing sent. A send
// already in flight gives kErrWsaInProgress, so bytes never overtake it.
int platformSendNow(PlatformSocketHandle s, const char* bytes, uint32_t length, uint32_t& sent);
// Gathers a socket's small receives: while ms is above 0, a receive whose first bytes arrive leaves them in
// the socket and completes, with one read of all that waits, once ms milliseconds have passed since they
// came, once a buffer's worth (at most kGatherWakeBytes) waits, or once the peer is gone. A peer that sends
// a steady stream in small pieces then costs one read and one completion (and one hand-over to a worker)
// per burst instead of one per piece; the kernel acknowledges the bytes as they come, and a held receive
// never fills the receive window. Each completion comes up to ms later. 0 turns it off; at most
// kMaxReceiveGatherMs. False with the last error set when the socket is not joined to a port.
bool platformSetReceiveGather(PlatformSocketHandle s, int ms);
// True when the socket is joined to a port (test support and assertions).
bool platformIsAssociated(PlatformSocketHandle s);
