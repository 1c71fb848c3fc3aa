#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQMsgBuffer.h"
#include "server/ZQClient.h"
#include "server/ZQInstanceServices.h"
#include "server/ZQVirtualDirectoryMap.h"
#include "streams/ZQStreamClient.h"
#include "streams/ZQStreamHost.h"
#include "streams/ZQStreamManager.h"

#include <map>
#include <vector>

class ZQAppInstance;

// The streams' view of one server client. One per client and instance, so that stream ownership
// compares the same object on every call.
class ZQServerStreamClient : public ZQStreamClient {
public:
    explicit ZQServerStreamClient(const ZQClientPtr& client);
    ~ZQServerStreamClient() override;

    const ZQClientPtr& client() const { return client_; }
    // Keeps the manager alive for refills scheduled while the client is attached.
    void attach(const ZQRefObjectPtr& manager);
    // The client left: scheduled refills find nothing any more.
    void detach();

    uint64_t clientId() const override;
    bool sendMessage(const ZQMsgPtr& message, int32_t streamId, int64_t timestamp, ZQKeyFrameHolder* holder) override;
    void sendMedia(const ZQTimedMessage* items, size_t count, int32_t streamId, ZQKeyFrameHolder* holder) override;
    bool sendStreamMessage(const ZQMsgPtr& message, int32_t streamId, int64_t timestamp,
                           ZQKeyFrameHolder* holder) override;
    bool sendStatus(int32_t streamId, double transactionId, const ZQString& description, const char* code,
                    const char* details, int64_t timestamp) override;
    bool sendError(int32_t streamId, double transactionId, const ZQString& description, const char* code,
                   const char* details, int64_t timestamp) override;
    void logInfo(const ZQString& text) override;
    void restartStreamAt(uint32_t streamId, uint32_t timestamp) override;
    void setStreamLive(uint32_t streamId, bool live) override;
    uint32_t stopStream(uint32_t streamId) override;
    bool isRefillPending(uint32_t streamId) override;
    bool isStreamWriting(uint32_t streamId) override;
    uint32_t streamQueuedBytes(uint32_t streamId) override;
    bool dropStreamKind(uint32_t streamId, int kind) override;
    void refillDone(uint32_t streamId, bool ended) override;
    bool removeStreamQueue(uint32_t streamId) override;
    void sendStreamDry(uint32_t streamId) override;
    void sendEmptyAudio(int32_t streamId, int64_t timestamp) override;
    bool ping(uint32_t limitMs, bool check) override;
    bool canRead(const ZQString& path) override;
    bool canWrite(const ZQString& path) override;
    void setRefillCallback(RefillCallback callback, uintptr_t context) override;
    void dropForBadData() override;

    // Media on a stream id the client does not publish is reported once, not for every frame.
    bool noteForeignMedia();

private:
    // The job the client schedules for a refill: argument1 names this object in the process-wide table.
    static void runRefill(uintptr_t key, uintptr_t streamId);

    ZQClientPtr client_;
    const uint64_t key_;
    ZQLock lock_; // guards callback_, context_, manager_, foreignMediaNoted_
    RefillCallback callback_ = nullptr;
    uintptr_t context_ = 0;
    ZQRefObjectPtr manager_;
    bool foreignMediaNoted_ = false;
};

using ZQServerStreamClientPtr = ZQRefPtr<ZQServerStreamClient>;

// The streams' view of the instance that owns them. The instance owns the manager that holds this,
// so it keeps a plain pointer, cleared when the instance's stream service goes.
class ZQServerStreamHost : public ZQStreamHost {
public:
    ZQServerStreamHost(ZQAppInstance* instance, const ZQString& streamsFolder,
                       const ZQVirtualDirectoryMapPtr& directories = ZQVirtualDirectoryMapPtr());

    void detach();

    bool isAdminApplication() const override;
    int64_t scheduleTask(const ZQTimerTaskPtr& task, double intervalMs, bool repeat) override;
    bool cancelTask(int64_t id) override;
    int32_t getMaxStreams() override;
    int32_t getStreamCount() override;
    void addStream() override;
    void removeStreams(int32_t count) override;
    ZQString getStreamsFolder() override { return streamsFolder_; }
    ZQString resolveVirtualDirectory(const ZQString& name) override;
    ZQRecordedStreamCache* getRecordedStreamCache() override;
    ZQNetConnectionPtr openLoopbackConnection() override;
    // Hands the status to the instance's script, whose Stream object of that live stream hears it.
    void postStreamStatus(ZQLiveStream* stream, const ZQMsgPtr& message) override;
    bool postMediaDelivery(void (*call)(uintptr_t, uintptr_t), uintptr_t argument) override;

private:
    mutable ZQLock lock_; // guards instance_
    ZQAppInstance* instance_;
    const ZQString streamsFolder_;
    const ZQVirtualDirectoryMapPtr directories_; // never changed after construction, read without a lock
};

// The stream service of one instance: its stream manager, and the stream client of each of its clients.
class ZQInstanceStreamService : public ZQStreamService {
public:
    ZQInstanceStreamService(ZQAppInstance* instance, const ZQXmlElementPtr& config, const ZQString& streamsFolder,
                            const ZQVirtualDirectoryMapPtr& directories = ZQVirtualDirectoryMapPtr());
    ~ZQInstanceStreamService() override;

    bool attachClient(const ZQClientPtr& client) override;
    bool removeClient(const ZQClientPtr& client) override;
    bool handleStreamCommand(const ZQClientPtr& client, const ZQMsgPtr& message) override;
    bool deliverPublished(const ZQClientPtr& client, const ZQMsgPtr& message) override;
    void collectGarbage() override;
    void shutdown() override;

    ZQStreamManager& manager() { return *manager_; }
    ZQServerStreamClientPtr find(const ZQClientPtr& client);
    // The clients attached now, in ascending id order.
    std::vector<ZQClientPtr> attachedClients();

private:
    ZQRefPtr<ZQServerStreamHost> host_;
    ZQStreamManagerPtr manager_;
    ZQLock lock_; // guards clients_
    std::map<ZQClient*, ZQServerStreamClientPtr> clients_;
};

// Installs the stream service of every new instance. The script and
// shared-object services of a factory installed earlier are kept.
void installStreamServices();
