#include "sharedobjects/ZQSharedObjectData.h"

#include <csignal>
#include <fstream>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "SharedObjectTestSupport.h"
#include "foundation/ZQException.h"

using namespace sotest;

namespace {

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Applies one client update message the way the live object does, raising the version when it changed.
struct Applied {
    Decoded answer, broadcast;
    bool changed = false;
};

Applied apply(ZQSharedObjectData& data, const Body& body, ZQSharedObjectSyncList* changes = nullptr) {
    ZQMsgPtr m = body.message();
    ZQSharedObjectMessage reader(m.get());
    ZQByteStream answer, broadcast;
    uint32_t a = writeMessageHeader(answer, reader.name(), reader.flags(), reader.reserved());
    uint32_t b = writeMessageHeader(broadcast, data.name(), data.flags(), 0);
    bool serverCopy = (reader.flags() & kZQSOServerCopy) != 0;
    Applied out;
    for (uint8_t t = reader.first(); t != ZQSharedObjectMessage::kEnd; t = reader.next()) {
        if (t == ZQSOEventRequestChange)
            out.changed |= data.requestChange(reader, answer, broadcast, changes, serverCopy);
        else if (t == ZQSOEventRequestRemove)
            out.changed |= data.requestRemove(reader, answer, broadcast, changes, serverCopy);
        else if (t == ZQSOEventRequestClear)
            out.changed |= data.requestClear(reader, answer, broadcast, changes, serverCopy);
    }
    if (out.changed)
        data.raiseVersion();
    out.answer = decode(answer.data(), answer.length());
    out.broadcast = decode(broadcast.data(), broadcast.length());
    (void)a;
    (void)b;
    return out;
}

Body change(const std::string& object, uint32_t version, const std::string& slot, const Bytes& value,
            uint32_t flags = kZQSOPersistent) {
    Body b(object, version, flags);
    b.named(ZQSOEventRequestChange, slot, value);
    return b;
}

Body removal(const std::string& object, uint32_t version, const std::string& slot, uint32_t flags = kZQSOPersistent) {
    Body b(object, version, flags);
    b.named(ZQSOEventRequestRemove, slot);
    return b;
}

Decoded useAnswer(const ZQSharedObjectData& data, uint32_t held, bool withVersions = false) {
    Body use(data.name().c_str(), held, data.flags());
    use.event(ZQSOEventUse);
    ZQMsgPtr m = use.message();
    ZQSharedObjectMessage reader(m.get());
    ZQByteStream out;
    writeMessageHeader(out, reader.name(), reader.flags(), 0);
    data.writeUseAnswer(reader, out, withVersions);
    return decode(out.data(), out.length());
}

} // namespace

TEST(ZQSharedObjectData, SavesAndLoadsTheFileLayout) {
    TempStore store;
    {
        ZQSharedObjectData data(ZQMBString("scores"), &store, kZQSOPersistent);
        EXPECT_TRUE(data.load());
        EXPECT_EQ(data.version(), 0u);
        Applied r = apply(data, change("scores", 0, "a", amfNumber(2)));
        EXPECT_TRUE(r.changed);
        EXPECT_EQ(data.version(), 1u);
        EXPECT_TRUE(data.save());

        Bytes expected;
        putU16(expected, 3);
        putU32(expected, 1);
        putU16(expected, 6);
        putText(expected, "scores");
        putU32(expected, 1);
        putU32(expected, 1); // slot version
        putU16(expected, 1);
        putText(expected, "a");
        Bytes body = slotBody("a", amfNumber(2));
        putU32(expected, uint32_t(body.size()));
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(readFile(store.file("scores")), expected);
        struct stat st;
        ASSERT_EQ(::stat(store.file("scores").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // Nothing changed since: the second save writes nothing.
        ::unlink(store.file("scores").c_str());
        EXPECT_TRUE(data.save());
        EXPECT_FALSE(exists(store.file("scores")));
        apply(data, change("scores", 1, "b", amfString("x")));
        apply(data, removal("scores", 2, "a"));
    } // destroying the data saves it
    ZQSharedObjectData again(ZQMBString("scores"), &store, kZQSOPersistent);
    EXPECT_TRUE(again.load());
    EXPECT_EQ(again.version(), 3u);
    EXPECT_EQ(again.savedVersion(), 3u);
    ASSERT_EQ(again.slots().size(), 2u);
    EXPECT_TRUE(again.slots().at(ZQMBString("a")).isDeleted());
    EXPECT_EQ(again.slots().at(ZQMBString("a")).version, 3u);
    EXPECT_EQ(again.slots().at(ZQMBString("b")).body, slotBody("b", amfString("x")));
    EXPECT_EQ(again.propertyCount(), 1);

    ZQSharedObjectData volatileData(ZQMBString("scores"), &store, 0);
    EXPECT_TRUE(volatileData.load());
    EXPECT_TRUE(volatileData.slots().empty());
    EXPECT_FALSE(volatileData.save());
}

TEST(ZQSharedObjectData, TombstonesOutsideTheWindowAreForgotten) {
    TempStore store;
    ZQSharedObjectData data(ZQMBString("t"), &store, kZQSOPersistent);
    ASSERT_TRUE(data.load());
    data.setTombstoneWindow(2);
    apply(data, change("t", 0, "old", amfNumber(1)));
    apply(data, change("t", 1, "new", amfNumber(1)));
    apply(data, change("t", 2, "keep", amfNumber(1)));
    data.setVersion(6);
    apply(data, removal("t", 6, "old")); // slot version 7
    data.setVersion(8);
    apply(data, removal("t", 8, "new")); // slot version 9
    data.setVersion(10);
    EXPECT_EQ(data.version(), 10u);
    EXPECT_TRUE(data.save());
    EXPECT_EQ(data.slots().count(ZQMBString("old")), 0u);
    EXPECT_EQ(data.slots().count(ZQMBString("new")), 1u);
    Bytes file = readFile(store.file("t"));
    EXPECT_EQ(u32At(file.data() + 2 + 4 + 2 + 1), 2u); // records: keep and new

    ZQSharedObjectData loaded(ZQMBString("t"), &store, kZQSOPersistent);
    ASSERT_TRUE(loaded.load());
    EXPECT_EQ(loaded.slots().size(), 2u);
    EXPECT_TRUE(loaded.slots().at(ZQMBString("new")).isDeleted());
}

TEST(ZQSharedObjectData, BadFilesAreRefusedAndKeptAside) {
    TempStore store;
    ScopedLog log(store.logStreamName());
    std::string path = store.file("bad");

    for (uint16_t format : {1, 4}) {
        Bytes file;
        putU16(file, format);
        putU32(file, 5);
        writeFile(path, file);
        ZQSharedObjectData data(ZQMBString("bad"), &store, kZQSOPersistent);
        EXPECT_TRUE(data.load());
        EXPECT_EQ(data.version(), 0u);
        EXPECT_TRUE(data.slots().empty());
        EXPECT_TRUE(exists(path + ".bad"));
    }
    EXPECT_TRUE(log->lines.empty());

    writeFile(path, {});
    {
        ZQSharedObjectData data(ZQMBString("bad"), &store, kZQSOPersistent);
        EXPECT_FALSE(data.load());
        EXPECT_TRUE(log->contains("Invalid shared object file"));
    }

    // A good file cut short anywhere, or with a record that does not hold together, is refused.
    std::string goodPath = store.file("good");
    {
        ZQSharedObjectData data(ZQMBString("good"), &store, kZQSOPersistent);
        ASSERT_TRUE(data.load());
        apply(data, change("good", 0, "a", amfString("alpha")));
        apply(data, change("good", 1, "b", amfNumber(3)));
        ASSERT_TRUE(data.save());
    }
    const Bytes good = readFile(goodPath);
    std::vector<Bytes> broken;
    for (size_t cut = 1; cut < good.size(); ++cut)
        broken.emplace_back(good.begin(), good.begin() + cut);
    Bytes badLength = good;
    // First record: version at 16, name at 20, body length at 23, body at 27 (length, name, value at 34).
    badLength[30] += 1;
    broken.push_back(badLength);
    Bytes otherName = good;
    otherName[33] = 'z';
    broken.push_back(otherName);
    Bytes badValue = good;
    badValue[34] = 0x7F;
    broken.push_back(badValue);
    Bytes hugeCount = good;
    hugeCount[12] = 0x7F;
    broken.push_back(hugeCount);

    for (size_t i = 0; i < broken.size(); ++i) {
        SCOPED_TRACE(i);
        writeFile(goodPath, broken[i]);
        ZQSharedObjectData data(ZQMBString("good"), &store, kZQSOPersistent);
        EXPECT_FALSE(data.load());
        EXPECT_TRUE(data.slots().empty());
        EXPECT_EQ(data.version(), 0u);
        EXPECT_EQ(readFile(goodPath + ".bad"), broken[i]);
    }

    // Bytes behind the last record, as older writers left them, are ignored.
    Bytes tail = good;
    tail.insert(tail.end(), {1, 2, 3});
    writeFile(goodPath, tail);
    ZQSharedObjectData data(ZQMBString("good"), &store, kZQSOPersistent);
    EXPECT_TRUE(data.load());
    EXPECT_EQ(data.slots().size(), 2u);
    EXPECT_EQ(data.version(), 2u);
}

TEST(ZQSharedObjectData, FailedSaveKeepsTheOldFileAndIsRetried) {
    TempStore store;
    ScopedLog log(store.logStreamName());
    ZQSharedObjectData data(ZQMBString("big"), &store, kZQSOPersistent);
    ASSERT_TRUE(data.load());
    apply(data, change("big", 0, "a", amfNumber(1)));
    ASSERT_TRUE(data.save());
    const Bytes before = readFile(store.file("big"));
    apply(data, change("big", 1, "b", amfString(std::string(8192, 'q'))));

    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool ok = data.save();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_FALSE(ok);
    EXPECT_TRUE(log->contains("Failed to flush shared object"));
    EXPECT_EQ(readFile(store.file("big")), before);
    EXPECT_EQ(data.savedVersion(), 1u);
    // No new change is needed for the next save to write.
    EXPECT_TRUE(data.save());
    ZQSharedObjectData loaded(ZQMBString("big"), &store, kZQSOPersistent);
    ASSERT_TRUE(loaded.load());
    EXPECT_EQ(loaded.version(), 2u);
    EXPECT_EQ(loaded.slots().size(), 2u);
}

TEST(ZQSharedObjectData, UseAnswers) {
    TempStore store;
    ZQSharedObjectData persistent(ZQMBString("p"), &store, kZQSOPersistent);
    ASSERT_TRUE(persistent.load());
    ZQSharedObjectData volatileData(ZQMBString("v"), &store, 0);
    for (ZQSharedObjectData* d : {&persistent, &volatileData}) {
        uint32_t f = d->flags();
        std::string n = d->name().c_str();
        apply(*d, change(n, 0, "a", amfNumber(1), f)); // a@1
        apply(*d, change(n, 1, "b", amfNumber(2), f)); // b@2
        apply(*d, change(n, 2, "c", amfNumber(3), f)); // c@3
        apply(*d, removal(n, 3, "b", f));              // b deleted @4
    }
    ASSERT_EQ(persistent.version(), 4u);

    struct Case {
        const char* what;
        ZQSharedObjectData* data;
        uint32_t held;
        uint32_t window;
        std::vector<uint8_t> types;
    };
    const Case cases[] = {
        {"persistent, up to date", &persistent, 4, 0xFFFFFFFF, {11}},
        {"volatile, up to date", &volatileData, 4, 0xFFFFFFFF, {11, 8, 4, 4}},
        {"newer than the object", &persistent, 9, 0xFFFFFFFF, {11, 8, 4, 4}},
        {"changes since 2", &persistent, 2, 0xFFFFFFFF, {11, 9, 4}},
        {"inside the window", &persistent, 2, 2, {11, 9, 4}},
        {"outside the window", &persistent, 1, 2, {11, 8, 4, 4}},
        {"never held a copy", &persistent, 0, 0xFFFFFFFF, {11, 4, 9, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.data->setTombstoneWindow(c.window);
        EXPECT_EQ(useAnswer(*c.data, c.held).types(), c.types);
    }
    persistent.setTombstoneWindow(0xFFFFFFFF);

    // A proxy asks for slot versions that differ from the object's.
    Decoded withVersions = useAnswer(persistent, 0, true);
    EXPECT_EQ(withVersions.types(), (std::vector<uint8_t>{11, 4, 12, 9, 4, 12}));

    // A user whose copy predates a clear must hear of the clear.
    ZQByteStream pending;
    persistent.clear(pending);
    persistent.raiseVersion();
    apply(persistent, change("p", 5, "d", amfNumber(4)));
    EXPECT_EQ(useAnswer(persistent, 3).types(), (std::vector<uint8_t>{11, 8, 4}));
    EXPECT_EQ(useAnswer(persistent, 5).types(), (std::vector<uint8_t>{11, 4}));
}

TEST(ZQSharedObjectData, ChangeAndRemoveRequests) {
    TempStore store;
    ZQSharedObjectData data(ZQMBString("o"), &store, kZQSOPersistent);
    ASSERT_TRUE(data.load());
    ZQSharedObjectSyncList changes;

    Applied first = apply(data, change("o", 0, "s", amfNumber(1)), &changes);
    EXPECT_EQ(first.answer.types(), std::vector<uint8_t>{5});
    EXPECT_EQ(first.answer.events[0].name(), "s");
    EXPECT_EQ(first.broadcast.types(), std::vector<uint8_t>{4});
    Bytes sent = slotBody("s", amfNumber(1));
    EXPECT_EQ(first.broadcast.events[0].payload, Bytes(sent.begin() + 4, sent.end()));
    // Two changes in one message raise the version once.
    Body two("o", 1, kZQSOPersistent);
    two.named(ZQSOEventRequestChange, "s", amfNumber(2)).named(ZQSOEventRequestChange, "t", amfNumber(3));
    Applied second = apply(data, two, &changes);
    EXPECT_EQ(data.version(), 2u);
    EXPECT_EQ(data.slots().at(ZQMBString("s")).version, 2u);
    EXPECT_EQ(data.slots().at(ZQMBString("t")).version, 2u);
    EXPECT_EQ(second.broadcast.types(), (std::vector<uint8_t>{4, 4}));
    EXPECT_EQ(changes.count(), 3u);

    // Stale: the requester's version is behind the slot's.
    Applied stale = apply(data, change("o", 1, "s", amfNumber(9)));
    EXPECT_FALSE(stale.changed);
    EXPECT_EQ(stale.answer.types(), std::vector<uint8_t>{4});
    EXPECT_TRUE(stale.broadcast.events.empty());
    EXPECT_EQ(data.slots().at(ZQMBString("s")).body, slotBody("s", amfNumber(2)));

    Applied staleRemove = apply(data, removal("o", 1, "t", kZQSOPersistent | kZQSOServerCopy));
    EXPECT_EQ(staleRemove.answer.types(), std::vector<uint8_t>{4});
    Applied removed = apply(data, removal("o", 2, "t"));
    EXPECT_TRUE(removed.changed);
    EXPECT_EQ(removed.answer.types(), std::vector<uint8_t>{9});
    EXPECT_EQ(removed.broadcast.types(), std::vector<uint8_t>{9});
    EXPECT_TRUE(data.slots().at(ZQMBString("t")).isDeleted());
    // Removing a deleted slot with a current version deletes it again, old value undefined.
    ZQSharedObjectSyncList again;
    Applied twice = apply(data, removal("o", 3, "t"), &again);
    EXPECT_TRUE(twice.changed);
    EXPECT_EQ(data.slots().at(ZQMBString("t")).version, 4u);
    ASSERT_EQ(again.count(), 1u);
    const uint8_t* rec = again.records().data();
    uint32_t len = again.records().length();
    EXPECT_EQ(rec[len - 4], 6); // oldValue: undefined, then the end marker
    Applied unknown = apply(data, removal("o", 3, "nothing"));
    EXPECT_FALSE(unknown.changed);
    EXPECT_EQ(unknown.answer.types(), std::vector<uint8_t>{9});

    // A server copy's accepted change is echoed as event 13.
    Applied proxy = apply(data, change("o", 5, "u", amfNumber(1), kZQSOPersistent | kZQSOServerCopy));
    EXPECT_EQ(proxy.answer.types(), std::vector<uint8_t>{13});

    // A clear from a stale copy is answered with the full state.
    Body staleClear("o", 1, kZQSOPersistent);
    staleClear.event(ZQSOEventRequestClear);
    Applied refused = apply(data, staleClear);
    EXPECT_FALSE(refused.changed);
    EXPECT_EQ(refused.answer.types(), (std::vector<uint8_t>{8, 4, 4}));
    Body clear("o", data.version(), kZQSOPersistent);
    clear.event(ZQSOEventRequestClear);
    Applied cleared = apply(data, clear);
    EXPECT_TRUE(cleared.changed);
    EXPECT_EQ(cleared.broadcast.types(), std::vector<uint8_t>{8});
    EXPECT_TRUE(data.slots().empty());
}

TEST(ZQSharedObjectData, ChangeRecordsCarryTheOldValue) {
    ZQSharedObjectData data(ZQMBString("o"), nullptr, 0);
    apply(data, change("o", 0, "k", amfString("old"), 0));
    ZQSharedObjectSyncList changes;
    apply(data, change("o", 1, "k", amfNumber(5), 0), &changes);
    Bytes expected{3,   0,   4,   'c', 'o', 'd', 'e', 2,   0, 6, 'c', 'h', 'a', 'n', 'g', 'e', 0,   4,
                   'n', 'a', 'm', 'e', 2,   0,   1,   'k', 0, 8, 'o', 'l', 'd', 'V', 'a', 'l', 'u', 'e'};
    Bytes old = amfString("old");
    expected.insert(expected.end(), old.begin(), old.end());
    expected.insert(expected.end(), {0, 0, 9});
    EXPECT_EQ(Bytes(changes.records().data(), changes.records().data() + changes.records().length()), expected);
}

TEST(ZQSharedObjectData, MalformedValuesAreRefused) {
    ZQSharedObjectData data(ZQMBString("o"), nullptr, 0);
    const Bytes values[] = {{}, {0x7F}, {0, 1, 2}, {2, 0, 5, 'a'}, {5, 5}};
    for (const Bytes& value : values) {
        EXPECT_THROW(apply(data, change("o", 0, "k", value, 0)), ZQBreakConnection);
        EXPECT_TRUE(data.slots().empty());
    }
    // Checking a whole message first means nothing of it is applied.
    Body mixed("o", 0, 0);
    mixed.named(ZQSOEventRequestChange, "a", amfNumber(1)).named(ZQSOEventRequestChange, "b", {0x7F});
    ZQMsgPtr m = mixed.message();
    ZQSharedObjectMessage reader(m.get());
    EXPECT_THROW(ZQSharedObjectData::checkEvents(reader), ZQBreakConnection);
}

TEST(ZQSharedObjectData, ScriptChangesAndLocks) {
    TempStore store;
    ScopedLog log(store.logStreamName());
    {
        ZQSharedObjectData data(ZQMBString("s"), &store, 0);
        ZQByteStream pending;
        Bytes body = slotBody("x", amfNumber(1));
        EXPECT_TRUE(data.setProperty(ZQMBString("x"), body.data(), uint32_t(body.size()), pending));
        EXPECT_EQ(data.slots().at(ZQMBString("x")).version, 1u);
        EXPECT_TRUE(data.deleteProperty(ZQMBString("x"), pending));
        EXPECT_FALSE(data.deleteProperty(ZQMBString("x"), pending));
        // A volatile object forgets deleted slots at once.
        EXPECT_TRUE(data.slots().empty());
        ZQByteStream got;
        EXPECT_FALSE(data.getProperty(ZQMBString("x"), got));

        EXPECT_EQ(data.unlock(), -1);
        EXPECT_TRUE(log->contains("Unlock called without matching lock for shared object s."));
        EXPECT_EQ(data.lock(), 1);
        EXPECT_EQ(data.lock(), 2);
        EXPECT_EQ(data.unlock(), 1);
    }
    EXPECT_TRUE(log->contains("Missing unlock for shared object s, lock count 1."));

    ZQSharedObjectData copy(ZQMBString("c"), nullptr, kZQSOServerCopy);
    ZQByteStream pending;
    Bytes body = slotBody("y", amfNumber(1));
    copy.setProperty(ZQMBString("y"), body.data(), uint32_t(body.size()), pending);
    copy.deleteProperty(ZQMBString("y"), pending);
    copy.clear(pending);
    // A proxy copy only asks its owner; its own slots stay as they are.
    EXPECT_TRUE(copy.slots().empty());
    Bytes framed = Body("c", 0, 0).bytes;
    framed.insert(framed.end(), pending.data(), pending.data() + pending.length());
    EXPECT_EQ(decode(framed.data(), framed.size()).types(), (std::vector<uint8_t>{3, 10, 14}));
}
