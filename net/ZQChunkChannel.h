#pragma once

#include <cstdint>

class ZQMsgBuffer;

// Hands over the next message of an outgoing chunk stream (with one reference) and reports its message
// stream id and timestamp; null when there is nothing to send.
using ZQChunkSource = ZQMsgBuffer* (*)(void* context, uint32_t argument, uint32_t& streamId, uint32_t& timestamp);

// The state of one chunk stream id, used by the writer (one per outgoing lane) and by the decoder (one
// per chunk stream id the peer uses).
class ZQChunkChannel {
public:
    static constexpr uint32_t kExtendedMarker = 0xFFFFFF;
    static constexpr int kHeaderImageSize = 15; // the 11-byte full header, then the extended timestamp

    ZQChunkChannel() = default;
    ~ZQChunkChannel();
    ZQChunkChannel(const ZQChunkChannel&) = delete;
    ZQChunkChannel& operator=(const ZQChunkChannel&) = delete;

    void setSource(ZQChunkSource source, void* context) {
        this->source = source;
        this->context = context;
    }
    // Asks the source for the next message and keeps the stream id and timestamp it reports.
    ZQMsgBuffer* pull();
    double share(uint32_t totalWeight) const;
    // Drops the message being sent or received.
    void dropMessage();

    // The header image: the timestamp field (or the extended timestamp when the field is 0xFFFFFF),
    // the length, the type and the little-endian stream id of the channel's last header.
    uint32_t timestampField() const;
    uint32_t headerTimestamp() const;
    void setHeaderTimestamp(uint32_t timestamp);
    uint32_t headerLength() const;
    void setHeaderLength(uint32_t length);
    uint8_t headerType() const { return headerImage[6]; }
    void setHeaderType(uint8_t type) { headerImage[6] = type; }
    uint32_t headerStreamId() const;
    void setHeaderStreamId(uint32_t streamId);
    uint32_t extendedTimestamp() const;

    ZQChunkChannel* next = nullptr;
    ZQChunkSource source = nullptr;
    void* context = nullptr;
    uint32_t argument = 0;
    uint32_t weight = 1;
    int32_t picks = 0;
    uint32_t triedPass = 0; // the writer's pick that already found nothing here
    uint8_t closed = 0;
    // Set by the source when asking it again would give nothing and change nothing, until it has something
    // (it clears the flag itself); the writer then passes the channel over without a call.
    uint8_t idle = 0;
    ZQMsgBuffer* message = nullptr; // holds one reference
    uint32_t messageStreamId = 0;
    uint32_t messageTimestamp = 0;
    uint32_t done = 0;
    uint32_t id = 0;
    uint32_t lastTimestamp = 0;
    uint8_t headerImage[kHeaderImageSize] = {};
};
