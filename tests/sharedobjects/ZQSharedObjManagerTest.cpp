#include "sharedobjects/ZQSharedObjManager.h"

#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SharedObjectTestSupport.h"
#include "foundation/ZQException.h"

using namespace sotest;

namespace {

class CountingLimits : public ZQSharedObjectLimits {
public:
    int32_t getMaxSharedObjects() override { return max; }
    int32_t getSharedObjectCount() override { return count; }
    void addSharedObject() override { ++count; }
    void removeSharedObjects(int32_t n) override { count -= n; }
    int32_t max = -1;
    int32_t count = 0;
};

ZQXmlElementPtr configWith(const char16_t* lockTimeout) {
    ZQXmlElementPtr config(new ZQXmlElement(ZQString(u"SharedObjManager")));
    if (lockTimeout) {
        ZQXmlElement* child = new ZQXmlElement(ZQString(u"LockTimeout"));
        child->setText(ZQString(lockTimeout));
        config->addChild(child);
    }
    return config;
}

struct Fixture {
    TempStore store;
    CountingLimits limits;
    ZQSharedObjManager manager{ZQXmlElementPtr(), nullptr, ZQString(store.dir.c_str()),
                               ZQString(u"logs/application/sotest"), &limits};
    ScopedLog log{ZQString(u"logs/application/sotest")};

    ZQRefPtr<FakeClient> client() { return ZQRefPtr<FakeClient>(new FakeClient); }
    void send(const ZQRefPtr<FakeClient>& from, const Body& body) {
        manager.handleClientMessage(ZQSharedObjectClientPtr(from.get()), body.message());
    }
    void use(const ZQRefPtr<FakeClient>& from, const std::string& name, uint32_t flags = 0, uint32_t held = 0) {
        Body b(name, held, flags);
        b.event(ZQSOEventUse);
        send(from, b);
    }
};

std::string statusCode(const Decoded& d, size_t i = 0) {
    const Bytes& p = d.events.at(i).payload;
    size_t n = (p[0] << 8) | p[1];
    return std::string(p.begin() + 2, p.begin() + 2 + n);
}

Body changeOf(const std::string& name, uint32_t version, const std::string& slot, double v, uint32_t flags = 0) {
    Body b(name, version, flags, 3);
    b.named(ZQSOEventRequestChange, slot, amfNumber(v));
    return b;
}

} // namespace

TEST(ZQSharedObjManager, UseAnswersAndNamespaces) {
    Fixture f;
    auto a = f.client();
    f.use(a, "room", 0);
    f.use(a, "room", kZQSOPersistent);
    ASSERT_EQ(a->received.size(), 2u);
    Decoded first = decode(a->received[0]);
    EXPECT_EQ(first.types(), (std::vector<uint8_t>{11, 8}));
    EXPECT_EQ(decode(a->received[1]).types(), std::vector<uint8_t>{11});

    std::vector<ZQMBString> names;
    EXPECT_EQ(f.manager.getNames(names, 0), 1);
    EXPECT_EQ(f.manager.getNames(names, kZQSOPersistent), 1);
    EXPECT_EQ(f.limits.count, 2);
    ZQSharedObjectPtr v = f.manager.find(ZQMBString("room"), 0);
    ZQSharedObjectPtr p = f.manager.find(ZQMBString("room"), kZQSOPersistent);
    ASSERT_TRUE(v.get() && p.get());
    EXPECT_NE(v.get(), p.get());

    // Refusals, each with version 0.
    struct Case {
        const char* what;
        std::string name;
        bool mayRead, mayWrite;
        const char* code;
        const char* logged;
    };
    const Case cases[] = {
        {"no write access for a new object", "fresh", true, false, "SharedObject.ObjectCreationFailed",
         "Write access denied for shared object fresh."},
        {"no read access", "room", false, true, "SharedObject.NoReadAccess",
         "Read access denied for shared object room."},
        {"empty name", "", true, true, "SharedObject.InvalidName", "Invalid shared object name"},
        {"a step that climbs", "x/../y", true, true, "SharedObject.InvalidName",
         "Invalid shared object name (x/../y)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = f.client();
        b->mayRead = c.mayRead;
        b->mayWrite = c.mayWrite;
        f.use(b, c.name);
        ASSERT_EQ(b->received.size(), 1u);
        Decoded d = decode(b->received[0]);
        EXPECT_EQ(d.version, 0u);
        ASSERT_EQ(d.types(), std::vector<uint8_t>{7});
        EXPECT_EQ(statusCode(d), c.code);
        EXPECT_TRUE(f.log->contains(c.logged));
    }
    // A use refused for reading counted nothing on the object.
    EXPECT_EQ(v->useCount(), 1);
    EXPECT_FALSE(f.manager.find(ZQMBString("fresh"), 0).get());
}

TEST(ZQSharedObjManager, ObjectLimit) {
    Fixture f;
    f.limits.max = 3;
    auto a = f.client();
    for (const char* name : {"a", "b", "c", "d"})
        f.use(a, name);
    EXPECT_EQ(statusCode(decode(a->received[3])), "SharedObject.ObjectCreationFailed");
    EXPECT_TRUE(f.log->contains("Resource limit violation.  Unable to create shared object : d."));
    auto b = f.client();
    f.use(b, "a");
    EXPECT_EQ(decode(b->received[0]).types()[0], 11);
}

TEST(ZQSharedObjManager, UpdateMessages) {
    Fixture f;
    auto a = f.client(), b = f.client();
    f.use(a, "o");
    f.use(b, "o");
    a->received.clear();
    b->received.clear();

    // A change next to an event a client may not send.
    Body mixed = changeOf("o", 0, "x", 1);
    Bytes body = slotBody("x", amfNumber(1));
    mixed.event(ZQSOEventChange, Bytes(body.begin() + 4, body.end()));
    f.send(a, mixed);
    Decoded answer = decode(a->received.at(0));
    EXPECT_EQ(answer.types(), (std::vector<uint8_t>{5, 7}));
    EXPECT_EQ(statusCode(answer, 1), "SharedObject.UnknownEventType");
    EXPECT_EQ(answer.reserved, 3u);
    EXPECT_EQ(decode(b->received.at(0)).types(), std::vector<uint8_t>{4});

    // Two changes in one message: one version step.
    Body two("o", 1, 0);
    two.named(ZQSOEventRequestChange, "y", amfNumber(2)).named(ZQSOEventRequestChange, "z", amfNumber(3));
    f.send(b, two);
    EXPECT_EQ(f.manager.find(ZQMBString("o"), 0)->getData()->version(), 2u);
    EXPECT_EQ(decode(a->received.back()).version, 2u);

    // Without write access nothing changes.
    auto reader = f.client();
    reader->mayWrite = false;
    f.use(reader, "o");
    f.send(reader, changeOf("o", 2, "x", 9));
    Decoded refused = decode(reader->received.back());
    EXPECT_EQ(statusCode(refused), "SharedObject.NoWriteAccess");
    EXPECT_EQ(f.manager.find(ZQMBString("o"), 0)->getData()->version(), 2u);

    // An unknown object.
    f.send(a, changeOf("nothing", 0, "x", 1));
    EXPECT_EQ(statusCode(decode(a->received.back())), "SharedObject.NoObjectFound");
    Body emptyName("", 0, 0);
    emptyName.event(ZQSOEventRelease);
    f.send(a, emptyName);
    EXPECT_EQ(statusCode(decode(a->received.back())), "SharedObject.NoObjectFound");

    // A malformed message is refused whole.
    Body bad = changeOf("o", 2, "w", 1);
    bad.named(ZQSOEventRequestChange, "v", {0x7F});
    EXPECT_THROW(f.send(a, bad), ZQBreakConnection);
    EXPECT_EQ(f.manager.find(ZQMBString("o"), 0)->getData()->slots().count(ZQMBString("w")), 0u);

    // Releases: the last one removes the object.
    Body release("o", 2, 0);
    release.event(ZQSOEventRelease);
    f.send(a, release);
    f.send(reader, release);
    EXPECT_TRUE(f.manager.find(ZQMBString("o"), 0).get());
    Body changeThenRelease = changeOf("o", 2, "q", 1);
    changeThenRelease.event(ZQSOEventRelease);
    f.send(b, changeThenRelease);
    EXPECT_FALSE(f.manager.find(ZQMBString("o"), 0).get());
    EXPECT_EQ(f.limits.count, 0);
}

TEST(ZQSharedObjManager, SendIsRelayedToEveryone) {
    Fixture f;
    auto a = f.client(), b = f.client();
    f.use(a, "chat");
    f.use(b, "chat");
    a->received.clear();
    b->received.clear();
    Body send("chat", 0, 0);
    Bytes payload = amfString("onMsg");
    send.event(ZQSOEventSend, payload).named(ZQSOEventChange, "x", amfNumber(1)).event(ZQSOEventClear);
    f.send(a, send);
    ASSERT_EQ(a->received.size(), 1u);
    ASSERT_EQ(b->received.size(), 1u);
    Decoded d = decode(b->received[0]);
    EXPECT_EQ(d.types(), std::vector<uint8_t>{6});
    EXPECT_EQ(d.events[0].payload, payload);

    auto mute = f.client();
    mute->mayWrite = false;
    f.use(mute, "chat");
    f.send(mute, send);
    EXPECT_EQ(statusCode(decode(mute->received.back())), "SharedObject.NoWriteAccess");
    EXPECT_EQ(b->received.size(), 1u);
    // A send for an object nobody holds is dropped.
    Body lost("none", 0, 0);
    lost.event(ZQSOEventSend, payload);
    f.send(a, lost);
    EXPECT_EQ(a->received.size(), 1u);
}

TEST(ZQSharedObjManager, RequestsWaitForTheScriptLock) {
    Fixture f;
    auto a = f.client(), b = f.client();
    f.use(a, "l");
    f.use(b, "l");
    a->received.clear();
    b->received.clear();
    ZQSharedObjectPtr so = f.manager.find(ZQMBString("l"), 0);
    {
        ZQLockGuard guard(so->getData()->mutex());
        so->getData()->lock();
    }
    f.send(a, changeOf("l", 0, "x", 1));
    EXPECT_TRUE(a->received.empty());
    EXPECT_EQ(so->waitingCount(), 1u);
    {
        ZQLockGuard guard(so->getData()->mutex());
        so->getData()->unlock();
        so->processWaiting();
    }
    ASSERT_EQ(a->received.size(), 1u);
    EXPECT_EQ(decode(a->received[0]).types(), std::vector<uint8_t>{5});
    EXPECT_EQ(decode(a->received[0]).reserved, 3u);
    EXPECT_EQ(decode(b->received.at(0)).types(), std::vector<uint8_t>{4});
}

TEST(ZQSharedObjManager, AClientFloodingALockedObjectIsDropped) {
    Fixture f;
    auto a = f.client(), b = f.client();
    f.use(a, "l");
    f.use(b, "l");
    ZQSharedObjectPtr so = f.manager.find(ZQMBString("l"), 0);
    {
        ZQLockGuard guard(so->getData()->mutex());
        so->getData()->lock();
    }
    for (size_t i = 0; i < ZQSharedObject::kMaxWaitingPerClient; ++i)
        f.send(a, changeOf("l", 0, "x", double(i)));
    EXPECT_THROW(f.send(a, changeOf("l", 0, "x", -1)), ZQBreakConnection);
    // Others still wait their turn, and the dropped client's requests go with it.
    f.send(b, changeOf("l", 0, "y", 1));
    EXPECT_EQ(so->waitingCount(), ZQSharedObject::kMaxWaitingPerClient + 1);
    f.manager.removeClient(a.get());
    EXPECT_EQ(so->waitingCount(), 1u);
}

TEST(ZQSharedObjManager, ClientsLeaveAndObjectsAreWritten) {
    Fixture f;
    auto a = f.client();
    f.use(a, "keep", kZQSOPersistent);
    f.use(a, "keep", kZQSOPersistent);
    f.send(a, changeOf("keep", 0, "x", 1, kZQSOPersistent));
    f.manager.flushPersistent();
    struct stat st;
    EXPECT_EQ(::stat(f.store.file("keep").c_str(), &st), 0);
    f.send(a, changeOf("keep", 1, "y", 2, kZQSOPersistent));
    // Someone still holds the old object when its last user leaves.
    ZQSharedObjectPtr so = f.manager.find(ZQMBString("keep"), kZQSOPersistent);
    f.manager.removeClient(a.get());
    EXPECT_EQ(so->totalDisconnects.load(), 2u);
    EXPECT_FALSE(f.manager.find(ZQMBString("keep"), kZQSOPersistent).get());

    // The next use finds both stored slots.
    auto b = f.client();
    f.use(b, "keep", kZQSOPersistent);
    Decoded d = decode(b->received.at(0));
    EXPECT_EQ(d.types(), (std::vector<uint8_t>{11, 4, 4}));
    EXPECT_EQ(d.version, 2u);
}

TEST(ZQSharedObjManager, LockTimeoutSetting) {
    struct Case {
        const char16_t* text;
        int32_t ms;
    };
    const Case cases[] = {{u"30", 30000}, {u"-1", -1}, {u"", -1}, {nullptr, -1}, {u"-5", -1}, {u"99999999", INT32_MAX}};
    for (const Case& c : cases) {
        ZQSharedObjManager m(configWith(c.text), nullptr, ZQString(u"/tmp"), ZQString(u"x"), nullptr);
        EXPECT_EQ(m.lockTimeout(), c.ms);
    }
}

TEST(ZQSharedObjManager, ClearSharedObjects) {
    Fixture f;
    auto touch = [](const std::string& path) { std::ofstream(path) << "x"; };
    const std::string& root = f.store.dir;
    char outsideTemplate[] = "/tmp/qso-outside-XXXXXX";
    std::string outside = mkdtemp(outsideTemplate);
    touch(outside + "/x.qso");
    ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/sub/deep").c_str(), 0700), 0);
    touch(root + "/sub/b.qso");
    touch(root + "/sub/deep/c.qso");
    touch(root + "/sub/keep.txt");
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);

    auto a = f.client();
    f.use(a, "loaded", kZQSOPersistent);
    f.send(a, changeOf("loaded", 0, "x", 1, kZQSOPersistent));
    f.use(a, "temp");
    f.send(a, changeOf("temp", 0, "y", 1));
    f.manager.flushPersistent();
    auto exists = [](const std::string& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0;
    };
    ASSERT_TRUE(exists(root + "/loaded.qso"));
    a->received.clear();

    // Paths that climb out of the storage are refused.
    bool keep = true;
    EXPECT_TRUE(f.manager.clearSharedObjects(ZQString(u"../*"), keep));
    EXPECT_TRUE(f.manager.clearSharedObjects(ZQString(u"link/x"), keep));
    EXPECT_TRUE(exists(outside + "/x.qso"));

    keep = true;
    EXPECT_TRUE(f.manager.clearSharedObjects(ZQString(u"/"), keep));
    EXPECT_TRUE(keep);
    EXPECT_FALSE(exists(root + "/loaded.qso"));
    EXPECT_FALSE(exists(root + "/sub/b.qso"));
    EXPECT_FALSE(exists(root + "/sub/deep")); // emptied, so removed
    EXPECT_TRUE(exists(root + "/sub/keep.txt"));
    EXPECT_TRUE(exists(outside + "/x.qso"));
    EXPECT_TRUE(f.manager.find(ZQMBString("loaded"), kZQSOPersistent)->getData()->slots().empty());
    EXPECT_TRUE(f.manager.find(ZQMBString("temp"), 0)->getData()->slots().empty());
    // Both users heard the clear.
    ASSERT_EQ(a->received.size(), 2u);
    EXPECT_EQ(decode(a->received[0]).types(), std::vector<uint8_t>{8});

    // A file that a loaded object holds is cleared through the object, and folders then stay.
    f.send(a, changeOf("loaded", 1, "x", 2, kZQSOPersistent));
    f.manager.flushPersistent();
    ASSERT_TRUE(exists(root + "/loaded.qso"));
    ASSERT_EQ(::mkdir((root + "/sub/empty").c_str(), 0700), 0);
    keep = true;
    EXPECT_TRUE(f.manager.clearSharedObjects(ZQString(u"/*"), keep));
    EXPECT_FALSE(keep);
    EXPECT_FALSE(exists(root + "/loaded.qso"));
    EXPECT_TRUE(exists(root + "/sub/empty"));

    f.manager.removeClient(a.get());
    keep = true;
    EXPECT_TRUE(f.manager.clearSharedObjects(ZQString(u"sub/"), keep));
    EXPECT_TRUE(keep);
    EXPECT_FALSE(exists(root + "/sub/empty"));
    EXPECT_TRUE(exists(root + "/sub"));
    EXPECT_TRUE(exists(root + "/link"));
    removeDirectory(ZQString(outside.c_str()), true);
}

TEST(ZQSharedObjManager, ConcurrentClients) {
    Fixture f;
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&f, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto c = f.client();
                f.use(c, "busy", t % 2 ? kZQSOPersistent : 0);
                f.send(c, changeOf("busy", 0xFFFF, "slot" + std::to_string(t), i, t % 2 ? kZQSOPersistent : 0));
                if (i % 2) {
                    Body release("busy", 0, t % 2 ? kZQSOPersistent : 0);
                    release.event(ZQSOEventRelease);
                    f.send(c, release);
                } else {
                    f.manager.removeClient(c.get());
                }
                if (i % 50 == 0)
                    f.manager.flushPersistent();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    // Every client left, so every object went.
    EXPECT_FALSE(f.manager.find(ZQMBString("busy"), 0).get());
    EXPECT_FALSE(f.manager.find(ZQMBString("busy"), kZQSOPersistent).get());
    EXPECT_EQ(f.limits.count, 0);
}
