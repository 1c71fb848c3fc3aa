#include "foundation/ZQStringUtil.h"

#include "foundation/ZQMBString.h"

#include <cctype>
#include <cstring>

namespace {

// Class bits of the codes 32 to 127.
unsigned uriClass(char16_t c) {
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'@' ||
        c == u'-') {
        return 0x0F;
    }
    switch (c) {
    case u'+':
        return 0x0E;
    case u'/':
        return 0x0C;
    case u':':
        return 0x08;
    case u'%':
        return 0x10;
    default:
        return 0;
    }
}

bool belongs(char16_t c, unsigned mask) {
    if (c >= 32 && c <= 127) {
        return (uriClass(c) & mask) != 0;
    }
    return c > 0x80 && (mask & kZQUriNonAscii) != 0;
}

bool isSeparator(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';' || c == '=';
}

// Moves p to the closing character, treating a '\' as making the next character ordinary; a NUL always
// ends the scan, even right after a '\'.
char* scanTo(char* p, char close) {
    while (*p && *p != close) {
        if (*p == '\\' && p[1]) {
            ++p;
        }
        ++p;
    }
    return p;
}

// Ends the token at end and moves the cursor behind it (or leaves it at the end of the text).
char* finish(char** cursor, char* start, char* end) {
    if (*end) {
        *end = 0;
        *cursor = end + 1;
    } else {
        *cursor = end;
    }
    return start;
}

bool isSemicolon(char c) {
    return c == ';';
}

// The token that starts at p: a quoted or <bracketed> text without its marks, else the run up to the
// first character `ends` accepts. Null at the end of the text.
char* takeToken(char** cursor, char* p, bool (*ends)(char)) {
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    if (*p == '"' || *p == '<') {
        char* start = p + 1;
        return finish(cursor, start, scanTo(start, *p == '"' ? '"' : '>'));
    }
    char* start = p;
    while (*p && !ends(*p)) {
        ++p;
    }
    return finish(cursor, start, p);
}

} // namespace

char16_t* fixFormatSpecifiers(char16_t* format) {
    if (!format) {
        return format;
    }
    for (char16_t* p = format; *p; ++p) {
        if (*p == u'%' && (p[1] == u's' || p[1] == u'S')) {
            p[1] = p[1] == u's' ? u'S' : u's';
        }
    }
    return format;
}

int writeFormatted(FILE* stream, const ZQString& text) {
    ZQMBString bytes = text.toUtf8();
    std::fwrite(bytes.c_str(), 1, static_cast<size_t>(bytes.length()), stream);
    return text.length();
}

int formatToBuffer(char16_t* buffer, size_t size, const char16_t* format, va_list args) {
    ZQString text;
    va_list copy;
    va_copy(copy, args);
    text.formatArgs(format, copy);
    va_end(copy);
    size_t length = static_cast<size_t>(text.length());
    if (!buffer || length + 1 > size) {
        return -1;
    }
    std::memcpy(buffer, text.c_str(), (length + 1) * sizeof(char16_t));
    return static_cast<int>(length);
}

bool isValidUriPath(const ZQString& text, unsigned mask) {
    const char16_t* s = text.c_str();
    int n = text.length();
    if (n == 0) {
        return false;
    }
    int dots = 0;
    bool beforeRunIsSlashOrNothing = false;
    for (int i = 0; i < n; ++i) {
        char16_t c = s[i];
        if (!belongs(c, mask)) {
            if (c == u'.') {
                if (dots == 0) {
                    beforeRunIsSlashOrNothing = i == 0 || s[i - 1] == u'/';
                }
                ++dots;
                continue;
            }
            if (c == u' ') {
                continue;
            }
            return false;
        }
        if (c == u'/' && i > 0 && s[i - 1] == u'/') {
            return false;
        }
        if (dots > 0) {
            if (c == u'/' && beforeRunIsSlashOrNothing) {
                return false;
            }
            dots = 0;
        }
    }
    return dots == 0;
}

ZQString stripQuery(const ZQString& text) {
    int q = text.find(u"?");
    if (q < 0) {
        return text;
    }
    return ZQString(text.c_str(), q);
}

char* nextCookieToken(char** cursor) {
    if (!cursor || !*cursor) {
        return nullptr;
    }
    char* p = *cursor;
    for (;;) {
        while (*p && isSeparator(*p)) {
            ++p;
        }
        if (*p != '(') {
            break;
        }
        p = scanTo(p + 1, ')');
        if (*p) {
            ++p;
        }
    }
    return takeToken(cursor, p, isSeparator);
}

char* nextCookieAttribute(char** cursor) {
    if (!cursor || !*cursor) {
        return nullptr;
    }
    char* p = *cursor;
    while (*p == ';') {
        ++p;
    }
    return takeToken(cursor, p, isSemicolon);
}
