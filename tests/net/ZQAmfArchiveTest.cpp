#include "net/ZQAmfArchive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/ZQException.h"
#include "tests/net/TestSupport.h"

namespace {

using nettest::Bytes;
using nettest::hex;

std::string toHex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02X ", x);
        s += buf;
    }
    return s;
}

ZQAmfValue readOne(const Bytes& b, uint32_t* consumed = nullptr) {
    ZQAmfArchive a(b.data(), uint32_t(b.size()));
    ZQAmfValue v;
    a.serialize(v, false);
    if (consumed)
        *consumed = a.position();
    return v;
}

Bytes writeOne(const ZQAmfValue& value) {
    ZQAmfArchive a;
    ZQAmfValue v = value;
    a.serialize(v, false);
    EXPECT_FALSE(a.failed());
    return Bytes(a.data(), a.data() + a.length());
}

bool refused(const Bytes& b) {
    try {
        readOne(b);
    } catch (const ZQBreakConnection& e) {
        EXPECT_EQ(e.messageId(), 0xc0000405u);
        return true;
    }
    return false;
}

} // namespace

TEST(ZQAmfArchiveTest, RoundTripsEveryWrittenMarkerByteForByte) {
    const char* rows[] = {
        "00 3F F0 00 00 00 00 00 00",                         // number
        "01 01",                                              // true
        "01 00",                                              // false
        "02 00 02 61 62",                                     // string
        "02 00 00",                                           // empty string
        "05",                                                 // null
        "06",                                                 // undefined
        "03 00 01 78 00 3F F0 00 00 00 00 00 00 00 00 09",    // object {x: 1}
        "08 00 00 00 00 00 01 61 05 00 00 09",                // ECMA array
        "0B 42 77 48 76 E8 00 00 00 01 E0",                   // date, zone 480
        "10 00 03 46 6F 6F 00 01 6E 01 01 00 00 09",          // typed object Foo {n: true}
        "03 00 01 61 03 00 00 09 00 01 62 07 00 01 00 00 09", // {a: {}, b: a again}
    };
    for (const char* row : rows) {
        Bytes in = hex(row);
        uint32_t consumed = 0;
        ZQAmfValue v = readOne(in, &consumed);
        EXPECT_EQ(consumed, in.size()) << row;
        EXPECT_EQ(toHex(writeOne(v)), toHex(in)) << row;
    }
}

TEST(ZQAmfArchiveTest, ReadsTheFormsItNeverWrites) {
    // A strict array comes back as an ECMA array named by index.
    ZQAmfValue a = readOne(hex("0A 00 00 00 02 00 3F F0 00 00 00 00 00 00 01 01"));
    ASSERT_EQ(a.type(), ZQAmfValue::EcmaArray);
    ASSERT_EQ(a.object()->count(), 2u);
    EXPECT_STREQ(a.object()->nameAt(size_t(0)).c_str(), "0");
    EXPECT_EQ(a.object()->valueAt(size_t(0)).number(), 1.0);
    EXPECT_STREQ(a.object()->nameAt(size_t(1)).c_str(), "1");
    EXPECT_EQ(a.object()->valueAt(size_t(1)).boolean(), 1);

    EXPECT_EQ(readOne(hex("0D")).type(), ZQAmfValue::Undefined);
    ZQAmfValue clip = readOne(hex("04 00 02 61 62"));
    EXPECT_EQ(clip.type(), ZQAmfValue::String);
    EXPECT_STREQ(clip.getString(), "ab");

    // A reference past the table leaves the value undefined.
    EXPECT_EQ(readOne(hex("07 00 05")).type(), ZQAmfValue::Undefined);

    // Strings are held NUL-terminated; the whole length is still consumed.
    uint32_t consumed = 0;
    ZQAmfValue z = readOne(hex("02 00 03 61 00 62"), &consumed);
    EXPECT_STREQ(z.getString(), "a");
    EXPECT_EQ(consumed, 6u);

    // A boolean is true only for the byte 1.
    EXPECT_EQ(readOne(hex("01 02")).boolean(), 0);

    // A typed object keeps its class name as "constructor".
    ZQAmfValue t = readOne(hex("10 00 03 46 6F 6F 00 00 09"));
    EXPECT_EQ(t.type(), ZQAmfValue::TypedObject);
    EXPECT_STREQ(t.object()->get("constructor").getString(), "Foo");
}

TEST(ZQAmfArchiveTest, ChoosesMarkersWhenWriting) {
    std::string s65535(65535, 'x');
    std::string s65536(65536, 'y');
    ZQAmfValue v;
    v.setString(s65535.c_str());
    Bytes out = writeOne(v);
    EXPECT_EQ(out[0], 0x02);
    EXPECT_EQ(out.size(), 3 + 65535u);
    v.setString(s65536.c_str());
    out = writeOne(v);
    EXPECT_EQ(out[0], 0x0C);
    EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + 5)), "0C 00 01 00 00 ");
    EXPECT_STREQ(readOne(out).getString(), s65536.c_str());

    // Kinds that the readers never produce are written as unsupported.
    ZQAmfValue odd;
    odd.setType(4);
    EXPECT_EQ(toHex(writeOne(odd)), "0D ");
    odd.setType(7);
    EXPECT_EQ(toHex(writeOne(odd)), "0D ");

    // A typed object whose first property is not "constructor" is written as class "Object".
    ZQRefPtr<ZQAmfObject> o(new ZQAmfObject);
    ZQAmfValue one;
    one.setNumber(1);
    o->append("x", one);
    EXPECT_EQ(toHex(writeOne(ZQAmfValue(o.get(), ZQAmfValue::TypedObject))),
              toHex(hex("10 00 06 4F 62 6A 65 63 74 00 01 78 00 3F F0 00 00 00 00 00 00 00 00 09")));

    // The same object twice in one message: once in full, then as a reference to index 0.
    ZQAmfArchive a;
    ZQAmfValue first(o.get(), ZQAmfValue::Object);
    ZQAmfValue second(o.get(), ZQAmfValue::Object);
    a.serialize(first, false);
    a.serialize(second, false);
    Bytes both(a.data(), a.data() + a.length());
    EXPECT_EQ(toHex(Bytes(both.end() - 3, both.end())), "07 00 00 ");
}

TEST(ZQAmfArchiveTest, RefusesUnknownMarkersAndCutData) {
    for (const char* bad : {"0E", "0F", "11", "FF", "12 00"})
        EXPECT_TRUE(refused(hex(bad))) << bad;
    Bytes good = hex("03 00 01 61 03 00 01 62 02 00 02 68 69 00 00 09 00 01 63 0B 00 00 00 00 00 00 00 00 00 00 "
                     "00 00 09");
    ASSERT_FALSE(refused(good));
    for (size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_TRUE(refused(Bytes(good.begin(), good.begin() + cut))) << "cut at " << cut;
}

TEST(ZQAmfArchiveTest, BoundsHostileInput) {
    // 100000 nested objects: three bytes per level would otherwise exhaust the stack.
    Bytes bomb;
    for (int i = 0; i < 100000; ++i)
        for (uint8_t b : {0x03, 0x00, 0x01, 0x61})
            bomb.push_back(b);
    EXPECT_TRUE(refused(bomb));

    // An object that holds itself is refused rather than built into a counted cycle.
    EXPECT_TRUE(refused(hex("03 00 01 61 07 00 00 00 00 09")));
    EXPECT_TRUE(refused(hex("03 00 01 61 03 00 01 62 07 00 00 00 00 09 00 00 09")));

    // References that chain objects deeper than the bound are refused as well.
    Bytes chain = hex("0A 00 00 01 00 03 00 00 09");
    for (int k = 1; k < 256; ++k) {
        Bytes element = hex("03 00 01 61 07");
        element.push_back(uint8_t(k >> 8));
        element.push_back(uint8_t(k));
        for (uint8_t b : {0x00, 0x00, 0x09})
            element.push_back(b);
        chain.insert(chain.end(), element.begin(), element.end());
    }
    EXPECT_TRUE(refused(chain));

    // A count larger than the data, and more values than one archive takes.
    EXPECT_TRUE(refused(hex("0A FF FF FF FF 05")));
    Bytes many = hex("08 00 00 00 00");
    for (uint32_t i = 0; i <= ZQAmfArchive::kMaxValues; ++i)
        for (uint8_t b : {0x00, 0x00, 0x05})
            many.push_back(b);
    EXPECT_TRUE(refused(many));
}

TEST(ZQAmfArchiveTest, RefusesToWriteWhatItWouldNotRead) {
    // Nesting beyond the read bound is refused on writing too, so nothing unreadable goes out.
    auto nested = [](uint32_t levels) {
        ZQRefPtr<ZQAmfObject> root(new ZQAmfObject);
        ZQAmfObject* at = root.get();
        for (uint32_t i = 1; i < levels; ++i) {
            ZQRefPtr<ZQAmfObject> child(new ZQAmfObject);
            at->append("c", ZQAmfValue(child.get(), ZQAmfValue::Object));
            at = child.get();
        }
        return ZQAmfValue(root.get(), ZQAmfValue::Object);
    };
    ZQAmfArchive ok;
    ZQAmfValue deepest = nested(ZQAmfArchive::kMaxDepth);
    ok.serialize(deepest, false);
    ASSERT_FALSE(ok.failed());
    EXPECT_EQ(readOne(Bytes(ok.data(), ok.data() + ok.length())).type(), ZQAmfValue::Object);

    ZQAmfArchive tooDeep;
    ZQAmfValue deeper = nested(ZQAmfArchive::kMaxDepth + 1);
    tooDeep.serialize(deeper, false);
    EXPECT_TRUE(tooDeep.failed());
}

TEST(ZQAmfArchiveTest, SharedObjectsAcrossReferencesStayShared) {
    ZQAmfValue v = readOne(hex("03 00 01 61 03 00 00 09 00 01 62 07 00 01 00 00 09"));
    ZQAmfObject* outer = v.object();
    ASSERT_EQ(outer->count(), 2u);
    EXPECT_EQ(outer->get("a").object(), outer->get("b").object());
    EXPECT_EQ(outer->get("b").type(), ZQAmfValue::EcmaArray);
}

TEST(ZQAmfValueTest, ConvertsAndLooksUp) {
    ZQAmfValue n;
    n.setNumber(-3.9);
    EXPECT_EQ(n.toInt(), -3);
    n.setNumber(1e300);
    EXPECT_EQ(n.toInt(), INT32_MAX);
    n.setNumber(std::nan(""));
    EXPECT_EQ(n.toInt(), 0);
    ZQAmfValue s;
    s.setString("42");
    EXPECT_EQ(s.toInt(), 42);
    EXPECT_EQ(s.toNumber(), 42.0);
    EXPECT_EQ(s.stringLength(), 2);
    EXPECT_EQ(n.stringLength(), -1);
    EXPECT_STREQ(n.getString(), "");

    ZQRefPtr<ZQAmfObject> o(new ZQAmfObject);
    o->append("code", s);
    EXPECT_STREQ(o->get("CODE").getString(), "42");
    EXPECT_EQ(o->get("missing").type(), ZQAmfValue::Undefined);
    EXPECT_EQ(o->get(nullptr).type(), ZQAmfValue::Undefined);
    o->setAt(3, "late", s);
    EXPECT_EQ(o->count(), 4u);
    EXPECT_EQ(o->valueAt(size_t(2)).type(), ZQAmfValue::Undefined);

    ZQAmfValue date = ZQAmfValue(ZQTime(1.5));
    EXPECT_EQ(date.type(), ZQAmfValue::Date);
    EXPECT_EQ(date.dateMs(), 1500.0);

    ZQAmfValue wide;
    wide.setWideString(u"h\u00e9");
    EXPECT_STREQ(wide.getString(), "h\xc3\xa9");
}
