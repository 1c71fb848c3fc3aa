#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "StreamsFakes.h"
#include "streams/ZQFrameDropQueue.h"

namespace {

// A lane of messages as the play queue keeps them.
struct TestLane {
    std::deque<std::pair<ZQMsgPtr, int32_t>> entries;

    static void add(void* c, ZQMsgBuffer* m, int32_t ts) {
        static_cast<TestLane*>(c)->entries.emplace_back(ZQMsgPtr::adopt(m), ts);
    }
    static ZQMsgBuffer* take(void* c, int32_t& ts) {
        auto& e = static_cast<TestLane*>(c)->entries;
        if (e.empty())
            return nullptr;
        ZQMsgBuffer* raw = e.front().first.get();
        raw->addRef();
        ts = e.front().second;
        e.pop_front();
        return raw;
    }
    static int32_t visit(void* c, ZQFrameDropQueue::DecideFn decide, void* state) {
        auto& e = static_cast<TestLane*>(c)->entries;
        if (!decide)
            return int32_t(e.size());
        std::deque<std::pair<ZQMsgPtr, int32_t>> kept;
        size_t i = 0;
        for (; i < e.size(); ++i) {
            int r = decide(state, e[i].first.get(), e[i].second);
            if (r == ZQFrameDropQueue::kKeepEntry)
                kept.push_back(e[i]);
            else if (r == ZQFrameDropQueue::kRemoveAll) {
                e.clear();
                return 0;
            } else if (r != ZQFrameDropQueue::kRemoveEntry)
                break;
        }
        for (; i < e.size(); ++i)
            kept.push_back(e[i]);
        e.swap(kept);
        return int32_t(e.size());
    }
    // The frame types left, as letters: K key, I inter, D disposable.
    std::string types() const {
        std::string s;
        for (auto& [m, ts] : entries) {
            uint8_t t = videoFrameType(m.get());
            s += t == kKeyFrame ? 'K' : t == kInterFrame ? 'I' : t == kDisposableFrame ? 'D' : '?';
        }
        return s;
    }
};

ZQMsgBuffer* frame(uint8_t type, uint32_t ts = 0) {
    ZQMsgPtr m = makeMessage(ZQMsgVideo, uint8_t(type | 0x02), 8, ts);
    m->addRef();
    return m.get();
}

class FrameDropQueueTest : public ::testing::Test {
protected:
    TestLane lane;
    ZQFrameDropQueue queue{&lane, &TestLane::add, &TestLane::take, &TestLane::visit};
};

TEST_F(FrameDropQueueTest, WithoutHolderDropsUntilFirstKeyFrame) {
    EXPECT_EQ(queue.enqueue(frame(kInterFrame), 10, nullptr, true), 1);
    EXPECT_EQ(queue.enqueue(frame(kDisposableFrame), 20, nullptr, true), 1);
    EXPECT_EQ(queue.enqueue(frame(kKeyFrame), 30, nullptr, true), 0);
    EXPECT_EQ(queue.enqueue(frame(kInterFrame), 40, nullptr, true), 0);
    EXPECT_EQ(lane.types(), "KI");
}

TEST_F(FrameDropQueueTest, LateJoinerStartsWithHeldKeyFrame) {
    ZQKeyFrameHolder holder;
    ZQMsgPtr key = makeMessage(ZQMsgVideo, 0x12, 16, 5);
    holder.store(key.get());
    ASSERT_NE(holder.frame(), nullptr);
    EXPECT_NE(holder.frame(), key.get()); // a copy, not the publisher's buffer

    EXPECT_EQ(queue.enqueue(frame(kInterFrame), 700, &holder, true), 0);
    ASSERT_EQ(lane.types(), "K");
    EXPECT_EQ(lane.entries.front().second, 700); // stamped with the inter frame's time
    // The held frame itself, as every late joiner's lane holds it: no copy per player.
    EXPECT_EQ(lane.entries.front().first.get(), holder.frame());
    // The frames that follow belong to a picture sequence the copy does not start: wait for a key frame.
    EXPECT_EQ(queue.enqueue(frame(kInterFrame), 740, nullptr, true), 1);
    EXPECT_EQ(queue.enqueue(frame(kKeyFrame), 780, nullptr, true), 0);
    EXPECT_EQ(lane.types(), "KK");

    // Only key frames replace the held copy.
    ZQMsgPtr inter = makeMessage(ZQMsgVideo, 0x22, 4);
    ZQMsgBuffer* before = holder.frame();
    holder.store(inter.get());
    EXPECT_EQ(holder.frame(), before);
    holder.share(inter.get());
    EXPECT_EQ(holder.frame(), before);
    // A frame nobody changes any more is kept itself.
    holder.share(key.get());
    EXPECT_EQ(holder.frame(), key.get());
}

TEST_F(FrameDropQueueTest, DroppingAllowedThinsAndKeyFrameFlushes) {
    EXPECT_EQ(queue.enqueue(frame(kKeyFrame), 0, nullptr, false), 0); // empty lane: nothing dropped
    EXPECT_EQ(queue.enqueue(frame(kInterFrame), 40, nullptr, true), 0);
    EXPECT_EQ(queue.enqueue(frame(kDisposableFrame), 80, nullptr, false), 1);
    EXPECT_EQ(queue.enqueue(frame(kKeyFrame), 120, nullptr, false), 2);
    EXPECT_EQ(lane.types(), "K");
    EXPECT_EQ(queue.enqueue(frame(kInterFrame), 160, nullptr, true), 1);
}

TEST_F(FrameDropQueueTest, DisposableWalkKeepsKeyFramesAndGuardsTheChain) {
    const uint8_t seq[] = {kKeyFrame, kInterFrame, kDisposableFrame, kInterFrame, kKeyFrame, kDisposableFrame};
    for (int i = 0; i < 6; ++i)
        queue.enqueue(frame(seq[i]), i * 40, nullptr, true);
    EXPECT_EQ(queue.disposableCount(), 2);
    EXPECT_EQ(queue.dropFrames(-1, kDisposableFrame), 4);
    EXPECT_EQ(lane.types(), "KK");
    EXPECT_EQ(queue.disposableCount(), -2); // lowered for I2, D3, I4, D6
    // The last kept key frame still anchors what follows.
    EXPECT_FALSE(queue.waitingForKey());

    // A walk that leaves a dropped inter frame after the last key frame breaks the chain: wait for a key.
    queue.enqueue(frame(kInterFrame), 300, nullptr, true);
    queue.dropFrames(-1, kDisposableFrame);
    EXPECT_TRUE(queue.waitingForKey());
    EXPECT_EQ(queue.enqueue(frame(kInterFrame), 340, nullptr, true), 1);
}

TEST_F(FrameDropQueueTest, FullFlushEmptiesAndWaitsForKey) {
    queue.enqueue(frame(kKeyFrame), 0, nullptr, true);
    queue.enqueue(frame(kInterFrame), 40, nullptr, true);
    EXPECT_EQ(queue.dropFrames(-1, kKeyFrame), 2);
    EXPECT_TRUE(lane.entries.empty());
    EXPECT_TRUE(queue.waitingForKey());
    EXPECT_FALSE(queue.started());
}

} // namespace
