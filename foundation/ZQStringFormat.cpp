// The printf-style formatter of ZQString: a UTF-16 format, %s = 8-bit UTF-8 text, %S = UTF-16 text.
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <memory>
#include <string>

#include "foundation/ZQString.h"
#include "foundation/ZQStringPool.h"

namespace {

constexpr size_t kFirstBuffer = 2048;
constexpr size_t kLastBuffer = 65536;
// Widths and precisions past the output limit can only fail; clamping them keeps padding loops short.
constexpr int kMaxWidth = int(kLastBuffer) + 1;

// Collects output up to a capacity and keeps counting past it (to a bound) so that the caller learns
// which buffer would hold the whole text.
struct Output {
    char16_t* buf;
    size_t cap;
    size_t len = 0;

    bool full() const { return len > kLastBuffer; }
    void put(char16_t c) {
        if (len < cap)
            buf[len] = c;
        ++len;
    }
    void fill(char16_t c, int count) {
        for (int i = 0; i < count && !full(); ++i)
            put(c);
    }
};

struct Conversion {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = -1;
    int precision = -1;
    // Length modifier: 0 none, 'H' hh, 'h', 'l', 'L' (ll, j, I64), 'z', 't', 'D' (long double), 'w' (wide text)
    char length = 0;
    char conv = 0;
};

// Numbers go through the C formatter in the "C" locale whatever the process has set.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

struct LocaleScope {
    locale_t previous = locale_t(0);
    LocaleScope() {
        if (cLocale())
            previous = uselocale(cLocale());
    }
    ~LocaleScope() {
        if (previous)
            uselocale(previous);
    }
};

std::string narrowFormat(const Conversion& s, const char* lengthMod, char conv) {
    std::string f = "%";
    if (s.left)
        f += '-';
    if (s.plus)
        f += '+';
    if (s.space)
        f += ' ';
    if (s.alt)
        f += '#';
    if (s.zero)
        f += '0';
    if (s.width >= 0)
        f += std::to_string(s.width);
    if (s.precision >= 0)
        f += '.' + std::to_string(s.precision);
    f += lengthMod;
    f += conv;
    return f;
}

template <typename T> void putNumber(Output& out, const Conversion& s, const char* lengthMod, char conv, T value) {
    std::string f = narrowFormat(s, lengthMod, conv);
    LocaleScope scope;
    char stackBuf[128];
    int n = std::snprintf(stackBuf, sizeof stackBuf, f.c_str(), value);
    if (n < 0)
        return;
    const char* text = stackBuf;
    std::unique_ptr<char[]> heap;
    if (size_t(n) >= sizeof stackBuf) {
        heap.reset(new char[size_t(n) + 1]);
        std::snprintf(heap.get(), size_t(n) + 1, f.c_str(), value);
        text = heap.get();
    }
    for (int i = 0; i < n && !out.full(); ++i)
        out.put(static_cast<unsigned char>(text[i]));
}

// Integer size in bytes that a conversion reads: the modifier's, else the argument's own (at least int).
int integerSize(const Conversion& s, int argSize) {
    switch (s.length) {
    case 'H':
        return 1;
    case 'h':
        return 2;
    case 'l':
    case 'L':
    case 'z':
    case 't':
        return 8;
    default:
        return argSize < 4 ? 4 : argSize;
    }
}

void putSigned(Output& out, const Conversion& s, int64_t v, int size) {
    if (size == 1)
        v = int8_t(v);
    else if (size == 2)
        v = int16_t(v);
    else if (size == 4)
        v = int32_t(v);
    putNumber(out, s, "ll", s.conv == 'i' ? 'd' : s.conv, static_cast<long long>(v));
}

void putUnsigned(Output& out, const Conversion& s, uint64_t v, int size) {
    if (size == 1)
        v = uint8_t(v);
    else if (size == 2)
        v = uint16_t(v);
    else if (size == 4)
        v = uint32_t(v);
    putNumber(out, s, "ll", s.conv, static_cast<unsigned long long>(v));
}

void putPadded(Output& out, const Conversion& s, const std::u16string& text) {
    int pad = s.width > int(text.size()) ? s.width - int(text.size()) : 0;
    if (!s.left)
        out.fill(u' ', pad);
    for (size_t i = 0; i < text.size() && !out.full(); ++i)
        out.put(text[i]);
    if (s.left)
        out.fill(u' ', pad);
}

// 8-bit text is read as UTF-8; a byte that starts no valid sequence stands for itself.
std::u16string decodeLenient(const char* text, int maxUnits) {
    std::u16string units;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t limit = maxUnits < 0 ? kLastBuffer + 2 : size_t(maxUnits);
    while (*p && units.size() < limit) {
        unsigned char b = *p;
        auto cont = [&](int i) { return p[i] >= 0x80 && p[i] <= 0xBF; };
        if (b >= 0xC2 && b <= 0xDF && cont(1)) {
            units += char16_t(((b & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2) && !(b == 0xE0 && p[1] < 0xA0)) {
            units += char16_t(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        } else if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3) && !(b == 0xF0 && p[1] < 0x90) &&
                   !(b == 0xF4 && p[1] > 0x8F)) {
            if (units.size() + 2 > limit)
                break;
            uint32_t cp = (uint32_t(b & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) |
                          uint32_t(p[3] & 0x3F);
            cp -= 0x10000;
            units += char16_t(0xD800 + (cp >> 10));
            units += char16_t(0xDC00 + (cp & 0x3FF));
            p += 4;
        } else {
            units += char16_t(b);
            ++p;
        }
    }
    return units;
}

std::u16string wideText(const char16_t* text, int maxUnits) {
    std::u16string units;
    size_t limit = maxUnits < 0 ? kLastBuffer + 2 : size_t(maxUnits);
    for (; *text && units.size() < limit; ++text)
        units += *text;
    return units;
}

void putText(Output& out, const Conversion& s, const ZQFormatArg& a) {
    static const char16_t kNull[] = u"(null)";
    std::u16string text;
    if (a.kind == ZQFormatArg::Text8)
        text = a.s8 ? decodeLenient(a.s8, s.precision) : wideText(kNull, s.precision);
    else if (a.kind == ZQFormatArg::Text16)
        text = wideText(a.s16 ? a.s16 : kNull, s.precision);
    else if (a.kind == ZQFormatArg::Pointer && !a.p)
        text = wideText(kNull, s.precision);
    putPadded(out, s, text);
}

// Writes one conversion from an argument of whatever kind it was given.
void putArg(Output& out, Conversion s, const ZQFormatArg& a) {
    switch (s.conv) {
    case 'd':
    case 'i':
        if (a.kind == ZQFormatArg::Signed || a.kind == ZQFormatArg::Unsigned)
            putSigned(out, s, a.i, integerSize(s, a.size));
        else if (a.kind == ZQFormatArg::Double)
            putSigned(out, s, int64_t(a.d), 8);
        else if (a.kind != ZQFormatArg::None)
            putSigned(out, s, int64_t(reinterpret_cast<intptr_t>(a.p)), 8);
        break;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        if (a.kind == ZQFormatArg::Signed || a.kind == ZQFormatArg::Unsigned)
            putUnsigned(out, s, a.u, integerSize(s, a.size));
        else if (a.kind == ZQFormatArg::Double)
            putUnsigned(out, s, uint64_t(int64_t(a.d)), 8);
        else if (a.kind != ZQFormatArg::None)
            putUnsigned(out, s, uint64_t(reinterpret_cast<uintptr_t>(a.p)), 8);
        break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
        double d = 0;
        if (a.kind == ZQFormatArg::Double)
            d = a.d;
        else if (a.kind == ZQFormatArg::Signed)
            d = double(a.i);
        else if (a.kind == ZQFormatArg::Unsigned)
            d = double(a.u);
        else
            break;
        putNumber(out, s, "", s.conv, d);
        break;
    }
    case 'c':
    case 'C':
        if (a.kind == ZQFormatArg::Signed || a.kind == ZQFormatArg::Unsigned)
            putPadded(out, s, std::u16string(1, a.size == 1 ? char16_t(uint8_t(a.u)) : char16_t(a.u)));
        break;
    case 'p':
        if (a.kind != ZQFormatArg::None && a.kind != ZQFormatArg::Double) {
            s.conv = 'x';
            s.alt = true;
            putUnsigned(out, s,
                        a.kind == ZQFormatArg::Signed || a.kind == ZQFormatArg::Unsigned
                            ? a.u
                            : uint64_t(reinterpret_cast<uintptr_t>(a.p)),
                        8);
        }
        break;
    case 's':
    case 'S':
        if (a.kind == ZQFormatArg::Signed) {
            s.conv = 'd';
            putSigned(out, s, a.i, a.size);
        } else if (a.kind == ZQFormatArg::Unsigned) {
            s.conv = 'u';
            putUnsigned(out, s, a.u, a.size);
        } else if (a.kind == ZQFormatArg::Double) {
            s.conv = 'f';
            putNumber(out, s, "", 'f', a.d);
        } else if (a.kind == ZQFormatArg::Pointer && a.p) {
            s.conv = 'p';
            putArg(out, s, a);
        } else {
            putText(out, s, a);
        }
        break;
    default:
        break;
    }
}

// Arguments from a typed list.
struct ListSource {
    const ZQFormatArg* args;
    size_t count;
    size_t next = 0;

    ZQFormatArg take() { return next < count ? args[next++] : ZQFormatArg(); }
    int takeInt() {
        ZQFormatArg a = take();
        if (a.kind == ZQFormatArg::Signed || a.kind == ZQFormatArg::Unsigned)
            return a.i > INT32_MAX ? INT32_MAX : a.i < INT32_MIN ? INT32_MIN : int(a.i);
        return 0;
    }
    ZQFormatArg take(const Conversion&) { return take(); }
};

// Arguments from a va_list, read as the conversion says.
struct VaSource {
    va_list ap;
    explicit VaSource(va_list from) { va_copy(ap, from); }
    ~VaSource() { va_end(ap); }
    VaSource(const VaSource&) = delete;
    VaSource& operator=(const VaSource&) = delete;

    int takeInt() { return va_arg(ap, int); }
    ZQFormatArg take(const Conversion& s) {
        ZQFormatArg a;
        switch (s.conv) {
        case 'd':
        case 'i':
            switch (s.length) {
            case 'l':
                a = ZQFormatArg(va_arg(ap, long));
                break;
            case 'L':
                a = ZQFormatArg(va_arg(ap, long long));
                break;
            case 'z':
            case 't':
                a = ZQFormatArg(va_arg(ap, ptrdiff_t));
                break;
            default:
                a = ZQFormatArg(va_arg(ap, int));
            }
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            switch (s.length) {
            case 'l':
                a = ZQFormatArg(va_arg(ap, unsigned long));
                break;
            case 'L':
                a = ZQFormatArg(va_arg(ap, unsigned long long));
                break;
            case 'z':
            case 't':
                a = ZQFormatArg(va_arg(ap, size_t));
                break;
            default:
                a = ZQFormatArg(va_arg(ap, unsigned int));
            }
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (s.length == 'D')
                a = ZQFormatArg(double(va_arg(ap, long double)));
            else
                a = ZQFormatArg(va_arg(ap, double));
            break;
        case 'c':
        case 'C':
            a = ZQFormatArg(static_cast<unsigned>(char16_t(va_arg(ap, int))));
            break;
        case 'p':
            a = ZQFormatArg(static_cast<const void*>(va_arg(ap, void*)));
            break;
        case 'n':
            (void)va_arg(ap, void*);
            break;
        case 's':
            if (s.length == 'w' || s.length == 'l')
                a = ZQFormatArg(va_arg(ap, const char16_t*));
            else
                a = ZQFormatArg(va_arg(ap, const char*));
            break;
        case 'S':
            if (s.length == 'h')
                a = ZQFormatArg(va_arg(ap, const char*));
            else
                a = ZQFormatArg(va_arg(ap, const char16_t*));
            break;
        default:
            break;
        }
        return a;
    }
};

int readNumber(const char16_t*& p) {
    long long v = 0;
    while (*p >= u'0' && *p <= u'9') {
        v = v * 10 + (*p++ - u'0');
        if (v > kMaxWidth)
            v = kMaxWidth;
    }
    return int(v);
}

bool isConversion(char16_t c) {
    return c < 0x80 && c && std::strchr("diuoxXfFeEgGaAcCspSn", char(c)) != nullptr;
}

template <typename Source> void run(const char16_t* fmt, Source& src, Output& out) {
    const char16_t* p = fmt;
    while (*p && !out.full()) {
        if (*p != u'%') {
            out.put(*p++);
            continue;
        }
        const char16_t* start = p++;
        if (*p == u'%') {
            out.put(u'%');
            ++p;
            continue;
        }
        Conversion s;
        for (;; ++p) {
            if (*p == u'-')
                s.left = true;
            else if (*p == u'+')
                s.plus = true;
            else if (*p == u' ')
                s.space = true;
            else if (*p == u'#')
                s.alt = true;
            else if (*p == u'0')
                s.zero = true;
            else
                break;
        }
        if (*p == u'*') {
            ++p;
            int w = src.takeInt();
            if (w < 0) {
                s.left = true;
                w = w == INT32_MIN ? kMaxWidth : -w;
            }
            s.width = w > kMaxWidth ? kMaxWidth : w;
        } else if (*p >= u'1' && *p <= u'9') {
            s.width = readNumber(p);
        }
        if (*p == u'.') {
            ++p;
            if (*p == u'*') {
                ++p;
                int prec = src.takeInt();
                s.precision = prec < 0 ? -1 : prec > kMaxWidth ? kMaxWidth : prec;
            } else {
                s.precision = readNumber(p);
            }
        }
        if (p[0] == u'h' && p[1] == u'h') {
            s.length = 'H';
            p += 2;
        } else if (p[0] == u'l' && p[1] == u'l') {
            s.length = 'L';
            p += 2;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            s.length = 'L';
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            p += 3;
        } else if (*p == u'h' || *p == u'l' || *p == u'z' || *p == u't' || *p == u'w') {
            s.length = char(*p++);
        } else if (*p == u'j') {
            s.length = 'L';
            ++p;
        } else if (*p == u'L') {
            s.length = 'D';
            ++p;
        }
        if (!isConversion(*p)) {
            // Not a conversion: the text is kept as written.
            for (const char16_t* q = start; q < p && !out.full(); ++q)
                out.put(*q);
            continue;
        }
        s.conv = char(*p++);
        ZQFormatArg a = src.take(s);
        if (s.conv == 'n')
            continue; // writing through an argument pointer is never done
        putArg(out, s, a);
    }
}

// Sizes of the buffers tried after the first: 5120, 6144, ... 65536 units.
size_t bufferFor(size_t units) {
    size_t size = 5120;
    while (size < units)
        size += 1024;
    return size;
}

template <typename MakeSource> char16_t* produce(const char16_t* fmt, MakeSource make) {
    if (!fmt)
        return ZQStringPool::emptyValue();
    char16_t first[kFirstBuffer];
    Output out{first, kFirstBuffer};
    {
        auto src = make();
        run(fmt, *src, out);
    }
    if (out.len < kFirstBuffer)
        return ZQStringPool::instance()->intern(first, int(out.len));
    if (out.len + 1 > kLastBuffer)
        return nullptr;
    size_t size = bufferFor(out.len + 1);
    std::unique_ptr<char16_t[]> heap(new char16_t[size]);
    Output again{heap.get(), size};
    {
        auto src = make();
        run(fmt, *src, again);
    }
    if (again.len >= size)
        return nullptr;
    return ZQStringPool::instance()->intern(heap.get(), int(again.len));
}

} // namespace

ZQString& ZQString::formatList(const char16_t* fmt, const ZQFormatArg* args, size_t count) {
    char16_t* fresh = produce(fmt, [&] { return std::make_unique<ListSource>(ListSource{args, count}); });
    // The old value goes only now: it may have been one of the arguments.
    ZQStringPool::instance()->release(m_chars);
    m_chars = fresh ? fresh : ZQStringPool::emptyValue();
    return *this;
}

ZQString& ZQString::formatArgs(const char16_t* fmt, va_list args) {
    char16_t* fresh = produce(fmt, [&] { return std::make_unique<VaSource>(args); });
    ZQStringPool::instance()->release(m_chars);
    m_chars = fresh ? fresh : ZQStringPool::emptyValue();
    return *this;
}
