#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/ZQCondition.h"
#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "streams/ZQFrameDropQueue.h"
#include "streams/ZQLiveStream.h"
#include "streams/ZQPlayList.h"
#include "streams/ZQReceiveFilter.h"
#include "streams/ZQRecordedPlayPump.h"
#include "streams/ZQStreamClient.h"
#include "streams/ZQStreamHost.h"

class ZQAmfObject;
class ZQStreamManager;

// The server's side of one NetStream: of a client's stream id, or of a script's stream that belongs to no
// client. It publishes a live stream or plays a list of items, and answers play, pause, seek and close.
class ZQNetStream : public ZQRefObject {
public:
    enum State : uint16_t {
        kPlaying = 0x0001,
        kIdle = 0x0002,
        kRestartPending = 0x0004,
        kSuspended = 0x0008,
        kDeleted = 0x0010,
        kPaused = 0x0020,
        kLiveWaiting = 0x0040,
        kRecordedStarted = 0x0080,
    };
    // Each wait of stopPlaying: this many rounds of kWaitRoundMs with the lock released.
    static constexpr int kWaitRounds = 60;
    static constexpr unsigned kWaitRoundMs = 10;

    ZQNetStream(const ZQStreamHostPtr& host, ZQStreamManager* manager, bool enhancedSeek);
    ~ZQNetStream() override;

    bool play(const ZQString& name, int32_t start, int32_t length, bool reset, bool zeroTimestamps);
    // connection: the outbound connection that carries the stream from another server, or empty.
    bool play(const ZQString& name, const ZQNetConnectionPtr& connection, int32_t start, int32_t length, bool reset,
              bool zeroTimestamps);
    void pause(int32_t mode, int32_t time, int32_t transactionId);
    bool seek(int32_t time, int32_t transactionId);
    bool stopPlaying(int32_t streamId, bool drain, bool clearPlayList, bool status);
    // generation 0 acts on any play; a timer passes the play it was made for, so a stale one does nothing.
    void endPlayItem(int32_t streamId, uint32_t generation = 0);
    bool setBufferTime(int32_t ms);
    int32_t getBufferTime();
    bool detachSource();
    void setState(uint16_t flags);
    uint16_t getState() const { return state_.load(); }
    bool isPublishing(int32_t streamId);
    void setPublishedStream(const ZQLiveStreamPtr& stream);
    ZQLiveStreamPtr getPublishedStream();
    ZQLiveStreamPtr getSource();
    void getStats(ZQAmfObject& object);
    ZQReceiveFilterPtr getReceiveFilter() const { return filter_; }

    // Moves the play list on: opens the next item and starts it: a live stream, a stream of another server
    // through its connection, or a stored recording, which for a client goes on at each refill until its
    // end. A script's stream plays a recording through a connection of its own back to its instance.
    void pump();
    int32_t openNextItem();
    bool isPlayListDone();
    bool playLiveItem();
    // Asks the current item's connection for its stream, to be played into the published stream.
    bool playViaConnection();
    // The connection that carries the current item, empty when none; and whether this stream opened it.
    ZQNetConnectionPtr getProxyConnection();
    bool ownsConnection();

    // Lock-free, so that the manager may read them under its own lock (it is taken after this stream's).
    int32_t getStreamId() const { return streamId_.load(); }
    bool isOwnedBy(const ZQStreamClient* client) const { return ownerKey_.load() == client; }
    void setStreamId(int32_t id);
    ZQStreamClientPtr getOwner();
    void setOwner(const ZQStreamClientPtr& owner);
    // Drops the references that would keep the manager alive once the stream is out of its slot.
    void detachManager();
    int32_t getPosition();
    uint32_t playGeneration();
    // The EnhancedSeek setting, for positioning in stored recordings.
    bool enhancedSeek() const { return enhancedSeek_; }

private:
    // A proxy connection let go under the lock, told after it: the connection's calls take the connection's
    // and the proxy table's locks, which come before this stream's.
    struct ProxyRelease {
        ZQNetConnectionPtr connection;
        uint32_t streamId = 0;
        bool close = false;
    };
    bool detachSource(ProxyRelease& proxy);
    static void letGo(ProxyRelease& proxy);
    void takeProxy(ProxyRelease& proxy);
    bool stopPlayingLocked(int32_t streamId, bool drain, bool clearPlayList, bool status, bool awaitRefill,
                           ProxyRelease& proxy);
    void endPlayItemLocked(int32_t streamId, uint32_t generation, ProxyRelease& proxy);
    // The stream id the published stream's publisher entry carries; 0 without one.
    uint32_t publisherStreamId() const;
    // Starts the current recorded item of a script's stream over a loopback connection; false when none
    // could be had.
    bool playViaLoopback();
    void sendPlayStatus(bool error, int32_t transactionId, const ZQString& description, const char* code,
                        const char* details, int64_t timestamp);
    int64_t itemTimestamp() const;
    void cancelTimers();
    // awaitRefill false: called from the refill itself, which must not wait for its own end.
    bool stopPlaying(int32_t streamId, bool drain, bool clearPlayList, bool status, bool awaitRefill);
    // Waits with the lock released while the condition holds; false when it still holds at the end.
    template <class Condition> bool waitWhile(Condition condition);
    // The client's recorded-play pump, made for the present owner and stream id on first use.
    ZQRecordedPlayPumpPtr recordedPump();

    std::atomic<uint16_t> state_{kIdle};
    ZQLock lock_; // guards everything below; taken before the manager's, a live stream's or a client's lock
    ZQCondition wake_;
    std::atomic<int32_t> streamId_{-1};
    std::atomic<const ZQStreamClient*> ownerKey_{nullptr};
    int64_t endTimerId_ = 0;
    int64_t pumpTimerId_ = 0;
    std::atomic<uint8_t> endTimerPending_{0};
    ZQStreamClientPtr owner_;
    ZQLiveStreamPtr source_;
    // The live stream a pause or a seek left, and how many unpublishes it had seen then: coming back to
    // it, the player hears what it missed meanwhile.
    ZQLiveStreamPtr leftLive_;
    uint32_t leftUnpublishes_ = 0;
    ZQLiveStreamPtr published_;
    // The outbound connection that carries the current remote item, and whether it is this stream's own
    // loopback connection, which goes with the item.
    ZQNetConnectionPtr proxy_;
    bool ownsConnection_ = false;
    ZQStreamHostPtr host_;
    ZQRefPtr<ZQStreamManager> manager_;
    ZQPlayList playList_;
    ZQReceiveFilterPtr filter_;
    ZQRecordedPlayPumpPtr recorded_;
    int32_t itemStartTime_ = 0;
    int32_t restartPosition_ = 0;
    int32_t position_ = 0;
    ZQPlayItem current_;
    ZQString currentName_;
    bool enhancedSeek_;
    uint32_t generation_ = 0;

    friend class ZQNetStreamTimerTask;
    friend class ZQStreamPumpTask;
};

using ZQNetStreamPtr = ZQRefPtr<ZQNetStream>;

// Ends a live item when its length has passed.
class ZQNetStreamTimerTask : public ZQTimerTask {
public:
    ZQNetStreamTimerTask(const ZQNetStreamPtr& stream, uint32_t generation);
    ~ZQNetStreamTimerTask() override;
    void run() override;

private:
    ZQNetStreamPtr stream_;
    uint32_t generation_;
};

// Pumps a script's stream, which has no play queue to ask for refills.
class ZQStreamPumpTask : public ZQTimerTask {
public:
    explicit ZQStreamPumpTask(const ZQNetStreamPtr& stream) : stream_(stream) {}
    void run() override { stream_->pump(); }

private:
    ZQNetStreamPtr stream_;
};
