#include "foundation/ZQMBString.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/ZQStringPool.h"
#include "foundation/ZQWideChar.h"

namespace {

ZQStringPool* pool() {
    return ZQStringPool::instance();
}

bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view viewOf(const ZQMBString& s) {
    return std::string_view(s.c_str(), size_t(s.length()));
}

long parseClamped(const char* text) {
    errno = 0;
    long v = std::strtol(text, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return v;
}

} // namespace

ZQMBString::ZQMBString() : m_chars(ZQStringPool::emptyValueMB()) {}

ZQMBString::ZQMBString(const char* text) : m_chars(pool()->internMB(text, -1)) {}

ZQMBString::ZQMBString(const char* text, int n) : m_chars(pool()->internMB(text, n)) {}

ZQMBString::ZQMBString(const ZQMBString& other) : m_chars(pool()->shareMB(other.m_chars)) {}

ZQMBString::~ZQMBString() {
    pool()->releaseMB(m_chars);
    m_chars = nullptr;
}

ZQMBString& ZQMBString::operator=(const ZQMBString& other) {
    if (this == &other)
        return *this;
    // Releasing first is safe: other keeps its own hold on its characters.
    pool()->releaseMB(m_chars);
    m_chars = pool()->shareMB(other.m_chars);
    return *this;
}

ZQMBString& ZQMBString::operator=(ZQMBString&& other) noexcept {
    if (this != &other) {
        char* old = m_chars;
        m_chars = other.m_chars;
        other.m_chars = emptyChars();
        pool()->releaseMB(old);
    }
    return *this;
}

char* ZQMBString::emptyChars() noexcept {
    return ZQStringPool::emptyValueMB();
}

ZQMBString& ZQMBString::operator=(const char* text) {
    return assign(text, -1);
}

ZQMBString& ZQMBString::assign(const char* text, int n) {
    m_chars = pool()->assignMB(m_chars, text, n);
    return *this;
}

ZQMBString& ZQMBString::append(const char* text, int n) {
    m_chars = pool()->appendMB(m_chars, text, n);
    return *this;
}

ZQMBString& ZQMBString::operator+=(const ZQMBString& other) {
    return append(other.m_chars, other.length());
}

ZQMBString& ZQMBString::operator+=(char c) {
    return append(&c, 1);
}

void ZQMBString::clear() {
    pool()->releaseMB(m_chars);
    m_chars = ZQStringPool::emptyValueMB();
}

int ZQMBString::length() const {
    return ZQStringPool::length(m_chars);
}

char ZQMBString::charAt(int index) const {
    return index >= 0 && index < length() ? m_chars[index] : 0;
}

bool ZQMBString::operator==(const ZQMBString& other) const {
    if (m_chars == other.m_chars)
        return true;
    int n = length();
    return n == other.length() && std::memcmp(m_chars, other.m_chars, size_t(n)) == 0;
}

bool ZQMBString::equalsIgnoreCase(const char* text) const {
    return zqStricmp(m_chars, text ? text : "") == 0;
}

int ZQMBString::find(char c) const {
    size_t at = viewOf(*this).find(c);
    return at == std::string_view::npos ? -1 : int(at);
}

int ZQMBString::find(const char* text) const {
    if (!text || !*text)
        return 0;
    size_t at = viewOf(*this).find(text);
    return at == std::string_view::npos ? -1 : int(at);
}

int ZQMBString::reverseFind(char c) const {
    size_t at = viewOf(*this).rfind(c);
    return at == std::string_view::npos ? -1 : int(at);
}

int ZQMBString::reverseFind(const char* text) const {
    if (!text || !*text)
        return 0;
    size_t at = viewOf(*this).rfind(text);
    return at == std::string_view::npos ? -1 : int(at);
}

ZQMBString ZQMBString::substring(int start, int count) const {
    int n = length();
    if (start < 0)
        start = 0;
    if (start >= n)
        return ZQMBString();
    int rest = n - start;
    if (count < 0 || count > rest)
        count = rest;
    return ZQMBString(m_chars + start, count);
}

ZQMBString ZQMBString::left(int count) const {
    int n = length();
    if (count < 0 || count > n)
        count = n;
    return ZQMBString(m_chars, count);
}

ZQMBString& ZQMBString::trim() {
    int n = length();
    int first = 0;
    while (first < n && isSpace(m_chars[first]))
        ++first;
    int end = n;
    while (end > first && isSpace(m_chars[end - 1]))
        --end;
    if (end - first < n)
        assign(m_chars + first, end - first);
    return *this;
}

int ZQMBString::toInt() const {
    return int(parseClamped(m_chars));
}

long ZQMBString::toLong() const {
    return parseClamped(m_chars);
}

ZQMBString ZQMBString::fromInt(int value) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%d", value);
    return ZQMBString(buf, n);
}

ZQMBString ZQMBString::fromUnsigned(unsigned value) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%u", value);
    return ZQMBString(buf, n);
}

ZQMBString ZQMBString::fromLong(long value) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%ld", value);
    return ZQMBString(buf, n);
}

bool operator<(const ZQMBString& a, const ZQMBString& b) {
    int na = a.length();
    int nb = b.length();
    int c = std::memcmp(a.c_str(), b.c_str(), size_t(na < nb ? na : nb));
    return c < 0 || (c == 0 && na < nb);
}

bool operator>(const ZQMBString& a, const ZQMBString& b) {
    return b < a;
}
bool operator<=(const ZQMBString& a, const ZQMBString& b) {
    return !(b < a);
}
bool operator>=(const ZQMBString& a, const ZQMBString& b) {
    return !(a < b);
}
