#include "streams/ZQRecordedPlayPump.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQTime.h"
#include "streams/ZQCodecConfigHolder.h"
#include "streams/ZQKeyFrameBuilder.h"
#include "streams/ZQNetStreamStatus.h"

namespace {

const char* code(int number) {
    return ZQNetStreamStatus::code(number);
}

// The video codec id whose pictures a seek can rebuild into a key frame.
constexpr uint8_t kRebuiltCodecId = 2;

// Stream timestamps wrap, so their order is that of the signed difference.
bool before(uint32_t a, uint32_t b) {
    return int32_t(a - b) < 0;
}

} // namespace

bool isKeyFrame(const ZQMsgBuffer* message) {
    // A codec configuration has the key-frame type, but a player cannot start at it.
    return message && message->length() > 0 && (message->data()[0] & 0xF0) == 0x10 &&
           !ZQCodecConfigHolder::isConfig(message);
}

ZQRecordedPlayPump::ZQRecordedPlayPump(const ZQStreamClientPtr& owner, int32_t streamId,
                                       const ZQReceiveFilterPtr& filter, Opener opener, bool enhancedSeek,
                                       uint32_t keyFrameInterval)
    : owner_(owner), streamId_(streamId), filter_(filter ? filter : ZQReceiveFilterPtr(new ZQReceiveFilter())),
      opener_(std::move(opener)), enhancedSeek_(enhancedSeek), keyFrameInterval_(keyFrameInterval) {
    // Only an enhanced seek rebuilds frames; the builder takes its memory at the first rebuild.
    if (enhancedSeek_) {
        ownBuilder_ = std::make_unique<ZQKeyFrameBuilder>();
        builder_ = ownBuilder_.get();
    }
}

ZQRecordedPlayPump::~ZQRecordedPlayPump() = default;

void ZQRecordedPlayPump::setKeyFrameInterval(uint32_t ms) {
    keyFrameInterval_ = ms == 0 ? 1000 : ms;
}

void ZQRecordedPlayPump::add(const ZQString& name, int32_t start, int32_t length, bool zeroTimestamps) {
    ZQLockGuard guard(lock_);
    items_.push_back({name, start < 0 ? 0 : start, length, zeroTimestamps});
}

void ZQRecordedPlayPump::clear() {
    ZQLockGuard guard(lock_);
    items_.clear();
    next_ = 0;
    current_ = Current();
    hasCurrent_ = false;
    suspended_ = false;
    owed_ = Owed::kNothing;
}

void ZQRecordedPlayPump::restartAt(int32_t listTime, bool paused) {
    ZQLockGuard guard(lock_);
    ++generation_;
    stopped_ = false;
    restartPending_ = true;
    paused_ = paused;
    restartTime_ = listTime < 0 ? 0 : listTime;
    current_ = Current();
    hasCurrent_ = false;
    suspended_ = false;
    owed_ = Owed::kNothing;
    pacedHold_ = false;
}

void ZQRecordedPlayPump::stop() {
    stopped_ = true;
    ZQLockGuard guard(lock_);
    current_ = Current();
    hasCurrent_ = false;
    suspended_ = false;
    owed_ = Owed::kNothing;
    restartPending_ = false;
    pacedHold_ = false;
}

bool ZQRecordedPlayPump::playItem(const ZQString& name, const ZQRecordedStreamPtr& stream, int32_t start,
                                  int32_t length, bool zeroTimestamps, int32_t position, bool paused) {
    Current cur;
    cur.item = {name, start < 0 ? 0 : start, paused ? 0 : length, zeroTimestamps};
    cur.stream = stream;
    {
        ZQLockGuard guard(lock_);
        runGeneration_ = generation_.load();
        stopped_ = false;
        paused_ = paused;
        suspended_ = false;
        owed_ = Owed::kNothing;
        pacedHold_ = false;
        hasCurrent_ = false;
        position_ = position;
        filter_->timestampBase = position;
    }
    if (!stream) {
        startItem(cur);
        return true;
    }
    return startItem(cur);
}

bool ZQRecordedPlayPump::continueItem() {
    Current cur;
    {
        ZQLockGuard guard(lock_);
        if (!suspended_ || !hasCurrent_ || stopped_.load())
            return true;
        runGeneration_ = generation_.load();
        cur = current_;
    }
    bool finished = pumpMessages(cur);
    if (finished) {
        {
            ZQLockGuard guard(lock_);
            hasCurrent_ = false;
        }
        endPacedHold();
    }
    return finished;
}

int32_t ZQRecordedPlayPump::position() {
    ZQLockGuard guard(lock_);
    return position_;
}

bool ZQRecordedPlayPump::isSuspended() {
    ZQLockGuard guard(lock_);
    return suspended_;
}

bool ZQRecordedPlayPump::isDone() {
    if (stopped_.load())
        return true;
    ZQLockGuard guard(lock_);
    return !restartPending_ && !paused_ && !suspended_ && next_ >= items_.size();
}

uint32_t ZQRecordedPlayPump::itemDuration(const Item& item, const ZQRecordedStreamPtr& stream) const {
    if (!stream)
        return 0;
    uint32_t total = stream->duration();
    uint32_t start = uint32_t(item.start);
    if (start >= total)
        return 0;
    uint32_t d = total - start;
    if (item.length >= 0 && uint32_t(item.length) < d)
        d = uint32_t(item.length);
    return d;
}

ZQRecordedPlayPump::Opened ZQRecordedPlayPump::openNext(Current& out) {
    std::vector<Item> items;
    Item item;
    bool restart = false;
    bool paused = false;
    int32_t time = 0;
    {
        ZQLockGuard guard(lock_);
        if (stopped())
            return Opened::kNothing;
        if (restartPending_) {
            restartPending_ = false;
            restart = true;
            paused = paused_;
            time = restartTime_;
            position_ = time;
            filter_->timestampBase = time;
            items = items_;
        } else if (paused_ || next_ >= items_.size()) {
            // Paused, only a restart moves the play on.
            return Opened::kNothing;
        } else {
            item = items_[next_++];
        }
    }
    bool found = false;
    ZQRecordedStreamPtr stream;
    if (restart) {
        // Find the item that holds the list time; the files are opened outside the lock.
        uint32_t rest = uint32_t(time);
        size_t index = items.size();
        for (size_t i = 0; i < items.size(); ++i) {
            bool f = false;
            ZQRecordedStreamPtr s = opener_ ? opener_(items[i].name, f) : nullptr;
            uint32_t d = itemDuration(items[i], s);
            if (rest < d || (i + 1 == items.size() && rest == d && d > 0)) {
                index = i;
                found = f;
                stream = s;
                break;
            }
            rest -= d;
        }
        ZQLockGuard guard(lock_);
        if (stopped())
            return Opened::kNothing;
        if (index == items.size()) {
            next_ = items_.size();
            return Opened::kNothing;
        }
        next_ = index + 1;
        item = items[index];
        item.start += int32_t(rest);
        if (item.length >= 0)
            item.length = item.length > int32_t(rest) ? item.length - int32_t(rest) : 0;
        if (paused)
            item.length = 0;
    } else {
        stream = opener_ ? opener_(item.name, found) : nullptr;
    }
    out = Current();
    out.item = item;
    if (!found)
        return Opened::kNotFound;
    out.stream = stream;
    return Opened::kOpened;
}

void ZQRecordedPlayPump::refill() {
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true)) {
        // One refill at a time: the one running answers for the queue.
        return;
    }
    uint32_t id = uint32_t(streamId_);
    uint32_t generation = generation_.load();
    runGeneration_ = generation;
    Current cur;
    bool resume = false;
    {
        ZQLockGuard guard(lock_);
        if (suspended_ && hasCurrent_ && !stopped()) {
            cur = current_;
            resume = true;
        }
    }
    bool startedItem = resume;
    if (resume) {
        if (pumpMessages(cur)) {
            {
                ZQLockGuard guard(lock_);
                hasCurrent_ = false;
            }
            endPacedHold();
        }
    } else {
        Opened r = openNext(cur);
        while (r == Opened::kNotFound) {
            ZQMBString details = cur.item.name.toUtf8();
            if (owner_)
                owner_->sendError(
                    streamId_, 0,
                    ZQEventMessage(ZQSeverityError, kStreamCategory, ZQ_MSG_FAILED_PLAY_NOT_FOUND, cur.item.name)
                        .getText(),
                    code(ZQNetStreamStatus::kPlayStreamNotFound), details.c_str(), -1);
            r = openNext(cur);
        }
        if (r == Opened::kOpened) {
            bool paused;
            {
                ZQLockGuard guard(lock_);
                paused = paused_;
                started_ = true;
            }
            if (owner_ && !paused)
                owner_->setStreamLive(id, false);
            startedItem = true;
            startItem(cur);
        }
    }
    if (generation != generation_.load()) {
        // Restarted meanwhile: the queue asks again for the new play.
        if (owner_)
            owner_->refillDone(id, stopped_.load());
        running_ = false;
        return;
    }
    // Nothing left to open ends the queue's stream; while paused that is all until the next restart.
    bool done = !startedItem || isDone();
    bool stopStatus = false;
    ZQString name;
    bool zero = false;
    int32_t position = 0;
    {
        ZQLockGuard guard(lock_);
        if (startedItem) {
            lastName_ = cur.item.name;
            lastZero_ = cur.item.zeroTimestamps;
        }
        if (done && started_ && !paused_ && !stopped()) {
            stopStatus = true;
            name = lastName_;
            zero = lastZero_;
            position = position_;
        }
    }
    if (stopStatus && !tailSent()) {
        // The stop must reach the player after the last message of the play, and the writer may still be
        // sending that one in pieces: wait for the refill that the queue asks once it has handed out all.
        owner_->refillDone(id, false);
        running_ = false;
        return;
    }
    if (stopStatus) {
        {
            ZQLockGuard guard(lock_);
            started_ = false;
        }
        stopped_ = true;
        // Queued before the end is reported, so that the stream end the queue then sends follows it.
        if (owner_)
            owner_->sendStatus(streamId_, 0,
                               ZQEventMessage(ZQSeverityInfo, kStreamCategory, ZQ_MSG_STOPPED_PLAYING, name).getText(),
                               code(ZQNetStreamStatus::kPlayStop), nullptr, zero ? 1 : int64_t(position) + 1);
    }
    if (owner_)
        owner_->refillDone(id, done);
    running_ = false;
}

bool ZQRecordedPlayPump::tailSent() {
    if (!owner_)
        return true;
    uint32_t id = uint32_t(streamId_);
    return owner_->streamQueuedBytes(id) == 0 && !owner_->isStreamWriting(id);
}

bool ZQRecordedPlayPump::startItem(Current& current) {
    if (!current.stream) {
        if (owner_)
            owner_->sendError(
                streamId_, 0,
                ZQEventMessage(ZQSeverityError, kStreamCategory, ZQ_MSG_FAILED_PLAY_INDEX_MISMATCH, current.item.name)
                    .getText(),
                code(ZQNetStreamStatus::kFailed), nullptr, -1);
        return false;
    }
    {
        ZQLockGuard guard(lock_);
        seekPoint_ = 0;
        timestampBase_ = filter_->timestampBase;
    }
    dropNextVideo_ = false;
    waitingForKey_ = false;
    // A player takes the media of an item only after its start status, which must also follow the last
    // message of the item before (or the statuses of a seek): each waits for the refill that the queue asks
    // once it has sent all it held.
    if (!tailSent())
        return hold(current, Owed::kStart);
    return announce(current);
}

bool ZQRecordedPlayPump::announce(Current& current) {
    int32_t position;
    {
        ZQLockGuard guard(lock_);
        position = position_;
    }
    if (owner_) {
        ZQMBString details = current.item.name.toUtf8();
        owner_->sendStatus(
            streamId_, 0,
            ZQEventMessage(ZQSeverityInfo, kStreamCategory, ZQ_MSG_STARTED_PLAYING, current.item.name).getText(),
            code(ZQNetStreamStatus::kPlayStart), details.c_str(), current.item.zeroTimestamps ? 0 : -1);
        owner_->sendEmptyAudio(streamId_, current.item.zeroTimestamps ? 0 : position);
    }
    // The writer interleaves a status of several chunks with the media behind it.
    if (!tailSent())
        return hold(current, Owed::kMedia);
    seekTo(current, uint32_t(current.item.start));
    return pumpMessages(current);
}

bool ZQRecordedPlayPump::hold(Current& current, Owed owed) {
    bool pace = false;
    {
        ZQLockGuard guard(lock_);
        if (stopped())
            return true;
        current.cursor = nullptr;
        current_ = current;
        hasCurrent_ = true;
        suspended_ = true;
        owed_ = owed;
        // A paused queue runs unpaced and asks for no refill: it is paced until the picture is queued, so
        // that the refills it then asks for, once it has sent what it holds, bring the rest in order.
        if (paused_ && !pacedHold_)
            pace = pacedHold_ = true;
    }
    if (pace && owner_)
        owner_->setStreamLive(uint32_t(streamId_), false);
    return false;
}

void ZQRecordedPlayPump::endPacedHold() {
    {
        ZQLockGuard guard(lock_);
        if (!pacedHold_ || stopped())
            return;
        pacedHold_ = false;
    }
    // Back to unpaced: a paused stream asks for nothing more until it is resumed.
    if (owner_)
        owner_->setStreamLive(uint32_t(streamId_), true);
}

void ZQRecordedPlayPump::seekTo(Current& current, uint32_t time) {
    if (stopped())
        return;
    current.cursor = current.stream->seek(time);
    if (!current.cursor || !current.cursor->hasPosition()) {
        current.cursor = nullptr;
        waitingForKey_ = true;
        return;
    }
    {
        ZQLockGuard guard(lock_);
        seekPoint_ = current.cursor->timestamp();
    }
    prepareSeekPoint(current);
    sendConfigsAhead(current);
}

void ZQRecordedPlayPump::sendConfigsAhead(Current& current) {
    if (stopped() || !current.cursor || !current.cursor->hasPosition())
        return;
    // What starts past the publisher's configurations cannot be decoded without them; what starts before
    // them plays them in order anyway.
    ZQMsgPtr configs[ZQCodecConfigHolder::kKinds] = {ZQMsgPtr(nullptr), ZQMsgPtr(nullptr)};
    current.stream->codecConfigsBefore(current.cursor->offset(), configs);
    int64_t timestamp = current.item.zeroTimestamps ? 0 : position();
    if (configs[ZQCodecConfigHolder::kVideo] && !filter_->hasFlag(ZQReceiveFilter::kVideoOff))
        send(configs[ZQCodecConfigHolder::kVideo], timestamp);
    if (configs[ZQCodecConfigHolder::kAudio] && !filter_->hasFlag(ZQReceiveFilter::kAudioOff))
        send(configs[ZQCodecConfigHolder::kAudio], timestamp);
}

bool ZQRecordedPlayPump::findVideo(Current& current, bool forward, bool& keyOnly, bool limited, uint32_t& time) {
    ZQRecordedStreamCursorPtr& c = current.cursor;
    if (!c || !c->hasPosition())
        return false;
    uint32_t limit = keyFrameInterval_;
    uint32_t t0 = c->timestamp();
    for (;;) {
        if (stopped())
            return false;
        uint32_t ts = c->timestamp();
        uint32_t distance = forward ? ts - t0 : t0 - ts;
        if (limited && distance > limit)
            return false;
        if (c->isVideo()) {
            if (isKeyFrame(c->message())) {
                keyOnly = true;
                time = ts;
                return true;
            }
            if (!keyOnly) {
                time = ts;
                return true;
            }
        }
        // Backwards the walk ends only at the first message: a key frame stored at time 0 behind other
        // messages at 0 must still be found.
        bool moved = forward ? current.stream->next(c) : current.stream->previous(c);
        if (!moved || !c || !c->hasPosition())
            return false;
    }
}

void ZQRecordedPlayPump::prepareSeekPoint(Current& current) {
    if (!current.cursor || !current.stream || stopped())
        return;
    // Sound alone starts anywhere: there is no picture to look for, and looking would walk the whole file.
    if (!current.stream->hasVideo())
        return;
    uint32_t target = current.cursor->timestamp();
    ZQMsgPtr stored = current.stream->getKeyFrame(target);
    if (stored) {
        // A stored frame carries the time of the recorded frame it stands for: play on from that frame.
        uint32_t point = stored->timestamp();
        if (point != target) {
            current.cursor = current.stream->seek(point);
            if (!current.cursor || !current.cursor->hasPosition()) {
                current.cursor = nullptr;
                return;
            }
            ZQLockGuard guard(lock_);
            seekPoint_ = point;
        }
        sendSingle(stored);
        dropNextVideo_ = true;
        return;
    }
    bool limited = !enhancedSeek_;
    bool backKey = !enhancedSeek_;
    bool fwdKey = !enhancedSeek_;
    uint32_t tB = 0, tF = 0;
    bool back = findVideo(current, false, backKey, limited, tB);
    current.cursor = current.stream->seek(target);
    if (!current.cursor || !current.cursor->hasPosition()) {
        current.cursor = nullptr;
        return;
    }
    bool fwd = findVideo(current, true, fwdKey, limited, tF);
    uint32_t point = target;
    if (back && fwd)
        point = (target - tB) > (tF - target) ? tF : tB;
    else if (back)
        point = tB;
    else if (fwd)
        point = tF;
    else
        waitingForKey_ = true;
    bool rebuild = (fwd && !fwdKey && point == tF) || (back && !backKey && point == tB);
    {
        ZQLockGuard guard(lock_);
        seekPoint_ = point;
    }
    current.cursor = current.stream->seek(point);
    if (!current.cursor || !current.cursor->hasPosition()) {
        current.cursor = nullptr;
        return;
    }
    if (rebuild && !rebuildKeyFrame(current, point, target)) {
        // No picture can be made at that frame: start at the key frame before it instead.
        bool keyOnly = true;
        uint32_t tK = 0;
        if (findVideo(current, false, keyOnly, false, tK)) {
            ZQLockGuard guard(lock_);
            seekPoint_ = tK;
            point = tK;
        } else {
            waitingForKey_ = true;
        }
        current.cursor = current.stream->seek(point);
        if (current.cursor && !current.cursor->hasPosition())
            current.cursor = nullptr;
    }
}

bool ZQRecordedPlayPump::rebuildKeyFrame(Current& current, uint32_t target, uint32_t storeAt) {
    // Only the server's own video codec can be coded again; any other starts at its key frame before.
    ZQMsgBuffer* at = current.cursor ? current.cursor->message() : nullptr;
    if (!builder_ || !at || at->length() == 0 || (at->data()[0] & 0x0F) != kRebuiltCodecId)
        return false;
    // The pictures of a rebuild follow in order from a key frame, whatever the distance.
    bool keyOnly = true;
    uint32_t t = 0;
    if (!findVideo(current, false, keyOnly, false, t))
        return false;
    std::vector<ZQMsgPtr> frames;
    for (;;) {
        if (stopped())
            return true;
        ZQMsgBuffer* m = current.cursor->message();
        if (m && m->type() == ZQMsgVideo) {
            frames.push_back(ZQMsgPtr(m));
            if (!before(m->timestamp(), target))
                break;
            if (frames.size() >= ZQSeekFrameBuilder::kMaxFrames)
                return false;
        }
        if (!current.stream->next(current.cursor) || !current.cursor || !current.cursor->hasPosition())
            break;
    }
    if (frames.empty())
        return false;
    ZQMsgPtr key = builder_->buildKeyFrame(frames);
    if (!key || stopped())
        return key != nullptr;
    key->setTimestamp(frames.back()->timestamp());
    if (frames.size() > 1)
        current.stream->putKeyFrame(storeAt, key);
    sendSingle(key);
    current.cursor = current.stream->seek(target);
    if (current.cursor && !current.cursor->hasPosition())
        current.cursor = nullptr;
    // The recorded frame at the seek point is what the rebuilt one shows.
    dropNextVideo_ = true;
    return true;
}

bool ZQRecordedPlayPump::pumpMessages(Current& current) {
    Owed owed;
    {
        ZQLockGuard guard(lock_);
        owed = owed_;
    }
    if (owed != Owed::kNothing) {
        // The item waits for the queue to send what it holds; it goes on once it has.
        if (!tailSent())
            return false;
        {
            ZQLockGuard guard(lock_);
            if (stopped() || owed_ != owed)
                return true;
            owed_ = Owed::kNothing;
            suspended_ = false;
        }
        if (!current.stream)
            return true;
        if (owed == Owed::kStart)
            return announce(current);
        seekTo(current, uint32_t(current.item.start));
    }
    uint32_t seekPoint;
    {
        ZQLockGuard guard(lock_);
        if (!current.cursor || !current.stream)
            return true;
        if (suspended_) {
            suspended_ = false;
            // The message that filled the queue was queued; go on after it.
            if (!current.stream->next(current.cursor) || !current.cursor || !current.cursor->hasPosition())
                return true;
        }
        seekPoint = seekPoint_;
    }
    while (!stopped() && current.cursor && current.cursor->hasPosition()) {
        uint32_t ts = current.cursor->timestamp();
        uint32_t t = before(ts, seekPoint) ? seekPoint : ts;
        uint32_t relative = t - seekPoint;
        if (current.item.length >= 0 && relative > uint32_t(current.item.length))
            break;
        ZQMsgPtr message(current.cursor->message());
        if (!sendRecorded(current, message, relative)) {
            ZQLockGuard guard(lock_);
            if (stopped())
                return true;
            suspended_ = true;
            current_ = current;
            hasCurrent_ = true;
            return false;
        }
        if (!current.stream->next(current.cursor))
            break;
    }
    ZQLockGuard guard(lock_);
    filter_->timestampBase = position_;
    timestampBase_ = 0;
    return true;
}

bool ZQRecordedPlayPump::sendRecorded(const Current& current, const ZQMsgPtr& message, uint32_t relative) {
    bool video = message->type() == ZQMsgVideo;
    bool audio = message->type() == ZQMsgAudio;
    // A codec configuration is no frame: it is neither the frame a rebuilt one stands for nor one to wait
    // past or to thin out, and every frame after it needs it.
    bool config = ZQCodecConfigHolder::isConfig(message.get());
    if (video && !config && dropNextVideo_.exchange(false))
        return true;
    if (stopped())
        return true;
    int32_t position;
    bool paused;
    {
        ZQLockGuard guard(lock_);
        int32_t absolute = timestampBase_ + int32_t(relative);
        if (absolute > position_)
            position_ = absolute;
        position = position_;
        paused = paused_;
    }
    if (video && !config) {
        // The recording's messages are shared by its players and never changed: no copy each.
        holder_.share(message.get());
        if (waitingForKey_) {
            if (!isKeyFrame(message.get()))
                return true;
            waitingForKey_ = false;
        }
    }
    if (audio && (paused || current.item.length == 0))
        return true;
    if (filter_->hasFlag(ZQReceiveFilter::kHeld) && (audio || video))
        return true;
    if (video && filter_->hasFlag(ZQReceiveFilter::kVideoOff))
        return true;
    if (audio && filter_->hasFlag(ZQReceiveFilter::kAudioOff))
        return true;
    int64_t timestamp = current.item.zeroTimestamps ? 0 : position;
    if (video && !config && filter_->hasFlag(ZQReceiveFilter::kFrameRateLimit)) {
        // A batch that overflowed asks for the next key frame: the frames before it lack their references.
        if (filter_->waitingForKeyFrame) {
            if (!isKeyFrame(message.get()))
                return true;
            filter_->waitingForKeyFrame = 0;
        }
        ZQMsgPtr batched;
        if (filter_->addVideo(currentTickMs(), message) && filter_->nextVideo(batched))
            return send(batched, timestamp);
        return true;
    }
    return send(message, timestamp);
}

bool ZQRecordedPlayPump::sendSingle(const ZQMsgPtr& message) {
    bool video = message->type() == ZQMsgVideo;
    if (video && dropNextVideo_.exchange(false))
        return true;
    if (video)
        holder_.share(message.get());
    if (video && filter_->hasFlag(ZQReceiveFilter::kVideoOff))
        return true;
    if (!owner_)
        return false;
    return send(message, position());
}

bool ZQRecordedPlayPump::send(const ZQMsgPtr& message, int64_t timestamp) {
    if (!owner_)
        return true;
    // The queue reports full by its pacing and, whatever the timestamps, by its byte cap.
    return owner_->sendStreamMessage(message, streamId_, timestamp, &holder_);
}
