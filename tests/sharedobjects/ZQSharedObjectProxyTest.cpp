#include "sharedobjects/ZQSharedObjManager.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "SharedObjectTestSupport.h"
#include "foundation/ZQException.h"
#include "net/ZQAmfCommand.h"
#include "sharedobjects/ZQSharedObjectRemoteLink.h"

using namespace sotest;

namespace {

// The outbound connection to the owner: records what the proxy sends.
class FakeChannel : public ZQSharedObjectOwnerChannel {
public:
    explicit FakeChannel(const char* uri) : uri_(uri), client_(new ZQRefObject) {}
    // Called with none of the shared objects' locks held, from any thread.
    bool send(const ZQMsgPtr& message) override {
        std::lock_guard<std::mutex> guard(mutex);
        sent.push_back(message);
        return true;
    }
    bool isConnected() override { return connected; }
    ZQMBString uri() override { return ZQMBString(uri_.c_str()); }
    ZQRefObjectPtr peer() override { return client_; }

    std::mutex mutex;
    std::vector<ZQMsgPtr> sent;
    bool connected = true;
    std::string uri_;
    ZQRefObjectPtr client_;
};

class ProxyListener : public FakeListener {
public:
    ZQSharedObjectOwnerChannelPtr ownerChannel() override { return channel; }
    ZQSharedObjectOwnerChannelPtr channel;
};

struct Fixture {
    TempStore store;
    ZQSharedObjManager manager{ZQXmlElementPtr(), nullptr, ZQString(store.dir.c_str()),
                               ZQString(u"logs/application/sotest"), nullptr};
    ScopedLog log{ZQString(u"logs/application/sotest")};
    ZQRefPtr<FakeChannel> owner{new FakeChannel("rtmp://owner/app")};
    ProxyListener listener;
    std::unique_ptr<ZQSharedObjectHandle> handle;

    Fixture() {
        listener.channel = ZQSharedObjectOwnerChannelPtr(owner.get());
        handle = manager.openForScript(ZQMBString("room"), 0, &listener);
    }
    ZQRefPtr<FakeClient> client() { return ZQRefPtr<FakeClient>(new FakeClient); }
    void send(const ZQRefPtr<FakeClient>& from, const Body& body) {
        manager.handleClientMessage(ZQSharedObjectClientPtr(from.get()), body.message());
    }
    void use(const ZQRefPtr<FakeClient>& from) {
        Body b("room", 0, 0);
        b.event(ZQSOEventUse);
        send(from, b);
    }
    bool fromOwner(const Body& body) { return manager.handleRemoteMessage(owner->peer(), body.message()); }
    // The owner's use success holding slot x = 1 at version 4.
    void sync() {
        Body b("room", 4, kZQSOServerCopy);
        b.event(ZQSOEventUseSuccess).named(ZQSOEventChange, "x", amfNumber(1));
        ASSERT_TRUE(fromOwner(b));
    }
    Bytes property(const std::string& name) {
        ZQByteStream out;
        handle->getProperty(ZQMBString(name.c_str()), out);
        return Bytes(out.data(), out.data() + out.length());
    }
};

// A status event's payload: code, then level.
Bytes statusPayload(const std::string& code, const std::string& level) {
    Bytes payload;
    putU16(payload, uint32_t(code.size()));
    putText(payload, code);
    putU16(payload, uint32_t(level.size()));
    putText(payload, level);
    return payload;
}

// A kind-1 record read as the script reads it, a command message: "level/code" of its information object,
// or what went wrong.
std::string statusOf(const Bytes& record) {
    ZQMsgPtr message = ZQMsgPtr::adopt(newMsgBuffer());
    message->resize(0);
    message->append(record.data(), uint32_t(record.size()));
    message->setType(20);
    try {
        ZQAmfCommand command(message);
        if (command.name.type() != ZQAmfValue::String || std::string(command.name.getString()) != "_result")
            return "not a _result";
        const ZQAmfValue& info = command.arg(0);
        if (!info.isObjectLike() || !info.object())
            return "no information object";
        return std::string(info.object()->get("level").getString()) + "/" + info.object()->get("code").getString();
    } catch (const ZQBreakConnection&) {
        return "does not read";
    }
}

} // namespace

TEST(ZQSharedObjectProxy, AnOwnersStatusReachesTheListenersAsACommandAndTheSubscribersAsReceived) {
    Fixture f;
    f.sync();
    auto a = f.client();
    f.use(a);
    a->received.clear();
    size_t heard = f.listener.kinds.size();

    Body refused("room", 4, kZQSOServerCopy);
    refused.event(ZQSOEventStatus, statusPayload("SharedObject.NoWriteAccess", "error"));
    ASSERT_TRUE(f.fromOwner(refused));
    ASSERT_EQ(f.listener.kinds.size(), heard + 1);
    EXPECT_EQ(f.listener.kinds.back(), ZQSharedObjectSyncList::kStatus);
    EXPECT_EQ(f.listener.counts.back(), 1u);
    EXPECT_EQ(statusOf(f.listener.records.back()), "error/SharedObject.NoWriteAccess");
    ASSERT_EQ(a->received.size(), 1u);
    EXPECT_EQ(Bytes(a->received[0]->data(), a->received[0]->data() + a->received[0]->length()), refused.bytes);

    // Strings that run past the payload give the listeners nothing to read.
    for (Bytes payload : {Bytes{0, 40, 'x'}, Bytes{0}, [] {
                              Bytes cut = statusPayload("SharedObject.NoWriteAccess", "error");
                              cut.pop_back();
                              return cut;
                          }()}) {
        Body broken("room", 4, kZQSOServerCopy);
        broken.event(ZQSOEventStatus, payload);
        f.fromOwner(broken);
    }
    EXPECT_EQ(f.listener.kinds.size(), heard + 1);
}

TEST(ZQSharedObjectProxy, OpenAsksTheOwnerAndWaitingUsesAreAnsweredAtSync) {
    Fixture f;
    ASSERT_TRUE(f.handle);
    ASSERT_EQ(f.owner->sent.size(), 1u);
    Decoded use = decode(f.owner->sent[0]);
    EXPECT_EQ(use.types(), std::vector<uint8_t>{ZQSOEventUse});
    EXPECT_EQ(use.flags & kZQSOServerCopy, kZQSOServerCopy);
    EXPECT_EQ(use.version, 0u);
    EXPECT_EQ(f.handle->lock(), -1);

    auto a = f.client();
    f.use(a);
    EXPECT_TRUE(a->received.empty());
    // Only the linked connection's client speaks for the object.
    Body foreign("room", 9, kZQSOServerCopy);
    foreign.event(ZQSOEventUseSuccess);
    EXPECT_FALSE(f.manager.handleRemoteMessage(ZQRefObjectPtr(new ZQRefObject), foreign.message()));
    EXPECT_TRUE(a->received.empty());

    f.sync();
    ASSERT_EQ(a->received.size(), 1u);
    Decoded answer = decode(a->received[0]);
    EXPECT_EQ(answer.version, 4u);
    ASSERT_FALSE(answer.events.empty());
    EXPECT_EQ(answer.events[0].type, ZQSOEventUseSuccess);
    EXPECT_EQ(f.property("x"), slotBody("x", amfNumber(1)));
    ASSERT_FALSE(f.listener.kinds.empty());
    EXPECT_EQ(f.listener.kinds[0], ZQSharedObjectSyncList::kSync);
}

TEST(ZQSharedObjectProxy, AClientsChangeIsDecidedByTheOwner) {
    Fixture f;
    f.sync();
    auto a = f.client(), b = f.client();
    f.use(a);
    f.use(b);
    a->received.clear();
    b->received.clear();
    f.owner->sent.clear();

    Body change("room", 4, 0, 77);
    change.named(ZQSOEventRequestChange, "x", amfNumber(2));
    f.send(a, change);
    ASSERT_EQ(f.owner->sent.size(), 1u);
    Decoded forwarded = decode(f.owner->sent[0]);
    EXPECT_EQ(forwarded.types(), std::vector<uint8_t>{ZQSOEventRequestChange});
    EXPECT_EQ(forwarded.flags & kZQSOServerCopy, kZQSOServerCopy);
    uint32_t number = forwarded.reserved;
    EXPECT_NE(number, 0u);
    // The copy waits for the owner's answer.
    EXPECT_EQ(f.property("x"), slotBody("x", amfNumber(1)));

    Body accepted("room", 5, kZQSOServerCopy, number);
    accepted.named(ZQSOEventChangeAccepted, "x", amfNumber(2));
    ASSERT_TRUE(f.fromOwner(accepted));
    ASSERT_EQ(a->received.size(), 1u);
    Decoded answer = decode(a->received[0]);
    EXPECT_EQ(answer.reserved, 77u);
    EXPECT_EQ(answer.flags & kZQSOServerCopy, 0u);
    EXPECT_EQ(answer.types(), std::vector<uint8_t>{ZQSOEventSuccess});
    ASSERT_EQ(b->received.size(), 1u);
    EXPECT_EQ(decode(b->received[0]).types(), std::vector<uint8_t>{ZQSOEventChange});
    EXPECT_EQ(decode(b->received[0]).version, 5u);
    EXPECT_EQ(f.property("x"), slotBody("x", amfNumber(2)));
    EXPECT_EQ(f.listener.kinds.back(), ZQSharedObjectSyncList::kSync);

    // A stale request is answered from the copy, without the owner.
    f.owner->sent.clear();
    Body stale("room", 1, 0, 5);
    stale.named(ZQSOEventRequestChange, "x", amfNumber(9));
    f.send(b, stale);
    EXPECT_TRUE(f.owner->sent.empty());
    ASSERT_EQ(b->received.size(), 2u);
    EXPECT_EQ(decode(b->received[1]).types(), std::vector<uint8_t>{ZQSOEventChange});

    // A send stays with the local users.
    Body sendBody("room", 0, 0);
    sendBody.event(ZQSOEventSend, amfString("hi"));
    f.send(a, sendBody);
    EXPECT_TRUE(f.owner->sent.empty());
    EXPECT_EQ(decode(b->received.back()).types(), std::vector<uint8_t>{ZQSOEventSend});
}

TEST(ZQSharedObjectProxy, RefusedClearsStayLocalAndReleasesAreSplitFromRequests) {
    Fixture f;
    f.sync();
    auto reader = f.client();
    f.use(reader);
    reader->mayWrite = false;
    f.owner->sent.clear();
    Body clear("room", 4, 0, 1);
    clear.event(ZQSOEventRequestClear);
    f.send(reader, clear);
    EXPECT_TRUE(f.owner->sent.empty());
    EXPECT_EQ(decode(reader->received.back()).events.at(0).type, ZQSOEventStatus);

    auto writer = f.client();
    f.use(writer);
    f.use(writer);
    Body mixed("room", 4, 0, 2);
    mixed.event(ZQSOEventRelease).named(ZQSOEventRequestChange, "y", amfNumber(3));
    f.send(writer, mixed);
    ASSERT_EQ(f.owner->sent.size(), 1u);
    EXPECT_EQ(decode(f.owner->sent[0]).types(), std::vector<uint8_t>{ZQSOEventRequestChange});
}

TEST(ZQSharedObjectProxy, ScriptChangesGoToTheOwnerAndTheCopyWaitsForItsAnswer) {
    Fixture f;
    Bytes body = slotBody("s", amfNumber(5));
    // Before the sync the script's change is held, not lost.
    f.handle->setProperty(ZQMBString("s"), body.data(), uint32_t(body.size()));
    EXPECT_EQ(f.owner->sent.size(), 1u);
    f.sync();
    ASSERT_EQ(f.owner->sent.size(), 2u);
    Decoded request = decode(f.owner->sent[1]);
    EXPECT_EQ(request.types(), std::vector<uint8_t>{ZQSOEventRequestChange});
    EXPECT_EQ(request.reserved, 0u);
    EXPECT_TRUE(f.property("s").empty());
}

TEST(ZQSharedObjectProxy, ReopeningOverAnotherConnectionMovesTheCopy) {
    Fixture f;
    f.sync();
    auto a = f.client();
    f.use(a);
    a->received.clear();

    // The same URI over a connected connection changes nothing.
    ProxyListener same;
    same.channel = ZQSharedObjectOwnerChannelPtr(new FakeChannel("RTMP://owner/app"));
    auto sameHandle = f.manager.openForScript(ZQMBString("room"), 0, &same);
    EXPECT_EQ(f.owner->sent.size(), 1u);
    EXPECT_TRUE(a->received.empty());

    ZQRefPtr<FakeChannel> other(new FakeChannel("rtmp://other/app"));
    ProxyListener moved;
    moved.channel = ZQSharedObjectOwnerChannelPtr(other.get());
    auto movedHandle = f.manager.openForScript(ZQMBString("room"), 0, &moved);
    ASSERT_EQ(f.owner->sent.size(), 2u);
    EXPECT_EQ(decode(f.owner->sent[1]).types(), std::vector<uint8_t>{ZQSOEventRelease});
    ASSERT_EQ(other->sent.size(), 1u);
    EXPECT_EQ(decode(other->sent[0]).types(), std::vector<uint8_t>{ZQSOEventUse});
    EXPECT_EQ(decode(other->sent[0]).version, 0u);
    ASSERT_EQ(a->received.size(), 1u);
    EXPECT_EQ(decode(a->received[0]).types(), std::vector<uint8_t>{ZQSOEventClear});
    EXPECT_TRUE(f.property("x").empty());
    // The old owner no longer speaks for the object.
    Body late("room", 8, kZQSOServerCopy);
    late.named(ZQSOEventChange, "x", amfNumber(8));
    EXPECT_FALSE(f.fromOwner(late));
}

TEST(ZQSharedObjectProxy, LosingTheOwnerIsReportedAndTheLastHandleReleasesIt) {
    Fixture f;
    f.sync();
    auto a = f.client();
    f.use(a);
    a->received.clear();
    Body change("room", 4, 0, 1);
    change.named(ZQSOEventRequestChange, "x", amfNumber(2));
    f.send(a, change);

    EXPECT_EQ(f.manager.handleOwnerLost(f.owner->peer()), 1);
    ASSERT_EQ(a->received.size(), 1u);
    EXPECT_EQ(decode(a->received[0]).types(), std::vector<uint8_t>{ZQSOEventStatus});
    EXPECT_EQ(f.listener.kinds.back(), ZQSharedObjectSyncList::kStatus);
    EXPECT_EQ(statusOf(f.listener.records.back()), "error/SharedObject.UnknownError");
    EXPECT_EQ(f.manager.handleOwnerLost(ZQRefObjectPtr(new ZQRefObject)), 0);

    // The owner's answer to a request of the lost link is not applied.
    Body accepted("room", 5, kZQSOServerCopy, 1);
    accepted.named(ZQSOEventChangeAccepted, "x", amfNumber(2));
    f.fromOwner(accepted);
    EXPECT_EQ(f.property("x"), slotBody("x", amfNumber(1)));

    // The script opening the object again over the reconnected connection asks the owner anew.
    f.owner->sent.clear();
    ProxyListener again;
    again.channel = ZQSharedObjectOwnerChannelPtr(f.owner.get());
    auto reopened = f.manager.openForScript(ZQMBString("room"), 0, &again);
    ASSERT_EQ(f.owner->sent.size(), 2u);
    EXPECT_EQ(decode(f.owner->sent[1]).types(), std::vector<uint8_t>{ZQSOEventUse});
    reopened.reset();

    f.owner->sent.clear();
    f.manager.removeClient(a.get());
    f.handle.reset();
    ASSERT_EQ(f.owner->sent.size(), 1u);
    EXPECT_EQ(decode(f.owner->sent[0]).types(), std::vector<uint8_t>{ZQSOEventRelease});
    EXPECT_FALSE(f.manager.find(ZQMBString("room"), 0).get());
}

TEST(ZQSharedObjectProxy, OwnerUpdatesLocalRequestsAndScriptChangesAtOnce) {
    Fixture f;
    f.sync();
    auto a = f.client();
    f.use(a);
    constexpr int kRounds = 300;
    std::thread owner([&] {
        for (int i = 0; i < kRounds; ++i) {
            Body b("room", 5 + i, kZQSOServerCopy);
            b.named(ZQSOEventChange, "o", amfNumber(i));
            f.fromOwner(b);
        }
    });
    std::thread client([&] {
        for (int i = 0; i < kRounds; ++i) {
            Body b("room", 0xFFFFFFF0u, 0, 1);
            b.named(ZQSOEventRequestChange, "c", amfNumber(i));
            f.send(a, b);
        }
    });
    std::thread script([&] {
        for (int i = 0; i < kRounds; ++i) {
            Bytes body = slotBody("s", amfNumber(i));
            f.handle->setProperty(ZQMBString("s"), body.data(), uint32_t(body.size()));
        }
    });
    owner.join();
    client.join();
    script.join();
    EXPECT_EQ(f.property("o"), slotBody("o", amfNumber(kRounds - 1)));
    EXPECT_EQ(f.handle->getVersion(), uint32_t(5 + kRounds - 1));
    // Every client request and script change went to the owner: the use, then 2 x kRounds requests.
    std::lock_guard<std::mutex> guard(f.owner->mutex);
    EXPECT_EQ(f.owner->sent.size(), size_t(1 + 2 * kRounds));
}

// On a copy the owner decides on the script's change too; once it accepts, every script object of the copy
// hears "success" for the slot and the copy's clients receive the change.
TEST(ZQSharedObjectProxy, AScriptChangeTheOwnerAcceptsReachesEveryScriptObjectAsSuccess) {
    Fixture f;
    f.sync();
    ProxyListener second;
    second.channel = ZQSharedObjectOwnerChannelPtr(f.owner.get());
    auto secondHandle = f.manager.openForScript(ZQMBString("room"), 0, &second);
    auto a = f.client();
    f.use(a);
    a->received.clear();
    f.listener.kinds.clear();
    f.listener.counts.clear();
    f.listener.records.clear();
    f.owner->sent.clear();

    Bytes body = slotBody("s", amfNumber(5));
    f.handle->setProperty(ZQMBString("s"), body.data(), uint32_t(body.size()));
    ASSERT_EQ(f.owner->sent.size(), 1u);
    EXPECT_EQ(decode(f.owner->sent[0]).reserved, 0u);
    EXPECT_TRUE(f.listener.kinds.empty());
    EXPECT_TRUE(second.kinds.empty());
    EXPECT_TRUE(a->received.empty());

    Body accepted("room", 5, kZQSOServerCopy, 0);
    accepted.named(ZQSOEventChangeAccepted, "s", amfNumber(5));
    ASSERT_TRUE(f.fromOwner(accepted));
    ZQSharedObjectSyncList success;
    success.addSuccess(ZQMBString("s"));
    Bytes expected(success.records().data(), success.records().data() + success.records().length());
    for (FakeListener* listener : {static_cast<FakeListener*>(&f.listener), static_cast<FakeListener*>(&second)}) {
        ASSERT_EQ(listener->kinds, std::vector<uint16_t>{ZQSharedObjectSyncList::kSync});
        EXPECT_EQ(listener->counts, std::vector<uint32_t>{1});
        EXPECT_EQ(listener->records[0], expected);
    }
    ASSERT_EQ(a->received.size(), 1u);
    EXPECT_EQ(decode(a->received[0]).types(), std::vector<uint8_t>{ZQSOEventChange});
    EXPECT_EQ(decode(a->received[0]).version, 5u);
    EXPECT_EQ(f.property("s"), body);
    secondHandle.reset();
}
