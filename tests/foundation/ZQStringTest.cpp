#include "foundation/ZQString.h"
#include "foundation/ZQMBString.h"
#include "foundation/ZQStringPool.h"
#include "foundation/ZQWideChar.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <map>
#include <string>

namespace {

using Kind = ZQStringPool::Kind;

Kind kindOf(const ZQString& s) {
    return ZQStringPool::kindOf(s.c_str());
}
int capacityOf(const ZQString& s) {
    return ZQStringPool::capacityOf(s.c_str());
}
ZQString units(size_t n, char16_t c = u'x') {
    return ZQString(std::u16string(n, c).c_str());
}
std::u16string str(const ZQString& s) {
    return std::u16string(s.c_str(), size_t(s.length()));
}

TEST(ZQString, StorageKindsFollowLengthAndGrowth) {
    ZQString s128 = units(128);
    ZQString other128 = units(128);
    EXPECT_EQ(kindOf(s128), Kind::Interned);
    EXPECT_EQ(s128.c_str(), other128.c_str());

    ZQString s129 = units(129);
    ZQString other129 = units(129);
    EXPECT_EQ(kindOf(s129), Kind::Private);
    EXPECT_EQ(capacityOf(s129), 160);
    EXPECT_NE(s129.c_str(), other129.c_str());

    ZQString grow = units(10, u'g');
    grow += u'g';
    EXPECT_EQ(kindOf(grow), Kind::Private);
    EXPECT_EQ(capacityOf(grow), 32);
    const char16_t* buffer = grow.c_str();
    for (int i = 0; i < 19; ++i)
        grow += u'g';
    EXPECT_EQ(grow.length(), 30);
    EXPECT_EQ(grow.c_str(), buffer);
    grow += u'g';
    EXPECT_EQ(grow.length(), 31);
    EXPECT_NE(grow.c_str(), buffer);
    EXPECT_EQ(capacityOf(grow), 64);

    ZQString big = units(100);
    big += u'y'; // private, length 101
    const char16_t* bigBuffer = big.c_str();
    big = u"ab";
    EXPECT_EQ(big.c_str(), bigBuffer);
    EXPECT_EQ(capacityOf(big), 32);
    big.append(std::u16string(40, u'z').c_str());
    EXPECT_NE(big.c_str(), bigBuffer);
    EXPECT_EQ(str(big), u"ab" + std::u16string(40, u'z'));

    ZQString fifty = units(49);
    fifty += u'x';
    ASSERT_EQ(kindOf(fifty), Kind::Private);
    ZQString copy(fifty);
    EXPECT_EQ(kindOf(copy), Kind::Interned);
    EXPECT_EQ(kindOf(fifty + u""), Kind::Interned);
    EXPECT_EQ(kindOf(fifty.substring(0, 50)), Kind::Interned);

    ZQString empty;
    EXPECT_EQ(kindOf(empty), Kind::Empty);
    EXPECT_EQ(kindOf(ZQString(u"")), Kind::Empty);
    empty.toLowerCase();
    EXPECT_EQ(kindOf(empty), Kind::Private);
    EXPECT_EQ(capacityOf(empty), 32);
    EXPECT_TRUE(empty.isEmpty());
}

TEST(ZQString, AssignmentAndAppendKeepTheirSourcesSafe) {
    ZQString s(u"abc");
    const ZQString& alias = s;
    s = alias;
    EXPECT_EQ(s, u"abc");
    s += s;
    EXPECT_EQ(s, u"abcabc");
    s += s; // in place within the private buffer, source overlapping the target
    EXPECT_EQ(s, u"abcabcabcabc");
    s.assign(s.c_str() + 3, 3);
    EXPECT_EQ(s, u"abc");
    s = u'q';
    EXPECT_EQ(s, u"q");
    s += "\xC3\xA9";
    EXPECT_EQ(s, u"q\u00e9");
    s += "\xC3"; // invalid UTF-8 appends nothing
    EXPECT_EQ(s, u"q\u00e9");
    s += static_cast<const char*>(nullptr);
    s += static_cast<const char16_t*>(nullptr);
    EXPECT_EQ(s, u"q\u00e9");
    s = "\xE0\x80\x80";
    EXPECT_TRUE(s.isEmpty());
    EXPECT_TRUE(ZQString("\xC0\x80").isEmpty());
    EXPECT_TRUE(ZQString(static_cast<const char*>(nullptr)).isEmpty());
    EXPECT_EQ(ZQString("\xED\xA0\x80").charAt(0), char16_t(0xD800));
    EXPECT_EQ(ZQString("\xF0\x9F\x98\x80").length(), 2);
    EXPECT_EQ(ZQString(u"abcdef", 3), u"abc");
    EXPECT_EQ(ZQString(u"abc").byteLength(), 6);
    // A long UTF-8 text goes through the heap path.
    std::string longUtf8(3000, 'L');
    EXPECT_EQ(ZQString(longUtf8.c_str()).length(), 3000);
}

TEST(ZQString, SearchAndSlices) {
    ZQString s(u"abcabcab");
    struct {
        int got;
        int expected;
    } cases[] = {
        {s.find(u'c'), 2},           {s.find(u'z'), -1},
        {s.find(u"cab"), 2},         {s.find(u""), 0},
        {s.reverseFind(u'c'), 5},    {s.reverseFind(u'z'), -1},
        {s.reverseFind(u"ab"), 6},   {s.reverseFind(u""), 0},
        {s.reverseFind(u"abd"), -1}, {ZQString(u"aaa").reverseFind(u"aa"), 1},
        {ZQString().find(u'a'), -1},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
    EXPECT_EQ(s.reverseFind(static_cast<const char16_t*>(nullptr)), 0);

    ZQString t(u"abcdef");
    EXPECT_EQ(t.substring(3, 100), u"def");
    EXPECT_TRUE(t.substring(6, 1).isEmpty());
    EXPECT_TRUE(t.substring(7, 1).isEmpty());
    EXPECT_EQ(t.substring(2), u"cdef");
    EXPECT_EQ(t.substring(1, 2), u"bc");
    EXPECT_EQ(t.left(-1), u"abcdef");
    EXPECT_TRUE(t.left(0).isEmpty());
    EXPECT_EQ(t.left(2), u"ab");
    EXPECT_EQ(t.left(99), u"abcdef");
    EXPECT_EQ(t.charAt(5), u'f');
    EXPECT_EQ(t.charAt(6), 0);
    EXPECT_EQ(t.charAt(-1), 0);
}

TEST(ZQString, RemoveNeverWritesASharedBlock) {
    ZQString a(u"shared-text");
    ZQString b(u"shared-text");
    ASSERT_EQ(a.c_str(), b.c_str());
    a.remove(6, 1);
    EXPECT_EQ(a, u"sharedtext");
    EXPECT_EQ(b, u"shared-text");
    a.remove(6, 100);
    EXPECT_EQ(a, u"shared");
    a.remove(6, 1);
    a.remove(10, 1);
    EXPECT_EQ(a, u"shared");
    a.remove(0, 0);
    EXPECT_EQ(a, u"shared");

    ZQString p = units(200, u'p');
    const char16_t* buffer = p.c_str();
    p.remove(0, 190);
    EXPECT_EQ(p.c_str(), buffer);
    EXPECT_EQ(str(p), std::u16string(10, u'p'));
}

TEST(ZQString, TrimAndCase) {
    struct {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"   ", u""}, {u" a b ", u"a b"}, {u"ab", u"ab"}, {u"\t\r\nx\v\f", u"x"}, {u"", u""},
    };
    for (const auto& c : cases) {
        ZQString s(c.in);
        EXPECT_EQ(s.trim(), c.out) << std::u16string(c.in).size();
    }
    ZQString untouched(u"ab");
    const char16_t* before = untouched.c_str();
    untouched.trim();
    EXPECT_EQ(untouched.c_str(), before);

    ZQString shared(u"MiXeD_Case");
    ZQString other(shared);
    shared.toLowerCase();
    EXPECT_EQ(shared, u"mixed_case");
    EXPECT_EQ(other, u"MiXeD_Case");
    EXPECT_TRUE(other.equalsIgnoreCase(u"mixed_CASE"));
    EXPECT_FALSE(other.equalsIgnoreCase(u"mixed_cas"));
    EXPECT_TRUE(other.equals(u"MiXeD_Case"));
    EXPECT_FALSE(other.equals(u"mixed_case"));
    EXPECT_LT(zqWcsicmp(u"a_b", u"aab"), 0); // '_' sorts before letters after folding
}

TEST(ZQString, ComparisonsAreByUnitValue) {
    ZQString Z(u"Z");
    ZQString a(u"a");
    EXPECT_TRUE(Z < a);
    EXPECT_TRUE(ZQString(u"ab") < ZQString(u"abc"));
    EXPECT_TRUE(ZQString(u"\u00ff") < ZQString(u"\uff00"));
    EXPECT_TRUE(a > Z);
    EXPECT_TRUE(a != Z);
    EXPECT_TRUE(Z <= u"Z" && u"Z" <= Z && Z >= u"Z" && u"a" >= Z && u"a" > Z && Z < u"a");
    EXPECT_TRUE(u"Z" == Z && Z == u"Z" && Z != u"z" && u"z" != Z);
    EXPECT_TRUE(a >= Z && Z <= a && u"A" < a && a > u"A");

    std::map<ZQString, int> m{{ZQString(u"b"), 2}, {ZQString(u"a"), 1}, {ZQString(u"B"), 0}};
    EXPECT_EQ(m.begin()->first, u"B");

    EXPECT_EQ(ZQString(u"ab") + ZQString(u"cd"), u"abcd");
    EXPECT_EQ(ZQString(u"ab") + u'c', u"abc");
    EXPECT_EQ(u'c' + ZQString(u"ab"), u"cab");
    EXPECT_EQ(u"x" + ZQString(u"ab"), u"xab");
    EXPECT_EQ(ZQString(u"ab") + static_cast<const char16_t*>(nullptr), u"ab");
}

TEST(ZQString, NumberConversions) {
    struct {
        const char16_t* in;
        int expected;
    } cases[] = {
        {u"42", 42},
        {u"  -17xyz", -17},
        {u"+8", 8},
        {u"abc", 0},
        {u"", 0},
        {u"2147483647", INT_MAX},
        {u"2147483648", INT_MAX},
        {u"-2147483649", INT_MIN},
        {u"99999999999999999999999", INT_MAX},
        {u"\t12 3", 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZQString(c.in).toInt(), c.expected) << std::u16string(c.in).size();
        EXPECT_EQ(ZQString(c.in).toLong(), long(c.expected));
        EXPECT_EQ(ZQString(c.in).toUtf8().toInt(), c.expected);
        EXPECT_EQ(ZQString(c.in).toUtf8().toLong(), long(c.expected));
    }
    EXPECT_EQ(ZQString::fromInt(-5), u"-5");
    EXPECT_EQ(ZQString::fromUnsigned(4294967295u), u"4294967295");
    EXPECT_EQ(ZQString::fromLong(9000000000L), u"9000000000");
    EXPECT_EQ(ZQString::fromDouble(1.5), u"1.500000");
    EXPECT_EQ(ZQString::fromDouble(-0.25), u"-0.250000");
    EXPECT_STREQ(ZQMBString::fromInt(-5).c_str(), "-5");
    EXPECT_STREQ(ZQMBString::fromUnsigned(7u).c_str(), "7");
    EXPECT_STREQ(ZQMBString::fromLong(-9000000000L).c_str(), "-9000000000");
}

TEST(ZQString, FormatsTextsAndNumbers) {
    ZQString s;
    EXPECT_EQ(s.format(u"%s and %S", "utf-8 \xC3\xA9", u"wide"), u"utf-8 \u00e9 and wide");
    struct {
        ZQString got;
        const char16_t* expected;
    } cases[] = {
        {ZQString().format(u"%d|%u|%x|%X|%o", -3, 7u, 255, 255, 8), u"-3|7|ff|FF|10"},
        {ZQString().format(u"%ld", 9000000000L), u"9000000000"},
        {ZQString().format(u"(type = %ld, id = %ld, size = %ld)", 3L, 1L << 40, -2L),
         u"(type = 3, id = 1099511627776, size = -2)"},
        {ZQString().format(u"%x", -1), u"ffffffff"},
        {ZQString().format(u"%5d|%-5d|%05d", 42, 42, 42), u"   42|42   |00042"},
        {ZQString().format(u"%f|%.2f|%8.3f", 1.5, 2.0, 3.14159), u"1.500000|2.00|   3.142"},
        {ZQString().format(u"%-6s|%6S|%.2S", "ab", u"cd", u"efg"), u"ab    |    cd|ef"},
        {ZQString().format(u"%c%c", u'o', 'k'), u"ok"},
        {ZQString().format(u"100%% %%s"), u"100% %s"},
        {ZQString().format(u"%s|%S", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr)),
         u"(null)|(null)"},
        {ZQString().format(u"%s", "bad \xFF byte"), u"bad \u00ff byte"},
        {ZQString().format(u"%s", "\xF0\x9F\x98\x80"), u"\U0001F600"},
        {ZQString().format(u"%S %s", ZQString(u"zq"), ZQMBString("mb")), u"zq mb"},
        {ZQString().format(u"%*d|%.*f", 4, 7, 1, 2.25), u"   7|2.2"},
        {ZQString().format(u"%d %d", 1), u"1 "},
        {ZQString().format(u"%n%d", 5), u""},
        {ZQString().format(u"50%"), u"50%"},
        {ZQString().format(u"%q"), u"%q"},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(str(cases[i].got), std::u16string(cases[i].expected)) << "case " << i;
}

TEST(ZQString, FormatBufferStepsAndLimit) {
    ZQString s;
    struct {
        size_t units;
        bool kept;
    } cases[] = {{2047, true}, {2048, true}, {5200, true}, {65535, true}, {65536, false}, {70000, false}};
    for (const auto& c : cases) {
        std::string text(c.units, 'f');
        s.format(u"%s", text.c_str());
        EXPECT_EQ(s.length(), c.kept ? int(c.units) : 0) << c.units;
    }
    // Width padding counts toward the limit too.
    EXPECT_TRUE(ZQString().format(u"%70000d", 1).isEmpty());
    EXPECT_EQ(ZQString().format(u"%3000d", 1).length(), 3000);

    // The string may appear among its own arguments.
    ZQString self(u"self");
    self.format(u"[%S|%S]", self, self.c_str());
    EXPECT_EQ(self, u"[self|self]");
    ZQString shortOut = units(300);
    shortOut.format(u"%d", 12);
    EXPECT_EQ(kindOf(shortOut), Kind::Interned);
}

ZQString viaArgs(const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ZQString s;
    s.formatArgs(fmt, ap);
    va_end(ap);
    return s;
}

TEST(ZQString, FormatArgsReadsAsTheConversionsSay) {
    EXPECT_EQ(viaArgs(u"%s=%S %d %ld %u %.1f %c %x %lld", "k", u"v", -1, 1L << 40, 3u, 0.25, int(u'z'), 255u, -4LL),
              u"k=v -1 1099511627776 3 0.2 z ff -4");
    std::string big(3000, 'b');
    EXPECT_EQ(viaArgs(u"%s", big.c_str()).length(), 3000);
    EXPECT_EQ(viaArgs(u"%ls|%hs", u"w", "n"), u"w|n");
}

TEST(ZQString, UrlDecode) {
    struct {
        const char16_t* in;
        std::u16string out;
    } cases[] = {
        {u"a%20b+c", u"a b+c"}, {u"%41%00x", u"A"}, {u"%4a%4A", u"JJ"},
        {u"plain", u"plain"},   {u"end%", u"end%"}, {u"%4", std::u16string(1, char16_t(0x40))},
        {u"x%", u"x%"},         {u"%", u"%"},       {u"", u""},
    };
    for (const auto& c : cases) {
        ZQString s(c.in);
        ZQString shared(c.in);
        s.urlDecode();
        EXPECT_EQ(str(s), c.out) << std::u16string(c.in).size();
        EXPECT_EQ(shared, c.in);
    }
}

TEST(ZQMBString, OperationsMirrorTheWideString) {
    ZQMBString s("Hello World");
    EXPECT_EQ(s.length(), 11);
    EXPECT_TRUE(s == ZQMBString("Hello World"));
    EXPECT_TRUE(s != ZQMBString("Hello"));
    EXPECT_TRUE(s.equalsIgnoreCase("hello world"));
    EXPECT_FALSE(s.equalsIgnoreCase("hello"));
    EXPECT_EQ(s.find('o'), 4);
    EXPECT_EQ(s.find("World"), 6);
    EXPECT_EQ(s.find("zz"), -1);
    EXPECT_EQ(s.find(""), 0);
    EXPECT_EQ(s.reverseFind('o'), 7);
    EXPECT_EQ(s.reverseFind("o"), 7);
    EXPECT_EQ(s.reverseFind(""), 0);
    EXPECT_EQ(s.reverseFind(nullptr), 0);
    EXPECT_EQ(s.charAt(0), 'H');
    EXPECT_EQ(s.charAt(11), 0);
    EXPECT_STREQ(s.substring(6).c_str(), "World");
    EXPECT_STREQ(s.substring(6, 2).c_str(), "Wo");
    EXPECT_TRUE(s.substring(11).isEmpty());
    EXPECT_STREQ(s.left(5).c_str(), "Hello");
    EXPECT_STREQ(s.left(-1).c_str(), "Hello World");

    ZQMBString t("  \tpad \n");
    EXPECT_STREQ(t.trim().c_str(), "pad");
    ZQMBString blank("   ");
    EXPECT_TRUE(blank.trim().isEmpty());

    ZQMBString grow("ab");
    grow += ZQMBString("cd");
    grow += 'e';
    EXPECT_STREQ(grow.c_str(), "abcde");
    EXPECT_EQ(ZQStringPool::kindOf(grow.c_str()), ZQStringPool::Kind::Private);
    ZQMBString copy = grow;
    EXPECT_EQ(ZQStringPool::kindOf(copy.c_str()), ZQStringPool::Kind::Interned);
    const ZQMBString& alias = copy;
    copy = alias;
    EXPECT_STREQ(copy.c_str(), "abcde");
    grow.assign("xy", 1);
    EXPECT_STREQ(grow.c_str(), "x");
    grow.clear();
    EXPECT_TRUE(grow.isEmpty());
    EXPECT_TRUE(ZQMBString(nullptr).isEmpty());
    ZQMBString withZero("a\0b", 3);
    EXPECT_EQ(withZero.length(), 3);
    EXPECT_FALSE(withZero == ZQMBString("a"));

    EXPECT_TRUE(ZQMBString("Z") < ZQMBString("a"));
    EXPECT_TRUE(ZQMBString("ab") < ZQMBString("abc"));
    EXPECT_TRUE(ZQMBString("\x7f") < ZQMBString("\x80"));
    EXPECT_TRUE(ZQMBString("b") > ZQMBString("a"));
    EXPECT_FALSE(ZQMBString("a") < ZQMBString("a"));
    EXPECT_STREQ(ZQString(u"\u20ac").toUtf8().c_str(), "\xE2\x82\xAC");
}

} // namespace
