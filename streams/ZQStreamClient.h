#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "net/ZQMsgBuffer.h"

class ZQKeyFrameHolder;

// What the streams need of a connected client: its per-stream output queues, its statuses and its
// access rights. The server's client implements it; every call takes the client's own lock.
class ZQStreamClient : public ZQRefObject {
public:
    // Runs the stream manager's refill for a stream id of this client. Whoever schedules the call keeps the
    // client referenced until it has run.
    using RefillCallback = void (*)(uintptr_t context, ZQStreamClient* client, uint32_t streamId);

    // The per-process number that names the client ("clientid").
    virtual uint64_t clientId() const = 0;

    // Queues a message on a stream id's play queue (-1: the message's own stream id and timestamp).
    virtual bool sendMessage(const ZQMsgPtr& message, int32_t streamId, int64_t timestamp,
                             ZQKeyFrameHolder* holder) = 0;
    // Queues audio and video on one stream id's play queue, in order, as one call of sendMessage each would.
    virtual void sendMedia(const ZQTimedMessage* items, size_t count, int32_t streamId, ZQKeyFrameHolder* holder) {
        for (size_t i = 0; i < count; ++i)
            sendMessage(*items[i].message, streamId, items[i].timestamp, holder);
    }
    // The same for paced media; false when the queue reports full (the message is queued) or refused.
    virtual bool sendStreamMessage(const ZQMsgPtr& message, int32_t streamId, int64_t timestamp,
                                   ZQKeyFrameHolder* holder) = 0;
    virtual bool sendStatus(int32_t streamId, double transactionId, const ZQString& description, const char* code,
                            const char* details, int64_t timestamp) = 0;
    virtual bool sendError(int32_t streamId, double transactionId, const ZQString& description, const char* code,
                           const char* details, int64_t timestamp) = 0;
    virtual void logInfo(const ZQString& text) = 0;

    // The play-queue operations of one stream id.
    virtual void restartStreamAt(uint32_t streamId, uint32_t timestamp) = 0;
    virtual void setStreamLive(uint32_t streamId, bool live) = 0;
    virtual uint32_t stopStream(uint32_t streamId) = 0;
    virtual bool isRefillPending(uint32_t streamId) = 0;
    virtual bool isStreamWriting(uint32_t streamId) = 0;
    virtual uint32_t streamQueuedBytes(uint32_t streamId) = 0;
    virtual bool dropStreamKind(uint32_t streamId, int kind) = 0;
    virtual void refillDone(uint32_t streamId, bool ended) = 0;
    virtual bool removeStreamQueue(uint32_t streamId) = 0;
    virtual void sendStreamDry(uint32_t streamId) = 0;
    virtual void sendEmptyAudio(int32_t streamId, int64_t timestamp) = 0;

    // Pings the peer; with check, a peer silent for longer than the limit is dropped.
    virtual bool ping(uint32_t limitMs, bool check) = 0;
    virtual bool canRead(const ZQString& path) = 0;
    virtual bool canWrite(const ZQString& path) = 0;
    virtual void setRefillCallback(RefillCallback callback, uintptr_t context) = 0;
    // Ends the client's connection for data that breaks a bound ("Bad network data").
    virtual void dropForBadData() = 0;
};

using ZQStreamClientPtr = ZQRefPtr<ZQStreamClient>;
