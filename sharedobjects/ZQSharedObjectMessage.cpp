#include "sharedobjects/ZQSharedObjectMessage.h"

#include <cstring>

#include "foundation/ZQException.h"
#include "foundation/ZQTime.h"

namespace {

uint16_t readU16At(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t readU32At(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void writeU32At(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace

ZQSharedObjectMessage::ZQSharedObjectMessage(const ZQMsgBuffer* message)
    : body_(message->data()), length_(message->length()), end_(message->length()) {
    parse();
}

ZQSharedObjectMessage::ZQSharedObjectMessage(const uint8_t* body, uint32_t length)
    : body_(body), length_(length), end_(length) {
    parse();
}

void ZQSharedObjectMessage::badData() {
    throw ZQBreakConnection(kBadNetworkData);
}

void ZQSharedObjectMessage::parse() {
    if (length_ == 0) {
        version_ = 0xFFFFFFFFu;
        return;
    }
    if (length_ < 2)
        badData();
    uint32_t n = readU16At(body_);
    if (uint64_t(n) + kHeaderFixed > length_)
        badData();
    // An embedded NUL would make the name differ from its bytes and alias another object.
    if (std::memchr(body_ + 2, 0, n))
        badData();
    name_.assign(reinterpret_cast<const char*>(body_ + 2), int(n));
    version_ = readU32At(body_ + 2 + n);
    flags_ = readU32At(body_ + 6 + n);
    reserved_ = readU32At(body_ + 10 + n);
    firstEvent_ = n + kHeaderFixed;
    cursor_ = firstEvent_;
    // Every event must lie inside the body, so the walks below need no further checks.
    uint64_t at = firstEvent_;
    while (at < end_) {
        if (at + 5 > end_)
            badData();
        uint64_t size = readU32At(body_ + at + 1);
        if (at + 5 + size > end_)
            badData();
        at += 5 + size;
    }
}

uint8_t ZQSharedObjectMessage::eventType() const {
    return cursor_ < end_ ? body_[cursor_] : kEnd;
}

uint8_t ZQSharedObjectMessage::first() {
    cursor_ = firstEvent_;
    return eventType();
}

uint8_t ZQSharedObjectMessage::next() {
    if (cursor_ < end_)
        cursor_ += 5 + readU32At(body_ + cursor_ + 1);
    return eventType();
}

uint32_t ZQSharedObjectMessage::eventPayloadSize() const {
    return cursor_ < end_ ? readU32At(body_ + cursor_ + 1) : 0;
}

void ZQSharedObjectMessage::eventName(ZQMBString& out) const {
    uint32_t size = eventPayloadSize();
    if (cursor_ >= end_ || size < 2)
        badData();
    const uint8_t* p = eventPayload();
    uint32_t n = readU16At(p);
    if (uint64_t(n) + 2 > size)
        badData();
    if (std::memchr(p + 2, 0, n))
        badData();
    out.assign(reinterpret_cast<const char*>(p + 2), int(n));
}

uint32_t ZQSharedObjectMessage::eventSlotVersion() const {
    uint32_t size = eventPayloadSize();
    if (cursor_ >= end_ || size < 2)
        badData();
    const uint8_t* p = eventPayload();
    uint32_t n = readU16At(p);
    if (uint64_t(n) + 6 > size)
        badData();
    return readU32At(p + 2 + n);
}

void ZQSharedObjectMessage::setVersion(uint8_t* body, uint32_t version) {
    writeU32At(body + 2 + readU16At(body), version);
}

void ZQSharedObjectMessage::setFlags(uint8_t* body, uint32_t flags, uint32_t reserved) {
    uint32_t n = readU16At(body);
    writeU32At(body + 6 + n, flags);
    writeU32At(body + 10 + n, reserved);
}

uint32_t writeMessageHeader(ZQByteStream& stream, const ZQMBString& name, uint32_t flags, uint32_t reserved) {
    uint32_t n = uint32_t(name.length());
    if (n > 0xFFFF) {
        // Readers take a u16 name length; a longer name cannot be written so that it reads back.
        stream.setFailed();
        return stream.position();
    }
    stream.writeU16(uint16_t(n));
    stream.writeBytes(name.c_str(), n);
    stream.writeU32(0);
    stream.writeU32(flags);
    stream.writeU32(reserved);
    return stream.position();
}

void writeStatusEvent(ZQByteStream& stream, const char* code, const char* level) {
    uint32_t codeLength = uint32_t(std::strlen(code));
    uint32_t levelLength = uint32_t(std::strlen(level));
    if (codeLength > 0xFFFF || levelLength > 0xFFFF) {
        stream.setFailed();
        return;
    }
    stream.writeU8(ZQSOEventStatus);
    stream.writeU32(2 + codeLength + 2 + levelLength);
    stream.writeU16(uint16_t(codeLength));
    stream.writeBytes(code, codeLength);
    stream.writeU16(uint16_t(levelLength));
    stream.writeBytes(level, levelLength);
}

void writeEmptyEvent(ZQByteStream& stream, uint8_t type) {
    stream.writeU8(type);
    stream.writeU32(0);
}

void writeNameEvent(ZQByteStream& stream, uint8_t type, const char* name, uint32_t nameLength) {
    if (nameLength > 0xFFFF) {
        stream.setFailed();
        return;
    }
    stream.writeU8(type);
    stream.writeU32(2 + nameLength);
    stream.writeU16(uint16_t(nameLength));
    stream.writeBytes(name, nameLength);
}

void writeNameEvent(ZQByteStream& stream, uint8_t type, const ZQMBString& name) {
    writeNameEvent(stream, type, name.c_str(), uint32_t(name.length()));
}

void writeBodyEvent(ZQByteStream& stream, uint8_t type, const uint8_t* body, uint32_t bodySize) {
    stream.writeU8(type);
    stream.writeBytes(body, bodySize);
}

void writeSlotVersionEvent(ZQByteStream& stream, const ZQMBString& name, uint32_t version) {
    uint32_t n = uint32_t(name.length());
    if (n > 0xFFFF) {
        stream.setFailed();
        return;
    }
    stream.writeU8(ZQSOEventSlotVersion);
    stream.writeU32(2 + n + 4);
    stream.writeU16(uint16_t(n));
    stream.writeBytes(name.c_str(), n);
    stream.writeU32(version);
}

ZQMsgPtr buildSharedObjectMessage(const ZQByteStream& stream, uint32_t headerEnd, uint32_t version) {
    if (stream.failed() || headerEnd < 12 || stream.length() < headerEnd)
        return nullptr;
    ZQMsgPtr message = ZQMsgPtr::adopt(newMsgBuffer());
    if (!message.get() || !message->resize(0) || !message->append(stream.data(), stream.length()))
        return nullptr;
    writeU32At(message->data() + headerEnd - 12, version);
    message->setType(ZQMsgSharedObject);
    message->setStreamId(0);
    message->setTimestamp(currentTickMs());
    return message;
}
