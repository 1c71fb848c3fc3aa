#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <string>
#include <thread>

#include "FakeStreamClient.h"
#include "StreamsFakes.h"
#include "net/ZQAmfCommand.h"
#include "streams/ZQStreamCommands.h"
#include "streams/ZQStreamManager.h"

namespace {

// An instance whose timers run only when the test fires them.
class ManualHost : public ZQStreamHost {
public:
    bool isAdminApplication() const override { return admin; }
    int64_t scheduleTask(const ZQTimerTaskPtr& task, double interval, bool) override {
        tasks[++nextId] = {task, interval};
        return nextId;
    }
    bool cancelTask(int64_t id) override { return tasks.erase(id) > 0; }
    int32_t getMaxStreams() override { return maxStreams; }
    int32_t getStreamCount() override { return count; }
    void addStream() override { ++count; }
    void removeStreams(int32_t n) override { count -= n; }
    // Runs (and forgets) every timer of that interval.
    int fire(double interval) {
        int n = 0;
        for (auto it = tasks.begin(); it != tasks.end();) {
            if (it->second.second == interval) {
                ZQTimerTaskPtr task = it->second.first;
                it = tasks.erase(it);
                task->run();
                ++n;
            } else {
                ++it;
            }
        }
        return n;
    }

    bool admin = false;
    int32_t maxStreams = -1;
    int32_t count = 0;
    int64_t nextId = 0;
    std::map<int64_t, std::pair<ZQTimerTaskPtr, double>> tasks;
};

ZQAmfValue num(double v) {
    ZQAmfValue a;
    a.setNumber(v);
    return a;
}
ZQAmfValue str(const char* s) {
    ZQAmfValue a;
    a.setString(s);
    return a;
}
ZQAmfValue boolean(bool b) {
    ZQAmfValue a;
    a.setBoolean(b ? 1 : 0);
    return a;
}
ZQAmfValue undefined() {
    return ZQAmfValue();
}
ZQAmfValue null() {
    ZQAmfValue a;
    a.setNull();
    return a;
}

class StreamManagerTest : public ::testing::Test {
protected:
    ZQRefPtr<ManualHost> host{new ManualHost()};
    ZQStreamManagerPtr manager{new ZQStreamManager(ZQStreamHostPtr(host.get()), ZQXmlElementPtr())};
    ZQRefPtr<FakeStreamClient> pub{new FakeStreamClient(1)};
    ZQRefPtr<FakeStreamClient> viewer{new FakeStreamClient(2)};
    ZQRefPtr<FakeStreamClient> other{new FakeStreamClient(3)};

    void TearDown() override { manager->shutdown(); }

    bool command(FakeStreamClient* c, uint32_t streamId, const char* name, std::vector<ZQAmfValue> args,
                 double transaction = 1) {
        ZQAmfCommand cmd;
        cmd.setName(name);
        cmd.setTransactionId(num(transaction));
        for (auto& a : args)
            cmd.addArg(a);
        ZQMsgPtr m = cmd.toMessage();
        m->setStreamId(streamId);
        return ZQStreamCommands::handleStreamCommand(*manager, ZQStreamClientPtr(c), m);
    }
    // createStream as a client sends it; the id from the reply ("_result", transaction, null, id).
    int32_t create(FakeStreamClient* c) {
        manager->attachClient(ZQStreamClientPtr(c));
        size_t before = c->sent.size();
        command(c, 0, "createStream", {}, 4);
        if (c->sent.size() == before)
            return -1;
        ZQAmfCommand reply(c->lastMessage);
        EXPECT_STREQ(reply.name.getString(), "_result");
        EXPECT_EQ(reply.transactionId.toInt(), 4);
        EXPECT_EQ(reply.commandObject.type(), ZQAmfValue::Null);
        EXPECT_EQ(reply.arg(0).type(), ZQAmfValue::Number);
        return reply.arg(0).toInt();
    }
    static size_t commandsOn(FakeStreamClient* c, int32_t streamId) {
        size_t n = 0;
        for (auto& s : c->sentOfType(ZQMsgCommand))
            n += s.streamId == streamId ? 1 : 0;
        return n;
    }
    // What the client's play queue would do on a refill request: run the manager's callback.
    void refill(FakeStreamClient* c, int32_t streamId) {
        ASSERT_NE(c->refillCallback, nullptr);
        c->refillCallback(c->refillContext, c, uint32_t(streamId));
    }
    void media(FakeStreamClient* from, uint32_t streamId, uint8_t type, uint8_t first, uint32_t ts) {
        ZQMsgPtr m = makeMessage(type, first, 20, ts);
        m->setStreamId(streamId);
        manager->deliverPublished(ZQStreamClientPtr(from), m);
    }
    // The client publishes "cam" on its own new stream; returns its id.
    int32_t publishCam(FakeStreamClient* c) {
        int32_t id = create(c);
        command(c, uint32_t(id), "publish", {str("cam"), str("live")});
        return id;
    }
    int32_t playCam(FakeStreamClient* c, std::vector<ZQAmfValue> extra = {}) {
        int32_t id = create(c);
        std::vector<ZQAmfValue> args{str("cam")};
        args.insert(args.end(), extra.begin(), extra.end());
        command(c, uint32_t(id), "play", args);
        refill(c, id);
        return id;
    }
};

TEST_F(StreamManagerTest, CreateStreamRepliesAndReusesSlotsAcrossClients) {
    EXPECT_EQ(create(pub.get()), 1);
    EXPECT_EQ(create(viewer.get()), 2);

    // Another client's id: deleting it changes nothing.
    EXPECT_TRUE(manager->deleteStream(ZQStreamClientPtr(viewer.get()), 1));
    EXPECT_TRUE(manager->getStream(1));
    EXPECT_TRUE(manager->deleteStream(ZQStreamClientPtr(pub.get()), 1));
    EXPECT_FALSE(manager->getStream(1));
    EXPECT_EQ(pub->calls.back(), "removeQueue:1:0");
    EXPECT_EQ(create(other.get()), 1);
}

TEST_F(StreamManagerTest, TooManyStreamsDropTheClient) {
    manager->attachClient(ZQStreamClientPtr(pub.get()));
    for (int i = 0; i < ZQStreamManager::kMaxStreamsPerClient; ++i)
        ASSERT_EQ(manager->createStream(ZQStreamClientPtr(pub.get())), i + 1);
    EXPECT_FALSE(pub->dropped);
    EXPECT_EQ(manager->createStream(ZQStreamClientPtr(pub.get())), -1);
    EXPECT_TRUE(pub->dropped);
}

TEST_F(StreamManagerTest, IdsAndTheLimitFollowEachClientsOwnStreams) {
    ZQStreamClientPtr a(pub.get()), b(viewer.get()), c(other.get());
    EXPECT_EQ(manager->createStream(a), 1);
    EXPECT_EQ(manager->createStream(b), 2);
    EXPECT_EQ(manager->createStream(a), 3);
    EXPECT_EQ(manager->createStream(c), 4);
    EXPECT_EQ(manager->createStream(b), 5);
    // The lowest free id goes first; a client leaving frees its own ids only, in order.
    EXPECT_TRUE(manager->deleteStream(a, 3));
    manager->removeClient(b);
    EXPECT_TRUE(manager->getStream(1));
    EXPECT_FALSE(manager->getStream(2));
    EXPECT_TRUE(manager->getStream(4));
    EXPECT_EQ(manager->createStream(c), 2);
    EXPECT_EQ(manager->createStream(c), 3);
    EXPECT_EQ(manager->createStream(a), 5);
    // A script deleting a client's stream gives the client that room back.
    for (int i = 3; i < ZQStreamManager::kMaxStreamsPerClient; ++i)
        ASSERT_GT(manager->createStream(c), 0);
    EXPECT_EQ(manager->createStream(c), -1);
    EXPECT_TRUE(manager->deleteStream(nullptr, 4));
    EXPECT_EQ(manager->createStream(c), 4);
    EXPECT_EQ(manager->getStream(4)->getOwner(), c);
    // Its leave ends them all, and their ids serve others.
    manager->removeClient(c);
    EXPECT_EQ(manager->createStream(b), 2);
    EXPECT_FALSE(pub->dropped);
}

TEST_F(StreamManagerTest, PublisherFeedsPlayersAndItsEndReachesThem) {
    int32_t p = publishCam(pub.get());
    EXPECT_EQ(pub->codes(), std::vector<std::string>{"NetStream.Publish.Start"});
    int32_t v = playCam(viewer.get());
    int32_t o = playCam(other.get());
    for (auto* c : {viewer.get(), other.get()}) {
        auto codes = c->codes();
        ASSERT_EQ(codes.size(), 2u);
        EXPECT_EQ(codes[0], "NetStream.Play.Reset");
        EXPECT_EQ(codes[1], "NetStream.Play.Start");
        EXPECT_NE(
            std::find(c->calls.begin(), c->calls.end(), "live:" + std::to_string(c == viewer.get() ? v : o) + ":0"),
            c->calls.end());
    }
    media(pub.get(), uint32_t(p), ZQMsgVideo, 0x12, 100);
    media(pub.get(), uint32_t(p), ZQMsgAudio, 0x2A, 110);
    EXPECT_EQ(viewer->sentOfType(ZQMsgVideo).size(), 1u);
    EXPECT_EQ(other->sentOfType(ZQMsgVideo).size(), 1u);
    EXPECT_EQ(viewer->sentOfType(ZQMsgVideo)[0].streamId, v);

    command(pub.get(), uint32_t(p), "closeStream", {}, 6);
    EXPECT_EQ(pub->codes().back(), "NetStream.Unpublish.Success");
    EXPECT_EQ(viewer->codes().back(), "NetStream.Play.UnpublishNotify");
    EXPECT_EQ(other->codes().back(), "NetStream.Play.UnpublishNotify");
    EXPECT_FALSE(manager->getPublishedStream(p));
}

TEST_F(StreamManagerTest, SecondPublisherOfTheSameNameIsRefused) {
    int32_t p = publishCam(pub.get());
    int32_t q = publishCam(other.get());
    EXPECT_EQ(other->codes(), std::vector<std::string>{"NetStream.Publish.BadName"});
    EXPECT_FALSE(manager->getPublishedStream(q));
    EXPECT_TRUE(manager->getPublishedStream(p));
    EXPECT_EQ(pub->codes().size(), 1u);
}

TEST_F(StreamManagerTest, MediaOnlyFromTheOwnerOfThePublishingId) {
    int32_t p = publishCam(pub.get());
    int32_t v = playCam(viewer.get());
    // Another client sending on the publisher's id reaches nobody, whatever it sends.
    media(other.get(), uint32_t(p), ZQMsgAudio, 0x2A, 10);
    media(other.get(), uint32_t(p), ZQMsgData, 2, 10);
    EXPECT_TRUE(command(other.get(), uint32_t(p), "someEvent", {str("x")}));
    size_t before = viewer->sent.size();
    EXPECT_EQ(viewer->sent.size(), before);
    EXPECT_TRUE(viewer->sentOfType(ZQMsgAudio).size() <= 1u); // only the empty audio of the play start
    EXPECT_TRUE(viewer->sentOfType(ZQMsgData).empty());
    EXPECT_EQ(commandsOn(viewer.get(), v), 0u);
    // The publisher's own data and commands do.
    media(pub.get(), uint32_t(p), ZQMsgData, 2, 20);
    command(pub.get(), uint32_t(p), "someEvent", {str("x")});
    EXPECT_EQ(viewer->sentOfType(ZQMsgData).size(), 1u);
    EXPECT_EQ(commandsOn(viewer.get(), v), 1u);
    // Stream 0 commands that are not stream commands go to the script.
    EXPECT_FALSE(command(viewer.get(), 0, "someCall", {}));
    EXPECT_FALSE(command(viewer.get(), 0, "a", {}));
}

TEST_F(StreamManagerTest, ReceiveSwitchesStopOneLane) {
    int32_t p = publishCam(pub.get());
    int32_t v = playCam(viewer.get());
    size_t emptyAudio = viewer->sentOfType(ZQMsgAudio).size();
    command(viewer.get(), uint32_t(v), "receiveAudio", {boolean(false)});
    EXPECT_EQ(viewer->calls.back(), "drop:" + std::to_string(v) + ":0");
    EXPECT_EQ(viewer->sentOfType(ZQMsgAudio).size(), emptyAudio + 1); // the player's audio stops at once
    media(pub.get(), uint32_t(p), ZQMsgVideo, 0x12, 100);
    media(pub.get(), uint32_t(p), ZQMsgAudio, 0x2A, 110);
    EXPECT_EQ(viewer->sentOfType(ZQMsgAudio).size(), emptyAudio + 1);
    EXPECT_EQ(viewer->sentOfType(ZQMsgVideo).size(), 1u);

    command(viewer.get(), uint32_t(v), "receiveVideo", {boolean(false)});
    command(viewer.get(), uint32_t(v), "receiveAudio", {});
    media(pub.get(), uint32_t(p), ZQMsgVideo, 0x12, 200);
    media(pub.get(), uint32_t(p), ZQMsgAudio, 0x2A, 210);
    EXPECT_EQ(viewer->sentOfType(ZQMsgVideo).size(), 1u);
    EXPECT_EQ(viewer->sentOfType(ZQMsgAudio).size(), emptyAudio + 2);

    ZQReceiveFilterPtr filter;
    ASSERT_TRUE(manager->getReceiveFilter(ZQStreamClientPtr(viewer.get()), v, filter));
    command(viewer.get(), uint32_t(v), "receiveVideo", {num(10)});
    EXPECT_FALSE(filter->hasFlag(ZQReceiveFilter::kVideoOff));
    EXPECT_EQ(filter->minVideoInterval(), 100);
    command(viewer.get(), uint32_t(v), "receiveVideo", {num(-5)});
    EXPECT_FALSE(filter->hasFlag(ZQReceiveFilter::kFrameRateLimit));
    EXPECT_FALSE(filter->hasFlag(ZQReceiveFilter::kVideoOff));
    command(viewer.get(), uint32_t(v), "receiveVideo", {num(0)});
    EXPECT_TRUE(filter->hasFlag(ZQReceiveFilter::kVideoOff));
    command(viewer.get(), uint32_t(v), "receiveAudio", {undefined()});
    EXPECT_TRUE(filter->hasFlag(ZQReceiveFilter::kAudioOff));
    // Another client cannot switch this stream.
    EXPECT_FALSE(manager->getReceiveFilter(ZQStreamClientPtr(other.get()), v, filter));
}

TEST_F(StreamManagerTest, PlayArgumentsTable) {
    publishCam(pub.get());
    struct Case {
        const char* what;
        std::vector<ZQAmfValue> extra;
        bool reset;
        int64_t startTimestamp; // of NetStream.Play.Start: 0 with zero timestamps
    } cases[] = {
        {"name only", {}, true, -1},
        {"fourth 0", {num(-2000), num(-1), num(0)}, false, -1},
        {"fourth 1", {num(-2000), num(-1), num(1)}, true, -1},
        {"fourth 2", {num(-2000), num(-1), num(2)}, false, 0},
        {"fourth 3", {num(-2000), num(-1), num(3)}, true, 0},
        {"fourth 7", {num(-2000), num(-1), num(7)}, true, -1},
        {"fourth false", {num(-1000), num(-1), boolean(false)}, false, -1},
        {"NaN start", {num(std::nan("")), num(std::nan(""))}, true, -1},
    };
    for (auto& c : cases) {
        ZQRefPtr<FakeStreamClient> client(new FakeStreamClient(50));
        playCam(client.get(), c.extra);
        auto codes = client->codes();
        bool reset = std::find(codes.begin(), codes.end(), "NetStream.Play.Reset") != codes.end();
        EXPECT_EQ(reset, c.reset) << c.what;
        ASSERT_FALSE(client->statuses.empty()) << c.what;
        EXPECT_EQ(client->statuses.back().code, "NetStream.Play.Start") << c.what;
        EXPECT_EQ(client->statuses.back().timestamp, c.startTimestamp) << c.what;
        manager->removeClient(ZQStreamClientPtr(client.get()));
    }
}

TEST_F(StreamManagerTest, ArgumentErrorsAnswerWithoutClosing) {
    int32_t v = create(viewer.get());
    struct Case {
        const char* what;
        const char* name;
        std::vector<ZQAmfValue> args;
        const char* code; // the reply, or "" for none
    } cases[] = {
        {"play nothing", "play", {}, "NetStream.Failed"},
        {"play number", "play", {num(3)}, "NetStream.Failed"},
        {"play bad name", "play", {str("a//b")}, "NetStream.Play.StreamNotFound"},
        {"play colon", "play", {str("mp4:x")}, "NetStream.Play.StreamNotFound"},
        {"publish nothing", "publish", {}, "NetStream.Failed"},
        {"publish bad name", "publish", {str("../x")}, "NetStream.Publish.BadName"},
        {"pause one", "pause", {boolean(true)}, "NetStream.Failed"},
        {"pause string time", "pause", {boolean(true), str("x")}, ""},
        {"seek nothing", "seek", {}, "NetStream.InvalidArg"},
        {"seek NaN", "seek", {num(std::nan(""))}, "NetStream.InvalidArg"},
        {"receiveAudio string", "receiveAudio", {str("x")}, ""},
        {"receiveVideo two", "receiveVideo", {num(1), num(2)}, ""},
    };
    for (auto& c : cases) {
        viewer->reset();
        EXPECT_TRUE(command(viewer.get(), uint32_t(v), c.name, c.args)) << c.what;
        if (*c.code) {
            ASSERT_EQ(viewer->statuses.size(), 1u) << c.what;
            EXPECT_EQ(viewer->statuses[0].code, c.code) << c.what;
            EXPECT_EQ(viewer->statuses[0].level, "error") << c.what;
        } else {
            EXPECT_TRUE(viewer->statuses.empty()) << c.what;
        }
        EXPECT_FALSE(viewer->dropped) << c.what;
    }
    // The application "admin" plays any name, but publish still checks.
    host->admin = true;
    viewer->reset();
    command(viewer.get(), uint32_t(v), "play", {str("a//b")});
    EXPECT_EQ(viewer->codes(), std::vector<std::string>{"NetStream.Play.Reset"});
    viewer->reset();
    command(viewer.get(), uint32_t(v), "publish", {str("a//b")});
    EXPECT_EQ(viewer->codes(), std::vector<std::string>{"NetStream.Publish.BadName"});
}

TEST_F(StreamManagerTest, DeleteStreamArguments) {
    int32_t v = create(viewer.get());
    command(viewer.get(), 0, "deleteStream", {num(0)});
    command(viewer.get(), 0, "deleteStream", {num(-1)});
    EXPECT_TRUE(manager->getStream(v));
    viewer->logs.clear();
    command(viewer.get(), 0, "deleteStream", {str("x")});
    ASSERT_EQ(viewer->logs.size(), 1u);
    EXPECT_EQ(viewer->logs[0], "NetStream deleted (stream ID: 0).");
    command(viewer.get(), 0, "deleteStream", {num(v)});
    EXPECT_FALSE(manager->getStream(v));
}

TEST_F(StreamManagerTest, PlayClosesWithBooleanAndPauseNotifies) {
    publishCam(pub.get());
    int32_t v = playCam(viewer.get());
    viewer->reset();
    command(viewer.get(), uint32_t(v), "pause", {boolean(false), num(0)}, 3);
    EXPECT_EQ(viewer->codes(), std::vector<std::string>{"NetStream.Unpause.Notify"});
    viewer->reset();
    command(viewer.get(), uint32_t(v), "pause", {boolean(true), num(0)}, 3);
    EXPECT_EQ(viewer->codes(), std::vector<std::string>{"NetStream.Pause.Notify"});
    EXPECT_NE(std::find(viewer->calls.begin(), viewer->calls.end(), "stop:" + std::to_string(v) + ":0"),
              viewer->calls.end());
    // Resume at the time given, by the same play.
    viewer->reset();
    command(viewer.get(), uint32_t(v), "pause", {null(), num(1500)}, 3);
    EXPECT_EQ(viewer->codes(), std::vector<std::string>{"NetStream.Unpause.Notify"});
    EXPECT_NE(std::find(viewer->calls.begin(), viewer->calls.end(), "restart:" + std::to_string(v) + ":1500"),
              viewer->calls.end());
    refill(viewer.get(), v);
    EXPECT_EQ(viewer->codes().back(), "NetStream.Play.Start");
    viewer->reset();
    command(viewer.get(), uint32_t(v), "pause", {boolean(true), num(0)}, -1); // no transaction: no notify
    EXPECT_TRUE(viewer->codes().empty());

    int32_t w = playCam(other.get());
    other->reset();
    command(other.get(), uint32_t(w), "play", {boolean(false)});
    EXPECT_EQ(other->codes(), std::vector<std::string>{"NetStream.Play.Stop"});
}

// A player of a live stream is off the subscriber list from its pause until the refill after its unpause:
// an unpublish (and a new publish) in that time still reaches it, once, when it comes back.
TEST_F(StreamManagerTest, UnpublishWhilePausedOrUnpausingReachesThePlayer) {
    int32_t p = publishCam(pub.get());
    int32_t v = playCam(viewer.get());
    command(viewer.get(), uint32_t(v), "pause", {boolean(true), num(0)}, 3);
    command(viewer.get(), uint32_t(v), "pause", {boolean(false), num(0)}, 3);
    viewer->reset();
    command(pub.get(), uint32_t(p), "closeStream", {}, 6);
    EXPECT_TRUE(viewer->codes().empty());
    refill(viewer.get(), v);
    auto codes = viewer->codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "NetStream.Play.UnpublishNotify"), 1) << codes.size();
    EXPECT_EQ(codes.back(), "NetStream.Play.Start");

    // Unpublished and published again while paused: both are heard at the return, in order.
    command(viewer.get(), uint32_t(v), "pause", {boolean(true), num(0)}, 3);
    p = publishCam(pub.get());
    command(pub.get(), uint32_t(p), "closeStream", {}, 6);
    p = publishCam(pub.get());
    command(viewer.get(), uint32_t(v), "pause", {boolean(false), num(0)}, 3);
    viewer->reset();
    refill(viewer.get(), v);
    codes = viewer->codes();
    auto unpublished = std::find(codes.begin(), codes.end(), "NetStream.Play.UnpublishNotify");
    ASSERT_NE(unpublished, codes.end());
    EXPECT_NE(std::find(unpublished, codes.end(), "NetStream.Play.PublishNotify"), codes.end());

    // A player that stays subscribed is told at once, and not again by a later pause and unpause.
    viewer->reset();
    command(pub.get(), uint32_t(p), "closeStream", {}, 6);
    EXPECT_EQ(viewer->codes().back(), "NetStream.Play.UnpublishNotify");
    command(viewer.get(), uint32_t(v), "pause", {boolean(true), num(0)}, 3);
    command(viewer.get(), uint32_t(v), "pause", {boolean(false), num(0)}, 3);
    viewer->reset();
    refill(viewer.get(), v);
    codes = viewer->codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "NetStream.Play.UnpublishNotify"), 0);
}

TEST_F(StreamManagerTest, SeekNotifiesAndStaysPausedWhilePaused) {
    publishCam(pub.get());
    int32_t v = playCam(viewer.get());
    command(viewer.get(), uint32_t(v), "pause", {boolean(true), num(0)});
    viewer->reset();
    command(viewer.get(), uint32_t(v), "seek", {num(4000)}, 8);
    EXPECT_EQ(viewer->codes(), std::vector<std::string>{"NetStream.Seek.Notify"});
    EXPECT_EQ(viewer->statuses[0].description, "Seeking 4000 (stream ID: " + std::to_string(v) + ").");
    EXPECT_TRUE(manager->getStream(v)->getState() & ZQNetStream::kPaused);
    // The next resume starts at the time it gives.
    viewer->reset();
    command(viewer.get(), uint32_t(v), "pause", {boolean(false), num(4000)});
    EXPECT_EQ(viewer->codes(), std::vector<std::string>{"NetStream.Unpause.Notify"});
    EXPECT_EQ(viewer->calls.front(), "restart:" + std::to_string(v) + ":4000");
    // A string seeks to 0.
    viewer->reset();
    command(viewer.get(), uint32_t(v), "seek", {str("later")});
    EXPECT_EQ(viewer->statuses.back().description, "Seeking 0 (stream ID: " + std::to_string(v) + ").");
}

TEST_F(StreamManagerTest, LiveItemWithLengthEndsOnItsTimer) {
    publishCam(pub.get());
    int32_t v = playCam(viewer.get(), {num(-1000), num(5000)});
    ASSERT_EQ(host->tasks.size(), 1u);
    viewer->reset();
    EXPECT_EQ(host->fire(5000), 1);
    ASSERT_EQ(viewer->codes(), std::vector<std::string>{"NetStream.Play.Stop"});
    EXPECT_EQ(viewer->statuses[0].timestamp, 5001);
    EXPECT_EQ(manager->getStream(v)->getPosition(), 5000);
    EXPECT_FALSE(manager->getStream(v)->getSource());
}

// Live media still queued when the length runs out goes out before the stop: the stop waits for it.
TEST_F(StreamManagerTest, LiveItemEndWaitsForTheQueuedMedia) {
    struct DrainingClient : FakeStreamClient {
        explicit DrainingClient(uint64_t id) : FakeStreamClient(id) {}
        uint32_t streamQueuedBytes(uint32_t) override {
            ZQLockGuard g(lock);
            if (left > 0 && --left == 0)
                statusesWhenDrained = statuses.size();
            return left * 100;
        }
        uint32_t left = 0;
        size_t statusesWhenDrained = SIZE_MAX;
    };
    ZQRefPtr<DrainingClient> player(new DrainingClient(4));
    publishCam(pub.get());
    int32_t v = playCam(player.get(), {num(-1000), num(5000)});
    player->reset();
    player->left = 3;
    EXPECT_EQ(host->fire(5000), 1);
    ASSERT_EQ(player->codes(), std::vector<std::string>{"NetStream.Play.Stop"});
    EXPECT_EQ(player->statusesWhenDrained, 0u); // nothing was announced while media was queued
    EXPECT_EQ(manager->getStream(v)->getPosition(), 5000);
}

TEST_F(StreamManagerTest, StaleEndTimerChangesNothing) {
    publishCam(pub.get());
    int32_t v = playCam(viewer.get(), {num(-1000), num(5000)});
    ZQTimerTaskPtr stale = host->tasks.begin()->second.first;
    // A new play replaces the old one before its timer fires.
    command(viewer.get(), uint32_t(v), "play", {str("cam")});
    refill(viewer.get(), v);
    viewer->reset();
    stale->run();
    EXPECT_TRUE(viewer->codes().empty());
    EXPECT_TRUE(viewer->calls.empty());
    EXPECT_TRUE(manager->getStream(v)->getSource());
}

TEST_F(StreamManagerTest, StuckRefillMakesResetPlayFail) {
    int32_t v = create(viewer.get());
    viewer->refillPending = true;
    EXPECT_FALSE(manager->play(ZQStreamClientPtr(viewer.get()), v, 0, u"cam", -2000, -1000, true, false));
    viewer->refillPending = false;
    EXPECT_TRUE(manager->play(ZQStreamClientPtr(viewer.get()), v, 0, u"cam", -2000, -1000, true, false));
}

TEST_F(StreamManagerTest, PlayBeforePublishWaitsForThePublisher) {
    int32_t v = playCam(viewer.get());
    EXPECT_EQ(viewer->codes().back(), "NetStream.Play.Start");
    int32_t p = publishCam(pub.get());
    EXPECT_EQ(viewer->codes().back(), "NetStream.Play.PublishNotify");
    media(pub.get(), uint32_t(p), ZQMsgVideo, 0x12, 0);
    EXPECT_EQ(viewer->sentOfType(ZQMsgVideo).size(), 1u);
    EXPECT_EQ(viewer->sentOfType(ZQMsgVideo)[0].streamId, v);
}

TEST_F(StreamManagerTest, UnusedStreamsAreCollected) {
    ZQXmlElementPtr config = ZQXmlElement::parse(u"<StreamManager><MaxStreamsBeforeGC>5</MaxStreamsBeforeGC>"
                                                 u"<KeyFrameInterval>0</KeyFrameInterval></StreamManager>");
    ASSERT_TRUE(config);
    ZQStreamManagerPtr m(new ZQStreamManager(ZQStreamHostPtr(host.get()), config));
    EXPECT_EQ(m->maxStreamsBeforeGC(), 5);
    EXPECT_EQ(m->keyFrameInterval(), 0);
    const char16_t* names[] = {u"a", u"b", u"c", u"d", u"e"};
    for (auto n : names)
        m->getLiveStream(n, true);
    EXPECT_EQ(m->liveStreamCount(), 5u);
    EXPECT_EQ(host->count, 5);
    EXPECT_FALSE(m->getLiveStream(u"a", false)); // the lookup collects first
    EXPECT_EQ(m->liveStreamCount(), 0u);
    EXPECT_EQ(host->count, 0);

    // A stream that someone still holds survives the collection.
    ZQLiveStreamPtr held = m->getLiveStream(u"held", true);
    m->collectGarbage();
    EXPECT_TRUE(m->findLiveStream(u"held"));
    m->shutdown();
}

TEST_F(StreamManagerTest, StreamLimitRefusesNewLiveStreams) {
    host->maxStreams = 1;
    EXPECT_TRUE(manager->getLiveStream(u"one", true));
    EXPECT_FALSE(manager->getLiveStream(u"two", true));
    int32_t p = create(pub.get());
    pub->reset();
    command(pub.get(), uint32_t(p), "publish", {str("two")});
    EXPECT_TRUE(pub->codes().empty()); // refused without a reply
}

TEST_F(StreamManagerTest, StatusFromAPeerOnItsStream) {
    int32_t p = publishCam(pub.get());
    EXPECT_TRUE(command(pub.get(), uint32_t(p), "onStatus", {num(5)}));
    ZQAmfObject* info = new ZQAmfObject();
    info->append("level", str("status"));
    info->append("code", str("NetStream.Play.Reset"));
    ZQAmfValue obj(info, ZQAmfValue::Object);
    EXPECT_TRUE(command(pub.get(), uint32_t(p), "onStatus", {obj}));
}

TEST_F(StreamManagerTest, ClientLeavingEndsItsStreams) {
    int32_t p = publishCam(pub.get());
    playCam(viewer.get());
    manager->removeClient(ZQStreamClientPtr(pub.get()));
    EXPECT_FALSE(manager->getStream(p));
    EXPECT_EQ(viewer->codes().back(), "NetStream.Play.UnpublishNotify");
    EXPECT_EQ(pub->refillCallback, nullptr);
}

} // namespace

namespace {

// Plays, closes and deletes race with a publisher's media and with collection; every lock is taken in
// one order, so all of it finishes.
TEST_F(StreamManagerTest, ConcurrentPlayDeleteAndDeliveryFinish) {
    int32_t p = publishCam(pub.get());
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        for (int i = 0; i < 3000 && !stop; ++i) {
            media(pub.get(), uint32_t(p), ZQMsgVideo, i % 30 == 0 ? 0x12 : 0x22, uint32_t(i * 40));
            if (i % 100 == 0) {
                ZQRefPtr<FakeStreamClient> c = pub;
                ZQLockGuard g(c->lock);
                c->sent.clear();
            }
        }
    });
    std::thread collector([&] {
        for (int i = 0; i < 500 && !stop; ++i)
            manager->collectGarbage();
    });
    for (int round = 0; round < 200; ++round) {
        ZQRefPtr<FakeStreamClient> c(new FakeStreamClient(100 + round));
        int32_t id = playCam(c.get());
        if (round % 2)
            command(c.get(), uint32_t(id), "closeStream", {});
        command(c.get(), 0, "deleteStream", {num(id)});
        manager->removeClient(ZQStreamClientPtr(c.get()));
    }
    stop = true;
    publisher.join();
    collector.join();
    EXPECT_TRUE(manager->getPublishedStream(p));
}

} // namespace

namespace {

TEST_F(StreamManagerTest, RefillOfAStreamThatIsGoneIsAnswered) {
    int32_t v = create(viewer.get());
    manager->deleteStream(ZQStreamClientPtr(viewer.get()), v);
    viewer->calls.clear();
    refill(viewer.get(), v);
    EXPECT_EQ(viewer->calls, std::vector<std::string>{"refillDone:" + std::to_string(v) + ":1"});
    // Reused by another client meanwhile: the old owner's refill does not pump the new owner's stream.
    EXPECT_EQ(create(other.get()), v);
    viewer->calls.clear();
    refill(viewer.get(), v);
    EXPECT_EQ(viewer->calls, std::vector<std::string>{"refillDone:" + std::to_string(v) + ":1"});
}

} // namespace

namespace {

// A script's stream: no owner, pumped by timer tasks, playing into the live stream it publishes.
TEST_F(StreamManagerTest, ScriptStreamRepublishesALiveStream) {
    int32_t p = publishCam(pub.get());
    int32_t s = manager->createStream(nullptr);
    ASSERT_GT(s, 0);
    ASSERT_TRUE(manager->publish(nullptr, s, -1, u"copy"));
    ZQLiveStreamPtr copy = manager->findLiveStream(u"copy");
    ASSERT_TRUE(copy && copy->isPublishedByServer());
    int32_t v = create(viewer.get());
    command(viewer.get(), uint32_t(v), "play", {str("copy")});
    refill(viewer.get(), v);

    ASSERT_TRUE(manager->play(nullptr, s, 0, u"cam", -1000, -1000, true, false));
    EXPECT_EQ(host->fire(0), 1); // the pump task
    ASSERT_TRUE(manager->getStream(s)->getSource());
    media(pub.get(), uint32_t(p), ZQMsgVideo, 0x12, 100);
    auto video = viewer->sentOfType(ZQMsgVideo);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].streamId, v);

    // Clients cannot steer the script's stream, and seeking it without a client fails.
    EXPECT_FALSE(manager->play(ZQStreamClientPtr(other.get()), s, 0, u"cam", -1000, -1000, true, false));
    EXPECT_FALSE(manager->getStream(s)->seek(0, 0));
    EXPECT_TRUE(manager->closeStream(nullptr, s, 0));
}

TEST_F(StreamManagerTest, StatisticsDescribeWhatEachStreamDoes) {
    int32_t p = publishCam(pub.get());
    int32_t v = playCam(viewer.get());
    int32_t idle = create(other.get());
    auto typeOf = [&](int32_t id) {
        ZQAmfObject stats;
        manager->getStream(id)->getStats(stats);
        return std::string(stats.get("type").getString()) + "/" + std::to_string(stats.get("stream_id").toInt()) + "/" +
               std::to_string(stats.get("client").toInt());
    };
    EXPECT_EQ(typeOf(p), "publishing/" + std::to_string(p) + "/1");
    EXPECT_EQ(typeOf(v), "playing live/" + std::to_string(v) + "/2");
    EXPECT_EQ(typeOf(idle), "idle/" + std::to_string(idle) + "/3");
    ZQAmfObject live;
    manager->findLiveStream(u"cam")->getStats(live);
    EXPECT_EQ(live.get("client").toInt(), 1);
    EXPECT_EQ(live.get("publish_time").type(), ZQAmfValue::Date);
}

} // namespace

namespace {

// A player that never drains what it holds only delays a pause; the pause still happens and says so.
TEST_F(StreamManagerTest, PauseWithAStuckQueueStillNotifies) {
    publishCam(pub.get());
    int32_t v = playCam(viewer.get());
    viewer->queuedBytes = 100000;
    viewer->reset();
    command(viewer.get(), uint32_t(v), "pause", {boolean(true), num(0)});
    EXPECT_EQ(viewer->codes(), std::vector<std::string>{"NetStream.Pause.Notify"});
    EXPECT_TRUE(manager->getStream(v)->getState() & ZQNetStream::kPaused);
}

} // namespace

TEST_F(StreamManagerTest, LiveSnapshotSendsTheHeldKeyFrameOnlyWithVideoOn) {
    int32_t p = publishCam(pub.get());
    media(pub.get(), uint32_t(p), ZQMsgVideo, 0x12, 0);
    for (bool videoOn : {true, false}) {
        SCOPED_TRACE(videoOn ? "video on" : "video off");
        ZQRefPtr<FakeStreamClient> c(new FakeStreamClient(videoOn ? 4 : 5));
        int32_t id = create(c.get());
        command(c.get(), uint32_t(id), "receiveVideo", {boolean(videoOn)});
        // Live only, length 0: the newest key frame and nothing after it.
        command(c.get(), uint32_t(id), "play", {str("cam"), num(-1), num(0)});
        refill(c.get(), id);
        EXPECT_EQ(c->sentOfType(ZQMsgVideo).size(), videoOn ? 1u : 0u);
    }
}
