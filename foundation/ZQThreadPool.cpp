#include "foundation/ZQThreadPool.h"

#include "foundation/ZQCondition.h"
#include "foundation/ZQLock.h"
#include "foundation/ZQThread.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

// Everything the workers touch lives here, held by the pool and by every worker: a worker still running
// an item when a bounded stop gave up (or when the pool was destroyed) keeps it alive, and the last
// holder frees it.
struct ZQThreadPool::State {
    std::atomic<int> holders{1};

    int minThreads = 0;
    int maxThreads = 0;
    int queueLimit = -1;
    unsigned int idleTimeoutMs = 600000;
    bool blockWhenFull = false;

    // Guarded by queueLock.
    int busyCount = 0;
    int waitingSubmitters = 0;
    bool stopping = false;
    bool stopped = false;
    std::deque<ZQWorkItem*> queue;

    // Guarded by threadLock. Taken inside queueLock only when submit adds a worker.
    int threadCount = 0;

    // An idle worker waits on its own event. idle (guarded by queueLock) lists them with the one that
    // went idle last at the back, and new work wakes that one: its stack and data are still warm in the
    // caches and its processor may still be awake, where waking the worker idle longest meets neither.
    // The workers idle longest are left alone, so extra ones among them reach the idle time-out and retire.
    struct Idler {
        ZQCondition wake;
        bool woken = false;
    };
    std::vector<Idler*> idle;

    ZQLock queueLock;
    ZQLock threadLock;
    ZQCondition roomAvailable;
    ZQCondition queueEmpty;
    ZQCondition threadExited;

    void hold() { holders.fetch_add(1, std::memory_order_relaxed); }
    void drop() {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            for (ZQWorkItem* item : queue) {
                delete item;
            }
            delete this;
        }
    }
    bool queueFull() const { return static_cast<int>(queue.size()) == queueLimit; }
    // Under queueLock.
    void wakeLastIdle() {
        if (idle.empty())
            return;
        Idler* w = idle.back();
        idle.pop_back();
        w->woken = true;
        w->wake.signal();
    }
    void wakeAllIdle() {
        while (!idle.empty())
            wakeLastIdle();
    }
};

namespace {

struct WorkerStart {
    ZQThreadPool::State* state;
    bool extra;
};

// The pool whose worker the calling thread is, so that a stop from inside the pool does not wait for
// the calling thread itself.
thread_local ZQThreadPool::State* t_workerOf = nullptr;

void runAndDelete(ZQWorkItem* item) {
    // An item's failure is its own: the worker goes on with the next one.
    try {
        item->run();
    } catch (...) {
    }
    try {
        delete item;
    } catch (...) {
    }
}

// Takes a worker out of the count, waking a stop that waits for the workers to leave.
void countWorkerOut(ZQThreadPool::State* s) {
    s->threadLock.enter();
    --s->threadCount;
    s->threadExited.signal();
    s->threadLock.leave();
}

void workerExit(ZQThreadPool::State* s) {
    countWorkerOut(s);
    t_workerOf = nullptr;
    s->drop();
}

uint32_t workerMain(uintptr_t arg) {
    WorkerStart* start = reinterpret_cast<WorkerStart*>(arg);
    ZQThreadPool::State* s = start->state;
    bool extra = start->extra;
    delete start;
    t_workerOf = s;

    bool ranItem = false;
    for (;;) {
        s->queueLock.enter();
        if (ranItem) {
            --s->busyCount;
            ranItem = false;
        }
        bool retire = false;
        while (s->queue.empty()) {
            if (s->stopped) {
                retire = true;
                break;
            }
            if (s->waitingSubmitters > 0) {
                s->roomAvailable.signal();
            }
            ZQThreadPool::State::Idler self;
            s->idle.push_back(&self);
            int waited = extra ? self.wake.wait(s->queueLock, s->idleTimeoutMs) : self.wake.wait(s->queueLock);
            if (!self.woken) {
                // Not handed work (a time-out or a failed wait): off the list before self goes.
                s->idle.erase(std::find(s->idle.begin(), s->idle.end(), &self));
                if (extra && waited != ZQCondition::kSignalled) {
                    retire = true;
                    break;
                }
            }
        }
        if (retire || s->stopped) {
            s->queueLock.leave();
            break;
        }
        ZQWorkItem* item = s->queue.front();
        s->queue.pop_front();
        if (s->blockWhenFull) {
            bool oneFree = static_cast<int>(s->queue.size()) == s->queueLimit - 1;
            if (extra ? oneFree : (s->waitingSubmitters > 0 || oneFree)) {
                s->roomAvailable.signal();
            }
        }
        if (s->queue.empty()) {
            s->queueEmpty.signal();
        }
        ++s->busyCount;
        s->queueLock.leave();
        runAndDelete(item);
        ranItem = true;
    }
    workerExit(s);
    return 0;
}

// Counts the worker under the thread lock before its thread exists, and takes the count back when the
// thread cannot be made, so that a stop never waits for a worker that never ran.
bool startWorker(ZQThreadPool::State* s, bool extra) {
    s->threadLock.enter();
    ++s->threadCount;
    s->threadLock.leave();
    s->hold();
    auto* start = new WorkerStart{s, extra};
    if (createThread(0, workerMain, reinterpret_cast<uintptr_t>(start), 0) == 0) {
        delete start;
        countWorkerOut(s);
        s->drop();
        return false;
    }
    return true;
}

} // namespace

ZQThreadPool::ZQThreadPool(int minThreads, int maxThreads, int queueLimit, unsigned int idleTimeoutMs,
                           bool blockWhenFull)
    : m_state(new State) {
    m_state->minThreads = minThreads;
    m_state->maxThreads = maxThreads;
    m_state->queueLimit = queueLimit;
    m_state->idleTimeoutMs = idleTimeoutMs == 0 ? 600000 : idleTimeoutMs;
    m_state->blockWhenFull = blockWhenFull;
    start();
}

ZQThreadPool::~ZQThreadPool() {
    m_state->queueLock.enter();
    bool stopBegun = m_state->stopping || m_state->stopped;
    m_state->queueLock.leave();
    if (!stopBegun) {
        stop(true, 0);
    }
    m_state->drop();
}

bool ZQThreadPool::start() {
    State* s = m_state;
    if (s->minThreads <= 0 && s->maxThreads < 1) {
        s->maxThreads = 0;
        return true;
    }
    if (s->maxThreads < 1) {
        s->maxThreads = 1;
    }
    if (s->maxThreads < s->minThreads) {
        s->maxThreads = s->minThreads;
    }
    bool all = true;
    for (int i = 0; i < s->minThreads; ++i) {
        all = startWorker(s, false) && all;
    }
    return all;
}

bool ZQThreadPool::submit(std::unique_ptr<ZQWorkItem> item) {
    State* s = m_state;
    if (s->maxThreads == 0) {
        runAndDelete(item.release());
        return true;
    }
    ZQLockGuard guard(s->queueLock);
    if (s->stopping || s->stopped) {
        return false;
    }
    bool grow;
    {
        ZQLockGuard threads(s->threadLock);
        grow = s->busyCount == s->threadCount && s->threadCount < s->maxThreads;
    }
    if (grow) {
        startWorker(s, true);
    }
    if (s->queueFull() && !s->blockWhenFull) {
        return false;
    }
    while (s->queueFull() && !s->stopping && !s->stopped) {
        ++s->waitingSubmitters;
        s->roomAvailable.wait(s->queueLock);
        --s->waitingSubmitters;
        if (s->stopping || s->stopped) {
            // Pass the wake-up on, so every blocked submitter gives up.
            s->roomAvailable.signal();
            return false;
        }
    }
    s->queue.push_back(item.release());
    // A worker that is not waiting yet finds the item when it looks at the queue.
    s->wakeLastIdle();
    return true;
}

bool ZQThreadPool::stop(bool drain, unsigned int timeoutPerWorkerMs) {
    State* s = m_state;
    if (s->maxThreads < 1) {
        return true;
    }
    bool fromWorker = t_workerOf == s;
    s->queueLock.enter();
    if (s->stopping || s->stopped) {
        s->queueLock.leave();
        return false;
    }
    s->stopping = true;
    if (drain) {
        while (!s->queue.empty()) {
            s->threadLock.enter();
            bool noWorker = s->threadCount == 0;
            s->threadLock.leave();
            if (fromWorker || noWorker) {
                // The calling worker may be the only one left (or no worker could be started): the
                // caller drains the queue itself.
                ZQWorkItem* item = s->queue.front();
                s->queue.pop_front();
                s->queueLock.leave();
                runAndDelete(item);
                s->queueLock.enter();
            } else {
                s->queueEmpty.wait(s->queueLock);
            }
        }
    }
    s->stopped = true;
    // Workers that wait from now on see the stop first.
    s->wakeAllIdle();
    s->queueLock.leave();
    s->roomAvailable.signal();

    s->threadLock.enter();
    int self = fromWorker ? 1 : 0;
    long long limit = static_cast<long long>(s->threadCount - self) * timeoutPerWorkerMs;
    long long waited = 0;
    while (s->threadCount > self) {
        if (timeoutPerWorkerMs == 0) {
            s->threadExited.wait(s->threadLock);
        } else if (s->threadExited.wait(s->threadLock, timeoutPerWorkerMs) != ZQCondition::kSignalled) {
            waited += timeoutPerWorkerMs;
            if (waited >= limit) {
                break;
            }
        }
    }
    s->threadLock.leave();

    s->queueLock.enter();
    std::deque<ZQWorkItem*> left;
    left.swap(s->queue);
    s->queueLock.leave();
    for (ZQWorkItem* item : left) {
        delete item;
    }
    return true;
}

int ZQThreadPool::waitingSubmitters() const {
    m_state->queueLock.enter();
    int n = m_state->waitingSubmitters;
    m_state->queueLock.leave();
    return n;
}

int ZQThreadPool::threadCount() const {
    m_state->threadLock.enter();
    int n = m_state->threadCount;
    m_state->threadLock.leave();
    return n;
}

int ZQThreadPool::busyCount() const {
    m_state->queueLock.enter();
    int n = m_state->busyCount;
    m_state->queueLock.leave();
    return n;
}

int ZQThreadPool::queueSize() const {
    m_state->queueLock.enter();
    int n = static_cast<int>(m_state->queue.size());
    m_state->queueLock.leave();
    return n;
}

int ZQThreadPool::minThreads() const {
    return m_state->minThreads;
}

int ZQThreadPool::maxThreads() const {
    return m_state->maxThreads;
}
