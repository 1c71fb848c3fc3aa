#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RecordingTestSupport.h"
#include "streams/ZQStreamFile.h"

using namespace rectest;

namespace {

ZQMessageSegment run(std::initializer_list<ZQMsgPtr> messages) {
    ZQMessageSegment seg;
    for (const ZQMsgPtr& m : messages)
        seg.add({m, 0});
    return seg;
}

} // namespace

TEST(StreamFile, NewFileAppendsTagsInTheFileLayout) {
    TempDir dir;
    ZQStreamFile file;
    ASSERT_TRUE(file.open(dir.zq("sub/a"), true));
    EXPECT_EQ(readFile(dir.str("sub/a.qmr")), header());
    EXPECT_EQ(file.dataStart(), 13u);
    EXPECT_EQ(file.lastTimestamp(), 0u);
    struct stat st;
    ASSERT_EQ(::stat(dir.str("sub/a.qmr").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(file.append(run({message(8, 1000, 5, 0xA0, 0x010203)}), 1));
    Bytes want = header(0x04);
    Bytes audio = {8, 0, 0, 5, 0, 0x03, 0xE8, 0, 0x01, 0x02, 0x03, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0, 0, 0, 0x10};
    want.insert(want.end(), audio.begin(), audio.end());
    EXPECT_EQ(readFile(dir.str("sub/a.qmr")), want);
    EXPECT_EQ(file.lastTimestamp(), 1000u);

    // A later run of video only adds its kind to the flags.
    ASSERT_TRUE(file.append(run({message(9, 2000, 7), message(9, 2040, 3)}), 2));
    EXPECT_EQ(readFile(dir.str("sub/a.qmr"))[4], 0x05);
    EXPECT_EQ(file.size(), 33u + 22 + 18);
    EXPECT_EQ(file.lastTimestamp(), 2040u);

    auto list = file.readRange(0, file.size());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].offset, 24u);
    EXPECT_EQ((*list)[1].offset, 24u + 5 + 15);
    EXPECT_EQ((*list)[2].offset, 24u + 5 + 15 + 7 + 15);
    EXPECT_EQ((*list)[1].message->type(), 9);
    EXPECT_EQ((*list)[1].message->timestamp(), 2000u);
    EXPECT_EQ((*list)[1].message->streamId(), 0u);
    EXPECT_EQ((*list)[0].message->data()[4], 0xA4);
    // A range that starts inside the file reads from the tag there on; a range past the end reads nothing.
    EXPECT_EQ(file.readRange(33, file.size())->size(), 2u);
    EXPECT_FALSE(file.readRange(file.size(), file.size() + 100));
}

TEST(StreamFile, SignatureOfA120ByteFile) {
    TempDir dir;
    Bytes bytes = header();
    Bytes body(92);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = uint8_t(3 * i + 7);
    Bytes t = tag(18, 5, body);
    bytes.insert(bytes.end(), t.begin(), t.end());
    ASSERT_EQ(bytes.size(), 120u);
    writeFile(dir.str("s.qmr"), bytes);
    uint32_t sum = 0;
    for (size_t i = 20; i < 120; ++i)
        sum += bytes[i];
    struct stat st;
    ASSERT_EQ(::stat(dir.str("s.qmr").c_str(), &st), 0);

    ZQStreamFile file;
    ASSERT_TRUE(file.open(dir.zq("s"), false));
    EXPECT_EQ(file.signature(), (sum & 20u) | uint32_t(st.st_mtime));
    EXPECT_EQ(file.lastTimestamp(), 5u);
}

TEST(StreamFile, ForeignHeaderIsRefusedOrReplaced) {
    TempDir dir;
    writeFile(dir.str("f.qmr"), {'Q', 'M', 'R', 2});
    {
        ZQStreamFile file;
        EXPECT_FALSE(file.open(dir.zq("f"), false));
    }
    ZQStreamFile file;
    ASSERT_TRUE(file.open(dir.zq("f"), true));
    EXPECT_EQ(readFile(dir.str("f.qmr")), header());
    EXPECT_FALSE(ZQStreamFile().open(dir.zq("missing"), false));
}

// A writer killed in the middle of a tag leaves any prefix of it; every one of them opens to the complete tags
// before it, and a later append lands where it belongs.
TEST(StreamFile, TornTailIsCutAtEveryOffsetOfTheLastTag) {
    TempDir dir;
    Bytes full = header(0x05);
    Bytes a = tag(8, 0, Bytes(6, 0x11)), b = tag(9, 40, Bytes(9, 0x22)), c = tag(9, 80, Bytes(12, 0x33));
    for (const Bytes* t : {&a, &b, &c})
        full.insert(full.end(), t->begin(), t->end());
    size_t complete = 13 + a.size() + b.size();
    for (size_t cut = complete + 1; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        writeFile(dir.str("t.qmr"), Bytes(full.begin(), full.begin() + long(cut)));
        ::unlink(dir.str("t.idx").c_str());
        ZQStreamFile file;
        ASSERT_TRUE(file.open(dir.zq("t"), false));
        EXPECT_EQ(file.size(), complete);
        EXPECT_EQ(file.lastTimestamp(), 40u);
        auto list = file.readRange(0, file.size());
        ASSERT_TRUE(list);
        EXPECT_EQ(list->size(), 2u);
        ASSERT_TRUE(file.append(run({message(9, 120, 4)}), 1));
        list = file.readRange(0, file.size());
        ASSERT_EQ(list->size(), 3u);
        EXPECT_EQ((*list)[2].message->timestamp(), 120u);
        EXPECT_EQ(file.seekIndex().count(), 1u);
    }
    // A header cut short holds no tag; the file is made whole again.
    writeFile(dir.str("h.qmr"), {'Q', 'M', 'R', 1, 0, 0});
    ZQStreamFile file;
    ASSERT_TRUE(file.open(dir.zq("h"), false));
    EXPECT_EQ(readFile(dir.str("h.qmr")), header());
}

TEST(StreamFile, FailedWriteLeavesTheFileAsBeforeTheRun) {
    TempDir dir;
    ZQStreamFile file;
    ASSERT_TRUE(file.open(dir.zq("w"), true));
    ASSERT_TRUE(file.append(run({message(8, 0, 50)}), 1));
    Bytes before = readFile(dir.str("w.qmr"));
    bool ok;
    {
        FileSizeLimit limit(before.size() + 100);
        ok = file.append(run({message(9, 10, 60), message(9, 20, 60), message(9, 30, 60)}), 3);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(readFile(dir.str("w.qmr")), before);
    EXPECT_EQ(file.size(), before.size());
    file.close();
    ZQStreamFile again;
    ASSERT_TRUE(again.open(dir.zq("w"), false));
    EXPECT_EQ(again.readRange(0, again.size())->size(), 1u);
}

TEST(StreamFile, DamagedTagEndsARead) {
    TempDir dir;
    Bytes bytes = header(0x01);
    Bytes a = tag(9, 0, Bytes(4, 1)), b = tag(9, 10, Bytes(4, 2));
    bytes.insert(bytes.end(), a.begin(), a.end());
    bytes.insert(bytes.end(), b.begin(), b.end());
    writeFile(dir.str("d.qmr"), bytes);
    ZQStreamFile file;
    ASSERT_TRUE(file.open(dir.zq("d"), false));
    // The second tag's back-pointer is damaged after the open: reads stop before it.
    int fd = ::open(dir.str("d.qmr").c_str(), O_WRONLY);
    uint8_t bad = 0x7F;
    ASSERT_EQ(::pwrite(fd, &bad, 1, off_t(13 + a.size() + b.size() - 1)), 1);
    ::close(fd);
    auto list = file.readRange(0, file.size());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
}
