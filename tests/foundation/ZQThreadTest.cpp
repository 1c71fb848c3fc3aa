#include "foundation/ZQThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What a test thread recorded, read by the test once the thread's clean-ups have signalled the end.
struct Record {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> events;
    bool done = false;
    bool blocksSignals = false;
    uintptr_t seenFive = 0;

    void add(int e) {
        std::lock_guard<std::mutex> g(mutex);
        events.push_back(e);
    }
    void finish() {
        std::lock_guard<std::mutex> g(mutex);
        done = true;
        cv.notify_all();
    }
    bool waitDone() {
        std::unique_lock<std::mutex> g(mutex);
        return cv.wait_for(g, std::chrono::seconds(60), [this] { return done; });
    }
};

Record* g_record = nullptr;

void cleanupFive(uintptr_t v) {
    g_record->add(static_cast<int>(v));
}
void cleanupOld(uintptr_t v) {
    g_record->add(-static_cast<int>(v));
}
// The last clean-up (highest key) tells the test that the thread is finished with its storage.
void cleanupLast(uintptr_t v) {
    g_record->add(static_cast<int>(v));
    g_record->finish();
}

uint32_t storageThread(uintptr_t arg) {
    Record* r = reinterpret_cast<Record*>(arg);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    r->blocksSignals = sigismember(&mask, SIGTERM) && sigismember(&mask, SIGINT) && sigismember(&mask, SIGQUIT);
    EXPECT_EQ(getThreadValue(5), 0u);
    EXPECT_TRUE(setThreadValue(5, 1, cleanupOld));
    EXPECT_TRUE(setThreadValue(5, 5, cleanupFive)); // runs the first clean-up before storing
    EXPECT_TRUE(setThreadValue(kZQThreadKeyMsgBufferCache, 1000, cleanupLast));
    r->seenFive = getThreadValue(5);
    EXPECT_NE(currentThreadId(), 0u);
    return 7;
}

uint32_t throwingThread(uintptr_t) {
    setThreadValue(kZQThreadKeyMsgBufferCache, 1000, cleanupLast);
    throw std::runtime_error("escapes the thread function");
}

TEST(ZQThreadTest, StorageValuesAndCleanupOrder) {
    Record record;
    g_record = &record;
    uint32_t id = createThread(0, storageThread, reinterpret_cast<uintptr_t>(&record), 0);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(record.waitDone());
    std::lock_guard<std::mutex> g(record.mutex);
    EXPECT_EQ(record.events, (std::vector<int>{-1, 5, 1000}));
    EXPECT_EQ(record.seenFive, 5u);
    EXPECT_TRUE(record.blocksSignals);
}

// The escaped exception is reported once as 0xc0000455 (seen through the file sink of the event log),
// and the thread still ends in order.
TEST(ZQThreadTest, ThrowingThreadIsReportedAndStillCleansUp) {
    char path[] = "/tmp/zqthreadtest-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const char* old = std::getenv("ZQ_EVENT_LOG");
    std::string saved = old ? old : "";
    setenv("ZQ_EVENT_LOG", path, 1);

    Record record;
    g_record = &record;
    ASSERT_NE(createThread(0, throwingThread, 0, 0), 0u);
    ASSERT_TRUE(record.waitDone());
    {
        std::lock_guard<std::mutex> g(record.mutex);
        EXPECT_EQ(record.events, (std::vector<int>{1000}));
    }

    if (old) {
        setenv("ZQ_EVENT_LOG", saved.c_str(), 1);
    } else {
        unsetenv("ZQ_EVENT_LOG");
    }
    std::ifstream in(path);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    size_t first = contents.find("0xc0000455");
    ASSERT_NE(first, std::string::npos) << contents;
    EXPECT_EQ(contents.find("0xc0000455", first + 1), std::string::npos) << contents;
}

TEST(ZQThreadTest, MainThreadHasNoStorage) {
    EXPECT_EQ(getThreadValue(kZQThreadKeyMsgBufferCache), 0u);
    EXPECT_FALSE(setThreadValue(5, 1, nullptr));
    EXPECT_EQ(getThreadValue(5), 0u);
    EXPECT_EQ(currentThreadId(), 0u);
}

TEST(ZQThreadTest, ThreadIdsAreDistinct) {
    Record a, b;
    g_record = &a;
    uint32_t first = createThread(0, storageThread, reinterpret_cast<uintptr_t>(&a), 0);
    ASSERT_TRUE(a.waitDone());
    g_record = &b;
    uint32_t second = createThread(0, storageThread, reinterpret_cast<uintptr_t>(&b), 0);
    ASSERT_TRUE(b.waitDone());
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
}

} // namespace
