#pragma once

#include <condition_variable>
#include <mutex>

// An auto-reset event: each signal releases exactly one waiting thread, or, with none waiting, stays set
// until the next wait takes it. Two quick signals with two waiters release both (a plain flag would
// merge them).
class PlatformEvent {
public:
    static constexpr int kSignalled = 1;
    static constexpr int kTimedOut = 2;

    PlatformEvent() = default;
    PlatformEvent(const PlatformEvent&) = delete;
    PlatformEvent& operator=(const PlatformEvent&) = delete;

    void set();
    // Waits at most timeoutMs (negative: without limit). Returns kSignalled or kTimedOut.
    int wait(long long timeoutMs);

    // Threads currently inside wait (for tests that must signal only once every waiter is waiting).
    int waiters();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Guarded by m_mutex: threads inside wait not yet released, releases granted to them but not yet
    // taken (never above m_waiting), and the remembered signal of a set with no waiter.
    int m_waiting = 0;
    int m_releases = 0;
    bool m_set = false;
};
