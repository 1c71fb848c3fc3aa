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
        // The owner decides on a proxy's changes; until its use success came they wait here.
        if (!remote_ || !remote_->synced)
            return;
        ZQMsgPtr message = buildSharedObjectMessage(out, headerEnd, data.version());
        if (!message.get())
            return;
        forwardToOwner(ZQSharedObjectClientPtr(), message, 0, false);
    }
    pending_ = std::make_unique<ZQByteStream>();
}

bool ZQSharedObject::queueWaiting(const ZQMsgPtr& message, const ZQSharedObjectClientPtr& client) {
    size_t mine = 0;
    for (const Waiting& w : waiting_)
        if (w.client.get() == client.get())
            ++mine;
    if (mine >= kMaxWaitingPerClient)
        return false;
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
            ZQString text = ZQEventMessage(ZQSeverityWarning, ZQ_CAT_STORAGE, ZQ_MSG_POTENTIAL_SHARED_OBJECT_DEADLOCK,
                                           data.wideName(), ZQString::fromInt(held / 1000))
                                .getText();
            ZQLogger::instance()->write(logName, text, ZQSeverityWarning);
        }
        return;
    }
    if (held > timeout) {
        ZQString text =
            ZQEventMessage(ZQSeverityError, ZQ_CAT_STORAGE, ZQ_MSG_SHARED_OBJECT_LOCK_RESET, data.wideName()).getText();
        ZQLogger::instance()->write(logName, text, ZQSeverityWarning);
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

// ---- proxy copies ----

void ZQSharedObject::sendToOwner(uint8_t eventType, uint32_t version, uint32_t flags) {
    ZQByteStream out;
    uint32_t end = writeMessageHeader(out, data_->name(), flags, 0);
    writeEmptyEvent(out, eventType);
    ZQMsgPtr message = buildSharedObjectMessage(out, end, version);
    if (message.get() && remote_)
        outbox_.push_back(Outgoing{remote_->channel, message});
}

void ZQSharedObject::sendOutbox() {
    std::vector<Outgoing> out;
    if (!data_)
        return;
    {
        ZQLockGuard guard(data_->mutex());
        out.swap(outbox_);
    }
    for (Outgoing& entry : out)
        entry.channel->send(entry.message);
}

void ZQSharedObject::resetLocal() {
    ZQSharedObjectData& data = *data_;
    ZQSharedObjectSyncList changes;
    data.clearAll(nullptr, nullptr, &changes);
    ZQByteStream out;
    uint32_t end = writeMessageHeader(out, data.name(), data.flags() & ~kZQSOServerCopy, 0);
    writeEmptyEvent(out, ZQSOEventClear);
    broadcast(nullptr, buildSharedObjectMessage(out, end, 0), &changes);
}

ZQSharedObjectOwnerChannelPtr ZQSharedObject::linkChannel() {
    if (!data_)
        return ZQSharedObjectOwnerChannelPtr();
    ZQLockGuard guard(data_->mutex());
    return remote_ ? remote_->channel : ZQSharedObjectOwnerChannelPtr();
}

void ZQSharedObject::connectRemote(const ZQSharedObjectOwnerChannelPtr& channel, const LinkState& oldLink) {
    if (!data_ || !channel.get())
        return;
    ZQSharedObjectData& data = *data_;
    uint32_t version = data.version();
    bool wasProxy = data.isServerCopy();
    bool reset = false;
    if (remote_) {
        bool known = remote_->channel->identity() == oldLink.identity;
        if (known && oldLink.sameUri && oldLink.connected && !remote_->lost)
            return;
        if (known && oldLink.connected)
            sendToOwner(ZQSOEventRelease, version, data.flags());
        remote_.reset();
        resetLocal();
        reset = true;
    }
    remote_ = std::make_unique<ZQSharedObjectRemote>(channel);
    if (!wasProxy) {
        // Marked first, so that clearing the copy leaves a local file of the same name alone.
        data.setServerCopy(true);
        resetLocal();
        reset = true;
    }
    // A cleared copy holds nothing: it asks for the whole object rather than for the changes since a
    // version whose slots it no longer has.
    if (reset)
        data.setVersion(0);
    sendToOwner(ZQSOEventUse, data.version(), data.flags() | kZQSOServerCopy);
}

void ZQSharedObject::releaseRemote(const ZQSharedObjectOwnerChannelPtr& channel) {
    if (!data_ || !channel.get())
        return;
    if (remote_ && remote_->channel->identity() != channel->identity())
        return;
    uint32_t flags = data_->flags();
    ZQSharedObjectOwnerChannelPtr keep = channel;
    if (remote_) {
        remote_.reset();
        resetLocal();
        data_->setServerCopy(false);
    }
    ZQByteStream out;
    uint32_t end = writeMessageHeader(out, data_->name(), flags, 0);
    writeEmptyEvent(out, ZQSOEventRelease);
    ZQMsgPtr message = buildSharedObjectMessage(out, end, data_->version());
    if (message.get())
        outbox_.push_back(Outgoing{keep, message});
}

bool ZQSharedObject::waitForSync(const ZQSharedObjectClientPtr& client, const ZQMsgPtr& useMessage) {
    if (!remote_ || remote_->synced)
        return true;
    if (remote_->waitingUses.size() < ZQSharedObjectRemote::kMaxWaiting)
        remote_->waitingUses.push_back(ZQSharedObjectRemote::Waiting{client, useMessage});
    return false;
}

bool ZQSharedObject::canAnswerLocally(ZQSharedObjectClient* client, ZQSharedObjectMessage& reader) {
    ZQString wide(reader.name().c_str());
    for (uint8_t type = reader.first(); type != ZQSharedObjectMessage::kEnd; type = reader.next()) {
        switch (type) {
        case ZQSOEventRelease:
            // Done locally either way: only the requests go to the owner.
            break;
        case ZQSOEventRequestClear:
            if (client && !client->canWrite(wide))
                return true;
            return false;
        case ZQSOEventRequestChange:
        case ZQSOEventRequestRemove: {
            if (client && !client->canWrite(wide))
                return true;
            ZQMBString name;
            reader.eventName(name);
            auto slot = data_->slots().find(name);
            if (slot == data_->slots().end() || reader.version() >= slot->second.version)
                return false;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

bool ZQSharedObject::forwardToOwner(const ZQSharedObjectClientPtr& client, const ZQMsgPtr& message, uint32_t reserved,
                                    bool serverCopy) {
    if (!remote_ || !message.get() || message->length() < ZQSharedObjectMessage::kHeaderFixed)
        return false;
    if (!remote_->synced) {
        if (!client.get() || remote_->waitingRequests.size() >= ZQSharedObjectRemote::kMaxWaiting)
            return false;
        remote_->waitingRequests.push_back(ZQSharedObjectRemote::Waiting{client, message});
        return true;
    }
    uint32_t flags = data_->flags() | kZQSOServerCopy;
    uint32_t number = 0;
    if (client.get()) {
        if (remote_->requests.size() >= ZQSharedObjectRemote::kMaxRequests)
            return false;
        number = remote_->nextRequest++;
        if (number == 0)
            number = remote_->nextRequest++;
        remote_->requests[number] = ZQSharedObjectRemote::Request{client, reserved, serverCopy};
    }
    ZQSharedObjectMessage::setFlags(message->data(), flags, number);
    outbox_.push_back(Outgoing{remote_->channel, message});
    return true;
}

bool ZQSharedObject::isLinkedOver(const void* identity) const {
    return remote_ && identity && remote_->channel->identity() == identity;
}

void ZQSharedObject::dropRemoteRequests(ZQSharedObjectClient* client) {
    if (!remote_)
        return;
    for (auto it = remote_->requests.begin(); it != remote_->requests.end();)
        it = it->second.client.get() == client ? remote_->requests.erase(it) : std::next(it);
    for (auto* list : {&remote_->waitingUses, &remote_->waitingRequests})
        list->erase(
            std::remove_if(list->begin(), list->end(),
                           [client](const ZQSharedObjectRemote::Waiting& w) { return w.client.get() == client; }),
            list->end());
}

ZQSharedObjectClientPtr ZQSharedObject::findRequest(uint32_t number, uint32_t& flags, uint32_t& reserved,
                                                    bool& serverCopy) {
    // The proxy's own mark is not the requester's: only a requester that is itself a server copy gets it.
    flags = data_->flags() & ~kZQSOServerCopy;
    reserved = 0;
    serverCopy = false;
    if (number == 0 || !remote_)
        return ZQSharedObjectClientPtr();
    auto it = remote_->requests.find(number);
    if (it == remote_->requests.end())
        return ZQSharedObjectClientPtr();
    ZQSharedObjectClientPtr client = it->second.client;
    reserved = it->second.reserved;
    serverCopy = it->second.serverCopy;
    if (serverCopy)
        flags |= kZQSOServerCopy;
    remote_->requests.erase(it);
    return client;
}

void ZQSharedObject::applyRemote(ZQSharedObjectMessage& reader, const ZQMsgPtr& message) {
    uint32_t flags, reserved;
    bool serverCopy;
    ZQSharedObjectClientPtr requester = findRequest(reader.reserved(), flags, reserved, serverCopy);
    ++msgIn;
    switch (reader.first()) {
    case ZQSOEventSend:
        broadcastSend(nullptr, message, reader.version());
        break;
    case ZQSOEventUseSuccess:
        applyUseSuccess(reader);
        break;
    case ZQSOEventStatus:
        applyStatus(reader, message);
        break;
    default:
        applyOwnerUpdates(reader, requester, flags, reserved, serverCopy);
        break;
    }
}

void ZQSharedObject::applyUseSuccess(ZQSharedObjectMessage& reader) {
    if (!remote_ || remote_->synced)
        return;
    remote_->synced = true;
    ZQSharedObjectData& data = *data_;
    data.setVersion(reader.version());
    ZQSharedObjectSyncList changes;
    for (uint8_t type = reader.first(); type != ZQSharedObjectMessage::kEnd; type = reader.next()) {
        switch (type) {
        case ZQSOEventChange:
            data.applyChange(reader, nullptr, nullptr, &changes);
            break;
        case ZQSOEventClear:
            data.clearAll(nullptr, nullptr, &changes);
            break;
        case ZQSOEventRemove:
            data.applyRemove(reader, nullptr, nullptr, &changes);
            break;
        case ZQSOEventSlotVersion:
            data.applySlotVersion(reader, nullptr, false);
            break;
        default:
            break;
        }
    }
    broadcast(nullptr, ZQMsgPtr(nullptr), &changes);
    answerWaitingUses();
    // What waited for the sync goes to the owner now: the clients' requests, then the script's changes.
    std::vector<ZQSharedObjectRemote::Waiting> requests;
    requests.swap(remote_->waitingRequests);
    for (ZQSharedObjectRemote::Waiting& entry : requests) {
        ZQSharedObjectMessage waiting(entry.message.get());
        forwardToOwner(entry.client, entry.message, waiting.reserved(), (waiting.flags() & kZQSOServerCopy) != 0);
    }
    flushPending();
}

void ZQSharedObject::answerWaitingUses() {
    std::vector<ZQSharedObjectRemote::Waiting> uses;
    uses.swap(remote_->waitingUses);
    for (ZQSharedObjectRemote::Waiting& entry : uses) {
        ZQSharedObjectMessage request(entry.message.get());
        request.first();
        ZQByteStream out;
        uint32_t end = writeMessageHeader(out, request.name(), request.flags(), request.reserved());
        data_->writeUseAnswer(request, out, (request.flags() & kZQSOServerCopy) != 0);
        ZQMsgPtr answer = buildSharedObjectMessage(out, end, data_->version());
        if (answer.get() && entry.client.get())
            entry.client->sendMessage(answer);
        ++msgIn;
    }
}

void ZQSharedObject::applyStatus(ZQSharedObjectMessage& reader, const ZQMsgPtr& message) {
    ZQSharedObjectSyncList changes(ZQSharedObjectSyncList::kStatus);
    for (uint8_t type = reader.first(); type != ZQSharedObjectMessage::kEnd; type = reader.next())
        if (type == ZQSOEventStatus)
            changes.addStatus(reader.eventPayload(), reader.eventPayloadSize());
    // The owner refused the use: the uses that waited for it get this status as subscribers.
    if (remote_ && !remote_->synced)
        remote_->waitingUses.clear();
    broadcast(nullptr, message, &changes);
}

void ZQSharedObject::applyOwnerUpdates(ZQSharedObjectMessage& reader, const ZQSharedObjectClientPtr& requester,
                                       uint32_t flags, uint32_t reserved, bool serverCopy) {
    if (!remote_ || !remote_->synced)
        return;
    ZQSharedObjectData& data = *data_;
    ZQByteStream answer;
    uint32_t answerEnd = writeMessageHeader(answer, reader.name(), flags, reserved);
    ZQByteStream others;
    uint32_t othersEnd = writeMessageHeader(others, reader.name(), reader.flags() & ~kZQSOServerCopy, 0);
    ZQSharedObjectSyncList changes;
    data.setVersion(reader.version());
    ZQByteStream* toRequester = requester.get() ? &answer : nullptr;
    for (uint8_t type = reader.first(); type != ZQSharedObjectMessage::kEnd; type = reader.next()) {
        switch (type) {
        case ZQSOEventChange:
            data.applyChange(reader, toRequester, &others, &changes);
            break;
        case ZQSOEventClear:
            data.clearAll(toRequester, &others, &changes);
            break;
        case ZQSOEventRemove:
            data.applyRemove(reader, toRequester, &others, &changes);
            break;
        case ZQSOEventSlotVersion:
            data.applySlotVersion(reader, toRequester, serverCopy);
            break;
        case ZQSOEventChangeAccepted:
            data.applyChangeAccepted(reader, toRequester, serverCopy, &others, &changes);
            break;
        default:
            break;
        }
    }
    if (requester.get() && answer.length() > answerEnd) {
        ZQMsgPtr message = buildSharedObjectMessage(answer, answerEnd, data.version());
        if (message.get())
            requester->sendMessage(message);
    }
    if (others.length() > othersEnd) {
        ZQMsgPtr message = buildSharedObjectMessage(others, othersEnd, data.version());
        broadcast(requester.get(), message, &changes);
    } else {
        broadcast(nullptr, ZQMsgPtr(nullptr), &changes);
    }
}

bool ZQSharedObject::ownerLost(const void* identity) {
    if (!isLinkedOver(identity))
        return false;
    remote_->synced = false;
    remote_->lost = true;
    remote_->requests.clear();
    remote_->waitingRequests.clear();
    ZQByteStream out;
    uint32_t end = writeMessageHeader(out, data_->name(), data_->flags() & ~kZQSOServerCopy, 0);
    writeStatusEvent(out, "SharedObject.UnknownError", "error");
    ZQMsgPtr message = buildSharedObjectMessage(out, end, 0);
    if (!message.get())
        return true;
    ZQSharedObjectMessage reader(message.get());
    applyStatus(reader, message);
    return true;
}
