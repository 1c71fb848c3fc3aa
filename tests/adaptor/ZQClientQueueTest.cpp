#include "ClientTestSupport.h"

#include "streams/ZQFrameDropQueue.h"

#include <gtest/gtest.h>

using namespace clienttest;

namespace {

class ClientQueueTest : public QueueingClientTest {
protected:
    void SetUp() override {
        makeClient();
        client->setState(ZQClient::kAccepted);
    }
    ZQMsgPtr video(uint8_t firstByte, uint32_t timestamp) {
        ZQMsgPtr m = makeMessage(ZQMsgVideo, 3, {firstByte, 1, 2, 3});
        m->setTimestamp(timestamp);
        return m;
    }
};

TEST_F(ClientQueueTest, StreamOperationsReachTheQueueOfTheirStreamId) {
    ASSERT_TRUE(client->sendStreamMessage(video(kKeyFrame | 2, 77), -1, -1, 0));
    ZQPlayQueue* q = client->findQueue(3);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->streamId, 3u);
    EXPECT_EQ(client->findQueue(4), nullptr);
    EXPECT_EQ(q->countMessages(1), 1);
    EXPECT_EQ(client->streamQueuedBytes(3), 4u);
    EXPECT_EQ(client->countQueueLanes(), 1u);
    EXPECT_EQ(client->countQueuedMessages(1), 1u);

    client->restartStreamAt(3, 500);
    EXPECT_TRUE(q->flags & ZQPlayQueue::kRestartNeeded);
    // Without a refill callback a refill is reported done and ended at once.
    client->setStreamLive(3, false);
    EXPECT_FALSE(q->flags & ZQPlayQueue::kUnpaced);
    EXPECT_FALSE(client->isRefillPending(3));
    EXPECT_TRUE(q->flags & ZQPlayQueue::kSourceEnded);
    client->setStreamLive(3, true);
    EXPECT_TRUE(q->flags & ZQPlayQueue::kUnpaced);

    ASSERT_TRUE(client->sendStreamMessage(video(kKeyFrame | 2, 600), 3, -1, 0));
    EXPECT_EQ(q->endTimestamp(), 600);
    EXPECT_TRUE(client->dropStreamKind(3, 1));
    EXPECT_EQ(client->countQueuedMessages(1), 0u);
    EXPECT_FALSE(client->dropStreamKind(4, 1));
    EXPECT_EQ(client->stopStream(3), uint32_t(q->currentTimestamp()));
    EXPECT_EQ(client->stopStream(4), 0u);

    EXPECT_TRUE(client->removeStreamQueue(3));
    EXPECT_EQ(client->findQueue(3), nullptr);
    EXPECT_FALSE(client->removeStreamQueue(3));
}

TEST_F(ClientQueueTest, AVideoLaneStartsWithTheHeldKeyFrameThatComesWithTheMessage) {
    ZQKeyFrameHolder holder;
    ZQMsgPtr key = video(kKeyFrame | 2, 10);
    holder.store(key.get());

    // With no key frame to start from, an inter frame is dropped and counted.
    ASSERT_TRUE(client->sendStreamMessage(video(kInterFrame | 2, 20), 3, -1, 0));
    EXPECT_EQ(client->countQueuedMessages(1), 0u);
    EXPECT_EQ(client->messagesDropped(), 1u);
    client->removeStreamQueue(3);

    // A new lane given the holder starts with its copy of the key frame instead.
    ZQMsgPtr inter = video(kInterFrame | 2, 30);
    ZQTimedMessage items[] = {{&inter, -1}};
    client->sendMedia(items, 1, 3, &holder);
    ASSERT_EQ(client->countQueuedMessages(1), 1u);
    struct FirstByte : ZQQueuedMessageFilter {
        int visit(const ZQMsgPtr& m) override {
            bytes.push_back(m->data()[0]);
            return kKeep;
        }
        std::vector<uint8_t> bytes;
    } seen;
    client->filterQueuedMessages(seen);
    EXPECT_EQ(seen.bytes, std::vector<uint8_t>{kKeyFrame | 2});
    EXPECT_EQ(client->messagesDropped(), 1u);
}

TEST_F(ClientQueueTest, FilterVerdictsWorkLaneByLane) {
    for (uint8_t i = 1; i <= 4; ++i) {
        ZQMsgPtr audio = makeMessage(ZQMsgAudio, 1, {0x2E, i});
        ASSERT_TRUE(client->sendMessage(audio, 1, 10 * i, 0));
        ZQMsgPtr data = makeMessage(ZQMsgData, 1, {2, 0, 1, uint8_t('a' + i)});
        ASSERT_TRUE(client->sendMessage(data, 1, 10 * i, 0));
    }
    struct Verdicts : ZQQueuedMessageFilter {
        int visit(const ZQMsgPtr& m) override {
            uint8_t tag = m->data()[m->length() - 1];
            if (m->type() == ZQMsgAudio)
                return tag == 2 ? kDrop : tag == 3 ? kNextLane : kKeep; // 1, 3, 4 stay
            return tag == 'c' ? kDropThroughThis : kKeep;               // 'd' and 'e' stay
        }
    } verdicts;
    client->filterQueuedMessages(verdicts);
    EXPECT_EQ(client->countQueuedMessages(0), 3u);
    EXPECT_EQ(client->countQueuedMessages(2), 2u);
    EXPECT_EQ(client->streamQueuedBytes(1), 3u * 2 + 2 * 4);
}

TEST_F(ClientQueueTest, StreamDryWaitsForTheMessageInTheWriter) {
    completeHandshake(*client, scheduler);
    ASSERT_TRUE(client->sendStreamMessage(video(kKeyFrame | 2, 0), 3, 0, 0));
    ZQPlayQueue* q = client->findQueue(3);
    ASSERT_NE(q, nullptr);
    // The writer has pulled the frame but not yet written it all: the event is owed, not sent.
    uint32_t streamId = 0, timestamp = 0;
    ZQMsgBuffer* pulled = ZQPlayQueue::nextMessage(q, 1, streamId, timestamp);
    ASSERT_NE(pulled, nullptr);
    releaseMsgBuffer(pulled);
    ASSERT_TRUE(client->isStreamWriting(3));
    client->sendStreamDry(3);
    EXPECT_TRUE(q->flags & ZQPlayQueue::kDryDeferred);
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
    ZQPlayQueue* q = client->findQueue(1);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->bufferTime(), int32_t(ZQClient::kMaxBufferTimeMs));
}

} // namespace
