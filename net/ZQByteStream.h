#pragma once

#include <cstdint>

// A big-endian byte stream: either reads bytes that the caller owns, or writes into a buffer of its own.
// Failures are sticky: a read that would pass the end, or a write that cannot get room, sets failed() and
// every later operation does nothing, so a caller checks once at the end.
class ZQByteStream {
public:
    static constexpr int kShortString = 2; // u16 length
    static constexpr int kLongString = 12; // u32 length

    ZQByteStream();
    ZQByteStream(const void* data, uint32_t size);
    ~ZQByteStream();
    ZQByteStream(const ZQByteStream&) = delete;
    ZQByteStream& operator=(const ZQByteStream&) = delete;

    void reset();
    bool reserve(uint32_t n);

    uint8_t readU8();
    uint16_t readU16();
    uint32_t readU32();
    double readDouble();

    void writeU8(uint8_t v);
    void writeU16(uint16_t v);
    void writeU32(uint32_t v);
    void writeDouble(double v);

    // A NUL-terminated copy from malloc (the caller frees it), or null on failure.
    char* readString(int type);
    // Points into the data; not terminated. Null on failure.
    const char* readStringRef(uint32_t& length, int type);
    void writeString(const char* text, int type);
    void writeBytes(const void* bytes, uint32_t n);
    // With copy, a malloc'd copy that the caller frees; without, a pointer into the data. Null on failure.
    const uint8_t* readBytes(uint32_t n, bool copy);

    bool isWriting() const { return mode_ == 1; }
    bool failed() const { return failed_; }
    void setFailed() { failed_ = true; }
    uint32_t position() const { return position_; }
    uint32_t size() const { return size_; }
    uint32_t remaining() const { return size_ - position_; }
    const uint8_t* data() const { return data_; }
    // The bytes written so far (writing mode).
    uint32_t length() const { return position_; }

private:
    // True when n more bytes can be read; otherwise marks the stream failed.
    bool canRead(uint32_t n);
    uint8_t* writeRoom(uint32_t n);

    uint32_t mode_;
    uint8_t* data_;
    uint32_t position_;
    uint32_t size_;
    bool failed_ = false;
};
