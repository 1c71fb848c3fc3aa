#include "foundation/ZQCharset.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

bool isHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
bool isContinuation(unsigned char b) {
    return b >= 0x80 && b <= 0xBF;
}

// strict: the standard form, in which a lone surrogate cannot be written (the native encoding).
int encode(const char16_t* src, char* dst, int dstSize, bool strict) {
    if (!src || dstSize < 0)
        return 0;
    const bool counting = dstSize == 0;
    long long used = 0;
    for (const char16_t* p = src; *p; ++p) {
        char16_t u = *p;
        unsigned char bytes[4];
        int n;
        if (u < 0x80) {
            bytes[0] = static_cast<unsigned char>(u);
            n = 1;
        } else if (u < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
            n = 2;
        } else if (isHighSurrogate(u) && isLowSurrogate(p[1])) {
            uint32_t cp = 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(p[1]) - 0xDC00);
            bytes[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 4;
            ++p;
        } else {
            if (strict && (isHighSurrogate(u) || isLowSurrogate(u)))
                return 0;
            bytes[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
            n = 3;
        }
        if (!counting) {
            if (used + n > dstSize)
                return 0;
            std::memcpy(dst + used, bytes, size_t(n));
        }
        used += n;
        if (used >= INT_MAX)
            return 0;
    }
    if (!counting) {
        if (used + 1 > dstSize)
            return 0;
        dst[used] = 0;
    }
    return int(used + 1);
}

// Reads one sequence at p (left bytes remain). Returns the bytes taken and the units in out (1 or 2),
// 0 when the sequence is invalid. strict refuses three-byte surrogate forms.
int decodeOne(const unsigned char* p, long long left, char16_t out[2], int& units, bool strict) {
    unsigned char lead = p[0];
    if (lead < 0x80) {
        out[0] = lead;
        units = 1;
        return 1;
    }
    if (lead < 0xC2)
        return 0;
    if (lead <= 0xDF) {
        if (left < 2 || !isContinuation(p[1]))
            return 0;
        out[0] = char16_t(((lead & 0x1F) << 6) | (p[1] & 0x3F));
        units = 1;
        return 2;
    }
    if (lead <= 0xEF) {
        if (left < 3 || !isContinuation(p[1]) || !isContinuation(p[2]))
            return 0;
        if (lead == 0xE0 && p[1] < 0xA0)
            return 0;
        if (strict && lead == 0xED && p[1] >= 0xA0)
            return 0;
        out[0] = char16_t(((lead & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
        units = 1;
        return 3;
    }
    if (lead <= 0xF4) {
        if (left < 4 || !isContinuation(p[1]) || !isContinuation(p[2]) || !isContinuation(p[3]))
            return 0;
        if ((lead == 0xF0 && p[1] < 0x90) || (lead == 0xF4 && p[1] > 0x8F))
            return 0;
        uint32_t cp = (uint32_t(lead & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) |
                      uint32_t(p[3] & 0x3F);
        cp -= 0x10000;
        out[0] = char16_t(0xD800 + (cp >> 10));
        out[1] = char16_t(0xDC00 + (cp & 0x3FF));
        units = 2;
        return 4;
    }
    return 0;
}

int decode(const char* src, int n, char16_t* dst, int dstCount, bool strict) {
    if (!src || n < 0 || dstCount < 0)
        return 0;
    const bool counting = dstCount == 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
    long long pos = 0;
    long long written = 0;
    while (pos < n) {
        char16_t units[2];
        int count = 0;
        int taken = decodeOne(p + pos, n - pos, units, count, strict);
        if (taken == 0)
            return 0;
        if (!counting) {
            if (written + count > dstCount)
                return 0;
            for (int i = 0; i < count; ++i)
                dst[written + i] = units[i];
        }
        written += count;
        pos += taken;
    }
    if (!counting) {
        if (written + 1 > dstCount)
            return 0;
        dst[written] = 0;
    }
    return int(written + 1);
}

} // namespace

int utf16ToUtf8(const char16_t* src, char* dst, int dstSize) {
    return encode(src, dst, dstSize, false);
}

int utf8DecodeSequence(const unsigned char* p, long long left, char16_t out[2], int& units) {
    units = 0;
    if (!p || left <= 0)
        return 0;
    return decodeOne(p, left, out, units, false);
}

int utf8ToUtf16(const char* src, int n, char16_t* dst, int dstCount) {
    return decode(src, n, dst, dstCount, false);
}

std::string utf16ToUtf8(const char16_t* src) {
    int needed = encode(src, nullptr, 0, false);
    if (needed <= 1)
        return std::string();
    std::string out(size_t(needed), '\0');
    if (encode(src, out.data(), needed, false) != needed)
        return std::string();
    out.resize(size_t(needed - 1));
    return out;
}

std::u16string utf8ToUtf16(const char* src, size_t n) {
    if (!src || n > size_t(INT_MAX) - 1)
        return std::u16string();
    int needed = decode(src, int(n), nullptr, 0, false);
    if (needed <= 1)
        return std::u16string();
    std::u16string out(size_t(needed), u'\0');
    if (decode(src, int(n), out.data(), needed, false) != needed)
        return std::u16string();
    out.resize(size_t(needed - 1));
    return out;
}

namespace {
char* copyText(const char* text, size_t n) {
    char* block = static_cast<char*>(std::malloc(n + 1));
    if (!block)
        std::abort();
    if (n)
        std::memcpy(block, text, n);
    block[n] = 0;
    return block;
}
} // namespace

ZQNativeString::ZQNativeString(const ZQString& text) {
    int needed = encode(text.c_str(), nullptr, 0, true);
    if (needed <= 1) {
        m_text = copyText("", 0);
        return;
    }
    m_text = static_cast<char*>(std::malloc(size_t(needed)));
    if (!m_text)
        std::abort();
    if (encode(text.c_str(), m_text, needed, true) != needed)
        m_text[0] = 0;
}

ZQNativeString::ZQNativeString(const char* text) : m_text(copyText(text ? text : "", text ? std::strlen(text) : 0)) {}

ZQNativeString::~ZQNativeString() {
    std::free(m_text);
}

ZQString ZQNativeString::toString() const {
    size_t n = std::strlen(m_text);
    if (n == 0 || n > size_t(INT_MAX) - 1)
        return ZQString();
    int needed = decode(m_text, int(n), nullptr, 0, true);
    if (needed <= 1)
        return ZQString();
    std::u16string out(size_t(needed), u'\0');
    if (decode(m_text, int(n), out.data(), needed, true) != needed)
        return ZQString();
    return ZQString(out.data(), needed - 1);
}

ZQMBString ZQNativeString::toUtf8() const {
    return toString().toUtf8();
}
