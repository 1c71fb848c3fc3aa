#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/ZQException.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQNetConnection.h"
#include "net/ZQNetConnectionOwner.h"
#include "streams/ZQStreamProxyTable.h"
#include "tests/streams/StreamsFakes.h"

namespace {

class Owner : public ZQNetConnectionOwner {
public:
    ZQString getFullName() override { return ZQString(u"app/_definst_"); }
    bool postEvent(int, const ZQRefObjectPtr&, const ZQRefObjectPtr&) override { return false; }
};

class Peer : public ZQRefObject {};

// One thing the table did to the outside, in the order it did it.
struct Sent {
    std::string kind; // "send", "buffer", "instance", "so"
    ZQRefObject* peer;
    ZQMsgPtr message;
    uint32_t streamId;
    uint32_t ms;
};

// The instance and the peer clients: connections are given peers and states by the test.
class FakeHost : public ZQStreamProxyHost {
public:
    ZQRefObjectPtr peerClient(ZQNetConnection* c) override {
        auto it = peers.find(c);
        return it == peers.end() ? ZQRefObjectPtr() : it->second;
    }
    bool isConnected(ZQNetConnection* c) override { return connected[c]; }
    bool sendToPeer(const ZQRefObjectPtr& p, const ZQMsgPtr& m) override {
        log.push_back({"send", p.get(), m, m->streamId(), 0});
        return true;
    }
    bool sendBufferTime(const ZQRefObjectPtr& p, uint32_t id, uint32_t ms) override {
        log.push_back({"buffer", p.get(), ZQMsgPtr(nullptr), id, ms});
        return true;
    }
    bool isPrivatePeer(const ZQRefObjectPtr&) override { return privatePeer; }
    bool deliverToInstance(const ZQRefObjectPtr& p, const ZQMsgPtr& m) override {
        log.push_back({"instance", p.get(), m, m->streamId(), m->timestamp()});
        return true;
    }
    bool deliverSharedObject(const ZQRefObjectPtr& p, const ZQMsgPtr& m) override {
        log.push_back({"so", p.get(), m, m->streamId(), 0});
        return true;
    }

    void peerLost(const ZQRefObjectPtr& p) override {
        log.push_back({"lost", p.get(), ZQMsgPtr(nullptr), 0, 0});
        lockedWhenLost = watched && watched->lock().heldByCurrentThread();
    }

    std::vector<Sent> of(const std::string& kind) const {
        std::vector<Sent> out;
        for (const Sent& s : log)
            if (s.kind == kind)
                out.push_back(s);
        return out;
    }

    std::map<ZQNetConnection*, ZQRefObjectPtr> peers;
    std::map<ZQNetConnection*, bool> connected;
    bool privatePeer = false;
    std::vector<Sent> log;
    // The connection whose lock peerLost checks.
    ZQNetConnection* watched = nullptr;
    bool lockedWhenLost = false;
};

std::string nameOf(const ZQMsgPtr& m) {
    ZQAmfCommand c(m);
    return c.name.getString() ? c.name.getString() : "";
}

ZQAmfValue num(double v) {
    ZQAmfValue value;
    value.setNumber(v);
    return value;
}

// A reply on stream 0: name, transaction id, null, then the remote id (or an info object for errors).
ZQMsgPtr reply(const char* name, double transactionId, double remoteId) {
    ZQAmfCommand c;
    c.setName(name);
    c.setTransactionId(num(transactionId));
    if (std::string(name) == "_error")
        c.setStatus("error", "NetStream.Failed", "no", nullptr);
    else
        c.addArg(num(remoteId));
    return c.toMessage();
}

ZQMsgPtr status(const char* code, uint32_t streamId) {
    ZQAmfCommand c;
    c.setName("onStatus");
    c.setTransactionId(num(0));
    c.setStatus("status", code, "d", nullptr);
    ZQMsgPtr m = c.toMessage();
    m->setStreamId(streamId);
    return m;
}

ZQMsgPtr media(uint8_t type, uint32_t streamId, uint32_t timestamp) {
    ZQMsgPtr m = makeMessage(type, 0x17, 8, timestamp);
    m->setStreamId(streamId);
    return m;
}

ZQProxyStreamArgs args(uint32_t localId, uint32_t base = 0, bool reset = true, bool zero = false) {
    ZQProxyStreamArgs a;
    a.name = ZQMBString("live/cam");
    a.publisherStreamId = localId;
    a.bufferTime = 2500;
    a.start = -1;
    a.length = 30000;
    a.reset = reset;
    a.zeroTimestamps = zero;
    a.timestampBase = base;
    return a;
}

class ProxyTableTest : public ::testing::Test {
protected:
    ProxyTableTest() : table(&host) {
        nc = ZQNetConnectionPtr(new ZQNetConnection(ZQNetConnectionOwnerPtr(new Owner)));
        peer = ZQRefObjectPtr(new Peer);
    }
    void connect() {
        host.peers[nc.get()] = peer;
        host.connected[nc.get()] = true;
    }
    // The transaction id of the last "createStream" the table sent.
    double lastCreateId() {
        for (auto it = host.log.rbegin(); it != host.log.rend(); ++it)
            if (it->kind == "send" && it->message->type() == 20 && nameOf(it->message) == "createStream")
                return ZQAmfCommand(it->message).transactionId.toNumber();
        ADD_FAILURE() << "no createStream sent";
        return -1;
    }
    // A remote stream played: local id localId fed by remote id remoteId.
    void play(uint32_t localId, int remoteId, uint32_t base = 0) {
        ASSERT_TRUE(table.createStream(nc.get(), args(localId, base)));
        ASSERT_TRUE(table.routeIncoming(peer, reply("_result", lastCreateId(), remoteId)));
    }

    FakeHost host;
    ZQStreamProxyTable table;
    ZQNetConnectionPtr nc{nullptr};
    ZQRefObjectPtr peer;
};

TEST_F(ProxyTableTest, QueuesUntilConnectedThenFlushesInOrder) {
    ZQMsgPtr a = makeMessage(19, 1, 4), b = makeMessage(19, 2, 4), c = makeMessage(19, 3, 4);
    EXPECT_TRUE(table.send(nc.get(), a));
    EXPECT_TRUE(table.send(nc.get(), b));
    EXPECT_TRUE(table.createStream(nc.get(), args(3)));
    EXPECT_TRUE(host.log.empty());
    EXPECT_EQ(table.queuedCount(nc.get()), 3u);

    connect();
    table.flushPending(nc.get(), peer);
    ASSERT_EQ(host.log.size(), 3u);
    EXPECT_EQ(host.log[0].message.get(), a.get());
    EXPECT_EQ(host.log[1].message.get(), b.get());
    EXPECT_EQ(nameOf(host.log[2].message), "createStream");
    EXPECT_EQ(host.log[2].peer, peer.get());
    EXPECT_EQ(table.queuedCount(nc.get()), 0u);

    EXPECT_TRUE(table.send(nc.get(), c));
    ASSERT_EQ(host.log.size(), 4u);
    EXPECT_EQ(host.log[3].message.get(), c.get());
    // The call queued before the link was up is answered over it.
    EXPECT_TRUE(table.routeIncoming(peer, reply("_result", lastCreateId(), 5)));
    EXPECT_EQ(table.streamCount(), 1u);
}

TEST_F(ProxyTableTest, RefusedConnectDropsQueueAndEndsCalls) {
    EXPECT_TRUE(table.send(nc.get(), makeMessage(19, 1, 4)));
    EXPECT_TRUE(table.createStream(nc.get(), args(4)));
    host.peers[nc.get()] = peer; // a link, but its connect was refused
    table.flushPending(nc.get(), peer);
    EXPECT_TRUE(host.of("send").empty());
    EXPECT_EQ(table.pendingCount(), 0u);
    auto ended = host.of("instance");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].streamId, 4u);
}

TEST_F(ProxyTableTest, ReplySendsBufferTimeThenPlayWithMode) {
    connect();
    struct Case {
        bool reset, zero;
        double mode;
    } cases[] = {{true, true, 3}, {true, false, 1}, {false, true, 2}, {false, false, 0}};
    int remote = 10;
    for (const Case& k : cases) {
        host.log.clear();
        ASSERT_TRUE(table.createStream(nc.get(), args(3, 0, k.reset, k.zero)));
        ASSERT_EQ(host.log.size(), 1u);
        EXPECT_EQ(host.log[0].streamId, 0u);
        ZQAmfCommand create(host.log[0].message);
        EXPECT_EQ(create.commandObject.type(), ZQAmfValue::Null);
        EXPECT_TRUE(create.args.empty());

        EXPECT_TRUE(table.routeIncoming(peer, reply("_result", lastCreateId(), ++remote)));
        ASSERT_EQ(host.log.size(), 3u);
        EXPECT_EQ(host.log[1].kind, "buffer");
        EXPECT_EQ(host.log[1].streamId, uint32_t(remote));
        EXPECT_EQ(host.log[1].ms, 2500u);
        ASSERT_EQ(host.log[2].kind, "send");
        EXPECT_EQ(host.log[2].streamId, uint32_t(remote));
        ZQAmfCommand p(host.log[2].message);
        EXPECT_EQ(nameOf(host.log[2].message), "play");
        EXPECT_EQ(p.transactionId.type(), ZQAmfValue::Undefined);
        ASSERT_EQ(p.args.size(), 4u);
        EXPECT_STREQ(p.args[0].getString(), "live/cam");
        EXPECT_EQ(p.args[1].toNumber(), -1);
        EXPECT_EQ(p.args[2].toNumber(), 30000);
        EXPECT_EQ(p.args[3].toNumber(), k.mode) << k.reset << k.zero;
    }
}

TEST_F(ProxyTableTest, RemoteMessagesAreRenumberedAndRouted) {
    connect();
    play(3, 7, 1000);
    play(4, 8, 0x200);
    host.log.clear();

    // Media: renumbered, shifted (wrapping) and handed to the instance.
    EXPECT_TRUE(table.routeIncoming(peer, media(9, 7, 500)));
    EXPECT_TRUE(table.routeIncoming(peer, media(8, 8, 0xFFFFFF00u)));
    auto in = host.of("instance");
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].streamId, 3u);
    EXPECT_EQ(in[0].ms, 1500u);
    EXPECT_EQ(in[1].streamId, 4u);
    EXPECT_EQ(in[1].ms, 0x100u);

    // Media on an id no record maps, or on stream 0, or from another peer: dropped.
    host.log.clear();
    ZQRefObjectPtr stranger(new Peer);
    EXPECT_TRUE(table.routeIncoming(peer, media(9, 9, 1)));
    EXPECT_TRUE(table.routeIncoming(peer, media(9, 0, 1)));
    EXPECT_TRUE(table.routeIncoming(stranger, media(9, 7, 1)));
    EXPECT_TRUE(host.log.empty());

    // Statuses: the end ones go to the instance, others to the script, still renumbered.
    struct Case {
        const char* code;
        bool privatePeer;
        bool toInstance;
    } cases[] = {{"NetStream.Play.Stop", false, true},
                 {"netstream.play.reset", false, true},
                 {"NetStream.Play.Start", false, false},
                 {"NetStream.Play.Start", true, true}};
    for (const Case& k : cases) {
        host.log.clear();
        host.privatePeer = k.privatePeer;
        ZQMsgPtr m = status(k.code, 7);
        EXPECT_EQ(table.routeIncoming(peer, m), k.toInstance) << k.code;
        EXPECT_EQ(m->streamId(), 3u);
        EXPECT_EQ(host.of("instance").size(), k.toInstance ? 1u : 0u) << k.code;
    }
    // Commands other than statuses never run on the local stream, even for a private peer.
    host.log.clear();
    host.privatePeer = true;
    ZQAmfCommand command;
    command.setName("deleteStream");
    command.addArg(num(3));
    ZQMsgPtr foreign = command.toMessage();
    foreign->setStreamId(7);
    EXPECT_FALSE(table.routeIncoming(peer, foreign));
    EXPECT_TRUE(host.of("instance").empty());
    host.privatePeer = false;

    // A command on an unmapped id is only for the script.
    host.log.clear();
    EXPECT_FALSE(table.routeIncoming(peer, status("NetStream.Play.Stop", 9)));
    EXPECT_TRUE(host.log.empty());

    // Shared-object messages go to the proxy copies.
    EXPECT_TRUE(table.routeIncoming(peer, makeMessage(19, 0, 4)));
    EXPECT_EQ(host.of("so").size(), 1u);
}

TEST_F(ProxyTableTest, MalformedStatusOnMappedStreamRaises) {
    connect();
    play(3, 7);
    ZQMsgPtr bad = makeMessage(20, 0x02, 3); // a string marker whose length runs past the body
    bad->data()[1] = 0x7F;
    bad->setStreamId(7);
    EXPECT_ANY_THROW(table.routeIncoming(peer, bad));
}

TEST_F(ProxyTableTest, FailedUnknownAndDuplicateReplies) {
    connect();
    ASSERT_TRUE(table.createStream(nc.get(), args(3)));
    double id = lastCreateId();
    host.log.clear();

    EXPECT_FALSE(table.routeIncoming(peer, reply("_result", id + 1, 5)));                 // not ours
    EXPECT_FALSE(table.routeIncoming(peer, reply("_result", 1, 5)));                      // a script call's id
    EXPECT_FALSE(table.routeIncoming(ZQRefObjectPtr(new Peer), reply("_result", id, 5))); // another link
    EXPECT_TRUE(host.log.empty());
    EXPECT_EQ(table.pendingCount(), 1u);

    // An error reply ends the local item and plays nothing.
    EXPECT_TRUE(table.routeIncoming(peer, reply("_error", id, 0)));
    EXPECT_TRUE(host.of("send").empty());
    EXPECT_TRUE(host.of("buffer").empty());
    auto ended = host.of("instance");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].streamId, 3u);
    ZQAmfCommand stop(ended[0].message);
    EXPECT_STREQ(stop.arg(0).object()->get("code").getString(), "NetStream.Play.Stop");
    EXPECT_EQ(table.pendingCount(), 0u);
    EXPECT_EQ(table.streamCount(), 0u);

    // The same reply again is not recognised.
    EXPECT_FALSE(table.routeIncoming(peer, reply("_error", id, 0)));

    // Remote ids that no stream message can carry end the item too.
    for (double bad : {0.0, -4.0, 16777216.0}) {
        host.log.clear();
        ASSERT_TRUE(table.createStream(nc.get(), args(3)));
        EXPECT_TRUE(table.routeIncoming(peer, reply("_result", lastCreateId(), bad)));
        EXPECT_EQ(host.of("send").size(), 1u) << bad; // only the createStream itself
        EXPECT_EQ(host.of("instance").size(), 1u) << bad;
    }
    // A good reply answered twice: the second is unknown.
    play(3, 6);
    EXPECT_FALSE(table.routeIncoming(peer, reply("_result", lastCreateId(), 6)));
    EXPECT_EQ(table.streamCount(), 1u);
}

TEST_F(ProxyTableTest, CloseRemovesEverythingAndEndsLocalStreams) {
    connect();
    play(3, 7);
    ASSERT_TRUE(table.createStream(nc.get(), args(4)));
    double waiting = lastCreateId();
    ZQNetConnectionPtr other(new ZQNetConnection(ZQNetConnectionOwnerPtr(new Owner)));
    EXPECT_TRUE(table.send(other.get(), makeMessage(19, 1, 4)));
    host.log.clear();

    host.watched = nc.get();
    table.removeConnection(nc.get(), peer);
    // The loss is reported after the connection's lock is left: the shared objects take other locks.
    EXPECT_FALSE(host.lockedWhenLost);
    EXPECT_EQ(table.pendingCount(), 0u);
    EXPECT_EQ(table.streamCount(), 0u);
    std::vector<uint32_t> ended;
    for (const Sent& s : host.of("instance"))
        ended.push_back(s.streamId);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<uint32_t>{3, 4}));
    EXPECT_TRUE(host.of("send").empty());
    ASSERT_EQ(host.of("lost").size(), 1u); // the shared-object copies over that link hear of it too
    EXPECT_EQ(host.of("lost")[0].peer, peer.get());

    // Old transaction ids and remote ids mean nothing any more.
    host.log.clear();
    EXPECT_FALSE(table.routeIncoming(peer, reply("_result", waiting, 9)));
    EXPECT_TRUE(table.routeIncoming(peer, media(9, 7, 1)));
    EXPECT_TRUE(host.log.empty());

    // The other connection's queue goes with its own close, and its reconnect starts empty.
    EXPECT_EQ(table.queuedCount(other.get()), 1u);
    table.removeConnection(other.get(), ZQRefObjectPtr());
    EXPECT_EQ(table.queuedCount(other.get()), 0u);

    // The instance's teardown takes queues too, and reports nothing.
    EXPECT_TRUE(table.send(other.get(), makeMessage(19, 1, 4)));
    play(5, 8);
    host.log.clear();
    table.clear();
    EXPECT_EQ(table.queuedCount(other.get()), 0u);
    EXPECT_EQ(table.streamCount(), 0u);
    EXPECT_TRUE(host.log.empty());
}

TEST_F(ProxyTableTest, SetBufferTimeAndDeleteStream) {
    connect();
    ASSERT_TRUE(table.createStream(nc.get(), args(3)));
    double id = lastCreateId();
    host.log.clear();
    // Before the reply there is no remote stream to tell.
    EXPECT_FALSE(table.setBufferTime(peer, 3, 900));
    EXPECT_FALSE(table.deleteStream(nc.get(), 99));
    EXPECT_TRUE(host.log.empty());

    ASSERT_TRUE(table.routeIncoming(peer, reply("_result", id, 7)));
    host.log.clear();
    EXPECT_TRUE(table.setBufferTime(peer, 3, 900));
    EXPECT_FALSE(table.setBufferTime(ZQRefObjectPtr(), 3, 900));
    auto buffers = host.of("buffer");
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].streamId, 7u);
    EXPECT_EQ(buffers[0].ms, 900u);

    host.log.clear();
    EXPECT_TRUE(table.deleteStream(nc.get(), 3));
    auto sent = host.of("send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nameOf(sent[0].message), "deleteStream");
    EXPECT_EQ(sent[0].streamId, 7u);
    EXPECT_EQ(ZQAmfCommand(sent[0].message).arg(0).toNumber(), 7);
    EXPECT_EQ(table.streamCount(), 0u);
    EXPECT_FALSE(table.deleteStream(nc.get(), 3));

    // A stop before the reply cancels the call; the stream its late reply makes is deleted, not played.
    ASSERT_TRUE(table.createStream(nc.get(), args(3)));
    id = lastCreateId();
    EXPECT_TRUE(table.deleteStream(nc.get(), 3));
    EXPECT_EQ(table.pendingCount(), 0u);
    host.log.clear();
    EXPECT_TRUE(table.routeIncoming(peer, reply("_result", id, 12)));
    sent = host.of("send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nameOf(sent[0].message), "deleteStream");
    EXPECT_EQ(sent[0].streamId, 12u);
    EXPECT_TRUE(host.of("buffer").empty());
    EXPECT_EQ(table.streamCount(), 0u);
}

TEST_F(ProxyTableTest, Bounds) {
    // Local ids outside what a stream id can carry are refused.
    EXPECT_FALSE(table.createStream(nc.get(), args(0)));
    EXPECT_FALSE(table.createStream(nc.get(), args(0x1000000)));

    // A connection that never comes up holds a bounded queue.
    for (size_t i = 0; i < ZQStreamProxyTable::kMaxQueuedMessages; ++i)
        ASSERT_TRUE(table.send(nc.get(), makeMessage(18, 0, 4)));
    EXPECT_FALSE(table.send(nc.get(), makeMessage(18, 0, 4)));
    EXPECT_FALSE(table.createStream(nc.get(), args(3)));
    EXPECT_EQ(table.queuedCount(nc.get()), ZQStreamProxyTable::kMaxQueuedMessages);
    table.removeConnection(nc.get(), ZQRefObjectPtr());

    // A peer that never answers holds a bounded number of calls.
    connect();
    for (size_t i = 0; i < ZQStreamProxyTable::kMaxPendingCalls; ++i)
        ASSERT_TRUE(table.createStream(nc.get(), args(3)));
    EXPECT_FALSE(table.createStream(nc.get(), args(3)));
    EXPECT_EQ(table.pendingCount(), ZQStreamProxyTable::kMaxPendingCalls);
}

} // namespace
