#include "foundation/ZQWideChar.h"

size_t zqWcslen(const char16_t* s) {
    const char16_t* p = s;
    while (*p)
        ++p;
    return size_t(p - s);
}

int zqWcscmp(const char16_t* a, const char16_t* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return int(*a) - int(*b);
}

int zqWcsncmp(const char16_t* a, const char16_t* b, size_t n) {
    for (; n > 0; --n, ++a, ++b) {
        if (*a != *b || *a == 0)
            return int(*a) - int(*b);
    }
    return 0;
}

int zqWcsicmp(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        char16_t x = zqTowlower(*a);
        char16_t y = zqTowlower(*b);
        if (x != y || x == 0)
            return int(x) - int(y);
    }
}

int zqWcsnicmp(const char16_t* a, const char16_t* b, size_t n) {
    for (; n > 0; --n, ++a, ++b) {
        char16_t x = zqTowlower(*a);
        char16_t y = zqTowlower(*b);
        if (x != y || x == 0)
            return int(x) - int(y);
    }
    return 0;
}

char16_t zqTowlower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
}

char16_t zqTowupper(char16_t c) {
    return c >= u'a' && c <= u'z' ? char16_t(c - (u'a' - u'A')) : c;
}

bool zqIswspace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

bool zqIswdigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

bool zqIswalpha(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool zqIswalnum(char16_t c) {
    return zqIswalpha(c) || zqIswdigit(c);
}

char16_t* zqWcslwr(char16_t* s) {
    for (char16_t* p = s; *p; ++p)
        *p = zqTowlower(*p);
    return s;
}

char16_t* zqWcsupr(char16_t* s) {
    for (char16_t* p = s; *p; ++p)
        *p = zqTowupper(*p);
    return s;
}

const char16_t* zqWcschr(const char16_t* s, char16_t c) {
    for (;; ++s) {
        if (*s == c)
            return s;
        if (*s == 0)
            return nullptr;
    }
}

const char16_t* zqWcsrchr(const char16_t* s, char16_t c) {
    const char16_t* found = nullptr;
    for (;; ++s) {
        if (*s == c)
            found = s;
        if (*s == 0)
            return found;
    }
}

const char16_t* zqWcsstr(const char16_t* haystack, const char16_t* needle) {
    if (*needle == 0)
        return haystack;
    for (; *haystack; ++haystack) {
        const char16_t* h = haystack;
        const char16_t* n = needle;
        while (*n && *h == *n) {
            ++h;
            ++n;
        }
        if (*n == 0)
            return haystack;
    }
    return nullptr;
}

char16_t* zqWcslcpy(char16_t* dst, const char16_t* src, size_t n) {
    if (n == 0)
        return dst;
    size_t i = 0;
    for (; i + 1 < n && src[i]; ++i)
        dst[i] = src[i];
    dst[i] = 0;
    return dst;
}

int zqStricmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + ('a' - 'A'));
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + ('a' - 'A'));
        if (x != y || x == 0)
            return int(x) - int(y);
    }
}
