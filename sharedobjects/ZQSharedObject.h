#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "net/ZQByteStream.h"
#include "net/ZQMsgBuffer.h"
#include "sharedobjects/ZQSharedObjectClient.h"
#include "sharedobjects/ZQSharedObjectData.h"
#include "sharedobjects/ZQSharedObjectListener.h"
#include "sharedobjects/ZQSharedObjectRemoteLink.h"

// One shared object in use inside an instance: its data, its subscribers (clients and proxy servers, which
// get every change as a message) and its listeners (the script, which gets change lists).
//
// Lock order: the data lock, then this object's lock, then a client's. Every path that applies a change,
// from a client, the script or an owning server, takes them in that order.
class ZQSharedObject : public ZQRefObject {
public:
    explicit ZQSharedObject(std::unique_ptr<ZQSharedObjectData> data);
    ~ZQSharedObject() override;
    ZQSharedObject(const ZQSharedObject&) = delete;
    ZQSharedObject& operator=(const ZQSharedObject&) = delete;

    ZQSharedObjectData* getData() const { return data_.get(); }

    void addUse();
    void dropUse();
    void dropUses(uint32_t n);
    int32_t useCount() const { return useCount_.load(); }

    bool addSubscriber(const ZQSharedObjectClientPtr& client);
    // The client's uses before the call; 0 when it was no subscriber.
    uint32_t removeSubscriber(ZQSharedObjectClient* client, bool all);
    uint32_t subscriberCount();
    bool addListener(ZQSharedObjectListener* listener);
    bool removeListener(ZQSharedObjectListener* listener);
    bool hasListeners();

    void broadcast(ZQSharedObjectClient* excluded, const ZQMsgPtr& message, const ZQSharedObjectSyncList* changes);
    void broadcastSend(ZQSharedObjectClient* excluded, const ZQMsgPtr& message, uint32_t version);

    // The script's changes not yet sent; touched only under the data lock.
    ZQByteStream& pending() { return *pending_; }
    void flushPending();

    bool queueWaiting(const ZQMsgPtr& message, const ZQSharedObjectClientPtr& client);
    void processWaiting();
    void dropWaiting(ZQSharedObjectClient* client);
    size_t waitingCount() const { return waiting_.size(); }

    // Applies the request events (change, remove, clear) of a checked update message to the data, writing the
    // answer, the broadcast and the change list; true when the data changed. The data lock is held.
    bool applyRequests(ZQSharedObjectMessage& reader, ZQByteStream& answer, ZQByteStream& broadcast,
                       ZQSharedObjectSyncList* changes, ZQSharedObjectClient* requester);
    // Applies a checked update message and sends its answer and broadcast, as for a request that met no lock.
    void applyUpdate(ZQSharedObjectMessage& reader, const ZQSharedObjectClientPtr& requester);

    void setRemoteLink(std::unique_ptr<ZQSharedObjectRemoteLink> link) { remote_ = std::move(link); }
    ZQSharedObjectRemoteLink* remoteLink() const { return remote_.get(); }

    std::atomic<uint32_t> msgIn{0};
    std::atomic<uint32_t> msgOut{0};
    std::atomic<uint32_t> totalConnects{0};
    std::atomic<uint32_t> totalDisconnects{0};

private:
    struct Subscriber {
        ZQSharedObjectClientPtr client;
        uint32_t uses;
    };
    struct Waiting {
        ZQMsgPtr message;
        ZQSharedObjectClientPtr client;
    };

    void runLockWatch();

    // Guards subscribers_ and listeners_, and is held through a broadcast.
    ZQLock lock_;
    std::atomic<int32_t> useCount_{0};
    std::unique_ptr<ZQSharedObjectData> data_;
    std::vector<Subscriber> subscribers_;
    std::vector<ZQSharedObjectListener*> listeners_;
    // Guarded by the data lock.
    std::unique_ptr<ZQByteStream> pending_;
    std::vector<Waiting> waiting_;
    std::unique_ptr<ZQSharedObjectRemoteLink> remote_;
};

using ZQSharedObjectPtr = ZQRefPtr<ZQSharedObject>;
