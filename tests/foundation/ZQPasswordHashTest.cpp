#include "foundation/ZQPasswordHash.h"

#include "foundation/ZQBase64Codec.h"
#include "foundation/ZQXmlElement.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ZQString base64(const std::string& bytes) {
    return ZQString(ZQBase64Codec().encode(bytes.data(), bytes.size()).c_str());
}

TEST(ZQPasswordHashTest, HashesWithFreshSaltAndVerifies) {
    std::string a = ZQPasswordHash::hash("s3cret");
    std::string b = ZQPasswordHash::hash("s3cret");
    ASSERT_EQ(a.rfind("$y$", 0), 0u) << a;
    EXPECT_NE(a, b); // a new salt every time
    EXPECT_TRUE(ZQPasswordHash::verify(std::string("s3cret"), u"hash", ZQString(a.c_str())));
    EXPECT_TRUE(ZQPasswordHash::verify(std::string("s3cret"), u"hash", ZQString(b.c_str())));
    EXPECT_FALSE(ZQPasswordHash::verify(std::string("s3cre"), u"hash", ZQString(a.c_str())));
    EXPECT_FALSE(ZQPasswordHash::verify(std::string("s3cret "), u"hash", ZQString(a.c_str())));
    EXPECT_FALSE(ZQPasswordHash::verify(std::string(""), u"hash", ZQString(a.c_str())));
    // The hash text itself is not a password.
    EXPECT_FALSE(ZQPasswordHash::verify(a, u"hash", ZQString(a.c_str())));
}

TEST(ZQPasswordHashTest, RefusesToHashNothing) {
    EXPECT_EQ(ZQPasswordHash::hash(""), "");
    EXPECT_EQ(ZQPasswordHash::hash(std::string("a\0b", 3)), "");
}

TEST(ZQPasswordHashTest, NonAsciiPasswordsAreHashedAsUtf8) {
    ZQString password(u"p\u00e4ss\u20ac\U0001F600");
    ZQXmlElement element(u"Password");
    ASSERT_TRUE(ZQPasswordHash::store(element, password));
    EXPECT_TRUE(ZQPasswordHash::verify(password, &element));
    EXPECT_TRUE(
        ZQPasswordHash::verify(std::string("p\xc3\xa4ss\xe2\x82\xac\xf0\x9f\x98\x80"), u"hash", element.getText()));
    EXPECT_FALSE(ZQPasswordHash::verify(ZQString(u"pass"), &element));
}

TEST(ZQPasswordHashTest, ReadsTheOlderForms) {
    struct Case {
        const char16_t* encrypt;
        ZQString stored;
        const char* password;
        bool match;
    } cases[] = {
        {u"true", base64("hello"), "hello", true},
        {u"TRUE", base64("hello"), "hello", true},
        {u"true", base64("hello"), "hell", false},
        {u"true", base64("p\xc3\xa4ss"), "p\xc3\xa4ss", true},
        {u"", u"hello", "hello", true},
        {u"false", u"hello", "hello", true},
        {u"", u"hello", "Hello", false},
        // Base64 stored without the marker is plain text: only the encoded text itself matches.
        {u"", base64("hello"), "hello", false},
        {u"", base64("hello"), "aGVsbG8=", true},
        // A plain text stored with the hash marker is not a hash.
        {u"hash", u"hello", "hello", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZQPasswordHash::verify(std::string(c.password), c.encrypt, c.stored), c.match)
            << c.stored.toUtf8().c_str() << " / " << c.password;
    }
}

TEST(ZQPasswordHashTest, BadOrMissingStoredPasswordsMatchNothing) {
    struct Case {
        const char16_t* encrypt;
        ZQString stored;
    } cases[] = {
        {u"", u""},                                 // empty plain text
        {u"true", u""},                             // empty base64
        {u"hash", u""},                             // empty hash
        {u"true", u"!!!!"},                         // does not decode
        {u"true", u"=AAA"},                         // pad in the first place fails the text
        {u"true", base64("")},                      // decodes to nothing
        {u"true", base64(std::string("\0abc", 4))}, // nothing before the zero byte
        {u"true", base64("\xff\xfe")},              // not UTF-8
        {u"hash", u"*0"},                           // a failure token
        {u"hash", u"ab"},                           // a bare DES salt
        {u"hash", u"$y$"},                          // a setting without salt or hash
        {u"hash", u"$9$nonsense"},
    };
    for (const Case& c : cases) {
        for (const char* password : {"", "abc", "\xff\xfe"}) {
            EXPECT_FALSE(ZQPasswordHash::verify(std::string(password), c.encrypt, c.stored))
                << c.stored.toUtf8().c_str() << " / " << password;
        }
    }
    EXPECT_FALSE(ZQPasswordHash::verify(ZQString(u""), nullptr));
    EXPECT_FALSE(ZQPasswordHash::verify(ZQString(u"abc"), nullptr));
}

TEST(ZQPasswordHashTest, StoreReplacesAnOlderFormAndKeepsOtherAttributes) {
    ZQXmlElement element(u"Password");
    element.setAttribute(u"encrypt", u"true");
    element.setAttribute(u"note", u"kept");
    element.setText(base64("old"));
    ASSERT_TRUE(ZQPasswordHash::verify(ZQString(u"old"), &element));

    ASSERT_TRUE(ZQPasswordHash::store(element, u"new"));
    EXPECT_EQ(element.getAttribute(u"encrypt").toUtf8(), ZQMBString("hash"));
    EXPECT_EQ(element.getAttribute(u"note").toUtf8(), ZQMBString("kept"));
    EXPECT_TRUE(ZQPasswordHash::verify(ZQString(u"new"), &element));
    EXPECT_FALSE(ZQPasswordHash::verify(ZQString(u"old"), &element));

    // An empty password is refused and leaves the stored one in place.
    ZQString before = element.getText();
    EXPECT_FALSE(ZQPasswordHash::store(element, u""));
    EXPECT_TRUE(element.getText().equals(before));
    EXPECT_TRUE(ZQPasswordHash::verify(ZQString(u"new"), &element));
}

TEST(ZQPasswordHashTest, EqualBytesComparesWholeTexts) {
    EXPECT_TRUE(ZQPasswordHash::equalBytes("", ""));
    EXPECT_TRUE(ZQPasswordHash::equalBytes("abc", "abc"));
    EXPECT_FALSE(ZQPasswordHash::equalBytes("abc", "abd"));
    EXPECT_FALSE(ZQPasswordHash::equalBytes("abc", "ab"));
    EXPECT_FALSE(ZQPasswordHash::equalBytes("", "a"));
    EXPECT_FALSE(ZQPasswordHash::equalBytes(std::string("a\0", 2), "a"));
}

} // namespace
