#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "RecordingTestSupport.h"
#include "streams/ZQSeekIndex.h"
#include "streams/ZQStreamFile.h"

using namespace rectest;

namespace {

Bytes indexBytes(uint32_t signature, uint32_t interval, const std::vector<uint32_t>& entries) {
    Bytes b = {'Q', 'M', 'R', 1};
    putBe32(b, signature);
    putBe32(b, interval);
    for (uint32_t e : entries)
        putBe32(b, e);
    return b;
}

// A stream file with tags at 0, 400, 1000 and 2600 ms; offsets of the tags in order.
std::vector<uint32_t> writeFourTags(const std::string& path) {
    Bytes bytes = header(0x04);
    std::vector<uint32_t> offsets;
    for (uint32_t ts : {0u, 400u, 1000u, 2600u}) {
        offsets.push_back(uint32_t(bytes.size()));
        Bytes t = tag(8, ts, Bytes(10 + ts / 100, 0x5A));
        bytes.insert(bytes.end(), t.begin(), t.end());
    }
    writeFile(path, bytes);
    return offsets;
}

} // namespace

TEST(SeekIndex, RebuildGivesOneEntryPerSecond) {
    TempDir dir;
    std::vector<uint32_t> o = writeFourTags(dir.str("s.qmr"));
    ZQStreamFile file;
    ASSERT_TRUE(file.open(dir.zq("s"), false));
    const ZQSeekIndex& index = file.seekIndex();
    EXPECT_EQ(index.entries(), (std::vector<uint32_t>{13, o[2], o[3]}));
    EXPECT_EQ(readFile(dir.str("s.idx")), indexBytes(file.signature(), 1000, {13, o[2], o[3]}));
    struct stat st;
    ASSERT_EQ(::stat(dir.str("s.idx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(index.offsetFor(0), 13u);
    EXPECT_EQ(index.offsetFor(1999), o[2]);
    EXPECT_EQ(index.offsetFor(99999), o[3]);
    uint32_t s = 0, e = 0;
    ASSERT_TRUE(index.findRange(2500, s, e));
    EXPECT_EQ(s, 13u);
    EXPECT_EQ(e, file.size() - 1);
    EXPECT_FALSE(index.findRangeByOffset(file.size(), s, e));
}

TEST(SeekIndex, EmptyStreamGivesHeaderOnlyIndex) {
    TempDir dir;
    ZQStreamFile file;
    ASSERT_TRUE(file.open(dir.zq("e"), true));
    EXPECT_EQ(readFile(dir.str("e.idx")).size(), 12u);
    EXPECT_EQ(file.seekIndex().count(), 0u);
    EXPECT_TRUE(file.seekIndex().ranges().empty());
    EXPECT_EQ(file.seekIndex().offsetFor(5000), 13u);
}

// An index is used only when it belongs to the file as it is now and could have been written by a recording;
// anything else is rebuilt, and none of it can make a reader loop, crash or read without bound.
TEST(SeekIndex, ForeignStaleOrHostileIndexIsRebuilt) {
    TempDir dir;
    std::vector<uint32_t> o = writeFourTags(dir.str("s.qmr"));
    uint32_t signature;
    {
        ZQStreamFile file;
        ASSERT_TRUE(file.open(dir.zq("s"), false));
        signature = file.signature();
    }
    Bytes good = readFile(dir.str("s.idx"));
    ASSERT_EQ(good, indexBytes(signature, 1000, {13, o[2], o[3]}));
    Bytes torn = good;
    torn.pop_back();
    Bytes huge = indexBytes(signature, 1000, {});
    huge.resize(12 + 4 * (ZQSeekIndex::kMaxEntries + 1), 0);
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"interval 0", indexBytes(signature, 0, {13, o[2], o[3]})},
        {"interval 1", indexBytes(signature, 1, {13, o[2], o[3]})},
        {"decreasing", indexBytes(signature, 1000, {13, o[3], o[2]})},
        {"past the end", indexBytes(signature, 1000, {13, o[2], 1u << 30})},
        {"before the tags", indexBytes(signature, 1000, {0, o[2], o[3]})},
        {"stale signature", indexBytes(signature ^ 0x80000000u, 1000, {13, 13, 13})},
        {"foreign magic", {'F', 'L', 'V', 1, 0, 0, 0, 0}},
        {"torn entry", torn},
        {"endless entries", huge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.str("s.idx"), c.bytes);
        ZQStreamFile file;
        ASSERT_TRUE(file.open(dir.zq("s"), false));
        EXPECT_EQ(file.seekIndex().entries(), (std::vector<uint32_t>{13, o[2], o[3]}));
        EXPECT_EQ(file.seekIndex().offsetFor(0xFFFFFFFFu), o[3]);
        file.close();
        EXPECT_EQ(readFile(dir.str("s.idx")), good);
    }
    // A stream file with another modification time outdates the index as well.
    struct timeval times[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimes(dir.str("s.qmr").c_str(), times), 0);
    writeFile(dir.str("s.idx"), indexBytes(signature, 1000, {13, 13, 13}));
    ZQStreamFile file;
    ASSERT_TRUE(file.open(dir.zq("s"), false));
    EXPECT_NE(file.signature(), signature);
    EXPECT_EQ(file.seekIndex().entries(), (std::vector<uint32_t>{13, o[2], o[3]}));
    EXPECT_EQ(be32(readFile(dir.str("s.idx")), 4), file.signature());
}

TEST(SeekIndex, StreamThatCannotBeScannedFailsTheOpen) {
    TempDir dir;
    Bytes bytes = header();
    Bytes t = tag(22, 0, Bytes(3, 1));
    bytes.insert(bytes.end(), t.begin(), t.end());
    t = tag(8, 10, Bytes(3, 1));
    bytes.insert(bytes.end(), t.begin(), t.end());
    writeFile(dir.str("x.qmr"), bytes);
    ZQSeekIndex index;
    int fd = ::open(dir.str("x.qmr").c_str(), O_RDONLY);
    EXPECT_FALSE(index.open(dir.zq("x"), 1, fd, 13, uint32_t(bytes.size())));
    ::close(fd);
}

TEST(SeekIndex, RangesSplitOnlyPast128KB) {
    TempDir dir;
    std::vector<uint32_t> entries;
    for (uint32_t k = 0; k <= 4; ++k)
        entries.push_back(13 + k * 65536);
    writeFile(dir.str("r.idx"), indexBytes(4242, 1000, entries));
    ZQSeekIndex index;
    ASSERT_TRUE(index.open(dir.zq("r"), 4242, -1, 13, 307200));
    ASSERT_EQ(index.ranges().size(), 2u);
    EXPECT_EQ(index.ranges()[0].start, 13u);
    EXPECT_EQ(index.ranges()[0].end, 196620u);
    EXPECT_EQ(index.ranges()[1].start, 196621u);
    EXPECT_EQ(index.ranges()[1].end, 307199u);
    uint32_t s = 0, e = 0;
    ASSERT_TRUE(index.findRangeByOffset(196621, s, e));
    EXPECT_EQ(s, 196621u);
    ASSERT_TRUE(index.findRange(1500, s, e));
    EXPECT_EQ(s, 13u);
}

// The last timestamp before the 32-bit wrap ends the entry loop with one entry per second and no more.
TEST(SeekIndex, TimestampsNearTheWrapGiveBoundedEntries) {
    TempDir dir;
    for (uint32_t ts : {0xFFFFFFFFu}) {
        Bytes bytes = header(0x04);
        Bytes t = tag(8, ts, Bytes(2, 1));
        bytes.insert(bytes.end(), t.begin(), t.end());
        writeFile(dir.str("w.qmr"), bytes);
        ::unlink(dir.str("w.idx").c_str());
        ZQStreamFile file;
        ASSERT_TRUE(file.open(dir.zq("w"), false));
        EXPECT_EQ(file.seekIndex().count(), ZQSeekIndex::kMaxEntries);
        EXPECT_EQ(file.seekIndex().offsetFor(ts), 13u);
    }
}
