#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/ZQMBString.h"

class ZQString;

// One argument of ZQString::format, captured with its type so that a conversion given the wrong kind of
// argument is converted or refused instead of reading garbage.
struct ZQFormatArg {
    enum Kind { None, Signed, Unsigned, Double, Text8, Text16, Pointer };
    Kind kind = None;
    int size = 0; // bytes of an integer argument
    union {
        int64_t i;
        uint64_t u;
        double d;
        const char* s8;
        const char16_t* s16;
        const void* p;
    };

    ZQFormatArg() : i(0) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
    ZQFormatArg(T v) : kind(Signed), size(int(sizeof(T))), i(int64_t(v)) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_signed_v<T>, int> = 0>
    ZQFormatArg(T v) : kind(Unsigned), size(int(sizeof(T))), u(uint64_t(v)) {}
    template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    ZQFormatArg(T v) : ZQFormatArg(std::underlying_type_t<T>(v)) {}
    template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    ZQFormatArg(T v) : kind(Double), size(8), d(double(v)) {}
    ZQFormatArg(const char* v) : kind(Text8), s8(v) {}
    ZQFormatArg(char* v) : kind(Text8), s8(v) {}
    ZQFormatArg(const char16_t* v) : kind(Text16), s16(v) {}
    ZQFormatArg(char16_t* v) : kind(Text16), s16(v) {}
    ZQFormatArg(const void* v) : kind(Pointer), p(v) {}
    ZQFormatArg(std::nullptr_t) : kind(Pointer), p(nullptr) {}
    ZQFormatArg(const std::string& v) : kind(Text8), s8(v.c_str()) {}
    ZQFormatArg(const std::u16string& v) : kind(Text16), s16(v.c_str()) {}
    ZQFormatArg(const ZQMBString& v) : kind(Text8), s8(v.c_str()) {}
    inline ZQFormatArg(const ZQString& v);
};

// A UTF-16 text kept in the string pool: exactly one pointer to its first unit, always followed by a NUL
// unit. Values of 1 to 128 units are shared with every equal string; longer and grown ones are private.
// A string object is used by one thread at a time. Null texts count as empty where a text is taken in.
class ZQString {
public:
    ZQString();
    ZQString(const char16_t* text);
    // The first n units (-1: up to the NUL).
    ZQString(const char16_t* text, int n);
    // Decodes NUL-terminated UTF-8; null, empty or invalid text gives the empty string.
    ZQString(const char* utf8);
    ZQString(const ZQString& other);
    // Takes the other's characters over without a visit to the pool; the other is left empty.
    ZQString(ZQString&& other) noexcept : m_chars(other.m_chars) { other.m_chars = emptyChars(); }
    ~ZQString();

    ZQString& operator=(const ZQString& other);
    ZQString& operator=(ZQString&& other) noexcept;
    ZQString& operator=(const char16_t* text);
    ZQString& operator=(char16_t unit);
    // Invalid UTF-8 assigns the empty string.
    ZQString& operator=(const char* utf8);
    ZQString& assign(const char16_t* text, int n = -1);

    ZQString& append(const char16_t* text, int n = -1);
    ZQString& operator+=(const ZQString& other);
    ZQString& operator+=(const char16_t* text);
    ZQString& operator+=(char16_t unit);
    // Invalid UTF-8 appends nothing.
    ZQString& operator+=(const char* utf8);
    void clear();

    const char16_t* c_str() const { return m_chars; }
    int length() const;
    int byteLength() const { return length() * 2; }
    bool isEmpty() const { return m_chars[0] == 0; }
    // 0 when index is not below the length.
    char16_t charAt(int index) const;
    std::u16string_view view() const { return std::u16string_view(m_chars, size_t(length())); }

    // Unit indexes, -1 when absent. An empty text is found at 0; the text must not be null.
    int find(char16_t unit) const;
    int find(const char16_t* text) const;
    int reverseFind(char16_t unit) const;
    // Overlapping matches count; a null or empty text gives 0.
    int reverseFind(const char16_t* text) const;

    // count is clipped to the end; -1 means the rest. A start past the end gives the empty string.
    ZQString substring(int start, int count = -1) const;
    // The first min(count, length) units; -1 gives the whole string.
    ZQString left(int count) const;
    // Removes count units at start (clipped to the end).
    ZQString& remove(int start, int count);
    // Removes leading and trailing white space.
    ZQString& trim();
    ZQString& toLowerCase();

    bool equals(const char16_t* text) const;
    bool equals(const ZQString& other) const;
    bool equalsIgnoreCase(const char16_t* text) const;
    bool equalsIgnoreCase(const ZQString& other) const;

    // The text in UTF-8 (empty when a conversion fails).
    ZQMBString toUtf8() const;
    // Decimal value after leading white space and an optional sign, up to the first non-digit, clamped to
    // the 32-bit range; 0 when there are no digits.
    int toInt() const;
    long toLong() const;

    static ZQString fromInt(int value);
    static ZQString fromUnsigned(unsigned value);
    static ZQString fromLong(long value);
    // Six decimals, always with a '.'.
    static ZQString fromDouble(double value);

    // Replaces the value with printf-style output of a UTF-16 format: %s takes 8-bit UTF-8 text, %S UTF-16
    // text, %c one unit; numbers as in C (%d, %u, %ld is 64-bit, %x, %f, widths, precisions, %%). Output
    // longer than 65535 units gives the empty string. The arguments may include this string itself.
    template <typename... Args> ZQString& format(const char16_t* fmt, const Args&... args) {
        const ZQFormatArg list[] = {ZQFormatArg(args)..., ZQFormatArg()};
        return formatList(fmt, list, sizeof...(Args));
    }
    // The same for callers holding a va_list; arguments are read as the conversions say.
    ZQString& formatArgs(const char16_t* fmt, va_list args);
    ZQString& formatList(const char16_t* fmt, const ZQFormatArg* args, size_t count);

    // Decodes %XX escapes in place ('+' is kept); an escape that decodes to 0 ends the string there.
    ZQString& urlDecode();

private:
    static char16_t* emptyChars() noexcept;

    char16_t* m_chars;
};

inline ZQFormatArg::ZQFormatArg(const ZQString& v) : kind(Text16), s16(v.c_str()) {}

// Comparisons by unsigned unit value; a text must not be null. operator< of two strings is the order of
// every map keyed by ZQString.
bool operator==(const ZQString& a, const ZQString& b);
bool operator==(const ZQString& a, const char16_t* b);
bool operator==(const char16_t* a, const ZQString& b);
bool operator!=(const ZQString& a, const ZQString& b);
bool operator!=(const ZQString& a, const char16_t* b);
bool operator!=(const char16_t* a, const ZQString& b);
bool operator<(const ZQString& a, const ZQString& b);
bool operator<(const ZQString& a, const char16_t* b);
bool operator<(const char16_t* a, const ZQString& b);
bool operator<=(const ZQString& a, const ZQString& b);
bool operator<=(const ZQString& a, const char16_t* b);
bool operator<=(const char16_t* a, const ZQString& b);
bool operator>(const ZQString& a, const ZQString& b);
bool operator>(const ZQString& a, const char16_t* b);
bool operator>(const char16_t* a, const ZQString& b);
bool operator>=(const ZQString& a, const ZQString& b);
bool operator>=(const ZQString& a, const char16_t* b);
bool operator>=(const char16_t* a, const ZQString& b);

// Concatenations; a null text counts as empty.
ZQString operator+(const ZQString& a, const ZQString& b);
ZQString operator+(const ZQString& a, char16_t b);
ZQString operator+(const ZQString& a, const char16_t* b);
ZQString operator+(char16_t a, const ZQString& b);
ZQString operator+(const char16_t* a, const ZQString& b);

namespace std {
template <> struct hash<ZQString> {
    size_t operator()(const ZQString& s) const noexcept { return hash<u16string_view>()(s.view()); }
};
} // namespace std
