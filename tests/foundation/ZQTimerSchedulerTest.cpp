#include "foundation/ZQTimerScheduler.h"
#include "foundation/ZQThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/foundation/TestSupport.h"

namespace {

using foundationtest::waitFor;

struct Log {
    std::mutex mutex;
    std::vector<int> fired;
    std::vector<std::thread::id> threads;
    void add(int tag) {
        std::lock_guard<std::mutex> g(mutex);
        fired.push_back(tag);
        threads.push_back(std::this_thread::get_id());
    }
    int count(int tag) {
        std::lock_guard<std::mutex> g(mutex);
        return static_cast<int>(std::count(fired.begin(), fired.end(), tag));
    }
    size_t size() {
        std::lock_guard<std::mutex> g(mutex);
        return fired.size();
    }
};

class Task : public ZQTimerTask {
public:
    Task(Log* log, int tag, std::atomic<int>* destroyed = nullptr, bool throws = false)
        : m_log(log), m_tag(tag), m_destroyed(destroyed), m_throws(throws) {}
    ~Task() override {
        if (m_destroyed) {
            ++*m_destroyed;
        }
    }
    void run() override {
        m_log->add(m_tag);
        if (m_throws) {
            throw std::runtime_error("task failure");
        }
    }

private:
    Log* m_log;
    int m_tag;
    std::atomic<int>* m_destroyed;
    bool m_throws;
};

ZQTimerTaskPtr task(Log* log, int tag, std::atomic<int>* destroyed = nullptr, bool throws = false) {
    return ZQTimerTaskPtr(new Task(log, tag, destroyed, throws));
}

TEST(ZQTimerSchedulerTest, IdsCountUpAndStoppedSchedulerRefuses) {
    Log log;
    std::atomic<int> destroyed{0};
    ZQTimerScheduler s;
    EXPECT_EQ(s.addTimer(10, false, task(&log, 0, &destroyed), 0), -1); // not started
    EXPECT_EQ(destroyed.load(), 1);
    ASSERT_TRUE(s.start(0, 0, 0));
    EXPECT_EQ(s.addTimer(100000, false, task(&log, 1), 0), 1);
    EXPECT_EQ(s.addTimer(100000, false, task(&log, 2), 0), 2);
    EXPECT_EQ(s.addTimer(100000, false, task(&log, 3), 0), 3);
    EXPECT_EQ(s.addTimer(10, true, task(&log, 4), 0), 4);
    EXPECT_EQ(s.addTimer(0, true, task(&log, 5), 0), -1); // a repeating timer needs an interval
    EXPECT_EQ(s.addTimer(-1, false, task(&log, 6), 0), -1);
    EXPECT_TRUE(s.stop());
    EXPECT_EQ(s.addTimer(10, false, task(&log, 7, &destroyed), 0), -1);
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_FALSE(s.cancelTimer(1));
    EXPECT_FALSE(s.cancelOwnerTimers(0));
}

TEST(ZQTimerSchedulerTest, FiresInDueOrderOnTheSchedulerThread) {
    Log log;
    ZQTimerScheduler s;
    ASSERT_TRUE(s.start(0, 0, 0));
    s.addTimer(150, false, task(&log, 3), 0);
    s.addTimer(50, false, task(&log, 1), 0);
    s.addTimer(100, false, task(&log, 2), 0);
    s.addTimer(0, false, task(&log, 0), 0); // interval 0 fires at once
    ASSERT_TRUE(waitFor([&] { return log.size() == 4; }));
    std::lock_guard<std::mutex> g(log.mutex);
    EXPECT_EQ(log.fired, (std::vector<int>{0, 1, 2, 3}));
    for (auto id : log.threads) {
        EXPECT_EQ(id, log.threads[0]);
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(ZQTimerSchedulerTest, RepeatsUntilCancelledAndOneShotFiresOnce) {
    Log log;
    ZQTimerScheduler s;
    ASSERT_TRUE(s.start(2, 1, 0));
    int64_t repeating = s.addTimer(20, true, task(&log, 1), 0);
    s.addTimer(20, false, task(&log, 2), 0);
    ASSERT_TRUE(waitFor([&] { return log.count(1) >= 5; }));
    EXPECT_EQ(log.count(2), 1);
    EXPECT_TRUE(s.cancelTimer(repeating));
    EXPECT_FALSE(s.cancelTimer(repeating));
    // Whatever was already handed on still runs; then nothing more comes.
    s.addTimer(100, false, task(&log, 3), 0);
    ASSERT_TRUE(waitFor([&] { return log.count(3) == 1; }));
    int settled = log.count(1);
    s.addTimer(100, false, task(&log, 4), 0);
    ASSERT_TRUE(waitFor([&] { return log.count(4) == 1; }));
    EXPECT_LE(log.count(1), settled + 1);
    EXPECT_EQ(log.count(2), 1);
    EXPECT_TRUE(s.stop());
}

TEST(ZQTimerSchedulerTest, CancelByIdAndByOwner) {
    Log log;
    ZQTimerScheduler s;
    ASSERT_TRUE(s.start(0, 0, 0));
    int64_t a = s.addTimer(300, false, task(&log, 1), 7);
    s.addTimer(300, true, task(&log, 2), 7);
    s.addTimer(300, false, task(&log, 3), 8);
    EXPECT_TRUE(s.cancelTimer(a));
    EXPECT_TRUE(s.cancelOwnerTimers(7));
    EXPECT_TRUE(s.cancelOwnerTimers(99));     // no timers: still true
    s.addTimer(600, false, task(&log, 9), 8); // fires after every cancelled one was due
    ASSERT_TRUE(waitFor([&] { return log.count(9) == 1; }));
    EXPECT_EQ(log.count(1), 0);
    EXPECT_EQ(log.count(2), 0);
    EXPECT_EQ(log.count(3), 1);
    EXPECT_FALSE(s.cancelTimer(a));
}

TEST(ZQTimerSchedulerTest, CancelledTimersLetGoOfTheirTasksByTheTimeTheyWereDue) {
    Log log;
    std::atomic<int> destroyed{0};
    ZQTimerScheduler s;
    ASSERT_TRUE(s.start(0, 0, 0));
    // Many short timers cancelled and set again, as a client's flush timers are, and one long one.
    std::vector<int64_t> ids;
    for (int i = 0; i < 1000; ++i)
        ids.push_back(s.addTimer(200, false, task(&log, 1, &destroyed), 1));
    int64_t hour = s.addTimer(3600000, true, task(&log, 2, &destroyed), 2);
    for (int64_t id : ids)
        EXPECT_TRUE(s.cancelTimer(id));
    EXPECT_TRUE(s.cancelTimer(hour));
    EXPECT_FALSE(s.cancelTimer(ids.front()));
    ASSERT_TRUE(waitFor([&] { return destroyed.load() == 1001; }));
    // What is set after them still fires, once.
    s.addTimer(10, false, task(&log, 3), 1);
    ASSERT_TRUE(waitFor([&] { return log.count(3) == 1; }));
    EXPECT_EQ(log.size(), 1u);
    EXPECT_TRUE(s.stop());
}

TEST(ZQTimerSchedulerTest, StopThenStartAgain) {
    Log log;
    std::atomic<int> destroyed{0};
    ZQTimerScheduler s;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(s.start(2, 1, 0));
        s.addTimer(5, true, task(&log, round, &destroyed), 0);
        s.addTimer(100000, true, task(&log, 100, &destroyed), 0);
        ASSERT_TRUE(waitFor([&] { return log.count(round) >= 3; }));
        EXPECT_TRUE(s.stop());
        EXPECT_FALSE(s.isRunning());
    }
    // Every timer was deleted with its task, once the pools let go of theirs.
    ASSERT_TRUE(waitFor([&] { return destroyed == 6; }));
}

TEST(ZQTimerSchedulerTest, TimerAddedRightAfterStartFires) {
    Log log;
    ZQTimerScheduler s;
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(s.start(0, 0, 0));
        ASSERT_GT(s.addTimer(0, false, task(&log, round), 0), 0);
        ASSERT_TRUE(waitFor([&] { return log.count(round) == 1; }));
        ASSERT_TRUE(s.stop());
    }
}

// Without its thread the scheduler stays stopped: it accepts no timer that would never fire.
TEST(ZQTimerSchedulerTest, StartWithoutAThreadStaysStopped) {
    Log log;
    ZQTimerScheduler s;
    failNextThreadCreationsForTest(1);
    EXPECT_FALSE(s.start(0, 0, 0));
    EXPECT_FALSE(s.isRunning());
    EXPECT_EQ(s.addTimer(0, false, task(&log, 1), 0), -1);
    EXPECT_TRUE(s.stop());
    failNextThreadCreationsForTest(1); // the pool's only worker is refused
    EXPECT_FALSE(s.start(1, 1, 0));
    EXPECT_FALSE(s.isRunning());
    failNextThreadCreationsForTest(0);
    ASSERT_TRUE(s.start(1, 1, 0));
    EXPECT_GT(s.addTimer(0, false, task(&log, 2), 0), 0);
    ASSERT_TRUE(waitFor([&] { return log.count(2) == 1; }));
}

TEST(ZQTimerSchedulerTest, RefusedWorkItemReleasesItsTask) {
    Log log;
    ZQTimerScheduler s;
    ASSERT_TRUE(s.start(1, 1, 0));
    ASSERT_NE(s.poolForTest(), nullptr);
    s.poolForTest()->stop(true, 0); // from now on the pool refuses every item
    ZQTimerTaskPtr held = task(&log, 1);
    ASSERT_GT(s.addTimer(0, false, held, 0), 0);
    // The timer fired and was removed, and the refused item gave its reference back.
    ASSERT_TRUE(waitFor([&] { return held->refCount() == 1; }));
    EXPECT_EQ(log.count(1), 0);
}

TEST(ZQTimerSchedulerTest, ThrowingInlineTaskKeepsTheSchedulerGoing) {
    Log log;
    ZQTimerScheduler s;
    ASSERT_TRUE(s.start(0, 0, 0));
    s.addTimer(0, false, task(&log, 1, nullptr, true), 0);
    s.addTimer(20, false, task(&log, 2), 0);
    ASSERT_TRUE(waitFor([&] { return log.count(2) == 1; }));
    EXPECT_EQ(log.count(1), 1);
}

TEST(ZQTimerSchedulerTest, StopWithoutStartReturnsAtOnce) {
    ZQTimerScheduler s;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.stop());
    EXPECT_TRUE(s.stop());
    // Far below the minute a wait for a thread that never existed would take.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

} // namespace
