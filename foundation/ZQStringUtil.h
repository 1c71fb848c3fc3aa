#pragma once

#include "foundation/ZQString.h"

#include <cstdarg>
#include <cstdio>

// Character-class bits of isValidUriPath's mask. Names and paths are checked with 0x24 (the path class
// plus every code above 0x80).
constexpr unsigned kZQUriWord = 0x01;
constexpr unsigned kZQUriPlus = 0x02;
constexpr unsigned kZQUriPath = 0x04;
constexpr unsigned kZQUriColon = 0x08;
constexpr unsigned kZQUriPercent = 0x10;
constexpr unsigned kZQUriNonAscii = 0x20;

// Exchanges the letters s and S wherever one directly follows a '%', in place; returns the format.
char16_t* fixFormatSpecifiers(char16_t* format);

// printf-style output with the system's convention (%s 8-bit UTF-8 text, %S UTF-16), written as UTF-8.
// Returns the number of UTF-16 units formatted.
template <typename... Args> int consolePrintf(const char16_t* format, const Args&... args);
template <typename... Args> int filePrintf(FILE* stream, const char16_t* format, const Args&... args);
int writeFormatted(FILE* stream, const ZQString& text);

// Formats into a buffer of size units; -1 when the output and its NUL do not fit.
int formatToBuffer(char16_t* buffer, size_t size, const char16_t* format, va_list args);

// True when a name that a client sent is acceptable: not empty, every character in the mask's classes
// (or '.' or a blank), no "//", no step made only of dots, and no trailing dots.
bool isValidUriPath(const ZQString& text, unsigned mask);

// The part before the first '?'.
ZQString stripQuery(const ZQString& text);

// Splits the next token off a header value in place: separators are white space, ',', ';' and '=';
// comments in parentheses are skipped; "..." and <...> tokens may hold separators. Null at the end.
char* nextCookieToken(char** cursor);
// The same with ';' as the only separator.
char* nextCookieAttribute(char** cursor);

template <typename... Args> int consolePrintf(const char16_t* format, const Args&... args) {
    ZQString text;
    text.format(format, args...);
    return writeFormatted(stdout, text);
}

template <typename... Args> int filePrintf(FILE* stream, const char16_t* format, const Args&... args) {
    ZQString text;
    text.format(format, args...);
    return writeFormatted(stream, text);
}
