#include "foundation/ZQString.h"

#include <charconv>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <memory>
#include <vector>

#include "foundation/ZQCharset.h"
#include "foundation/ZQStringPool.h"
#include "foundation/ZQWideChar.h"

namespace {

ZQStringPool* pool() {
    return ZQStringPool::instance();
}

constexpr int kStackUnits = 1024;

// Decodes NUL-terminated UTF-8 into fresh pool characters; null when the text is invalid.
char16_t* decodeToPool(const char* utf8) {
    if (!utf8 || !*utf8)
        return ZQStringPool::emptyValue();
    size_t n = std::strlen(utf8);
    if (n >= size_t(INT_MAX))
        return nullptr;
    char16_t stackBuf[kStackUnits];
    std::unique_ptr<char16_t[]> heap;
    char16_t* buf = stackBuf;
    if (n + 1 > size_t(kStackUnits)) {
        heap.reset(new char16_t[n + 1]);
        buf = heap.get();
    }
    int units = utf8ToUtf16(utf8, int(n), buf, int(n + 1));
    if (units == 0)
        return nullptr;
    return pool()->intern(buf, units - 1);
}

// Decimal parse in the manner of atol, clamped to the 32-bit range.
long parseDecimal(const char16_t* s) {
    while (zqIswspace(*s))
        ++s;
    bool negative = false;
    if (*s == u'+' || *s == u'-')
        negative = *s++ == u'-';
    long long value = 0;
    for (; zqIswdigit(*s); ++s) {
        value = value * 10 + (*s - u'0');
        if (value > (long long)INT32_MAX + 1)
            value = (long long)INT32_MAX + 1;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        value = INT32_MAX;
    return long(value);
}

ZQString fromAscii(const char* text, int n) {
    char16_t units[64];
    if (n < 0 || n > 64)
        return ZQString();
    for (int i = 0; i < n; ++i)
        units[i] = static_cast<unsigned char>(text[i]);
    return ZQString(units, n);
}

} // namespace

ZQString::ZQString() : m_chars(ZQStringPool::emptyValue()) {}

ZQString::ZQString(const char16_t* text) : m_chars(pool()->intern(text, -1)) {}

ZQString::ZQString(const char16_t* text, int n) : m_chars(pool()->intern(text, n)) {}

ZQString::ZQString(const char* utf8) : m_chars(decodeToPool(utf8)) {
    if (!m_chars)
        m_chars = ZQStringPool::emptyValue();
}

ZQString::ZQString(const ZQString& other) : m_chars(pool()->share(other.m_chars)) {}

ZQString::~ZQString() {
    pool()->release(m_chars);
}

ZQString& ZQString::operator=(const ZQString& other) {
    if (this != &other)
        m_chars = pool()->assign(m_chars, other.m_chars, other.length());
    return *this;
}

ZQString& ZQString::operator=(ZQString&& other) noexcept {
    if (this != &other) {
        char16_t* old = m_chars;
        m_chars = other.m_chars;
        other.m_chars = emptyChars();
        pool()->release(old);
    }
    return *this;
}

char16_t* ZQString::emptyChars() noexcept {
    return ZQStringPool::emptyValue();
}

ZQString& ZQString::operator=(const char16_t* text) {
    return assign(text, -1);
}

ZQString& ZQString::operator=(char16_t unit) {
    return assign(&unit, 1);
}

ZQString& ZQString::operator=(const char* utf8) {
    char16_t* decoded = decodeToPool(utf8);
    if (!decoded)
        return assign(nullptr, 0);
    pool()->release(m_chars);
    m_chars = decoded;
    return *this;
}

ZQString& ZQString::assign(const char16_t* text, int n) {
    m_chars = pool()->assign(m_chars, text, n);
    return *this;
}

ZQString& ZQString::append(const char16_t* text, int n) {
    m_chars = pool()->append(m_chars, text, n);
    return *this;
}

ZQString& ZQString::operator+=(const ZQString& other) {
    return append(other.m_chars, other.length());
}

ZQString& ZQString::operator+=(const char16_t* text) {
    return append(text, -1);
}

ZQString& ZQString::operator+=(char16_t unit) {
    return append(&unit, 1);
}

ZQString& ZQString::operator+=(const char* utf8) {
    if (!utf8 || !*utf8)
        return *this;
    ZQString decoded(utf8);
    return append(decoded.m_chars, decoded.length());
}

void ZQString::clear() {
    pool()->release(m_chars);
    m_chars = ZQStringPool::emptyValue();
}

int ZQString::length() const {
    return ZQStringPool::length(m_chars);
}

char16_t ZQString::charAt(int index) const {
    return index >= 0 && index < length() ? m_chars[index] : 0;
}

int ZQString::find(char16_t unit) const {
    size_t at = view().find(unit);
    return at == std::u16string_view::npos ? -1 : int(at);
}

int ZQString::find(const char16_t* text) const {
    if (!text || !*text)
        return 0;
    size_t at = view().find(text);
    return at == std::u16string_view::npos ? -1 : int(at);
}

int ZQString::reverseFind(char16_t unit) const {
    size_t at = view().rfind(unit);
    return at == std::u16string_view::npos ? -1 : int(at);
}

int ZQString::reverseFind(const char16_t* text) const {
    if (!text || !*text)
        return 0;
    size_t at = view().rfind(text);
    return at == std::u16string_view::npos ? -1 : int(at);
}

ZQString ZQString::substring(int start, int count) const {
    int n = length();
    if (start < 0)
        start = 0;
    if (start >= n)
        return ZQString();
    int rest = n - start;
    if (count < 0 || count > rest)
        count = rest;
    return ZQString(m_chars + start, count);
}

ZQString ZQString::left(int count) const {
    int n = length();
    if (count < 0 || count > n)
        count = n;
    return ZQString(m_chars, count);
}

ZQString& ZQString::remove(int start, int count) {
    int n = length();
    if (start < 0)
        start = 0;
    if (start >= n || count <= 0)
        return *this;
    if (count > n - start)
        count = n - start;
    int tail = n - start - count;
    if (ZQStringPool::kindOf(m_chars) == ZQStringPool::Kind::Private) {
        std::memmove(m_chars + start, m_chars + start + count, size_t(tail) * sizeof(char16_t));
        ZQStringPool::setPrivateLength(m_chars, n - count);
        return *this;
    }
    // An interned block is shared, so the result is formed apart and assigned.
    std::u16string result(m_chars, size_t(start));
    result.append(m_chars + start + count, size_t(tail));
    return assign(result.data(), int(result.size()));
}

ZQString& ZQString::trim() {
    int n = length();
    int first = 0;
    while (first < n && zqIswspace(m_chars[first]))
        ++first;
    int end = n;
    while (end > first && zqIswspace(m_chars[end - 1]))
        --end;
    if (end - first < n)
        assign(m_chars + first, end - first);
    return *this;
}

ZQString& ZQString::toLowerCase() {
    m_chars = pool()->makeWritable(m_chars);
    int n = length();
    for (int i = 0; i < n; ++i)
        m_chars[i] = zqTowlower(m_chars[i]);
    return *this;
}

bool ZQString::equals(const char16_t* text) const {
    return text && zqWcscmp(m_chars, text) == 0;
}

bool ZQString::equals(const ZQString& other) const {
    return *this == other;
}

bool ZQString::equalsIgnoreCase(const char16_t* text) const {
    return text && zqWcsicmp(m_chars, text) == 0;
}

bool ZQString::equalsIgnoreCase(const ZQString& other) const {
    return zqWcsicmp(m_chars, other.m_chars) == 0;
}

ZQMBString ZQString::toUtf8() const {
    // Three bytes per unit always suffice: a pair of units becomes four bytes.
    size_t size = size_t(length()) * 3 + 1;
    char stackBuf[1024];
    std::unique_ptr<char[]> heap;
    char* buf = stackBuf;
    if (size > sizeof stackBuf) {
        heap.reset(new char[size]);
        buf = heap.get();
    }
    int n = utf16ToUtf8(m_chars, buf, int(size));
    return n > 0 ? ZQMBString(buf, n - 1) : ZQMBString();
}

int ZQString::toInt() const {
    return int(parseDecimal(m_chars));
}

long ZQString::toLong() const {
    return parseDecimal(m_chars);
}

ZQString ZQString::fromInt(int value) {
    char buf[32];
    return fromAscii(buf, std::snprintf(buf, sizeof buf, "%d", value));
}

ZQString ZQString::fromUnsigned(unsigned value) {
    char buf[32];
    return fromAscii(buf, std::snprintf(buf, sizeof buf, "%u", value));
}

ZQString ZQString::fromLong(long value) {
    char buf[32];
    return fromAscii(buf, std::snprintf(buf, sizeof buf, "%ld", value));
}

ZQString ZQString::fromDouble(double value) {
    // to_chars ignores the locale, so the separator is always '.'.
    std::vector<char> buf(400);
    auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 6);
    if (result.ec != std::errc())
        return ZQString();
    std::u16string units(buf.data(), result.ptr);
    return ZQString(units.data(), int(units.size()));
}

ZQString& ZQString::urlDecode() {
    m_chars = pool()->makeWritable(m_chars);
    int n = length();
    auto value = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9')
            return c - u'0';
        if (c >= u'A' && c <= u'F')
            return c - u'A' + 10;
        return int(c) - 87;
    };
    int r = 0;
    int w = 0;
    bool decoded = false;
    while (r < n) {
        char16_t c = m_chars[r];
        if (c == u'%' && r + 2 < n) {
            m_chars[w++] = char16_t(value(m_chars[r + 1]) * 16 + value(m_chars[r + 2]));
            r += 3;
            decoded = true;
        } else if (c == u'%' && r + 1 < n) {
            m_chars[w++] = char16_t(value(m_chars[r + 1]) * 16);
            r += 2;
            decoded = true;
        } else {
            // A '%' with nothing after it is kept as it is.
            m_chars[w++] = c;
            ++r;
        }
    }
    m_chars[w] = 0;
    if (decoded) {
        int end = 0;
        while (end < w && m_chars[end])
            ++end;
        ZQStringPool::setPrivateLength(m_chars, end);
    } else {
        ZQStringPool::setPrivateLength(m_chars, w);
    }
    return *this;
}

bool operator==(const ZQString& a, const ZQString& b) {
    if (a.c_str() == b.c_str())
        return true;
    int n = a.length();
    return n == b.length() && std::memcmp(a.c_str(), b.c_str(), size_t(n) * sizeof(char16_t)) == 0;
}
bool operator==(const ZQString& a, const char16_t* b) {
    return zqWcscmp(a.c_str(), b) == 0;
}
bool operator==(const char16_t* a, const ZQString& b) {
    return zqWcscmp(a, b.c_str()) == 0;
}
bool operator!=(const ZQString& a, const ZQString& b) {
    return !(a == b);
}
bool operator!=(const ZQString& a, const char16_t* b) {
    return zqWcscmp(a.c_str(), b) != 0;
}
bool operator!=(const char16_t* a, const ZQString& b) {
    return zqWcscmp(a, b.c_str()) != 0;
}
bool operator<(const ZQString& a, const ZQString& b) {
    return zqWcscmp(a.c_str(), b.c_str()) < 0;
}
bool operator<(const ZQString& a, const char16_t* b) {
    return zqWcscmp(a.c_str(), b) < 0;
}
bool operator<(const char16_t* a, const ZQString& b) {
    return zqWcscmp(a, b.c_str()) < 0;
}
bool operator<=(const ZQString& a, const ZQString& b) {
    return zqWcscmp(a.c_str(), b.c_str()) <= 0;
}
bool operator<=(const ZQString& a, const char16_t* b) {
    return zqWcscmp(a.c_str(), b) <= 0;
}
bool operator<=(const char16_t* a, const ZQString& b) {
    return zqWcscmp(a, b.c_str()) <= 0;
}
bool operator>(const ZQString& a, const ZQString& b) {
    return zqWcscmp(a.c_str(), b.c_str()) > 0;
}
bool operator>(const ZQString& a, const char16_t* b) {
    return zqWcscmp(a.c_str(), b) > 0;
}
bool operator>(const char16_t* a, const ZQString& b) {
    return zqWcscmp(a, b.c_str()) > 0;
}
bool operator>=(const ZQString& a, const ZQString& b) {
    return zqWcscmp(a.c_str(), b.c_str()) >= 0;
}
bool operator>=(const ZQString& a, const char16_t* b) {
    return zqWcscmp(a.c_str(), b) >= 0;
}
bool operator>=(const char16_t* a, const ZQString& b) {
    return zqWcscmp(a, b.c_str()) >= 0;
}

// Each result is built in a temporary and copied out, so a short result is interned.
ZQString operator+(const ZQString& a, const ZQString& b) {
    ZQString t(a);
    t += b;
    return ZQString(t);
}
ZQString operator+(const ZQString& a, char16_t b) {
    ZQString t(a);
    t += b;
    return ZQString(t);
}
ZQString operator+(const ZQString& a, const char16_t* b) {
    ZQString t(a);
    t.append(b, -1);
    return ZQString(t);
}
ZQString operator+(char16_t a, const ZQString& b) {
    ZQString t(&a, 1);
    t += b;
    return ZQString(t);
}
ZQString operator+(const char16_t* a, const ZQString& b) {
    ZQString t(a);
    t += b;
    return ZQString(t);
}
