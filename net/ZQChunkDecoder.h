#pragma once

#include <cstdint>
#include <memory>

#include "net/ZQChunkChannel.h"
#include "net/ZQDefaultWindow.h"

class ZQMsgBuffer;

// Delivers up to count bytes into destination and returns how many; more is false once the input ran out.
using ZQReadCallback = uint32_t (*)(void* context, uint8_t* destination, uint32_t count, bool& more);
// Receives the decoder's peer events (numbers as in ZQPeerEvent).
using ZQPeerEventCallback = bool (*)(void* context, int event, uintptr_t argument, uint32_t extra);

// The incoming half of an RTMP connection: reads the peer's handshake, reassembles chunks into messages,
// applies the protocol control messages and decides when received bytes are acknowledged.
class ZQChunkDecoder {
public:
    static constexpr int kHandshakeBlock = 1536;
    static constexpr uint32_t kMaxMessageLength = 10485760;
    // Chunk streams with a partial message at once. Each may commit 64 KiB before its bytes arrive, so an
    // unbounded number would let a few bytes of headers reserve gigabytes.
    static constexpr uint32_t kMaxPartialMessages = 64;
    // Distinct chunk stream ids kept per connection; real peers use a handful.
    static constexpr uint32_t kMaxChannels = 256;
    static constexpr uint32_t kMaxChunkSize = 0xFFFFFF;

    ZQChunkDecoder();
    ~ZQChunkDecoder();
    ZQChunkDecoder(const ZQChunkDecoder&) = delete;
    ZQChunkDecoder& operator=(const ZQChunkDecoder&) = delete;

    void setIOCallback(ZQReadCallback callback, void* context) {
        read_ = callback;
        readContext_ = context;
    }
    void setEventCallback(ZQPeerEventCallback callback, void* context) {
        event_ = callback;
        eventContext_ = context;
    }

    // Runs until one message is complete (returned with one reference) or the input runs out.
    ZQMsgBuffer* decodeNext(bool& more);
    void handleControl(ZQMsgBuffer* message);
    void sendAcknowledgement(int shift);

    bool error() const { return error_ != 0; }
    int32_t chunkSize() const { return chunkSize_; }
    uint32_t window() const { return window_; }
    uint32_t received() const { return received_; }
    uint8_t version() const { return version_; }
    bool handshakeRead() const { return version_ != 0 && (version_ < 3 || blockRemaining_ == 0); }

private:
    // Reads the rest of the current part into destination; true once the part is complete.
    bool readPart(uint8_t* destination, bool& more);
    void raise(int event, uintptr_t argument, uint32_t extra);
    void fail() { error_ = 1; }
    ZQChunkChannel* channelFor(uint32_t id);
    bool startMessage(ZQChunkChannel* channel);
    void dropPartial(ZQChunkChannel* channel);

    ZQChunkChannel* channels_ = nullptr;
    ZQChunkChannel* current_ = nullptr;
    ZQReadCallback read_ = nullptr;
    void* readContext_ = nullptr;
    uint32_t chunkState_ = 1;
    uint8_t basicHeader_[3] = {};
    uint8_t fmt_ = 0;
    uint32_t done_ = 0;
    uint32_t need_ = 0;
    int32_t chunkSize_ = 128;
    uint8_t version_ = 0;
    uint32_t blockTime_ = 0;
    uint32_t blockRemaining_ = 2 * kHandshakeBlock;
    std::unique_ptr<uint8_t[]> block_;
    ZQPeerEventCallback event_ = nullptr;
    void* eventContext_ = nullptr;
    uint32_t window_ = kZQDefaultWindow;
    uint32_t acknowledged_ = 0;
    uint32_t received_ = 0;
    uint8_t acknowledgements_ = 1;
    uint8_t error_ = 0;
    uint32_t channelCount_ = 0;
    uint32_t partialCount_ = 0;
    uint64_t partialBytes_ = 0; // storage held by partial messages
};
