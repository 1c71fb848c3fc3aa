#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQMBString.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQAsyncIO.h"
#include "net/ZQChunkStream.h"
#include "net/ZQMemoryDecoder.h"
#include "net/ZQMsgBuffer.h"
#include "server/ZQClientOwner.h"
#include "server/ZQServerJob.h"
#include "streams/ZQPlayQueue.h"
#include "streams/ZQPlayQueueOwner.h"
#include "streams/ZQQueuedMessageFilter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class ZQConnection;

// Where a client's flushes and refills are scheduled: the server by default; tests install their own.
class ZQClientScheduler {
public:
    virtual ~ZQClientScheduler() = default;
    // delay 0 runs the call at once on a worker (kZQJobPosted); otherwise a timer id; kZQJobRefused when
    // refused.
    virtual int64_t schedule(ZQJobFunction function, uintptr_t argument1, uintptr_t argument2, int32_t delayMs) = 0;
    // False when the call is already running or unknown.
    virtual bool cancelJob(int64_t id) = 0;
    // A client's flush to run as soon as may be: kZQJobPosted when taken, kZQJobRefused when refused. The
    // server gathers these into rounds, so that a client fed many small messages writes them with one send.
    // prompt: the flush carries something that should not wait for a round.
    virtual int64_t postFlush(ZQJobFunction function, uintptr_t client, bool prompt) {
        (void)prompt;
        return schedule(function, client, 0, 0);
    }
    // Makes a client's posted media flush a prompt one; false when it cannot (it then stays as it was).
    virtual bool promoteFlush(uintptr_t client) {
        (void)client;
        return false;
    }
    // A call that feeds clients' queues with media, run before the next round of media flushes; false
    // when there are no rounds (the caller then delivers at once).
    virtual bool postBeforeMediaRound(ZQJobFunction function, uintptr_t argument) {
        (void)function;
        (void)argument;
        return false;
    }
};

// One RTMP connection as the server core sees it: the socket, the inbound decoder, the outbound chunk
// writer and one play queue per message stream id, with the paced flush between them. The client is the
// owner its play queues work through: its lock, its chunk writer, its flush and refill scheduling.
class ZQClient : public ZQRefObject, private ZQPlayQueueOwner {
public:
    enum State : uint16_t {
        kNew = 0,
        kPending = 1,
        kAccepted = 2,
        kClosing = 4,
        kDisconnecting = 5,
        kCloseSent = 6,
        kRemoved = 7,
    };
    // One flush fills at most this much into the flushing thread's buffer and hands it to the socket at
    // once; only what the socket does not take at once is copied into the client's own buffer.
    static constexpr int32_t kOutCapacity = 65536;
    static constexpr uint32_t kIdleMs = 1200000;
    static constexpr uint32_t kPingTimeoutMs = 120000;
    // Output queues a peer may make appear by naming stream ids in buffer-length events; real players
    // use a handful.
    static constexpr uint32_t kMaxQueues = 64;
    static constexpr uint32_t kMaxBufferTimeMs = 3600000;

    // connection may be null: the client is then never connected. The client owns the connection.
    explicit ZQClient(ZQConnection* connection);
    ~ZQClient() override;
    ZQClient(const ZQClient&) = delete;
    ZQClient& operator=(const ZQClient&) = delete;

    static void setScheduler(ZQClientScheduler* scheduler);
    // See ZQClientScheduler::postBeforeMediaRound.
    static bool postBeforeMediaRound(ZQJobFunction function, uintptr_t argument);

    // The per-process number that names this client ("clientid", registry keys); never reused.
    uint64_t getId() const { return id_; }

    // --- Output. holder: the stream's newest key frame, which a video lane that has not started yet
    // begins with when the message is not a key frame itself.
    bool sendMessage(const ZQMsgPtr& msg, int32_t streamId, int64_t timestamp, uint32_t flags,
                     const ZQKeyFrameHolder* holder = nullptr);
    bool sendStreamMessage(const ZQMsgPtr& msg, int32_t streamId, int64_t timestamp, uint32_t flags,
                           const ZQKeyFrameHolder* holder = nullptr);
    // Audio and video for one stream id (not -1), under one lock and with one flush request.
    void sendMedia(const ZQTimedMessage* items, size_t count, int32_t streamId,
                   const ZQKeyFrameHolder* holder = nullptr);
    bool sendFinalMessage(const ZQMsgPtr& msg, int32_t streamId, int64_t timestamp, uint32_t flags);
    bool sendConnectCommand(const ZQAmfCommand& command);
    bool startHandshake();
    void sendEmptyAudio(int32_t streamId, int64_t timestamp);
    void requestRefill(uint32_t streamId) override;

    // --- Per-stream queues.
    void restartStreamAt(uint32_t streamId, uint32_t timestamp);
    void setStreamLive(uint32_t streamId, bool live);
    void sendStreamDry(uint32_t streamId);
    void refillDone(uint32_t streamId, bool ended);
    uint32_t stopStream(uint32_t streamId);
    bool isRefillPending(uint32_t streamId);
    bool isStreamWriting(uint32_t streamId);
    uint32_t streamQueuedBytes(uint32_t streamId);
    bool removeStreamQueue(uint32_t streamId);
    bool dropStreamKind(uint32_t streamId, int kind);
    uint32_t countQueueLanes();
    uint32_t countQueuedMessages(int kind);
    void filterQueuedMessages(ZQQueuedMessageFilter& filter);
    // Test and statistics access: the queue of a stream id, null when absent (under the client lock).
    ZQPlayQueue* findQueue(uint32_t streamId);

    // Asks for a flush in delay ms (0: at once); nothing while a write is pending.
    void scheduleFlush(int32_t delay) override;

    // --- Input.
    // A client that sends media has its reads gathered for this long (see platformSetReceiveGather):
    // a publisher's stream arrives in many small pieces, each read of which costs a wake-up, a hand-over
    // and a few system calls, and the time is small beside what a live message waits for its players'
    // flush round. A faster stream does not wait for it: a held read ends as soon as a buffer's worth has
    // come.
    static constexpr int kMediaReadGatherMs = 100;
    bool readNext();
    bool countMessageIn(const ZQMsgPtr& msg);
    bool isIdle();
    // Counts one message refused before the client was let in; true for the first few, which are logged
    // one by one (the rest only as a count when the client goes, so a peer cannot flood the log).
    static constexpr uint32_t kRefusedInputLines = 3;
    bool noteRefusedInput() { return refusedInput_.fetch_add(1, std::memory_order_relaxed) < kRefusedInputLines; }
    uint32_t refusedInput() const { return refusedInput_.load(std::memory_order_relaxed); }

    // --- Write completion and counters.
    bool onWriteDone();
    void countBytesOut(uint32_t n);
    // Where the direct sends (those with no completion) are counted for the adaptor; set before the
    // connection is registered.
    void setDirectSendCounters(ZQDirectSendCountersPtr counters) { directSends_ = std::move(counters); }

    // --- Connection control.
    void setConnected(bool flag);
    void disconnect();
    ZQString getIp();
    void setVirtualHostIndex(uint32_t adaptorNumber, uint32_t index);

    // --- Protocol events, statuses, access and bandwidth.
    static bool onDecoderEvent(void* client, int event, uintptr_t argument, uint32_t extra);
    bool ping(uint32_t timeoutMs, bool checkTimeout);
    bool sendBufferTime(uint32_t streamId, uint32_t ms);
    bool sendStatus(int32_t streamId, double transactionId, const ZQString& description, const char* code,
                    const char* details, int64_t timestamp);
    bool sendError(int32_t streamId, double transactionId, const ZQString& description, const char* code,
                   const char* details, int64_t timestamp);
    void logInfo(const ZQString& text);
    void setReadAccess(const ZQString& text);
    void setWriteAccess(const ZQString& text);
    bool canRead(const ZQString& path);
    bool canWrite(const ZQString& path);
    static bool matchesAccessList(const ZQString& path, const std::vector<ZQString>& list);
    void readBandwidthSettings(const ZQXmlElementPtr& clientElement);
    // Announces the chunk size of what the server writes from here on (kOutputChunkSize).
    void raiseOutputChunkSize();
    static constexpr uint32_t kOutputChunkSize = 4096;
    int32_t getBandwidthLimit(bool sendSide);
    bool setBandwidthLimit(int32_t serverToClient, int32_t clientToServer, bool hard);

    // --- Accessors.
    ZQChunkStream& chunkStream() { return chunkStream_; }
    ZQMemoryDecoder& decoder() { return decoder_; }
    ZQConnection* connection() const { return connection_; }
    ZQLock& lock() { return lock_; }
    uint16_t getState() const { return state_.load(); }
    void setState(uint16_t state) { state_ = state; }
    bool isConnected();
    bool isWritePending();
    ZQClientOwnerPtr getInstance();
    void setInstance(const ZQClientOwnerPtr& instance);
    ZQString getName();
    void setName(const ZQString& name);
    const std::vector<ZQString>& readAccessList() const { return readAccess_; }
    const std::vector<ZQString>& writeAccessList() const { return writeAccess_; }
    uint64_t bytesIn() const { return bytesIn_; }
    uint64_t bytesOut() const { return bytesOut_; }
    uint32_t messagesIn() const { return messagesIn_; }
    uint32_t messagesOut() const { return messagesOut_; }
    uint32_t messagesDropped() const { return messagesDropped_; }
    uint32_t writes() const { return writes_; }
    int32_t connectTime() const { return connectTime_; }
    uint32_t pingRoundTrip();
    uint32_t pingSent();
    int64_t flushTimer();

    uint32_t hostSlot = 0;
    uint8_t internal = 0;
    std::atomic<int32_t> adminLevel{0};
    ZQMBString qplUrl;
    ZQMBString zqUrl;
    ZQMBString sparqVer;
    std::unique_ptr<ZQMBString> userName;
    uint8_t disconnectPending = 0; // guarded by the client lock
    void* scriptObject = nullptr;
    // The stream manager's refill callback and its argument.
    ZQJobFunction refillCallback = nullptr;
    uintptr_t refillArgument = 0;

protected:
    // The I/O hand-overs, separate so that a test can watch them without a socket.
    virtual bool postWrite(const uint8_t* bytes, uint32_t n);
    // Sends what the socket takes at once, without a completion; -1 when the bytes must go through
    // postWrite instead.
    virtual int64_t sendNow(const uint8_t* bytes, uint32_t n);
    virtual bool postRead(uint8_t* page, uint32_t n);

private:
    // The scheduler installed with setScheduler, else the server's.
    static ZQClientScheduler& scheduler();
    void init(ZQConnection* connection);
    ZQPlayQueue* findOrCreateQueue(uint32_t streamId);
    bool enqueueLocked(const ZQMsgPtr& msg, int32_t streamId, int64_t timestamp, const ZQKeyFrameHolder* holder,
                       bool stream);
    // Queues one message; true when the queue took it (a paced queue that is full says false).
    bool enqueueOn(ZQPlayQueue& queue, const ZQMsgPtr& msg, uint32_t timestamp, const ZQKeyFrameHolder* holder);

    // ZQPlayQueueOwner (requestRefill and scheduleFlush are public above).
    ZQLock& queueLock() override { return lock_; }
    void addChannel(ZQChunkChannel* channel, uint32_t weight, uint32_t argument) override;
    void closeChannel(ZQChunkChannel* channel) override;
    void sendUserControl(const uint8_t* bytes, uint32_t count) override;
    // Inside a flush, the tick its round began at: the writer pulls many messages in one round, and each
    // pull of a paced queue reads the clock.
    uint32_t tickMs() override { return flushTickSet_ ? flushTick_ : currentTickMs(); }
    void setFlushTimer(int32_t delay, bool prompt = true);
    void requestFlush(int32_t delay, bool prompt);
    void flushOnAcknowledgement();
    static void onFlushTimer(uintptr_t client, uintptr_t ignored);
    void flush();
    // What a completed write leads to, by state: false when the client was disconnected.
    bool afterWrite();
    static uint32_t writeOutput(void* client, const uint8_t* bytes, uint32_t n);
    void handleUserControl(const ZQMsgBuffer* message);
    bool sendInfo(const char* level, int32_t streamId, double transactionId, const ZQString& description,
                  const char* code, const char* details, int64_t timestamp);
    void setAccess(std::vector<ZQString>& list, const ZQString& text);
    void deleteQueues();

    const uint64_t id_;
    ZQConnection* connection_ = nullptr;
    // Counters for statistics, read without a lock (a reader may see a figure one message old).
    // bytesIn_ and messagesIn_ are written only by the connection's read path, which runs on one thread
    // at a time, so they take no lock; the others are written under lock_.
    uint64_t bytesIn_ = 0;
    uint64_t bytesOut_ = 0;
    uint32_t messagesIn_ = 0;
    // Set by the read path at the client's first audio or video message, when its reads start gathering.
    bool mediaIn_ = false;
    uint32_t messagesOut_ = 0;
    uint32_t messagesDropped_ = 0;
    int32_t connectTime_ = 0;
    std::atomic<uint32_t> lastActivity_{0};
    std::atomic<uint32_t> refusedInput_{0};
    uint32_t writes_ = 0;
    ZQDirectSendCountersPtr directSends_;

    // Guards the queue list, the connected and write-pending flags, the output buffer fill, the flush
    // fields, the ping fields and the state changes made here. Taken after a registry's lock; the chunk
    // writer's lock is taken inside it.
    ZQLock lock_;
    ZQPlayQueue* playQueues_ = nullptr;
    uint32_t queueCount_ = 0;
    ZQPlayQueue* lastQueue_ = nullptr; // the queue findOrCreateQueue found last, with its stream id
    uint32_t lastQueueId_ = 0;
    uint8_t writePending_ = 0;
    uint8_t connected_ = 0;
    ZQMemoryDecoder decoder_;
    ZQChunkStream chunkStream_;
    uint8_t* outBuffer_ = nullptr;    // where writeOutput copies to: a flushing thread's buffer
    std::vector<uint8_t> heldOutput_; // the bytes of the write in flight, which the socket did not take at once
    int32_t outFill_ = 0;
    int32_t outCapacity_ = kOutCapacity;
    ZQClientOwnerPtr instance_;
    std::atomic<uint16_t> state_{kNew};
    int32_t allowance_ = 0;
    uint32_t lastWriteTick_ = 0;
    uint32_t flushDue_ = 0;
    uint32_t flushTick_ = 0; // the tick of the flush round under way, while flushTickSet_
    bool flushTickSet_ = false;
    ZQString name_;
    // Replaced and read under the client lock.
    std::vector<ZQString> readAccess_;
    std::vector<ZQString> writeAccess_;
    // The pending flush: a timer id, kZQJobPosted when handed to the worker pool, or none; a refused schedule
    // leaves none.
    static constexpr int64_t kNoFlushTimer = kZQJobRefused;
    int64_t flushTimer_ = kNoFlushTimer;
    bool flushPrompt_ = false; // the posted flush (kZQJobPosted) is a prompt one
    uint32_t pingSent_ = 0;
    uint32_t pingRoundTrip_ = 0;
};

using ZQClientPtr = ZQRefPtr<ZQClient>;
