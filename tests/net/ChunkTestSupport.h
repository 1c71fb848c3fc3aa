#pragma once

// Shared pieces of the chunk-stream tests: a byte sink for the writer, scripted lanes, and a feeder that
// hands the decoder its input in slices of a chosen size.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "net/ZQChunkDecoder.h"
#include "net/ZQChunkStream.h"
#include "net/ZQMsgBuffer.h"

namespace chunktest {

using Bytes = std::vector<uint8_t>;

// Collects what the writer offers, taking at most `limit` bytes per call (0: as many as offered).
struct Sink {
    Bytes bytes;
    uint32_t limit = 0;
    uint32_t room = UINT32_MAX; // bytes it takes before it behaves like a full buffer
    bool discard = false;
    uint64_t total = 0;

    static uint32_t write(void* context, const uint8_t* data, uint32_t count) {
        auto* self = static_cast<Sink*>(context);
        uint32_t n = self->limit ? std::min(count, self->limit) : count;
        n = std::min(n, self->room);
        if (self->room != UINT32_MAX)
            self->room -= n;
        if (!self->discard)
            self->bytes.insert(self->bytes.end(), data, data + n);
        self->total += n;
        return n;
    }
};

// A lane whose source hands out queued messages in order.
struct Lane {
    struct Item {
        ZQMsgBuffer* message;
        uint32_t streamId;
        uint32_t timestamp;
    };
    std::deque<Item> queue;
    ZQMsgBuffer* repeat = nullptr; // when set, handed out again on every pull
    ZQChunkChannel* channel = nullptr;

    ~Lane() {
        for (Item& i : queue)
            i.message->release();
    }

    static ZQMsgBuffer* source(void* context, uint32_t, uint32_t& streamId, uint32_t& timestamp) {
        auto* self = static_cast<Lane*>(context);
        if (self->repeat) {
            self->repeat->addRef();
            streamId = self->repeat->streamId();
            timestamp = self->repeat->timestamp();
            return self->repeat;
        }
        if (self->queue.empty())
            return nullptr;
        Item i = self->queue.front();
        self->queue.pop_front();
        streamId = i.streamId;
        timestamp = i.timestamp;
        return i.message;
    }

    // Adds a new channel for this lane to the writer.
    void attach(ZQChunkStream& writer, uint32_t weight = 1) {
        channel = new ZQChunkChannel;
        channel->setSource(&Lane::source, this);
        writer.addChannel(channel, weight, 0);
    }

    void push(uint8_t type, uint32_t streamId, uint32_t timestamp, const Bytes& body) {
        ZQMsgBuffer* m = newMsgBuffer();
        m->setType(type);
        m->setStreamId(streamId);
        m->setTimestamp(timestamp);
        m->append(body.data(), uint32_t(body.size()));
        queue.push_back({m, streamId, timestamp});
    }
};

// The bytes of rest behind one leading byte (a handshake version, say).
inline Bytes prefixed(uint8_t first, const Bytes& rest) {
    Bytes b;
    b.reserve(rest.size() + 1);
    b.push_back(first);
    for (uint8_t x : rest)
        b.push_back(x);
    return b;
}

inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

// Hands the decoder its input `slice` bytes at a time (0: all that is asked for).
struct Feeder {
    Bytes input;
    size_t position = 0;
    size_t slice = 0;
    size_t limit = SIZE_MAX; // bytes available so far

    static uint32_t read(void* context, uint8_t* destination, uint32_t count, bool& more) {
        auto* self = static_cast<Feeder*>(context);
        size_t end = std::min(self->input.size(), self->limit);
        size_t available = end > self->position ? end - self->position : 0;
        size_t n = std::min<size_t>(count, available);
        if (self->slice)
            n = std::min(n, self->slice);
        std::memcpy(destination, self->input.data() + self->position, n);
        self->position += n;
        more = self->position < end;
        return uint32_t(n);
    }
};

struct Decoded {
    uint8_t type;
    uint32_t timestamp;
    uint32_t streamId;
    Bytes body;
    bool operator==(const Decoded& o) const {
        return type == o.type && timestamp == o.timestamp && streamId == o.streamId && body == o.body;
    }
};

inline Decoded describe(const ZQMsgBuffer* m) {
    return Decoded{m->type(), m->timestamp(), m->streamId(), Bytes(m->data(), m->data() + m->length())};
}

// Runs the decoder until the input is used up, collecting every message.
inline std::vector<Decoded> drain(ZQChunkDecoder& decoder) {
    std::vector<Decoded> out;
    bool more = true;
    while (more) {
        ZQMsgBuffer* m = decoder.decodeNext(more);
        if (m) {
            out.push_back(describe(m));
            m->release();
            more = true;
        }
        if (decoder.error())
            break;
    }
    return out;
}

// Moves a fresh accepting writer past the handshake with a version 1 peer, which is answered with a single
// byte; the sink is emptied afterwards.
inline void skipHandshake(ZQChunkStream& writer, Sink& sink) {
    writer.setIOCallback(&Sink::write, &sink);
    writer.onPeerEvent(ZQPeerVersion, 1, 0);
    bool more = false;
    writer.writeNext(more);
    sink.bytes.clear();
    sink.total = 0;
}

// Writes until the writer has nothing more (or a step budget runs out); returns the completed messages.
inline int writeAll(ZQChunkStream& writer, int budget = 1000000) {
    int completed = 0;
    for (int i = 0; i < budget; ++i) {
        bool more = false;
        ZQMsgBuffer* m = writer.writeNext(more);
        if (m) {
            ++completed;
            m->release();
        } else if (!more) {
            break;
        }
    }
    return completed;
}

} // namespace chunktest

namespace chunktest {

// Records the decoder's events and, like a client does, passes all but user control on to a writer.
struct Events {
    std::vector<std::pair<int, uint32_t>> seen; // event and its value (version, window, ack value, extra)
    ZQChunkStream* writer = nullptr;

    static bool raise(void* context, int event, uintptr_t argument, uint32_t extra) {
        auto* self = static_cast<Events*>(context);
        uint32_t value = extra;
        if (event == ZQPeerVersion || event == ZQPeerWindowSize)
            value = uint32_t(argument);
        if (event == ZQPeerAckDue) {
            auto* m = reinterpret_cast<ZQMsgBuffer*>(argument);
            const uint8_t* b = m->data();
            value = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
        }
        self->seen.emplace_back(event, value);
        if (self->writer && event != ZQPeerUserControl)
            return self->writer->onPeerEvent(event, argument, extra);
        if (event == ZQPeerAckDue)
            reinterpret_cast<ZQMsgBuffer*>(argument)->release();
        return true;
    }

    std::vector<int> numbers() const {
        std::vector<int> n;
        for (auto& e : seen)
            n.push_back(e.first);
        return n;
    }
};

// One chunk with a full header on chunk stream csid (below 64), carrying body bytes [from, from + n).
inline Bytes chunk0(uint8_t csid, uint32_t timestamp, uint32_t length, uint8_t type, uint32_t streamId,
                    const Bytes& body) {
    Bytes b;
    b.push_back(csid);
    for (int s : {16, 8, 0})
        b.push_back(uint8_t(timestamp >> s));
    for (int s : {16, 8, 0})
        b.push_back(uint8_t(length >> s));
    b.push_back(type);
    for (int s : {0, 8, 16, 24})
        b.push_back(uint8_t(streamId >> s));
    for (uint8_t x : body)
        b.push_back(x);
    return b;
}

inline void append(Bytes& to, const Bytes& more) {
    for (uint8_t x : more)
        to.push_back(x);
}

inline Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

} // namespace chunktest
