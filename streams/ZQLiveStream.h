#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "net/ZQMsgBuffer.h"
#include "streams/ZQCodecConfigHolder.h"
#include "streams/ZQFrameDropQueue.h"
#include "streams/ZQReceiveFilter.h"
#include "streams/ZQRecordedStream.h"
#include "streams/ZQStreamClient.h"
#include "streams/ZQStreamHost.h"

class ZQAmfObject;
class ZQLiveStream;

// One attachment to a live stream: its publisher, a client that plays it, or another live stream into
// which it is chained.
class ZQStreamSubscriber : public ZQRefObject {
public:
    ZQStreamSubscriber();

    ZQReceiveFilterPtr getFilter() const { return filter; }

    uint32_t streamId = 0;
    // The client that published the stream when this entry was made or at the last publish; null for a
    // server publisher. Compared by address only.
    ZQStreamClient* publisherClient = nullptr;
    uint8_t serverSide = 0;
    ZQStreamClientPtr client;
    ZQRefPtr<ZQLiveStream> chained;
    ZQReceiveFilterPtr filter;
    // Delivery times: the first message's time is the base, and the stream time carried over from an
    // earlier publisher is added, so that a re-publish starting again at 0 does not freeze the player.
    uint8_t based = 0;
    uint32_t timestampBase = 0;
    uint32_t carriedOffset = 0;
    uint32_t lastOffset = 0;
    // The stream's held key frame has gone to this subscriber while it waits for a real one.
    uint8_t heldKeySent = 0;
    // The generation of each codec configuration of the stream that this subscriber has been sent.
    uint32_t configSent[ZQCodecConfigHolder::kKinds] = {0, 0};
    int32_t attachTime = 0;
};

using ZQStreamSubscriberPtr = ZQRefPtr<ZQStreamSubscriber>;

// A published stream of an application instance: one publisher, any number of subscribers. Every message
// of the publisher goes to each subscriber's play queue or chained stream; the newest video key frame is
// kept for late joiners.
class ZQLiveStream : public ZQRefObject {
public:
    static constexpr uint32_t kIdleLimitMs = 20000;
    // How deep a chain of live streams may go; it also bounds the cycle check.
    static constexpr int kMaxChainDepth = 32;

    ZQLiveStream(const ZQString& name, const ZQStreamHostPtr& owner);
    ~ZQLiveStream() override;

    const ZQString& getName() const { return name_; }

    bool subscribe(const ZQStreamClientPtr& client, const ZQReceiveFilterPtr& filter, uint32_t streamId);
    // The same for a player coming back (after a pause or a seek) that left when unpublishCount() was
    // seenUnpublishes: an unpublish it missed meanwhile is announced to it, and a new publisher too.
    bool resubscribe(const ZQStreamClientPtr& client, const ZQReceiveFilterPtr& filter, uint32_t streamId,
                     uint32_t seenUnpublishes);
    bool subscribeStream(const ZQRefPtr<ZQLiveStream>& chained, const ZQReceiveFilterPtr& filter, uint32_t streamId);
    // unpublishes, when given, receives unpublishCount() as it was when the entry went.
    bool unsubscribe(const ZQStreamClientPtr& client, uint32_t streamId, bool stopQueue, bool all,
                     uint32_t* unpublishes = nullptr);
    bool unsubscribeStream(const ZQRefPtr<ZQLiveStream>& chained, uint32_t streamId, bool all);

    bool publish(const ZQStreamClientPtr& client, uint32_t streamId, int32_t transactionId,
                 const ZQReceiveFilterPtr& filter);
    bool unpublish(const ZQStreamClientPtr& client, int32_t transactionId);
    bool isPublished();
    bool isPublishedByServer();
    void resetPublisherBase();
    ZQStreamSubscriberPtr getPublisher();

    bool deliverMessage(const ZQStreamClientPtr& sender, const ZQMsgPtr& message, int64_t recordTimestamp);
    // The recording that what is published is written to. Detaching one without quiet tells the publisher
    // "NetStream.Record.Stop".
    void setRecording(const ZQRecordedStreamPtr& recording, bool quiet);
    ZQRecordedStreamPtr getRecording();
    // Writes out and detaches a running recording; true.
    bool stopRecording(bool quiet);
    void sendStreamDry();
    void setPublisherClient(const ZQStreamClientPtr& client);
    void clearPublisherClient(const ZQStreamClientPtr& client);

    bool isIdle();
    void warnIdle(int kind);
    bool hasSubscribers();
    size_t subscriberCount();
    // The newest key frame, shared and never changed (a newer one takes its place); null when none arrived yet.
    ZQMsgPtr newestKeyFrame();
    // The newest codec configuration of a kind (ZQCodecConfigHolder::Kind), null when there is none.
    ZQMsgPtr codecConfig(uint8_t kind);

    void getStats(ZQAmfObject& object);
    bool getPublishStats(ZQAmfObject& object);
    void getSubscriberStats(ZQAmfObject& object, uint32_t streamId);
    void forEachSubscriber(const std::function<void(const ZQStreamSubscriberPtr&)>& visitor);

    // The stream's own status broadcast, heard by a script stream object attached to it.
    void sendStatus(const ZQString& description, const char* code, const char* details, int64_t timestamp);
    void sendError(const ZQString& description, const char* code, const char* details, int64_t timestamp);
    void sendEmptyAudio(int64_t timestamp);

    // The script's stream wrapper sets and clears this; not owned.
    void setScriptStream(void* wrapper);
    void* getScriptStream();
    void setIdleLimit(uint32_t ms) { idleLimit_ = ms; }

private:
    void broadcast(const char* level, const ZQString& description, const char* code, const char* details,
                   int64_t timestamp);
    // The ...Locked helpers below run with lock_ held, as their callers already hold it.
    void toPublisherLocked(int32_t transactionId, const ZQString& description, const char* code);
    void notifySubscribersLocked(const ZQString& description, const char* code);
    class MediaRun;
    // With a run, a plain queuing of the message joins the run instead of going to the client at once.
    void deliverToLocked(ZQStreamSubscriber& entry, const ZQMsgPtr& message, MediaRun* run = nullptr);
    // Sends the entry the stream's codec configuration of the message's kind when it has not had the
    // current one, ahead of that message.
    void sendConfigAheadLocked(ZQStreamSubscriber& entry, uint8_t type, int64_t timestamp, MediaRun* run);
    // Keeps what a message carries for later subscribers: its key frame or codec configuration. True for a
    // configuration, which is passed on to no one as it comes: each subscriber is sent it ahead of the first
    // frame of its kind that reaches it, whatever filter or wait holds frames back until then.
    bool holdForLocked(const ZQMsgPtr& message, const ZQStreamClient* sender, bool serverPublisher);
    // One message to every subscriber, at once.
    void deliverNowLocked(const ZQStreamClient* sender, bool serverPublisher, const ZQMsgPtr& message);
    // Hands the gathered media on; called under the lock before anything else reaches the subscribers
    // or changes them, so that each subscriber sees what it would have seen without the gathering.
    void deliverPendingLocked();
    static void onDeliveryDue(uintptr_t stream, uintptr_t);
    bool passes(const ZQStreamSubscriber& entry, const ZQStreamClient* sender, bool media, bool serverPublisher) const {
        return !sender || sender == entry.publisherClient || !media || serverPublisher;
    }
    // True when this stream, through its chained subscribers, feeds target.
    bool feeds(const ZQLiveStream* target, int depth);

    ZQLock lock_; // guards everything below; taken before a subscriber client's lock
    const ZQString name_;
    ZQStreamSubscriberPtr publisher_;
    uint32_t unpublishes_ = 0; // how many publishers have left
    std::vector<ZQStreamSubscriberPtr> subscribers_;
    // How many of subscribers_ each client has: a new player, or a leaving one that never played here,
    // needs no walk through thousands of entries.
    std::unordered_map<const ZQStreamClient*, uint32_t> entriesOf_;
    uint32_t lastActivity_ = 0;
    uint32_t idleLimit_ = kIdleLimitMs;
    void* scriptStream_ = nullptr;
    ZQStreamHostPtr owner_;
    std::unique_ptr<ZQKeyFrameHolder> keyFrames_;
    ZQCodecConfigHolder configs_;
    ZQRecordedStreamPtr recording_;

    // Audio and video gathered for the subscribers until the host's next delivery call: handing a batch to
    // each subscriber in turn costs far less than visiting every subscriber for every message.
    struct PendingMessage {
        ZQMsgPtr message;
        const ZQStreamClient* sender; // compared by address only
        uint8_t serverPublisher;
    };
    static constexpr size_t kMaxPending = 512; // more than this is delivered at once
    std::vector<PendingMessage> pending_;
    bool deliveryPosted_ = false; // a delivery call is posted and holds a reference to this stream
};

using ZQLiveStreamPtr = ZQRefPtr<ZQLiveStream>;
