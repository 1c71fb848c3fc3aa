#include "ClientTestSupport.h"
#include "FakeOwner.h"

#include "foundation/ZQLogger.h"

#include <gtest/gtest.h>

using namespace clienttest;
using qltest::RtmpCommand;
using qltest::RtmpMessage;

namespace {

// Collects the texts the logger hands to listeners.
class LogCollector : public ZQLogListener {
public:
    void onLog(const ZQString&, const char16_t* text, uint16_t) override {
        texts.push_back(ZQString(text).toUtf8().c_str());
    }
    std::vector<std::string> texts;
};

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        useBuiltMessages();
        client = new TestClient;
    }
    void TearDown() override {
        client->disconnect();
        scheduler.runAll();
    }
    void ready() { completeHandshake(*client, scheduler); }
    // What the client wrote since the last call, but for the play queues' "stream begin" events.
    std::vector<RtmpMessage> take() { return withoutStreamBegin(reader.take(*client)); }
    std::vector<RtmpMessage> flushOut() {
        scheduler.runPosted();
        auto out = take();
        client->onWriteDone();
        scheduler.runPosted();
        auto more = take();
        out.insert(out.end(), more.begin(), more.end());
        if (!more.empty())
            client->onWriteDone();
        return out;
    }
    void userControl(const std::vector<uint8_t>& body, uint32_t claimedLength) {
        // A pooled buffer with stale bytes beyond the claimed body, as a recycled one would hold.
        ZQMsgPtr m = makeMessage(ZQMsgUserControl, 0, {0, 6, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
        std::memcpy(m->data(), body.data(), body.size());
        m->setLength(claimedLength);
        ZQClient::onDecoderEvent(client.get(), ZQPeerUserControl, reinterpret_cast<uintptr_t>(m.get()), 0);
    }

    ManualClock clock;
    ManualScheduler scheduler;
    TestClientPtr client;
    OutputReader reader;
};

TEST_F(ClientTest, WithoutConnectionNothingIsSentOrQueued) {
    TestClientPtr lone(new TestClient(nullptr));
    lone->setState(ZQClient::kAccepted);
    ZQMsgPtr m = makeMessage(ZQMsgData, 1, {1, 2, 3});
    EXPECT_FALSE(lone->isConnected());
    EXPECT_FALSE(lone->sendMessage(m, -1, -1, 0));
    EXPECT_FALSE(lone->sendStreamMessage(m, -1, -1, 0));
    EXPECT_FALSE(lone->sendFinalMessage(m, -1, -1, 0));
    EXPECT_EQ(lone->countQueueLanes(), 0u);
    EXPECT_TRUE(lone->getIp().isEmpty());
    EXPECT_TRUE(scheduler.posted.empty());
}

TEST_F(ClientTest, StatesGateEverySendOperation) {
    struct Case {
        uint16_t state;
        bool message, stream, final;
    } cases[] = {
        {ZQClient::kNew, false, false, true},          {ZQClient::kPending, false, false, true},
        {ZQClient::kAccepted, true, true, true},       {ZQClient::kClosing, true, false, true},
        {ZQClient::kDisconnecting, true, false, true}, {ZQClient::kCloseSent, false, false, false},
        {ZQClient::kRemoved, false, false, false},
    };
    for (const Case& c : cases) {
        TestClientPtr one(new TestClient);
        ZQMsgPtr m = makeMessage(ZQMsgData, 1, {1});
        one->setState(c.state);
        EXPECT_EQ(one->sendMessage(m, -1, -1, 0), c.message) << c.state;
        one->setState(c.state);
        EXPECT_EQ(one->sendStreamMessage(m, -1, -1, 0), c.stream) << c.state;
        one->setState(c.state);
        EXPECT_EQ(one->sendFinalMessage(m, -1, -1, 0), c.final) << c.state;
        if (c.final) {
            EXPECT_EQ(one->getState(), ZQClient::kClosing) << c.state;
        }
        one->disconnect();
        scheduler.runAll();
    }
}

TEST_F(ClientTest, StatusCarriesClientIdAndOmitsEmptyDescription) {
    ready();
    ASSERT_TRUE(client->sendStatus(1, 0, ZQString(), "NetStream.Play.Start", nullptr, -1));
    ASSERT_TRUE(client->sendError(0, 3, ZQString(u"went wrong"), "NetStream.Failed", "more", -1));
    auto out = flushOut();
    std::vector<RtmpCommand> commands;
    for (auto& m : out)
        if (m.type == 20)
            commands.push_back(*RtmpCommand::parse(m));
    ASSERT_EQ(commands.size(), 2u);
    const auto& first = commands[0];
    EXPECT_EQ(first.name, "onStatus");
    EXPECT_EQ(first.streamId, 1u);
    EXPECT_EQ(first.arg(0).stringAt("level"), "status");
    EXPECT_EQ(first.arg(0).find("description"), nullptr);
    ASSERT_NE(first.arg(0).find("clientid"), nullptr);
    EXPECT_EQ(first.arg(0)["clientid"].numberValue, double(client->getId()));
    const auto& second = commands[1];
    EXPECT_EQ(second.transactionId, 3);
    EXPECT_EQ(second.arg(0).stringAt("level"), "error");
    EXPECT_EQ(second.arg(0).stringAt("description"), "went wrong");
    EXPECT_EQ(second.arg(0).stringAt("details"), "more");
    std::vector<std::string> order;
    for (auto& p : second.arg(0).properties)
        order.push_back(p.name);
    EXPECT_EQ(order, (std::vector<std::string>{"level", "code", "description", "details", "clientid"}));
}

TEST_F(ClientTest, ClientIdsAreAPerProcessCounter) {
    std::vector<uint64_t> ids;
    for (int i = 0; i < 100; ++i) {
        TestClientPtr c(new TestClient(nullptr));
        ids.push_back(c->getId());
    }
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_GT(ids[i], ids[i - 1]);
}

TEST_F(ClientTest, PingRequestIsEchoedAndShortBodiesAreIgnored) {
    ready();
    userControl({0, 6, 1, 2, 3, 4}, 6);
    auto out = flushOut();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, 4);
    EXPECT_EQ(out[0].body, (std::vector<uint8_t>{0, 7, 1, 2, 3, 4}));

    // Short ping requests and buffer lengths are not read past their end.
    userControl({0}, 1);
    userControl({0, 6, 1, 2, 3}, 5);
    userControl({0, 3, 0, 0, 0, 5, 0, 0, 1}, 9);
    EXPECT_TRUE(flushOut().empty());
    EXPECT_EQ(client->findQueue(5), nullptr);
}

TEST_F(ClientTest, BufferLengthMakesAQueueUpToTheCap) {
    for (uint32_t id = 1; id <= ZQClient::kMaxQueues + 10; ++id)
        userControl({0, 3, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id), 0, 0, 0x0b, 0xb8}, 10);
    ZQPlayQueue* first = client->findQueue(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->bufferTime(), 3000);
    EXPECT_NE(client->findQueue(ZQClient::kMaxQueues), nullptr);
    EXPECT_EQ(client->findQueue(ZQClient::kMaxQueues + 1), nullptr);
}

TEST_F(ClientTest, PingTimesOutAfterTheGivenTime) {
    ready();
    client->setState(ZQClient::kAccepted);
    ASSERT_TRUE(client->ping(120000, true));
    auto out = flushOut();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].u16At(0), 6);
    uint32_t sent = out[0].u32At(2);

    clock.advance(1000);
    client->ping(120000, true); // within the time-out: nothing
    EXPECT_TRUE(flushOut().empty());

    // An answer clears the outstanding ping; the next call pings again.
    userControl({0, 7, uint8_t(sent >> 24), uint8_t(sent >> 16), uint8_t(sent >> 8), uint8_t(sent)}, 6);
    EXPECT_EQ(client->pingSent(), 0u);
    EXPECT_EQ(client->pingRoundTrip(), 1000u);
    client->ping(120000, true);
    ASSERT_EQ(flushOut().size(), 1u);

    clock.advance(120000);
    client->ping(120000, true);
    EXPECT_EQ(client->getState(), ZQClient::kDisconnecting);
    scheduler.runPosted();
    auto last = take();
    ASSERT_EQ(last.size(), 1u);
    auto status = RtmpCommand::parse(last[0]);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->arg(0).stringAt("level"), "error");
    EXPECT_EQ(status->infoCode(), "NetConnection.Connect.Rejected");
    // The connection ends once that write is done.
    client->onWriteDone();
    EXPECT_FALSE(client->isConnected());
}

TEST_F(ClientTest, AccessListsFromText) {
    ZQRefPtr<LogCollector> log(new LogCollector);
    ZQLogger::instance()->setLogStream(u"logs/application/?", log.get());
    client->setReadAccess(u"  /streams/a  ;;x\\y;../up;/");
    ZQLogger::instance()->setLogStream(u"logs/application/?", nullptr);
    ASSERT_EQ(client->readAccessList().size(), 2u);
    EXPECT_EQ(client->readAccessList()[0], ZQString(u"streams/a/"));
    EXPECT_EQ(client->readAccessList()[1], ZQString(u"/"));
    ASSERT_EQ(log->texts.size(), 2u);
    EXPECT_NE(log->texts[0].find("x\\y"), std::string::npos);
    EXPECT_NE(log->texts[1].find("../up"), std::string::npos);
    EXPECT_TRUE(client->canRead(u"anything/at/all"));

    client->setReadAccess(u"streams");
    EXPECT_TRUE(client->canRead(u"streams/live"));
    EXPECT_FALSE(client->canRead(u"Streams/live"));
    EXPECT_FALSE(client->canRead(u"mystreams/x"));
    EXPECT_TRUE(client->canWrite(u"x"));
}

TEST_F(ClientTest, BandwidthLimitsApplyTheApplicationCaps) {
    struct Case {
        int32_t capOut, capIn;
        bool hard;
        int32_t wantRate, wantPeer;
        uint8_t wantType;
    } cases[] = {
        {100000, 50000, false, 100000, 50000, 1},
        {0, 50000, false, 200000, 50000, 1},
        {100000, 0, true, 100000, 150000, 0},
    };
    for (const Case& c : cases) {
        TestClientPtr one(new TestClient);
        ZQRefPtr<FakeOwner> owner(new FakeOwner);
        owner->capOut = c.capOut;
        owner->capIn = c.capIn;
        one->setInstance(owner.get());
        completeHandshake(*one, scheduler);
        OutputReader out;
        out.take(*one);
        one->setBandwidthLimit(200000, 150000, c.hard);
        EXPECT_EQ(one->getBandwidthLimit(true), c.wantRate);
        one->scheduleFlush(0);
        scheduler.runPosted();
        bool seen = false;
        for (auto& m : out.take(*one)) {
            if (m.type == 6) {
                seen = true;
                EXPECT_EQ(int32_t(m.u32At(0)), c.wantPeer);
                EXPECT_EQ(m.body.at(4), c.wantType);
            }
        }
        EXPECT_TRUE(seen);
        one->disconnect();
        scheduler.runAll();
    }
}

TEST_F(ClientTest, ReadsBandwidthSettings) {
    ZQXmlElementPtr element = ZQXmlElement::parse(
        u"<Client><Bandwidth><ServerToClient>300000</ServerToClient><ClientToServer>-5</ClientToServer>"
        u"</Bandwidth></Client>");
    ASSERT_TRUE(element);
    client->readBandwidthSettings(element);
    EXPECT_EQ(client->getBandwidthLimit(true), 300000);
    EXPECT_EQ(client->getBandwidthLimit(false), 250000);
}

TEST_F(ClientTest, OutputIsPacedInFiftyMillisecondSlots) {
    ready();
    reader.take(*client);
    client->chunkStream().setBandwidth(1000, 0, 0);
    clock.advance(50);
    ASSERT_TRUE(client->sendMessage(makeMessage(ZQMsgData, 1, std::vector<uint8_t>(40, 7)), -1, -1, 0));
    scheduler.runPosted();
    // 1000 B/s grant 50 bytes a slot, below what a write needs: the flush re-arms in 50 ms.
    EXPECT_TRUE(client->writesPosted.empty());
    ASSERT_TRUE(scheduler.timedDelay());
    EXPECT_EQ(*scheduler.timedDelay(), 50);

    clock.advance(15);
    scheduler.runAll(1);
    ASSERT_EQ(client->writesPosted.size(), 1u);
    EXPECT_LE(client->writesPosted[0].size(), 65u + 128u);
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
        for (auto& m : reader.take(*client))
            seen = seen || (m.type == ZQMsgData && m.body.size() == 40);
        if (client->isWritePending())
            client->onWriteDone();
        clock.advance(100);
        scheduler.runAll(1);
    }
    EXPECT_TRUE(seen);
}

TEST_F(ClientTest, OneWriteOfAtMostTheBufferSizeAtATime) {
    ready();
    reader.take(*client);
    clock.advance(1000);
    ASSERT_TRUE(client->sendMessage(makeMessage(ZQMsgData, 1, std::vector<uint8_t>(150000, 1)), -1, -1, 0));
    scheduler.runPosted();
    ASSERT_EQ(client->writesPosted.size(), 1u);
    EXPECT_EQ(client->writesPosted[0].size(), size_t(ZQClient::kOutCapacity));
    EXPECT_TRUE(client->isWritePending());
    // Nothing more starts while the write is out.
    client->scheduleFlush(0);
    scheduler.runPosted();
    EXPECT_EQ(client->writesPosted.size(), 1u);

    std::vector<RtmpMessage> all;
    for (int i = 0; i < 10 && client->isWritePending(); ++i) {
        clock.advance(1000);
        auto part = take();
        all.insert(all.end(), part.begin(), part.end());
        client->onWriteDone();
        scheduler.runPosted();
    }
    auto rest = take();
    all.insert(all.end(), rest.begin(), rest.end());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].body.size(), 150000u);
    EXPECT_EQ(client->messagesOut(), 1u);
}

TEST_F(ClientTest, AnAcknowledgementFlushesOnlyAWriterThatWaits) {
    ready();
    reader.take(*client);
    client->chunkStream().setBandwidth(1000, 0, 0); // a window of 1000 bytes: held ten windows on
    auto acknowledge = [&](uint32_t value) {
        ZQMsgPtr ack = makeMessage(ZQMsgBytesRead, 0,
                                   {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)});
        ZQClient::onDecoderEvent(client.get(), ZQPeerAckReceived, reinterpret_cast<uintptr_t>(ack.get()), 0);
    };
    // With nothing to send an acknowledgement asks for no flush.
    acknowledge(0);
    EXPECT_TRUE(scheduler.posted.empty());
    EXPECT_FALSE(client->chunkStream().heldByPeerWindow());

    ASSERT_TRUE(client->sendMessage(makeMessage(ZQMsgData, 1, std::vector<uint8_t>(30000, 4)), -1, -1, 0));
    scheduler.runPosted();
    size_t before = 0;
    for (int i = 0; i < 10 && client->isWritePending(); ++i) {
        for (auto& w : client->writesPosted)
            before += w.size();
        client->writesPosted.clear();
        client->onWriteDone();
        scheduler.runPosted();
    }
    // At 1000 bytes a second the rest waits for a timed slot; an acknowledgement moves it to the next round.
    ASSERT_TRUE(scheduler.timedDelay());
    acknowledge(0);
    EXPECT_FALSE(scheduler.posted.empty());
    EXPECT_FALSE(scheduler.timedDelay());
    for (int i = 0; i < 40; ++i) {
        clock.advance(1000);
        scheduler.runAll(1);
        for (auto& w : client->writesPosted)
            before += w.size();
        client->writesPosted.clear();
        if (client->isWritePending())
            client->onWriteDone();
    }
    EXPECT_TRUE(client->chunkStream().heldByPeerWindow());
    EXPECT_LT(before, 30000u);
    EXPECT_TRUE(scheduler.posted.empty());
    EXPECT_FALSE(scheduler.timedDelay()); // nothing but the peer can move it on

    // The peer's acknowledgement alone starts the rest.
    acknowledge(uint32_t(client->chunkStream().bytesSent()));
    ASSERT_FALSE(scheduler.posted.empty());
    clock.advance(1000);
    scheduler.runPosted();
    size_t after = 0;
    for (auto& w : client->writesPosted)
        after += w.size();
    EXPECT_GT(after, 0u);
}

TEST_F(ClientTest, WriteCompletionClosesOrDisconnectsByState) {
    ready();
    reader.take(*client);
    client->setState(ZQClient::kPending);
    ASSERT_TRUE(client->sendFinalMessage(makeMessage(ZQMsgCommand, 0, {2, 0, 1, 'x', 5}), -1, -1, 0));
    scheduler.runPosted();
    ASSERT_EQ(take().size(), 1u);
    client->onWriteDone();
    EXPECT_EQ(client->getState(), ZQClient::kCloseSent);
    scheduler.runPosted();
    auto out = reader.take(*client);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(RtmpCommand::parse(out[0])->name, "close");
    // No instance took the client, so nothing else would end it: it ends once "close" is out.
    client->onWriteDone();
    EXPECT_FALSE(client->isConnected());

    TestClientPtr other(new TestClient);
    completeHandshake(*other, scheduler);
    other->setState(ZQClient::kDisconnecting);
    other->sendMessage(makeMessage(ZQMsgData, 1, {1}), -1, -1, 0);
    scheduler.runPosted();
    ASSERT_EQ(other->writesPosted.size(), 1u);
    other->onWriteDone();
    EXPECT_FALSE(other->isConnected());
}

TEST_F(ClientTest, ScheduleFlushKeepsAnEarlierTimerAndReplacesALaterOne) {
    ready();
    client->chunkStream().setBandwidth(1000, 0, 0);
    clock.advance(50);
    client->scheduleFlush(0);
    scheduler.runPosted();
    ASSERT_EQ(scheduler.timed.size(), 1u); // too little budget: a flush due in 50 ms
    int64_t timer = client->flushTimer();

    client->scheduleFlush(10); // counts as 50: the timer is not later, so it stays
    EXPECT_EQ(client->flushTimer(), timer);
    EXPECT_TRUE(scheduler.posted.empty());

    client->scheduleFlush(0); // sooner than the timer: cancelled and posted for at once
    EXPECT_EQ(client->flushTimer(), -2);
    EXPECT_TRUE(scheduler.timed.empty());
    EXPECT_EQ(scheduler.posted.size(), 1u);
}

TEST_F(ClientTest, DisconnectCancelsATimedFlushAndReleasesItsReference) {
    ready();
    client->chunkStream().setBandwidth(1000, 0, 0);
    clock.advance(50);
    client->scheduleFlush(0);
    scheduler.runPosted();
    ASSERT_EQ(scheduler.timed.size(), 1u);
    int before = client->refCount();
    client->disconnect();
    EXPECT_TRUE(scheduler.timed.empty());
    EXPECT_EQ(client->flushTimer(), -1);
    EXPECT_EQ(before, 4); // the test, the two I/O contexts and the pending flush
    EXPECT_EQ(client->refCount(), 1);
}

// A client whose socket takes at most `room` bytes of a direct send.
class ShortSocketClient : public TestClient {
public:
    int64_t room = 0;
    std::vector<uint8_t> direct;

protected:
    int64_t sendNow(const uint8_t* bytes, uint32_t n) override {
        int64_t take = std::min<int64_t>(room, n);
        direct.insert(direct.end(), bytes, bytes + take);
        return take;
    }
};

// The messages in what a client wrote, read on from where the last call stopped.
std::vector<RtmpMessage> decodeWire(qltest::RtmpChunkReader& wire, const std::vector<uint8_t>& bytes) {
    wire.feed(bytes.data(), bytes.size());
    std::vector<RtmpMessage> out;
    RtmpMessage m;
    while (wire.next(m) == qltest::RtmpChunkReader::Status::Message)
        out.push_back(m);
    return withoutStreamBegin(out);
}

TEST_F(ClientTest, WhatTheSocketDoesNotTakeAtOnceGoesOutAsOneWrite) {
    ZQRefPtr<ShortSocketClient> c(new ShortSocketClient);
    completeHandshake(*c, scheduler); // a socket that takes nothing: all through the write operations
    c->room = 1 << 20;
    clock.advance(1000);
    qltest::RtmpChunkReader wire;
    auto decode = [&](const std::vector<uint8_t>& bytes) { return decodeWire(wire, bytes); };

    // Everything fits: sent at once, no write operation, nothing pending.
    ASSERT_TRUE(c->sendMessage(makeMessage(ZQMsgData, 1, std::vector<uint8_t>(3000, 5)), -1, -1, 0));
    scheduler.runPosted();
    EXPECT_TRUE(c->writesPosted.empty());
    EXPECT_FALSE(c->isWritePending());
    auto out = decode(c->direct);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body.size(), 3000u);
    EXPECT_EQ(c->bytesOut(), c->direct.size());

    // The socket takes 100 bytes: the rest is one write, and the bytes join up in order.
    c->direct.clear();
    c->room = 100;
    clock.advance(1000);
    ASSERT_TRUE(c->sendMessage(makeMessage(ZQMsgData, 1, std::vector<uint8_t>(3000, 6)), -1, -1, 0));
    scheduler.runPosted();
    ASSERT_EQ(c->direct.size(), 100u);
    ASSERT_EQ(c->writesPosted.size(), 1u);
    EXPECT_TRUE(c->isWritePending());
    std::vector<uint8_t> all = c->direct;
    all.insert(all.end(), c->writesPosted[0].begin(), c->writesPosted[0].end());
    out = decode(all);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body, std::vector<uint8_t>(3000, 6));
    c->writesPosted.clear();
    c->onWriteDone();
    EXPECT_FALSE(c->isWritePending());
    c->disconnect();
}

TEST_F(ClientTest, MoreThanTheBufferWithinTheBudgetGoesOutInOneFlush) {
    ZQRefPtr<ShortSocketClient> c(new ShortSocketClient);
    completeHandshake(*c, scheduler);
    c->room = 1 << 20;
    clock.advance(1000); // a second's budget: far more than the 100 KB below
    qltest::RtmpChunkReader wire;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(c->sendMessage(makeMessage(ZQMsgData, 1, std::vector<uint8_t>(25000, uint8_t(i))), -1, -1, 0));
    scheduler.runPosted();
    // Past the buffer's end the flush goes on with what is left of its budget: no slot to wait for.
    EXPECT_FALSE(scheduler.timedDelay());
    EXPECT_TRUE(scheduler.posted.empty());
    EXPECT_TRUE(c->writesPosted.empty());
    auto out = decodeWire(wire, c->direct);
    ASSERT_EQ(out.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(out[size_t(i)].body, std::vector<uint8_t>(25000, uint8_t(i)));
    c->disconnect();
}

TEST_F(ClientTest, AClientThatSendsMediaReadsIntoALargerPage) {
    ready();
    ASSERT_TRUE(client->readNext());
    EXPECT_EQ(client->lastReadSize, ZQMemoryDecoder::kPageSize);
    // Commands alone keep the small page; the first audio or video moves the next read to the large one.
    ASSERT_TRUE(client->countMessageIn(makeMessage(ZQMsgCommand, 1, {1})));
    ASSERT_TRUE(client->readNext());
    EXPECT_EQ(client->lastReadSize, ZQMemoryDecoder::kPageSize);
    ASSERT_TRUE(client->countMessageIn(makeMessage(ZQMsgVideo, 1, {0x17, 1})));
    ASSERT_TRUE(client->readNext());
    EXPECT_EQ(client->lastReadSize, ZQMemoryDecoder::kLargePageSize);
    EXPECT_EQ(client->decoder().pageSize(), ZQMemoryDecoder::kLargePageSize);
}

TEST_F(ClientTest, RefusedWriteMarksTheClientNotConnected) {
    ready();
    client->failWrites = true;
    client->sendMessage(makeMessage(ZQMsgData, 1, {1}), -1, -1, 0);
    scheduler.runPosted();
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->isWritePending());
}

} // namespace
