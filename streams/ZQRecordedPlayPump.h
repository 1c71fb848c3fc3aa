#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "foundation/ZQTimerScheduler.h"
#include "net/ZQMsgBuffer.h"
#include "streams/ZQFrameDropQueue.h"
#include "streams/ZQReceiveFilter.h"
#include "streams/ZQRecordedStream.h"
#include "streams/ZQSeekFrameBuilder.h"
#include "streams/ZQStreamClient.h"

// True for a video body whose frame type is a key frame; an empty body is none.
bool isKeyFrame(const ZQMsgBuffer* message);

// Plays a client's list of stored recordings into the play queue of one of its stream ids. Each refill of
// that queue runs refill() once: it positions a new item at its start on the key frame nearest to it, then
// queues messages until the queue reports full, and answers the refill. Timestamps run on from item to
// item. A stop makes every later step a no-op, so a refill that arrives late starts nothing.
class ZQRecordedPlayPump : public ZQRefObject {
public:
    // Opens a stored recording by stream name. found false: there is no such stream ("not found"); found
    // with a null result: it is there but its index cannot be used ("failed").
    using Opener = std::function<ZQRecordedStreamPtr(const ZQString& name, bool& found)>;

    ZQRecordedPlayPump(const ZQStreamClientPtr& owner, int32_t streamId, const ZQReceiveFilterPtr& filter,
                       Opener opener, bool enhancedSeek, uint32_t keyFrameInterval);
    ~ZQRecordedPlayPump() override;

    // With EnhancedSeek the pump makes its own builder over the video codec; a test may put another in its
    // place (not owned).
    void setFrameBuilder(ZQSeekFrameBuilder* builder) { builder_ = builder; }
    // Key-frame search distance in ms when EnhancedSeek is off; 0 becomes 1000.
    void setKeyFrameInterval(uint32_t ms);

    // Adds a recorded item: start and length in ms (length -1: to the end, 0: video only, a snapshot).
    void add(const ZQString& name, int32_t start, int32_t length, bool zeroTimestamps);
    void clear();

    // Runs one refill of the stream id's queue and answers it with refillDone.
    void refill();

    // The next refill reopens the list at that list time. Paused, it sends the picture at that time and no
    // audio, and then waits for the next restart.
    void restartAt(int32_t listTime, bool paused);
    // Stops the play where it is; the queued tail stays for the queue to drain.
    void stop();

    // For a NetStream that keeps its own play list and answers the refills itself: plays one recorded item
    // with its timestamps starting at position. True when the item is done (or could not start), false
    // when the queue filled, and continueItem goes on from there at the next refill.
    bool playItem(const ZQString& name, const ZQRecordedStreamPtr& stream, int32_t start, int32_t length,
                  bool zeroTimestamps, int32_t position, bool paused);
    bool continueItem();

    int32_t position();
    bool isSuspended();
    bool isDone();
    bool isWaitingForKeyFrame() const { return waitingForKey_.load(); }
    // True when the owner's queue for the stream id has handed every message to the writer and the writer
    // has finished the last one: a status queued now reaches the player after all of them.
    bool tailSent();

private:
    struct Item {
        ZQString name;
        int32_t start = 0;
        int32_t length = -1;
        bool zeroTimestamps = false;
    };
    struct Current {
        Item item;
        ZQRecordedStreamPtr stream;
        ZQRecordedStreamCursorPtr cursor;
    };
    enum class Opened { kNothing, kOpened, kNotFound };
    // An item that waits for the queue: to send its start status, or, that status sent, its media.
    enum class Owed { kNothing, kStart, kMedia };

    Opened openNext(Current& out);
    uint32_t itemDuration(const Item& item, const ZQRecordedStreamPtr& stream) const;
    bool startItem(Current& current);
    // Sends the start status of an item, then its media from the start point.
    bool announce(Current& current);
    // Suspends the item until the queue has sent all it holds; false (not finished).
    bool hold(Current& current, Owed owed);
    // A paused item whose hold paced the queue has queued its picture: the queue goes back to unpaced.
    void endPacedHold();
    void seekTo(Current& current, uint32_t time);
    void prepareSeekPoint(Current& current);
    // Sends the codec configurations that the recording holds before the cursor, ahead of its messages.
    void sendConfigsAhead(Current& current);
    bool findVideo(Current& current, bool forward, bool& keyOnly, bool limited, uint32_t& time);
    // Sends a key frame made for the frame at target and keeps it under storeAt, the time asked for.
    bool rebuildKeyFrame(Current& current, uint32_t target, uint32_t storeAt);
    // False when the queue reported full; the message that filled it is then queued.
    bool pumpMessages(Current& current);
    bool sendRecorded(const Current& current, const ZQMsgPtr& message, uint32_t relative);
    bool sendSingle(const ZQMsgPtr& message);
    bool send(const ZQMsgPtr& message, int64_t timestamp);
    // A stop, or a restart since this refill began: the refill ends its work without sending more.
    bool stopped() const { return stopped_.load() || generation_.load() != runGeneration_.load(); }

    ZQStreamClientPtr owner_;
    int32_t streamId_;
    ZQReceiveFilterPtr filter_;
    Opener opener_;
    bool enhancedSeek_;
    std::atomic<uint32_t> keyFrameInterval_;
    std::unique_ptr<ZQSeekFrameBuilder> ownBuilder_;
    ZQSeekFrameBuilder* builder_ = nullptr;

    std::atomic<bool> stopped_{false};
    std::atomic<bool> waitingForKey_{false};
    std::atomic<bool> dropNextVideo_{false};
    std::atomic<bool> running_{false};
    std::atomic<uint32_t> generation_{0};
    std::atomic<uint32_t> runGeneration_{0};

    ZQLock lock_; // guards everything below
    std::vector<Item> items_;
    size_t next_ = 0;
    Current current_;
    bool hasCurrent_ = false;
    bool suspended_ = false;
    Owed owed_ = Owed::kNothing; // what the suspended item waits to do once the queue has sent all it held
    bool pacedHold_ = false;     // a paused item's hold switched the queue to paced mode
    bool started_ = false;
    bool restartPending_ = false;
    bool paused_ = false;
    int32_t restartTime_ = 0;
    uint32_t seekPoint_ = 0;
    int32_t timestampBase_ = 0;
    int32_t position_ = 0;
    ZQString lastName_;
    bool lastZero_ = false;
    ZQKeyFrameHolder holder_;
};

using ZQRecordedPlayPumpPtr = ZQRefPtr<ZQRecordedPlayPump>;

// One refill of a pump on a timer scheduler's pool (scheduled with interval 0 and no repeat).
class ZQRecordedRefillTask : public ZQTimerTask {
public:
    explicit ZQRecordedRefillTask(const ZQRecordedPlayPumpPtr& pump) : pump_(pump) {}
    void run() override { pump_->refill(); }

private:
    ZQRecordedPlayPumpPtr pump_;
};
