#pragma once

#include <cstdint>

#include "net/ZQMsgBuffer.h"

// The frame type of a video message: the high nibble of its first body byte.
enum ZQVideoFrameType : uint8_t {
    kKeyFrame = 0x10,
    kInterFrame = 0x20,
    kDisposableFrame = 0x30,
};

uint8_t videoFrameType(const ZQMsgBuffer* message);

// A copy of the newest key frame of a stream, so that a late subscriber starts with a picture. The copy is
// never changed once held: subscribers are handed it itself.
class ZQKeyFrameHolder {
public:
    ZQKeyFrameHolder() = default;
    ~ZQKeyFrameHolder() { release(); }
    ZQKeyFrameHolder(const ZQKeyFrameHolder&) = delete;
    ZQKeyFrameHolder& operator=(const ZQKeyFrameHolder&) = delete;

    // Keeps a copy of a key frame; any other message is ignored.
    void store(const ZQMsgBuffer* message);
    // Keeps a key frame that nobody changes any more (a stored message that players share) itself, with
    // one more reference, instead of a copy; any other message is ignored.
    void share(ZQMsgBuffer* message);
    void release();
    // The held frame (the holder keeps its reference), or null.
    ZQMsgBuffer* frame() const { return frame_; }

private:
    ZQMsgBuffer* frame_ = nullptr; // one reference owned by the holder
};

// The drop policy of a video lane: what the client receives always starts at a key frame, and a frame
// that later frames depend on is never skipped without skipping those too. The lane keeps the messages;
// this object works on it through three callbacks.
class ZQFrameDropQueue {
public:
    // Appends a message (the callee takes over the reference) with its timestamp.
    using AddFn = void (*)(void* context, ZQMsgBuffer* message, int32_t timestamp);
    // Removes the oldest message and hands it over with its reference; null when empty.
    using TakeFn = ZQMsgBuffer* (*)(void* context, int32_t& timestamp);
    // What a decision asks of the walk over one entry; any other answer stops it like kStopWalk.
    enum Decision : int {
        kKeepEntry = 0,
        kRemoveEntry = 1,
        kRemoveAll = 2,
        kStopWalk = 3,
    };
    // Decides on one entry (a Decision).
    using DecideFn = int (*)(void* state, const ZQMsgBuffer* message, int32_t timestamp);
    // Walks the entries oldest first applying the decision (none: only counts); returns the entries left.
    using VisitFn = int32_t (*)(void* context, DecideFn decide, void* state);

    ZQFrameDropQueue(void* context, AddFn add, TakeFn take, VisitFn visit);

    // Queues or drops a message whose reference is passed in. 1 when it was dropped, the number of queued
    // frames flushed when a key frame flushed the lane, else 0.
    int32_t enqueue(ZQMsgBuffer* message, int32_t timestamp, const ZQKeyFrameHolder* holder, bool noDrop);
    ZQMsgBuffer* take(int32_t& timestamp);
    // Drops frames up to limit (-1: no limit) from the given class upward (0x10: everything, 0x30:
    // everything but key frames); returns how many.
    int32_t dropFrames(int32_t limit, uint8_t frameClass);

    int32_t disposableCount() const { return disposable_; }
    bool waitingForKey() const { return waitingForKey_ != 0; }
    bool started() const { return started_ != 0; }

private:
    struct WalkState;
    static int decide(void* state, const ZQMsgBuffer* message, int32_t timestamp);

    void* context_;
    AddFn add_;
    TakeFn take_;
    VisitFn visit_;
    uint8_t waitingForKey_ = 0;
    uint8_t started_ = 0;
    int32_t disposable_ = 0;
};
