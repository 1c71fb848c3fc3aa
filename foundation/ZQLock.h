#pragma once

#include <atomic>

#include "platform/PlatformMutex.h"

// A re-entrant lock: the thread that holds it may enter it again, and each enter needs one leave.
class ZQLock {
public:
    ZQLock() = default;
    ZQLock(const ZQLock&) = delete;
    ZQLock& operator=(const ZQLock&) = delete;
    virtual ~ZQLock() = default;

    // How often a contended enter retries before it blocks.
    void setSpinCount(unsigned count) { m_mutex.setSpinCount(count); }

    void enter();
    bool tryEnter();
    void leave();

    // True when the calling thread holds the lock.
    bool heldByCurrentThread() const;
    // How many times the calling thread has entered the lock (0 when another thread or nobody holds it).
    unsigned depth() const;

    // For waits that must give the lock up completely: leaves every level the calling thread holds and
    // returns that depth (0 when it does not hold the lock). reenter(depth) takes the lock again at that
    // depth; reenter(0) does nothing.
    unsigned leaveAll();
    void reenter(unsigned depth);

private:
    PlatformMutex m_mutex;
    // Written only by the holder while it holds m_mutex; read by any thread to ask whether it is the holder.
    std::atomic<const void*> m_owner{nullptr};
    unsigned m_depth = 0;
};

// Holds a ZQLock for the rest of a scope.
class ZQLockGuard {
public:
    explicit ZQLockGuard(ZQLock& lock) : m_lock(&lock) { m_lock->enter(); }
    explicit ZQLockGuard(ZQLock* lock) : m_lock(lock) { m_lock->enter(); }
    ZQLockGuard(const ZQLockGuard&) = delete;
    ZQLockGuard& operator=(const ZQLockGuard&) = delete;
    ~ZQLockGuard() { m_lock->leave(); }

private:
    ZQLock* m_lock;
};
