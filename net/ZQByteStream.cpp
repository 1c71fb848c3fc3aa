#include "net/ZQByteStream.h"

#include <cstdlib>
#include <cstring>

#include "net/ZQByteOrder.h"

ZQByteStream::ZQByteStream() : mode_(1), data_(nullptr), position_(0), size_(0) {}

ZQByteStream::ZQByteStream(const void* data, uint32_t size)
    : mode_(0), data_(static_cast<uint8_t*>(const_cast<void*>(data))), position_(0), size_(data ? size : 0) {}

ZQByteStream::~ZQByteStream() {
    if (mode_ == 1)
        std::free(data_);
}

void ZQByteStream::reset() {
    mode_ = 0;
    data_ = nullptr;
    position_ = 0;
    size_ = 0;
}

bool ZQByteStream::reserve(uint32_t n) {
    if (mode_ != 1)
        return false;
    uint64_t need = uint64_t(position_) + n;
    if (need <= size_)
        return true;
    uint64_t capacity = size_ <= 65536 ? uint64_t(size_) * 2 : uint64_t(size_) + 65536;
    if (capacity < 256)
        capacity = 256;
    if (capacity < need)
        capacity = need + 1024;
    if (capacity > 0xFFFFFFFFu)
        return false;
    auto* fresh = static_cast<uint8_t*>(std::malloc(size_t(capacity)));
    if (!fresh)
        return false;
    if (position_)
        std::memcpy(fresh, data_, position_);
    std::free(data_);
    data_ = fresh;
    size_ = uint32_t(capacity);
    return true;
}

bool ZQByteStream::canRead(uint32_t n) {
    if (failed_ || mode_ != 0 || n > size_ - position_) {
        failed_ = true;
        return false;
    }
    return true;
}

uint8_t* ZQByteStream::writeRoom(uint32_t n) {
    if (failed_ || !reserve(n)) {
        failed_ = true;
        return nullptr;
    }
    uint8_t* at = data_ + position_;
    position_ += n;
    return at;
}

uint8_t ZQByteStream::readU8() {
    if (!canRead(1))
        return 0;
    return data_[position_++];
}

uint16_t ZQByteStream::readU16() {
    if (!canRead(2))
        return 0;
    const uint8_t* p = data_ + position_;
    position_ += 2;
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t ZQByteStream::readU32() {
    if (!canRead(4))
        return 0;
    const uint8_t* p = data_ + position_;
    position_ += 4;
    return zqwire::readBE32(p);
}

double ZQByteStream::readDouble() {
    if (!canRead(8))
        return 0;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | data_[position_ + i];
    position_ += 8;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void ZQByteStream::writeU8(uint8_t v) {
    if (uint8_t* p = writeRoom(1))
        p[0] = v;
}

void ZQByteStream::writeU16(uint16_t v) {
    if (uint8_t* p = writeRoom(2)) {
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    }
}

void ZQByteStream::writeU32(uint32_t v) {
    if (uint8_t* p = writeRoom(4))
        zqwire::writeBE32(p, v);
}

void ZQByteStream::writeDouble(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    if (uint8_t* p = writeRoom(8))
        for (int i = 7; i >= 0; --i, bits >>= 8)
            p[i] = uint8_t(bits);
}

const char* ZQByteStream::readStringRef(uint32_t& length, int type) {
    length = 0;
    uint32_t n = type == kShortString ? readU16() : readU32();
    if (failed_ || !canRead(n))
        return nullptr;
    if (n == 0)
        return "";
    const char* at = reinterpret_cast<const char*>(data_ + position_);
    position_ += n;
    length = n;
    return at;
}

char* ZQByteStream::readString(int type) {
    uint32_t n = 0;
    // The length is checked against the data before anything is allocated.
    const char* at = readStringRef(n, type);
    if (!at)
        return nullptr;
    auto* copy = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (!copy) {
        failed_ = true;
        return nullptr;
    }
    std::memcpy(copy, at, n);
    copy[n] = 0;
    return copy;
}

void ZQByteStream::writeString(const char* text, int type) {
    size_t n = text ? std::strlen(text) : 0;
    if (type == kShortString) {
        if (n > 0xFFFF) {
            failed_ = true;
            return;
        }
        writeU16(uint16_t(n));
    } else if (type == kLongString) {
        if (n > 0xFFFFFFFFu) {
            failed_ = true;
            return;
        }
        writeU32(uint32_t(n));
    } else {
        return;
    }
    writeBytes(text, uint32_t(n));
}

void ZQByteStream::writeBytes(const void* bytes, uint32_t n) {
    if (n == 0)
        return;
    if (uint8_t* p = writeRoom(n))
        std::memcpy(p, bytes, n);
}

const uint8_t* ZQByteStream::readBytes(uint32_t n, bool copy) {
    if (!canRead(n))
        return nullptr;
    const uint8_t* at = data_ + position_;
    position_ += n;
    if (!copy)
        return at;
    auto* out = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (!out) {
        failed_ = true;
        return nullptr;
    }
    std::memcpy(out, at, n);
    return out;
}
