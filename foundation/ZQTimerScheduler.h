#pragma once

#include "foundation/ZQCondition.h"
#include "foundation/ZQCronSchedule.h"
#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQThreadPool.h"
#include "foundation/ZQTime.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// The work of a due timer; implementations belong to the timer's users.
class ZQTimerTask : public ZQRefObject {
public:
    virtual void run() = 0;
};

using ZQTimerTaskPtr = ZQRefPtr<ZQTimerTask>;

// One scheduled timer, owned by its scheduler. Due times are on the monotonic clock (milliseconds), so
// a step of the wall clock never stalls or hurries a timer.
class ZQTimer {
public:
    ZQTimer(int64_t id, double intervalMs, bool repeat, const ZQTimerTaskPtr& task, uint64_t owner);

    const double* nextDue() const { return &m_nextDue; }

    int64_t id;
    double m_nextDue; // monotonic milliseconds
    ZQCronSchedule schedule;
    double intervalMs;
    ZQTimerTaskPtr task;
    bool repeat;
    bool active;
    bool cancelled;
    uint64_t owner;
};

// Hands a due task to the scheduler's pool.
class ZQTimerWorkItem : public ZQWorkItem {
public:
    explicit ZQTimerWorkItem(const ZQTimerTaskPtr& task) : m_task(task) {}
    void run() override;

private:
    ZQTimerTaskPtr m_task;
};

// Runs counted tasks after a delay, once or repeatedly, from one thread that sleeps until the earliest
// timer is due. Due tasks run on the scheduler's own worker pool, or on the scheduler thread itself
// when it was started with no worker threads.
class ZQTimerScheduler {
public:
    ZQTimerScheduler();
    ZQTimerScheduler(const ZQTimerScheduler&) = delete;
    ZQTimerScheduler& operator=(const ZQTimerScheduler&) = delete;
    virtual ~ZQTimerScheduler();

    // Starts the scheduler thread and, with maxThreads above 0, a pool of its own. True when running.
    // A scheduler may be started again after a stop.
    bool start(int maxThreads, int minThreads, unsigned int idleMs);

    // Adds a timer due after intervalMs (0 without repeat fires at once; a repeating timer needs a
    // positive interval). Returns the timer's id (1, 2, 3, ...), or -1 when the scheduler is stopped or
    // the interval is refused; the task is then released.
    int64_t addTimer(double intervalMs, bool repeat, ZQTimerTaskPtr task, uint64_t owner);

    // Cancels the timer with that id. False when stopped or when no such live timer exists.
    bool cancelTimer(int64_t id);

    // Cancels every timer of that owner. False only when stopped.
    bool cancelOwnerTimers(uint64_t owner);

    // Stops the thread (waiting at most 60 s for it), then deletes every timer. True when the thread
    // ended (or none was running).
    bool stop();

    bool isRunning();

    // The pool that due tasks run on; null without one (for tests).
    ZQThreadPool* poolForTest() { return m_pool; }

private:
    static uint32_t threadMain(uintptr_t self);
    void run();
    // Hands the timer's task on (or runs it here without a pool); true when the timer is finished.
    bool fire(ZQTimer* timer);
    // Inserts into m_timers, kept ordered by due time (the timers lock held); true when it became the first.
    bool insertByDueTime(ZQTimer* timer);
    // Marks a live timer cancelled (the timers lock held). The thread drops it, and releases its task, at
    // its next pass, which comes by the time the timer was due at the latest. It is woken for that at once
    // only for a timer due later than kLazyCancelMs, or once cancelled timers make up most of a long list:
    // the short timers that are cancelled and set again many times a second cost no wake-up each.
    void cancelLocked(ZQTimer* timer);
    // Deletes a timer taken out of m_timers (the timers lock held).
    void dropLocked(ZQTimer* timer);
    void deleteTimers(std::vector<ZQTimer*>& timers);

    static constexpr double kLazyCancelMs = 1000;
    static constexpr size_t kSweepAt = 256;

    // m_timersLock guards m_timers, m_live, m_cancelled, the timers' flags, m_stopped, m_threadRunning and
    // m_nextId. m_live holds every timer of m_timers that is not cancelled, by id; m_cancelled counts the
    // others.
    ZQLock m_timersLock;
    std::vector<ZQTimer*> m_timers;
    std::unordered_map<int64_t, ZQTimer*> m_live;
    size_t m_cancelled = 0;
    bool m_stopped;
    bool m_threadRunning; // a scheduler thread exists and has not left its loop
    int64_t m_nextId;
    ZQCondition m_wake;

    ZQLock m_endLock; // guards m_threadEnded; never held together with m_timersLock
    bool m_threadEnded;
    ZQCondition m_ended;

    // Replaced only by start, while no scheduler thread runs.
    ZQThreadPool* m_pool;
};
