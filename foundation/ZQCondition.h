#pragma once

#include "platform/PlatformEvent.h"

class ZQLock;

// An auto-reset event that threads signal and wait on while leaving a ZQLock. A signal releases exactly
// one waiter or, with none waiting, stays set until the next wait; it is not a condition variable, so
// users re-check their state after waking and signal once per item or state change.
class ZQCondition {
public:
    static constexpr int kFailed = 0;
    static constexpr int kSignalled = 1;
    static constexpr int kTimedOut = 2;

    ZQCondition() = default;
    ZQCondition(const ZQCondition&) = delete;
    ZQCondition& operator=(const ZQCondition&) = delete;
    virtual ~ZQCondition() = default;

    void signal();

    // Leaves the lock once, waits without limit, enters it again. Returns 1 when signalled, 0 on failure.
    int wait(ZQLock& lock);
    // The same with a time-out in milliseconds: 1 signalled, 2 timed out, 0 failed.
    int wait(ZQLock& lock, unsigned int timeoutMs);

    // Waits without a lock to leave (for threads that hold none).
    int waitUnlocked(unsigned int timeoutMs);

    // Threads currently waiting (for tests).
    int waiters() { return m_event.waiters(); }

private:
    PlatformEvent m_event;
};
