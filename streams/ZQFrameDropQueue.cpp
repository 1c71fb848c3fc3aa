#include "streams/ZQFrameDropQueue.h"

#include "streams/ZQCodecConfigHolder.h"

uint8_t videoFrameType(const ZQMsgBuffer* message) {
    if (!message || message->length() == 0)
        return 0;
    return uint8_t(message->data()[0] & 0xF0);
}

namespace {
// A codec configuration carries the key-frame type but no picture.
bool isPicture(const ZQMsgBuffer* message) {
    return videoFrameType(message) == kKeyFrame && !ZQCodecConfigHolder::isConfig(message);
}
} // namespace

void ZQKeyFrameHolder::store(const ZQMsgBuffer* message) {
    if (!isPicture(message))
        return;
    ZQMsgBuffer* copy = cloneMsgBuffer(message);
    if (!copy)
        return;
    release();
    frame_ = copy;
}

void ZQKeyFrameHolder::share(ZQMsgBuffer* message) {
    if (!isPicture(message) || message == frame_)
        return;
    message->addRef();
    release();
    frame_ = message;
}

void ZQKeyFrameHolder::release() {
    if (frame_) {
        releaseMsgBuffer(frame_);
        frame_ = nullptr;
    }
}

struct ZQFrameDropQueue::WalkState {
    ZQFrameDropQueue* queue;
    int32_t limit;
    uint8_t frameClass;
    uint8_t interRun;
    uint8_t disposableRun;
    int32_t dropped;
    // An inter frame went since the last key frame the walk kept: what follows it in the lane, and what
    // the publisher sends next, refers to a picture the client never gets.
    uint8_t brokenChain;
};

ZQFrameDropQueue::ZQFrameDropQueue(void* context, AddFn add, TakeFn take, VisitFn visit)
    : context_(context), add_(add), take_(take), visit_(visit) {}

int32_t ZQFrameDropQueue::enqueue(ZQMsgBuffer* message, int32_t timestamp, const ZQKeyFrameHolder* holder,
                                  bool noDrop) {
    if (ZQCodecConfigHolder::isConfig(message)) {
        // Not a frame: the frames behind it cannot be decoded without it, so it is never dropped and
        // starts nothing.
        add_(context_, message, timestamp);
        return 0;
    }
    uint8_t type = videoFrameType(message);
    if (!started_ && type != kKeyFrame) {
        releaseMsgBuffer(message);
        if (holder && holder->frame()) {
            // The held frame itself, with one more reference: the holder never changes it (a newer frame
            // replaces it), so every late joiner shares it as it shares the stream's other messages.
            ZQMsgBuffer* held = holder->frame();
            held->addRef();
            add_(context_, held, timestamp);
            started_ = 1;
            waitingForKey_ = 1;
            return 0;
        }
        waitingForKey_ = 1;
        return 1;
    }
    if (waitingForKey_ && type != kKeyFrame) {
        releaseMsgBuffer(message);
        return 1;
    }
    if (type == kKeyFrame) {
        started_ = 1;
        waitingForKey_ = 0;
    }
    int32_t result = 0;
    if (!noDrop && visit_(context_, nullptr, nullptr) > 0) {
        if (type == kDisposableFrame) {
            releaseMsgBuffer(message);
            return 1;
        }
        if (type == kKeyFrame)
            result = dropFrames(-1, kKeyFrame);
    }
    add_(context_, message, timestamp);
    if (type == kDisposableFrame)
        ++disposable_;
    return result;
}

ZQMsgBuffer* ZQFrameDropQueue::take(int32_t& timestamp) {
    ZQMsgBuffer* message = take_(context_, timestamp);
    if (message && videoFrameType(message) == kDisposableFrame)
        --disposable_;
    return message;
}

int32_t ZQFrameDropQueue::dropFrames(int32_t limit, uint8_t frameClass) {
    WalkState state{this, limit, frameClass, 0, 0, 0, 0};
    if (frameClass == kKeyFrame) {
        state.interRun = 1;
        state.disposableRun = 1;
    }
    visit_(context_, &ZQFrameDropQueue::decide, &state);
    if (frameClass == kKeyFrame && state.dropped > 0) {
        waitingForKey_ = 1;
        started_ = 0;
    } else if (state.brokenChain) {
        waitingForKey_ = 1;
    }
    return state.dropped;
}

int ZQFrameDropQueue::decide(void* opaque, const ZQMsgBuffer* message, int32_t timestamp) {
    WalkState& s = *static_cast<WalkState*>(opaque);
    if (s.limit != -1 && timestamp > s.limit && !s.interRun && !s.disposableRun)
        return kStopWalk;
    // A codec configuration stays for the frames after it; emptying the lane takes it with the rest.
    if (ZQCodecConfigHolder::isConfig(message))
        return kKeepEntry;
    uint8_t type = videoFrameType(message);
    if (type == kKeyFrame) {
        if (s.frameClass == kKeyFrame) {
            ++s.dropped;
            s.interRun = 1;
            s.disposableRun = 1;
            return kRemoveEntry;
        }
        s.interRun = 0;
        s.disposableRun = 0;
        s.brokenChain = 0;
        return kKeepEntry;
    }
    if (type == kInterFrame && (s.interRun || s.frameClass == kInterFrame)) {
        ++s.dropped;
        s.interRun = 1;
        s.brokenChain = 1;
        return kRemoveEntry;
    }
    if (type == kInterFrame || type == kDisposableFrame) {
        if (s.disposableRun || s.frameClass == kDisposableFrame) {
            ++s.dropped;
            s.disposableRun = 1;
            --s.queue->disposable_;
            if (type == kInterFrame)
                s.brokenChain = 1;
            return kRemoveEntry;
        }
    }
    return kKeepEntry;
}
