#include "sharedobjects/ZQSharedObject.h"

#include <memory>

#include <gtest/gtest.h>

#include "SharedObjectTestSupport.h"
#include "foundation/ZQTime.h"

using namespace sotest;

namespace {

uint64_t g_now = 1000;
uint64_t fakeClock() {
    return g_now;
}

struct FakeClock {
    FakeClock() { setTickSourceForTest(&fakeClock); }
    ~FakeClock() { setTickSourceForTest(nullptr); }
};

ZQSharedObjectPtr makeObject(const char* name, ZQSharedObjStore* store, uint32_t flags = 0) {
    return ZQSharedObjectPtr(new ZQSharedObject(std::make_unique<ZQSharedObjectData>(ZQMBString(name), store, flags)));
}

ZQRefPtr<FakeClient> subscribe(ZQSharedObject& so) {
    ZQRefPtr<FakeClient> client(new FakeClient);
    so.addUse();
    so.addSubscriber(ZQSharedObjectClientPtr(client.get()));
    return client;
}

void update(ZQSharedObject& so, const Body& body, const ZQRefPtr<FakeClient>& from) {
    ZQMsgPtr m = body.message();
    ZQSharedObjectMessage reader(m.get());
    ZQLockGuard guard(so.getData()->mutex());
    ZQSharedObjectData::checkEvents(reader);
    so.msgIn++;
    if (so.getData()->lockCount() > 0)
        so.queueWaiting(m, ZQSharedObjectClientPtr(from.get()));
    else
        so.applyUpdate(reader, ZQSharedObjectClientPtr(from.get()));
}

Body changeOf(const char* object, uint32_t version, const char* slot, double value) {
    Body b(object, version, 0, 7);
    b.named(ZQSOEventRequestChange, slot, amfNumber(value));
    return b;
}

} // namespace

TEST(ZQSharedObject, SubscribersAndUses) {
    ZQSharedObjectPtr so = makeObject("room", nullptr);
    ZQRefPtr<FakeClient> a(new FakeClient);
    for (int i = 0; i < 2; ++i) {
        so->addUse();
        so->addSubscriber(ZQSharedObjectClientPtr(a.get()));
    }
    EXPECT_EQ(so->subscriberCount(), 1u);
    EXPECT_EQ(so->removeSubscriber(a.get(), false), 2u);
    EXPECT_EQ(so->subscriberCount(), 1u);
    so->addUse();
    so->addSubscriber(ZQSharedObjectClientPtr(a.get()));
    // A disconnect drops every use at once.
    EXPECT_EQ(so->removeSubscriber(a.get(), true), 2u);
    EXPECT_EQ(so->subscriberCount(), 0u);
    EXPECT_EQ(so->removeSubscriber(a.get(), true), 0u);
    EXPECT_EQ(so->totalConnects.load(), 3u);
    EXPECT_EQ(so->totalDisconnects.load(), 3u);
    EXPECT_EQ(so->useCount(), 0);

    FakeListener listener;
    so->addUse();
    EXPECT_TRUE(so->addListener(&listener));
    EXPECT_TRUE(so->hasListeners());
    EXPECT_TRUE(so->removeListener(&listener));
    EXPECT_FALSE(so->removeListener(&listener));
    EXPECT_EQ(so->useCount(), 0);
    EXPECT_EQ(so->totalConnects.load() - so->totalDisconnects.load(), 0u);
}

TEST(ZQSharedObject, UpdatesReachEveryoneButTheSender) {
    ZQSharedObjectPtr so = makeObject("room", nullptr);
    ZQRefPtr<FakeClient> a = subscribe(*so), b = subscribe(*so), c = subscribe(*so);
    FakeListener listener;
    so->addUse();
    so->addListener(&listener);

    update(*so, changeOf("room", 0, "x", 1), a);
    ASSERT_EQ(a->received.size(), 1u);
    Decoded answer = decode(a->received[0]);
    EXPECT_EQ(answer.types(), std::vector<uint8_t>{5});
    EXPECT_EQ(answer.version, 1u);
    EXPECT_EQ(answer.reserved, 7u); // copied from the request
    for (FakeClient* other : {b.get(), c.get()}) {
        ASSERT_EQ(other->received.size(), 1u);
        Decoded d = decode(other->received[0]);
        EXPECT_EQ(d.types(), std::vector<uint8_t>{4});
        EXPECT_EQ(d.version, 1u);
        EXPECT_EQ(d.reserved, 0u);
    }
    // One buffer serves every subscriber.
    EXPECT_EQ(b->received[0].get(), c->received[0].get());
    EXPECT_EQ(so->msgOut.load(), 2u);
    ASSERT_EQ(listener.kinds, std::vector<uint16_t>{0});
    EXPECT_EQ(listener.counts, std::vector<uint32_t>{1});

    // A stale change is answered to its sender alone.
    update(*so, changeOf("room", 0, "x", 2), b);
    EXPECT_EQ(decode(b->received.back()).types(), std::vector<uint8_t>{4});
    EXPECT_EQ(a->received.size(), 1u);
    EXPECT_EQ(listener.kinds.size(), 1u);
    EXPECT_EQ(so->getData()->version(), 1u);
    so->removeListener(&listener);
}

TEST(ZQSharedObject, ScriptChangesGoOutAsOneMessage) {
    ZQSharedObjectPtr so = makeObject("s", nullptr);
    ZQSharedObjectData& data = *so->getData();
    Bytes body = slotBody("k", amfNumber(1));
    {
        ZQLockGuard guard(data.mutex());
        data.setProperty(ZQMBString("k"), body.data(), uint32_t(body.size()), so->pending());
        so->flushPending();
    }
    // Nobody is subscribed, and the version still moves.
    EXPECT_EQ(data.version(), 1u);
    EXPECT_EQ(so->pending().length(), 0u);

    ZQRefPtr<FakeClient> a = subscribe(*so);
    FakeListener listener;
    so->addUse();
    so->addListener(&listener);
    {
        ZQLockGuard guard(data.mutex());
        data.lock();
        data.setProperty(ZQMBString("k"), body.data(), uint32_t(body.size()), so->pending());
        data.deleteProperty(ZQMBString("k"), so->pending());
        so->flushPending(); // held back while locked
        EXPECT_TRUE(a->received.empty());
        data.unlock();
        so->processWaiting();
    }
    ASSERT_EQ(a->received.size(), 1u);
    Decoded d = decode(a->received[0]);
    EXPECT_EQ(d.types(), (std::vector<uint8_t>{4, 9}));
    EXPECT_EQ(d.version, 2u);
    // The script does not hear its own changes.
    EXPECT_TRUE(listener.kinds.empty());
    so->removeListener(&listener);
}

TEST(ZQSharedObject, SendReachesEverySubscriber) {
    ZQSharedObjectPtr so = makeObject("s", nullptr);
    ZQRefPtr<FakeClient> a = subscribe(*so), b = subscribe(*so);
    FakeListener listener;
    so->addUse();
    so->addListener(&listener);
    {
        ZQLockGuard guard(so->getData()->mutex());
        so->getData()->setVersion(4);
    }
    Body send("s", 1, 0);
    Bytes payload = amfString("onMessage");
    Bytes arg = amfNumber(3);
    payload.insert(payload.end(), arg.begin(), arg.end());
    send.event(ZQSOEventSend, payload);
    ZQMsgPtr m = send.message();
    so->broadcastSend(nullptr, m, 1);
    ASSERT_EQ(a->received.size(), 1u);
    ASSERT_EQ(b->received.size(), 1u);
    EXPECT_EQ(decode(a->received[0]).version, 4u);
    ASSERT_EQ(listener.kinds, std::vector<uint16_t>{2});
    EXPECT_EQ(listener.records[0], payload);
    so->removeListener(&listener);
}

TEST(ZQSharedObject, LockWatch) {
    FakeClock clock;
    TempStore store;
    ScopedLog log(store.logStreamName());
    ZQSharedObjectPtr so = makeObject("locked", &store);
    ZQRefPtr<FakeClient> a = subscribe(*so), b = subscribe(*so);
    ZQSharedObjectData& data = *so->getData();

    // Without a time-out the lock is only reported.
    g_now = 1000;
    {
        ZQLockGuard guard(data.mutex());
        data.lock();
    }
    g_now += 61000;
    update(*so, changeOf("locked", 0, "x", 1), a);
    EXPECT_TRUE(log->contains("Potential deadlock, shared object (locked) has been locked for 61 sec."));
    EXPECT_EQ(so->waitingCount(), 1u);
    EXPECT_EQ(data.lockCount(), 1);
    EXPECT_TRUE(a->received.empty());

    // With a time-out the lock is broken and what waited runs in order, before later requests.
    store.timeout = 5000;
    g_now += 1000;
    {
        ZQLockGuard guard(data.mutex());
        data.unlock();
        data.lock();
    }
    g_now += 6000;
    update(*so, changeOf("locked", 1, "x", 2), b);
    EXPECT_TRUE(log->contains("Breaking potential deadlock, shared object(locked) lock reset to unlocked."));
    EXPECT_EQ(data.lockCount(), 0);
    EXPECT_EQ(so->waitingCount(), 0u);
    EXPECT_EQ(data.version(), 2u);
    ASSERT_EQ(a->received.size(), 2u);
    EXPECT_EQ(decode(a->received[0]).types(), std::vector<uint8_t>{5});
    EXPECT_EQ(decode(a->received[1]).types(), std::vector<uint8_t>{4});
    EXPECT_EQ(decode(a->received[1]).version, 2u);
    ASSERT_EQ(b->received.size(), 2u);
    EXPECT_EQ(decode(b->received[0]).version, 1u);

    // The next request is applied at once.
    update(*so, changeOf("locked", 2, "y", 3), a);
    EXPECT_EQ(data.version(), 3u);

    // A client that leaves takes its deferred requests with it.
    {
        ZQLockGuard guard(data.mutex());
        data.lock();
    }
    update(*so, changeOf("locked", 3, "z", 1), a);
    EXPECT_EQ(so->waitingCount(), 1u);
    {
        ZQLockGuard guard(data.mutex());
        so->dropWaiting(a.get());
        data.unlock();
        so->processWaiting();
    }
    EXPECT_EQ(so->waitingCount(), 0u);
    EXPECT_EQ(data.version(), 3u);
}
