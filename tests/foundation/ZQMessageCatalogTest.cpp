#include "foundation/ZQMessageCatalog.h"

#include "ZQMessageIds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string u8(const ZQString& s) {
    ZQMBString mb = s.toUtf8();
    return std::string(mb.c_str(), static_cast<size_t>(mb.length()));
}

void putU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(uint8_t(v >> (8 * i)));
    }
}

// A message-table blob with one block per entry.
std::vector<uint8_t> makeBlob(std::vector<std::pair<uint32_t, std::u16string>> entries) {
    std::sort(entries.begin(), entries.end());
    std::vector<uint8_t> head, body;
    putU32(head, static_cast<uint32_t>(entries.size()));
    size_t offset = 4 + 12 * entries.size();
    for (const auto& [id, text] : entries) {
        putU32(head, id);
        putU32(head, id);
        putU32(head, static_cast<uint32_t>(offset + body.size()));
        size_t bytes = (text.size() + 1) * 2;
        size_t length = (4 + bytes + 3) / 4 * 4;
        body.push_back(uint8_t(length));
        body.push_back(uint8_t(length >> 8));
        body.push_back(1);
        body.push_back(0);
        for (char16_t c : text) {
            body.push_back(uint8_t(c));
            body.push_back(uint8_t(c >> 8));
        }
        body.resize(body.size() + (length - 4 - text.size() * 2), 0);
    }
    head.insert(head.end(), body.begin(), body.end());
    return head;
}

// The library beside the test program, as the program's own path names it (symlinks resolved).
std::string libraryPath() {
    char* real = realpath(QL_BIN_DIR, nullptr);
    std::string folder = real ? real : QL_BIN_DIR;
    free(real);
    return folder + "/zqSrvMsg.so";
}

} // namespace

TEST(ZQMessageCatalogTest, FormatsTemplatesFromATable) {
    std::vector<uint8_t> blob = makeBlob({
        {0x101, u"Cat%0\r\n"},
        {0x40000474, u"NetConnection.Call.Success\r\n"},
        {0x40000475, u"\r\n"},
        {0xc0000405, u"Bad: %1\r\n"},
        {0xc00003f5, u"%1, %2, %3: %4.\r\n"},
        {0xc0000406, u"%1 and %3\r\n"},
        {0x40000420, u"Alive%0\r\n"},
    });
    std::map<uint32_t, std::u16string> texts;
    ASSERT_TRUE(ZQMessageLibrary::parseTable(blob.data(), blob.size(), texts));
    ASSERT_EQ(texts.size(), 7u);

    auto fmt = [&](uint32_t id, std::vector<ZQString> inserts) {
        return u8(ZQMessageLibrary::formatTemplate(texts.at(id), inserts.empty() ? nullptr : &inserts));
    };
    EXPECT_EQ(fmt(0x101, {}), "Cat");
    EXPECT_EQ(fmt(0x40000420, {}), "Alive");
    EXPECT_EQ(fmt(0x40000474, {}), "NetConnection.Call.Success");
    EXPECT_EQ(fmt(0x40000475, {}),
              "\r\n"); // not longer than two characters: kept
    EXPECT_EQ(fmt(0xc0000405, {}), "Bad: %1");
    EXPECT_EQ(fmt(0xc0000405, {ZQString("%2 stays")}), "Bad: %2 stays");
    EXPECT_EQ(fmt(0xc00003f5, {ZQString("a"), ZQString("b"), ZQString("c"), ZQString("d")}), "a, b, c: d.");
    EXPECT_EQ(fmt(0xc0000406, {ZQString("x")}), "x and %3");

    std::string s1023(1023, 'q'), s1024(1024, 'q');
    EXPECT_EQ(fmt(0xc0000405, {ZQString(s1023.c_str())}), "Bad: " + s1023);
    EXPECT_EQ(fmt(0xc0000405, {ZQString(s1024.c_str())}), "Bad: String too long to display");
}

TEST(ZQMessageCatalogTest, MalformedTablesReadAsNothing) {
    std::vector<uint8_t> good = makeBlob({{0x10, u"abc\r\n"}, {0x20, u"def\r\n"}});
    std::map<uint32_t, std::u16string> texts;
    ASSERT_TRUE(ZQMessageLibrary::parseTable(good.data(), good.size(), texts));

    auto broken = [&](auto change) {
        std::vector<uint8_t> b = good;
        change(b);
        std::map<uint32_t, std::u16string> out;
        return !ZQMessageLibrary::parseTable(b.data(), b.size(), out) && out.empty();
    };
    EXPECT_TRUE(broken([](std::vector<uint8_t>& b) { b.erase(b.end() - 6, b.end()); })); // truncated
    EXPECT_TRUE(broken([](std::vector<uint8_t>& b) {
        b[12] = 0xff;
        b[13] = 0xff;
    }));                                                               // offset past the end
    EXPECT_TRUE(broken([](std::vector<uint8_t>& b) { b[0] = 0xff; })); // block count too large
    EXPECT_TRUE(broken([](std::vector<uint8_t>& b) { b[28] = 6; }));   // length not a multiple of 4
    EXPECT_TRUE(broken([](std::vector<uint8_t>& b) { b[30] = 0; }));   // flags not UTF-16
    EXPECT_TRUE(broken([](std::vector<uint8_t>& b) {
        b[16] = 0x05;
        b[20] = 0x05;
    }));                                             // blocks out of order
    EXPECT_TRUE(broken([](std::vector<uint8_t>& b) { // no NUL in the entry
        for (size_t i = 32; i < 44; ++i) {
            b[i] = 'x';
        }
    }));
    EXPECT_FALSE(ZQMessageLibrary::parseTable(nullptr, 0, texts));
}

TEST(ZQMessageCatalogTest, ReadsTheBuiltLibrary) {
    ZQMessageLibrary lib{ZQString(libraryPath().c_str())};
    ASSERT_TRUE(lib.isLoaded()) << libraryPath();
    EXPECT_EQ(u8(lib.text(ZQ_MSG_NETCONNECTION_CALL_SUCCESS)), "NetConnection.Call.Success");
    EXPECT_EQ(u8(lib.text(ZQ_CAT_SERVER)), "ZQServer");
    EXPECT_EQ(u8(lib.format1(0xc0000405u, ZQString("peer"))), "Bad network data; terminating connection : peer");
    EXPECT_EQ(u8(lib.format2(0xc0000499u, ZQString("1"), ZQString("2"))), "");
    EXPECT_EQ(u8(lib.format3(0x80000403u, ZQString("a"), ZQString("b"), ZQString("c"))),
              "Unknown a command issued for stream b (application c).");
    EXPECT_EQ(u8(lib.formatArgs(0xc00003f5u, {ZQString("A"), ZQString("1.2.3.4"), ZQString("80"), ZQString("E")})),
              "Failed to create listener for adaptor A, IP 1.2.3.4, port 80: E.");
    EXPECT_EQ(u8(lib.text(0x40000441u)), "Failed to play  (stream ID: %1).");
    EXPECT_EQ(u8(lib.text(0x40000470u)), "Application is currently offline. ");
    EXPECT_TRUE(lib.text(0x40000499u).isEmpty());

    // The process-wide catalog finds the library beside the program.
    EXPECT_EQ(u8(ZQMessageCatalog::instance()->text(0x40000452u)), "Connection succeeded.");
    EXPECT_EQ(u8(getMessageLibraryPath()), libraryPath());
}

TEST(ZQMessageCatalogTest, MissingOrWrongLibraryGivesEmptyTexts) {
    for (std::string path : {std::string("/nonexistent/zqSrvMsg.so"), std::string("zqSrvMsg.so"),
                             std::string(QL_SOURCE_DIR) + "/messages/messages.tsv"}) {
        ZQMessageLibrary lib{ZQString(path.c_str())};
        EXPECT_FALSE(lib.isLoaded()) << path;
        EXPECT_TRUE(lib.text(0x40000474u).isEmpty()) << path;
        EXPECT_TRUE(lib.format1(0xc0000405u, ZQString("x")).isEmpty()) << path;
    }
}
