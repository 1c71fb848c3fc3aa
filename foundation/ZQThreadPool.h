#pragma once

#include <cstdint>
#include <memory>

// The unit of work of a ZQThreadPool. The pool owns an item from a successful submit until it has run
// it, and then deletes it.
class ZQWorkItem {
public:
    virtual ~ZQWorkItem() = default;
    virtual void run() = 0;
};

// Runs work items on worker threads in the order they were submitted. A minimum of core workers lives
// as long as the pool runs; extra workers, up to the maximum, are added when an item arrives while every
// worker is busy and retire after the idle time-out. A pool with max threads 0 is synchronous: every
// submit runs its item at once on the caller's thread.
class ZQThreadPool {
public:
    // queueLimit -1 means no limit; idleTimeoutMs 0 means 600000.
    ZQThreadPool(int minThreads, int maxThreads, int queueLimit = -1, unsigned int idleTimeoutMs = 0,
                 bool blockWhenFull = false);
    ZQThreadPool(const ZQThreadPool&) = delete;
    ZQThreadPool& operator=(const ZQThreadPool&) = delete;
    // Stops the pool with drain and no time limit when it is not stopped yet. Workers still running an
    // item after a bounded stop keep the pool's shared state alive until they leave.
    ~ZQThreadPool();

    // Starts the core workers (called by the constructor). False when a worker could not be started.
    bool start();

    // True when the item was run (synchronous pool) or queued; false when the pool is stopping or
    // stopped, or its queue is full and it does not block. The pool takes the item either way: a refused
    // item is destroyed before submit returns, so no failure path can leak it.
    bool submit(std::unique_ptr<ZQWorkItem> item);

    // Stops the pool: with drain, queued items still run first; then workers are told to exit and waited
    // for at most timeoutPerWorkerMs each (0: no limit). Items still queued are deleted unrun. True when
    // this call stopped the pool (or the pool is synchronous), false when a stop had already begun.
    bool stop(bool drain, unsigned int timeoutPerWorkerMs);

    // The number of submit calls currently waiting for room in a full queue.
    int waitingSubmitters() const;

    int threadCount() const;
    int busyCount() const;
    int queueSize() const;
    int minThreads() const;
    int maxThreads() const;

    struct State;

private:
    State* m_state;
};
