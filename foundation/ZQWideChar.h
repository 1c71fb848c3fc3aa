#pragma once

#include <cstddef>

// The wide-character routines of the C runtime, on 16-bit units. Classification and case folding are
// those of the "C" locale: only ASCII letters fold and only ASCII white space counts, whatever locale the
// process sets, so names compare the same on every machine.

size_t zqWcslen(const char16_t* s);
// Unit-by-unit comparison by unsigned value: negative, 0 or positive.
int zqWcscmp(const char16_t* a, const char16_t* b);
int zqWcsncmp(const char16_t* a, const char16_t* b, size_t n);
// Comparison after folding both sides to lower case (so '_' sorts before letters).
int zqWcsicmp(const char16_t* a, const char16_t* b);
int zqWcsnicmp(const char16_t* a, const char16_t* b, size_t n);

char16_t zqTowlower(char16_t c);
char16_t zqTowupper(char16_t c);
bool zqIswspace(char16_t c);
bool zqIswdigit(char16_t c);
bool zqIswalpha(char16_t c);
bool zqIswalnum(char16_t c);

// Lower- / upper-cases a NUL-terminated text in place and returns it.
char16_t* zqWcslwr(char16_t* s);
char16_t* zqWcsupr(char16_t* s);

const char16_t* zqWcschr(const char16_t* s, char16_t c);
const char16_t* zqWcsrchr(const char16_t* s, char16_t c);
const char16_t* zqWcsstr(const char16_t* haystack, const char16_t* needle);
// Copies at most n - 1 units and always terminates (n > 0); returns dst.
char16_t* zqWcslcpy(char16_t* dst, const char16_t* src, size_t n);

// Byte-wise case-insensitive comparison of 8-bit texts (ASCII letters folded to lower case).
int zqStricmp(const char* a, const char* b);
