#include "net/ZQChunkChannel.h"

#include "net/ZQMsgBuffer.h"

ZQChunkChannel::~ZQChunkChannel() {
    dropMessage();
}

void ZQChunkChannel::dropMessage() {
    if (message) {
        ZQMsgBuffer* m = message;
        message = nullptr;
        m->release();
    }
}

ZQMsgBuffer* ZQChunkChannel::pull() {
    if (!source)
        return nullptr;
    return source(context, argument, messageStreamId, messageTimestamp);
}

double ZQChunkChannel::share(uint32_t totalWeight) const {
    // A weight of 0 would make the share undefined; it counts as 1.
    double w = weight ? double(weight) : 1.0;
    double total = totalWeight ? double(totalWeight) : w;
    return double(picks) / (w / total);
}

uint32_t ZQChunkChannel::timestampField() const {
    return (uint32_t(headerImage[0]) << 16) | (uint32_t(headerImage[1]) << 8) | headerImage[2];
}

uint32_t ZQChunkChannel::extendedTimestamp() const {
    return (uint32_t(headerImage[11]) << 24) | (uint32_t(headerImage[12]) << 16) | (uint32_t(headerImage[13]) << 8) |
           headerImage[14];
}

uint32_t ZQChunkChannel::headerTimestamp() const {
    uint32_t field = timestampField();
    return field == kExtendedMarker ? extendedTimestamp() : field;
}

void ZQChunkChannel::setHeaderTimestamp(uint32_t timestamp) {
    // Compared unsigned, so timestamps past 24.8 days keep their top bits in the extended field.
    uint32_t field = timestamp >= kExtendedMarker ? kExtendedMarker : timestamp;
    uint32_t extended = timestamp >= kExtendedMarker ? timestamp : 0;
    headerImage[0] = uint8_t(field >> 16);
    headerImage[1] = uint8_t(field >> 8);
    headerImage[2] = uint8_t(field);
    headerImage[11] = uint8_t(extended >> 24);
    headerImage[12] = uint8_t(extended >> 16);
    headerImage[13] = uint8_t(extended >> 8);
    headerImage[14] = uint8_t(extended);
}

uint32_t ZQChunkChannel::headerLength() const {
    return (uint32_t(headerImage[3]) << 16) | (uint32_t(headerImage[4]) << 8) | headerImage[5];
}

void ZQChunkChannel::setHeaderLength(uint32_t length) {
    headerImage[3] = uint8_t(length >> 16);
    headerImage[4] = uint8_t(length >> 8);
    headerImage[5] = uint8_t(length);
}

uint32_t ZQChunkChannel::headerStreamId() const {
    return uint32_t(headerImage[7]) | (uint32_t(headerImage[8]) << 8) | (uint32_t(headerImage[9]) << 16) |
           (uint32_t(headerImage[10]) << 24);
}

void ZQChunkChannel::setHeaderStreamId(uint32_t streamId) {
    headerImage[7] = uint8_t(streamId);
    headerImage[8] = uint8_t(streamId >> 8);
    headerImage[9] = uint8_t(streamId >> 16);
    headerImage[10] = uint8_t(streamId >> 24);
}
