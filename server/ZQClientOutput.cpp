// A client's output: its play queues, the paced flush that moves their messages through the chunk
// writer to the socket, and what a completed write leads to.

#include "server/ZQClient.h"

#include "foundation/ZQTime.h"
#include "net/ZQConnection.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// The buffer a flush fills, one per flushing thread: clients need no large buffer of their own, since a
// flush hands its bytes to the socket before it ends.
struct ZQFlushBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    bool busy = false;
};
thread_local ZQFlushBuffer t_flushBuffer;

} // namespace

// --- Output.

ZQPlayQueue* ZQClient::findQueue(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    for (ZQPlayQueue* q = playQueues_; q; q = q->next)
        if (q->streamId == streamId)
            return q;
    return nullptr;
}

ZQPlayQueue* ZQClient::findOrCreateQueue(uint32_t streamId) {
    // The caller holds the lock. A player's messages go to one stream id after another of the same, so
    // the last queue found is kept with its id, and most lookups touch no queue at all.
    if (lastQueue_ && lastQueueId_ == streamId)
        return lastQueue_;
    ZQPlayQueue* q = playQueues_;
    while (q && q->streamId != streamId)
        q = q->next;
    if (!q) {
        q = new ZQPlayQueue(*this, streamId);
        q->next = playQueues_;
        playQueues_ = q;
        ++queueCount_;
    }
    lastQueue_ = q;
    lastQueueId_ = streamId;
    return q;
}

bool ZQClient::enqueueOn(ZQPlayQueue& queue, const ZQMsgPtr& msg, uint32_t timestamp, const ZQKeyFrameHolder* holder) {
    bool full = false;
    int32_t dropped = queue.enqueue(msg, int32_t(timestamp), holder, full);
    if (dropped > 0)
        messagesDropped_ += uint32_t(dropped);
    return !full;
}

bool ZQClient::enqueueLocked(const ZQMsgPtr& msg, int32_t streamId, int64_t timestamp, const ZQKeyFrameHolder* holder,
                             bool stream) {
    if (!connected_ || !msg)
        return false;
    uint32_t sid = streamId == -1 ? msg->streamId() : uint32_t(streamId);
    uint32_t ts = timestamp == -1 ? msg->timestamp() : uint32_t(timestamp);
    ZQPlayQueue* q = findOrCreateQueue(sid);
    if (!q)
        return false;
    bool taken = enqueueOn(*q, msg, ts, holder);
    // Audio and video may wait for the next round of flushes; anything else goes out at once.
    bool prompt = msg->type() != ZQMsgAudio && msg->type() != ZQMsgVideo;
    if (stream) {
        requestFlush(q->nextSendDelay(), prompt);
        // A refill reads "not taken" as "stop sending": for a paced stream that is the queue being full.
        return taken;
    }
    requestFlush(0, prompt);
    return true;
}

bool ZQClient::sendMessage(const ZQMsgPtr& msg, int32_t streamId, int64_t timestamp, uint32_t,
                           const ZQKeyFrameHolder* holder) {
    uint16_t state = state_.load();
    if (state != kAccepted && state != kClosing && state != kDisconnecting)
        return false;
    ZQLockGuard guard(lock_);
    return enqueueLocked(msg, streamId, timestamp, holder, false);
}

void ZQClient::sendMedia(const ZQTimedMessage* items, size_t count, int32_t streamId, const ZQKeyFrameHolder* holder) {
    uint16_t state = state_.load();
    if (count == 0 || streamId < 0 || (state != kAccepted && state != kClosing && state != kDisconnecting))
        return;
    ZQLockGuard guard(lock_);
    if (!connected_)
        return;
    ZQPlayQueue* q = findOrCreateQueue(uint32_t(streamId));
    if (!q)
        return;
    bool prompt = false;
    for (size_t i = 0; i < count; ++i) {
        const ZQMsgPtr& msg = *items[i].message;
        if (!msg)
            continue;
        uint32_t ts = items[i].timestamp == -1 ? msg->timestamp() : uint32_t(items[i].timestamp);
        enqueueOn(*q, msg, ts, holder);
        prompt = prompt || (msg->type() != ZQMsgAudio && msg->type() != ZQMsgVideo);
    }
    requestFlush(0, prompt);
}

bool ZQClient::sendStreamMessage(const ZQMsgPtr& msg, int32_t streamId, int64_t timestamp, uint32_t,
                                 const ZQKeyFrameHolder* holder) {
    if (state_.load() != kAccepted)
        return false;
    ZQLockGuard guard(lock_);
    return enqueueLocked(msg, streamId, timestamp, holder, true);
}

bool ZQClient::sendFinalMessage(const ZQMsgPtr& msg, int32_t streamId, int64_t timestamp, uint32_t) {
    // Also in state 0: a connect refused before any instance took the client must still be answered.
    uint16_t state = state_.load();
    if (state != kNew && state != kPending && state != kAccepted && state != kClosing && state != kDisconnecting)
        return false;
    ZQLockGuard guard(lock_);
    if (!enqueueLocked(msg, streamId, timestamp, nullptr, false))
        return false;
    state_ = kClosing;
    return true;
}

bool ZQClient::sendConnectCommand(const ZQAmfCommand& command) {
    // A link's own connect leaves before any state admits messages, so it goes past the state check of
    // sendMessage straight into the queue, and the state seen by other threads never changes for it.
    ZQMsgPtr msg = command.toMessage();
    if (!msg)
        return false;
    ZQLockGuard guard(lock_);
    return enqueueLocked(msg, -1, -1, nullptr, false);
}

bool ZQClient::startHandshake() {
    chunkStream_.startHandshake();
    scheduleFlush(0);
    return true;
}

void ZQClient::sendEmptyAudio(int32_t streamId, int64_t timestamp) {
    ZQMsgPtr msg = ZQMsgPtr::adopt(newMsgBuffer());
    msg->setType(ZQMsgAudio);
    msg->setLength(0);
    msg->setTimestamp(0);
    sendMessage(msg, streamId, timestamp, 0);
}

void ZQClient::requestRefill(uint32_t streamId) {
    bool connected;
    ZQJobFunction callback;
    uintptr_t argument;
    {
        ZQLockGuard guard(lock_);
        connected = connected_ != 0;
        callback = refillCallback;
        argument = refillArgument;
    }
    if (!callback) {
        refillDone(streamId, true);
        return;
    }
    if (connected)
        scheduler().schedule(callback, argument, streamId, 0);
}

// --- Per-stream queues.

void ZQClient::addChannel(ZQChunkChannel* channel, uint32_t weight, uint32_t argument) {
    chunkStream_.addChannel(channel, weight, argument);
}

void ZQClient::closeChannel(ZQChunkChannel* channel) {
    // The writer deletes the channel on a later pass; it must not call back into the queue meanwhile.
    channel->setSource(nullptr, nullptr);
    chunkStream_.closeChannel(channel);
}

void ZQClient::sendUserControl(const uint8_t* bytes, uint32_t count) {
    chunkStream_.sendUserControl(bytes, count);
}

void ZQClient::restartStreamAt(uint32_t streamId, uint32_t timestamp) {
    ZQLockGuard guard(lock_);
    if (!connected_)
        return;
    if (ZQPlayQueue* q = findOrCreateQueue(streamId))
        q->restartAt(int32_t(timestamp));
}

void ZQClient::setStreamLive(uint32_t streamId, bool live) {
    ZQLockGuard guard(lock_);
    if (!connected_)
        return;
    if (ZQPlayQueue* q = findQueue(streamId))
        q->setLive(live);
}

void ZQClient::sendStreamDry(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    if (!connected_)
        return;
    // The queue knows whether one of its lanes is mid-message and then owes the event itself.
    if (ZQPlayQueue* q = findQueue(streamId))
        q->sendStreamDry();
}

void ZQClient::refillDone(uint32_t streamId, bool ended) {
    ZQLockGuard guard(lock_);
    if (!connected_)
        return;
    if (ZQPlayQueue* q = findQueue(streamId))
        q->refillDone(ended);
    scheduleFlush(0);
}

uint32_t ZQClient::stopStream(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    if (!connected_)
        return 0;
    ZQPlayQueue* q = findQueue(streamId);
    return q ? uint32_t(q->stop()) : 0;
}

bool ZQClient::isRefillPending(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    ZQPlayQueue* q = connected_ ? findQueue(streamId) : nullptr;
    return q && (q->flags & ZQPlayQueue::kRefillPending);
}

bool ZQClient::isStreamWriting(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    ZQPlayQueue* q = connected_ ? findQueue(streamId) : nullptr;
    return q && q->isWriting();
}

uint32_t ZQClient::streamQueuedBytes(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    ZQPlayQueue* q = connected_ ? findQueue(streamId) : nullptr;
    return q ? uint32_t(std::max(q->queuedBytes(), 0)) : 0;
}

bool ZQClient::removeStreamQueue(uint32_t streamId) {
    ZQLockGuard guard(lock_);
    for (ZQPlayQueue** link = &playQueues_; *link; link = &(*link)->next) {
        if ((*link)->streamId == streamId) {
            ZQPlayQueue* q = *link;
            *link = q->next;
            --queueCount_;
            if (lastQueue_ == q)
                lastQueue_ = nullptr;
            delete q;
            return true;
        }
    }
    return false;
}

bool ZQClient::dropStreamKind(uint32_t streamId, int kind) {
    ZQLockGuard guard(lock_);
    ZQPlayQueue* q = findQueue(streamId);
    if (!q)
        return false;
    q->dropKind(kind);
    return true;
}

uint32_t ZQClient::countQueueLanes() {
    ZQLockGuard guard(lock_);
    uint32_t n = 0;
    for (ZQPlayQueue* q = playQueues_; q; q = q->next)
        n += uint32_t(q->laneCount());
    return n;
}

uint32_t ZQClient::countQueuedMessages(int kind) {
    ZQLockGuard guard(lock_);
    uint32_t n = 0;
    for (ZQPlayQueue* q = playQueues_; q; q = q->next)
        n += uint32_t(q->countMessages(kind));
    return n;
}

void ZQClient::filterQueuedMessages(ZQQueuedMessageFilter& filter) {
    ZQLockGuard guard(lock_);
    for (ZQPlayQueue* q = playQueues_; q; q = q->next)
        q->filterMessages(filter);
}

// --- Flush.

void ZQClient::scheduleFlush(int32_t delay) {
    requestFlush(delay, true);
}

void ZQClient::requestFlush(int32_t delay, bool prompt) {
    ZQLockGuard guard(lock_);
    if (!connected_ || writePending_)
        return;
    if (flushTimer_ == kZQJobPosted) {
        // Already posted to run as soon as may be. Something that should not wait for a round makes a
        // media flush a prompt one.
        if (prompt && !flushPrompt_ && scheduler().promoteFlush(reinterpret_cast<uintptr_t>(this)))
            flushPrompt_ = true;
        return;
    }
    int32_t d = delay;
    if (d >= 1 && d <= 49)
        d = 50;
    uint32_t now = currentTickMs();
    if (flushTimer_ != kNoFlushTimer && tickDifference(now + uint32_t(d), flushDue_) >= 0)
        return;
    setFlushTimer(0, prompt);
}

void ZQClient::flushOnAcknowledgement() {
    // A player acknowledges many times a second. A writer that sent all it had needs no flush for it; one
    // that its window stopped does, and paced output waiting for its slot goes in the next round instead.
    ZQLockGuard guard(lock_);
    if (flushTimer_ >= 0 || chunkStream_.heldByPeerWindow())
        requestFlush(0, false);
}

void ZQClient::setFlushTimer(int32_t delay, bool prompt) {
    ZQClientScheduler* scheduler = &ZQClient::scheduler();
    if (flushTimer_ >= 0) {
        // A call that is already running finds the timer reset and does the work itself.
        if (!scheduler->cancelJob(flushTimer_))
            return;
        release();
    }
    flushDue_ = currentTickMs() + uint32_t(delay);
    uintptr_t self = reinterpret_cast<uintptr_t>(this);
    flushTimer_ = delay == 0 ? scheduler->postFlush(&ZQClient::onFlushTimer, self, prompt)
                             : scheduler->schedule(&ZQClient::onFlushTimer, self, 0, delay);
    flushPrompt_ = delay == 0 && prompt;
    if (flushTimer_ != kNoFlushTimer)
        addRef();
}

void ZQClient::onFlushTimer(uintptr_t client, uintptr_t) {
    auto* self = reinterpret_cast<ZQClient*>(client);
    ZQClientPtr hold(self);
    self->release(); // the pending call's reference
    ZQLockGuard guard(self->lock_);
    self->flushTimer_ = kNoFlushTimer;
    self->flushPrompt_ = false;
    if (self->connected_ && !self->writePending_)
        self->flush();
}

void ZQClient::flush() {
    ZQLockGuard guard(lock_);
    // The flushing thread's buffer; a flush nested on the same thread (never expected) gets its own.
    std::unique_ptr<uint8_t[]> own;
    uint8_t* buffer;
    if (t_flushBuffer.busy) {
        own.reset(new uint8_t[kOutCapacity]);
        buffer = own.get();
    } else {
        if (!t_flushBuffer.bytes)
            t_flushBuffer.bytes.reset(new uint8_t[kOutCapacity]);
        buffer = t_flushBuffer.bytes.get();
        t_flushBuffer.busy = true;
    }
    struct Release {
        bool mine;
        ~Release() {
            if (mine)
                t_flushBuffer.busy = false;
        }
    } release{!own};
    struct TickScope {
        bool& set;
        ~TickScope() { set = false; }
    } tickScope{flushTickSet_};

    int32_t budget = 0;
    int32_t unspent = 0;   // what a round that stopped at the buffer's end left of its budget
    bool wroteAll = false; // the last round sent everything there was, at once
    bool pending = false;  // the last round stopped at the budget or the buffer's end
    // A few rounds while the socket takes everything at once; a round that stops at the budget or the
    // buffer's end leaves the rest to the next.
    for (int round = 0; round < 4; ++round) {
        pending = false;
        int64_t rate = chunkStream_.window();
        uint32_t now = currentTickMs();
        flushTick_ = now;
        flushTickSet_ = true;
        int32_t elapsed = tickDifference(now, lastWriteTick_);
        // A pause longer than the window of tick differences reads as negative; either way it grants a
        // full budget, as ten seconds do.
        if (elapsed < 0 || elapsed > 10000)
            elapsed = 10000;
        // 64-bit: rate times a long pause would wrap in 32 bits and hand out an arbitrary budget.
        int64_t budget64 = rate * int64_t(elapsed) / 1000;
        budget = int32_t(std::min<int64_t>(budget64, INT32_MAX));
        if (elapsed >= 50)
            allowance_ = int32_t(rate / 20);
        budget = std::max({budget, allowance_, unspent});
        unspent = 0;
        outBuffer_ = buffer;
        outFill_ = 0;
        outCapacity_ = kOutCapacity;
        bool left = false;
        if (budget > 64) {
            ZQLockGuard writerGuard(chunkStream_.lock());
            while (outFill_ < outCapacity_) {
                bool more = false;
                ZQMsgBuffer* m = chunkStream_.writeNext(more);
                if (m) {
                    ZQMsgReleaseBatch::releaseSoon(m);
                    ++messagesOut_;
                }
                if (!more)
                    break;
                if (outFill_ > budget || outFill_ >= outCapacity_) {
                    left = true;
                    break;
                }
            }
        }
        if (outFill_ == 0)
            break;
        allowance_ -= outFill_;
        lastWriteTick_ = now;
        uint32_t n = uint32_t(outFill_);
        int64_t sent = sendNow(buffer, n);
        if (sent == int64_t(n)) {
            countBytesOut(n);
            if (directSends_) {
                directSends_->bytes.fetch_add(n);
                directSends_->sends.fetch_add(1);
            }
            outFill_ = 0;
            outBuffer_ = nullptr;
            uint16_t state = state_.load();
            if (!afterWrite())
                return;
            if (state == kClosing)
                continue; // the "close" that afterWrite queued goes out in the next round
            if (state == kCloseSent && !instance_ && !left) {
                // Refused and in no instance: nothing else would end the client once the "close" is out.
                disconnect();
                return;
            }
            if (writePending_)
                return;
            pending = left;
            if (left) {
                // A round that filled the buffer within its budget goes on at once with the rest of it,
                // rather than waiting for the next slot (a key frame is often larger than the buffer).
                if (int32_t(n) <= budget)
                    unspent = budget - int32_t(n);
                continue;
            }
            wroteAll = true;
            break;
        }
        // The socket is full (or cannot be written directly): the rest goes out as one write whose
        // completion flushes again.
        uint32_t start = sent > 0 ? uint32_t(sent) : 0;
        bytesOut_ += start; // the completion counts the write itself, with the rest
        if (directSends_ && start > 0)
            directSends_->bytes.fetch_add(start);
        heldOutput_.assign(buffer + start, buffer + n);
        outBuffer_ = heldOutput_.data();
        outFill_ = int32_t(n - start);
        outCapacity_ = outFill_;
        writePending_ = 1;
        if (!postWrite(heldOutput_.data(), uint32_t(outFill_))) {
            writePending_ = 0;
            setConnected(false);
        }
        return;
    }
    outBuffer_ = nullptr;
    if (flushTimer_ != kNoFlushTimer || writePending_ || !connected_)
        return;
    if (pending) {
        // Out of rounds with more to send: the rest follows at once, as after a completed write.
        setFlushTimer(0);
        return;
    }
    // After a write that took everything there is no slot to wait for: only paced queues set a time.
    if (budget <= 64 && !wroteAll) {
        setFlushTimer(50);
        return;
    }
    int32_t best = 0;
    for (ZQPlayQueue* q = playQueues_; q; q = q->next) {
        int32_t d = q->nextSendDelay();
        if (d > 0 && (best == 0 || d < best))
            best = d;
    }
    if (best > 0)
        setFlushTimer(best);
}

uint32_t ZQClient::writeOutput(void* client, const uint8_t* bytes, uint32_t n) {
    auto* self = static_cast<ZQClient*>(client);
    if (!self->outBuffer_)
        return 0; // the writer steps only inside a flush
    uint32_t room = uint32_t(self->outCapacity_ - self->outFill_);
    uint32_t take = std::min(room, n);
    std::memcpy(self->outBuffer_ + self->outFill_, bytes, take);
    self->outFill_ += int32_t(take);
    return take;
}

bool ZQClient::postWrite(const uint8_t* bytes, uint32_t n) {
    return connection_ && connection_->writeAsync(bytes, n);
}

int64_t ZQClient::sendNow(const uint8_t* bytes, uint32_t n) {
    return connection_ ? connection_->sendNow(bytes, n) : -1;
}

bool ZQClient::postRead(uint8_t* page, uint32_t n) {
    return connection_ && connection_->readAsync(page, n);
}

// --- Write completion.

bool ZQClient::onWriteDone() {
    ZQLockGuard guard(lock_);
    writePending_ = 0;
    if (!connected_) {
        disconnect();
        return false;
    }
    outFill_ = 0;
    outBuffer_ = nullptr;
    uint16_t state = state_.load();
    if (afterWrite() && state != kDisconnecting && state != kClosing && flushTimer_ == kNoFlushTimer) {
        flush();
        // A refused client that no instance took is in no registry whose check would end it: it ends
        // once the "close" is out.
        if (state == kCloseSent && !instance_ && !writePending_ && flushTimer_ == kNoFlushTimer)
            disconnect();
    }
    return connected_ != 0;
}

bool ZQClient::afterWrite() {
    uint16_t state = state_.load();
    if (state == kDisconnecting) {
        disconnect();
        return false;
    }
    if (state == kClosing) {
        ZQAmfCommand close;
        close.setName("close");
        ZQAmfValue zero;
        zero.setNumber(0);
        close.setTransactionId(zero);
        ZQMsgPtr msg = close.toMessage();
        if (msg)
            sendMessage(msg, -1, -1, 0);
        state_ = kCloseSent;
    }
    return true;
}

void ZQClient::countBytesOut(uint32_t n) {
    if (n == 0)
        return;
    ZQLockGuard guard(lock_);
    bytesOut_ += n;
    ++writes_;
}
