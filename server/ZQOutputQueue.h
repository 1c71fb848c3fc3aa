#pragma once

#include "net/ZQChunkChannel.h"
#include "net/ZQMsgBuffer.h"

#include <cstdint>
#include <deque>
#include <utility>

class ZQClient;

// Looks at one queued message; the answer (a Verdict) says what happens to it. Any other answer keeps it.
class ZQQueuedMessageFilter {
public:
    enum Verdict : int {
        kDrop = 0,            // drop this message
        kDropThroughThis = 1, // drop it and every older one of its lane, then go to the next lane
        kKeep = 2,            // keep it
        kNextLane = 3,        // keep it and the rest of its lane, and go to the next lane
    };
    virtual ~ZQQueuedMessageFilter() = default;
    virtual int visit(const ZQMsgPtr& message) = 0;
};

// One output queue of a client, for one message stream id. The client keeps its queues in a list
// through next and finds them by streamId; the streams service supplies the paced implementation
// (installed with setOutputQueueFactory), and ZQBasicOutputQueue stands in while none is installed.
// Every operation runs under the owning client's lock.
class ZQOutputQueue {
public:
    static constexpr uint16_t kRefillPending = 0x1;
    static constexpr uint16_t kDeferredDry = 0x200;

    ZQOutputQueue(ZQClient& client, uint32_t streamId) : client(client), streamId(streamId) {}
    virtual ~ZQOutputQueue() = default;
    ZQOutputQueue(const ZQOutputQueue&) = delete;
    ZQOutputQueue& operator=(const ZQOutputQueue&) = delete;

    // Returns how many queued messages were dropped to make room; dropped is set when this very
    // message was not queued.
    virtual uint32_t enqueue(const ZQMsgPtr& message, uint32_t timestamp, uint32_t flags, bool& dropped) = 0;
    // Milliseconds until the queue wants to be served again; 0 when nothing is due or it runs unpaced.
    virtual int32_t nextSendDelay() = 0;
    virtual void setBufferTime(uint32_t ms) = 0;
    virtual void restartAt(uint32_t timestamp) = 0;
    virtual void setLive(bool live) = 0;
    virtual bool isWriting() = 0;
    virtual void sendStreamEvent(uint16_t type) = 0;
    virtual void refillDone(bool ended) = 0;
    virtual uint32_t stop() = 0;
    virtual uint32_t queuedBytes() = 0;
    virtual void dropKind(int kind) = 0;
    virtual uint32_t laneCount() = 0;
    virtual uint32_t countMessages(int kind) = 0;
    virtual void filterMessages(ZQQueuedMessageFilter& filter) = 0;

    ZQClient& client;
    ZQOutputQueue* next = nullptr;
    uint32_t streamId;
    uint16_t flags = 0;
};

using ZQOutputQueueFactory = ZQOutputQueue* (*)(ZQClient& client, uint32_t streamId);
// Installs the maker of every client's output queues; null restores ZQBasicOutputQueue.
void setOutputQueueFactory(ZQOutputQueueFactory factory);
ZQOutputQueue* makeOutputQueue(ZQClient& client, uint32_t streamId);

// The unpaced queue: one lane, messages leave in order as fast as the writer takes them. Enough for
// commands, statuses and data of a client without the streams service.
class ZQBasicOutputQueue : public ZQOutputQueue {
public:
    // A client's commands and statuses are produced by the server, but a slow peer must not make them
    // pile up without end.
    static constexpr uint32_t kMaxQueuedBytes = 16u << 20;

    ZQBasicOutputQueue(ZQClient& client, uint32_t streamId);
    ~ZQBasicOutputQueue() override;

    uint32_t enqueue(const ZQMsgPtr& message, uint32_t timestamp, uint32_t flags, bool& dropped) override;
    int32_t nextSendDelay() override { return 0; }
    void setBufferTime(uint32_t ms) override { bufferTime_ = ms; }
    void restartAt(uint32_t) override {}
    void setLive(bool) override {}
    bool isWriting() override { return false; }
    void sendStreamEvent(uint16_t type) override;
    void refillDone(bool) override { flags &= uint16_t(~kRefillPending); }
    uint32_t stop() override;
    uint32_t queuedBytes() override { return bytes_; }
    void dropKind(int kind) override;
    uint32_t laneCount() override { return channel_ ? 1 : 0; }
    uint32_t countMessages(int kind) override;
    void filterMessages(ZQQueuedMessageFilter& filter) override;

    uint32_t bufferTime() const { return bufferTime_; }

    // The chunk channel's source: the oldest queued message, with its reference.
    static ZQMsgBuffer* nextMessage(void* context, uint32_t argument, uint32_t& streamId, uint32_t& timestamp);

private:
    ZQChunkChannel* channel_ = nullptr; // owned by the client's chunk writer once added
    std::deque<std::pair<ZQMsgPtr, uint32_t>> messages_;
    uint32_t bytes_ = 0;
    uint32_t bufferTime_ = 0;
    uint32_t lastTimestamp_ = 0;
    bool ended_ = false;
};
