#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FakeStreamClient.h"
#include "StreamsFakes.h"
#include "streams/ZQPlayQueue.h"

// A client whose stream id is served by a real play queue, statuses included, drained by a writer that
// interleaves the lanes chunk by chunk as the client's chunk writer does: a lane asks for its next message
// only once the writer has finished its last one. What the player gets is kept in the order in which its
// messages are complete, which is the order a player sees them in.
class WriterQueueClient : public FakeStreamClient {
public:
    struct Delivered {
        uint8_t type;
        uint32_t timestamp;
        uint32_t length;
        std::string code; // of a status
    };
    static constexpr uint32_t kChunkSize = 128;

    explicit WriterQueueClient(uint32_t streamId, uint64_t id = 1) : FakeStreamClient(id), queue(owner, streamId) {}
    ~WriterQueueClient() override {
        for (auto& p : progress)
            if (p.message)
                p.message->release();
    }

    bool sendMessage(const ZQMsgPtr& m, int32_t, int64_t ts, ZQKeyFrameHolder* holder) override {
        enqueue(m, ts < 0 ? int64_t(m->timestamp()) : ts, holder);
        return true;
    }
    bool sendStreamMessage(const ZQMsgPtr& m, int32_t, int64_t ts, ZQKeyFrameHolder* holder) override {
        return !enqueue(m, ts, holder);
    }
    bool sendStatus(int32_t sid, double txn, const ZQString& d, const char* code, const char* details,
                    int64_t ts) override {
        FakeStreamClient::sendStatus(sid, txn, d, code, details, ts);
        enqueue(statusMessage(code), ts < 0 ? 0 : ts, nullptr);
        return true;
    }
    bool sendError(int32_t sid, double txn, const ZQString& d, const char* code, const char* details,
                   int64_t ts) override {
        FakeStreamClient::sendError(sid, txn, d, code, details, ts);
        enqueue(statusMessage(code), ts < 0 ? 0 : ts, nullptr);
        return true;
    }
    void sendEmptyAudio(int32_t, int64_t ts) override { enqueue(makeMessage(8, 0, 0), ts, nullptr); }
    void restartStreamAt(uint32_t, uint32_t ts) override { queue.restartAt(int32_t(ts)); }
    void setStreamLive(uint32_t, bool live) override { queue.setLive(live); }
    uint32_t stopStream(uint32_t) override { return uint32_t(queue.stop()); }
    bool isRefillPending(uint32_t) override { return (queue.flags & ZQPlayQueue::kRefillPending) != 0; }
    bool isStreamWriting(uint32_t) override { return queue.isWriting(); }
    uint32_t streamQueuedBytes(uint32_t) override { return uint32_t(queue.queuedBytes()); }
    void refillDone(uint32_t sid, bool ended) override {
        FakeStreamClient::refillDone(sid, ended);
        queue.refillDone(ended);
    }

    // One round of the writer: each lane's channel sends one chunk, asking its lane for a message first when
    // it has none; then the flush asks the queue when to come back, as the client's flush does.
    void writeRound() {
        progress.resize(owner.channels.size());
        for (size_t i = 0; i < owner.channels.size(); ++i) {
            ZQChunkChannel* c = owner.channels[i].get();
            Progress& p = progress[i];
            if (c->closed) {
                // The writer drops what a closed channel was sending.
                if (p.message)
                    p.message->release();
                p.message = nullptr;
                continue;
            }
            if (!p.message) {
                p.message = c->pull();
                p.done = 0;
                p.timestamp = c->messageTimestamp;
                if (!p.message)
                    continue;
            }
            p.done += kChunkSize;
            if (p.done >= p.message->length()) {
                std::string code;
                if (p.message->type() == 20)
                    code.assign(reinterpret_cast<const char*>(p.message->data()),
                                strnlen(reinterpret_cast<const char*>(p.message->data()), p.message->length()));
                delivered.push_back({p.message->type(), p.timestamp, p.message->length(), code});
                p.message->release();
                p.message = nullptr;
            }
        }
        queue.nextSendDelay();
        if (endedAt < 0 && streamEnded())
            endedAt = int(delivered.size());
    }
    bool streamEnded() const {
        for (uint32_t e : owner.events)
            if (e == ZQPlayQueue::kStreamEnd)
                return true;
        return false;
    }
    // Index in delivered of the first status with the code, -1 when none came.
    int indexOf(const std::string& code) const {
        for (size_t i = 0; i < delivered.size(); ++i)
            if (delivered[i].code == code)
                return int(i);
        return -1;
    }
    // Index of the last media message with a body.
    int lastMedia() const {
        int last = -1;
        for (size_t i = 0; i < delivered.size(); ++i)
            if ((delivered[i].type == 8 || delivered[i].type == 9) && delivered[i].length > 0)
                last = int(i);
        return last;
    }

    FakeQueueOwner owner;
    ZQPlayQueue queue;
    std::vector<Delivered> delivered;
    // How many messages the player had when the queue sent stream end; -1 before.
    int endedAt = -1;

private:
    struct Progress {
        ZQMsgBuffer* message = nullptr; // holds one reference
        uint32_t done = 0;
        uint32_t timestamp = 0;
    };

    // The code, padded with zeros to the size of a real status, which takes two chunks.
    static constexpr uint32_t kStatusLength = 150;
    static ZQMsgPtr statusMessage(const char* code) {
        std::string text = code ? code : "";
        ZQMsgPtr m = makeMessage(20, 0, std::max<uint32_t>(kStatusLength, uint32_t(text.size())));
        std::fill(m->data(), m->data() + m->length(), uint8_t(0));
        for (size_t i = 0; i < text.size(); ++i)
            m->data()[i] = uint8_t(text[i]);
        return m;
    }
    // True when the queue reported full.
    bool enqueue(const ZQMsgPtr& m, int64_t ts, ZQKeyFrameHolder* holder) {
        bool full = false;
        queue.enqueue(m, int32_t(ts), holder, full);
        return full;
    }

    std::vector<Progress> progress;
};
