#include "net/ZQByteStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

std::vector<uint8_t> bytesOf(const ZQByteStream& s) {
    return std::vector<uint8_t>(s.data(), s.data() + s.length());
}

} // namespace

TEST(ZQByteStreamTest, WritesBigEndianForms) {
    struct Case {
        const char* what;
        void (*write)(ZQByteStream&);
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"u16", [](ZQByteStream& s) { s.writeU16(0x1234); }, {0x12, 0x34}},
        {"u32", [](ZQByteStream& s) { s.writeU32(0x01020304); }, {1, 2, 3, 4}},
        {"double 1.0", [](ZQByteStream& s) { s.writeDouble(1.0); }, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"string type 2", [](ZQByteStream& s) { s.writeString("abc", 2); }, {0, 3, 'a', 'b', 'c'}},
        {"string type 12", [](ZQByteStream& s) { s.writeString("abc", 12); }, {0, 0, 0, 3, 'a', 'b', 'c'}},
        {"string type 5", [](ZQByteStream& s) { s.writeString("abc", 5); }, {}},
    };
    for (const Case& c : cases) {
        ZQByteStream s;
        c.write(s);
        EXPECT_EQ(bytesOf(s), c.expected) << c.what;
        EXPECT_FALSE(s.failed()) << c.what;
    }
}

TEST(ZQByteStreamTest, ReadsBackWhatWasWritten) {
    ZQByteStream w;
    w.writeU8(7);
    w.writeU16(0xBEEF);
    w.writeU32(0xDEADBEEF);
    w.writeDouble(-2.5);
    w.writeString("hello", 2);
    w.writeString("long", 12);
    ZQByteStream r(w.data(), w.length());
    EXPECT_EQ(r.readU8(), 7);
    EXPECT_EQ(r.readU16(), 0xBEEF);
    EXPECT_EQ(r.readU32(), 0xDEADBEEFu);
    EXPECT_EQ(r.readDouble(), -2.5);
    char* s = r.readString(2);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    std::free(s);
    uint32_t n = 0;
    const char* ref = r.readStringRef(n, 12);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(std::string(ref, n), "long");
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_FALSE(r.failed());
}

TEST(ZQByteStreamTest, GrowsByTheRule) {
    ZQByteStream s;
    std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {1, 256}, {257, 512}, {65536, 65536}, {65537, 131072}, {131073, 196608}};
    uint32_t written = 0;
    for (auto [count, capacity] : expected) {
        while (written < count) {
            s.writeU8(uint8_t(written));
            ++written;
        }
        EXPECT_EQ(s.size(), capacity) << "after " << count << " bytes";
    }
    ZQByteStream first;
    std::vector<uint8_t> block(300, 1);
    first.writeBytes(block.data(), 300);
    EXPECT_EQ(first.size(), 1324u);
}

TEST(ZQByteStreamTest, NeverReadsPastTheEnd) {
    const uint8_t three[] = {1, 2, 3};
    ZQByteStream r(three, 3);
    EXPECT_EQ(r.readU32(), 0u);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.position(), 0u);

    // A long-string length near 4 GiB is refused before anything is allocated.
    const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xF0, 'x'};
    ZQByteStream h(huge, sizeof huge);
    EXPECT_EQ(h.readString(12), nullptr);
    EXPECT_TRUE(h.failed());

    ZQByteStream b(three, 3);
    EXPECT_EQ(b.readBytes(4, true), nullptr);
    EXPECT_TRUE(b.failed());
}
