// Costs of the foundation's concurrency primitives: a work item through a pool (submit to deletion),
// adding and cancelling a timer, one signal-and-wake round trip of an auto-reset event between two
// threads, and copying a counted reference. Each reports items per second.

#include <benchmark/benchmark.h>
#include <memory>

#include <atomic>
#include <thread>

#include "foundation/ZQCondition.h"
#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQThreadPool.h"
#include "foundation/ZQTimerScheduler.h"

namespace {

struct CountItem : ZQWorkItem {
    explicit CountItem(std::atomic<int64_t>* done) : m_done(done) {}
    void run() override { m_done->fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int64_t>* m_done;
};

void BM_PoolSubmitAndRun(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    ZQThreadPool pool(workers, workers, -1, 0, false);
    std::atomic<int64_t> done{0};
    int64_t submitted = 0;
    for (auto _ : state) {
        pool.submit(std::make_unique<CountItem>(&done));
        ++submitted;
    }
    while (done.load() < submitted) {
        std::this_thread::yield();
    }
    state.SetItemsProcessed(submitted);
}
BENCHMARK(BM_PoolSubmitAndRun)->Arg(1)->Arg(4)->UseRealTime();

struct NoopTask : ZQTimerTask {
    void run() override {}
};

void BM_TimerAddCancel(benchmark::State& state) {
    ZQTimerScheduler scheduler;
    scheduler.start(1, 1, 0);
    ZQTimerTaskPtr task(new NoopTask);
    for (auto _ : state) {
        int64_t id = scheduler.addTimer(3600000.0, false, task, 1);
        scheduler.cancelTimer(id);
    }
    state.SetItemsProcessed(state.iterations());
    scheduler.stop();
}
BENCHMARK(BM_TimerAddCancel)->UseRealTime();

void BM_EventPingPong(benchmark::State& state) {
    ZQLock lockA, lockB;
    ZQCondition ping, pong;
    std::atomic<bool> quit{false};
    std::thread partner([&] {
        ZQLockGuard guard(lockB);
        while (true) {
            ping.wait(lockB);
            if (quit.load()) {
                break;
            }
            pong.signal();
        }
    });
    {
        ZQLockGuard guard(lockA);
        for (auto _ : state) {
            ping.signal();
            pong.wait(lockA);
        }
    }
    quit = true;
    ping.signal();
    partner.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

struct Counted : ZQRefObject {};

void BM_RefPtrCopy(benchmark::State& state) {
    ZQRefPtr<Counted> p(new Counted);
    for (auto _ : state) {
        ZQRefPtr<Counted> copy(p);
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefPtrCopy);

} // namespace

BENCHMARK_MAIN();
