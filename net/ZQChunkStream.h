#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "foundation/ZQLock.h"
#include "net/ZQChunkChannel.h"
#include "net/ZQDefaultWindow.h"

class ZQMsgBuffer;

// Takes up to count bytes for output and returns how many it took.
using ZQWriteCallback = uint32_t (*)(void* context, const uint8_t* bytes, uint32_t count);

// Peer events that the inbound decoder raises and the writer acts on.
enum ZQPeerEvent : int {
    ZQPeerAckDue = 1,
    ZQPeerAckReceived = 2,
    ZQPeerOldVersion = 3,
    ZQPeerUserControl = 5,
    ZQPeerVersion = 6,
    ZQPeerBlock = 7,
    ZQPeerEcho = 8,
    ZQPeerBandwidth = 9,
    ZQPeerWindowSize = 10,
};

// The outgoing half of an RTMP connection: the handshake, then chunks pulled from the listed channels,
// interleaved by weight and held back while the peer has not acknowledged enough.
class ZQChunkStream {
public:
    static constexpr uint32_t kControlChannel = 2;
    static constexpr int kHandshakeBlock = 1536;
    static constexpr int kHistory = 100;

    ZQChunkStream();
    ~ZQChunkStream();
    ZQChunkStream(const ZQChunkStream&) = delete;
    ZQChunkStream& operator=(const ZQChunkStream&) = delete;

    void setIOCallback(ZQWriteCallback callback, void* context);
    // The writer owns the channel from here until a pick pass after closeChannel deletes it.
    void addChannel(ZQChunkChannel* channel, uint32_t weight, uint32_t argument);
    void closeChannel(ZQChunkChannel* channel);

    // One output step; returns the message (not of channel 2) whose last chunk was just written, with the
    // channel's reference.
    ZQMsgBuffer* writeNext(bool& more);

    // Both take over the caller's reference.
    void queueControl(ZQMsgBuffer* message);
    void queueUserControl(ZQMsgBuffer* message);
    void sendChunkSize(uint32_t n);
    void sendWindowSize(uint32_t n);
    void sendUserControl(const uint8_t* bytes, uint32_t count);
    static ZQMsgBuffer* nextControl(void* context, uint32_t argument, uint32_t& streamId, uint32_t& timestamp);
    void onControlSent(ZQMsgBuffer* message);

    bool setBandwidth(int32_t window, int32_t peerBandwidth, uint16_t limitType);
    void setBandwidthLimits(int32_t window, int32_t peerBandwidth);
    void onPeerBytesRead(uint32_t value);
    bool onPeerEvent(int event, uintptr_t argument, uint32_t extra);

    // Handshake.
    bool startHandshake();
    bool setHandshakeVersion(uint8_t version);
    bool sendHandshake(uint8_t version);
    void storePeerBlock(const uint8_t* block, uint32_t receiveMs);
    void estimateBandwidth(const uint8_t* echo);
    bool handshakeDone();

    // The writer's lock, for an owner that steps it many times in a row: held around the steps, each
    // step only re-enters it. Taken after the owner's own lock, like every step.
    ZQLock& lock() { return lock_; }

    // Figures read by the owner (under the lock).
    int32_t chunkSize();
    int32_t window();
    int32_t peerWindow();
    uint64_t bytesSent();
    uint64_t allowance();
    bool acknowledgementPending();
    // The last step of the writer stopped because the peer had not acknowledged enough of what it got.
    bool heldByPeerWindow();

private:
    void writeHandshake(bool& more);
    ZQChunkChannel* pick(bool& fresh);
    void dropClosedChannels();
    void resetPicks();
    void startChunk(ZQChunkChannel* channel, bool fresh);
    // Offers bytes and counts what was taken; true when the whole part is out.
    bool offer(const uint8_t* bytes, uint32_t& partDone, uint32_t partNeed, bool& more);
    ZQMsgBuffer* makeControl(uint8_t type, const uint8_t* body, uint32_t n);

    ZQLock lock_; // guards everything below
    ZQChunkChannel* channels_ = nullptr;
    // The same channels in the same order: a pick reads them all, which from an array the processor can
    // fetch side by side rather than one link after the other.
    std::vector<ZQChunkChannel*> order_;
    ZQChunkChannel* current_ = nullptr;
    ZQWriteCallback write_ = nullptr;
    void* writeContext_ = nullptr;
    uint32_t history_[kHistory] = {};
    ZQChunkChannel* historyChannels_[kHistory] = {}; // the channels of history_, for its updates
    bool closedPending_ = false;                     // closeChannel marked a channel since the last pass
    uint32_t historyPos_ = 0;
    uint32_t pickPass_ = 0;
    uint32_t totalWeight_ = 0;

    int chunkState_ = 2;                   // 2: the chunk's headers are going out, 5: its body
    uint8_t chunkHeader_[3 + 11 + 4] = {}; // basic header, message header, extended timestamp
    uint32_t basicLength_ = 0;
    uint32_t headerLength_ = 0;
    uint32_t partDone_ = 0;
    uint32_t partNeed_ = 0;
    int32_t chunkSize_ = 128;
    std::deque<ZQMsgBuffer*> urgent_;      // each holds one reference
    std::deque<ZQMsgBuffer*> userControl_; // each holds one reference

    // Handshake: 0 idle, 1 send version and block, 2 echo, 3 data.
    uint8_t writerState_ = 0;
    uint8_t version_ = 3;
    uint8_t connecting_ = 0;
    std::unique_ptr<uint8_t[]> hello_; // our version byte and block while they go out
    uint32_t helloLength_ = 0;
    uint32_t helloDone_ = 0;
    std::unique_ptr<uint8_t[]> peerBlock_;
    uint32_t peerBlockDone_ = 0; // bytes of the echo written so far

    // Flow control. The byte counts are 64-bit: a 32-bit sum of allowance and windows wraps after about
    // 4 GiB and would stop the output for good.
    int32_t window_ = kZQDefaultWindow;
    uint32_t peerAcknowledged_ = 0;
    uint64_t bytesSent_ = 0;
    uint8_t ackPending_ = 0;
    bool windowHeld_ = false;
    uint64_t sentAtLastAck_ = 0;
    uint64_t allowance_ = kZQDefaultWindow;
    uint32_t lastAckTick_;
    int32_t lastRequestedWindow_ = 0;
    int32_t windowFloor_ = kZQDefaultWindow;
    int32_t peerBandwidth_ = kZQDefaultWindow;
    uint8_t hardLimit_ = 1;
    int32_t peerWindow_ = 0;
};
