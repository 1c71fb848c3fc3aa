#include "net/ZQChunkStream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/ZQTime.h"
#include "net/ZQByteOrder.h"
#include "net/ZQMsgBuffer.h"

using zqwire::readBE32;
using zqwire::writeBE32;

ZQChunkStream::ZQChunkStream() : lastAckTick_(currentTickMs()) {
    auto control = std::make_unique<ZQChunkChannel>();
    control->id = kControlChannel;
    control->setSource(&ZQChunkStream::nextControl, this);
    addChannel(control.release(), 1000, 0);
}

ZQChunkStream::~ZQChunkStream() {
    ZQLockGuard guard(lock_);
    dropClosedChannels();
    // Channels still listed belong to the writer as well; none may be touched by its owner any more.
    while (channels_) {
        ZQChunkChannel* channel = channels_;
        channels_ = channel->next;
        delete channel;
    }
    for (ZQMsgBuffer* m : urgent_)
        m->release();
    for (ZQMsgBuffer* m : userControl_)
        m->release();
    urgent_.clear();
    userControl_.clear();
}

void ZQChunkStream::setIOCallback(ZQWriteCallback callback, void* context) {
    ZQLockGuard guard(lock_);
    write_ = callback;
    writeContext_ = context;
}

void ZQChunkStream::resetPicks() {
    // Every change of the list comes through here.
    order_.clear();
    for (ZQChunkChannel* c = channels_; c; c = c->next) {
        c->picks = 0;
        order_.push_back(c);
    }
    std::fill(std::begin(history_), std::end(history_), 0u);
    std::fill(std::begin(historyChannels_), std::end(historyChannels_), nullptr);
    historyPos_ = 0;
}

void ZQChunkStream::addChannel(ZQChunkChannel* channel, uint32_t weight, uint32_t argument) {
    ZQLockGuard guard(lock_);
    channel->argument = argument;
    channel->weight = weight;
    channel->closed = 0;
    if (channel->id == kControlChannel && (!channels_ || channels_->id != kControlChannel)) {
        channel->next = channels_;
        channels_ = channel;
    } else {
        // The lowest free id from 3 upward: the first gap in the id-ordered list.
        ZQChunkChannel** link = &channels_;
        uint32_t want = kControlChannel + 1;
        while (*link && (*link)->id < want)
            link = &(*link)->next;
        while (*link && (*link)->id == want) {
            ++want;
            link = &(*link)->next;
        }
        channel->id = want;
        channel->next = *link;
        *link = channel;
    }
    resetPicks();
    totalWeight_ += weight;
}

void ZQChunkStream::closeChannel(ZQChunkChannel* channel) {
    ZQLockGuard guard(lock_);
    channel->closed = 1;
    closedPending_ = true;
}

ZQMsgBuffer* ZQChunkStream::makeControl(uint8_t type, const uint8_t* body, uint32_t n) {
    ZQMsgBuffer* m = newMsgBuffer();
    m->setType(type);
    m->append(body, n);
    return m;
}

void ZQChunkStream::queueControl(ZQMsgBuffer* message) {
    ZQLockGuard guard(lock_);
    urgent_.push_back(message);
}

void ZQChunkStream::queueUserControl(ZQMsgBuffer* message) {
    ZQLockGuard guard(lock_);
    userControl_.push_back(message);
}

void ZQChunkStream::sendChunkSize(uint32_t n) {
    uint8_t body[4];
    writeBE32(body, n);
    queueControl(makeControl(ZQMsgSetChunkSize, body, 4));
}

void ZQChunkStream::sendWindowSize(uint32_t n) {
    uint8_t body[4];
    writeBE32(body, n);
    queueControl(makeControl(ZQMsgWindowSize, body, 4));
}

void ZQChunkStream::sendUserControl(const uint8_t* bytes, uint32_t count) {
    queueUserControl(makeControl(ZQMsgUserControl, bytes, count));
}

ZQMsgBuffer* ZQChunkStream::nextControl(void* context, uint32_t, uint32_t& streamId, uint32_t& timestamp) {
    auto* self = static_cast<ZQChunkStream*>(context);
    ZQLockGuard guard(self->lock_);
    std::deque<ZQMsgBuffer*>* queue = !self->urgent_.empty()        ? &self->urgent_
                                      : !self->userControl_.empty() ? &self->userControl_
                                                                    : nullptr;
    if (!queue)
        return nullptr;
    ZQMsgBuffer* m = queue->front();
    queue->pop_front();
    streamId = m->streamId();
    timestamp = m->timestamp();
    return m;
}

void ZQChunkStream::onControlSent(ZQMsgBuffer* message) {
    if (message->type() == ZQMsgSetChunkSize && message->length() >= 4) {
        uint32_t n = readBE32(message->data());
        if (n >= 1 && n <= 0x7FFFFFFF)
            chunkSize_ = int32_t(n);
    } else if (message->type() == ZQMsgBytesRead) {
        ackPending_ = 0;
    }
    message->release();
}

void ZQChunkStream::dropClosedChannels() {
    if (!closedPending_)
        return;
    closedPending_ = false;
    bool dropped = false;
    ZQChunkChannel** link = &channels_;
    while (*link) {
        ZQChunkChannel* channel = *link;
        if (!channel->closed || channel->id == kControlChannel) {
            link = &channel->next;
            continue;
        }
        *link = channel->next;
        // The peer holds a partial message of this chunk stream; tell it to drop it.
        if (channel->message) {
            uint8_t body[4];
            writeBE32(body, channel->id);
            urgent_.push_back(makeControl(ZQMsgAbort, body, 4));
        }
        totalWeight_ -= std::min(totalWeight_, channel->weight);
        delete channel;
        dropped = true;
    }
    if (dropped)
        resetPicks();
}

ZQChunkChannel* ZQChunkStream::pick(bool& fresh) {
    fresh = false;
    dropClosedChannels();
    // Each pick has its own number, so that what one pick tried needs no clearing before the next.
    if (++pickPass_ == 0) {
        for (ZQChunkChannel* c : order_)
            c->triedPass = 0;
        pickPass_ = 1;
    }
    const uint32_t pass = pickPass_;
    for (;;) {
        ZQChunkChannel* best = nullptr;
        for (ZQChunkChannel* c : order_) {
            if (c->triedPass == pass)
                continue;
            if (c->idle || (c == channels_ && c->id == kControlChannel && !c->message &&
                            c->source == &ZQChunkStream::nextControl && urgent_.empty() && userControl_.empty())) {
                // Nothing to ask for: the same as a pull that gives nothing.
                c->triedPass = pass;
                continue;
            }
            if (!best) {
                best = c;
                continue;
            }
            // Every share divides by the same total weight, so picks / weight compare the same way; crossed
            // out in integers that is exact and cheap. A weight of 0 counts as 1, as in the share itself.
            int64_t w = std::max<uint32_t>(c->weight, 1);
            int64_t bestW = std::max<uint32_t>(best->weight, 1);
            if (int64_t(c->picks) * bestW < int64_t(best->picks) * w)
                best = c;
        }
        if (!best)
            return nullptr;
        if (!best->message) {
            ZQMsgBuffer* m = best->pull();
            if (!m) {
                best->triedPass = pass;
                continue;
            }
            best->message = m;
            fresh = true;
        }
        best->picks++;
        // Shares count only the last 100 picks, so a lane that was idle gets no burst.
        // The channel picked 100 picks ago is still listed: any drop or addition clears the history.
        if (ZQChunkChannel* old = historyChannels_[historyPos_])
            old->picks--;
        history_[historyPos_] = best->id;
        historyChannels_[historyPos_] = best;
        historyPos_ = (historyPos_ + 1) % kHistory;
        return best;
    }
}

void ZQChunkStream::startChunk(ZQChunkChannel* channel, bool fresh) {
    current_ = channel;
    uint32_t id = channel->id;
    if (id <= 63) {
        chunkHeader_[0] = uint8_t(id);
        basicLength_ = 1;
    } else if (id <= 319) {
        chunkHeader_[0] = 0;
        chunkHeader_[1] = uint8_t(id - 64);
        basicLength_ = 2;
    } else {
        chunkHeader_[0] = 1;
        chunkHeader_[1] = uint8_t((id - 64) & 0xFF);
        chunkHeader_[2] = uint8_t((id - 64) >> 8);
        basicLength_ = 3;
    }
    uint8_t fmt = 0xC0;
    headerLength_ = 0;
    if (fresh) {
        ZQMsgBuffer* m = channel->message;
        channel->done = 0;
        int32_t delta = int32_t(channel->messageTimestamp - channel->lastTimestamp);
        bool sameShape = m->length() == channel->headerLength() && m->type() == channel->headerType();
        if (channel->messageStreamId != channel->headerStreamId() || channel->lastTimestamp == 0 || delta < 0) {
            fmt = 0x00;
            headerLength_ = 11;
            channel->setHeaderType(m->type());
            channel->setHeaderStreamId(channel->messageStreamId);
            channel->setHeaderLength(m->length());
            channel->setHeaderTimestamp(channel->messageTimestamp);
        } else if (sameShape && channel->headerTimestamp() == uint32_t(delta)) {
            fmt = 0xC0;
        } else if (sameShape) {
            fmt = 0x80;
            headerLength_ = 3;
            channel->setHeaderTimestamp(uint32_t(delta));
        } else {
            fmt = 0x40;
            headerLength_ = 7;
            channel->setHeaderType(m->type());
            channel->setHeaderLength(m->length());
            channel->setHeaderTimestamp(uint32_t(delta));
        }
    }
    chunkHeader_[0] |= fmt;
    // The chunk's headers go out as one part: one copy into the output instead of three.
    uint32_t n = basicLength_;
    std::memcpy(chunkHeader_ + n, channel->headerImage, headerLength_);
    n += headerLength_;
    if (channel->timestampField() == ZQChunkChannel::kExtendedMarker) {
        std::memcpy(chunkHeader_ + n, channel->headerImage + 11, 4);
        n += 4;
    }
    chunkState_ = 2;
    partDone_ = 0;
    partNeed_ = n;
}

bool ZQChunkStream::offer(const uint8_t* bytes, uint32_t& partDone, uint32_t partNeed, bool& more) {
    if (partDone >= partNeed)
        return true;
    uint32_t n = partNeed - partDone;
    more = true;
    uint32_t taken = write_ ? write_(writeContext_, bytes + partDone, n) : 0;
    if (taken > n)
        taken = n;
    partDone += taken;
    bytesSent_ += taken;
    return partDone == partNeed;
}

ZQMsgBuffer* ZQChunkStream::writeNext(bool& more) {
    ZQLockGuard guard(lock_);
    more = false;
    if (writerState_ != 3) {
        writeHandshake(more);
        return nullptr;
    }
    if (!current_) {
        windowHeld_ = !ackPending_ && bytesSent_ > allowance_ + 10 * uint64_t(uint32_t(std::max(window_, 0)));
        if (windowHeld_)
            return nullptr;
        bool fresh = false;
        ZQChunkChannel* channel = pick(fresh);
        if (!channel)
            return nullptr;
        startChunk(channel, fresh);
    }
    ZQChunkChannel* channel = current_;
    ZQMsgBuffer* m = channel->message;
    if (chunkState_ == 2) {
        if (!offer(chunkHeader_, partDone_, partNeed_, more))
            return nullptr;
        chunkState_ = 5;
        partDone_ = 0;
        uint32_t left = m->length() - channel->done;
        partNeed_ = std::min<uint32_t>(left, uint32_t(chunkSize_));
    }
    if (!offer(m->data() + channel->done, partDone_, partNeed_, more))
        return nullptr;
    channel->done += partNeed_;
    current_ = nullptr;
    chunkState_ = 2;
    if (channel->done >= m->length()) {
        channel->lastTimestamp = channel->messageTimestamp;
        channel->message = nullptr;
        if (channel->id == kControlChannel) {
            onControlSent(m);
            return nullptr;
        }
        return m;
    }
    if (m->type() == ZQMsgAudio) {
        // Audio split in chunks stutters at the player; ask for chunks that hold a whole frame.
        uint32_t n = std::min<uint32_t>(m->length(), 1024);
        if (uint32_t(chunkSize_) < n)
            sendChunkSize(n);
    }
    return nullptr;
}

bool ZQChunkStream::setBandwidth(int32_t window, int32_t peerBandwidth, uint16_t limitType) {
    if (window > 0) {
        if (window < 1000)
            window = 1000;
        ZQLockGuard guard(lock_);
        int32_t old = window_;
        if (limitType == 0 || limitType == 1) {
            lastRequestedWindow_ = window;
            hardLimit_ = limitType == 0;
            if (limitType == 0 || old > window)
                window_ = window;
        } else if (hardLimit_ && old != window) {
            window_ = window;
        }
        if (window_ != old) {
            allowance_ += uint32_t(window_);
            sendWindowSize(uint32_t(window_));
        }
    }
    if (peerBandwidth > 0) {
        if (peerBandwidth < 1000)
            peerBandwidth = 1000;
        uint8_t body[5];
        writeBE32(body, uint32_t(peerBandwidth));
        body[4] = uint8_t(limitType);
        queueControl(makeControl(ZQMsgPeerBandwidth, body, 5));
    }
    return true;
}

void ZQChunkStream::setBandwidthLimits(int32_t window, int32_t peerBandwidth) {
    ZQLockGuard guard(lock_);
    if (window > 1000)
        windowFloor_ = window;
    if (peerBandwidth > 1000)
        peerBandwidth_ = peerBandwidth;
    peerWindow_ = peerBandwidth_;
    setBandwidth(windowFloor_, peerBandwidth_, 2);
}

void ZQChunkStream::onPeerBytesRead(uint32_t value) {
    ZQLockGuard guard(lock_);
    uint32_t now = currentTickMs();
    uint32_t previous = peerAcknowledged_;
    uint64_t since = bytesSent_ >= sentAtLastAck_ ? bytesSent_ - sentAtLastAck_ : 0;
    sentAtLastAck_ = bytesSent_;
    peerAcknowledged_ = value;
    if (value < previous) {
        // The peer restarted (or wrapped) its count: move ours into the same frame.
        allowance_ = 0;
        bytesSent_ = bytesSent_ >= previous ? bytesSent_ - previous : 0;
        sentAtLastAck_ = bytesSent_;
    }
    int32_t elapsed = std::max(tickDifference(now, lastAckTick_), 0);
    uint64_t budget = uint64_t(uint32_t(std::max(window_, 0))) * uint64_t(elapsed) / 1000;
    lastAckTick_ = now;
    int64_t excess = since > budget ? int64_t(since - budget) : 0;
    int64_t room = int64_t(value) - int64_t(bytesSent_) + window_;
    int64_t allowance;
    if (room < 0) {
        allowance = 0;
    } else {
        int64_t a = room - int64_t(uint32_t(window_) >> 1) + 1;
        int64_t b = int64_t(window_) - excess;
        allowance = std::max(a, b);
    }
    allowance += int64_t(bytesSent_);
    allowance_ = allowance > 0 ? uint64_t(allowance) : 0;
}

bool ZQChunkStream::onPeerEvent(int event, uintptr_t argument, uint32_t extra) {
    switch (event) {
    case ZQPeerAckDue: {
        auto* m = reinterpret_cast<ZQMsgBuffer*>(argument);
        m->setType(ZQMsgBytesRead);
        ZQLockGuard guard(lock_);
        urgent_.push_back(m);
        ackPending_ = 1;
        return true;
    }
    case ZQPeerAckReceived: {
        auto* m = reinterpret_cast<ZQMsgBuffer*>(argument);
        if (m->length() >= 4)
            onPeerBytesRead(readBE32(m->data()));
        return true;
    }
    case ZQPeerVersion:
        return setHandshakeVersion(uint8_t(argument));
    case ZQPeerBlock:
        storePeerBlock(reinterpret_cast<const uint8_t*>(argument), extra);
        return true;
    case ZQPeerEcho:
        estimateBandwidth(reinterpret_cast<const uint8_t*>(argument));
        return true;
    case ZQPeerBandwidth: {
        auto* m = reinterpret_cast<ZQMsgBuffer*>(argument);
        if (m->length() >= 4) {
            // A body without its limit-type byte is taken as a dynamic limit.
            uint16_t type = m->length() >= 5 ? m->data()[4] : 2;
            setBandwidth(int32_t(readBE32(m->data())), 0, type);
        }
        return true;
    }
    case ZQPeerWindowSize: {
        ZQLockGuard guard(lock_);
        peerWindow_ = int32_t(uint32_t(argument));
        return true;
    }
    default:
        return false;
    }
}

bool ZQChunkStream::startHandshake() {
    ZQLockGuard guard(lock_);
    connecting_ = 1;
    writerState_ = 1;
    return true;
}

bool ZQChunkStream::setHandshakeVersion(uint8_t version) {
    ZQLockGuard guard(lock_);
    if (connecting_)
        return version >= 3;
    if (writerState_ != 0)
        return true;
    version_ = version;
    writerState_ = 1;
    return true;
}

bool ZQChunkStream::sendHandshake(uint8_t version) {
    ZQLockGuard guard(lock_);
    if (!hello_) {
        if (helloLength_ != 0 && helloDone_ == helloLength_)
            return true; // written already
        helloLength_ = version >= 3 ? 1 + kHandshakeBlock : 1;
        helloDone_ = 0;
        hello_.reset(new uint8_t[helloLength_]());
        hello_[0] = version;
        if (version >= 3) {
            uint8_t* block = hello_.get() + 1;
            uint32_t tick = currentTickMs();
            writeBE32(block, tick);
            uint32_t x = tick & 0xFF;
            for (int k = 8; k <= 1534; k += 2) {
                x = (x * 12111221u + 1) & 0xFF;
                block[k] = uint8_t(x);
            }
        }
    }
    bool more = false;
    // Kept until every byte is taken, so a short write resumes where it stopped.
    bool all = offer(hello_.get(), helloDone_, helloLength_, more);
    if (all)
        hello_.reset();
    return all;
}

void ZQChunkStream::writeHandshake(bool& more) {
    if (writerState_ == 1) {
        more = true;
        if (!sendHandshake(version_))
            return;
        writerState_ = version_ >= 3 ? 2 : 3;
    }
    if (writerState_ == 2) {
        if (!peerBlock_)
            return;
        if (!offer(peerBlock_.get(), peerBlockDone_, kHandshakeBlock, more))
            return;
        peerBlock_.reset();
        writerState_ = 3;
    }
}

void ZQChunkStream::storePeerBlock(const uint8_t* block, uint32_t receiveMs) {
    ZQLockGuard guard(lock_);
    peerBlock_.reset(new uint8_t[kHandshakeBlock]);
    std::memcpy(peerBlock_.get(), block, kHandshakeBlock);
    writeBE32(peerBlock_.get() + 4, receiveMs);
    peerBlockDone_ = 0;
}

void ZQChunkStream::estimateBandwidth(const uint8_t* echo) {
    ZQLockGuard guard(lock_);
    uint32_t t = readBE32(echo);
    uint32_t e = readBE32(echo + 4);
    uint32_t now = currentTickMs();
    // A peer stamp larger than the round trip would make the time negative; it counts as no time.
    int64_t roundTrip = tickDifference(now, t);
    int32_t echoTime = int32_t(std::clamp<int64_t>(roundTrip - int64_t(e), 0, INT32_MAX));
    uint32_t rate = e == 0 ? 128000000u : uint32_t(1536.0 / double(e) * 1000.0);
    uint64_t estimate = uint64_t(uint32_t(echoTime) >> 2) * (rate / 1000) + rate;
    if (estimate > uint64_t(INT32_MAX))
        estimate = INT32_MAX;
    if (estimate < 1000)
        estimate = 1000;
    uint64_t window = std::max<uint64_t>(estimate, uint32_t(windowFloor_));
    setBandwidth(int32_t(std::min<uint64_t>(window, INT32_MAX)), peerBandwidth_, 2);
}

bool ZQChunkStream::handshakeDone() {
    ZQLockGuard guard(lock_);
    return writerState_ == 3;
}

int32_t ZQChunkStream::chunkSize() {
    ZQLockGuard guard(lock_);
    return chunkSize_;
}

int32_t ZQChunkStream::window() {
    ZQLockGuard guard(lock_);
    return window_;
}

int32_t ZQChunkStream::peerWindow() {
    ZQLockGuard guard(lock_);
    return peerWindow_;
}

uint64_t ZQChunkStream::bytesSent() {
    ZQLockGuard guard(lock_);
    return bytesSent_;
}

uint64_t ZQChunkStream::allowance() {
    ZQLockGuard guard(lock_);
    return allowance_;
}

bool ZQChunkStream::heldByPeerWindow() {
    ZQLockGuard guard(lock_);
    return windowHeld_;
}

bool ZQChunkStream::acknowledgementPending() {
    ZQLockGuard guard(lock_);
    return ackPending_ != 0;
}
