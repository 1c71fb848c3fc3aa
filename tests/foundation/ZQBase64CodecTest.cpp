#include "foundation/ZQBase64Codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string encode(const std::string& bytes) {
    return ZQBase64Codec().encode(bytes.data(), bytes.size()).c_str();
}

TEST(ZQBase64CodecTest, EncodesTheStandardVectors) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(ZQBase64Codec().encode(ZQMBString(c.in)).c_str(), c.out) << c.in;
    }
    EXPECT_EQ(encode(std::string("\0a\xff", 3)), "AGH/");
    EXPECT_EQ(encode(std::string(189, 'x')).size(), 252u);
    EXPECT_EQ(encode(std::string(1000, 'x')).size(), 1336u); // no fixed buffer limits the text
}

TEST(ZQBase64CodecTest, DecodesAndStopsOrFailsAsGroupsSay) {
    struct Case {
        const char* in;
        bool ok;
        std::string out;
    } cases[] = {
        {"Zm9vYmFy", true, "foobar"}, {"Zm9vYg==", true, "foob"},
        {"Zm9vYmE=", true, "fooba"},  {"Zm9vYg", true, "foob"}, // unpadded last groups decode like padded ones
        {"Zm9vYmE", true, "fooba"},   {"", true, ""},
        {"Zm9vY", false, ""},         // a last group of one character
        {"Zm9v\nYmFy", false, ""},    // a break in the first place of a group
        {"Zm9vY\nFy", false, ""},     // or the second
        {"Zm9vYm\nFy", true, "foob"}, // in the third place it ends the decoding
        {"Zm-v", true, "f"},          // URL-safe characters are not in the alphabet
        {"-m9v", false, ""},          {"Zm_v", true, "f"},
        {"Zm9v====", false, ""},      {"Z\xc3\xa9==", false, ""},
    };
    ZQBase64Codec codec(64, 127);
    for (const Case& c : cases) {
        size_t length = 99;
        std::unique_ptr<char[]> bytes = codec.decodeBytes(c.in, &length);
        EXPECT_EQ(bytes != nullptr, c.ok) << c.in;
        if (bytes) {
            EXPECT_EQ(std::string(bytes.get(), length), c.out) << c.in;
            EXPECT_EQ(bytes[length], 0);
        } else {
            EXPECT_EQ(length, 0u);
        }
        EXPECT_STREQ(codec.decode(ZQMBString(c.in)).c_str(), c.out.c_str()) << c.in;
    }
    EXPECT_EQ(codec.decodeChar('='), 64);
    EXPECT_EQ(codec.decodeChar(' '), 127);
    EXPECT_EQ(codec.decodeChar('/'), 63);
}

TEST(ZQBase64CodecTest, RoundTripsLongAndBinaryInput) {
    std::string bytes;
    for (int i = 0; i < 258; ++i) {
        bytes += static_cast<char>(i % 256);
    }
    std::string text = encode(bytes);
    EXPECT_EQ(text.size(), 344u);
    size_t length = 0;
    std::unique_ptr<char[]> back = ZQBase64Codec().decodeBytes(text.c_str(), &length);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back.get(), length), bytes);
    // The text result stops at the first zero byte.
    EXPECT_STREQ(ZQBase64Codec().decode(ZQMBString("YQBi")).c_str(), "a");
}

} // namespace
