#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeStreamClient.h"
#include "StreamsFakes.h"
#include "streams/ZQLiveStream.h"

namespace {

class NullHost : public ZQStreamHost {
public:
    int64_t scheduleTask(const ZQTimerTaskPtr&, double, bool) override { return -1; }
    bool cancelTask(int64_t) override { return false; }
    void postStreamStatus(ZQLiveStream*, const ZQMsgPtr& m) override { posted.push_back(m); }
    std::vector<ZQMsgPtr> posted;
};

class LiveStreamTest : public ::testing::Test {
protected:
    ZQRefPtr<NullHost> host{new NullHost()};
    ZQLiveStreamPtr stream{new ZQLiveStream(u"cam", ZQStreamHostPtr(host.get()))};
    ZQRefPtr<FakeStreamClient> publisher{new FakeStreamClient(1)};
    ZQRefPtr<FakeStreamClient> alice{new FakeStreamClient(2)};
    ZQRefPtr<FakeStreamClient> bob{new FakeStreamClient(3)};
    ZQReceiveFilterPtr publisherFilter{new ZQReceiveFilter()};
    ZQReceiveFilterPtr aliceFilter{new ZQReceiveFilter()};
    ZQReceiveFilterPtr bobFilter{new ZQReceiveFilter()};

    void send(const ZQStreamClientPtr& from, uint8_t type, uint8_t first, uint32_t ts, uint32_t length = 20) {
        stream->deliverMessage(from, makeMessage(type, first, length, ts), -1);
    }
    void publishAsPublisher() {
        ASSERT_TRUE(stream->publish(ZQStreamClientPtr(publisher.get()), 1, 5, publisherFilter));
    }
};

TEST_F(LiveStreamTest, OnePublisherFeedsSeveralSubscribers) {
    stream->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7);
    stream->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7); // the same entry twice: no change
    EXPECT_EQ(stream->subscriberCount(), 1u);
    publishAsPublisher();
    stream->subscribe(ZQStreamClientPtr(bob.get()), bobFilter, 9);

    EXPECT_EQ(publisher->codes(), std::vector<std::string>{"NetStream.Publish.Start"});
    EXPECT_EQ(publisher->statuses[0].transactionId, 5);
    EXPECT_EQ(publisher->statuses[0].description, "Publishing cam.");
    EXPECT_EQ(alice->codes(), std::vector<std::string>{"NetStream.Play.PublishNotify"});
    EXPECT_TRUE(bob->codes().empty());

    send(publisher.get(), ZQMsgVideo, 0x12, 1000);
    send(publisher.get(), ZQMsgAudio, 0x2A, 1010);
    send(publisher.get(), ZQMsgVideo, 0x22, 1040);
    for (auto* c : {alice.get(), bob.get()}) {
        ASSERT_EQ(c->sent.size(), 3u);
        EXPECT_EQ(c->sent[0].firstByte, 0x12);
        EXPECT_EQ(c->sent[0].timestamp, 0); // relative to the first delivered message
        EXPECT_EQ(c->sent[2].timestamp, 40);
    }
    EXPECT_EQ(alice->sent[0].streamId, 7);
    EXPECT_EQ(bob->sent[0].streamId, 9);
}

TEST_F(LiveStreamTest, LateJoinerStartsAtTheNewestKeyFrame) {
    publishAsPublisher();
    send(publisher.get(), ZQMsgVideo, 0x12, 0, 64);
    send(publisher.get(), ZQMsgVideo, 0x22, 40);
    aliceFilter->timestampBase = 5000;
    stream->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7);
    send(publisher.get(), ZQMsgVideo, 0x22, 80);
    send(publisher.get(), ZQMsgAudio, 0x2A, 90);
    send(publisher.get(), ZQMsgVideo, 0x22, 120);
    send(publisher.get(), ZQMsgVideo, 0x12, 160);

    auto video = alice->sentOfType(ZQMsgVideo);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].firstByte, 0x12); // the held copy of the key frame at 0
    EXPECT_EQ(video[0].length, 64u);
    EXPECT_EQ(video[0].timestamp, 5000); // the subscriber's time starts at its filter's offset
    EXPECT_EQ(video[1].firstByte, 0x12); // then nothing until the publisher's next key frame
    EXPECT_EQ(video[1].timestamp, 5080);
    EXPECT_EQ(alice->sentOfType(ZQMsgAudio).size(), 1u);
}

// Every late joiner is handed the one held key frame, not a copy of its own: a thousand players joining
// a stream of large key frames would otherwise hold a thousand copies.
TEST_F(LiveStreamTest, LateJoinersShareTheHeldKeyFrame) {
    publishAsPublisher();
    send(publisher.get(), ZQMsgVideo, 0x12, 0, 4096);
    send(publisher.get(), ZQMsgVideo, 0x22, 40);
    ZQMsgPtr held = stream->newestKeyFrame();
    ASSERT_TRUE(held);
    EXPECT_EQ(stream->newestKeyFrame().get(), held.get());
    for (auto* c : {alice.get(), bob.get()})
        stream->subscribe(ZQStreamClientPtr(c), c == alice.get() ? aliceFilter : bobFilter, 7);
    send(publisher.get(), ZQMsgVideo, 0x22, 80);
    for (auto* c : {alice.get(), bob.get()}) {
        ASSERT_EQ(c->sent.size(), 1u);
        EXPECT_EQ(c->lastMessage.get(), held.get());
    }
    // A newer key frame takes the held one's place and leaves what was handed out as it was.
    send(publisher.get(), ZQMsgVideo, 0x12, 120, 100);
    EXPECT_NE(stream->newestKeyFrame().get(), held.get());
    EXPECT_EQ(held->length(), 4096u);
    EXPECT_EQ(held->data()[0], 0x12);
}

// H.264/AAC messages told apart by their lengths: configurations (second body byte 0) and frames.
constexpr uint32_t kVideoConfig = 5, kAudioConfig = 4, kKey = 64, kInter = 20, kSound = 30;

ZQMsgPtr avcMessage(uint8_t type, uint32_t length, uint32_t ts) {
    bool config = length == kVideoConfig || length == kAudioConfig;
    uint8_t first = type == ZQMsgAudio ? 0xAF : length == kKey || length == kVideoConfig ? 0x17 : 0x27;
    ZQMsgPtr m = makeMessage(type, first, length, ts);
    m->data()[1] = config ? 0 : 1;
    return m;
}

std::string labels(FakeStreamClient& client) {
    std::string out;
    for (auto& m : client.sent) {
        if (m.length == 0)
            continue; // the empty audio of a start
        const char* name = m.length == kVideoConfig   ? "vc"
                           : m.length == kAudioConfig ? "ac"
                           : m.length == kKey         ? "K"
                           : m.length == kInter       ? "i"
                                                      : "a";
        out += std::string(out.empty() ? "" : " ") + name;
    }
    return out;
}

class CodecConfigTest : public LiveStreamTest {
protected:
    void avc(uint8_t type, uint32_t length, uint32_t ts) {
        stream->deliverMessage(ZQStreamClientPtr(publisher.get()), avcMessage(type, length, ts), -1);
    }
    void publisherStart() {
        publishAsPublisher();
        avc(ZQMsgVideo, kVideoConfig, 0);
        avc(ZQMsgAudio, kAudioConfig, 0);
        avc(ZQMsgVideo, kKey, 0);
        avc(ZQMsgAudio, kSound, 10);
        avc(ZQMsgVideo, kInter, 40);
    }
};

TEST_F(CodecConfigTest, ALateJoinerGetsEachConfigurationOnceAheadOfItsFirstFrame) {
    stream->subscribe(ZQStreamClientPtr(bob.get()), bobFilter, 9); // there from the start
    publisherStart();
    stream->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7);
    avc(ZQMsgVideo, kInter, 80); // alice waits for a key frame: the held one goes, after the configuration
    avc(ZQMsgAudio, kSound, 90);
    avc(ZQMsgVideo, kKey, 120);
    avc(ZQMsgAudio, kSound, 130);
    EXPECT_EQ(labels(*alice), "vc K ac a K a");
    EXPECT_EQ(labels(*bob), "vc K ac a i i a K a");
    // Both go out at the time of the frame they precede.
    auto video = alice->sentOfType(ZQMsgVideo);
    EXPECT_EQ(video[0].timestamp, video[1].timestamp);

    // A player coming back (a pause or a seek in a live stream) is a new subscriber, sent them again.
    stream->unsubscribe(ZQStreamClientPtr(alice.get()), 7, false, false);
    alice->reset();
    stream->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7);
    avc(ZQMsgAudio, kSound, 140);
    avc(ZQMsgVideo, kInter, 160);
    EXPECT_EQ(labels(*alice), "ac a vc K");
}

TEST_F(CodecConfigTest, ANewConfigurationReplacesTheHeldOneAndUnpublishDropsThem) {
    publisherStart();
    stream->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7);
    avc(ZQMsgVideo, kKey, 80);
    // Another client's configuration on the stream stands for nothing.
    ZQMsgPtr foreign = avcMessage(ZQMsgVideo, kVideoConfig, 90);
    foreign->resize(8);
    stream->deliverMessage(ZQStreamClientPtr(bob.get()), foreign, -1);
    EXPECT_EQ(stream->codecConfig(ZQCodecConfigHolder::kVideo)->length(), kVideoConfig);
    // The publisher changes its coding: a longer sequence header, then frames in the new coding.
    ZQMsgPtr changed = avcMessage(ZQMsgVideo, kVideoConfig, 100);
    changed->resize(6);
    stream->deliverMessage(ZQStreamClientPtr(publisher.get()), changed, -1);
    avc(ZQMsgVideo, kKey, 100);
    avc(ZQMsgVideo, kInter, 140);
    stream->subscribe(ZQStreamClientPtr(bob.get()), bobFilter, 9);
    avc(ZQMsgVideo, kInter, 180);
    auto aliceVideo = alice->sentOfType(ZQMsgVideo);
    std::vector<uint32_t> lengths;
    for (auto& m : aliceVideo)
        lengths.push_back(m.length);
    EXPECT_EQ(lengths, (std::vector<uint32_t>{kVideoConfig, kKey, 6, kKey, kInter, kInter}));
    auto bobVideo = bob->sentOfType(ZQMsgVideo);
    ASSERT_EQ(bobVideo.size(), 2u);
    EXPECT_EQ(bobVideo[0].length, 6u); // only the newest
    EXPECT_EQ(bobVideo[1].length, kKey);

    // A publisher that leaves takes its configurations along; the next one (here codec id 2) has none.
    stream->unpublish(ZQStreamClientPtr(publisher.get()), -1);
    EXPECT_FALSE(stream->codecConfig(ZQCodecConfigHolder::kVideo));
    EXPECT_FALSE(stream->codecConfig(ZQCodecConfigHolder::kAudio));
    ZQRefPtr<FakeStreamClient> carol(new FakeStreamClient(4));
    publishAsPublisher();
    stream->subscribe(ZQStreamClientPtr(carol.get()), ZQReceiveFilterPtr(new ZQReceiveFilter()), 11);
    send(publisher.get(), ZQMsgVideo, 0x12, 200, kKey);
    send(publisher.get(), ZQMsgAudio, 0x2A, 210, kSound);
    EXPECT_EQ(labels(*carol), "K a");
}

TEST_F(CodecConfigTest, StreamsOfOneKindAndChainedStreamsGetTheirsAhead) {
    struct Case {
        const char* name;
        uint8_t type;
        uint32_t config;
        uint32_t frame;
        const char* expected;
    };
    const Case cases[] = {
        {"audio only", ZQMsgAudio, kAudioConfig, kSound, "ac a a"},
        {"video only", ZQMsgVideo, kVideoConfig, kKey, "vc K K"},
    };
    for (const Case& c : cases) {
        ZQLiveStreamPtr source(new ZQLiveStream(u"src", ZQStreamHostPtr(host.get())));
        ZQLiveStreamPtr chained(new ZQLiveStream(u"copy", ZQStreamHostPtr(host.get())));
        ZQRefPtr<FakeStreamClient> direct(new FakeStreamClient(5)), viaChain(new FakeStreamClient(6));
        ASSERT_TRUE(source->publish(ZQStreamClientPtr(publisher.get()), 1, -1, publisherFilter));
        ASSERT_TRUE(chained->publish(nullptr, 0, -1, ZQReceiveFilterPtr(new ZQReceiveFilter())));
        source->deliverMessage(ZQStreamClientPtr(publisher.get()), avcMessage(c.type, c.config, 0), -1);
        source->deliverMessage(ZQStreamClientPtr(publisher.get()), avcMessage(c.type, c.frame, 0), -1);
        source->subscribe(ZQStreamClientPtr(direct.get()), ZQReceiveFilterPtr(new ZQReceiveFilter()), 3);
        ASSERT_TRUE(source->subscribeStream(chained, ZQReceiveFilterPtr(new ZQReceiveFilter()), 1));
        chained->subscribe(ZQStreamClientPtr(viaChain.get()), ZQReceiveFilterPtr(new ZQReceiveFilter()), 4);
        for (uint32_t ts : {40u, 80u})
            source->deliverMessage(ZQStreamClientPtr(publisher.get()), avcMessage(c.type, c.frame, ts), -1);
        // A video subscriber starts at a key frame, so the last two are the frames; audio takes them all.
        EXPECT_EQ(labels(*direct), c.expected) << c.name;
        EXPECT_EQ(labels(*viaChain), c.expected) << c.name;
        uint8_t other = c.type == ZQMsgAudio ? ZQMsgVideo : ZQMsgAudio;
        EXPECT_TRUE(direct->sentOfType(other).empty()) << c.name;
    }
}

TEST_F(LiveStreamTest, ReceiveSwitchesStopTheirLaneOnly) {
    publishAsPublisher();
    aliceFilter->setFlag(ZQReceiveFilter::kAudioOff);
    bobFilter->setFlag(ZQReceiveFilter::kVideoOff);
    stream->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7);
    stream->subscribe(ZQStreamClientPtr(bob.get()), bobFilter, 9);
    send(publisher.get(), ZQMsgVideo, 0x12, 0);
    send(publisher.get(), ZQMsgAudio, 0x2A, 10);
    send(publisher.get(), ZQMsgData, 2, 20);
    EXPECT_EQ(alice->sentOfType(ZQMsgAudio).size(), 0u);
    EXPECT_EQ(alice->sentOfType(ZQMsgVideo).size(), 1u);
    EXPECT_EQ(bob->sentOfType(ZQMsgAudio).size(), 1u);
    EXPECT_EQ(bob->sentOfType(ZQMsgVideo).size(), 0u);
    EXPECT_EQ(alice->sentOfType(ZQMsgData).size(), 1u);
    EXPECT_EQ(bob->sentOfType(ZQMsgData).size(), 1u);

    aliceFilter->clearFlag(ZQReceiveFilter::kAudioOff);
    send(publisher.get(), ZQMsgAudio, 0x2A, 30);
    EXPECT_EQ(alice->sentOfType(ZQMsgAudio).size(), 1u);
}

TEST_F(LiveStreamTest, PublisherEndReachesPlayers) {
    stream->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7);
    publishAsPublisher();
    publisher->reset();
    alice->reset();
    // Only the publisher may end it; anyone else changes nothing.
    EXPECT_TRUE(stream->unpublish(ZQStreamClientPtr(bob.get()), 3));
    EXPECT_TRUE(stream->isPublished());
    EXPECT_TRUE(stream->unpublish(ZQStreamClientPtr(publisher.get()), 4));
    EXPECT_FALSE(stream->isPublished());
    EXPECT_EQ(publisher->codes(), std::vector<std::string>{"NetStream.Unpublish.Success"});
    EXPECT_EQ(publisher->statuses[0].transactionId, 4);
    EXPECT_EQ(publisher->statuses[0].streamId, 1);
    EXPECT_EQ(alice->codes(), std::vector<std::string>{"NetStream.Play.UnpublishNotify"});
    EXPECT_EQ(alice->statuses[0].description, "cam is now unpublished.");
    EXPECT_FALSE(stream->unpublish(ZQStreamClientPtr(publisher.get()), 4));
}

TEST_F(LiveStreamTest, SecondPublisherIsRefused) {
    publishAsPublisher();
    stream->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7);
    EXPECT_FALSE(stream->publish(ZQStreamClientPtr(bob.get()), 4, 2, bobFilter));
    ASSERT_EQ(bob->codes(), std::vector<std::string>{"NetStream.Publish.BadName"});
    EXPECT_EQ(bob->statuses[0].level, "error");
    EXPECT_EQ(bob->statuses[0].streamId, 4);
    EXPECT_FALSE(stream->publish(ZQStreamClientPtr(bob.get()), 4, -1, bobFilter));
    EXPECT_EQ(bob->statuses.size(), 1u); // no reply without a transaction
    // The first publisher is untouched and still the one whose media counts.
    send(bob.get(), ZQMsgVideo, 0x12, 0);
    send(publisher.get(), ZQMsgVideo, 0x12, 0);
    EXPECT_EQ(alice->sentOfType(ZQMsgVideo).size(), 1u);
    EXPECT_EQ(stream->getPublisher()->client.get(), publisher.get());
}

TEST_F(LiveStreamTest, OnlyThePublishersMediaIsDelivered) {
    stream->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7);
    publishAsPublisher();
    send(bob.get(), ZQMsgAudio, 0x2A, 10);
    send(bob.get(), ZQMsgData, 2, 10);
    EXPECT_EQ(alice->sentOfType(ZQMsgAudio).size(), 0u);
    EXPECT_EQ(alice->sentOfType(ZQMsgData).size(), 1u);

    // The server takes over: players hear of it, and media from anyone now reaches them.
    EXPECT_TRUE(stream->publish(nullptr, 0, -1, nullptr));
    EXPECT_TRUE(stream->isPublishedByServer());
    EXPECT_EQ(alice->codes().back(), "NetStream.Play.PublishNotify");
    send(bob.get(), ZQMsgAudio, 0x2A, 20);
    EXPECT_EQ(alice->sentOfType(ZQMsgAudio).size(), 1u);
    EXPECT_FALSE(stream->publish(nullptr, 0, -1, nullptr));
    EXPECT_TRUE(stream->unpublish(nullptr, -1));
}

TEST_F(LiveStreamTest, RepublishKeepsPlayerTimeGoing) {
    stream->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7);
    publishAsPublisher();
    send(publisher.get(), ZQMsgAudio, 0x2A, 1000);
    send(publisher.get(), ZQMsgAudio, 0x2A, 3000);
    stream->unpublish(ZQStreamClientPtr(publisher.get()), -1);
    publishAsPublisher();
    send(publisher.get(), ZQMsgAudio, 0x2A, 0);
    send(publisher.get(), ZQMsgAudio, 0x2A, 500);
    auto audio = alice->sentOfType(ZQMsgAudio);
    ASSERT_EQ(audio.size(), 4u);
    EXPECT_EQ(audio[1].timestamp, 2000);
    EXPECT_GE(audio[2].timestamp, 2000);
    EXPECT_EQ(audio[3].timestamp, 2500);
}

TEST_F(LiveStreamTest, FrameRateLimitSendsAtMostOnePerInterval) {
    publishAsPublisher();
    aliceFilter->setFrameRate(10);
    EXPECT_EQ(aliceFilter->minVideoInterval(), 100);
    stream->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7);
    // Delivered back to back, far faster than 10 a second.
    for (int i = 0; i < 20; ++i)
        send(publisher.get(), ZQMsgVideo, i == 0 ? 0x12 : 0x22, uint32_t(i * 5));
    EXPECT_LE(alice->sentOfType(ZQMsgVideo).size(), 2u);
    EXPECT_GE(alice->sentOfType(ZQMsgVideo).size(), 1u);
}

TEST_F(LiveStreamTest, ChainsThatLoopAreRefused) {
    ZQLiveStreamPtr other(new ZQLiveStream(u"copy", ZQStreamHostPtr(host.get())));
    ZQLiveStreamPtr third(new ZQLiveStream(u"third", ZQStreamHostPtr(host.get())));
    EXPECT_FALSE(stream->subscribeStream(stream, nullptr, 1));
    EXPECT_TRUE(stream->subscribeStream(other, ZQReceiveFilterPtr(new ZQReceiveFilter()), 1));
    EXPECT_TRUE(other->subscribeStream(third, ZQReceiveFilterPtr(new ZQReceiveFilter()), 1));
    EXPECT_FALSE(third->subscribeStream(stream, nullptr, 1));

    // What the head delivers reaches the end of the chain.
    third->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7);
    stream->publish(nullptr, 0, -1, nullptr);
    send(nullptr, ZQMsgVideo, 0x12, 100);
    EXPECT_EQ(alice->sentOfType(ZQMsgVideo).size(), 1u);
    EXPECT_TRUE(other->unsubscribeStream(third, 1, false));
    EXPECT_TRUE(stream->unsubscribeStream(other, 1, false));
}

TEST_F(LiveStreamTest, TwoStreamsChainedToEachOtherAtOnceNeverBothSucceed) {
    for (int i = 0; i < 2000; ++i) {
        ZQLiveStreamPtr a(new ZQLiveStream(u"a", ZQStreamHostPtr(host.get())));
        ZQLiveStreamPtr b(new ZQLiveStream(u"b", ZQStreamHostPtr(host.get())));
        std::atomic<int> ready{0};
        bool bToA = false;
        std::thread other([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            bToA = b->subscribeStream(a, ZQReceiveFilterPtr(new ZQReceiveFilter()), 1);
        });
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        bool aToB = a->subscribeStream(b, ZQReceiveFilterPtr(new ZQReceiveFilter()), 1);
        other.join();
        // Undone before the check, so a loop built by the fault does not keep both streams alive.
        a->unsubscribeStream(b, 1, true);
        b->unsubscribeStream(a, 1, true);
        ASSERT_FALSE(aToB && bToA) << "a loop was built on round " << i;
        EXPECT_TRUE(aToB || bToA);
    }
}

TEST_F(LiveStreamTest, UnsubscribeStopsTheQueueAndIdleWarnsClientPublishers) {
    stream->subscribe(ZQStreamClientPtr(alice.get()), aliceFilter, 7);
    EXPECT_TRUE(stream->unsubscribe(ZQStreamClientPtr(alice.get()), 7, true, false));
    EXPECT_EQ(alice->calls, std::vector<std::string>{"stop:7:0"});
    EXPECT_FALSE(stream->unsubscribe(ZQStreamClientPtr(alice.get()), 7, true, false));

    publishAsPublisher();
    stream->warnIdle(1);
    EXPECT_EQ(publisher->codes().back(), "NetStream.Publish.Idle");
    EXPECT_EQ(publisher->statuses.back().description, "Stream cam has been idling for 20 second(s).");
    EXPECT_EQ(publisher->calls.back(), "ping:0:20000");
    stream->unpublish(ZQStreamClientPtr(publisher.get()), -1);
    stream->publish(nullptr, 0, -1, nullptr);
    size_t before = publisher->statuses.size();
    stream->warnIdle(1);
    EXPECT_EQ(publisher->statuses.size(), before);
}

TEST_F(LiveStreamTest, EachClientsSubscriptionsAreCountedOnceAndLeaveOneAtATime) {
    ZQStreamClientPtr a(alice.get()), b(bob.get());
    stream->subscribe(a, aliceFilter, 7);
    stream->subscribe(a, aliceFilter, 8);
    stream->subscribe(a, aliceFilter, 7); // the same subscription again
    stream->subscribe(b, bobFilter, 7);
    EXPECT_EQ(stream->subscriberCount(), 3u);
    EXPECT_TRUE(stream->unsubscribe(a, 8, true, false));
    EXPECT_FALSE(stream->unsubscribe(a, 8, true, false));
    // "all" takes the client's one left, whatever its id; then it has none.
    EXPECT_TRUE(stream->unsubscribe(a, 0, true, true));
    EXPECT_FALSE(stream->unsubscribe(a, 0, true, true));
    EXPECT_EQ(alice->calls, (std::vector<std::string>{"stop:8:0", "stop:7:0"}));
    stream->subscribe(a, aliceFilter, 9);
    EXPECT_EQ(stream->subscriberCount(), 2u);
    publishAsPublisher();
    send(publisher.get(), ZQMsgVideo, 0x12, 1000);
    ASSERT_EQ(alice->sent.size(), 1u);
    EXPECT_EQ(alice->sent[0].streamId, 9);
    ASSERT_EQ(bob->sent.size(), 1u);
    EXPECT_EQ(bob->sent[0].streamId, 7);
}

// A host that gathers media deliveries until the test runs them, as the server's flush rounds do.
class GatheringHost : public NullHost {
public:
    bool postMediaDelivery(void (*call)(uintptr_t, uintptr_t), uintptr_t argument) override {
        calls.emplace_back(call, argument);
        return true;
    }
    void runDeliveries() {
        auto due = std::move(calls);
        calls.clear();
        for (auto& [call, argument] : due)
            call(argument, 0);
    }
    std::vector<std::pair<void (*)(uintptr_t, uintptr_t), uintptr_t>> calls;
};

// Media and statuses in the one order a subscriber received them.
class OrderedClient : public FakeStreamClient {
public:
    explicit OrderedClient(uint64_t id) : FakeStreamClient(id) {}
    bool sendMessage(const ZQMsgPtr& m, int32_t streamId, int64_t timestamp, ZQKeyFrameHolder* h) override {
        order.push_back(std::to_string(m->type()) + "@" + std::to_string(timestamp));
        return FakeStreamClient::sendMessage(m, streamId, timestamp, h);
    }
    void sendMedia(const ZQTimedMessage* items, size_t count, int32_t streamId, ZQKeyFrameHolder* h) override {
        ++mediaCalls;
        FakeStreamClient::sendMedia(items, count, streamId, h);
    }
    bool sendStatus(int32_t streamId, double txn, const ZQString& d, const char* code, const char* details,
                    int64_t ts) override {
        order.push_back(code);
        return FakeStreamClient::sendStatus(streamId, txn, d, code, details, ts);
    }
    std::vector<std::string> order;
    int mediaCalls = 0;
};

class GatheredDeliveryTest : public ::testing::Test {
protected:
    ZQRefPtr<GatheringHost> host{new GatheringHost()};
    ZQLiveStreamPtr stream{new ZQLiveStream(u"cam", ZQStreamHostPtr(host.get()))};
    ZQRefPtr<FakeStreamClient> publisher{new FakeStreamClient(1)};
    ZQRefPtr<OrderedClient> alice{new OrderedClient(2)};
    ZQRefPtr<OrderedClient> bob{new OrderedClient(3)};

    void SetUp() override {
        ASSERT_TRUE(
            stream->publish(ZQStreamClientPtr(publisher.get()), 1, 5, ZQReceiveFilterPtr(new ZQReceiveFilter())));
        stream->subscribe(ZQStreamClientPtr(alice.get()), ZQReceiveFilterPtr(new ZQReceiveFilter()), 7);
    }
    void send(uint8_t type, uint8_t first, uint32_t ts, uint32_t length = 20) {
        stream->deliverMessage(ZQStreamClientPtr(publisher.get()), makeMessage(type, first, length, ts), -1);
    }
};

TEST_F(GatheredDeliveryTest, MediaWaitsForOneDeliveryAndNothingOvertakesIt) {
    send(ZQMsgVideo, 0x12, 0);
    send(ZQMsgAudio, 0x2A, 10);
    send(ZQMsgVideo, 0x22, 40);
    EXPECT_TRUE(alice->sent.empty());
    ASSERT_EQ(host->calls.size(), 1u); // one call for the whole batch
    host->runDeliveries();
    EXPECT_EQ(alice->order, (std::vector<std::string>{"9@0", "8@10", "9@40"}));
    EXPECT_EQ(alice->mediaCalls, 1); // and one hand-over to the subscriber

    // A data message, a new subscriber and the end of publishing each hand the held media on first.
    send(ZQMsgAudio, 0x2A, 50);
    send(ZQMsgData, 0x02, 55);
    send(ZQMsgAudio, 0x2A, 60);
    stream->subscribe(ZQStreamClientPtr(bob.get()), ZQReceiveFilterPtr(new ZQReceiveFilter()), 9);
    send(ZQMsgAudio, 0x2A, 70);
    stream->unpublish(ZQStreamClientPtr(publisher.get()), -1);
    EXPECT_EQ(alice->order, (std::vector<std::string>{"9@0", "8@10", "9@40", "8@50", "18@55", "8@60", "8@70",
                                                      "NetStream.Play.UnpublishNotify"}));
    EXPECT_EQ(bob->order, (std::vector<std::string>{"8@0", "NetStream.Play.UnpublishNotify"}));
    host->runDeliveries(); // a call whose batch already went does nothing
    EXPECT_EQ(alice->order.size(), 8u);
}

TEST_F(GatheredDeliveryTest, ALateJoinerGetsTheKeyFrameThatWasNewestAtItsMessage) {
    send(ZQMsgVideo, 0x12, 0, 64);
    stream->subscribe(ZQStreamClientPtr(bob.get()), ZQReceiveFilterPtr(new ZQReceiveFilter()), 9);
    send(ZQMsgAudio, 0x2A, 20);
    send(ZQMsgVideo, 0x22, 40);     // bob waits for a key frame: the held one goes to him here
    send(ZQMsgVideo, 0x12, 80, 32); // a newer key frame in the same batch
    host->runDeliveries();
    auto video = bob->sentOfType(ZQMsgVideo);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].length, 64u); // the key frame at 0, not the one at 80 that came later
    EXPECT_EQ(video[1].length, 32u);
    // The held key frame goes after the audio that came before it, though the audio went in a batch.
    EXPECT_EQ(bob->order, (std::vector<std::string>{"8@0", "9@20", "9@60"})); // times from bob's first
    EXPECT_EQ(alice->sentOfType(ZQMsgVideo).size(), 3u);
}

TEST_F(GatheredDeliveryTest, AConfigurationChangeInsideABatchReachesEachSubscriberInOrder) {
    auto config = [](uint32_t length, uint32_t ts) { return makeMessage(ZQMsgVideo, 0x17, length, ts); };
    auto frame = [](uint8_t first, uint32_t length, uint32_t ts) {
        ZQMsgPtr m = makeMessage(ZQMsgVideo, first, length, ts);
        m->data()[1] = 1;
        return m;
    };
    ZQStreamClientPtr from(publisher.get());
    stream->deliverMessage(from, config(5, 0), -1);
    stream->deliverMessage(from, frame(0x17, 64, 0), -1);
    stream->subscribe(ZQStreamClientPtr(bob.get()), ZQReceiveFilterPtr(new ZQReceiveFilter()), 9);
    stream->deliverMessage(from, frame(0x27, 20, 40), -1); // bob: the first configuration and key frame
    stream->deliverMessage(from, config(6, 80), -1);
    stream->deliverMessage(from, frame(0x17, 32, 80), -1);
    host->runDeliveries();
    std::vector<uint32_t> aliceLengths, bobLengths;
    for (auto& m : alice->sentOfType(ZQMsgVideo))
        aliceLengths.push_back(m.length);
    for (auto& m : bob->sentOfType(ZQMsgVideo))
        bobLengths.push_back(m.length);
    EXPECT_EQ(aliceLengths, (std::vector<uint32_t>{5, 64, 20, 6, 32}));
    EXPECT_EQ(bobLengths, (std::vector<uint32_t>{5, 64, 6, 32}));
}

} // namespace
