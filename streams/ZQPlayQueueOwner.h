#pragma once

#include <cstdint>

#include "foundation/ZQLock.h"
#include "foundation/ZQTime.h"

class ZQChunkChannel;

// What a play queue needs of the client that owns it: the client's lock, its chunk writer and its flush
// and refill scheduling. The server's client implements it; tests use a recording fake.
class ZQPlayQueueOwner {
public:
    virtual ~ZQPlayQueueOwner() = default;

    // The re-entrant lock held around every queue operation.
    virtual ZQLock& queueLock() = 0;
    // Hands the channel to the chunk writer, which owns it from then on.
    virtual void addChannel(ZQChunkChannel* channel, uint32_t weight, uint32_t argument) = 0;
    // Marks a channel closed; the writer unlinks and deletes it. The queue never touches it afterwards.
    virtual void closeChannel(ZQChunkChannel* channel) = 0;
    // Queues a user-control message (6 bytes: event type, stream id) on the control channel.
    virtual void sendUserControl(const uint8_t* bytes, uint32_t count) = 0;
    // Schedules the stream manager's refill callback for the stream id.
    virtual void requestRefill(uint32_t streamId) = 0;
    // Asks for an output flush within delayMs (0: at once).
    virtual void scheduleFlush(int32_t delayMs) = 0;
    // The 31-bit millisecond tick the queue's clock runs on.
    virtual uint32_t tickMs() { return currentTickMs(); }
};
