// The server side of the streams: a client's paced play queues and the refill jobs of its stream client.

#include "server/ZQStreamServices.h"
#include "tests/adaptor/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace clienttest;

namespace {

struct RefillCall {
    uintptr_t context;
    ZQStreamClient* client;
    uint32_t streamId;
};
std::vector<RefillCall> g_refills;

void recordRefill(uintptr_t context, ZQStreamClient* client, uint32_t streamId) {
    g_refills.push_back({context, client, streamId});
}

class StreamServicesTest : public QueueingClientTest {
protected:
    void SetUp() override {
        g_refills.clear();
        makeClient();
        completeHandshake(*client, scheduler);
    }
};

TEST_F(StreamServicesTest, RefillJobReachesTheStreamClientWhileAttachedAndNothingAfterItLeft) {
    ZQServerStreamClientPtr streamClient(new ZQServerStreamClient(ZQClientPtr(client.get())));
    streamClient->setRefillCallback(&recordRefill, 42);

    client->requestRefill(5);
    ASSERT_EQ(scheduler.posted.size(), 1u);
    scheduler.runPosted();
    ASSERT_EQ(g_refills.size(), 1u);
    EXPECT_EQ(g_refills[0].context, 42u);
    EXPECT_EQ(g_refills[0].client, streamClient.get());
    EXPECT_EQ(g_refills[0].streamId, 5u);

    // A job already scheduled when the client leaves finds nothing; later requests end the refill at once.
    client->requestRefill(6);
    streamClient->detach();
    streamClient = nullptr;
    scheduler.runPosted();
    EXPECT_EQ(g_refills.size(), 1u);
    EXPECT_EQ(client->refillCallback, nullptr);
    client->requestRefill(7);
    scheduler.runAll();
    EXPECT_EQ(g_refills.size(), 1u);
}

TEST_F(StreamServicesTest, PacedQueueReportsRefillStateAndFullWithTheMessageQueued) {
    ZQServerStreamClientPtr streamClient(new ZQServerStreamClient(ZQClientPtr(client.get())));
    streamClient->setRefillCallback(&recordRefill, 1);

    streamClient->restartStreamAt(1, 0);
    ASSERT_NE(client->findQueue(1), nullptr);
    streamClient->setStreamLive(1, false);
    EXPECT_TRUE(streamClient->isRefillPending(1));
    scheduler.runPosted();
    ASSERT_FALSE(g_refills.empty());

    // A refill copies until the queue says full; that message is still queued.
    std::vector<uint8_t> body(60000, 0x2E);
    bool full = false;
    uint32_t before = 0;
    for (int i = 0; i < 1000 && !full; ++i) {
        ZQMsgPtr m = makeMessage(ZQMsgAudio, 1, body);
        before = streamClient->streamQueuedBytes(1);
        full = !streamClient->sendStreamMessage(m, 1, 40 * i, nullptr);
    }
    ASSERT_TRUE(full);
    EXPECT_EQ(streamClient->streamQueuedBytes(1), before + body.size());
    // The live-to-paced switch asked again while the first refill ran: two answers end it.
    streamClient->refillDone(1, false);
    EXPECT_TRUE(client->isRefillPending(1));
    streamClient->refillDone(1, false);
    EXPECT_FALSE(streamClient->isRefillPending(1));
    EXPECT_FALSE(client->isRefillPending(1));
    streamClient->detach();
}

TEST_F(StreamServicesTest, CommandsAndLiveMediaLeaveThroughThePlayQueueInOrder) {
    ZQServerStreamClientPtr streamClient(new ZQServerStreamClient(ZQClientPtr(client.get())));
    OutputReader reader;
    ASSERT_TRUE(streamClient->sendMessage(makeMessage(ZQMsgCommand, 0, {2, 0, 1, 'x'}), 0, 0, nullptr));
    for (uint8_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(streamClient->sendMessage(makeMessage(ZQMsgAudio, 1, {0x2E, i}), 1, 20 * i, nullptr));
    scheduler.runAll();
    std::vector<uint8_t> audio;
    bool command = false;
    for (int round = 0; round < 10; ++round) {
        for (const RtmpMessage& m : reader.take(*client)) {
            if (m.type == ZQMsgCommand && m.streamId == 0)
                command = true;
            if (m.type == ZQMsgAudio && m.streamId == 1 && m.body.size() == 2)
                audio.push_back(m.body[1]);
        }
        client->onWriteDone();
        scheduler.runAll();
    }
    EXPECT_TRUE(command);
    EXPECT_EQ(audio, (std::vector<uint8_t>{1, 2, 3}));
    // Stopping sends the stream-end event and leaves nothing queued.
    streamClient->stopStream(1);
    EXPECT_EQ(streamClient->streamQueuedBytes(1), 0u);
}

} // namespace
