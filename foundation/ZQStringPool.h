#pragma once

#include <cstddef>
#include <cstdint>

// The process-wide store behind ZQString and ZQMBString. Values of 1 to 128 characters are interned: one
// counted block per distinct value, shared by every string holding it, freed only by a sweep once nobody
// holds it. Longer and grown values live in private blocks owned by one string.
//
// Every value is a pointer to its first character, always followed by a NUL. The bytes in front of it
// tell the kind: an interned block has [u8 length][u8 kind 0], a private block [24-bit big-endian
// length][u8 kind 1]; the shared empty value is recognised by its address.
class ZQStringPool {
public:
    static constexpr int kMaxInterned = 128;
    static constexpr int kMaxLength = 0xFFFFFF;

    // The pool, created on the first call (made on the main thread before any other thread starts).
    static ZQStringPool* instance();

    // The first n units (n = -1: up to the NUL) of the text as a held value.
    char16_t* intern(const char16_t* text, int n);
    char* internMB(const char* text, int n);
    // One more hold on a value held already (what a copy of a string takes): the same block for an interned
    // value, without a lookup; a copy of a private one.
    char16_t* share(const char16_t* chars);
    char* shareMB(const char* chars);

    // Gives a held value back.
    void release(const char16_t* chars);
    void releaseMB(const char* chars);

    // Replaces old by the text: in place when old is private with room, else interns the text and then
    // releases old. Returns the value to keep.
    char16_t* assign(char16_t* old, const char16_t* text, int n);
    char* assignMB(char* old, const char* text, int n);

    // Appends the text to old; the result is always private. Returns the value to keep.
    char16_t* append(char16_t* old, const char16_t* text, int n);
    char* appendMB(char* old, const char* text, int n);

    // A private block holding the value: the value itself when private, else a copy (old one released).
    char16_t* makeWritable(char16_t* chars);
    char* makeWritableMB(char* chars);

    // Length in characters from the header; 0 for the empty value. Same for both widths.
    static int length(const void* chars);
    // Sets the length of a private block (at most its capacity - 1) and writes the NUL after it.
    static void setPrivateLength(char16_t* chars, int length);
    static void setPrivateLengthMB(char* chars, int length);

    // The shared empty value of either width.
    static char16_t* emptyValue();
    static char* emptyValueMB();

    // Sweeps both pools: frees interned blocks nobody holds. Returns the characters freed (0 when the
    // pool was never created).
    static uint64_t collectGarbage();
    // Empties both pools. Blocks still held stay allocated and keep working; their release does nothing.
    static void clearAll();

    // Views for tests.
    enum class Kind { Empty, Interned, Private };
    static Kind kindOf(const void* chars);
    // Usable capacity of a private block including the NUL, 0 for the other kinds.
    static int capacityOf(const void* chars);
    // The count the pool holds for this very interned block; -1 when it is not in its map.
    int64_t countOf(const char16_t* chars);
    int64_t countOfMB(const char* chars);

    // Capacity, in characters including the NUL, of a private block made for a value of this length.
    static int privateCapacity(int length) { return ((length + 1) / 32 + 1) * 32; }

private:
    ZQStringPool();
    struct Impl;
    Impl* m_impl;
};
