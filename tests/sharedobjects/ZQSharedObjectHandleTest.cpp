#include "sharedobjects/ZQSharedObjectHandle.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "SharedObjectTestSupport.h"
#include "sharedobjects/ZQSharedObjManager.h"

using namespace sotest;

namespace {

struct Fixture {
    TempStore store;
    ZQSharedObjManager manager{ZQXmlElementPtr(), nullptr, ZQString(store.dir.c_str()),
                               ZQString(u"logs/application/sotest"), nullptr};
    ScopedLog log{ZQString(u"logs/application/sotest")};
    FakeListener listener;

    ZQRefPtr<FakeClient> use(const std::string& name, uint32_t flags = 0) {
        ZQRefPtr<FakeClient> c(new FakeClient);
        Body b(name, 0, flags);
        b.event(ZQSOEventUse);
        manager.handleClientMessage(ZQSharedObjectClientPtr(c.get()), b.message());
        c->received.clear();
        return c;
    }
};

bool setNumber(ZQSharedObjectHandle& h, const std::string& slot, double v) {
    Bytes body = slotBody(slot, amfNumber(v));
    return h.setProperty(ZQMBString(slot.c_str()), body.data(), uint32_t(body.size()));
}

} // namespace

TEST(ZQSharedObjectHandle, PropertiesReachSubscribersAndReadBack) {
    Fixture f;
    auto handle = f.manager.openForScript(ZQMBString("room"), 0, &f.listener);
    ASSERT_TRUE(handle);
    auto client = f.use("room");
    EXPECT_EQ(handle->getResyncDepth(), -1);
    EXPECT_EQ(handle->getVersion(), 0u);

    EXPECT_FALSE(setNumber(*handle, "x", 7));
    ASSERT_EQ(client->received.size(), 1u);
    Decoded d = decode(client->received[0]);
    EXPECT_EQ(d.types(), std::vector<uint8_t>{ZQSOEventChange});
    EXPECT_EQ(d.version, 1u);
    EXPECT_EQ(handle->getVersion(), 1u);

    ZQByteStream out;
    ASSERT_TRUE(handle->getProperty(ZQMBString("x"), out));
    Bytes expected = slotBody("x", amfNumber(7));
    EXPECT_EQ(Bytes(out.data(), out.data() + out.length()), expected);
    EXPECT_FALSE(handle->getProperty(ZQMBString("y"), out));
    EXPECT_EQ(handle->size(), 1);
    std::vector<ZQMBString> names;
    EXPECT_TRUE(handle->getPropertyNames(names));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(std::string(names[0].c_str()), "x");

    // A send reaches subscribers and the script's own listener, with the handle's flags.
    Bytes payload = amfString("hello");
    EXPECT_TRUE(handle->send(payload.data(), uint32_t(payload.size())));
    ASSERT_EQ(client->received.size(), 2u);
    EXPECT_EQ(decode(client->received[1]).types(), std::vector<uint8_t>{ZQSOEventSend});
    ASSERT_FALSE(f.listener.kinds.empty());
    EXPECT_EQ(f.listener.kinds.back(), ZQSharedObjectSyncList::kSend);

    EXPECT_FALSE(handle->deleteProperty(ZQMBString("x")));
    EXPECT_EQ(handle->size(), 0);
    EXPECT_TRUE(handle->clear());
    EXPECT_FALSE(handle->flush()); // volatile: nothing to write
    EXPECT_EQ(handle->getName(), ZQMBString("room"));
}

TEST(ZQSharedObjectHandle, NestedLocksHoldChangesAndRequestsUntilTheLastUnlock) {
    Fixture f;
    auto handle = f.manager.openForScript(ZQMBString("l"), 0, &f.listener);
    auto client = f.use("l");
    EXPECT_EQ(handle->lock(), 1);
    EXPECT_EQ(handle->lock(), 2);
    setNumber(*handle, "a", 1);
    setNumber(*handle, "b", 2);
    Body request("l", 0, 0, 9);
    request.named(ZQSOEventRequestChange, "c", amfNumber(3));
    f.manager.handleClientMessage(ZQSharedObjectClientPtr(client.get()), request.message());
    EXPECT_EQ(handle->unlock(), 1);
    EXPECT_TRUE(client->received.empty());
    EXPECT_EQ(handle->unlock(), 0);
    // The script's two changes in one message with one version step, then the waiting request's answer.
    ASSERT_EQ(client->received.size(), 2u);
    Decoded changes = decode(client->received[0]);
    EXPECT_EQ(changes.types(), (std::vector<uint8_t>{ZQSOEventChange, ZQSOEventChange}));
    EXPECT_EQ(changes.version, 1u);
    Decoded answer = decode(client->received[1]);
    EXPECT_EQ(answer.reserved, 9u);
    EXPECT_EQ(answer.types(), std::vector<uint8_t>{ZQSOEventSuccess});
    EXPECT_EQ(handle->getVersion(), 2u);

    EXPECT_EQ(handle->unlock(), -1);
    EXPECT_TRUE(f.log->contains("l"));
}

TEST(ZQSharedObjectHandle, PersistentFlushWritesTheFileAndClosingReleasesTheObject) {
    Fixture f;
    auto handle = f.manager.openForScript(ZQMBString("p"), kZQSOPersistent, &f.listener);
    ASSERT_TRUE(handle);
    setNumber(*handle, "x", 1);
    EXPECT_TRUE(handle->flush());
    EXPECT_EQ(access(f.store.file("p").c_str(), F_OK), 0);
    handle->setResyncDepth(5);
    EXPECT_EQ(handle->getResyncDepth(), 5);
    EXPECT_TRUE(handle->purge());
    EXPECT_TRUE(f.manager.find(ZQMBString("p"), kZQSOPersistent).get());
    handle.reset();
    EXPECT_FALSE(f.manager.find(ZQMBString("p"), kZQSOPersistent).get());
}

TEST(ZQSharedObjectHandle, GoneObjectsGiveNotFoundResults) {
    Fixture f;
    EXPECT_FALSE(f.manager.openForScript(ZQMBString("bad:name"), 0, &f.listener));
    for (ZQSharedObjManager* manager : {&f.manager, static_cast<ZQSharedObjManager*>(nullptr)}) {
        ZQSharedObjectRef gone(manager, ZQMBString("nothere"), 0, &f.listener);
        ZQByteStream out;
        std::vector<ZQMBString> names;
        Bytes body = slotBody("x", amfNumber(1));
        EXPECT_FALSE(gone.getProperty(ZQMBString("x"), out));
        EXPECT_FALSE(gone.setProperty(ZQMBString("x"), body.data(), uint32_t(body.size())));
        EXPECT_FALSE(gone.deleteProperty(ZQMBString("x")));
        EXPECT_FALSE(gone.send(body.data(), uint32_t(body.size())));
        EXPECT_FALSE(gone.getPropertyNames(names));
        EXPECT_FALSE(gone.purge());
        EXPECT_FALSE(gone.flush());
        EXPECT_EQ(gone.getResyncDepth(), -1);
        gone.setResyncDepth(3);
        EXPECT_EQ(gone.getVersion(), 0u);
        EXPECT_EQ(gone.lock(), -1);
        EXPECT_EQ(gone.unlock(), -1);
        EXPECT_EQ(gone.size(), 0);
        EXPECT_FALSE(gone.clear());
        EXPECT_EQ(gone.getName(), ZQMBString("nothere"));
    }
    EXPECT_FALSE(f.manager.find(ZQMBString("nothere"), 0).get());
}

TEST(ZQSharedObjectHandle, ScriptAndClientsChangeOneObjectAtOnce) {
    Fixture f;
    auto handle = f.manager.openForScript(ZQMBString("busy"), 0, &f.listener);
    auto client = f.use("busy");
    constexpr int kRounds = 300;
    std::thread script([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (i % 10 == 0)
                handle->lock();
            setNumber(*handle, "s", i);
            if (i % 10 == 9)
                handle->unlock();
        }
    });
    // While the script holds the lock the client's requests wait, and a client past the bound of waiting
    // requests is dropped as a flood: stay below it, however long the script's thread is kept off the processor.
    constexpr int kClientRounds = int(ZQSharedObject::kMaxWaitingPerClient) - 1;
    std::thread clients([&] {
        ZQRefPtr<FakeClient> other(new FakeClient);
        for (int i = 0; i < kClientRounds; ++i) {
            Body b("busy", 0xFFFFFFF0u, 0, 1);
            b.named(ZQSOEventRequestChange, "c" + std::to_string(i % 7), amfNumber(i));
            f.manager.handleClientMessage(ZQSharedObjectClientPtr(other.get()), b.message());
        }
    });
    script.join();
    clients.join();
    EXPECT_EQ(handle->size(), 8);
    ZQByteStream out;
    ASSERT_TRUE(handle->getProperty(ZQMBString("s"), out));
    Bytes expected = slotBody("s", amfNumber(kRounds - 1));
    EXPECT_EQ(Bytes(out.data(), out.data() + out.length()), expected);
}
