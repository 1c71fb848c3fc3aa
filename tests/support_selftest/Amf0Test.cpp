#include "tests/support/Amf0.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support_selftest/TestSupport.h"

namespace qltest {
namespace {

std::vector<uint8_t> encode(const Amf0Value& v) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(amf0Encode(v, out));
    return out;
}

struct RoundTrip {
    const char* label;
    Amf0Value value;
    const char* bytes; // empty: only the round trip is checked
};

TEST(Amf0, ValuesRoundTripWithTheirWireBytes) {
    const RoundTrip cases[] = {
        {"number", 1.0, "00 3FF0000000000000"},
        {"negative number", -2.5, "00 C004000000000000"},
        {"true", true, "01 01"},
        {"false", false, "01 00"},
        {"string", "abc", "02 0003 616263"},
        {"empty string", "", "02 0000"},
        {"utf-8 string", "\xc3\xa9t\xc3\xa9", "02 0005 C3A974C3A9"},
        {"null", nullptr, "05"},
        {"undefined", Amf0Value::undefined(), "06"},
        {"unsupported", Amf0Value::unsupported(), "0D"},
        {"object", Amf0Value::object({{"x", 1.0}}), "03 0001 78 00 3FF0000000000000 0000 09"},
        {"empty object", Amf0Value::object({}), "03 0000 09"},
        {"ecma array", Amf0Value::ecmaArray({{"a", "b"}}), "08 00000001 0001 61 02 0001 62 0000 09"},
        {"strict array", Amf0Value::strictArray({1.0, true}), "0A 00000002 00 3FF0000000000000 01 01"},
        {"date with zone", Amf0Value::date(1000.0, 480), "0B 408F400000000000 01E0"},
        {"date with negative zone", Amf0Value::date(0.0, -60), "0B 0000000000000000 FFC4"},
        {"long string", Amf0Value::longString("ab"), "0C 00000002 6162"},
        {"typed object", Amf0Value::typedObject("Cls", {{"k", nullptr}}), "10 0003 436C73 0001 6B 05 0000 09"},
        {"nested",
         Amf0Value::object({{"list", Amf0Value::strictArray({Amf0Value::object({{"", "empty name"}})})},
                            {"map", Amf0Value::ecmaArray({{"0", 0.0}, {"1", Amf0Value::date(5, 0)}})}}),
         ""},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> bytes = encode(c.value);
        if (*c.bytes) {
            EXPECT_EQ(bytes, hex(c.bytes));
        }
        Amf0Decoder decoder(bytes.data(), bytes.size());
        Amf0Value back;
        ASSERT_TRUE(decoder.read(back)) << decoder.error();
        EXPECT_TRUE(decoder.atEnd());
        EXPECT_EQ(back, c.value);
    }
}

TEST(Amf0, StringsPastSixtyFourKilobytesUseTheLongMarker) {
    std::vector<uint8_t> shortForm = encode(std::string(65535, 'a'));
    std::vector<uint8_t> longForm = encode(std::string(65536, 'a'));
    EXPECT_EQ(shortForm.size(), 3u + 65535);
    EXPECT_EQ(shortForm[0], 2);
    ASSERT_EQ(longForm.size(), 5u + 65536);
    EXPECT_EQ(std::vector<uint8_t>(longForm.begin(), longForm.begin() + 5), hex("0C 00010000"));

    std::vector<Amf0Value> back;
    ASSERT_TRUE(amf0DecodeAll(longForm.data(), longForm.size(), back));
    EXPECT_EQ(back.at(0), Amf0Value::longString(std::string(65536, 'a')));

    std::vector<uint8_t> out{0xEE};
    EXPECT_FALSE(amf0Encode(Amf0Value::object({{std::string(65536, 'n'), 1}}), out));
    EXPECT_EQ(out, std::vector<uint8_t>{0xEE}) << "a failed write leaves the output as it was";
}

TEST(Amf0, ReadsReferencesAndOlderMarkers) {
    // {a: {}, b: <reference to the inner object>}: the outer object is index 0, the inner one index 1.
    std::vector<uint8_t> bytes = hex("03 0001 61 03 0000 09 0001 62 07 0001 0000 09");
    std::vector<Amf0Value> back;
    ASSERT_TRUE(amf0DecodeAll(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back.at(0), Amf0Value::object({{"a", Amf0Value::object({})}, {"b", Amf0Value::object({})}}));
    EXPECT_EQ(encode(Amf0Value::reference(2)), hex("07 0002"));

    bytes = hex("04 0002 6869  0D");
    ASSERT_TRUE(amf0DecodeAll(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back, (std::vector<Amf0Value>{"hi", Amf0Value::unsupported()}));

    const Amf0Value status = Amf0Value::object({{"level", "status"}, {"code", "X.Y"}});
    EXPECT_EQ(status.stringAt("code"), "X.Y");
    EXPECT_TRUE(status["missing"].isUndefined());
    EXPECT_EQ(status.describe(), "{level: \"status\", code: \"X.Y\"}");
}

TEST(Amf0, RefusesMalformedAndHostileInput) {
    std::string bomb;
    for (int i = 0; i < 100000; ++i)
        bomb += "03 0001 61 ";
    std::string manyCopies = "0A 00000002 03";
    for (int i = 0; i < 1000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "0002 %04x 05", i);
        manyCopies += name;
    }
    manyCopies += " 0000 09 0A 00001000";
    for (int i = 0; i < 4096; ++i)
        manyCopies += " 07 0001";

    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"marker 0E", "0E"},
        {"marker 0F", "0F"},
        {"marker 11", "11 00"},
        {"marker FF", "FF"},
        {"object end outside an object", "09"},
        {"end marker behind a name", "03 0001 61 09"},
        {"reference past the table", "07 0000"},
        {"object holding itself", "03 0001 61 07 0000 0000 09"},
        {"huge long string", "0C FFFFFFF0 61"},
        {"huge strict array", "0A FFFFFFFF 05"},
        {"nesting bomb", bomb},
        {"references multiplying a large object", manyCopies},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> bytes = hex(c.bytes);
        std::vector<Amf0Value> back;
        std::string error;
        EXPECT_FALSE(amf0DecodeAll(bytes.data(), bytes.size(), back, &error));
        EXPECT_FALSE(error.empty());
    }

    // Every cut of a valid encoding is refused, never read past its end.
    std::vector<uint8_t> whole =
        encode(Amf0Value::object({{"s", "text"}, {"d", Amf0Value::date(1, 2)}, {"a", Amf0Value::strictArray({1})}}));
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        std::vector<uint8_t> part(whole.begin(), whole.begin() + cut);
        Amf0Decoder decoder(part.data(), part.size());
        Amf0Value v;
        EXPECT_FALSE(decoder.read(v)) << "cut at " << cut;
    }
}

} // namespace
} // namespace qltest
