#include "net/ZQChunkDecoder.h"

#include <algorithm>

#include "foundation/ZQTime.h"
#include "net/ZQByteOrder.h"
#include "net/ZQChunkStream.h"
#include "net/ZQMsgBuffer.h"

namespace {

using zqwire::readBE32;

// Bytes that partial messages of one connection may hold at once; a legitimate peer sends one large
// message at a time, and this leaves room for the largest one plus the interleaved media.
constexpr uint64_t kMaxPartialBytes = 24u * 1024 * 1024;

} // namespace

ZQChunkDecoder::ZQChunkDecoder() : block_(new uint8_t[kHandshakeBlock]()) {
    need_ = 1;
}

ZQChunkDecoder::~ZQChunkDecoder() {
    while (channels_) {
        ZQChunkChannel* channel = channels_;
        channels_ = channel->next;
        delete channel;
    }
}

void ZQChunkDecoder::raise(int event, uintptr_t argument, uint32_t extra) {
    if (event_)
        event_(eventContext_, event, argument, extra);
}

bool ZQChunkDecoder::readPart(uint8_t* destination, bool& more) {
    if (need_ == 0)
        return true;
    uint32_t n = 0;
    if (read_)
        n = read_(readContext_, destination + done_, need_, more);
    else
        more = false;
    if (n > need_) {
        fail();
        return false;
    }
    if (n == 0)
        more = false; // a source that delivers nothing has nothing more
    received_ += n;
    done_ += n;
    need_ -= n;
    return need_ == 0;
}

ZQChunkChannel* ZQChunkDecoder::channelFor(uint32_t id) {
    for (ZQChunkChannel* c = channels_; c; c = c->next)
        if (c->id == id)
            return c;
    if (channelCount_ >= kMaxChannels) {
        fail();
        return nullptr;
    }
    auto* channel = new ZQChunkChannel;
    channel->id = id;
    channel->next = channels_;
    channels_ = channel;
    ++channelCount_;
    return channel;
}

bool ZQChunkDecoder::startMessage(ZQChunkChannel* channel) {
    uint32_t length = channel->headerLength();
    if (length > kMaxMessageLength || partialCount_ >= kMaxPartialMessages) {
        fail();
        return false;
    }
    ZQMsgBuffer* m = newMsgBuffer();
    channel->lastTimestamp += channel->headerTimestamp();
    channel->done = 0;
    m->setType(channel->headerType());
    m->setTimestamp(channel->lastTimestamp);
    m->setStreamId(channel->headerStreamId());
    bool ok = length < 65536 ? m->resize(length) : m->resize(65536);
    if (ok && length >= 65536)
        m->setLength(length);
    if (!ok || partialBytes_ + m->capacity() > kMaxPartialBytes) {
        m->release();
        fail();
        return false;
    }
    partialBytes_ += m->capacity();
    channel->message = m;
    ++partialCount_;
    return true;
}

void ZQChunkDecoder::dropPartial(ZQChunkChannel* channel) {
    if (!channel->message)
        return;
    partialBytes_ -= std::min<uint64_t>(partialBytes_, channel->message->capacity());
    --partialCount_;
    channel->dropMessage();
}

ZQMsgBuffer* ZQChunkDecoder::decodeNext(bool& more) {
    if (error_) {
        more = false;
        return nullptr;
    }
    more = true;
    ZQMsgBuffer* result = nullptr;
    while (!result && !error_) {
        if (need_ > 0 && !more)
            break;

        if (version_ == 0) {
            uint8_t v = 0;
            if (!readPart(&v, more))
                continue;
            version_ = v;
            need_ = 1;
            done_ = 0;
            if (v == 0)
                continue; // a zero byte is skipped; the next byte is the version
            if (v > 3) {
                // 4 to 127 is a variant we do not speak; 128 and above is no version at all.
                fail();
                break;
            }
            raise(ZQPeerVersion, v, 0);
            if (v < 3) {
                acknowledgements_ = 0;
                raise(ZQPeerOldVersion, 0, 0);
                blockRemaining_ = 0;
            } else {
                need_ = kHandshakeBlock;
            }
            continue;
        }

        if (blockRemaining_ > 0) {
            if (blockRemaining_ > uint32_t(kHandshakeBlock)) {
                if (done_ == 0)
                    blockTime_ = currentTickMs();
                if (!readPart(block_.get(), more))
                    continue;
                blockTime_ = uint32_t(std::max(0, tickDifference(currentTickMs(), blockTime_)));
                raise(ZQPeerBlock, reinterpret_cast<uintptr_t>(block_.get()), blockTime_);
                blockRemaining_ = kHandshakeBlock;
                need_ = kHandshakeBlock;
                done_ = 0;
                continue;
            }
            if (!readPart(block_.get(), more))
                continue;
            raise(ZQPeerEcho, reinterpret_cast<uintptr_t>(block_.get()), 0);
            block_.reset();
            blockRemaining_ = 0;
            chunkState_ = 1;
            need_ = 1;
            done_ = 0;
            continue;
        }

        switch (chunkState_) {
        case 1: {
            if (!readPart(basicHeader_, more))
                continue;
            basicHeader_[1] = basicHeader_[2] = 0;
            uint8_t low = basicHeader_[0] & 0x3F;
            chunkState_ = 2;
            need_ = low == 0 ? 1 : low == 1 ? 2 : 0;
            done_ = 0;
            continue;
        }
        case 2: {
            if (!readPart(basicHeader_ + 1, more))
                continue;
            uint32_t low = basicHeader_[0] & 0x3F;
            uint32_t id = low > 1 ? low : 64 + basicHeader_[1] + 256u * basicHeader_[2];
            ZQChunkChannel* channel = channelFor(id);
            if (!channel)
                break;
            current_ = channel;
            fmt_ = basicHeader_[0] & 0xC0;
            if (fmt_ == 0x00)
                channel->lastTimestamp = 0;
            chunkState_ = 3;
            need_ = fmt_ == 0x00 ? 11 : fmt_ == 0x40 ? 7 : fmt_ == 0x80 ? 3 : 0;
            done_ = 0;
            continue;
        }
        case 3: {
            ZQChunkChannel* channel = current_;
            if (!readPart(channel->headerImage, more))
                continue;
            // A new length in the middle of a message would let the peer write past what it announced.
            if (channel->message && fmt_ <= 0x40 && channel->headerLength() != channel->message->length()) {
                fail();
                break;
            }
            chunkState_ = 4;
            need_ = channel->timestampField() == ZQChunkChannel::kExtendedMarker ? 4 : 0;
            done_ = 0;
            continue;
        }
        case 4: {
            ZQChunkChannel* channel = current_;
            if (!readPart(channel->headerImage + 11, more))
                continue;
            if (!channel->message && !startMessage(channel))
                break;
            chunkState_ = 5;
            uint32_t left = channel->message->length() - channel->done;
            need_ = std::min<uint32_t>(left, uint32_t(chunkSize_));
            done_ = 0;
            continue;
        }
        default: {
            ZQChunkChannel* channel = current_;
            ZQMsgBuffer* m = channel->message;
            uint64_t end = uint64_t(channel->done) + done_ + need_;
            if (end > m->capacity()) {
                uint64_t capacity = std::max<uint64_t>(uint64_t(m->capacity()) * 2, end);
                capacity = std::min<uint64_t>(capacity, m->length());
                uint32_t old = m->capacity();
                if (partialBytes_ + (capacity - old) > kMaxPartialBytes || !m->grow(uint32_t(capacity))) {
                    fail();
                    break;
                }
                partialBytes_ += capacity - old;
            }
            if (!readPart(m->data() + channel->done, more))
                continue;
            channel->done += done_;
            chunkState_ = 1;
            current_ = nullptr;
            need_ = 1;
            done_ = 0;
            if (channel->done >= m->length()) {
                partialBytes_ -= std::min<uint64_t>(partialBytes_, m->capacity());
                --partialCount_;
                channel->message = nullptr;
                if (channel->id == 2)
                    handleControl(m);
                else
                    result = m;
            }
            continue;
        }
        }
    }
    if (error_) {
        more = false;
        if (result) {
            result->release();
            result = nullptr;
        }
    }
    return result;
}

void ZQChunkDecoder::handleControl(ZQMsgBuffer* message) {
    uint32_t length = message->length();
    const uint8_t* body = message->data();
    // Every control body is checked for its length: a short one would be read from stale bytes.
    switch (message->type()) {
    case ZQMsgSetChunkSize: {
        uint32_t n = length >= 4 ? readBE32(body) : 0;
        if (n == 0 || (n & 0x80000000u))
            fail();
        else
            chunkSize_ = int32_t(std::min(n, kMaxChunkSize));
        break;
    }
    case ZQMsgAbort:
        if (length < 4) {
            fail();
            break;
        }
        for (ZQChunkChannel* c = channels_; c; c = c->next)
            if (c->id == readBE32(body))
                dropPartial(c);
        break;
    case ZQMsgBytesRead:
        if (length < 4)
            fail();
        else
            raise(ZQPeerAckReceived, reinterpret_cast<uintptr_t>(message), 0);
        break;
    case ZQMsgUserControl:
        raise(ZQPeerUserControl, reinterpret_cast<uintptr_t>(message), 0);
        break;
    case ZQMsgWindowSize:
        if (length < 4) {
            fail();
            break;
        }
        window_ = readBE32(body);
        raise(ZQPeerWindowSize, window_, 0);
        sendAcknowledgement(1);
        break;
    case ZQMsgPeerBandwidth:
        if (length < 4)
            fail();
        else
            raise(ZQPeerBandwidth, reinterpret_cast<uintptr_t>(message), 0);
        break;
    default:
        fail();
        break;
    }
    message->release();
}

void ZQChunkDecoder::sendAcknowledgement(int shift) {
    if (!acknowledgements_ || received_ - acknowledged_ <= (window_ >> shift))
        return;
    // Restart the count well before it wraps; the peer takes a lower value as a restart.
    if (received_ > 0xEFFFFFFFu) {
        received_ = received_ - acknowledged_;
        acknowledged_ = received_;
    }
    acknowledged_ = received_;
    ZQMsgBuffer* m = newMsgBuffer();
    uint8_t body[4];
    zqwire::writeBE32(body, acknowledged_);
    m->append(body, 4);
    if (event_)
        event_(eventContext_, ZQPeerAckDue, reinterpret_cast<uintptr_t>(m), 0);
    else
        m->release();
}
