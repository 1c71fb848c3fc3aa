#pragma once

#include <cstddef>
#include <string>

#include "foundation/ZQMBString.h"
#include "foundation/ZQString.h"

// UTF-16 <-> UTF-8. The decoder takes one- to three-byte forms (three-byte surrogate forms included, so
// text written by older encoders still reads) and four-byte forms, which become a surrogate pair. The
// encoder writes a valid surrogate pair as one four-byte form and any other unit on its own.

// Converts a NUL-terminated UTF-16 text. Returns the bytes written including the NUL; with dstSize 0 it
// writes nothing and returns the bytes needed. Returns 0 for a null source, a negative dstSize, or output
// that does not fit.
int utf16ToUtf8(const char16_t* src, char* dst, int dstSize);

// Converts exactly n bytes (a zero byte gives a zero unit) and appends a NUL unit. Returns the units
// written including the NUL; with dstCount 0 it writes nothing and returns the units needed. Returns 0 for
// a null source, a negative n or dstCount, an invalid sequence, or output that does not fit.
int utf8ToUtf16(const char* src, int n, char16_t* dst, int dstCount);

// Conveniences over the two above: the whole text, or an empty result when the conversion fails.
std::string utf16ToUtf8(const char16_t* src);
std::u16string utf8ToUtf16(const char* src, size_t n);

// Reads the one sequence at p, of which left bytes remain, by the decoder's rule above. Returns the bytes
// taken, with its one or two units in out and their count in units; 0 when no valid sequence starts there.
int utf8DecodeSequence(const unsigned char* p, long long left, char16_t out[2], int& units);

// A text in the native 8-bit encoding (UTF-8 here, in its standard form) for code that takes char*.
// It owns its heap copy and is not copied.
class ZQNativeString {
public:
    // A failed conversion (a lone surrogate) leaves the empty text.
    explicit ZQNativeString(const ZQString& text);
    explicit ZQNativeString(const char* text);
    ZQNativeString(const ZQNativeString&) = delete;
    ZQNativeString& operator=(const ZQNativeString&) = delete;
    ~ZQNativeString();

    const char* c_str() const { return m_text; }
    // Back to UTF-16; an invalid sequence gives the empty string.
    ZQString toString() const;
    ZQMBString toUtf8() const;

private:
    char* m_text;
};
