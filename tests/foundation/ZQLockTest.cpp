#include "foundation/ZQLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

bool tryFromOtherThread(ZQLock& lock) {
    bool got = false;
    std::thread t([&] {
        got = lock.tryEnter();
        if (got)
            lock.leave();
    });
    t.join();
    return got;
}

TEST(ZQLock, IsReentrantAndCountsLevels) {
    ZQLock lock;
    EXPECT_FALSE(lock.heldByCurrentThread());
    lock.enter();
    lock.enter();
    {
        ZQLockGuard guard(lock);
        EXPECT_EQ(lock.depth(), 3u);
    }
    EXPECT_EQ(lock.depth(), 2u);
    EXPECT_FALSE(tryFromOtherThread(lock));
    lock.leave();
    EXPECT_FALSE(tryFromOtherThread(lock));
    lock.leave();
    EXPECT_EQ(lock.depth(), 0u);
    EXPECT_TRUE(tryFromOtherThread(lock));
    lock.leave(); // not held: ignored
    EXPECT_TRUE(tryFromOtherThread(lock));
}

TEST(ZQLock, LeaveAllFreesEveryLevelAndReenterRestoresThem) {
    ZQLock lock;
    ZQLockGuard outer(&lock);
    lock.enter();
    lock.enter();
    unsigned depth = lock.leaveAll();
    EXPECT_EQ(depth, 3u);
    EXPECT_FALSE(lock.heldByCurrentThread());
    EXPECT_TRUE(tryFromOtherThread(lock));
    lock.reenter(depth);
    EXPECT_EQ(lock.depth(), 3u);
    EXPECT_FALSE(tryFromOtherThread(lock));
    lock.leave();
    lock.leave();
    EXPECT_EQ(lock.leaveAll(), 1u);
    EXPECT_EQ(lock.leaveAll(), 0u);
    lock.reenter(1); // for the guard's leave
}

TEST(ZQLock, ExcludesOtherThreads) {
    ZQLock lock;
    lock.setSpinCount(1000);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ZQLockGuard guard(lock);
                ZQLockGuard again(lock);
                ++counter;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(counter, 8L * 20000);
}

} // namespace
