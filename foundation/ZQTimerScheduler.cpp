#include "foundation/ZQTimerScheduler.h"

#include "foundation/ZQThread.h"
#include "platform/PlatformClock.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

double monotonicNowMs() {
    return static_cast<double>(platformMonotonicMs());
}

// Runs what the pool still holds (within a bound) and deletes it.
void endPool(ZQThreadPool*& pool) {
    if (pool) {
        pool->stop(true, 10000);
        delete pool;
        pool = nullptr;
    }
}

} // namespace

ZQTimer::ZQTimer(int64_t timerId, double interval, bool repeats, const ZQTimerTaskPtr& timerTask, uint64_t timerOwner)
    : id(timerId), m_nextDue(monotonicNowMs() + interval), schedule(ZQString()), intervalMs(interval), task(timerTask),
      repeat(repeats), active(true), cancelled(false), owner(timerOwner) {}

void ZQTimerWorkItem::run() {
    if (m_task) {
        m_task->run();
    }
}

ZQTimerScheduler::ZQTimerScheduler()
    : m_stopped(true), m_threadRunning(false), m_nextId(1), m_threadEnded(false), m_pool(nullptr) {}

ZQTimerScheduler::~ZQTimerScheduler() {
    stop();
    endPool(m_pool);
}

bool ZQTimerScheduler::start(int maxThreads, int minThreads, unsigned int idleMs) {
    m_timersLock.enter();
    // A running scheduler, or one whose earlier thread never left (a stop that gave up), is not
    // started again: two threads would walk the same timers.
    bool busy = !m_stopped || m_threadRunning;
    m_timersLock.leave();
    if (busy) {
        return !m_stopped;
    }

    endPool(m_pool);
    if (maxThreads > 0) {
        auto pool = std::make_unique<ZQThreadPool>(std::max(minThreads, 1), maxThreads, -1, idleMs, false);
        if (pool->threadCount() == 0) {
            return false;
        }
        m_pool = pool.release();
    }

    m_endLock.enter();
    m_threadEnded = false;
    m_endLock.leave();
    // Drop a signal of the earlier thread's end that nobody took.
    m_ended.waitUnlocked(0);

    // Stopped is cleared before the thread exists, so a fast thread never sees it set at entry, and
    // set back when the thread cannot be made, so no timer is accepted that would never fire.
    m_timersLock.enter();
    m_stopped = false;
    m_threadRunning = true;
    bool started = createThread(0, threadMain, reinterpret_cast<uintptr_t>(this), 0) != 0;
    if (!started) {
        m_stopped = true;
        m_threadRunning = false;
    }
    m_timersLock.leave();
    return started;
}

int64_t ZQTimerScheduler::addTimer(double intervalMs, bool repeat, ZQTimerTaskPtr task, uint64_t owner) {
    // A repeating timer without a positive interval would be due again at once on every pass.
    if (!std::isfinite(intervalMs) || intervalMs < 0 || (repeat && intervalMs <= 0) || !task) {
        return -1;
    }
    ZQLockGuard guard(m_timersLock);
    if (m_stopped) {
        return -1;
    }
    int64_t id = m_nextId++;
    auto* timer = new ZQTimer(id, intervalMs, repeat, task, owner);
    m_live.emplace(id, timer);
    // Only a timer that is now the earliest changes how long the thread sleeps.
    if (insertByDueTime(timer)) {
        m_wake.signal();
    }
    return id;
}

void ZQTimerScheduler::cancelLocked(ZQTimer* timer) {
    timer->cancelled = true;
    timer->active = false;
    m_live.erase(timer->id);
    ++m_cancelled;
    if (*timer->nextDue() - monotonicNowMs() > kLazyCancelMs ||
        (m_cancelled >= kSweepAt && m_cancelled * 2 >= m_timers.size())) {
        m_wake.signal();
    }
}

void ZQTimerScheduler::dropLocked(ZQTimer* timer) {
    if (timer->cancelled) {
        --m_cancelled;
    } else {
        m_live.erase(timer->id);
    }
    delete timer;
}

bool ZQTimerScheduler::cancelTimer(int64_t id) {
    ZQLockGuard guard(m_timersLock);
    if (m_stopped) {
        return false;
    }
    auto found = m_live.find(id);
    if (found == m_live.end()) {
        return false;
    }
    cancelLocked(found->second);
    return true;
}

bool ZQTimerScheduler::cancelOwnerTimers(uint64_t owner) {
    ZQLockGuard guard(m_timersLock);
    if (m_stopped) {
        return false;
    }
    for (ZQTimer* timer : m_timers) {
        if (timer->owner == owner && !timer->cancelled) {
            cancelLocked(timer);
        }
    }
    return true;
}

bool ZQTimerScheduler::stop() {
    m_timersLock.enter();
    bool threadRunning = m_threadRunning;
    if (!m_stopped) {
        m_stopped = true;
        m_wake.signal();
    }
    m_timersLock.leave();

    bool ended = true;
    if (threadRunning) {
        m_endLock.enter();
        for (int i = 0; i < 60 && !m_threadEnded; ++i) {
            m_ended.wait(m_endLock, 1000);
        }
        ended = m_threadEnded;
        m_endLock.leave();
    }

    // The timers go only once the thread has left them; if it has not, they are kept (a leak rather
    // than a thread walking freed timers).
    std::vector<ZQTimer*> timers;
    m_timersLock.enter();
    if (!m_threadRunning) {
        timers.swap(m_timers);
        m_live.clear();
        m_cancelled = 0;
    }
    m_timersLock.leave();
    deleteTimers(timers);
    return ended;
}

bool ZQTimerScheduler::isRunning() {
    ZQLockGuard guard(m_timersLock);
    return !m_stopped;
}

uint32_t ZQTimerScheduler::threadMain(uintptr_t self) {
    reinterpret_cast<ZQTimerScheduler*>(self)->run();
    return 0;
}

void ZQTimerScheduler::run() {
    m_timersLock.enter();
    while (!m_stopped) {
        bool due = false;
        if (m_timers.empty()) {
            m_wake.wait(m_timersLock);
        } else {
            double now = monotonicNowMs();
            double first = *m_timers.front()->nextDue();
            if (first <= now) {
                due = true;
            } else {
                // Below 1 ms the truncated wait would be 0 and the thread would spin until due.
                double ms = std::floor(first - now);
                unsigned int waitMs = ms < 1 ? 1u : ms > 4294967294.0 ? 4294967294u : static_cast<unsigned int>(ms);
                due = m_wake.wait(m_timersLock, waitMs) == ZQCondition::kTimedOut;
            }
        }
        if (m_stopped) {
            break;
        }
        if (m_cancelled > 0) {
            auto kept = std::remove_if(m_timers.begin(), m_timers.end(), [](ZQTimer* timer) {
                if (timer->cancelled) {
                    delete timer;
                    return true;
                }
                return false;
            });
            m_timers.erase(kept, m_timers.end());
            m_cancelled = 0;
        }
        if (due) {
            // The list stays ordered by due time: a repeating timer that fired goes back in at its new place,
            // so no pass has to sort the whole list again.
            double now = monotonicNowMs();
            while (!m_timers.empty()) {
                ZQTimer* timer = m_timers.front();
                if (!timer->cancelled && *timer->nextDue() > now) {
                    break;
                }
                m_timers.erase(m_timers.begin());
                // A task run on this thread may have cancelled timers behind it.
                if (timer->cancelled || fire(timer)) {
                    dropLocked(timer);
                } else {
                    insertByDueTime(timer);
                }
            }
        }
    }
    m_threadRunning = false;
    m_timersLock.leave();

    m_endLock.enter();
    m_threadEnded = true;
    m_ended.signal();
    m_endLock.leave();
}

bool ZQTimerScheduler::fire(ZQTimer* timer) {
    if (m_pool) {
        // A refused item is dropped by the pool, which releases its reference to the task.
        m_pool->submit(std::make_unique<ZQTimerWorkItem>(timer->task));
    } else {
        // Runs with the timers lock held; a throwing task must not end the scheduler thread.
        try {
            timer->task->run();
        } catch (...) {
        }
    }
    if (timer->cancelled) {
        return true;
    }
    if (timer->intervalMs > 0) {
        timer->m_nextDue = monotonicNowMs() + timer->intervalMs;
    } else {
        ZQTime next;
        timer->schedule.nextTime(ZQTime::now(), next);
    }
    return !timer->repeat;
}

bool ZQTimerScheduler::insertByDueTime(ZQTimer* timer) {
    // After the timers due at the same time, so that equal due times fire in the order they were added.
    auto at = std::upper_bound(m_timers.begin(), m_timers.end(), timer,
                               [](const ZQTimer* a, const ZQTimer* b) { return *a->nextDue() < *b->nextDue(); });
    bool first = at == m_timers.begin();
    m_timers.insert(at, timer);
    return first;
}

void ZQTimerScheduler::deleteTimers(std::vector<ZQTimer*>& timers) {
    for (ZQTimer* timer : timers) {
        delete timer;
    }
    timers.clear();
}
