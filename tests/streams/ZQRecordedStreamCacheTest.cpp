#include <gtest/gtest.h>

#include <unistd.h>

#include "RecordingTestSupport.h"
#include "streams/ZQRecordedStreamCache.h"

using namespace rectest;

namespace {

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

} // namespace

TEST(RecordedStreamCache, OpensOnFirstUseAndSharesOneObject) {
    TempDir dir;
    ZQRecordedStreamCache cache;
    // Inactive until the server starts it.
    EXPECT_FALSE(cache.getOrOpen(dir.zq("a"), true));
    cache.open();
    EXPECT_FALSE(cache.getOrOpen(dir.zq("a"), false));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(exists(dir.str("a.qmr")));

    ZQRecordedStreamPtr recorder = cache.getOrOpen(dir.zq("a"), true);
    ASSERT_TRUE(recorder);
    EXPECT_TRUE(exists(dir.str("a.qmr")));
    ZQRecordedStreamPtr player = cache.getOrOpen(dir.zq("a"), false);
    EXPECT_EQ(player.get(), recorder.get());
    // File paths compare exactly: another letter case is another file.
    ZQRecordedStreamPtr other = cache.getOrOpen(dir.zq("A"), true);
    ASSERT_TRUE(other);
    EXPECT_NE(other.get(), recorder.get());
    EXPECT_EQ(cache.size(), 2u);

    // What the recorder writes, the other holder reads.
    ASSERT_TRUE(recorder->record(false));
    ASSERT_TRUE(recorder->add(message(9, 0, 100)));
    ASSERT_TRUE(recorder->add(message(9, 40, 100)));
    ASSERT_TRUE(recorder->flush());
    ZQRecordedStreamCursorPtr c = player->seek(40);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->timestamp(), 40u);

    EXPECT_TRUE(cache.close());
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.getOrOpen(dir.zq("a"), false));
    cache.open();
    EXPECT_TRUE(cache.getOrOpen(dir.zq("a"), false));
}

TEST(RecordedStreamCache, DeletesFilesOfCachedAndUncachedStreams) {
    TempDir dir;
    ZQRecordedStreamCache cache;
    cache.open();
    ZQRecordedStreamPtr s = cache.getOrOpen(dir.zq("d"), true);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->record(false));
    ASSERT_TRUE(s->add(message(8, 0, 10)));
    EXPECT_TRUE(cache.deleteFiles(dir.zq("d")));
    EXPECT_FALSE(s->isRecording());
    EXPECT_FALSE(exists(dir.str("d.qmr")));
    EXPECT_FALSE(exists(dir.str("d.idx")));
    EXPECT_EQ(cache.size(), 0u);

    // Uncached: the index goes only once the stream file is gone.
    writeFile(dir.str("u.idx"), {1, 2, 3});
    EXPECT_FALSE(cache.deleteFiles(dir.zq("u")));
    EXPECT_TRUE(exists(dir.str("u.idx")));
    writeFile(dir.str("u.qmr"), header());
    EXPECT_TRUE(cache.deleteFiles(dir.zq("u")));
    EXPECT_FALSE(exists(dir.str("u.idx")));
    writeFile(dir.str("v.qmr"), header());
    EXPECT_TRUE(cache.deleteFiles(dir.zq("v")));

    // A held stream deleted behind its holder is opened again on the next use.
    ZQRecordedStreamPtr held = cache.getOrOpen(dir.zq("h"), true);
    ASSERT_TRUE(held->remove());
    EXPECT_EQ(cache.getOrOpen(dir.zq("h"), true).get(), held.get());
    EXPECT_TRUE(held->isOpen());
}

TEST(RecordedStreamCache, TrimClosesIdleStreamsButNeverARecordingOrAHeldOne) {
    ManualClock clock;
    TempDir dir;
    ZQRecordedStreamCache cache;
    cache.open();
    for (const char* name : {"idle", "read", "held", "rec"})
        ASSERT_TRUE(cache.getOrOpen(dir.zq(name), true));
    ZQRecordedStreamPtr held = cache.getOrOpen(dir.zq("held"), false);
    ASSERT_TRUE(cache.getOrOpen(dir.zq("rec"), false)->record(false));

    clock.advance(ZQRecordedStreamCache::kIdleMs - 10);
    cache.getOrOpen(dir.zq("read"), false)->seek(0);
    clock.advance(20);
    cache.trim(false);
    EXPECT_EQ(cache.size(), 3u);
    ZQRecordedStreamPtr idle = cache.getOrOpen(dir.zq("idle"), false);
    ASSERT_TRUE(idle);
    EXPECT_EQ(cache.size(), 4u);
    idle = nullptr;

    cache.trim(true);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.getOrOpen(dir.zq("held"), false).get(), held.get());
    ZQRecordedStreamPtr rec = cache.getOrOpen(dir.zq("rec"), false);
    EXPECT_TRUE(rec->isRecording());
    ASSERT_TRUE(rec->flush());
    rec = nullptr;
    held = nullptr;
    cache.trim(true);
    EXPECT_EQ(cache.size(), 0u);
}
