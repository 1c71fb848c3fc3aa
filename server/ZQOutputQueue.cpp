#include "server/ZQOutputQueue.h"

#include "server/ZQClient.h"

#include <atomic>

namespace {
std::atomic<ZQOutputQueueFactory> g_factory{nullptr};
}

void setOutputQueueFactory(ZQOutputQueueFactory factory) {
    g_factory = factory;
}

ZQOutputQueue* makeOutputQueue(ZQClient& client, uint32_t streamId) {
    ZQOutputQueueFactory factory = g_factory.load();
    if (factory)
        return factory(client, streamId);
    return new ZQBasicOutputQueue(client, streamId);
}

ZQBasicOutputQueue::ZQBasicOutputQueue(ZQClient& client, uint32_t streamId) : ZQOutputQueue(client, streamId) {}

ZQBasicOutputQueue::~ZQBasicOutputQueue() {
    // The writer deletes the channel on its next pass; it must not call back into this queue.
    if (channel_) {
        channel_->setSource(nullptr, nullptr);
        client.chunkStream().closeChannel(channel_);
    }
}

uint32_t ZQBasicOutputQueue::enqueue(const ZQMsgPtr& message, uint32_t timestamp, uint32_t, bool& dropped) {
    dropped = false;
    if (!message) {
        dropped = true;
        return 0;
    }
    uint32_t length = message->length();
    if (bytes_ + uint64_t(length) > kMaxQueuedBytes) {
        dropped = true;
        return 0;
    }
    if (!channel_) {
        channel_ = new ZQChunkChannel;
        channel_->setSource(&ZQBasicOutputQueue::nextMessage, this);
        client.chunkStream().addChannel(channel_, 1, 2);
    }
    messages_.emplace_back(message, timestamp);
    bytes_ += length;
    return 0;
}

ZQMsgBuffer* ZQBasicOutputQueue::nextMessage(void* context, uint32_t, uint32_t& streamId, uint32_t& timestamp) {
    auto* self = static_cast<ZQBasicOutputQueue*>(context);
    if (!self)
        return nullptr;
    ZQLockGuard guard(self->client.lock());
    if (self->messages_.empty())
        return nullptr;
    ZQMsgBuffer* m = self->messages_.front().first.get();
    m->addRef();
    streamId = self->streamId;
    timestamp = self->messages_.front().second;
    self->lastTimestamp_ = timestamp;
    self->bytes_ -= m->length();
    self->messages_.pop_front();
    return m;
}

void ZQBasicOutputQueue::sendStreamEvent(uint16_t type) {
    uint8_t body[6] = {uint8_t(type >> 8),      uint8_t(type),          uint8_t(streamId >> 24),
                       uint8_t(streamId >> 16), uint8_t(streamId >> 8), uint8_t(streamId)};
    client.chunkStream().sendUserControl(body, sizeof body);
}

uint32_t ZQBasicOutputQueue::stop() {
    if (!ended_) {
        ended_ = true;
        sendStreamEvent(1);
    }
    messages_.clear();
    bytes_ = 0;
    return lastTimestamp_;
}

void ZQBasicOutputQueue::dropKind(int kind) {
    for (auto it = messages_.begin(); it != messages_.end();) {
        if (it->first->mediaKind() == kind) {
            bytes_ -= it->first->length();
            it = messages_.erase(it);
        } else {
            ++it;
        }
    }
}

uint32_t ZQBasicOutputQueue::countMessages(int kind) {
    uint32_t n = 0;
    for (auto& entry : messages_)
        if (entry.first->mediaKind() == kind)
            ++n;
    return n;
}

void ZQBasicOutputQueue::filterMessages(ZQQueuedMessageFilter& filter) {
    for (size_t i = 0; i < messages_.size();) {
        int answer = filter.visit(messages_[i].first);
        if (answer == ZQQueuedMessageFilter::kDrop) {
            bytes_ -= messages_[i].first->length();
            messages_.erase(messages_.begin() + long(i));
        } else if (answer == ZQQueuedMessageFilter::kDropThroughThis) {
            for (size_t k = 0; k <= i; ++k)
                bytes_ -= messages_[k].first->length();
            messages_.erase(messages_.begin(), messages_.begin() + long(i) + 1);
            return;
        } else if (answer == ZQQueuedMessageFilter::kNextLane) {
            return;
        } else {
            ++i;
        }
    }
}
