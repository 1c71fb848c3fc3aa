#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/ZQLock.h"
#include "net/ZQChunkChannel.h"
#include "net/ZQMsgBuffer.h"
#include "streams/ZQPlayQueueOwner.h"

// A play-queue owner that records what the queue asks of the client, on a clock the test moves.
class FakeQueueOwner : public ZQPlayQueueOwner {
public:
    ZQLock& queueLock() override { return lock; }
    void addChannel(ZQChunkChannel* channel, uint32_t weight, uint32_t argument) override {
        channel->weight = weight;
        channel->argument = argument;
        channels.emplace_back(channel);
        weights.push_back(weight);
    }
    void closeChannel(ZQChunkChannel* channel) override { channel->closed = 1; }
    void sendUserControl(const uint8_t* bytes, uint32_t count) override {
        if (count == 6)
            events.push_back((uint32_t(bytes[0]) << 8) | bytes[1]);
    }
    void requestRefill(uint32_t streamId) override { refills.push_back(streamId); }
    void scheduleFlush(int32_t delayMs) override { flushes.push_back(delayMs); }
    uint32_t tickMs() override { return tick; }

    int openChannels() const {
        int n = 0;
        for (auto& c : channels)
            n += c->closed ? 0 : 1;
        return n;
    }

    ZQLock lock;
    uint32_t tick = 1000000;
    std::vector<std::unique_ptr<ZQChunkChannel>> channels;
    std::vector<uint32_t> weights;
    std::vector<uint32_t> events;
    std::vector<uint32_t> refills;
    std::vector<int32_t> flushes;
};

// A message of a type with the given body bytes (the rest of the body zero-filled to length).
inline ZQMsgPtr makeMessage(uint8_t type, uint8_t firstByte, uint32_t length, uint32_t timestamp = 0) {
    ZQMsgPtr m = ZQMsgPtr::adopt(newMsgBuffer());
    m->setType(type);
    m->resize(length);
    for (uint32_t i = 0; i < length; ++i)
        m->data()[i] = 0;
    if (length > 0)
        m->data()[0] = firstByte;
    m->setTimestamp(timestamp);
    return m;
}
