#include "sharedobjects/ZQSharedObject.h"

#include <algorithm>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQTime.h"

namespace {

// A lock held longer than this with no time-out configured is reported, once per deferred request.
constexpr int32_t kDeadlockReportMs = 60000;

} // namespace

ZQSharedObject::ZQSharedObject(std::unique_ptr<ZQSharedObjectData> data)
    : data_(std::move(data)), pending_(std::make_unique<ZQByteStream>()) {}

ZQSharedObject::~ZQSharedObject() {
    remote_.reset();
    data_.reset();
    waiting_.clear();
    pending_.reset();
    listeners_.clear();
    subscribers_.clear();
}

void ZQSharedObject::addUse() {
    ++useCount_;
    ++totalConnects;
}

void ZQSharedObject::dropUse() {
    ++totalDisconnects;
    --useCount_;
}

void ZQSharedObject::dropUses(uint32_t n) {
    useCount_ -= int32_t(n);
    totalDisconnects += n;
}

bool ZQSharedObject::addSubscriber(const ZQSharedObjectClientPtr& client) {
    ZQLockGuard guard(lock_);
    for (Subscriber& entry : subscribers_) {
        if (entry.client.get() == client.get()) {
            ++entry.uses;
            return true;
        }
    }
    subscribers_.push_back(Subscriber{client, 1});
    return true;
}

uint32_t ZQSharedObject::removeSubscriber(ZQSharedObjectClient* client, bool all) {
    ZQLockGuard guard(lock_);
    auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                           [client](const Subscriber& entry) { return entry.client.get() == client; });
    if (it == subscribers_.end())
        return 0;
    uint32_t before = it->uses;
    if (all) {
        dropUses(before);
        subscribers_.erase(it);
    } else {
        dropUse();
        if (--it->uses == 0)
            subscribers_.erase(it);
    }
    return before;
}

uint32_t ZQSharedObject::subscriberCount() {
    ZQLockGuard guard(lock_);
    return uint32_t(subscribers_.size());
}

bool ZQSharedObject::addListener(ZQSharedObjectListener* listener) {
    ZQLockGuard guard(lock_);
    listeners_.push_back(listener);
    return true;
}

bool ZQSharedObject::removeListener(ZQSharedObjectListener* listener) {
    ZQLockGuard guard(lock_);
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it == listeners_.end())
        return false;
    dropUse();
    listeners_.erase(it);
    return true;
}

bool ZQSharedObject::hasListeners() {
    ZQLockGuard guard(lock_);
    return !listeners_.empty();
}

void ZQSharedObject::broadcast(ZQSharedObjectClient* excluded, const ZQMsgPtr& message,
                               const ZQSharedObjectSyncList* changes) {
    ZQLockGuard guard(lock_);
    if (message.get()) {
        for (Subscriber& entry : subscribers_) {
            if (entry.client.get() == excluded)
                continue;
            ++msgOut;
            entry.client->sendMessage(message);
        }
    }
    if (changes && changes->count() > 0)
        for (ZQSharedObjectListener* listener : listeners_)
            listener->onChange(*changes);
}

void ZQSharedObject::broadcastSend(ZQSharedObjectClient* excluded, const ZQMsgPtr& message, uint32_t version) {
    ZQLockGuard guard(lock_);
    if (!message.get())
        return;
    if (data_ && data_->version() != version && message->length() >= ZQSharedObjectMessage::kHeaderFixed)
        ZQSharedObjectMessage::setVersion(message->data(), data_->version());
    for (Subscriber& entry : subscribers_) {
        if (entry.client.get() == excluded)
            continue;
        ++msgOut;
        entry.client->sendMessage(message);
    }
    if (listeners_.empty())
        return;
    ZQSharedObjectMessage reader(message.get());
    if (reader.first() == ZQSharedObjectMessage::kEnd)
        return;
    ZQSharedObjectSyncList changes(ZQSharedObjectSyncList::kSend);
    changes.addRaw(reader.eventPayload(), reader.eventPayloadSize());
    for (ZQSharedObjectListener* listener : listeners_)
        listener->onChange(changes);
}

void ZQSharedObject::flushPending() {
    if (!data_ || pending_->length() == 0 || data_->lockCount() > 0)
        return;
    ZQSharedObjectData& data = *data_;
    ZQByteStream out;
    uint32_t headerEnd = writeMessageHeader(out, data.name(), data.flags(), 0);
    out.writeBytes(pending_->data(), pending_->length());
    if (!data.isServerCopy()) {
        ZQMsgPtr message = buildSharedObjectMessage(out, headerEnd, data.version() + 1);
        if (!message.get())
            return;
        data.raiseVersion();
        broadcast(nullptr, message, nullptr);
    } else {
        // The owner decides on a proxy's changes; without a link they wait for one.
        if (!remote_)
            return;
        ZQMsgPtr message = buildSharedObjectMessage(out, headerEnd, data.version());
        if (!message.get())
            return;
        remote_->forwardRequest(message, nullptr);
    }
    pending_ = std::make_unique<ZQByteStream>();
}

bool ZQSharedObject::queueWaiting(const ZQMsgPtr& message, const ZQSharedObjectClientPtr& client) {
    waiting_.push_back(Waiting{message, client});
    runLockWatch();
    return true;
}

void ZQSharedObject::runLockWatch() {
    if (!data_ || data_->lockCount() == 0)
        return;
    ZQSharedObjectData& data = *data_;
    ZQSharedObjStore* store = data.store();
    int32_t timeout = store ? store->lockTimeout() : -1;
    int32_t held = tickDifference(currentTickMs(), data.lockTick());
    ZQString logName = store ? store->logStreamName() : ZQString();
    if (timeout < 0) {
        if (held > kDeadlockReportMs) {
            ZQString text = ZQEventMessage(2, ZQ_CAT_STORAGE, ZQ_MSG_POTENTIAL_SHARED_OBJECT_DEADLOCK, data.wideName(),
                                           ZQString::fromInt(held / 1000))
                                .getText();
            ZQLogger::instance()->write(logName, text, 2);
        }
        return;
    }
    if (held > timeout) {
        ZQString text = ZQEventMessage(3, ZQ_CAT_STORAGE, ZQ_MSG_SHARED_OBJECT_LOCK_RESET, data.wideName()).getText();
        ZQLogger::instance()->write(logName, text, 2);
        data.resetLock();
        // The requests that waited for the broken lock run now, in order, rather than behind later ones.
        processWaiting();
    }
}

bool ZQSharedObject::applyRequests(ZQSharedObjectMessage& reader, ZQByteStream& answer, ZQByteStream& broadcast,
                                   ZQSharedObjectSyncList* changes, ZQSharedObjectClient* requester) {
    bool serverCopy = (reader.flags() & kZQSOServerCopy) != 0;
    // A requester without write access was answered when its message arrived; nothing of it applies.
    if (requester && !requester->canWrite(ZQString(reader.name().c_str())))
        return false;
    bool changed = false;
    for (uint8_t type = reader.first(); type != ZQSharedObjectMessage::kEnd; type = reader.next()) {
        switch (type) {
        case ZQSOEventRequestChange:
            changed |= data_->requestChange(reader, answer, broadcast, changes, serverCopy);
            break;
        case ZQSOEventRequestRemove:
            changed |= data_->requestRemove(reader, answer, broadcast, changes, serverCopy);
            break;
        case ZQSOEventRequestClear:
            changed |= data_->requestClear(reader, answer, broadcast, changes, serverCopy);
            break;
        default:
            break;
        }
    }
    return changed;
}

void ZQSharedObject::applyUpdate(ZQSharedObjectMessage& reader, const ZQSharedObjectClientPtr& requester) {
    ZQSharedObjectData& data = *data_;
    ZQByteStream answer;
    uint32_t answerEnd = writeMessageHeader(answer, reader.name(), reader.flags(), reader.reserved());
    ZQByteStream others;
    uint32_t othersEnd = writeMessageHeader(others, data.name(), data.flags(), 0);
    bool listening = hasListeners();
    ZQSharedObjectSyncList changes;
    if (applyRequests(reader, answer, others, listening ? &changes : nullptr, requester.get()))
        data.raiseVersion();
    if (answer.length() > answerEnd && requester.get()) {
        ZQMsgPtr message = buildSharedObjectMessage(answer, answerEnd, data.version());
        if (message.get())
            requester->sendMessage(message);
    }
    if (others.length() > othersEnd) {
        ZQMsgPtr message = buildSharedObjectMessage(others, othersEnd, data.version());
        broadcast(requester.get(), message, listening ? &changes : nullptr);
    }
}

void ZQSharedObject::processWaiting() {
    flushPending();
    // Taken out first: a request applied here may not queue behind itself.
    std::vector<Waiting> waiting;
    waiting.swap(waiting_);
    for (Waiting& entry : waiting) {
        try {
            ZQSharedObjectMessage reader(entry.message.get());
            ZQSharedObjectData::checkEvents(reader);
            applyUpdate(reader, entry.client);
        } catch (const ZQBreakConnection&) {
            // Checked when it arrived; a request that no longer reads is dropped rather than half applied.
        }
    }
}

void ZQSharedObject::dropWaiting(ZQSharedObjectClient* client) {
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [client](const Waiting& entry) { return entry.client.get() == client; }),
                   waiting_.end());
}
