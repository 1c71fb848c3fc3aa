#include "ClientTestSupport.h"

#include <gtest/gtest.h>

using namespace clienttest;

namespace {

// A queue that records what the client asks of it and answers as the test says.
class RecordingQueue : public ZQOutputQueue {
public:
    RecordingQueue(ZQClient& client, uint32_t streamId) : ZQOutputQueue(client, streamId) { last = this; }
    ~RecordingQueue() override {
        if (last == this)
            last = nullptr;
    }
    uint32_t enqueue(const ZQMsgPtr&, uint32_t timestamp, uint32_t, bool& dropped) override {
        enqueued.push_back(timestamp);
        dropped = dropThis;
        return droppedOthers;
    }
    int32_t nextSendDelay() override { return delay; }
    void setBufferTime(uint32_t ms) override { bufferTime = ms; }
    void restartAt(uint32_t ts) override { restart = ts; }
    void setLive(bool l) override { live = l; }
    bool isWriting() override { return writing; }
    void sendStreamEvent(uint16_t type) override { events.push_back(type); }
    void refillDone(bool ended) override { refills.push_back(ended); }
    uint32_t stop() override { return 1234; }
    uint32_t queuedBytes() override { return 99; }
    void dropKind(int kind) override { droppedKind = kind; }
    uint32_t laneCount() override { return 2; }
    uint32_t countMessages(int) override { return 0; }
    void filterMessages(ZQQueuedMessageFilter&) override {}

    static inline RecordingQueue* last = nullptr;
    std::vector<uint32_t> enqueued;
    std::vector<uint16_t> events;
    std::vector<bool> refills;
    bool dropThis = false, writing = false, live = false;
    uint32_t droppedOthers = 0, bufferTime = 0, restart = 0;
    int32_t delay = 0;
    int droppedKind = -1;
};

ZQOutputQueue* makeRecording(ZQClient& client, uint32_t streamId) {
    return new RecordingQueue(client, streamId);
}

class ClientQueueTest : public QueueingClientTest {
protected:
    void SetUp() override {
        useQueues(&makeRecording);
        client->setState(ZQClient::kAccepted);
    }
};

TEST_F(ClientQueueTest, StreamOperationsReachTheQueueOfTheirStreamId) {
    ZQMsgPtr m = makeMessage(ZQMsgVideo, 3, {1, 2});
    m->setTimestamp(77);
    ASSERT_TRUE(client->sendStreamMessage(m, -1, -1, 0));
    RecordingQueue* q = RecordingQueue::last;
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->streamId, 3u);
    EXPECT_EQ(q->enqueued, std::vector<uint32_t>{77});

    q->droppedOthers = 2;
    q->dropThis = true;
    EXPECT_FALSE(client->sendStreamMessage(m, 3, 5, 0));
    EXPECT_EQ(client->messagesDropped(), 2u);

    client->restartStreamAt(3, 500);
    EXPECT_EQ(q->restart, 500u);
    client->setStreamLive(3, true);
    EXPECT_TRUE(q->live);
    q->writing = true;
    client->sendStreamDry(3);
    EXPECT_TRUE(q->events.empty());
    EXPECT_TRUE(q->flags & ZQOutputQueue::kDeferredDry);
    q->writing = false;
    client->sendStreamDry(3);
    EXPECT_EQ(q->events, std::vector<uint16_t>{2});
    EXPECT_EQ(client->stopStream(3), 1234u);
    EXPECT_EQ(client->stopStream(4), 0u);
    EXPECT_EQ(client->streamQueuedBytes(3), 99u);
    EXPECT_TRUE(client->dropStreamKind(3, 1));
    EXPECT_EQ(q->droppedKind, 1);
    EXPECT_FALSE(client->isRefillPending(3));
    q->flags |= ZQOutputQueue::kRefillPending;
    EXPECT_TRUE(client->isRefillPending(3));
    EXPECT_EQ(client->countQueueLanes(), 2u);

    // Without a refill callback a refill is reported done and ended at once.
    client->requestRefill(3);
    EXPECT_EQ(q->refills, std::vector<bool>{true});

    EXPECT_TRUE(client->removeStreamQueue(3));
    EXPECT_EQ(RecordingQueue::last, nullptr);
    EXPECT_FALSE(client->removeStreamQueue(3));
}

TEST_F(ClientQueueTest, RefillGoesToTheRegisteredCallback) {
    static uint32_t refilled = 0;
    client->refillCallback = [](uintptr_t, uintptr_t streamId) { refilled = uint32_t(streamId); };
    client->requestRefill(8);
    scheduler.runPosted();
    EXPECT_EQ(refilled, 8u);
}

TEST_F(ClientQueueTest, BufferTimeOfThePeerIsBounded) {
    ZQMsgPtr m = makeMessage(ZQMsgUserControl, 0, {0, 3, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF});
    ZQClient::onDecoderEvent(client.get(), ZQPeerUserControl, reinterpret_cast<uintptr_t>(m.get()), 0);
    ASSERT_NE(RecordingQueue::last, nullptr);
    EXPECT_EQ(RecordingQueue::last->bufferTime, ZQClient::kMaxBufferTimeMs);
}

} // namespace
