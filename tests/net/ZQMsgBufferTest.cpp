#include "net/ZQMsgBuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/ZQThread.h"

namespace {

// A thread started by createThread (so it has thread storage and a message cache) that runs the steps it
// is given, one at a time, while the test waits.
class Worker {
public:
    Worker() { EXPECT_NE(createThread(0, &Worker::main, reinterpret_cast<uintptr_t>(this), 0), 0u); }
    ~Worker() { stop(); }

    void run(std::function<void()> step) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool done = false;
        steps_.push_back([&] {
            step();
            std::lock_guard<std::mutex> g(mutex_);
            done = true;
            cv_.notify_all();
        });
        cv_.notify_all();
        cv_.wait(lock, [&] { return done; });
    }

    // Ends the thread and waits until its storage clean-ups have run.
    void stop() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopped_)
            return;
        stopping_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return stopped_; });
    }

private:
    static uint32_t main(uintptr_t arg) {
        auto* self = reinterpret_cast<Worker*>(arg);
        for (;;) {
            std::function<void()> step;
            {
                std::unique_lock<std::mutex> lock(self->mutex_);
                self->cv_.wait(lock, [&] { return self->stopping_ || !self->steps_.empty(); });
                if (self->steps_.empty()) {
                    // The cache clean-up runs after this function returns; a later step of the test polls it.
                    self->stopped_ = true;
                    self->cv_.notify_all();
                    return 0;
                }
                step = std::move(self->steps_.front());
                self->steps_.pop_front();
            }
            step();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> steps_;
    bool stopping_ = false;
    bool stopped_ = false;
};

bool waitUntilEnded(ZQMsgCache* cache) {
    for (int i = 0; i < 3000 && cache->isOwnerAlive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !cache->isOwnerAlive();
}

} // namespace

TEST(ZQMsgBufferTest, ReturnsToTheCacheOfTheThreadThatMadeIt) {
    Worker a;
    ZQMsgBuffer* b = nullptr;
    ZQMsgCache* cache = nullptr;
    a.run([&] {
        b = newMsgBuffer();
        cache = b->owner();
    });
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(b->refCount(), 2);
    EXPECT_EQ(cache->allocated(), 1u);

    Worker other;
    other.run([&] { releaseMsgBuffer(b); }); // released on B: back to A's returned list
    EXPECT_EQ(cache->returnedCount(), 1u);

    ZQMsgBuffer* again = nullptr;
    a.run([&] { again = newMsgBuffer(); });
    EXPECT_EQ(again, b);
    EXPECT_EQ(cache->reused(), 1u);
    EXPECT_EQ(cache->allocated(), 1u);
    other.run([&] {
        ZQMsgBuffer* own = newMsgBuffer(); // B has its own cache
        EXPECT_NE(own->owner(), cache);
        releaseMsgBuffer(own);
    });
    releaseMsgBuffer(again);
}

// A batch drops each message's gathered references at its end, once per message, and a buffer whose last
// user let go goes back to its cache exactly once; without a batch a release is at once.
TEST(ZQMsgBufferTest, ReleaseBatchesDropEachMessagesReferencesAtTheirEnd) {
    Worker a;
    std::vector<ZQMsgBuffer*> messages;
    ZQMsgCache* cache = nullptr;
    a.run([&] {
        for (int i = 0; i < 300; ++i) // more than a batch holds at once
            messages.push_back(newMsgBuffer());
        cache = messages[0]->owner();
    });
    for (ZQMsgBuffer* m : messages)
        for (int i = 0; i < 4; ++i)
            m->addRef(); // four players' references besides the caller's
    Worker other;
    other.run([&] {
        {
            ZQMsgReleaseBatch batch;
            for (int player = 0; player < 4; ++player)
                for (ZQMsgBuffer* m : messages)
                    ZQMsgReleaseBatch::releaseSoon(m);
            // Some went early, when the batch filled; none lost a reference that it still holds.
            for (ZQMsgBuffer* m : messages)
                EXPECT_GE(m->refCount(), 2);
        }
        for (ZQMsgBuffer* m : messages)
            EXPECT_EQ(m->refCount(), 2);             // the caller's and the cache's
        ZQMsgReleaseBatch::releaseSoon(messages[0]); // no batch: at once, back to its cache
        EXPECT_EQ(cache->returnedCount(), 1u);
        ZQMsgReleaseBatch batch;
        for (size_t i = 1; i < messages.size(); ++i)
            ZQMsgReleaseBatch::releaseSoon(messages[i]);
    });
    EXPECT_EQ(cache->returnedCount(), uint32_t(messages.size()));
}

TEST(ZQMsgBufferTest, KeepsOnlyWhatTheLimitsAllow) {
    Worker a;
    ZQMsgCache* cache = nullptr;
    std::vector<ZQMsgBuffer*> held;

    // A reused buffer has a clear header and the capacity it had.
    ZQMsgBuffer* first = nullptr;
    a.run([&] {
        first = newMsgBuffer();
        cache = first->owner();
        first->setType(ZQMsgVideo);
        first->setTimestamp(77);
        ASSERT_TRUE(first->grow(5000));
        releaseMsgBuffer(first);
        ZQMsgBuffer* again = newMsgBuffer();
        EXPECT_EQ(again, first);
        EXPECT_EQ(again->capacity(), 5000u);
        const uint8_t zero[ZQMsgBuffer::kHeaderSize] = {};
        EXPECT_EQ(std::memcmp(again->header(), zero, sizeof zero), 0);
        releaseMsgBuffer(again);
    });

    // A buffer grown past 65536 bytes is deleted, not cached.
    a.run([&] {
        ZQMsgBuffer* big = newMsgBuffer();
        ASSERT_TRUE(big->grow(65537));
        uint32_t freed = cache->freed();
        releaseMsgBuffer(big);
        EXPECT_EQ(cache->freed(), freed + 1);
    });

    // The returned list takes 501 buffers; the next one given back is deleted.
    a.run([&] {
        for (int i = 0; i < 600; ++i)
            held.push_back(newMsgBuffer());
    });
    uint32_t returnedBefore = cache->returnedCount();
    uint32_t freedBefore = cache->freed();
    for (uint32_t i = returnedBefore; i < 502; ++i)
        releaseMsgBuffer(held[i]);
    EXPECT_EQ(cache->returnedCount(), 501u);
    EXPECT_EQ(cache->freed(), freedBefore + 1);

    // After A has ended, releasing what it made deletes it, and A's counters still count it.
    a.stop();
    ASSERT_TRUE(waitUntilEnded(cache));
    uint32_t freed = cache->freed();
    for (uint32_t i = 502; i < held.size(); ++i)
        releaseMsgBuffer(held[i]);
    for (uint32_t i = 0; i < returnedBefore; ++i)
        releaseMsgBuffer(held[i]);
    EXPECT_EQ(cache->freed(), freed + uint32_t(held.size()) - 502 + returnedBefore);
    EXPECT_EQ(cache->liveBuffers(), 0u);
    EXPECT_GE(ZQMsgCache::sweepEnded(), 1u);
}

TEST(ZQMsgBufferTest, AppendsResizesAndClones) {
    ZQMsgPtr m; // on a thread without storage: an unpooled buffer
    EXPECT_EQ(m->owner(), nullptr);
    EXPECT_EQ(m->capacity(), 1024u);
    std::vector<uint8_t> bytes(1500, 0xAB);
    ASSERT_TRUE(m->append(bytes.data(), 10));
    EXPECT_EQ(m->capacity(), 1024u);
    ASSERT_TRUE(m->append(bytes.data(), 1490));
    EXPECT_EQ(m->length(), 1500u);
    EXPECT_EQ(m->capacity(), 1500u);
    EXPECT_FALSE(m->resize(0x1000000)); // would not fit the 24-bit length

    m->setTimestamp(0x12345678);
    EXPECT_EQ(m->header()[7], 0x12);
    EXPECT_EQ(m->timestamp(), 0x12345678u);
    m->setStreamId(0x01020304);
    EXPECT_EQ(m->streamId(), 0x020304u);
    m->setType(ZQMsgAudio);
    EXPECT_EQ(m->mediaKind(), 0);

    ZQMsgPtr big;
    ASSERT_TRUE(big->grow(5000));
    big->data()[4999] = 0x5A;
    big->append("0123456789", 10);
    ZQMsgBuffer* copy = cloneMsgBuffer(big.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->capacity(), 5000u);
    EXPECT_EQ(copy->length(), 10u);
    EXPECT_EQ(copy->data()[4999], 0x5A);
    EXPECT_EQ(std::memcmp(copy->header(), big->header(), ZQMsgBuffer::kHeaderSize), 0);
    releaseMsgBuffer(copy);
}

TEST(ZQMsgBufferTest, ThreadsPassingBuffersLoseNone) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 3000;
    std::mutex mutex;
    std::deque<ZQMsgBuffer*> passed;
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.push_back(std::make_unique<Worker>());
    std::vector<std::thread> drivers;
    for (int t = 0; t < kThreads; ++t) {
        drivers.emplace_back([&, t] {
            workers[t]->run([&] {
                for (int i = 0; i < kPerThread; ++i) {
                    ZQMsgBuffer* mine = newMsgBuffer();
                    ZQMsgBuffer* theirs = nullptr;
                    {
                        std::lock_guard<std::mutex> g(mutex);
                        passed.push_back(mine);
                        if (passed.size() > 64) {
                            theirs = passed.front();
                            passed.pop_front();
                        }
                    }
                    releaseMsgBuffer(theirs);
                }
            });
        });
    }
    for (auto& d : drivers)
        d.join();
    for (ZQMsgBuffer* b : passed)
        releaseMsgBuffer(b);
    workers.clear();
    ZQMsgCache::Totals t = ZQMsgCache::totals();
    EXPECT_GE(t.allocated + t.reused, uint64_t(kThreads) * kPerThread);
    // Every cache of the ended threads can go once nothing names it.
    for (int i = 0; i < 3000; ++i) {
        ZQMsgCache::sweepEnded();
        if (ZQMsgCache::totals().caches == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ZQMsgCache::totals().caches, 0u);
}
