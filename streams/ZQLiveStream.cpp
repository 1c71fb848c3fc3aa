#include "streams/ZQLiveStream.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQTime.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQAmfValue.h"
#include "streams/ZQNetStreamStatus.h"

namespace {

ZQString statusText(uint32_t id, const ZQString& insert) {
    return ZQEventMessage(ZQSeverityInfo, kStreamCategory, id, insert).getText();
}

int32_t nowSeconds() {
    return int32_t(ZQTime::now().seconds());
}

// A codec configuration has the key-frame type but is no picture.
bool isKeyFrame(const ZQMsgBuffer* m) {
    return videoFrameType(m) == kKeyFrame && !ZQCodecConfigHolder::isConfig(m);
}

// What a delivery pass keeps for later subscribers: a run of messages starts at each of them.
bool startsRun(const ZQMsgBuffer* m) {
    return m->type() == ZQMsgVideo ? videoFrameType(m) == kKeyFrame : ZQCodecConfigHolder::isConfig(m);
}

// Serialises the additions of chained subscribers in the whole process: the cycle check and the
// addition it allows must see the same chains, or two streams added to each other at once both pass.
// Taken before any stream's lock.
ZQLock& chainEditLock() {
    static ZQLock* lock = new ZQLock();
    return *lock;
}

} // namespace

ZQStreamSubscriber::ZQStreamSubscriber() : attachTime(nowSeconds()) {}

ZQLiveStream::ZQLiveStream(const ZQString& name, const ZQStreamHostPtr& owner) : name_(name), owner_(owner) {}

ZQLiveStream::~ZQLiveStream() = default;

bool ZQLiveStream::subscribe(const ZQStreamClientPtr& client, const ZQReceiveFilterPtr& filter, uint32_t streamId) {
    ZQLockGuard guard(lock_);
    deliverPendingLocked();
    if (!client || entriesOf_.count(client.get()))
        for (auto& entry : subscribers_)
            if (entry->client == client && entry->streamId == streamId)
                return true;
    ZQStreamSubscriberPtr entry(new ZQStreamSubscriber());
    entry->streamId = streamId;
    entry->client = client;
    entry->filter = filter;
    if (filter)
        filter->waitingForKeyFrame = 1;
    if (publisher_ && !publisher_->serverSide)
        entry->publisherClient = publisher_->client.get();
    subscribers_.push_back(entry);
    if (client)
        ++entriesOf_[client.get()];
    return true;
}

bool ZQLiveStream::resubscribe(const ZQStreamClientPtr& client, const ZQReceiveFilterPtr& filter, uint32_t streamId,
                               uint32_t seenUnpublishes) {
    ZQLockGuard guard(lock_);
    if (!subscribe(client, filter, streamId))
        return false;
    // Under the same lock as the subscription: an unpublish from now on reaches the entry itself.
    if (client && seenUnpublishes != unpublishes_) {
        client->sendStatus(int32_t(streamId), 0, statusText(ZQ_MSG_STREAM_UNPUBLISHED, name_),
                           ZQNetStreamStatus::code(ZQNetStreamStatus::kPlayUnpublishNotify), nullptr, -1);
        if (publisher_)
            client->sendStatus(int32_t(streamId), 0, statusText(ZQ_MSG_STREAM_PUBLISHED, name_),
                               ZQNetStreamStatus::code(ZQNetStreamStatus::kPlayPublishNotify), nullptr, -1);
    }
    return true;
}

bool ZQLiveStream::feeds(const ZQLiveStream* target, int depth) {
    if (this == target)
        return true;
    if (depth >= kMaxChainDepth)
        return true; // too deep to tell: refuse as if it were a cycle
    std::vector<ZQLiveStreamPtr> next;
    {
        ZQLockGuard guard(lock_);
        for (auto& entry : subscribers_)
            if (entry->chained)
                next.push_back(entry->chained);
    }
    for (auto& stream : next)
        if (stream->feeds(target, depth + 1))
            return true;
    return false;
}

bool ZQLiveStream::subscribeStream(const ZQLiveStreamPtr& chained, const ZQReceiveFilterPtr& filter,
                                   uint32_t streamId) {
    if (!chained)
        return false;
    ZQLockGuard chainGuard(chainEditLock());
    // A chain that leads back here would deliver every message around the loop for ever.
    if (chained->feeds(this, 0)) {
        ZQLogger::instance()->report(
            ZQEventMessage(ZQSeverityError, kStreamCategory, ZQ_MSG_ILLEGAL_SUBSCRIBER, chained->getName(), name_));
        return false;
    }
    ZQLockGuard guard(lock_);
    deliverPendingLocked();
    for (auto& entry : subscribers_)
        if (entry->chained && entry->chained->getName().equals(chained->getName()) && entry->streamId == streamId)
            return true;
    ZQStreamSubscriberPtr entry(new ZQStreamSubscriber());
    entry->streamId = streamId;
    entry->serverSide = 1;
    entry->chained = chained;
    entry->filter = filter;
    if (filter)
        filter->waitingForKeyFrame = 1;
    if (publisher_ && !publisher_->serverSide)
        entry->publisherClient = publisher_->client.get();
    subscribers_.push_back(entry);
    return true;
}

bool ZQLiveStream::unsubscribe(const ZQStreamClientPtr& client, uint32_t streamId, bool stopQueue, bool all,
                               uint32_t* unpublishes) {
    uint32_t removedId = 0;
    bool removed = false;
    {
        ZQLockGuard guard(lock_);
        deliverPendingLocked();
        if (unpublishes)
            *unpublishes = unpublishes_;
        auto count = client ? entriesOf_.find(client.get()) : entriesOf_.end();
        if (count != entriesOf_.end()) {
            for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
                if ((*it)->client == client && (all || (*it)->streamId == streamId)) {
                    removedId = (*it)->streamId;
                    subscribers_.erase(it);
                    if (--count->second == 0)
                        entriesOf_.erase(count);
                    removed = true;
                    break;
                }
            }
        }
    }
    if (removed && stopQueue && client)
        client->stopStream(removedId);
    return removed;
}

bool ZQLiveStream::unsubscribeStream(const ZQLiveStreamPtr& chained, uint32_t streamId, bool all) {
    if (!chained)
        return false;
    ZQLockGuard guard(lock_);
    deliverPendingLocked();
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        if ((*it)->chained && (*it)->chained->getName().equals(chained->getName()) &&
            (all || (*it)->streamId == streamId)) {
            subscribers_.erase(it);
            return true;
        }
    }
    return false;
}

void ZQLiveStream::toPublisherLocked(int32_t transactionId, const ZQString& description, const char* code) {
    if (publisher_ && publisher_->client)
        publisher_->client->sendStatus(int32_t(publisher_->streamId), transactionId, description, code, nullptr, -1);
    else
        broadcast("status", description, code, nullptr, -1);
}

void ZQLiveStream::notifySubscribersLocked(const ZQString& description, const char* code) {
    for (auto& entry : subscribers_) {
        if (entry->client)
            entry->client->sendStatus(int32_t(entry->streamId), 0, description, code, nullptr, -1);
        else if (entry->chained)
            entry->chained->sendStatus(description, code, nullptr, -1);
    }
}

bool ZQLiveStream::publish(const ZQStreamClientPtr& client, uint32_t streamId, int32_t transactionId,
                           const ZQReceiveFilterPtr& filter) {
    ZQLockGuard guard(lock_);
    deliverPendingLocked();
    if (client && publisher_) {
        if (transactionId >= 0)
            client->sendError(int32_t(streamId), transactionId, statusText(ZQ_MSG_FAILED_PUBLISH, name_),
                              ZQNetStreamStatus::code(ZQNetStreamStatus::kPublishBadName), nullptr, -1);
        return false;
    }
    if (!client && publisher_ && publisher_->serverSide) {
        sendError(statusText(ZQ_MSG_FAILED_PUBLISH, name_), ZQNetStreamStatus::code(ZQNetStreamStatus::kPublishBadName),
                  nullptr, -1);
        return false;
    }
    ZQStreamSubscriberPtr entry(new ZQStreamSubscriber());
    entry->streamId = streamId;
    entry->client = client;
    entry->serverSide = client ? 0 : 1;
    entry->filter = filter;
    entry->publisherClient = client.get();
    publisher_ = entry;
    lastActivity_ = currentTickMs();
    for (auto& sub : subscribers_) {
        sub->publisherClient = client.get();
        // A new publisher's clock starts anew: rebase so the players' time goes on from where it was.
        if (sub->based) {
            sub->carriedOffset = sub->lastOffset;
            sub->based = 0;
        }
    }
    notifySubscribersLocked(statusText(ZQ_MSG_STREAM_PUBLISHED, name_),
                            ZQNetStreamStatus::code(ZQNetStreamStatus::kPlayPublishNotify));
    ZQString publishing = statusText(ZQ_MSG_PUBLISHING, name_);
    const char* code = ZQNetStreamStatus::code(ZQNetStreamStatus::kPublishStart);
    if (client) {
        if (transactionId >= 0)
            client->sendStatus(int32_t(streamId), transactionId, publishing, code, nullptr, -1);
    } else {
        sendStatus(publishing, code, nullptr, -1);
    }
    return true;
}

bool ZQLiveStream::unpublish(const ZQStreamClientPtr& client, int32_t transactionId) {
    ZQLockGuard guard(lock_);
    deliverPendingLocked();
    if (!publisher_) {
        lastActivity_ = 0;
        return false;
    }
    bool accepted = (publisher_->serverSide && !client) || (!publisher_->serverSide && publisher_->client == client);
    if (!accepted)
        return true;
    lastActivity_ = 0;
    clearPublisherClient(client);
    if (recording_ && recording_->isRecording()) {
        recording_->flush();
        setRecording(nullptr, false);
    }
    ++unpublishes_;
    // The next publisher may code differently; its own configuration comes with its first messages.
    configs_.clear();
    ZQString text = statusText(ZQ_MSG_STREAM_UNPUBLISHED, name_);
    notifySubscribersLocked(text, ZQNetStreamStatus::code(ZQNetStreamStatus::kPlayUnpublishNotify));
    const char* code = ZQNetStreamStatus::code(ZQNetStreamStatus::kUnpublishSuccess);
    if (client && transactionId >= 0)
        client->sendStatus(int32_t(publisher_->streamId), transactionId, text, code, nullptr, -1);
    else if (publisher_->serverSide)
        sendStatus(text, code, nullptr, -1);
    publisher_ = nullptr;
    return true;
}

bool ZQLiveStream::isPublished() {
    ZQLockGuard guard(lock_);
    return bool(publisher_);
}

bool ZQLiveStream::isPublishedByServer() {
    ZQLockGuard guard(lock_);
    return publisher_ && publisher_->serverSide;
}

void ZQLiveStream::resetPublisherBase() {
    ZQLockGuard guard(lock_);
    deliverPendingLocked();
    if (publisher_) {
        publisher_->based = 0;
        publisher_->timestampBase = 0;
    }
}

ZQStreamSubscriberPtr ZQLiveStream::getPublisher() {
    ZQLockGuard guard(lock_);
    return publisher_;
}

bool ZQLiveStream::deliverMessage(const ZQStreamClientPtr& sender, const ZQMsgPtr& message, int64_t recordTimestamp) {
    if (!message)
        return true;
    ZQLockGuard guard(lock_);
    lastActivity_ = currentTickMs();
    uint8_t type = message->type();
    bool media = type == ZQMsgAudio || type == ZQMsgVideo;
    bool serverPublisher = publisher_ && publisher_->serverSide;
    // Only the publisher's own messages (or the server's) go into the file.
    if (recording_ && (!sender || serverPublisher || (publisher_ && publisher_->client == sender))) {
        ZQRecordedStreamPtr recording = recording_;
        uint32_t before = recording->recordedCount();
        if (recording->add(message, recordTimestamp)) {
            if (before == 0)
                toPublisherLocked(0, statusText(ZQ_MSG_RECORDING, name_),
                                  ZQNetStreamStatus::code(ZQNetStreamStatus::kRecordStart));
        } else {
            // A failed write has already stopped the recording and logged why. The publisher hears that its
            // recording failed (an error, not only the stop that follows), so that it can tell a full disk from
            // a stop it asked for.
            ZQString text = statusText(ZQ_MSG_FAILED_RECORD, name_);
            const char* code = ZQNetStreamStatus::code(ZQNetStreamStatus::kRecordNoAccess);
            if (publisher_ && publisher_->client)
                publisher_->client->sendError(int32_t(publisher_->streamId), 0, text, code, nullptr, -1);
            else
                sendError(text, code, nullptr, -1);
            if (recording->isRecording())
                recording->flush();
            setRecording(nullptr, false);
        }
    }
    if (media && !subscribers_.empty() && pending_.size() < kMaxPending) {
        if (!deliveryPosted_ && owner_) {
            addRef(); // the posted call's
            deliveryPosted_ =
                owner_->postMediaDelivery(&ZQLiveStream::onDeliveryDue, reinterpret_cast<uintptr_t>(this));
            if (!deliveryPosted_)
                release();
        }
        if (deliveryPosted_) {
            pending_.push_back(PendingMessage{message, sender.get(), uint8_t(serverPublisher)});
            return true;
        }
    }
    deliverPendingLocked();
    deliverNowLocked(sender.get(), serverPublisher, message);
    return true;
}

void ZQLiveStream::deliverNowLocked(const ZQStreamClient* sender, bool serverPublisher, const ZQMsgPtr& message) {
    uint8_t type = message->type();
    bool media = type == ZQMsgAudio || type == ZQMsgVideo;
    // A configuration goes to no one now: each subscriber is sent it ahead of its next frame of that kind.
    if (media && startsRun(message.get()) && holdForLocked(message, sender, serverPublisher))
        return;
    // Nothing that delivery calls changes this list: chains never lead back here, and clients do not call
    // back into their streams while queuing.
    for (auto& entry : subscribers_)
        if (passes(*entry, sender, media, serverPublisher))
            deliverToLocked(*entry, message);
}

// One subscriber's plain queuings of a delivery pass, handed to its client in one call: one lock, one
// queue look-up and one flush request for the lot instead of one each.
class ZQLiveStream::MediaRun {
public:
    MediaRun(ZQStreamSubscriber& entry, ZQKeyFrameHolder* holder) : entry_(entry), holder_(holder) {}
    ~MediaRun() { flush(); }
    MediaRun(const MediaRun&) = delete;
    MediaRun& operator=(const MediaRun&) = delete;

    // message must outlive the run.
    void add(const ZQMsgPtr& message, int64_t timestamp) {
        if (count_ == kSize)
            flush();
        items_[count_++] = ZQTimedMessage{&message, timestamp};
    }
    // Sends what was gathered; anything else the subscriber is sent must come after it.
    void flush() {
        if (count_ && entry_.client)
            entry_.client->sendMedia(items_, count_, int32_t(entry_.streamId), holder_);
        count_ = 0;
    }

private:
    static constexpr size_t kSize = 64;
    ZQStreamSubscriber& entry_;
    ZQKeyFrameHolder* holder_;
    ZQTimedMessage items_[kSize];
    size_t count_ = 0;
};

void ZQLiveStream::deliverPendingLocked() {
    if (pending_.empty())
        return;
    std::vector<PendingMessage> batch;
    batch.swap(pending_);
    // Subscriber by subscriber over runs that start at a key frame or a codec configuration, so that what
    // the stream holds when each delivery runs is what it would have held message by message.
    size_t begin = 0;
    while (begin < batch.size()) {
        size_t end = begin + 1;
        while (end < batch.size() && !startsRun(batch[end].message.get()))
            ++end;
        const PendingMessage& first = batch[begin];
        size_t from = begin;
        if (startsRun(first.message.get()) && holdForLocked(first.message, first.sender, first.serverPublisher != 0))
            from = begin + 1;
        for (auto& entry : subscribers_) {
            MediaRun run(*entry, keyFrames_.get());
            for (size_t i = from; i < end; ++i)
                if (passes(*entry, batch[i].sender, true, batch[i].serverPublisher != 0))
                    deliverToLocked(*entry, batch[i].message, &run);
        }
        begin = end;
    }
}

void ZQLiveStream::onDeliveryDue(uintptr_t stream, uintptr_t) {
    auto* self = reinterpret_cast<ZQLiveStream*>(stream);
    {
        ZQLockGuard guard(self->lock_);
        self->deliveryPosted_ = false;
        self->deliverPendingLocked();
    }
    self->release(); // the posted call's reference
}

bool ZQLiveStream::holdForLocked(const ZQMsgPtr& message, const ZQStreamClient* sender, bool serverPublisher) {
    if (ZQCodecConfigHolder::isConfig(message.get())) {
        // Only the publisher's: what another client sends on the stream reaches nobody, and its
        // configuration must not stand for the publisher's either.
        if (!sender || serverPublisher || (publisher_ && publisher_->client.get() == sender))
            configs_.store(message);
        return true;
    }
    if (!isKeyFrame(message.get()))
        return false;
    if (!keyFrames_)
        keyFrames_ = std::make_unique<ZQKeyFrameHolder>();
    keyFrames_->store(message.get());
    return false;
}

void ZQLiveStream::sendConfigAheadLocked(ZQStreamSubscriber& entry, uint8_t type, int64_t timestamp, MediaRun* run) {
    uint8_t kind = ZQCodecConfigHolder::kindOfType(type);
    if (kind == ZQCodecConfigHolder::kNone)
        return;
    uint32_t generation = configs_.generation(kind);
    if (entry.configSent[kind] == generation)
        return;
    entry.configSent[kind] = generation;
    const ZQMsgPtr& config = configs_.message(kind);
    if (!config)
        return;
    if (entry.client) {
        if (run)
            run->add(config, timestamp);
        else
            entry.client->sendMessage(config, int32_t(entry.streamId), timestamp, nullptr);
    } else if (entry.chained) {
        ZQMsgPtr copy = ZQMsgPtr::adopt(cloneMsgBuffer(config.get()));
        if (!copy)
            return;
        copy->setTimestamp(uint32_t(timestamp));
        entry.chained->deliverMessage(nullptr, copy, -1);
    }
}

void ZQLiveStream::deliverToLocked(ZQStreamSubscriber& entry, const ZQMsgPtr& m, MediaRun* run) {
    // The entry holds the filter while the stream's lock is held; no count of our own is needed.
    const ZQReceiveFilterPtr& filter = entry.filter;
    if (!filter)
        return;
    uint32_t t = m->timestamp();
    uint32_t offset = 0;
    if (!entry.based) {
        entry.based = 1;
        entry.timestampBase = t;
    } else if (t > entry.timestampBase) {
        offset = t - entry.timestampBase;
    }
    offset += entry.carriedOffset;
    entry.lastOffset = offset;
    int64_t ts = int64_t(uint32_t(filter->timestampBase.load()) + offset);

    uint8_t type = m->type();
    if (type == ZQMsgVideo && filter->waitingForKeyFrame) {
        if (!isKeyFrame(m.get())) {
            // A late joiner gets the newest key frame at once rather than a blank picture until the next.
            if (entry.client && !entry.heldKeySent && keyFrames_ && keyFrames_->frame() &&
                !filter->hasFlag(ZQReceiveFilter::kHeld | ZQReceiveFilter::kVideoOff)) {
                entry.heldKeySent = 1;
                // The held frame itself: the holder never changes it, and a newer frame replaces it.
                ZQMsgPtr held(keyFrames_->frame());
                if (run)
                    run->flush();
                sendConfigAheadLocked(entry, ZQMsgVideo, ts, nullptr);
                entry.client->sendMessage(held, int32_t(entry.streamId), ts, nullptr);
            }
            return;
        }
        filter->waitingForKeyFrame = 0;
    }
    if (entry.client) {
        if ((type == ZQMsgAudio || type == ZQMsgVideo) && filter->hasFlag(ZQReceiveFilter::kHeld))
            return;
        if (type == ZQMsgVideo && filter->hasFlag(ZQReceiveFilter::kVideoOff))
            return;
        if (type == ZQMsgAudio && filter->hasFlag(ZQReceiveFilter::kAudioOff))
            return;
        if (type == ZQMsgVideo && filter->hasFlag(ZQReceiveFilter::kFrameRateLimit)) {
            ZQMsgPtr next(nullptr);
            if (run)
                run->flush();
            if (filter->addVideo(currentTickMs(), m) && filter->nextVideo(next)) {
                sendConfigAheadLocked(entry, ZQMsgVideo, ts, nullptr);
                entry.client->sendMessage(next, int32_t(entry.streamId), ts, keyFrames_.get());
            }
            return;
        }
        sendConfigAheadLocked(entry, type, ts, run);
        if (run)
            run->add(m, ts);
        else
            entry.client->sendMessage(m, int32_t(entry.streamId), ts, keyFrames_.get());
        return;
    }
    if (entry.chained) {
        ZQMsgPtr copy = ZQMsgPtr::adopt(cloneMsgBuffer(m.get()));
        if (!copy)
            return;
        sendConfigAheadLocked(entry, type, ts, nullptr);
        copy->setTimestamp(uint32_t(ts));
        entry.chained->deliverMessage(nullptr, copy, -1);
    }
}

void ZQLiveStream::sendStreamDry() {
    ZQLockGuard guard(lock_);
    deliverPendingLocked();
    for (auto& entry : subscribers_)
        if (entry->client)
            entry->client->sendStreamDry(entry->streamId);
}

void ZQLiveStream::setPublisherClient(const ZQStreamClientPtr& client) {
    ZQLockGuard guard(lock_);
    deliverPendingLocked();
    for (auto& entry : subscribers_)
        entry->publisherClient = client.get();
}

void ZQLiveStream::setRecording(const ZQRecordedStreamPtr& recording, bool quiet) {
    ZQLockGuard guard(lock_);
    if (!recording && recording_ && !quiet)
        toPublisherLocked(0, statusText(ZQ_MSG_STOPPED_RECORDING, name_),
                          ZQNetStreamStatus::code(ZQNetStreamStatus::kRecordStop));
    recording_ = recording;
}

ZQRecordedStreamPtr ZQLiveStream::getRecording() {
    ZQLockGuard guard(lock_);
    return recording_;
}

bool ZQLiveStream::stopRecording(bool quiet) {
    ZQLockGuard guard(lock_);
    if (recording_ && recording_->isRecording()) {
        recording_->flush();
        setRecording(nullptr, quiet);
    }
    return true;
}

void ZQLiveStream::clearPublisherClient(const ZQStreamClientPtr& client) {
    ZQLockGuard guard(lock_);
    deliverPendingLocked();
    for (auto& entry : subscribers_)
        if (entry->publisherClient == client.get())
            entry->publisherClient = nullptr;
}

bool ZQLiveStream::isIdle() {
    ZQLockGuard guard(lock_);
    if (lastActivity_ == 0)
        return false;
    int32_t silent = tickDifference(currentTickMs(), lastActivity_);
    return silent > 0 && uint32_t(silent) > idleLimit_;
}

void ZQLiveStream::warnIdle(int kind) {
    ZQLockGuard guard(lock_);
    if (kind != 1 || !publisher_ || !publisher_->client)
        return;
    ZQString text = ZQEventMessage(ZQSeverityWarning, kStreamCategory, ZQ_MSG_STREAM_IDLING, name_,
                                   ZQString::fromUnsigned(idleLimit_ / 1000))
                        .getText();
    publisher_->client->sendStatus(int32_t(publisher_->streamId), 0, text,
                                   ZQNetStreamStatus::code(ZQNetStreamStatus::kPublishIdle), nullptr, -1);
    publisher_->client->ping(idleLimit_, true);
}

bool ZQLiveStream::hasSubscribers() {
    ZQLockGuard guard(lock_);
    return !subscribers_.empty();
}

size_t ZQLiveStream::subscriberCount() {
    ZQLockGuard guard(lock_);
    return subscribers_.size();
}

ZQMsgPtr ZQLiveStream::newestKeyFrame() {
    ZQLockGuard guard(lock_);
    deliverPendingLocked();
    if (!keyFrames_ || !keyFrames_->frame())
        return ZQMsgPtr(nullptr);
    return ZQMsgPtr(keyFrames_->frame());
}

ZQMsgPtr ZQLiveStream::codecConfig(uint8_t kind) {
    ZQLockGuard guard(lock_);
    deliverPendingLocked();
    if (kind >= ZQCodecConfigHolder::kKinds)
        return ZQMsgPtr(nullptr);
    return configs_.message(kind);
}

void ZQLiveStream::getStats(ZQAmfObject& object) {
    ZQLockGuard guard(lock_);
    if (!publisher_)
        return;
    ZQAmfValue client;
    client.setNumber(publisher_->client ? double(publisher_->client->clientId()) : 0.0);
    object.append("client", client);
    object.append("publish_time", ZQAmfValue(ZQTime(double(publisher_->attachTime))));
}

bool ZQLiveStream::getPublishStats(ZQAmfObject& object) {
    ZQLockGuard guard(lock_);
    ZQAmfValue name;
    name.setWideString(name_.c_str());
    object.append("name", name);
    if (publisher_) {
        object.append("time", ZQAmfValue(ZQTime(double(publisher_->attachTime))));
        return true;
    }
    ZQAmfValue now;
    now.setNumber(ZQTime::now().seconds());
    object.append("time", now);
    return false;
}

void ZQLiveStream::getSubscriberStats(ZQAmfObject& object, uint32_t streamId) {
    ZQLockGuard guard(lock_);
    for (auto& entry : subscribers_) {
        if (entry->streamId != streamId)
            continue;
        ZQAmfValue name;
        name.setWideString(name_.c_str());
        object.append("name", name);
        object.append("time", ZQAmfValue(ZQTime(double(entry->attachTime))));
    }
}

void ZQLiveStream::forEachSubscriber(const std::function<void(const ZQStreamSubscriberPtr&)>& visitor) {
    ZQLockGuard guard(lock_);
    for (auto& entry : subscribers_)
        visitor(entry);
}

void ZQLiveStream::broadcast(const char* level, const ZQString& description, const char* code, const char* details,
                             int64_t timestamp) {
    ZQLockGuard guard(lock_);
    deliverPendingLocked();
    if (!scriptStream_ || !owner_)
        return;
    ZQAmfCommand command;
    command.setName("onStatus");
    command.setStatus(level, code, description.toUtf8().c_str(), details);
    ZQMsgPtr message = command.toMessage();
    if (!message)
        return;
    if (timestamp >= 0)
        message->setTimestamp(uint32_t(timestamp));
    owner_->postStreamStatus(this, message);
}

void ZQLiveStream::sendStatus(const ZQString& description, const char* code, const char* details, int64_t timestamp) {
    broadcast("status", description, code, details, timestamp);
}

void ZQLiveStream::sendError(const ZQString& description, const char* code, const char* details, int64_t timestamp) {
    broadcast("error", description, code, details, timestamp);
}

void ZQLiveStream::sendEmptyAudio(int64_t timestamp) {
    ZQMsgPtr message = ZQMsgPtr::adopt(newMsgBuffer());
    message->setType(ZQMsgAudio);
    message->setTimestamp(uint32_t(timestamp < 0 ? 0 : timestamp));
    deliverMessage(nullptr, message, -1);
}

void ZQLiveStream::setScriptStream(void* wrapper) {
    ZQLockGuard guard(lock_);
    scriptStream_ = wrapper;
}

void* ZQLiveStream::getScriptStream() {
    ZQLockGuard guard(lock_);
    return scriptStream_;
}
