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

    // Requests a client may have waiting on one object while the script holds its lock: a peer that keeps
    // sending during a long lock must not grow the queue without end.
    static constexpr size_t kMaxWaitingPerClient = 256;

    // False, queuing nothing, when the client already has kMaxWaitingPerClient requests waiting.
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

    // ---- a proxy copy of an object that another server owns; every call below holds the data lock ----

    // Links the object to its owner over channel and asks the owner for it (a use); a connected link to
    // the same URI stays. A local object becoming a proxy copy, or a replaced link, clears the copy.
    // oldLink is what the caller read of the current link's connection before taking any lock (the
    // connection's state is not read under ours); a link that changed since counts as not connected.
    struct LinkState {
        const void* identity = nullptr;
        bool sameUri = false;
        bool connected = false;
    };
    void connectRemote(const ZQSharedObjectOwnerChannelPtr& channel, const LinkState& oldLink);
    // The link's connection, to read its state with no lock held; empty when there is no link.
    ZQSharedObjectOwnerChannelPtr linkChannel();
    // Drops the link when it runs over channel, then sends the owner a release over channel.
    void releaseRemote(const ZQSharedObjectOwnerChannelPtr& channel);
    ZQSharedObjectRemote* remote() const { return remote_.get(); }
    bool isProxy() const { return remote_ != nullptr; }
    // True when the use can be answered from the copy now; otherwise it waits for the owner's use success.
    bool waitForSync(const ZQSharedObjectClientPtr& client, const ZQMsgPtr& useMessage);
    // True when nothing of the update message needs the owner: refused or stale requests only.
    bool canAnswerLocally(ZQSharedObjectClient* client, ZQSharedObjectMessage& reader);
    // Sends the requests of message to the owner, numbered for the client's answer. False when the
    // message was dropped (no link, or too many requests outstanding).
    bool forwardToOwner(const ZQSharedObjectClientPtr& client, const ZQMsgPtr& message, uint32_t reserved,
                        bool serverCopy);
    // Whether the link runs over the connection of that identity (ZQSharedObjectOwnerChannel::identity).
    // The caller matched the sending peer to the channel with no lock held.
    bool isLinkedOver(const void* identity) const;
    // Applies a checked message of the owner.
    void applyRemote(ZQSharedObjectMessage& reader, const ZQMsgPtr& message);
    // The link's connection to the owner went: what waited for the owner is dropped, the copy waits for
    // a new use success, and subscribers and listeners hear an error status. False when not linked to peer.
    bool ownerLost(const void* identity);
    // Sends what the calls above queued for the owner. Called with no lock held: the connection's own
    // locks come after ours would, and its close path calls back into the shared objects.
    void sendOutbox();
    // Forgets what a leaving client waits for at the owner.
    void dropRemoteRequests(ZQSharedObjectClient* client);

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
    void resetLocal();
    void sendToOwner(uint8_t eventType, uint32_t version, uint32_t flags);
    ZQSharedObjectClientPtr findRequest(uint32_t number, uint32_t& flags, uint32_t& reserved, bool& serverCopy);
    void applyUseSuccess(ZQSharedObjectMessage& reader);
    void answerWaitingUses();
    void applyStatus(ZQSharedObjectMessage& reader, const ZQMsgPtr& message);
    void applyOwnerUpdates(ZQSharedObjectMessage& reader, const ZQSharedObjectClientPtr& requester, uint32_t flags,
                           uint32_t reserved, bool serverCopy);

    // Guards subscribers_ and listeners_, and is held through a broadcast.
    ZQLock lock_;
    std::atomic<int32_t> useCount_{0};
    std::unique_ptr<ZQSharedObjectData> data_;
    std::vector<Subscriber> subscribers_;
    std::vector<ZQSharedObjectListener*> listeners_;
    // Guarded by the data lock, as is remote_.
    std::unique_ptr<ZQByteStream> pending_;
    std::vector<Waiting> waiting_;
    std::unique_ptr<ZQSharedObjectRemote> remote_;
    struct Outgoing {
        ZQSharedObjectOwnerChannelPtr channel;
        ZQMsgPtr message;
    };
    std::vector<Outgoing> outbox_;
};

using ZQSharedObjectPtr = ZQRefPtr<ZQSharedObject>;
