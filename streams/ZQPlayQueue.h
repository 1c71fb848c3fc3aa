#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "foundation/ZQRing.h"
#include "net/ZQChunkChannel.h"
#include "net/ZQMsgBuffer.h"
#include "streams/ZQFrameDropQueue.h"
#include "streams/ZQPlayQueueOwner.h"
#include "streams/ZQQueuedMessageFilter.h"

// The output queue of one stream id of one client: one lane per media kind, each drained through its own
// chunk channel. Unpaced (live) it hands messages out as fast as the writer takes them and thins what
// piles up; paced (recorded play) it releases them on a clock about one window ahead of the player and
// asks for refills. Every operation but nextMessage runs under the owner's lock; nextMessage takes it.
class ZQPlayQueue {
public:
    enum Flag : uint16_t {
        kRefillPending = 0x0001,
        kUnpaced = 0x0002,
        kRestartNeeded = 0x0004,
        kSourceEnded = 0x0008,
        kRefillRerequested = 0x0010,
        kEndEventSent = 0x0020,
        kVideoQueued = 0x0040,
        kRefillUnanswered = 0x0080,
        kZeroBuffer = 0x0100,
        kDryDeferred = 0x0200,
        kBeginDeferred = 0x0400,
    };
    enum StreamEvent : uint16_t {
        kStreamBegin = 0,
        kStreamEnd = 1,
        kStreamDry = 2,
        kStreamIsRecorded = 4,
    };

    // A paced queue also reports full at this many bytes, whatever the window: a client asking for a
    // huge buffer must not make one refill copy a whole recording into memory.
    static constexpr int32_t kPacedFullBytes = 4 << 20;
    // Nothing more is queued beyond this many bytes: a player that stops reading costs at most this.
    static constexpr int32_t kMaxQueuedBytes = 16 << 20;
    // Live trimming and dropping decide on at most this window, so a huge announced buffer does not
    // turn them off.
    static constexpr int32_t kMaxLiveWindow = 20000;

    ZQPlayQueue(ZQPlayQueueOwner& owner, uint32_t streamId);
    ~ZQPlayQueue();
    ZQPlayQueue(const ZQPlayQueue&) = delete;
    ZQPlayQueue& operator=(const ZQPlayQueue&) = delete;

    // Queues one message; returns how many messages were dropped (this one included). full is set when a
    // paced refill should stop reading.
    int32_t enqueue(const ZQMsgPtr& message, int32_t timestamp, const ZQKeyFrameHolder* holder, bool& full);
    // The pull source of every lane's channel; context is the queue and argument the lane's media kind.
    static ZQMsgBuffer* nextMessage(void* context, uint32_t kind, uint32_t& streamId, uint32_t& timestamp);
    // The same for a caller that already holds the owner's lock.
    ZQMsgBuffer* nextMessageLocked(uint32_t kind, uint32_t& streamId, uint32_t& timestamp) {
        return pull(int(kind), streamId, timestamp);
    }

    void restartAt(int32_t timestamp);
    void start();
    int32_t stop();
    void setLive(bool live);
    void setBufferTime(int32_t ms);
    void requestRefill();
    void refillDone(bool ended);
    int32_t nextSendDelay();
    int32_t clear();
    void dropKind(int kind);
    int32_t trimTo(int32_t limit, bool video);
    bool isWriting() const;
    bool isEmpty() const;
    int32_t queuedBytes() const;
    int32_t newestTimestamp(int32_t x) const;
    int32_t oldestTimestamp(int32_t x) const;
    void sendStreamEvent(uint16_t type);

    // The client's deferred stream-dry request: at once, or owed while a lane is writing.
    void sendStreamDry();

    ZQPlayQueue* next = nullptr;
    const uint32_t streamId;
    uint16_t flags = kUnpaced | kRestartNeeded;

    int32_t window() const { return window_; }
    int32_t bufferTime() const { return bufferTime_; }
    int32_t currentTimestamp() const { return current_; }
    int32_t endTimestamp() const { return end_; }
    int laneCount() const;
    // Entries queued in the lanes of one kind (-1: all kinds).
    int countMessages(int kind) const;
    // Asks the filter about every queued message, lane by lane from the oldest, and removes what it says.
    // The lanes' drop policy is not consulted: a caller that removes some frames of a video lane and not
    // those that depend on them leaves the player what it chose.
    void filterMessages(ZQQueuedMessageFilter& filter);

private:
    // Holds one reference to its message, handed on as it is: a message goes to every player of a
    // stream, so each count change on it is contended among the threads that serve them.
    struct Entry {
        ZQMsgBuffer* message;
        int32_t timestamp;
    };
    struct Lane {
        ZQPlayQueue* queue = nullptr;
        ZQChunkChannel* channel = nullptr; // owned by the chunk writer once added
        int kind = 0;
        int32_t weight = 1;
        int32_t queuedBytes = 0;
        std::unique_ptr<ZQFrameDropQueue> dropQueue;
        uint8_t writing = 0;
        ZQRing<Entry> messages;

        // Every change of a lane's bytes goes through here, so the queue's total is never walked for.
        void addBytes(int32_t delta) {
            queuedBytes += delta;
            queue->totalBytes_ += delta;
        }
    };

    static void laneAdd(void* lane, ZQMsgBuffer* message, int32_t timestamp);
    static ZQMsgBuffer* laneTake(void* lane, int32_t& timestamp);
    static int32_t laneVisit(void* lane, ZQFrameDropQueue::DecideFn decide, void* state);

    // Every lane's channel is asked again at its next pick: the flags or the lanes changed in a way that
    // may give a pull something to do.
    void wakeLanes();
    Lane* findLane(int kind) const;
    void attachChannel(Lane& lane);
    void emptyLane(Lane& lane);
    // Empties the lanes for a stop or a new start, but for the statuses still to go out.
    void clearMedia(int32_t timestamp);
    ZQMsgBuffer* pull(int kind, uint32_t& streamId, uint32_t& timestamp);
    static void releaseEntries(ZQRing<Entry>& entries);
    void dropHeldAudio();
    // A pull of this lane that gave nothing: marks its channel idle when the next pull would do the same.
    void noteIdle(Lane& lane);
    int32_t liveWindow() const { return window_ < kMaxLiveWindow ? window_ : kMaxLiveWindow; }

    ZQPlayQueueOwner& owner_;
    int32_t totalBytes_ = 0;                  // the sum of the lanes' queued bytes
    std::deque<std::unique_ptr<Lane>> lanes_; // newest first
    static constexpr int kKinds = 3;          // audio, video, everything else
    Lane* byKind_[kKinds] = {};               // the lanes of lanes_ by media kind
    int32_t window_;
    int32_t bufferTime_ = 0;
    int32_t startTimestamp_ = 0;
    uint32_t startTick_ = 0;
    int32_t current_ = 0;
    int32_t end_ = 0;
    uint32_t nextDryCheck_ = 0;
    uint32_t nextSendTime_ = 0;
    uint8_t firstAudioPending_ = 1;
    ZQMsgBuffer* heldAudio_ = nullptr; // holds one reference
    int32_t heldAudioTimestamp_ = 0;
    int32_t lastAudioLength_ = -1;
    int32_t lastAudioFormat_ = -1;
};
