#include "streams/ZQPlayQueue.h"

#include <algorithm>

#include "streams/ZQCodecConfigHolder.h"

namespace {

// Stream times are compared as signed 32-bit differences, so they may wrap; ticks go through
// tickDifference, which knows their 31-bit wrap.
int32_t diff(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) - uint32_t(b));
}

// A tick moved by d ms, kept in the tick's 31 bits so that tickDifference compares it across the wrap.
uint32_t tickAdd(uint32_t tick, int64_t d) {
    return uint32_t(int64_t(tick) + d) & 0x7FFFFFFFu;
}

// A window of 2 x buffer time, at most this, keeps every product of it (4 windows) inside 32 bits.
constexpr int64_t kMaxWindow = 0x0FFFFFFF;

ZQMsgBuffer* handOver(const ZQMsgPtr& message) {
    ZQMsgBuffer* raw = message.get();
    if (raw)
        raw->addRef();
    return raw;
}

// Sound formats whose frames legitimately change length with the same first byte: MP3 (2) and AAC (10).
// A player must never be told that their codec restarted.
bool variableLengthAudio(uint8_t firstByte) {
    uint8_t format = firstByte & 0xF0;
    return format == 0x20 || format == 0xA0;
}

} // namespace

ZQPlayQueue::ZQPlayQueue(ZQPlayQueueOwner& owner, uint32_t streamId)
    : streamId(streamId), owner_(owner), window_(streamId == 0 ? 0 : 2000) {}

ZQPlayQueue::~ZQPlayQueue() {
    for (auto& lane : lanes_) {
        if (lane->channel)
            owner_.closeChannel(lane->channel);
        lane->channel = nullptr;
        // The frame-drop queue goes first: it may hand entries back to the lane as it ends.
        lane->dropQueue.reset();
        releaseEntries(lane->messages);
    }
    lanes_.clear();
    dropHeldAudio();
}

void ZQPlayQueue::releaseEntries(ZQRing<Entry>& entries) {
    for (Entry& e : entries)
        e.message->release();
    entries.clear();
}

void ZQPlayQueue::noteIdle(Lane& lane) {
    // Only a live queue's empty lane: a paced pull keeps the clock and its checks going even when empty.
    if (lane.channel && (flags & kUnpaced) && !(flags & (kBeginDeferred | kDryDeferred)) && !lane.writing &&
        lane.messages.empty() && !(lane.kind == 0 && heldAudio_))
        lane.channel->idle = 1;
}

void ZQPlayQueue::wakeLanes() {
    for (auto& lane : lanes_)
        if (lane->channel && lane->channel->idle)
            lane->channel->idle = 0;
}

void ZQPlayQueue::dropHeldAudio() {
    if (heldAudio_)
        heldAudio_->release();
    heldAudio_ = nullptr;
}

void ZQPlayQueue::laneAdd(void* context, ZQMsgBuffer* message, int32_t timestamp) {
    Lane* lane = static_cast<Lane*>(context);
    lane->addBytes(int32_t(message->length()));
    lane->messages.push_back(Entry{message, timestamp});
}

ZQMsgBuffer* ZQPlayQueue::laneTake(void* context, int32_t& timestamp) {
    Lane* lane = static_cast<Lane*>(context);
    if (lane->messages.empty())
        return nullptr;
    Entry e = lane->messages.front();
    lane->messages.pop_front();
    // The next message's header is read at the next take, after this one has been written out: asking
    // for its line now hides the wait for it, since a live message is mostly in another core's cache.
    if (!lane->messages.empty())
        __builtin_prefetch(lane->messages.front().message->header());
    timestamp = e.timestamp;
    lane->addBytes(-int32_t(e.message->length()));
    return e.message;
}

int32_t ZQPlayQueue::laneVisit(void* context, ZQFrameDropQueue::DecideFn decide, void* state) {
    Lane* lane = static_cast<Lane*>(context);
    if (!decide)
        return int32_t(lane->messages.size());
    ZQRing<Entry> kept;
    while (!lane->messages.empty()) {
        Entry& e = lane->messages.front();
        int answer = decide(state, e.message, e.timestamp);
        if (answer == ZQFrameDropQueue::kKeepEntry) {
            kept.push_back(e);
            lane->messages.pop_front();
        } else if (answer == ZQFrameDropQueue::kRemoveEntry) {
            lane->addBytes(-int32_t(e.message->length()));
            e.message->release();
            lane->messages.pop_front();
        } else if (answer == ZQFrameDropQueue::kRemoveAll) {
            releaseEntries(lane->messages);
            releaseEntries(kept);
            lane->addBytes(-lane->queuedBytes);
            return 0;
        } else {
            break;
        }
    }
    while (!lane->messages.empty()) {
        kept.push_back(lane->messages.front());
        lane->messages.pop_front();
    }
    lane->messages.swap(kept);
    return int32_t(lane->messages.size());
}

ZQPlayQueue::Lane* ZQPlayQueue::findLane(int kind) const {
    // By kind at once: walking the lanes would touch each of them for every message.
    return kind >= 0 && kind < kKinds ? byKind_[kind] : nullptr;
}

void ZQPlayQueue::attachChannel(Lane& lane) {
    auto channel = std::make_unique<ZQChunkChannel>();
    channel->setSource(&ZQPlayQueue::nextMessage, this);
    lane.channel = channel.release();
    owner_.addChannel(lane.channel, uint32_t(lane.weight), uint32_t(lane.kind));
}

int32_t ZQPlayQueue::enqueue(const ZQMsgPtr& message, int32_t timestamp, const ZQKeyFrameHolder* holder, bool& full) {
    full = false;
    if (!message)
        return 0;
    if (flags & kRestartNeeded)
        start();
    if (timestamp <= 0)
        timestamp = end_;
    int32_t bytes = int32_t(message->length());
    if (int64_t(queuedBytes()) + bytes > kMaxQueuedBytes) {
        // The player has stopped reading; what it would get next is thrown away rather than held.
        full = !(flags & kUnpaced);
        return 1;
    }
    int kind = message->mediaKind();
    Lane* lane = findLane(kind);
    // Only this lane gains something to send. A lane is marked idle only once it is empty, so one that
    // holds messages needs no look at its channel, whose line the writer's thread owns.
    if (lane && lane->messages.empty() && lane->channel && lane->channel->idle)
        lane->channel->idle = 0;
    if (diff(timestamp, end_) < 0)
        end_ = newestTimestamp(timestamp);
    else
        end_ = timestamp;

    int32_t dropped = 0;
    if (!lane) {
        auto made = std::make_unique<Lane>();
        made->queue = this;
        made->kind = kind;
        made->weight = kind == 0 ? 100 : 1;
        if (kind == 1) {
            made->dropQueue = std::make_unique<ZQFrameDropQueue>(made.get(), &laneAdd, &laneTake, &laneVisit);
            if (made->dropQueue->enqueue(handOver(message), timestamp, holder, true) != 0)
                dropped = 1;
        } else {
            made->messages.push_back(Entry{handOver(message), timestamp});
            made->addBytes(bytes);
        }
        attachChannel(*made);
        if (kind >= 0 && kind < kKinds)
            byKind_[kind] = made.get();
        lanes_.push_front(std::move(made));
    } else if (kind == 1) {
        bool noDrop = true;
        if (flags & kUnpaced) {
            int32_t w = liveWindow();
            if (w == 400 || (w > 400 && diff(end_, current_) > w))
                noDrop = false;
        }
        if (lane->dropQueue->enqueue(handOver(message), timestamp, nullptr, noDrop) != 0)
            dropped = 1;
        flags |= kVideoQueued;
    } else {
        if (!(flags & kUnpaced) && lane->weight != 1) {
            owner_.closeChannel(lane->channel);
            lane->channel = nullptr;
            lane->weight = 1;
            attachChannel(*lane);
        }
        lane->messages.push_back(Entry{handOver(message), timestamp});
        lane->addBytes(bytes);
        if (kind == 0 && (flags & kUnpaced)) {
            int32_t limit = std::max(2000, liveWindow() / 2);
            if (diff(end_, current_) > limit) {
                int32_t a = int32_t(uint32_t(end_) - uint32_t(limit));
                int32_t b = int32_t(uint32_t(current_) + uint32_t(limit));
                dropped += trimTo(diff(a, b) > 0 ? a : b, false);
                end_ = newestTimestamp(end_);
                current_ = oldestTimestamp(end_);
            }
        }
    }

    if (!(flags & kUnpaced) && (flags & kRefillPending)) {
        flags &= uint16_t(~kRefillUnanswered);
        int32_t queued = queuedBytes();
        full = (int64_t(diff(end_, current_)) > 4 * int64_t(window_) && queued >= 0x20000) || queued >= kPacedFullBytes;
    }
    return dropped;
}

ZQMsgBuffer* ZQPlayQueue::nextMessage(void* context, uint32_t kind, uint32_t& streamId, uint32_t& timestamp) {
    ZQPlayQueue* queue = static_cast<ZQPlayQueue*>(context);
    ZQLockGuard guard(queue->owner_.queueLock());
    return queue->pull(int(kind), streamId, timestamp);
}

ZQMsgBuffer* ZQPlayQueue::pull(int kind, uint32_t& outStreamId, uint32_t& outTimestamp) {
    Lane* lane = findLane(kind);
    if (lane)
        lane->writing = 0;
    if (flags & kBeginDeferred) {
        if (isWriting())
            return nullptr;
        sendStreamEvent(kStreamBegin);
        flags &= uint16_t(~kBeginDeferred);
    }
    if (!(flags & (kRefillPending | kUnpaced)) && int64_t(diff(end_, current_)) < 2 * int64_t(window_)) {
        if (!(flags & kRefillUnanswered) || isEmpty())
            requestRefill();
    }
    if (flags & kUnpaced) {
        if ((flags & kDryDeferred) && isEmpty() && !isWriting()) {
            sendStreamEvent(kStreamDry);
            flags &= uint16_t(~kDryDeferred);
        }
    } else {
        uint32_t now = owner_.tickMs();
        int32_t streamNow = int32_t(uint32_t(startTimestamp_) + uint32_t(tickDifference(now, startTick_)));
        if (tickDifference(nextSendTime_, now) > 200)
            return nullptr;
        bool hold = false;
        int32_t ahead = diff(current_, streamNow);
        if (ahead >= 0 && ahead > window_) {
            int64_t wait = int64_t(ahead) - window_ / 2;
            if (wait > 200) {
                nextSendTime_ = tickAdd(now, wait);
                hold = true;
            }
        }
        if (ahead < 0) {
            if (!(flags & kEndEventSent) && (flags & kVideoQueued)) {
                if (trimTo(-1, true) > 0) {
                    end_ = newestTimestamp(end_);
                    current_ = oldestTimestamp(end_);
                }
                flags &= uint16_t(~kVideoQueued);
            }
            nextSendTime_ = now;
        }
        if (tickDifference(now, nextDryCheck_) >= 0) {
            nextDryCheck_ = tickAdd(now, window_ / 2);
            if (!(flags & (kRefillPending | kSourceEnded)) && isEmpty() && !isWriting())
                sendStreamEvent(kStreamDry);
        }
        if (hold)
            return nullptr;
        if (lane && !lane->messages.empty()) {
            int32_t mine = lane->messages.front().timestamp;
            for (auto& other : lanes_)
                if (other.get() != lane && !other->messages.empty() &&
                    diff(other->messages.front().timestamp, mine) < 0)
                    return nullptr;
        }
    }
    if (!lane)
        return nullptr;

    // message holds one reference from here on, which the return hands to the writer.
    ZQMsgBuffer* message = nullptr;
    int32_t ts = 0;
    bool held = false;
    if (lane->kind == 0 && heldAudio_) {
        message = heldAudio_;
        heldAudio_ = nullptr;
        ts = heldAudioTimestamp_;
        held = true;
    } else if (lane->kind == 1) {
        message = lane->dropQueue->take(ts);
    } else {
        message = laneTake(lane, ts);
    }
    if (!message) {
        noteIdle(*lane);
        return nullptr;
    }
    lane->writing = 1;

    if (lane->kind == 0 && !held && message->length() >= 1 && !variableLengthAudio(message->data()[0])) {
        uint8_t b = message->data()[0];
        int32_t n = int32_t(message->length());
        uint8_t resetByte = 0;
        if (firstAudioPending_) {
            firstAudioPending_ = 0;
            if (b == 0x0F)
                resetByte = 0x0B;
        } else if (b == lastAudioFormat_ && n != lastAudioLength_) {
            resetByte = b == 0x0F ? 0x0B : 0x0F;
        }
        lastAudioLength_ = n;
        lastAudioFormat_ = b;
        if (resetByte) {
            ZQMsgBuffer* copy = cloneMsgBuffer(message);
            if (copy && copy->resize(5)) {
                const uint8_t body[5] = {resetByte, 0, 0, 0, 0};
                std::copy(body, body + 5, copy->data());
                heldAudio_ = message;
                heldAudioTimestamp_ = ts;
                message = copy;
            } else if (copy) {
                releaseMsgBuffer(copy);
            }
        }
    }

    outStreamId = streamId;
    outTimestamp = uint32_t(ts);
    if (diff(ts, current_) > 0)
        current_ = ts;
    if (diff(current_, end_) > 0) {
        end_ = newestTimestamp(end_);
        current_ = oldestTimestamp(end_);
    }
    return message;
}

void ZQPlayQueue::restartAt(int32_t timestamp) {
    wakeLanes();
    startTimestamp_ = timestamp;
    flags = (flags & kRefillPending) ? uint16_t(0x0017) : uint16_t(0x0006);
    requestRefill();
}

void ZQPlayQueue::start() {
    wakeLanes();
    flags &= uint16_t(~kRestartNeeded);
    uint32_t now = owner_.tickMs();
    // The stream clock reads startTimestamp_ at startTick_; with a start at half the window or more the
    // first dry check is due at once.
    startTick_ = now;
    nextSendTime_ = now;
    current_ = end_ = startTimestamp_;
    nextDryCheck_ = tickAdd(now, int64_t(window_ / 2) - startTimestamp_);
    clearMedia(startTimestamp_);
    if (isWriting())
        flags |= kBeginDeferred;
    else
        sendStreamEvent(kStreamBegin);
    firstAudioPending_ = 1;
    dropHeldAudio();
    lastAudioLength_ = -1;
    lastAudioFormat_ = -1;
}

int32_t ZQPlayQueue::stop() {
    wakeLanes();
    if (!(flags & kEndEventSent))
        sendStreamEvent(kStreamEnd);
    flags &= uint16_t(~kRefillRerequested);
    flags |= kUnpaced;
    int32_t position = current_;
    clearMedia(current_);
    return position;
}

void ZQPlayQueue::setLive(bool live) {
    wakeLanes();
    if (live) {
        flags |= kUnpaced;
        return;
    }
    flags &= uint16_t(~(kUnpaced | kSourceEnded));
    if (flags & kRefillPending)
        flags |= kRefillRerequested;
    else
        requestRefill();
    // Only a recorded play is announced as one; a live player must not be told it plays a recording.
    sendStreamEvent(kStreamIsRecorded);
}

void ZQPlayQueue::setBufferTime(int32_t ms) {
    wakeLanes();
    if (streamId == 0)
        return;
    if (ms == 0) {
        flags |= kZeroBuffer;
    } else if (ms > 0 && (flags & kZeroBuffer)) {
        sendStreamEvent(kStreamBegin);
        flags &= uint16_t(~kZeroBuffer);
    }
    bufferTime_ = ms;
    int64_t w = 2 * int64_t(ms);
    window_ = w <= 400 ? 400 : int32_t(std::min(w, kMaxWindow));
}

void ZQPlayQueue::requestRefill() {
    if (flags & (kSourceEnded | kRefillRerequested))
        return;
    flags |= kRefillPending | kRefillUnanswered;
    owner_.requestRefill(streamId);
}

void ZQPlayQueue::refillDone(bool ended) {
    wakeLanes();
    if (flags & kRefillRerequested) {
        flags &= uint16_t(~(kRefillRerequested | kRefillPending));
        requestRefill();
    } else {
        flags &= uint16_t(~kRefillPending);
    }
    if (ended)
        flags |= kSourceEnded;
    else
        flags &= uint16_t(~kSourceEnded);
}

int32_t ZQPlayQueue::nextSendDelay() {
    if (flags & kUnpaced)
        return 0;
    int32_t d = tickDifference(nextSendTime_, owner_.tickMs());
    if (d > 0)
        return d;
    if (!isEmpty())
        return (flags & kRefillPending) ? 0 : 1;
    if ((flags & kSourceEnded) && !(flags & kEndEventSent)) {
        // The last message (the stop status) may still be going out in chunks, which the event would overtake.
        if (isWriting())
            return 1;
        sendStreamEvent(kStreamEnd);
        flags |= kEndEventSent;
    }
    return 0;
}

void ZQPlayQueue::emptyLane(Lane& lane) {
    if (lane.dropQueue)
        lane.dropQueue->dropFrames(-1, kKeyFrame);
    lane.addBytes(-lane.queuedBytes);
    releaseEntries(lane.messages);
}

void ZQPlayQueue::clearMedia(int32_t timestamp) {
    for (auto& lane : lanes_) {
        if (lane->kind != 2) {
            emptyLane(*lane);
            continue;
        }
        // A command reply or status that has not gone out yet answers a command of the player (a pause
        // followed at once by a resume, two seeks in a row): it is kept, at the clock's new time.
        ZQRing<Entry> kept;
        for (Entry& e : lane->messages) {
            if (e.message->type() == ZQMsgCommand) {
                kept.push_back(Entry{e.message, timestamp});
            } else {
                lane->addBytes(-int32_t(e.message->length()));
                e.message->release();
            }
        }
        lane->messages.swap(kept);
    }
}

int32_t ZQPlayQueue::clear() {
    for (auto& lane : lanes_)
        emptyLane(*lane);
    return current_;
}

void ZQPlayQueue::dropKind(int kind) {
    for (auto& lane : lanes_)
        if (lane->kind == kind)
            emptyLane(*lane);
}

int32_t ZQPlayQueue::trimTo(int32_t limit, bool video) {
    int32_t removed = 0;
    for (auto& lane : lanes_) {
        if (!video && lane->kind == 0) {
            // The newest codec configuration among the trimmed stays: the sound after it needs it.
            Entry config{nullptr, 0};
            while (!lane->messages.empty() && (limit == -1 || diff(lane->messages.front().timestamp, limit) <= 0)) {
                Entry e = lane->messages.front();
                lane->messages.pop_front();
                if (ZQCodecConfigHolder::isConfig(e.message)) {
                    if (config.message) {
                        lane->addBytes(-int32_t(config.message->length()));
                        config.message->release();
                        ++removed;
                    }
                    config = e;
                    continue;
                }
                lane->addBytes(-int32_t(e.message->length()));
                e.message->release();
                ++removed;
            }
            if (config.message)
                lane->messages.push_front(config);
        } else if (video && lane->kind == 1 && lane->dropQueue->disposableCount() > 0) {
            removed += lane->dropQueue->dropFrames(limit, kDisposableFrame);
        }
    }
    return removed;
}

bool ZQPlayQueue::isWriting() const {
    for (auto& lane : lanes_)
        if (lane->writing)
            return true;
    return false;
}

bool ZQPlayQueue::isEmpty() const {
    return totalBytes_ == 0;
}

int32_t ZQPlayQueue::queuedBytes() const {
    return totalBytes_;
}

int32_t ZQPlayQueue::newestTimestamp(int32_t x) const {
    for (auto& lane : lanes_)
        if (!lane->messages.empty() && diff(lane->messages.back().timestamp, x) > 0)
            x = lane->messages.back().timestamp;
    return x;
}

int32_t ZQPlayQueue::oldestTimestamp(int32_t x) const {
    for (auto& lane : lanes_)
        if (!lane->messages.empty() && diff(lane->messages.front().timestamp, x) < 0)
            x = lane->messages.front().timestamp;
    return x;
}

void ZQPlayQueue::sendStreamEvent(uint16_t type) {
    uint8_t body[6] = {uint8_t(type >> 8),      uint8_t(type),          uint8_t(streamId >> 24),
                       uint8_t(streamId >> 16), uint8_t(streamId >> 8), uint8_t(streamId)};
    owner_.sendUserControl(body, 6);
    owner_.scheduleFlush(0);
}

void ZQPlayQueue::sendStreamDry() {
    wakeLanes();
    if (isWriting())
        flags |= kDryDeferred;
    else
        sendStreamEvent(kStreamDry);
}

int ZQPlayQueue::laneCount() const {
    return int(lanes_.size());
}

int ZQPlayQueue::countMessages(int kind) const {
    int n = 0;
    for (auto& lane : lanes_)
        if (kind < 0 || lane->kind == kind)
            n += int(lane->messages.size());
    return n;
}

void ZQPlayQueue::filterMessages(ZQQueuedMessageFilter& filter) {
    for (auto& lane : lanes_) {
        ZQRing<Entry>& messages = lane->messages;
        for (size_t i = 0; i < messages.size();) {
            int answer = filter.visit(ZQMsgPtr(messages[i].message));
            if (answer == ZQQueuedMessageFilter::kDrop) {
                lane->addBytes(-int32_t(messages[i].message->length()));
                messages[i].message->release();
                messages.eraseAt(i);
            } else if (answer == ZQQueuedMessageFilter::kDropThroughThis) {
                for (size_t k = 0; k <= i; ++k) {
                    lane->addBytes(-int32_t(messages[k].message->length()));
                    messages[k].message->release();
                }
                messages.dropFront(i + 1);
                break;
            } else if (answer == ZQQueuedMessageFilter::kNextLane) {
                break;
            } else {
                ++i;
            }
        }
    }
}
