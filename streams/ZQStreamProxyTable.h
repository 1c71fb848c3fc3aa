#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "foundation/ZQLock.h"
#include "foundation/ZQMBString.h"
#include "foundation/ZQRefObject.h"
#include "net/ZQMsgBuffer.h"
#include "net/ZQNetConnection.h"
#include "net/ZQNetConnectionOwner.h"
#include "streams/ZQStreamProxyHost.h"

// A call made over an outbound connection. It holds its connection counted, so that the identity it is
// matched by cannot be taken by a new connection while the call waits.
class ZQProxyCall {
public:
    explicit ZQProxyCall(const ZQNetConnectionPtr& connection) : connection(connection) {}
    virtual ~ZQProxyCall() = default;

    ZQNetConnectionPtr connection;
};

// A stream of a remote server played into a local stream: asked for with "createStream", then played.
class ZQProxiedStream : public ZQProxyCall {
public:
    ZQProxiedStream(const ZQNetConnectionPtr& connection, const ZQProxyStreamArgs& args);

    int32_t remoteStreamId = 0;
    int32_t localStreamId = 0;
    ZQMBString name;
    int32_t start = -2;
    int32_t length = -1;
    bool zeroTimestamps = false;
    bool reset = true;
    uint32_t bufferTime = 0;
    uint32_t timestampBase = 0;
    // The peer client that must answer the call: known once the connection's link is up.
    ZQRefObject* peer = nullptr;
};

// The bookkeeping of one application instance between its local streams and the remote streams and
// shared objects reached over its outbound connections: what is sent before a connection is up waits
// here, remote streams are asked for and played, and what arrives on a connection is routed.
// Lock order: a connection's lock, then this table's, then a peer client's.
class ZQStreamProxyTable {
public:
    // A connection that never comes up must not hold memory without end.
    static constexpr size_t kMaxQueuedMessages = 4096;
    static constexpr size_t kMaxQueuedBytes = 16u << 20;
    // Calls waiting for a reply; a peer that never answers cannot make this grow.
    static constexpr size_t kMaxPendingCalls = 1024;
    // Stream ids travel in 24 bits.
    static constexpr int32_t kMaxStreamId = 0xFFFFFF;

    explicit ZQStreamProxyTable(ZQStreamProxyHost* host);
    ~ZQStreamProxyTable();
    ZQStreamProxyTable(const ZQStreamProxyTable&) = delete;
    ZQStreamProxyTable& operator=(const ZQStreamProxyTable&) = delete;

    // The instance's teardown: every call, stream and queue goes, and nothing is reported.
    void clear();
    // An rtmp connection closes: its calls, its peer's streams and its queue go, and the local streams
    // they fed are told that the remote play stopped. Called without the connection's lock, which it takes
    // only while it removes: the reports go out with no lock held.
    void removeConnection(ZQNetConnection* connection, const ZQRefObjectPtr& peer);
    // Every message the peer client receives; false leaves it to the connection's script.
    bool routeIncoming(const ZQRefObjectPtr& peer, const ZQMsgPtr& message);
    // The connection's connect was answered: what waited goes out in order (or is dropped, with its
    // calls, when the connect was refused).
    void flushPending(ZQNetConnection* connection, const ZQRefObjectPtr& peer);

    // Sends at once on a connected link, else queues; false only when the queue is full.
    bool send(ZQNetConnection* connection, const ZQMsgPtr& message);
    // Asks the remote server for a stream to play into the local stream id; false when the call is refused.
    bool createStream(ZQNetConnection* connection, const ZQProxyStreamArgs& args);
    bool setBufferTime(const ZQRefObjectPtr& peer, int32_t localStreamId, uint32_t ms);
    bool deleteStream(ZQNetConnection* connection, int32_t localStreamId);

    // For tests and statistics.
    size_t pendingCount();
    size_t streamCount();
    size_t queuedCount(ZQNetConnection* connection);

private:
    using StreamMap = std::map<int32_t, std::unique_ptr<ZQProxiedStream>>;
    struct PeerStreams {
        ZQRefObjectPtr peer; // keeps the identity of the key taken while records exist
        StreamMap streams;
    };
    struct Queue {
        ZQNetConnectionPtr connection; // the same: no new connection inherits old messages
        std::deque<ZQMsgPtr> messages;
        size_t bytes = 0;
    };
    // What to hand to the instance once the lock is left: the end of a remote play.
    struct Ended {
        ZQRefObjectPtr peer;
        ZQMsgPtr status{nullptr};
    };
    enum class Remap { None, ToInstance, ToScript };

    int32_t nextTransactionId();
    // A connected link takes the message (after anything still queued for it) into out; otherwise the
    // message is queued. False when the queue is full.
    bool submitLocked(ZQNetConnection* connection, bool connected, const ZQMsgPtr& message, std::deque<ZQMsgPtr>& out);
    // Null connection: every call.
    void cancelPending(ZQNetConnection* connection, const ZQRefObjectPtr& peer, std::vector<Ended>* ended);
    void dropStreams(ZQRefObject* peer, std::vector<Ended>* ended);
    bool handleResult(const ZQRefObjectPtr& peer, const ZQMsgPtr& message);
    ZQMsgPtr startRemotePlay(const ZQRefObjectPtr& peer, std::unique_ptr<ZQProxiedStream> record, int32_t remoteId);
    Remap remapIncoming(const ZQRefObjectPtr& peer, const ZQMsgPtr& message);
    void reportEnded(const std::vector<Ended>& ended);
    static Ended endOf(const ZQRefObjectPtr& peer, const ZQProxiedStream& record);
    static ZQMsgPtr deleteStreamCommand(int32_t remoteStreamId);

    ZQStreamProxyHost* const host_;
    // Guards streams_, pending_, queues_, cancelled_ and lastTransaction_.
    ZQLock lock_;
    std::map<ZQRefObject*, PeerStreams> streams_;
    std::map<int32_t, std::unique_ptr<ZQProxiedStream>> pending_;
    std::map<ZQNetConnection*, Queue> queues_;
    // Transaction ids of calls given up before their reply: a stream the reply still creates is deleted
    // at once instead of being left open on the remote server. Bounded like pending_.
    std::set<int32_t> cancelled_;
    int32_t lastTransaction_;
};
