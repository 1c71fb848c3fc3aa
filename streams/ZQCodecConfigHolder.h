#pragma once

#include <cstdint>

#include "net/ZQMsgBuffer.h"

// The newest decoder configuration of each media kind of a stream: the H.264 sequence header (video codec
// id 7, second body byte 0) and the AAC AudioSpecificConfig (sound format 10, second body byte 0). A
// publisher sends them once, at its start, and a decoder can do nothing with frames it has not seen them
// before; so whoever starts playing later must be sent them ahead of its first frame of that kind. Each
// held message has a generation, so that a player that has had the current one is not sent it again.
class ZQCodecConfigHolder {
public:
    enum Kind : uint8_t { kAudio = 0, kVideo = 1, kKinds = 2 };
    static constexpr uint8_t kNone = 0xFF;

    // The kind whose configuration the message carries, or kNone for a frame or anything else.
    static uint8_t kindOf(const ZQMsgBuffer* message) {
        return message ? kindOf(message->type(), message->data(), message->length()) : kNone;
    }
    // The same for a message of the type whose body starts with the length bytes given.
    static uint8_t kindOf(uint8_t type, const uint8_t* body, uint32_t length) {
        if (length < 2)
            return kNone;
        if (type == ZQMsgVideo && (body[0] & 0x0F) == 7 && body[1] == 0)
            return kVideo;
        if (type == ZQMsgAudio && (body[0] & 0xF0) == 0xA0 && body[1] == 0)
            return kAudio;
        return kNone;
    }
    static bool isConfig(const ZQMsgBuffer* message) { return kindOf(message) != kNone; }
    // The kind of an audio or video message type; kNone for any other.
    static uint8_t kindOfType(uint8_t type) {
        return type == ZQMsgAudio ? uint8_t(kAudio) : type == ZQMsgVideo ? uint8_t(kVideo) : kNone;
    }

    // Keeps a copy of the message when it is a configuration (the sender's buffer may be reused once it
    // is delivered); true when it was one.
    bool store(const ZQMsgPtr& message);
    // Forgets both, as when the publisher leaves; the generations move on, so that nobody is thought to
    // have the next publisher's.
    void clear();

    // Never 0 once a configuration was stored; 0 means none ever was.
    uint32_t generation(uint8_t kind) const { return generations_[kind]; }
    // The held configuration of the kind, null when there is none; the holder keeps its reference.
    const ZQMsgPtr& message(uint8_t kind) const { return messages_[kind]; }

private:
    ZQMsgPtr messages_[kKinds] = {ZQMsgPtr(nullptr), ZQMsgPtr(nullptr)};
    uint32_t generations_[kKinds] = {0, 0};
};
