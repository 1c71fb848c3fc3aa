#include "foundation/ZQCharset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Units = std::u16string;

Units decodeAll(const Bytes& in, int* result = nullptr) {
    std::vector<char16_t> out(in.size() + 1, u'?');
    int r = utf8ToUtf16(reinterpret_cast<const char*>(in.data()), int(in.size()), out.data(), int(out.size()));
    if (result)
        *result = r;
    return r > 0 ? Units(out.data(), size_t(r - 1)) : Units(u"<fail>");
}

Bytes encodeAll(const Units& in) {
    std::vector<char> out(in.size() * 4 + 1);
    int r = utf16ToUtf8(in.c_str(), out.data(), int(out.size()));
    if (r == 0)
        return Bytes{0xFF, 0xFF};
    return Bytes(out.begin(), out.begin() + (r - 1));
}

struct DecodeCase {
    const char* name;
    Bytes in;
    Units expected;
};

TEST(ZQCharset, DecodesValidAndRejectsInvalidSequences) {
    const Units fail = u"<fail>";
    const DecodeCase cases[] = {
        {"ascii", {0x61, 0x62}, u"ab"},
        {"two-byte", {0xC3, 0xA9}, u"\u00e9"},
        {"euro", {0xE2, 0x82, 0xAC}, u"\u20ac"},
        {"three-byte surrogate form", {0xED, 0xA0, 0x80}, Units(1, char16_t(0xD800))},
        {"old pair of three-byte forms", {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}, u"\U0001F600"},
        {"four-byte form becomes a pair", {0xF0, 0x9F, 0x98, 0x80}, u"\U0001F600"},
        {"highest code point", {0xF4, 0x8F, 0xBF, 0xBF}, u"\U0010FFFF"},
        {"embedded zero", {0x61, 0x00, 0x62}, Units(u"a\0b", 3)},
        {"overlong two-byte", {0xC0, 0x80}, fail},
        {"overlong three-byte", {0xE0, 0x80, 0x80}, fail},
        {"overlong four-byte", {0xF0, 0x8F, 0xBF, 0xBF}, fail},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, fail},
        {"lead F5", {0xF5, 0x80, 0x80, 0x80}, fail},
        {"lone lead", {0xC3}, fail},
        {"stray continuation", {0x80}, fail},
        {"truncated four-byte", {0xF0, 0x9F, 0x98}, fail},
        {"bad continuation", {0xE2, 0x28, 0xA1}, fail},
    };
    for (const DecodeCase& c : cases)
        EXPECT_EQ(decodeAll(c.in), c.expected) << c.name;
}

TEST(ZQCharset, EncodesUnitsAndJoinsValidPairs) {
    EXPECT_EQ(encodeAll(u"A\u00e9\u20ac"), (Bytes{0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}));
    EXPECT_EQ(encodeAll(u"\U0001F600"), (Bytes{0xF0, 0x9F, 0x98, 0x80}));
    // A lone surrogate keeps its three-byte form.
    EXPECT_EQ(encodeAll(Units(1, char16_t(0xD83D))), (Bytes{0xED, 0xA0, 0xBD}));
    EXPECT_EQ(encodeAll(Units{char16_t(0xDE00), char16_t(0xD83D)}), (Bytes{0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD}));
}

TEST(ZQCharset, CountsAndFailsWholeOnShortBuffers) {
    const char* text = "h\xC3\xA9llo"; // 5 units
    EXPECT_EQ(utf8ToUtf16(text, 6, nullptr, 0), 6);
    char16_t small[5];
    EXPECT_EQ(utf8ToUtf16(text, 6, small, 5), 0);
    char16_t fits[6];
    EXPECT_EQ(utf8ToUtf16(text, 6, fits, 6), 6);
    EXPECT_EQ(utf8ToUtf16(text, 0, fits, 6), 1);
    EXPECT_EQ(fits[0], 0);
    EXPECT_EQ(utf8ToUtf16(nullptr, 1, fits, 6), 0);
    EXPECT_EQ(utf8ToUtf16(text, -1, fits, 6), 0);
    EXPECT_EQ(utf8ToUtf16(text, 6, fits, -1), 0);

    const char16_t* wide = u"h\u00e9\U0001F600"; // 1 + 2 + 4 bytes
    EXPECT_EQ(utf16ToUtf8(wide, nullptr, 0), 8);
    char out[8];
    EXPECT_EQ(utf16ToUtf8(wide, out, 7), 0);
    EXPECT_EQ(utf16ToUtf8(wide, out, 8), 8);
    EXPECT_STREQ(out, "h\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(utf16ToUtf8(nullptr, out, 8), 0);
    EXPECT_EQ(utf16ToUtf8(wide, out, -1), 0);
}

TEST(ZQCharset, TextOutsideTheBasicPlaneSurvivesRoundTrips) {
    const char* utf8 = "chat \xF0\x9F\x98\x80 ok";
    ZQString s(utf8);
    ASSERT_EQ(s.length(), 10);
    EXPECT_EQ(s.charAt(5), char16_t(0xD83D));
    EXPECT_STREQ(s.toUtf8().c_str(), utf8);
    EXPECT_EQ(utf16ToUtf8(s.c_str()), std::string(utf8));
    EXPECT_EQ(utf8ToUtf16(utf8, std::strlen(utf8)), Units(s.c_str()));

    ZQNativeString native(s);
    EXPECT_STREQ(native.c_str(), utf8);
    EXPECT_EQ(native.toString(), s);
    EXPECT_STREQ(native.toUtf8().c_str(), utf8);
}

TEST(ZQCharset, NativeStringUsesTheStandardForm) {
    ZQNativeString ascii(ZQString(u"conf/Server.xml"));
    EXPECT_STREQ(ascii.c_str(), "conf/Server.xml");
    // A lone surrogate has no standard form.
    const char16_t lone[] = {u'a', char16_t(0xD800), 0};
    EXPECT_STREQ(ZQNativeString(ZQString(lone)).c_str(), "");
    // Three-byte surrogate forms and other invalid bytes give the empty string.
    EXPECT_TRUE(ZQNativeString("\xED\xA0\x80").toString().isEmpty());
    EXPECT_TRUE(ZQNativeString("a\xFF").toString().isEmpty());
    EXPECT_EQ(ZQNativeString("d\xC3\xA9j\xC3\xA0").toString(), ZQString(u"d\u00e9j\u00e0"));
    EXPECT_STREQ(ZQNativeString(static_cast<const char*>(nullptr)).c_str(), "");
}

} // namespace
