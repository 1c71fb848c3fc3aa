// The AMF0 archive against the independent model of the test support library, so that a fault shared by
// our reader and writer cannot hide behind a round trip of our own.

#include <gtest/gtest.h>

#include <vector>

#include "net/ZQAmfArchive.h"
#include "tests/support/Amf0.h"

using qltest::Amf0Property;
using qltest::Amf0Value;

namespace {

// Reads the model's encoding with our archive and writes it back with our archive.
std::vector<uint8_t> throughArchive(const std::vector<uint8_t>& in) {
    ZQAmfArchive reader(in.data(), uint32_t(in.size()));
    ZQAmfValue v;
    reader.serialize(v, false);
    EXPECT_EQ(reader.remaining(), 0u);
    ZQAmfArchive writer;
    writer.serialize(v, false);
    EXPECT_FALSE(writer.failed());
    return std::vector<uint8_t>(writer.data(), writer.data() + writer.length());
}

Amf0Value decodeModel(const std::vector<uint8_t>& bytes) {
    qltest::Amf0Decoder d(bytes.data(), bytes.size());
    Amf0Value v;
    EXPECT_TRUE(d.read(v)) << d.error();
    EXPECT_TRUE(d.atEnd());
    return v;
}

} // namespace

TEST(ZQAmfArchiveCrossTest, ValuesOfTheModelSurviveOurReaderAndWriter) {
    const std::vector<Amf0Value> values = {
        Amf0Value(3.25),
        Amf0Value(true),
        Amf0Value("text with \xc3\xa9"),
        Amf0Value(""),
        Amf0Value::null(),
        Amf0Value::undefined(),
        Amf0Value::longString(std::string(70000, 'q')),
        Amf0Value::date(1700000000000.0, 60),
        Amf0Value::object({{"level", "status"},
                           {"code", "NetConnection.Connect.Success"},
                           {"nested", Amf0Value::object({{"n", 1}, {"deeper", Amf0Value::object({{"b", false}})}})},
                           {"list", Amf0Value::ecmaArray({{"0", "a"}, {"1", 2}})}}),
        Amf0Value::ecmaArray({{"x", Amf0Value::null()}, {"y", Amf0Value::undefined()}}),
        Amf0Value::typedObject("org.Thing", {{"id", 7}, {"name", "it"}}),
    };
    for (const Amf0Value& v : values) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(qltest::amf0Encode(v, bytes));
        EXPECT_EQ(decodeModel(throughArchive(bytes)), v) << v.describe();
    }
}

TEST(ZQAmfArchiveCrossTest, StrictArraysAndReferencesComeBackAsTheReaderDefines) {
    // A strict array reads as an ECMA array named by index.
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(qltest::amf0Encode(Amf0Value::strictArray({Amf0Value(1), Amf0Value("two")}), bytes));
    EXPECT_EQ(decodeModel(throughArchive(bytes)), Amf0Value::ecmaArray({{"0", 1}, {"1", "two"}}));

    // A reference to an earlier object of the same message holds that object.
    Amf0Value shared = Amf0Value::object({{"k", "v"}});
    Amf0Value outer = Amf0Value::object({{"a", shared}, {"b", Amf0Value::reference(1)}});
    bytes.clear();
    ASSERT_TRUE(qltest::amf0Encode(outer, bytes));
    Amf0Value back = decodeModel(throughArchive(bytes));
    ASSERT_TRUE(back.find("b"));
    EXPECT_EQ(back["a"], shared);
    EXPECT_EQ(back["b"].properties, shared.properties);
}
