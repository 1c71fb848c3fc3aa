#include "streams/ZQNetStream.h"

#include <algorithm>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQTime.h"
#include "net/ZQAmfValue.h"
#include "streams/ZQNetStreamStatus.h"
#include "streams/ZQStreamManager.h"

namespace {

ZQString text(uint32_t id, const ZQString& insert) {
    return ZQEventMessage(ZQSeverityInfo, kStreamCategory, id, insert).getText();
}

ZQString text(uint32_t id, const ZQString& first, const ZQString& second) {
    return ZQEventMessage(ZQSeverityInfo, kStreamCategory, id, first, second).getText();
}

const char* code(int number) {
    return ZQNetStreamStatus::code(number);
}

} // namespace

ZQNetStreamTimerTask::ZQNetStreamTimerTask(const ZQNetStreamPtr& stream, uint32_t generation)
    : stream_(stream), generation_(generation) {
    stream_->endTimerPending_ = 1;
}

ZQNetStreamTimerTask::~ZQNetStreamTimerTask() {
    stream_->endTimerPending_ = 0;
    stream_->wake_.signal();
}

void ZQNetStreamTimerTask::run() {
    stream_->endPlayItem(stream_->getStreamId(), generation_);
}

ZQNetStream::ZQNetStream(const ZQStreamHostPtr& host, ZQStreamManager* manager, bool enhancedSeek)
    : host_(host), manager_(manager), playList_(manager), filter_(new ZQReceiveFilter()), enhancedSeek_(enhancedSeek) {}

ZQNetStream::~ZQNetStream() {
    // A stream that goes while it still plays through its own loopback connection takes it along.
    ProxyRelease proxy;
    takeProxy(proxy);
    letGo(proxy);
}

uint32_t ZQNetStream::publisherStreamId() const {
    if (!published_)
        return 0;
    ZQStreamSubscriberPtr publisher = published_->getPublisher();
    return publisher ? publisher->streamId : 0;
}

void ZQNetStream::takeProxy(ProxyRelease& out) {
    if (!proxy_)
        return;
    out.connection = proxy_;
    out.streamId = publisherStreamId();
    out.close = ownsConnection_;
    proxy_ = nullptr;
    ownsConnection_ = false;
}

void ZQNetStream::letGo(ProxyRelease& proxy) {
    if (!proxy.connection)
        return;
    proxy.connection->deleteStream(proxy.streamId);
    if (proxy.close)
        proxy.connection->close();
    proxy.connection = nullptr;
}

ZQNetConnectionPtr ZQNetStream::getProxyConnection() {
    ZQLockGuard guard(lock_);
    return proxy_;
}

bool ZQNetStream::ownsConnection() {
    ZQLockGuard guard(lock_);
    return ownsConnection_;
}

void ZQNetStream::setStreamId(int32_t id) {
    ZQLockGuard guard(lock_);
    streamId_ = id;
    if (recorded_)
        recorded_->stop();
    recorded_ = nullptr;
}

ZQStreamClientPtr ZQNetStream::getOwner() {
    ZQLockGuard guard(lock_);
    return owner_;
}

void ZQNetStream::setOwner(const ZQStreamClientPtr& owner) {
    ZQLockGuard guard(lock_);
    owner_ = owner;
    ownerKey_ = owner.get();
    if (recorded_)
        recorded_->stop();
    recorded_ = nullptr;
}

ZQRecordedPlayPumpPtr ZQNetStream::recordedPump() {
    ZQLockGuard guard(lock_);
    if (!recorded_ && owner_)
        recorded_ = new ZQRecordedPlayPump(owner_, streamId_, filter_, nullptr, enhancedSeek_,
                                           manager_ ? uint32_t(manager_->keyFrameInterval()) : 1000);
    return recorded_;
}

void ZQNetStream::detachManager() {
    ZQLockGuard guard(lock_);
    manager_ = nullptr;
    leftLive_ = nullptr;
    playList_.setSource(nullptr);
}

int32_t ZQNetStream::getPosition() {
    ZQLockGuard guard(lock_);
    return position_;
}

uint32_t ZQNetStream::playGeneration() {
    ZQLockGuard guard(lock_);
    return generation_;
}

int64_t ZQNetStream::itemTimestamp() const {
    return current_.zeroTimestamps ? 0 : -1;
}

void ZQNetStream::sendPlayStatus(bool error, int32_t transactionId, const ZQString& description, const char* what,
                                 const char* details, int64_t timestamp) {
    if (owner_) {
        if (error)
            owner_->sendError(streamId_, transactionId, description, what, details, timestamp);
        else
            owner_->sendStatus(streamId_, transactionId, description, what, details, timestamp);
    } else if (published_) {
        if (error)
            published_->sendError(description, what, details, timestamp);
        else
            published_->sendStatus(description, what, details, timestamp);
    }
}

template <class Condition> bool ZQNetStream::waitWhile(Condition condition) {
    for (int i = 0; i < kWaitRounds; ++i) {
        if (!condition())
            return true;
        wake_.wait(lock_, kWaitRoundMs);
    }
    return !condition();
}

void ZQNetStream::cancelTimers() {
    if (pumpTimerId_ > 0 && host_)
        host_->cancelTask(pumpTimerId_);
    if (endTimerId_ > 0 && host_)
        host_->cancelTask(endTimerId_);
    pumpTimerId_ = 0;
    endTimerId_ = 0;
}

bool ZQNetStream::play(const ZQString& name, int32_t start, int32_t length, bool reset, bool zeroTimestamps) {
    return play(name, ZQNetConnectionPtr(), start, length, reset, zeroTimestamps);
}

bool ZQNetStream::play(const ZQString& name, const ZQNetConnectionPtr& connection, int32_t start, int32_t length,
                       bool reset, bool zeroTimestamps) {
    if (reset && !stopPlaying(getStreamId(), true, true, false))
        return false;
    ZQLockGuard guard(lock_);
    if (state_ & kDeleted)
        return false;
    playList_.add(name, start, length, zeroTimestamps ? 1 : 0, connection);
    uint16_t s = state_;
    if (playList_.size() == 1 || ((s & kIdle) && !(s & kRestartPending))) {
        ++generation_;
        state_ |= kRestartPending;
        ZQString description = text(ZQ_MSG_PLAYING_AND_RESETTING, name);
        ZQMBString details = name.toUtf8();
        if (owner_) {
            owner_->restartStreamAt(uint32_t(streamId_), uint32_t(restartPosition_));
            if (reset)
                owner_->sendStatus(streamId_, 0, description, code(ZQNetStreamStatus::kPlayReset), details.c_str(), -1);
        } else {
            if (host_)
                pumpTimerId_ = host_->scheduleTask(ZQTimerTaskPtr(new ZQStreamPumpTask(this)), 0, false);
            if (reset && published_)
                published_->sendStatus(description, code(ZQNetStreamStatus::kPlayReset), details.c_str(), -1);
        }
    }
    return true;
}

void ZQNetStream::pause(int32_t mode, int32_t time, int32_t transactionId) {
    bool resume = false;
    int32_t id;
    {
        ZQLockGuard guard(lock_);
        if (state_ & kDeleted)
            return;
        id = streamId_;
        uint16_t s = state_;
        bool notifyOnly = false;
        if (mode == 1) {
            notifyOnly = (s & kIdle) != 0;
        } else if (mode == 0) {
            // Only a stream that plays unpaused is already where resume would take it; a paused one, even
            // one repositioned by a seek, resumes.
            notifyOnly = (s & kPlaying) && !(s & kPaused);
            resume = !notifyOnly;
        } else {
            resume = (s & kPaused) != 0;
        }
        if (notifyOnly) {
            if (owner_ && transactionId >= 0) {
                ZQMBString details = currentName_.toUtf8();
                if (mode == 1)
                    owner_->sendStatus(id, transactionId, text(ZQ_MSG_PAUSING, currentName_),
                                       code(ZQNetStreamStatus::kPauseNotify), details.c_str(), itemTimestamp());
                else
                    owner_->sendStatus(id, transactionId, text(ZQ_MSG_UNPAUSING, currentName_),
                                       code(ZQNetStreamStatus::kUnpauseNotify), details.c_str(), itemTimestamp());
            }
            return;
        }
    }
    if (!stopPlaying(id, true, false, false))
        return;
    ZQLockGuard guard(lock_);
    ZQMBString details = currentName_.toUtf8();
    if (resume) {
        state_ &= uint16_t(~kPaused);
        state_ |= kRestartPending;
        restartPosition_ = time;
        ++generation_;
        if (owner_)
            owner_->restartStreamAt(uint32_t(streamId_), uint32_t(time));
        else if (host_)
            pumpTimerId_ = host_->scheduleTask(ZQTimerTaskPtr(new ZQStreamPumpTask(this)), 0, false);
        if (owner_ && transactionId >= 0)
            owner_->sendStatus(streamId_, transactionId, text(ZQ_MSG_UNPAUSING, currentName_),
                               code(ZQNetStreamStatus::kUnpauseNotify), details.c_str(), itemTimestamp());
    } else {
        state_ = kPaused;
        if (owner_ && transactionId >= 0)
            owner_->sendStatus(streamId_, transactionId, text(ZQ_MSG_PAUSING, currentName_),
                               code(ZQNetStreamStatus::kPauseNotify), details.c_str(), itemTimestamp());
    }
}

bool ZQNetStream::seek(int32_t time, int32_t transactionId) {
    int32_t id;
    {
        ZQLockGuard guard(lock_);
        id = streamId_;
        if ((state_ & kDeleted) || !owner_) {
            if (owner_)
                owner_->sendError(
                    id, transactionId,
                    text(ZQ_MSG_FAILED_SEEK_TO, ZQString::fromUnsigned(uint32_t(time)), ZQString::fromInt(id)),
                    code(ZQNetStreamStatus::kSeekFailed), nullptr, -1);
            return false;
        }
    }
    if (!stopPlaying(id, true, false, false))
        return false;
    ZQLockGuard guard(lock_);
    if ((state_ & kDeleted) || !owner_)
        return false;
    restartPosition_ = time;
    ++generation_;
    if (!(state_ & kPaused))
        state_ |= kRestartPending;
    owner_->restartStreamAt(uint32_t(streamId_), uint32_t(time));
    if (transactionId >= 0)
        owner_->sendStatus(streamId_, transactionId,
                           text(ZQ_MSG_SEEKING, ZQString::fromUnsigned(uint32_t(time)), ZQString::fromInt(streamId_)),
                           code(ZQNetStreamStatus::kSeekNotify), nullptr, itemTimestamp());
    return true;
}

bool ZQNetStream::stopPlaying(int32_t streamId, bool drain, bool clearPlayList, bool status) {
    return stopPlaying(streamId, drain, clearPlayList, status, true);
}

bool ZQNetStream::stopPlaying(int32_t streamId, bool drain, bool clearPlayList, bool status, bool awaitRefill) {
    ProxyRelease proxy;
    bool result = stopPlayingLocked(streamId, drain, clearPlayList, status, awaitRefill, proxy);
    letGo(proxy);
    return result;
}

bool ZQNetStream::stopPlayingLocked(int32_t streamId, bool drain, bool clearPlayList, bool status, bool awaitRefill,
                                    ProxyRelease& proxy) {
    ZQLockGuard guard(lock_);
    if (streamId != streamId_ || (state_ & kDeleted))
        return false;
    uint16_t old = state_;
    state_ = uint16_t((old & kPaused) | kIdle);
    cancelTimers();
    // A refill under way ends its recorded item at its next message, so the wait below is short.
    if (recorded_)
        recorded_->stop();
    bool result = true;
    if (owner_) {
        if (awaitRefill)
            result = waitWhile([&] { return owner_->isRefillPending(uint32_t(streamId_)); });
    } else if (published_)
        result = waitWhile([&] { return endTimerPending_.load() != 0; });
    // A live source keeps feeding the queue: let go of it first, so that what is queued can drain.
    detachSource(proxy);
    // Only a pause or a seek (no status, the list kept) comes back to the same live item.
    if (status || clearPlayList)
        leftLive_ = nullptr;
    if (drain && owner_) {
        // This wait only bounds how long the tail may take; it does not decide the result.
        waitWhile([&] {
            return owner_->isStreamWriting(uint32_t(streamId_)) || owner_->streamQueuedBytes(uint32_t(streamId_)) > 0;
        });
        if (!(old & kIdle))
            restartPosition_ = int32_t(owner_->stopStream(uint32_t(streamId_)));
    }
    if (status && (old & (kPlaying | kRestartPending))) {
        ZQString description = text(ZQ_MSG_STOPPED_PLAYING, currentName_);
        if (owner_)
            owner_->sendStatus(streamId_, 0, description, code(ZQNetStreamStatus::kPlayStop), nullptr,
                               current_.zeroTimestamps ? 1 : int64_t(position_) + 1);
        else if (published_)
            published_->sendStatus(description, code(ZQNetStreamStatus::kPlayStop), nullptr, int64_t(position_) + 1);
    }
    if (clearPlayList) {
        playList_.clear();
        restartPosition_ = 0;
    }
    current_ = ZQPlayItem();
    return result;
}

void ZQNetStream::endPlayItem(int32_t streamId, uint32_t generation) {
    ProxyRelease proxy;
    endPlayItemLocked(streamId, generation, proxy);
    letGo(proxy);
}

void ZQNetStream::endPlayItemLocked(int32_t streamId, uint32_t generation, ProxyRelease& proxy) {
    ZQLockGuard guard(lock_);
    if (streamId != streamId_ || (state_ & (kIdle | kDeleted)))
        return;
    if (generation != 0 && generation != generation_)
        return;
    detachSource(proxy);
    leftLive_ = nullptr;
    if (owner_ && playList_.done() && (state_ & (kPlaying | kRestartPending))) {
        // The queue does not order a live play's media against its statuses: the stop that ends the play
        // waits (bounded) for the media already queued, as a stop command does.
        uint32_t played = generation_;
        uint32_t id = uint32_t(streamId_);
        waitWhile([&] { return owner_ && (owner_->isStreamWriting(id) || owner_->streamQueuedBytes(id) > 0); });
        // A command meanwhile (a stop, a new play, a pause) has taken over the stream.
        if (streamId != streamId_ || (state_ & (kIdle | kDeleted)) || generation_ != played || !owner_)
            return;
    }
    // A live item's length is negative when it has none; only a real length moves the position.
    if (current_.length > 0)
        position_ += current_.length;
    bool done = playList_.done() && (state_ & (kPlaying | kRestartPending));
    ZQString description = text(ZQ_MSG_STOPPED_PLAYING, currentName_);
    if (owner_) {
        if (done) {
            owner_->sendStatus(streamId_, 0, description, code(ZQNetStreamStatus::kPlayStop), nullptr,
                               current_.zeroTimestamps ? 1 : int64_t(position_) + 1);
            state_ = kIdle;
        } else {
            owner_->setStreamLive(uint32_t(streamId_), false);
            filter_->timestampBase = position_;
        }
    } else if (published_) {
        if (done) {
            published_->sendStatus(description, code(ZQNetStreamStatus::kPlayStop), nullptr, int64_t(position_) + 1);
            published_->sendStreamDry();
            playList_.clear();
            state_ = kIdle;
        } else {
            if (host_)
                pumpTimerId_ = host_->scheduleTask(ZQTimerTaskPtr(new ZQStreamPumpTask(this)), 0, false);
            filter_->timestampBase = position_;
        }
    }
}

bool ZQNetStream::setBufferTime(int32_t ms) {
    ZQNetConnectionPtr remote;
    uint32_t publisher = 0;
    {
        ZQLockGuard guard(lock_);
        if (!filter_)
            return false;
        filter_->bufferTime = ms;
        if (state_ & kDeleted)
            return true;
        // The other server paces what it sends by it; the loopback's player is this server's own.
        if (current_.connection && !current_.connection->isLoopback() && published_) {
            remote = current_.connection;
            publisher = publisherStreamId();
        }
    }
    if (remote)
        remote->setBufferTime(publisher, uint32_t(ms < 0 ? 0 : ms));
    return true;
}

int32_t ZQNetStream::getBufferTime() {
    return filter_ ? filter_->bufferTime.load() : 0;
}

bool ZQNetStream::detachSource() {
    ProxyRelease proxy;
    bool detached = detachSource(proxy);
    letGo(proxy);
    return detached;
}

bool ZQNetStream::detachSource(ProxyRelease& proxy) {
    ZQLockGuard guard(lock_);
    if (proxy_) {
        takeProxy(proxy);
        return true;
    }
    if (!source_)
        return false;
    if (owner_) {
        leftLive_ = source_;
        source_->unsubscribe(owner_, uint32_t(streamId_), false, false, &leftUnpublishes_);
    } else if (published_)
        source_->unsubscribeStream(published_, uint32_t(streamId_), false);
    source_ = nullptr;
    return true;
}

void ZQNetStream::setState(uint16_t flags) {
    ZQLockGuard guard(lock_);
    state_ = flags;
}

bool ZQNetStream::isPublishing(int32_t streamId) {
    ZQLockGuard guard(lock_);
    if (!published_)
        return false;
    ZQStreamSubscriberPtr publisher = published_->getPublisher();
    return publisher ? int32_t(publisher->streamId) == streamId : streamId == 0;
}

void ZQNetStream::setPublishedStream(const ZQLiveStreamPtr& stream) {
    ZQLockGuard guard(lock_);
    published_ = stream;
}

ZQLiveStreamPtr ZQNetStream::getPublishedStream() {
    ZQLockGuard guard(lock_);
    return published_;
}

ZQLiveStreamPtr ZQNetStream::getSource() {
    ZQLockGuard guard(lock_);
    return source_;
}

void ZQNetStream::getStats(ZQAmfObject& object) {
    ZQLockGuard guard(lock_);
    ZQAmfValue type;
    if (published_) {
        type.setString(published_->getPublishStats(object) ? "publishing" : "* no publisher *");
    } else if (source_) {
        source_->getSubscriberStats(object, uint32_t(streamId_));
        type.setString("playing live");
    } else if (state_ & kPlaying) {
        ZQAmfValue name;
        name.setWideString(currentName_.c_str());
        object.append("name", name);
        object.append("time", ZQAmfValue(ZQTime(double(itemStartTime_))));
        type.setString("playing recorded");
    } else {
        ZQAmfValue name, time;
        name.setString("");
        time.setNumber(0);
        object.append("name", name);
        object.append("time", time);
        type.setString("idle");
    }
    object.append("type", type);
    ZQAmfValue client, id;
    client.setNumber(owner_ ? double(owner_->clientId()) : 0.0);
    id.setNumber(streamId_);
    object.append("client", client);
    object.append("stream_id", id);
}

int32_t ZQNetStream::openNextItem() {
    ZQLockGuard guard(lock_);
    uint16_t s = state_;
    if (s & kDeleted)
        return ZQPlayList::kNothing;
    if (s & kRestartPending) {
        position_ = restartPosition_;
        state_ = kPlaying;
        uint32_t t = uint32_t(position_);
        int32_t r = playList_.openAt(t, current_);
        position_ = int32_t(t);
        filter_->timestampBase = position_;
        itemStartTime_ = int32_t(ZQTime::now().seconds());
        return r;
    }
    if (s & kPaused) {
        filter_->timestampBase = restartPosition_;
        position_ = restartPosition_;
        state_ = kPlaying | kPaused;
        uint32_t t = uint32_t(position_);
        int32_t r = playList_.openAt(t, current_);
        current_.length = 0;
        return r;
    }
    // A refill that arrives after the stream stopped must not start the next item on it.
    if (s & kIdle)
        return ZQPlayList::kNothing;
    return playList_.nextItem(current_);
}

bool ZQNetStream::isPlayListDone() {
    ZQLockGuard guard(lock_);
    if (state_ & (kIdle | kDeleted))
        return true;
    return playList_.done();
}

bool ZQNetStream::playLiveItem() {
    ZQLockGuard guard(lock_);
    if ((state_ & (kIdle | kDeleted)) || !manager_)
        return false;
    ZQLiveStreamPtr live = manager_->getLiveStream(current_.name, true);
    if (!live)
        return false;
    ZQMBString details = current_.name.toUtf8();
    int64_t startTs = current_.zeroTimestamps ? 0 : position_;
    if (current_.length == 0) {
        currentName_ = current_.name;
        ZQMsgPtr key = filter_->hasFlag(ZQReceiveFilter::kVideoOff) ? ZQMsgPtr(nullptr) : live->newestKeyFrame();
        if (key && owner_)
            owner_->sendMessage(key, streamId_, startTs, nullptr);
        return true;
    }
    ZQString description = text(ZQ_MSG_STARTED_PLAYING, current_.name);
    if (owner_) {
        if ((state_ & kRecordedStarted) && owner_->streamQueuedBytes(uint32_t(streamId_)) != 0) {
            state_ |= kLiveWaiting;
            return true;
        }
        state_ &= uint16_t(~(kLiveWaiting | kRecordedStarted));
        owner_->setStreamLive(uint32_t(streamId_), true);
        ZQLiveStreamPtr left = leftLive_;
        leftLive_ = nullptr;
        bool subscribed = left == live ? live->resubscribe(owner_, filter_, uint32_t(streamId_), leftUnpublishes_)
                                       : live->subscribe(owner_, filter_, uint32_t(streamId_));
        if (!subscribed)
            return false;
        source_ = live;
        currentName_ = current_.name;
        owner_->sendStatus(streamId_, 0, description, code(ZQNetStreamStatus::kPlayStart), details.c_str(),
                           itemTimestamp());
        owner_->sendEmptyAudio(streamId_, startTs);
    } else {
        if (!published_)
            return false;
        state_ &= uint16_t(~kRecordedStarted);
        if (!live->subscribeStream(published_, filter_, uint32_t(streamId_)))
            return false;
        source_ = live;
        live->resetPublisherBase();
        currentName_ = current_.name;
        published_->sendStatus(description, code(ZQNetStreamStatus::kPlayStart), details.c_str(), -1);
        published_->sendEmptyAudio(position_);
    }
    if (current_.length > 0 && host_)
        endTimerId_ = host_->scheduleTask(ZQTimerTaskPtr(new ZQNetStreamTimerTask(this, generation_)),
                                          double(current_.length), false);
    return true;
}

bool ZQNetStream::playViaLoopback() {
    ZQStreamHostPtr host;
    uint32_t played;
    {
        ZQLockGuard guard(lock_);
        if ((state_ & (kIdle | kDeleted)) || !host_ || publisherStreamId() == 0)
            return false;
        host = host_;
        played = generation_;
    }
    // Made and connected outside the lock: the connect takes the connection's lock and the connector's.
    ZQNetConnectionPtr loopback = host->openLoopbackConnection();
    if (!loopback)
        return false;
    bool handed = false;
    {
        ZQLockGuard guard(lock_);
        if (!(state_ & (kIdle | kDeleted)) && played == generation_) {
            current_.connection = loopback;
            handed = true;
        }
    }
    if (handed && playViaConnection())
        return true;
    // Nothing was asked for over it (or a stop came first): the connection is of no use.
    loopback->close();
    return false;
}

bool ZQNetStream::playViaConnection() {
    ZQNetConnectionPtr connection;
    ZQProxyStreamArgs args;
    uint32_t played;
    ProxyRelease previous;
    {
        ZQLockGuard guard(lock_);
        if (state_ & (kIdle | kDeleted))
            return false;
        state_ &= uint16_t(~kRecordedStarted);
        uint32_t publisher = publisherStreamId();
        if (!current_.connection || publisher == 0)
            return false;
        connection = current_.connection;
        args.name = current_.name.toUtf8();
        args.publisherStreamId = publisher;
        args.bufferTime = uint32_t(std::max<int32_t>(0, filter_->bufferTime.load()));
        args.start = current_.start;
        args.length = current_.length;
        args.zeroTimestamps = current_.zeroTimestamps != 0;
        args.timestampBase = uint32_t(filter_->timestampBase.load());
        args.reset = true;
        // Taken before the call, so that a stop meanwhile lets go of it (and of the call).
        takeProxy(previous);
        proxy_ = connection;
        ownsConnection_ = connection->isLoopback();
        currentName_ = current_.name;
        played = generation_;
    }
    letGo(previous);
    if (!connection->isLoopback())
        connection->setBufferTime(args.publisherStreamId, args.bufferTime);
    bool asked = connection->createStream(args);
    ProxyRelease proxy;
    bool ours;
    bool stale;
    {
        ZQLockGuard guard(lock_);
        ours = proxy_ == connection;
        stale = !ours || played != generation_ || (state_ & (kIdle | kDeleted));
        if (ours && (!asked || stale))
            takeProxy(proxy);
    }
    letGo(proxy);
    if (asked && !ours) {
        // A stop let go of the connection before the call was made: the call goes now.
        connection->deleteStream(args.publisherStreamId);
        if (connection->isLoopback())
            connection->close();
    }
    // A stream that was stopped or played anew meanwhile has nothing to report.
    return asked || stale;
}

void ZQNetStream::pump() {
    ZQStreamClientPtr owner = getOwner();
    int32_t id = getStreamId();
    uint16_t s = state_;
    if (s & kSuspended) {
        state_ &= uint16_t(~kSuspended);
        ZQRecordedPlayPumpPtr recorded = recordedPump();
        if (recorded) {
            if (!recorded->continueItem() && !(state_ & (kIdle | kDeleted)))
                state_ |= kSuspended;
            ZQLockGuard guard(lock_);
            position_ = recorded->position();
        }
    } else if (s & kLiveWaiting) {
        playLiveItem();
    } else if ((s & kRecordedStarted) && (s & kPlaying) && !(s & (kIdle | kRestartPending | kPaused)) &&
               isPlayListDone()) {
        // The recorded list has ended and only its stop is owed: it goes out below once the queue has sent
        // the rest.
    } else {
        int32_t r = openNextItem();
        bool started = false;
        while (r != ZQPlayList::kNothing) {
            ZQPlayItem item;
            ZQRefPtr<ZQStreamManager> manager;
            int32_t position;
            {
                ZQLockGuard guard(lock_);
                item = current_;
                manager = manager_;
                position = position_;
            }
            if (r == ZQPlayList::kOpened && (item.connection || (!owner && !item.isLive()))) {
                // Another server's stream, or a recording that a script's stream plays back through a
                // connection to its own instance.
                if (item.connection ? playViaConnection() : playViaLoopback()) {
                    started = true;
                    break;
                }
                if (state_ & (kIdle | kDeleted)) {
                    started = true; // stopped meanwhile: nothing to report
                    break;
                }
                {
                    ZQLockGuard guard(lock_);
                    currentName_ = item.name;
                    sendPlayStatus(true, 0,
                                   ZQEventMessage(ZQSeverityError, kStreamCategory, ZQ_MSG_FAILED_PLAY_NAMED_STREAM,
                                                  item.name, ZQString::fromInt(streamId_))
                                       .getText(),
                                   code(ZQNetStreamStatus::kFailed), item.name.toUtf8().c_str(), -1);
                }
                r = openNextItem();
                continue;
            }
            if (r == ZQPlayList::kOpened && item.isLive()) {
                playLiveItem();
                started = true;
                break;
            }
            ZQRecordedStreamPtr stream;
            ZQRecordedPlayPumpPtr recorded;
            if (r == ZQPlayList::kOpened && owner && manager) {
                stream = manager->openRecorded(item.name);
                recorded = recordedPump();
            }
            if (stream && recorded) {
                bool paused = (state_ & kPaused) != 0;
                // Paused, only the picture at the new time follows and the queue stays unpaced, but for the
                // refills the recorded pump needs to queue that picture behind the seek's statuses.
                if (!paused)
                    owner->setStreamLive(uint32_t(id), false);
                state_ |= kRecordedStarted;
                {
                    ZQLockGuard guard(lock_);
                    currentName_ = item.name;
                    itemStartTime_ = int32_t(ZQTime::now().seconds());
                }
                bool finished = recorded->playItem(item.name, stream, item.start, item.length, item.zeroTimestamps != 0,
                                                   position, paused);
                // A stop meanwhile left the stream idle: it must not come back to a later play as suspended.
                if (!finished && !(state_ & (kIdle | kDeleted)))
                    state_ |= kSuspended;
                ZQLockGuard guard(lock_);
                position_ = recorded->position();
                started = true;
                break;
            }
            // Not found: nothing stored under the name.
            ZQMBString details = item.name.toUtf8();
            {
                ZQLockGuard guard(lock_);
                currentName_ = item.name;
                sendPlayStatus(
                    true, 0,
                    ZQEventMessage(ZQSeverityError, kStreamCategory, ZQ_MSG_FAILED_PLAY_NOT_FOUND, item.name).getText(),
                    code(ZQNetStreamStatus::kPlayStreamNotFound), details.c_str(), -1);
            }
            r = openNextItem();
        }
        if (!started) {
            if (owner)
                owner->refillDone(uint32_t(id), true);
            return;
        }
    }
    bool done = isPlayListDone() && !(state_ & (kSuspended | kPaused | kLiveWaiting));
    if (done && (state_ & kRecordedStarted) && owner) {
        ZQRecordedPlayPumpPtr recorded = recordedPump();
        if (recorded && !recorded->tailSent()) {
            // The stop must follow the last message of the play, which the writer may still be sending in
            // pieces: the queue asks for one more refill once it has handed out all it holds.
            owner->refillDone(uint32_t(id), false);
            return;
        }
        // This refill is still pending, so the stop does not wait for it; the stop is queued before the end
        // is reported, so that the stream end the queue then sends follows it.
        stopPlaying(id, false, false, true, false);
        owner->refillDone(uint32_t(id), true);
        return;
    }
    if (owner)
        owner->refillDone(uint32_t(id), done);
}
