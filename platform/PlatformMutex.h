#pragma once

#include <pthread.h>

// A re-entrant mutex: the holder may lock it again, and each lock needs one unlock. A contended lock
// first retries a bounded number of times before it blocks, which pays off for very short sections.
class PlatformMutex {
public:
    // The retries of a new mutex: a few microseconds, less than a thread's sleep and wake-up costs, so that
    // the many short sections (registries, stream lists, queues) seldom put a thread to sleep.
    static constexpr unsigned kDefaultSpinCount = 30;

    PlatformMutex();
    PlatformMutex(const PlatformMutex&) = delete;
    PlatformMutex& operator=(const PlatformMutex&) = delete;
    ~PlatformMutex();

    void setSpinCount(unsigned count) { m_spinCount = count; }
    void lock();
    bool tryLock();
    void unlock();

private:
    pthread_mutex_t m_mutex;
    unsigned m_spinCount = kDefaultSpinCount;
};
