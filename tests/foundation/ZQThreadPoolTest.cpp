#include "foundation/ZQThreadPool.h"
#include "foundation/ZQThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/foundation/TestSupport.h"

namespace {

using foundationtest::waitFor;

// Items block on a gate until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> g(mutex);
        open = true;
        cv.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> g(mutex);
        cv.wait_for(g, std::chrono::seconds(60), [this] { return open; });
    }
};

struct Counters {
    std::atomic<int> ran{0};
    std::atomic<int> deleted{0};
    std::atomic<std::thread::id> lastThread{};
};

class Item : public ZQWorkItem {
public:
    Item(Counters* c, Gate* gate = nullptr, bool throws = false) : m_c(c), m_gate(gate), m_throws(throws) {}
    ~Item() override { m_c->deleted++; }
    void run() override {
        m_c->lastThread = std::this_thread::get_id();
        if (m_gate) {
            m_gate->pass();
        }
        m_c->ran++;
        if (m_throws) {
            throw std::runtime_error("item failure");
        }
    }

private:
    Counters* m_c;
    Gate* m_gate;
    bool m_throws;
};

TEST(ZQThreadPoolTest, SynchronousPoolRunsOnCaller) {
    Counters c;
    ZQThreadPool pool(0, 0, -1, 0, false);
    EXPECT_EQ(pool.threadCount(), 0);
    EXPECT_TRUE(pool.submit(std::make_unique<Item>(&c)));
    EXPECT_EQ(c.ran.load(), 1);
    EXPECT_EQ(c.deleted.load(), 1);
    EXPECT_EQ(c.lastThread.load(), std::this_thread::get_id());
    EXPECT_TRUE(pool.stop(true, 0));
}

TEST(ZQThreadPoolTest, MaxIsRaisedToMin) {
    ZQThreadPool pool(2, 1, -1, 0, false);
    EXPECT_EQ(pool.maxThreads(), 2);
    EXPECT_EQ(pool.threadCount(), 2);
}

TEST(ZQThreadPoolTest, AddsExtraWorkersOnlyWhileAllAreBusy) {
    Counters c;
    Gate gate;
    ZQThreadPool pool(1, 3, -1, 0, false);
    EXPECT_EQ(pool.threadCount(), 1);
    ASSERT_TRUE(waitFor([&] { return pool.threadCount() == 1; }));
    for (int busy = 1; busy <= 3; ++busy) {
        ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c, &gate)));
        EXPECT_EQ(pool.threadCount(), busy);
        ASSERT_TRUE(waitFor([&] { return pool.busyCount() == busy; }));
    }
    ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c)));
    EXPECT_EQ(pool.threadCount(), 3);
    EXPECT_EQ(pool.queueSize(), 1);
    gate.release();
    ASSERT_TRUE(waitFor([&] { return c.deleted == 4; }));
    EXPECT_EQ(c.ran.load(), 4);
}

// Work goes to the worker that went idle last, whose caches are still warm, not round the idle ones.
TEST(ZQThreadPoolTest, WorkGoesToTheWorkerThatWentIdleLast) {
    Counters c;
    Gate gate;
    ZQThreadPool pool(4, 4, -1, 0, false);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c, &gate)));
    ASSERT_TRUE(waitFor([&] { return pool.busyCount() == 4; })); // every worker is up
    gate.release();
    ASSERT_TRUE(waitFor([&] { return c.ran == 4 && pool.busyCount() == 0; }));
    std::thread::id first;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c)));
        // Idle again: the worker is back on the idle list once it no longer counts as busy.
        ASSERT_TRUE(waitFor([&] { return c.ran == 5 + i && pool.busyCount() == 0; }));
        if (i == 0)
            first = c.lastThread;
        EXPECT_EQ(c.lastThread.load(), first) << "item " << i;
    }
}

TEST(ZQThreadPoolTest, IdleExtraWorkerRetires) {
    Counters c;
    Gate gate;
    ZQThreadPool pool(1, 2, -1, 50, false);
    ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c, &gate)));
    ASSERT_TRUE(waitFor([&] { return pool.busyCount() == 1; }));
    ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c)));
    EXPECT_EQ(pool.threadCount(), 2);
    ASSERT_TRUE(waitFor([&] { return c.ran == 1; }));
    ASSERT_TRUE(waitFor([&] { return pool.threadCount() == 1; }));
    gate.release();
    ASSERT_TRUE(waitFor([&] { return c.deleted == 2; }));
    EXPECT_EQ(pool.threadCount(), 1); // the core worker stays
}

TEST(ZQThreadPoolTest, ItemThatThrowsIsDroppedAndDeleted) {
    Counters c;
    ZQThreadPool pool(1, 1, -1, 0, false);
    ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c, nullptr, true)));
    ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c)));
    ASSERT_TRUE(waitFor([&] { return c.deleted == 2; }));
    EXPECT_EQ(c.ran.load(), 2);
}

TEST(ZQThreadPoolTest, FullQueueRefusesWithoutBlocking) {
    Counters c;
    Gate gate;
    ZQThreadPool pool(1, 1, 1, 0, false);
    ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c, &gate)));
    ASSERT_TRUE(waitFor([&] { return pool.busyCount() == 1; }));
    ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c)));
    EXPECT_FALSE(pool.submit(std::make_unique<Item>(&c)));
    EXPECT_EQ(c.deleted.load(), 1); // the refused item is destroyed by the refusal, not leaked
    EXPECT_EQ(pool.waitingSubmitters(), 0);
    gate.release();
    ASSERT_TRUE(waitFor([&] { return c.deleted == 3; }));
    EXPECT_EQ(c.ran.load(), 2);
}

TEST(ZQThreadPoolTest, BlockingSubmitWaitsForRoom) {
    Counters c;
    Gate gate;
    ZQThreadPool pool(1, 1, 1, 0, true);
    ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c, &gate)));
    ASSERT_TRUE(waitFor([&] { return pool.busyCount() == 1; }));
    ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c)));
    std::atomic<int> result{-1};
    std::thread submitter([&] { result = pool.submit(std::make_unique<Item>(&c)) ? 1 : 0; });
    ASSERT_TRUE(waitFor([&] { return pool.waitingSubmitters() == 1; }));
    EXPECT_EQ(result.load(), -1);
    gate.release();
    submitter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(pool.waitingSubmitters(), 0);
    ASSERT_TRUE(waitFor([&] { return c.deleted == 3; }));
}

TEST(ZQThreadPoolTest, StopReleasesBlockedSubmitters) {
    Counters c;
    Gate gate;
    auto pool = std::make_unique<ZQThreadPool>(1, 1, 1, 0, true);
    ASSERT_TRUE(pool->submit(std::make_unique<Item>(&c, &gate)));
    ASSERT_TRUE(waitFor([&] { return pool->busyCount() == 1; }));
    ASSERT_TRUE(pool->submit(std::make_unique<Item>(&c)));
    std::atomic<int> refused{0};
    std::thread a([&] { refused += pool->submit(std::make_unique<Item>(&c)) ? 0 : 1; });
    std::thread b([&] { refused += pool->submit(std::make_unique<Item>(&c)) ? 0 : 1; });
    ASSERT_TRUE(waitFor([&] { return pool->waitingSubmitters() == 2; }));
    EXPECT_TRUE(pool->stop(false, 20));
    a.join();
    b.join();
    EXPECT_EQ(refused.load(), 2);
    EXPECT_EQ(c.deleted.load(), 3); // the queued item, deleted unrun, and the two refused ones
    gate.release();
    ASSERT_TRUE(waitFor([&] { return c.ran == 1; }));
    pool.reset();
}

TEST(ZQThreadPoolTest, StopWithDrainRunsQueuedItems) {
    Counters c;
    Gate gate;
    ZQThreadPool pool(1, 1, -1, 0, false);
    ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c, &gate)));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c)));
    }
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.release();
    });
    EXPECT_TRUE(pool.stop(true, 0));
    opener.join();
    EXPECT_EQ(c.ran.load(), 6);
    EXPECT_EQ(c.deleted.load(), 6);
    EXPECT_EQ(pool.threadCount(), 0);
    EXPECT_FALSE(pool.stop(true, 0)); // a second stop
    EXPECT_FALSE(pool.submit(std::make_unique<Item>(&c)));
    EXPECT_EQ(c.deleted.load(), 7); // refused after the stop, and destroyed unrun
    EXPECT_EQ(c.ran.load(), 6);
}

TEST(ZQThreadPoolTest, StopWithoutDrainDeletesQueuedItemsUnrun) {
    Counters c;
    Gate gate;
    ZQThreadPool pool(1, 1, -1, 0, false);
    ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c, &gate)));
    ASSERT_TRUE(waitFor([&] { return pool.busyCount() == 1; }));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c)));
    }
    EXPECT_TRUE(pool.stop(false, 20));
    EXPECT_EQ(c.deleted.load(), 4);
    EXPECT_EQ(c.ran.load(), 0);
    gate.release();
    ASSERT_TRUE(waitFor([&] { return c.deleted == 5; }));
    EXPECT_EQ(c.ran.load(), 1);
}

// Three workers stuck in items: the stop gives up after its bounded waits, and the pool is destroyed
// while they still run. Their return must not touch freed memory.
TEST(ZQThreadPoolTest, BoundedStopThenDestroyWhileItemsRun) {
    Counters c;
    Gate gate;
    auto pool = std::make_unique<ZQThreadPool>(3, 3, -1, 0, false);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool->submit(std::make_unique<Item>(&c, &gate)));
    }
    ASSERT_TRUE(waitFor([&] { return pool->busyCount() == 3; }));
    EXPECT_TRUE(pool->stop(false, 10));
    EXPECT_EQ(pool->threadCount(), 3);
    pool.reset();
    gate.release();
    ASSERT_TRUE(waitFor([&] { return c.deleted == 3; }));
    // Let the workers leave; under AddressSanitizer a use of the freed pool would be reported here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A worker whose thread could not be made is not counted, so a stop never waits for it; and a drain
// with no worker left runs the queued items on the stopping thread.
TEST(ZQThreadPoolTest, RefusedWorkerThreads) {
    Counters c;
    failNextThreadCreationsForTest(1);
    {
        ZQThreadPool pool(1, 1, -1, 0, false);
        EXPECT_EQ(pool.threadCount(), 0);
        EXPECT_TRUE(pool.stop(false, 0));
    }
    failNextThreadCreationsForTest(2);
    ZQThreadPool pool(1, 1, -1, 0, false);
    ASSERT_TRUE(pool.submit(std::make_unique<Item>(&c))); // queued, although its extra worker was refused too
    EXPECT_EQ(pool.threadCount(), 0);
    EXPECT_TRUE(pool.stop(true, 0));
    EXPECT_EQ(c.ran.load(), 1);
    EXPECT_EQ(c.deleted.load(), 1);
    failNextThreadCreationsForTest(0);
}

// A worker that stops its own pool does not wait for itself.
TEST(ZQThreadPoolTest, StopFromOwnWorker) {
    Counters c;
    auto pool = std::make_unique<ZQThreadPool>(1, 1, -1, 0, false);
    struct Stopper : ZQWorkItem {
        ZQThreadPool* pool;
        std::atomic<int>* result;
        std::atomic<bool>* queued;
        void run() override {
            // Stops only once the next item is in the queue, however soon the worker got here.
            for (int i = 0; i < 10000 && !queued->load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            *result = pool->stop(true, 0) ? 1 : 0;
        }
    };
    std::atomic<int> result{-1};
    std::atomic<bool> queued{false};
    auto stopper = std::make_unique<Stopper>();
    stopper->pool = pool.get();
    stopper->result = &result;
    stopper->queued = &queued;
    ASSERT_TRUE(pool->submit(std::move(stopper)));
    ASSERT_TRUE(pool->submit(std::make_unique<Item>(&c))); // drained by the stopping worker itself
    queued = true;
    ASSERT_TRUE(waitFor([&] { return result != -1; }));
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(c.ran.load(), 1);
    ASSERT_TRUE(waitFor([&] { return pool->threadCount() == 0; }));
}

} // namespace
