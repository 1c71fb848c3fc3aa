#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "net/ZQMsgBuffer.h"

// What one receiver of a NetStream wants delivered: audio and video switches, a video frame-rate limit,
// and the position at which its stream time goes on. Its NetStream writes it, delivery reads it, each
// under its own lock, so the scalars are atomic and the frame batch has a lock of its own.
class ZQReceiveFilter : public ZQRefObject {
public:
    enum Flag : uint32_t {
        kHeld = 0x02,
        kVideoOff = 0x10,
        kAudioOff = 0x20,
        kFrameRateLimit = 0x40,
    };
    // A rate-limited receiver keeps the frames since the last key frame; a publisher that never sends a
    // key frame must not make that list grow without end.
    static constexpr size_t kMaxBatch = 600;

    ZQReceiveFilter() = default;

    void setFrameRate(double rate);
    // A video message for a rate-limited receiver; true when one may be sent now.
    bool addVideo(uint32_t tick, const ZQMsgPtr& message);
    // The next batched frame to send; false past the end of the batch.
    bool nextVideo(ZQMsgPtr& message);

    bool hasFlag(uint32_t flag) const { return (flags.load() & flag) != 0; }
    void setFlag(uint32_t flag) { flags.fetch_or(flag); }
    void clearFlag(uint32_t flag) { flags.fetch_and(~flag); }

    double frameRate() const;
    uint16_t minVideoInterval() const { return minInterval_.load(); }
    int32_t batchPosition();
    size_t batchSize();

    std::atomic<uint32_t> flags{0};
    std::atomic<int32_t> timestampBase{0};
    std::atomic<int32_t> bufferTime{0};
    std::atomic<uint8_t> waitingForKeyFrame{1};

private:
    mutable ZQLock lock_; // guards rate_, lastSend_, batch_, readPos_
    double rate_ = 0;
    std::atomic<uint16_t> minInterval_{0};
    uint32_t lastSend_ = 0;
    bool sentAny_ = false; // the first frame goes at once, however early in the tick's life
    std::vector<ZQMsgPtr> batch_;
    int32_t readPos_ = -1;
};

using ZQReceiveFilterPtr = ZQRefPtr<ZQReceiveFilter>;
