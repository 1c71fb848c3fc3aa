#include "server/ZQClient.h"

#include "ZQMessageIds.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQMessageCatalog.h"
#include "foundation/ZQTime.h"
#include "net/ZQByteOrder.h"
#include "net/ZQConnection.h"
#include "server/ZQApplication.h"
#include "server/ZQServer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

std::atomic<uint64_t> g_nextClientId{1};

// Flushes asked for "at once" run in rounds. Media flushes wait for a round at least kGatherMs after the
// previous one: a player fed a stream of small messages then writes what arrived meanwhile with one send,
// and the flushes of a round reach the worker pool in groups rather than one hand-off each. Prompt
// flushes (replies, statuses, the handshake) run at once, taking along a pending media flush of the
// same client. A request that finds the rounds idle runs at once as well.
class ZQFlushRounds {
public:
    static constexpr int kGatherMs = 350;
    static constexpr size_t kGroup = 32;

    static ZQFlushRounds& instance() {
        // Lives to the end of the process: its thread may still be running a round during exit.
        static ZQFlushRounds* rounds = new ZQFlushRounds;
        return *rounds;
    }

    bool post(ZQJobFunction function, uintptr_t client, bool prompt) {
        std::lock_guard guard(mutex_);
        if (!started_) {
            try {
                std::thread([this] { loop(); }).detach();
            } catch (...) {
                return false;
            }
            started_ = true;
        }
        bool wasEmpty = prompt_.empty() && media_.empty();
        if (prompt) {
            prompt_.push_back(Call{function, client});
        } else {
            mediaIndex_[client] = media_.size();
            media_.push_back(Call{function, client});
        }
        if (wasEmpty || prompt)
            wake_.notify_one();
        return true;
    }

    // A job that feeds players' queues (a live stream's gathered messages): it runs at the start of the
    // next round, before that round's media flushes are taken, so what it queues goes out in the round.
    bool postDelivery(ZQJobFunction function, uintptr_t argument) {
        std::lock_guard guard(mutex_);
        if (!started_)
            return false; // nothing has flushed yet: deliver at once
        bool wasEmpty = prompt_.empty() && media_.empty() && deliveries_.empty();
        deliveries_.push_back(Call{function, argument});
        if (wasEmpty)
            wake_.notify_one();
        return true;
    }

    // Moves a client's pending media flush to the prompt ones; false when it has none.
    bool promote(uintptr_t client) {
        std::lock_guard guard(mutex_);
        auto found = mediaIndex_.find(client);
        if (found == mediaIndex_.end())
            return false;
        Call& call = media_[found->second];
        prompt_.push_back(call);
        call.function = nullptr; // its reference went along with it
        mediaIndex_.erase(found);
        wake_.notify_one();
        return true;
    }

private:
    struct Call {
        ZQJobFunction function;
        uintptr_t client;
    };
    using Group = std::vector<Call>;

    static void runGroup(uintptr_t group, uintptr_t) {
        std::unique_ptr<Group> calls(reinterpret_cast<Group*>(group));
        ZQMsgReleaseBatch releases; // the group's players mostly share their messages
        for (const Call& c : *calls)
            if (c.function)
                c.function(c.client, 0);
    }

    void loop() {
        using Clock = std::chrono::steady_clock;
        auto lastRound = Clock::now() - std::chrono::milliseconds(kGatherMs);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !prompt_.empty() || !media_.empty() || !deliveries_.empty(); });
            auto due = lastRound + std::chrono::milliseconds(kGatherMs);
            while (prompt_.empty() && Clock::now() < due)
                wake_.wait_until(lock, due);
            bool roundDue = Clock::now() >= due;
            // A stream fed by another (a chain) posts its own delivery while the first runs: a few passes
            // take those along into the same round.
            for (int pass = 0; roundDue && pass < 4 && !deliveries_.empty(); ++pass) {
                Group feeds;
                feeds.swap(deliveries_);
                lock.unlock();
                for (const Call& c : feeds)
                    c.function(c.client, 0);
                lock.lock();
            }
            Group batch;
            batch.swap(prompt_);
            if (roundDue && !media_.empty()) {
                lastRound = Clock::now();
                batch.insert(batch.end(), media_.begin(), media_.end());
                media_.clear();
                mediaIndex_.clear();
            }
            lock.unlock();
            run(batch);
            lock.lock();
        }
    }

    // Every group but the last goes to the server's pool; the last, or any the pool refuses, runs here.
    static void run(Group& batch) {
        size_t begin = 0;
        ZQServer* server = ZQServer::instance();
        while (server && batch.size() - begin > kGroup) {
            auto group = std::make_unique<Group>(batch.begin() + long(begin), batch.begin() + long(begin + kGroup));
            if (server->schedule(&runGroup, reinterpret_cast<uintptr_t>(group.get()), 0, 0) != -2)
                break;
            group.release();
            begin += kGroup;
        }
        ZQMsgReleaseBatch releases;
        for (size_t i = begin; i < batch.size(); ++i)
            if (batch[i].function)
                batch[i].function(batch[i].client, 0);
    }

    std::mutex mutex_; // guards the lists, mediaIndex_ and started_; never held while a flush runs
    std::condition_variable wake_;
    std::vector<Call> prompt_;
    std::vector<Call> media_;
    std::vector<Call> deliveries_;                     // run at the start of a round; each call's argument is its own
    std::unordered_map<uintptr_t, size_t> mediaIndex_; // client -> its entry in media_
    bool started_ = false;
};

// The server's scheduler, used unless a test installed its own.
class ZQServerClientScheduler : public ZQClientScheduler {
public:
    int64_t schedule(ZQJobFunction function, uintptr_t a1, uintptr_t a2, int32_t delayMs) override {
        ZQServer* server = ZQServer::instance();
        return server ? server->schedule(function, a1, a2, delayMs) : -1;
    }
    bool cancelJob(int64_t id) override {
        ZQServer* server = ZQServer::instance();
        return server && server->cancelJob(id);
    }
    int64_t postFlush(ZQJobFunction function, uintptr_t client, bool prompt) override {
        // Also while the server stops: what is queued then (the answer to the stop command, the statuses
        // of the stop) must still go out.
        if (!ZQServer::instance())
            return -1;
        return ZQFlushRounds::instance().post(function, client, prompt) ? -2 : -1;
    }
    bool promoteFlush(uintptr_t client) override { return ZQFlushRounds::instance().promote(client); }
    bool postBeforeMediaRound(ZQJobFunction function, uintptr_t argument) override {
        ZQServer* server = ZQServer::instance();
        return server && server->isRunning() && ZQFlushRounds::instance().postDelivery(function, argument);
    }
};

// The buffer a flush fills, one per flushing thread: clients need no large buffer of their own, since a
// flush hands its bytes to the socket before it ends.
struct ZQFlushBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    bool busy = false;
};
thread_local ZQFlushBuffer t_flushBuffer;

ZQServerClientScheduler g_serverScheduler;
std::atomic<ZQClientScheduler*> g_scheduler{&g_serverScheduler};

// A tick that is never 0, so 0 can keep meaning "no ping outstanding".
uint32_t nonZeroTick() {
    uint32_t now = currentTickMs();
    return now == 0 ? 1 : now;
}

} // namespace

using zqwire::readBE32;
using zqwire::writeBE32;

bool ZQClient::postBeforeMediaRound(ZQJobFunction function, uintptr_t argument) {
    return g_scheduler.load()->postBeforeMediaRound(function, argument);
}

void ZQClient::setScheduler(ZQClientScheduler* scheduler) {
    g_scheduler = scheduler ? scheduler : &g_serverScheduler;
}

ZQClient::ZQClient(ZQConnection* connection) : id_(g_nextClientId.fetch_add(1)) {
    init(connection);
}

void ZQClient::init(ZQConnection* connection) {
    adminLevel = 0;
    hostSlot = 0;
    flushTimer_ = kNoFlushTimer;
    state_ = kNew;
    writePending_ = 0;
    connected_ = 0;
    connection_ = nullptr;
    connectTime_ = int32_t(ZQTime::now().seconds());
    // A new client counts from its birth, not as idle since the tick's origin.
    lastActivity_ = currentTickMs();
    // The first flush finds a whole slot's worth of time since the "last" write.
    lastWriteTick_ = (currentTickMs() - 1000u) & 0x7FFFFFFFu;
    chunkStream_.setIOCallback(&ZQClient::writeOutput, this);
    outFill_ = 0;
    outCapacity_ = kOutCapacity;
    outBuffer_ = nullptr;
    setReadAccess(u"/");
    setWriteAccess(u"/");
    connected_ = connection != nullptr;
    connection_ = connection;
    if (connection_) {
        connection_->attach(ZQRefObjectPtr(this));
        decoder_.decoder().setEventCallback(&ZQClient::onDecoderEvent, this);
    }
}

ZQClient::~ZQClient() {
    deleteQueues();
    delete connection_;
}

void ZQClient::deleteQueues() {
    ZQLockGuard guard(lock_);
    lastQueue_ = nullptr;
    while (playQueues_) {
        ZQPlayQueue* q = playQueues_;
        playQueues_ = q->next;
        delete q;
    }
    queueCount_ = 0;
}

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

bool ZQClient::enqueueOn(ZQPlayQueue& queue, const ZQMsgPtr& msg, uint32_t timestamp,
                         const ZQKeyFrameHolder* holder) {
    bool full = false;
    int32_t dropped = queue.enqueue(msg, int32_t(timestamp), holder, full);
    if (dropped > 0)
        messagesDropped_ += uint32_t(dropped);
    return !full;
}

bool ZQClient::enqueueLocked(const ZQMsgPtr& msg, int32_t streamId, int64_t timestamp,
                             const ZQKeyFrameHolder* holder, bool stream) {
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

void ZQClient::sendMedia(const ZQTimedMessage* items, size_t count, int32_t streamId,
                         const ZQKeyFrameHolder* holder) {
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
        g_scheduler.load()->schedule(callback, argument, streamId, 0);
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
        if (prompt && !flushPrompt_ && g_scheduler.load()->promoteFlush(reinterpret_cast<uintptr_t>(this)))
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
    ZQClientScheduler* scheduler = g_scheduler.load();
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

    int32_t budget = 0;
    bool wroteAll = false; // the last round sent everything there was, at once
    bool pending = false;  // the last round stopped at the budget or the buffer's end
    // A few rounds while the socket takes everything at once; a round that stops at the budget or the
    // buffer's end leaves the rest to the next.
    for (int round = 0; round < 4; ++round) {
        pending = false;
        int64_t rate = chunkStream_.window();
        uint32_t now = currentTickMs();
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
        budget = std::max(budget, allowance_);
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
            if (left)
                continue;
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

// --- Input.

bool ZQClient::readNext() {
    ZQLockGuard guard(lock_);
    if (connected_) {
        if (!postRead(decoder_.page(), ZQMemoryDecoder::kPageSize))
            setConnected(false);
    } else {
        disconnect();
    }
    return connected_ != 0;
}

bool ZQClient::countMessageIn(const ZQMsgPtr& msg) {
    lastActivity_ = currentTickMs();
    if (state_.load() != kAccepted || !msg)
        return false;
    ++messagesIn_;
    bytesIn_ += msg->length();
    return true;
}

bool ZQClient::isIdle() {
    return tickDifference(currentTickMs(), lastActivity_.load()) >= int32_t(kIdleMs);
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

// --- Connection control.

void ZQClient::setConnected(bool flag) {
    ZQLockGuard guard(lock_);
    connected_ = flag ? 1 : 0;
    if (!flag && flushTimer_ >= 0) {
        if (g_scheduler.load()->cancelJob(flushTimer_)) {
            flushTimer_ = kNoFlushTimer;
            release();
        }
    }
}

void ZQClient::disconnect() {
    ZQLockGuard guard(lock_);
    setConnected(false);
    if (connection_) {
        connection_->closeSocket();
        connection_->detach();
    }
}

ZQString ZQClient::getIp() {
    ZQLockGuard guard(lock_);
    if (connected_ && connection_)
        return connection_->peerAddressText();
    return ZQString();
}

void ZQClient::setVirtualHostIndex(uint32_t adaptorNumber, uint32_t index) {
    hostSlot = (adaptorNumber << 16) | (index & 0xFFFF);
}

bool ZQClient::isConnected() {
    ZQLockGuard guard(lock_);
    return connected_ != 0;
}

bool ZQClient::isWritePending() {
    ZQLockGuard guard(lock_);
    return writePending_ != 0;
}

ZQClientOwnerPtr ZQClient::getInstance() {
    ZQLockGuard guard(lock_);
    return instance_;
}

void ZQClient::setInstance(const ZQClientOwnerPtr& instance) {
    ZQLockGuard guard(lock_);
    instance_ = instance;
}

ZQString ZQClient::getName() {
    ZQLockGuard guard(lock_);
    return name_;
}

void ZQClient::setName(const ZQString& name) {
    ZQLockGuard guard(lock_);
    name_ = name;
}

uint32_t ZQClient::pingRoundTrip() {
    ZQLockGuard guard(lock_);
    return pingRoundTrip_;
}

uint32_t ZQClient::pingSent() {
    ZQLockGuard guard(lock_);
    return pingSent_;
}

int64_t ZQClient::flushTimer() {
    ZQLockGuard guard(lock_);
    return flushTimer_;
}

// --- Protocol events.

bool ZQClient::onDecoderEvent(void* client, int event, uintptr_t argument, uint32_t extra) {
    auto* self = static_cast<ZQClient*>(client);
    if (event == ZQPeerUserControl) {
        self->handleUserControl(reinterpret_cast<const ZQMsgBuffer*>(argument));
        return true;
    }
    if (self->chunkStream_.onPeerEvent(event, argument, extra)) {
        if (event == ZQPeerAckReceived) {
            self->flushOnAcknowledgement();
            return true;
        }
        // The handshake waits for its answer; acknowledgements and window changes only let more flow.
        bool prompt = event == ZQPeerVersion || event == ZQPeerBlock || event == ZQPeerEcho;
        self->requestFlush(0, prompt);
        return true;
    }
    return false;
}

void ZQClient::handleUserControl(const ZQMsgBuffer* message) {
    lastActivity_ = currentTickMs();
    if (!message)
        return;
    // Bodies are checked for their length: buffers are pooled, so bytes past a short body are another
    // message's.
    uint32_t length = message->length();
    const uint8_t* body = message->data();
    if (length < 2)
        return;
    uint16_t type = uint16_t((body[0] << 8) | body[1]);
    switch (type) {
    case 3: {
        if (length < 10)
            return;
        uint32_t streamId = readBE32(body + 2);
        // A peer's buffer time sizes its queue's window; an hour is far beyond any player's.
        uint32_t ms = std::min(readBE32(body + 6), kMaxBufferTimeMs);
        ZQLockGuard guard(lock_);
        ZQPlayQueue* q = findQueue(streamId);
        if (!q && queueCount_ < kMaxQueues)
            q = findOrCreateQueue(streamId);
        if (q)
            q->setBufferTime(int32_t(ms));
        break;
    }
    case 6: {
        if (length < 6)
            return;
        uint8_t answer[6] = {0, 7, body[2], body[3], body[4], body[5]};
        chunkStream_.sendUserControl(answer, sizeof answer);
        scheduleFlush(0);
        break;
    }
    case 7: {
        if (length < 6)
            return;
        uint32_t value = readBE32(body + 2);
        ZQLockGuard guard(lock_);
        pingRoundTrip_ = currentTickMs() - value;
        pingSent_ = 0;
        break;
    }
    default:
        break;
    }
}

bool ZQClient::ping(uint32_t timeoutMs, bool checkTimeout) {
    bool timedOut = false;
    {
        ZQLockGuard guard(lock_);
        if (!connected_)
            return false;
        if (pingSent_ == 0) {
            pingSent_ = nonZeroTick();
            uint8_t body[6] = {0, 6};
            writeBE32(body + 2, pingSent_);
            chunkStream_.sendUserControl(body, sizeof body);
            scheduleFlush(0);
        } else if (checkTimeout && tickDifference(currentTickMs(), pingSent_) >= int32_t(timeoutMs)) {
            state_ = kDisconnecting;
            timedOut = true;
        }
    }
    if (timedOut)
        sendError(0, 0, ZQString(), "NetConnection.Connect.Rejected", nullptr, -1);
    return true;
}

bool ZQClient::sendBufferTime(uint32_t streamId, uint32_t ms) {
    ZQLockGuard guard(lock_);
    if (!connected_)
        return false;
    uint8_t body[10] = {0, 3};
    writeBE32(body + 2, streamId);
    writeBE32(body + 6, ms);
    chunkStream_.sendUserControl(body, sizeof body);
    return true;
}

bool ZQClient::sendInfo(const char* level, int32_t streamId, double transactionId, const ZQString& description,
                        const char* code, const char* details, int64_t timestamp) {
    ZQAmfCommand command;
    command.setName("onStatus");
    ZQAmfValue txn;
    txn.setNumber(transactionId);
    command.setTransactionId(txn);
    ZQMBString text = description.toUtf8();
    command.setStatus(level, code ? code : "", text.c_str(), details);
    ZQAmfValue id;
    id.setNumber(double(id_));
    command.setInfoProperty("clientid", id);
    ZQMsgPtr msg = command.toMessage();
    bool sent = msg && sendMessage(msg, streamId, timestamp, 0);
    if (!description.isEmpty())
        ZQLogger::instance()->write(getName(), description, level[0] == 'e' ? 3 : 1);
    return sent;
}

bool ZQClient::sendStatus(int32_t streamId, double transactionId, const ZQString& description, const char* code,
                          const char* details, int64_t timestamp) {
    return sendInfo("status", streamId, transactionId, description, code, details, timestamp);
}

bool ZQClient::sendError(int32_t streamId, double transactionId, const ZQString& description, const char* code,
                         const char* details, int64_t timestamp) {
    return sendInfo("error", streamId, transactionId, description, code, details, timestamp);
}

void ZQClient::logInfo(const ZQString& text) {
    ZQLogger::instance()->write(getName(), text, ZQSeverityInfo);
}

// --- Access lists.

void ZQClient::setAccess(std::vector<ZQString>& list, const ZQString& text) {
    std::vector<ZQString> entries;
    int start = 0;
    int length = text.length();
    while (start <= length) {
        int end = start;
        while (end < length && text.charAt(end) != u';')
            ++end;
        ZQString piece = text.substring(start, end - start);
        start = end + 1;
        piece.trim();
        if (piece.isEmpty())
            continue;
        if (piece.find(u"..") >= 0 || piece.find(u'\\') >= 0) {
            logInfo(ZQMessageCatalog::instance()->format1(ZQ_MSG_ILLEGAL_ACCESS_PROPERTY, piece));
            continue;
        }
        if (piece.length() > 1 && piece.charAt(0) == u'/')
            piece = piece.substring(1);
        if (piece.charAt(piece.length() - 1) != u'/')
            piece += u'/';
        entries.push_back(piece);
    }
    ZQLockGuard guard(lock_);
    list.swap(entries);
}

void ZQClient::setReadAccess(const ZQString& text) {
    setAccess(readAccess_, text);
}

void ZQClient::setWriteAccess(const ZQString& text) {
    setAccess(writeAccess_, text);
}

bool ZQClient::matchesAccessList(const ZQString& path, const std::vector<ZQString>& list) {
    for (const ZQString& entry : list) {
        if (entry.equalsIgnoreCase(u"/"))
            return true;
        if (path.view().substr(0, size_t(entry.length())) == entry.view())
            return true;
    }
    return false;
}

bool ZQClient::canRead(const ZQString& path) {
    ZQLockGuard guard(lock_);
    return matchesAccessList(path, readAccess_);
}

bool ZQClient::canWrite(const ZQString& path) {
    ZQLockGuard guard(lock_);
    return matchesAccessList(path, writeAccess_);
}

// --- Bandwidth.

void ZQClient::readBandwidthSettings(const ZQXmlElementPtr& clientElement) {
    int32_t serverToClient = ZQApplication::kDefaultBandwidthCap;
    int32_t clientToServer = ZQApplication::kDefaultBandwidthCap;
    if (clientElement) {
        ZQXmlElementPtr bandwidth = clientElement->findChild(ZQString(u"Bandwidth"));
        if (bandwidth) {
            ZQXmlElementPtr s = bandwidth->findChild(ZQString(u"ServerToClient"));
            if (s && !s->getText().isEmpty())
                serverToClient = int32_t(s->getText().toLong());
            ZQXmlElementPtr c = bandwidth->findChild(ZQString(u"ClientToServer"));
            if (c && !c->getText().isEmpty())
                clientToServer = int32_t(c->getText().toLong());
        }
    }
    if (serverToClient < 0)
        serverToClient = ZQApplication::kDefaultBandwidthCap;
    if (clientToServer < 0)
        clientToServer = ZQApplication::kDefaultBandwidthCap;
    chunkStream_.setBandwidthLimits(serverToClient, clientToServer);
}

void ZQClient::raiseOutputChunkSize() {
    // At 128 bytes a video frame of a few kilobytes goes out as dozens of chunks, each picked and framed
    // on its own; 4096 carries most frames whole.
    chunkStream_.sendChunkSize(kOutputChunkSize);
}

int32_t ZQClient::getBandwidthLimit(bool sendSide) {
    if (sendSide)
        return chunkStream_.window();
    int32_t limit = chunkStream_.peerWindow();
    return limit <= 0 ? ZQApplication::kDefaultBandwidthCap : limit;
}

bool ZQClient::setBandwidthLimit(int32_t serverToClient, int32_t clientToServer, bool hard) {
    int32_t capOut = 0;
    int32_t capIn = 0;
    if (ZQClientOwnerPtr instance = getInstance())
        instance->getBandwidthCaps(capOut, capIn);
    if (capOut != 0)
        serverToClient = std::min(serverToClient, capOut);
    if (capIn != 0)
        clientToServer = std::min(clientToServer, capIn);
    return chunkStream_.setBandwidth(serverToClient, clientToServer, hard ? 0 : 1);
}
