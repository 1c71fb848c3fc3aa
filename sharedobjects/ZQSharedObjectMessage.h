#pragma once

#include <cstdint>

#include "foundation/ZQMBString.h"
#include "net/ZQByteStream.h"
#include "net/ZQMsgBuffer.h"

// Event types of a shared-object message (RTMP type 19).
enum ZQSharedObjectEvent : uint8_t {
    ZQSOEventUse = 1,
    ZQSOEventRelease = 2,
    ZQSOEventRequestChange = 3,
    ZQSOEventChange = 4,
    ZQSOEventSuccess = 5,
    ZQSOEventSend = 6,
    ZQSOEventStatus = 7,
    ZQSOEventClear = 8,
    ZQSOEventRemove = 9,
    ZQSOEventRequestRemove = 10,
    ZQSOEventUseSuccess = 11,
    ZQSOEventSlotVersion = 12,
    ZQSOEventChangeAccepted = 13,
    ZQSOEventRequestClear = 14,
};

// Flags word of the message header and of an object.
constexpr uint32_t kZQSOPersistent = 0x2;
constexpr uint32_t kZQSOServerCopy = 0x10;

// Walks the body of a received shared-object message. The body stays borrowed: the buffer must outlive
// the reader. Everything that comes from the network is checked up front: a header, an event or a name
// that runs past the body raises ZQBreakConnection with 0xc0000405, so no walk reads outside the body.
class ZQSharedObjectMessage {
public:
    static constexpr uint8_t kEnd = 255;
    static constexpr uint32_t kHeaderFixed = 14; // name length, version, flags, reserved
    static constexpr unsigned int kBadNetworkData = 0xc0000405u;

    explicit ZQSharedObjectMessage(const ZQMsgBuffer* message);
    ZQSharedObjectMessage(const uint8_t* body, uint32_t length);

    uint8_t first();
    uint8_t next();
    uint8_t eventType() const;

    // The u16-length name at the start of the current event's payload.
    void eventName(ZQMBString& out) const;
    // The current event without its type byte (u32 length and payload), the way a slot stores it.
    const uint8_t* eventBody() const { return body_ + cursor_ + 1; }
    uint32_t eventBodySize() const { return eventPayloadSize() + 4; }
    const uint8_t* eventPayload() const { return body_ + cursor_ + 5; }
    uint32_t eventPayloadSize() const;
    // The u32 slot version behind the name of an event 12.
    uint32_t eventSlotVersion() const;

    const uint8_t* body() const { return body_; }
    uint32_t length() const { return length_; }
    uint32_t headerSize() const { return firstEvent_; }
    const ZQMBString& name() const { return name_; }
    uint32_t version() const { return version_; }
    uint32_t flags() const { return flags_; }
    uint32_t reserved() const { return reserved_; }

    // In-place patches of a body's header; the name length tells where the words are.
    static void setVersion(uint8_t* body, uint32_t version);
    static void setFlags(uint8_t* body, uint32_t flags, uint32_t reserved);

    [[noreturn]] static void badData();

private:
    void parse();

    const uint8_t* body_;
    uint32_t length_;
    uint32_t end_;
    uint32_t firstEvent_ = 0;
    uint32_t cursor_ = 0;
    ZQMBString name_;
    uint32_t version_ = 0;
    uint32_t flags_ = 0;
    uint32_t reserved_ = 0;
};

// Writes a header with version 0; returns the stream position behind it. The final version goes to that
// position - 12 once the events are in (buildSharedObjectMessage does it).
uint32_t writeMessageHeader(ZQByteStream& stream, const ZQMBString& name, uint32_t flags, uint32_t reserved);
// Event 7 with its two strings, code first.
void writeStatusEvent(ZQByteStream& stream, const char* code, const char* level);
// An event whose payload is empty (use, release, clear, use success, request clear).
void writeEmptyEvent(ZQByteStream& stream, uint8_t type);
// An event whose payload is a name (success, remove, request remove).
void writeNameEvent(ZQByteStream& stream, uint8_t type, const char* name, uint32_t nameLength);
void writeNameEvent(ZQByteStream& stream, uint8_t type, const ZQMBString& name);
// An event made of the type byte and a slot body (u32 length included): change, request change, change
// accepted.
void writeBodyEvent(ZQByteStream& stream, uint8_t type, const uint8_t* body, uint32_t bodySize);
void writeSlotVersionEvent(ZQByteStream& stream, const ZQMBString& name, uint32_t version);

// The bytes of the stream as a type-19 message on stream 0, stamped with the current tick, with version
// written behind the header that ends at headerEnd. Null when the stream failed or no buffer was had.
ZQMsgPtr buildSharedObjectMessage(const ZQByteStream& stream, uint32_t headerEnd, uint32_t version);
