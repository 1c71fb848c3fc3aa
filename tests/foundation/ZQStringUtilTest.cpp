#include "foundation/ZQStringUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ZQStringUtilTest, ValidUriPaths) {
    struct Case {
        std::u16string name;
        unsigned mask;
        bool valid;
    } cases[] = {
        {u"live/stream1", 0x24, true}, {u"my stream", 0x24, true}, // blanks are tolerated
        {u"a.b", 0x24, true},          {u"a_b-c@d+e", 0x24, true},
        {u"/live", 0x24, true},        {u"..x", 0x24, true}, // a run of dots ended by a letter is part of a name
        {u"caf\u00e9", 0x24, true},    {u"\u0081", 0x24, true},
        {u"\u0080", 0x24, false}, // "above 0x80" excludes 0x80 itself
        {u"caf\u00e9", 0x04, false},   {u"", 0x24, false},
        {u"live//x", 0x24, false},     {u"live/./x", 0x24, false},
        {u"live/../x", 0x24, false},   {u"live/.../x", 0x24, false},
        {u"live/.. /x", 0x24, false}, // blanks neither end a run of dots nor count in it
        {u"./x", 0x24, false},         {u"../x", 0x24, false},
        {u"x.", 0x24, false},          {u"x..", 0x24, false},
        {u"a?b", 0x24, false},         {u"a:b", 0x24, false},
        {u"a:b", 0x08, true},          {u"a%20b", 0x24, false},
        {u"a%20b", 0x14, true},        {u"a\u007fb", 0x24, false},
        {u"a\tb", 0x24, false},        {u"a\\b", 0x24, false},
        {u"a+b", 0x01, false},         {u"a/b", 0x01, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidUriPath(ZQString(c.name.c_str()), c.mask), c.valid)
            << ZQString(c.name.c_str()).toUtf8().c_str() << " mask " << c.mask;
    }
}

TEST(ZQStringUtilTest, FixFormatSpecifiersAndStripQuery) {
    char16_t format[] = u"%s and %S, 50% s, %d";
    fixFormatSpecifiers(format);
    EXPECT_EQ(std::u16string(format), u"%S and %s, 50% s, %d");
    EXPECT_EQ(fixFormatSpecifiers(nullptr), nullptr);

    EXPECT_EQ(stripQuery(ZQString(u"a/b?x=1")), u"a/b");
    EXPECT_EQ(stripQuery(ZQString(u"a/b")), u"a/b");
    EXPECT_EQ(stripQuery(ZQString(u"?x")), u"");
}

std::vector<std::string> split(const char* text, char* (*next)(char**)) {
    std::vector<char> buffer(text, text + std::strlen(text) + 1);
    std::vector<std::string> tokens;
    char* cursor = buffer.data();
    while (char* token = next(&cursor)) {
        tokens.emplace_back(token);
        if (tokens.size() > 20) {
            break;
        }
    }
    return tokens;
}

using Tokens = std::vector<std::string>;

TEST(ZQStringUtilTest, CookieTokens) {
    EXPECT_EQ(split("name=<a;b>; path=/x", nextCookieToken), (Tokens{"name", "a;b", "path", "/x"}));
    EXPECT_EQ(split("name=\"a; b\"; path=/x", nextCookieToken), (Tokens{"name", "a; b", "path", "/x"}));
    EXPECT_EQ(split(" (a comment) id=7,  x", nextCookieToken), (Tokens{"id", "7", "x"}));
    EXPECT_EQ(split("v=\"a\\\"b\"", nextCookieToken), (Tokens{"v", "a\\\"b"}));
    EXPECT_EQ(split("", nextCookieToken), Tokens{});
    EXPECT_EQ(split(" ;,= ", nextCookieToken), Tokens{});
    EXPECT_EQ(split("(never closed", nextCookieToken), Tokens{});
    // A '\' right before the end must not step over the terminating NUL.
    EXPECT_EQ(split("v=\"abc\\", nextCookieToken), (Tokens{"v", "abc\\"}));
    EXPECT_EQ(split("v=<abc\\", nextCookieToken), (Tokens{"v", "abc\\"}));
    EXPECT_EQ(split("(comment\\", nextCookieToken), Tokens{});

    EXPECT_EQ(split("name=v; path=/x", nextCookieAttribute), (Tokens{"name=v", " path=/x"}));
    EXPECT_EQ(split(";;a=1;", nextCookieAttribute), (Tokens{"a=1"}));
    EXPECT_EQ(split("\"x;y\";z", nextCookieAttribute), (Tokens{"x;y", "z"}));
    EXPECT_EQ(split("\"x\\", nextCookieAttribute), (Tokens{"x\\"}));

    char* null = nullptr;
    EXPECT_EQ(nextCookieToken(&null), nullptr);
    EXPECT_EQ(nextCookieToken(nullptr), nullptr);
    EXPECT_EQ(nextCookieAttribute(nullptr), nullptr);
}

int format(char16_t* buffer, size_t size, const char16_t* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = formatToBuffer(buffer, size, fmt, args);
    va_end(args);
    return n;
}

TEST(ZQStringUtilTest, FormatToBufferNeedsRoomForTheNul) {
    char16_t buffer[6];
    EXPECT_EQ(format(buffer, 6, u"%d-%d", 12, 34), 5);
    EXPECT_EQ(std::u16string(buffer), u"12-34");
    EXPECT_EQ(format(buffer, 5, u"%d-%d", 12, 34), -1); // exactly the text, no room for the NUL
    EXPECT_EQ(format(buffer, 6, u"%s|%S", "ab", u"cd"), 5);
    EXPECT_EQ(std::u16string(buffer), u"ab|cd");
}

TEST(ZQStringUtilTest, PrintsWithTheSystemsConvention) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(filePrintf(f, u"%s/%S=%d\n", "caf\xc3\xa9", u"\u00e9t\u00e9", 42), 12);
    std::rewind(f);
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), "caf\xc3\xa9/\xc3\xa9t\xc3\xa9=42\n");
}

} // namespace
