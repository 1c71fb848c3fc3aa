#pragma once

#include <cstdint>

// An 8-bit text (UTF-8 or plain bytes) kept in the string pool: exactly one pointer to its first byte,
// always followed by a zero byte. Short values are shared with every equal string.
class ZQMBString {
public:
    ZQMBString();
    ZQMBString(const char* text);
    ZQMBString(const char* text, int n);
    ZQMBString(const ZQMBString& other);
    // Takes the other's bytes over without a visit to the pool; the other is left empty.
    ZQMBString(ZQMBString&& other) noexcept : m_chars(other.m_chars) { other.m_chars = emptyChars(); }
    ~ZQMBString();

    ZQMBString& operator=(const ZQMBString& other);
    ZQMBString& operator=(ZQMBString&& other) noexcept;
    ZQMBString& operator=(const char* text);
    // n bytes of the text (-1: up to the NUL); in place when the value is private with room.
    ZQMBString& assign(const char* text, int n = -1);
    ZQMBString& append(const char* text, int n = -1);
    ZQMBString& operator+=(const ZQMBString& other);
    ZQMBString& operator+=(char c);
    void clear();

    const char* c_str() const { return m_chars; }
    int length() const;
    bool isEmpty() const { return m_chars[0] == 0; }
    // The byte at index as an unsigned value cast back to char; 0 when index is not below the length.
    char charAt(int index) const;

    bool operator==(const ZQMBString& other) const;
    bool operator!=(const ZQMBString& other) const { return !(*this == other); }
    bool equalsIgnoreCase(const char* text) const;

    // Byte indexes; -1 when absent; an empty text is found at 0.
    int find(char c) const;
    int find(const char* text) const;
    int reverseFind(char c) const;
    int reverseFind(const char* text) const;

    ZQMBString substring(int start, int count = -1) const;
    ZQMBString left(int count) const;
    ZQMBString& trim();

    // Decimal conversions; the result is clamped to the 32-bit range.
    int toInt() const;
    long toLong() const;
    static ZQMBString fromInt(int value);
    static ZQMBString fromUnsigned(unsigned value);
    static ZQMBString fromLong(long value);

private:
    static char* emptyChars() noexcept;

    char* m_chars;
};

// Byte-wise order (unsigned bytes, a proper prefix first): the order of every map keyed by ZQMBString.
bool operator<(const ZQMBString& a, const ZQMBString& b);
bool operator>(const ZQMBString& a, const ZQMBString& b);
bool operator<=(const ZQMBString& a, const ZQMBString& b);
bool operator>=(const ZQMBString& a, const ZQMBString& b);
