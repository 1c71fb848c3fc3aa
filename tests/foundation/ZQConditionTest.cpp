#include "foundation/ZQCondition.h"
#include "foundation/ZQLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/foundation/TestSupport.h"

namespace {

using foundationtest::waitFor;

// Starts n threads that each wait once (with the given time-out) and records what each wait answered.
struct Waiters {
    Waiters(ZQCondition& c, ZQLock& l, int n, unsigned int timeoutMs) : results(n) {
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i, timeoutMs] {
                ZQLockGuard guard(l);
                results[i] = c.wait(l, timeoutMs);
            });
        }
    }
    int joinAndCount(int value) {
        for (auto& t : threads) {
            t.join();
        }
        int n = 0;
        for (int r : results) {
            n += r == value;
        }
        return n;
    }
    std::vector<int> results;
    std::vector<std::thread> threads;
};

TEST(ZQConditionTest, SignalWithNoWaiterStaysSet) {
    ZQCondition c;
    ZQLock lock;
    ZQLockGuard guard(lock);
    c.signal();
    c.signal(); // an event, not a counter: a second signal adds nothing
    EXPECT_EQ(c.wait(lock, 10000), ZQCondition::kSignalled);
    EXPECT_EQ(c.wait(lock, 20), ZQCondition::kTimedOut);
    EXPECT_EQ(c.wait(lock, 0), ZQCondition::kTimedOut);
    c.signal();
    EXPECT_EQ(c.wait(lock), ZQCondition::kSignalled);
}

TEST(ZQConditionTest, WaitLeavesTheLockOnce) {
    ZQCondition c;
    ZQLock lock;
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        ZQLockGuard guard(lock);
        EXPECT_EQ(c.wait(lock, 30000), ZQCondition::kSignalled);
    });
    ASSERT_TRUE(waitFor([&] { return c.waiters() == 1; }));
    {
        ZQLockGuard guard(lock); // free while the other thread waits
        entered = true;
        c.signal();
    }
    waiter.join();
    EXPECT_TRUE(entered.load());
}

TEST(ZQConditionTest, OneSignalReleasesExactlyOneOfTwoWaiters) {
    ZQCondition c;
    ZQLock lock;
    Waiters w(c, lock, 2, 1500);
    ASSERT_TRUE(waitFor([&] { return c.waiters() == 2; }));
    c.signal();
    EXPECT_EQ(w.joinAndCount(ZQCondition::kSignalled), 1);
    ZQLockGuard guard(lock);
    EXPECT_EQ(c.wait(lock, 0), ZQCondition::kTimedOut); // nothing left over
}

TEST(ZQConditionTest, TwoQuickSignalsReleaseBothWaiters) {
    for (int round = 0; round < 20; ++round) {
        ZQCondition c;
        ZQLock lock;
        Waiters w(c, lock, 2, 60000);
        ASSERT_TRUE(waitFor([&] { return c.waiters() == 2; }));
        c.signal();
        c.signal();
        EXPECT_EQ(w.joinAndCount(ZQCondition::kSignalled), 2);
    }
}

} // namespace
