#include "streams/ZQStreamProxyTable.h"

#include <climits>
#include <optional>
#include <utility>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQString.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQAmfValue.h"
#include "streams/ZQNetStreamStatus.h"

namespace {

constexpr uint8_t kSharedObjectMessage = 19;
constexpr uint8_t kCommandMessage = 20;
// Our calls' ids start far above the small counters that script calls use on the same link, so that a
// reply to one is never taken for a reply to the other.
constexpr int32_t kFirstTransactionId = 0x40000000;

ZQAmfValue numberValue(double v) {
    ZQAmfValue value;
    value.setNumber(v);
    return value;
}

// The code of a status command: the second property of its info object, whatever its name. A typed
// object's first property is its class name, so its code stands one further on.
ZQMBString statusCode(const ZQAmfCommand& command) {
    const ZQAmfValue& info = command.arg(0);
    if (!info.isObjectLike() || !info.object())
        return ZQMBString("");
    size_t index = info.type() == ZQAmfValue::TypedObject ? 2 : 1;
    if (index >= info.object()->count())
        return ZQMBString("");
    const char* text = info.object()->valueAt(index).getString();
    return ZQMBString(text ? text : "");
}

} // namespace

ZQProxiedStream::ZQProxiedStream(const ZQNetConnectionPtr& connection, const ZQProxyStreamArgs& args)
    : ZQProxyCall(connection), localStreamId(int32_t(args.publisherStreamId)), name(args.name), start(args.start),
      length(args.length), zeroTimestamps(args.zeroTimestamps), reset(args.reset), bufferTime(args.bufferTime),
      timestampBase(args.timestampBase) {}

ZQStreamProxyTable::ZQStreamProxyTable(ZQStreamProxyHost* host)
    : host_(host), lastTransaction_(kFirstTransactionId - 1) {}

ZQStreamProxyTable::~ZQStreamProxyTable() {
    clear();
}

int32_t ZQStreamProxyTable::nextTransactionId() {
    for (;;) {
        lastTransaction_ = lastTransaction_ == INT_MAX ? kFirstTransactionId : lastTransaction_ + 1;
        if (!pending_.count(lastTransaction_) && !cancelled_.count(lastTransaction_))
            return lastTransaction_;
    }
}

bool ZQStreamProxyTable::send(ZQNetConnection* connection, const ZQMsgPtr& message) {
    if (!connection || !message)
        return false;
    // The connection's lock is held until the message is out, so that what one sender queued or sent
    // cannot be overtaken by another's.
    ZQLockGuard connectionGuard(connection->lock());
    ZQRefObjectPtr peer = host_->peerClient(connection);
    bool connected = peer && host_->isConnected(connection);
    std::deque<ZQMsgPtr> out;
    {
        ZQLockGuard guard(lock_);
        if (!submitLocked(connection, connected, message, out))
            return false;
    }
    for (const ZQMsgPtr& m : out)
        host_->sendToPeer(peer, m);
    return true;
}

bool ZQStreamProxyTable::submitLocked(ZQNetConnection* connection, bool connected, const ZQMsgPtr& message,
                                      std::deque<ZQMsgPtr>& out) {
    auto it = queues_.find(connection);
    if (connected) {
        // A queue still here on a connected link goes out first, or the new message would overtake it.
        if (it != queues_.end()) {
            out = std::move(it->second.messages);
            queues_.erase(it);
        }
        out.push_back(message);
        return true;
    }
    if (it == queues_.end())
        it = queues_.emplace(connection, Queue{ZQNetConnectionPtr(connection), {}, 0}).first;
    Queue& queue = it->second;
    size_t bytes = size_t(message->length()) + 11;
    if (queue.messages.size() >= kMaxQueuedMessages || queue.bytes + bytes > kMaxQueuedBytes)
        return false;
    queue.messages.push_back(message);
    queue.bytes += bytes;
    return true;
}

bool ZQStreamProxyTable::createStream(ZQNetConnection* connection, const ZQProxyStreamArgs& args) {
    if (!connection || args.publisherStreamId == 0 || args.publisherStreamId > uint32_t(kMaxStreamId))
        return false;
    auto record = std::make_unique<ZQProxiedStream>(ZQNetConnectionPtr(connection), args);
    ZQLockGuard connectionGuard(connection->lock());
    ZQRefObjectPtr peer = host_->peerClient(connection);
    bool connected = peer && host_->isConnected(connection);
    std::deque<ZQMsgPtr> out;
    {
        ZQLockGuard guard(lock_);
        if (pending_.size() >= kMaxPendingCalls)
            return false;
        int32_t id = nextTransactionId();
        ZQAmfCommand command;
        command.setName("createStream");
        command.setTransactionId(numberValue(id));
        ZQMsgPtr message = command.toMessage();
        if (!message || !submitLocked(connection, connected, message, out))
            return false;
        record->peer = connected ? peer.get() : nullptr;
        pending_[id] = std::move(record);
    }
    for (const ZQMsgPtr& m : out)
        host_->sendToPeer(peer, m);
    return true;
}

void ZQStreamProxyTable::flushPending(ZQNetConnection* connection, const ZQRefObjectPtr& peer) {
    if (!connection)
        return;
    ZQLockGuard connectionGuard(connection->lock());
    bool connected = peer && host_->isConnected(connection);
    std::deque<ZQMsgPtr> out;
    std::vector<Ended> ended;
    {
        ZQLockGuard guard(lock_);
        auto it = queues_.find(connection);
        if (it != queues_.end()) {
            out = std::move(it->second.messages);
            queues_.erase(it);
        }
        if (connected) {
            for (auto& [id, record] : pending_)
                if (record->connection.get() == connection && !record->peer)
                    record->peer = peer.get();
        } else {
            // A refused connect: nothing that waited can go, and the calls among it are never answered.
            out.clear();
            cancelPending(connection, peer, &ended);
        }
    }
    for (const ZQMsgPtr& m : out)
        host_->sendToPeer(peer, m);
    reportEnded(ended);
}

bool ZQStreamProxyTable::routeIncoming(const ZQRefObjectPtr& peer, const ZQMsgPtr& message) {
    if (!message)
        return true;
    if (message->type() == kSharedObjectMessage) {
        host_->deliverSharedObject(peer, message);
        return true;
    }
    if (message->type() == kCommandMessage) {
        if (message->streamId() == 0)
            return handleResult(peer, message);
        // A command on a stream id no record maps belongs to no local stream: only the script may see it.
        if (remapIncoming(peer, message) != Remap::ToInstance)
            return false;
        host_->deliverToInstance(peer, message);
        return true;
    }
    // Media and data on a stream id that no record maps have nowhere to go.
    if (remapIncoming(peer, message) == Remap::None)
        return true;
    host_->deliverToInstance(peer, message);
    return true;
}

ZQStreamProxyTable::Remap ZQStreamProxyTable::remapIncoming(const ZQRefObjectPtr& peer, const ZQMsgPtr& message) {
    int32_t remote = int32_t(message->streamId());
    if (remote == 0 || !peer)
        return Remap::None;
    {
        ZQLockGuard guard(lock_);
        auto entry = streams_.find(peer.get());
        if (entry == streams_.end())
            return Remap::None;
        auto it = entry->second.streams.find(remote);
        if (it == entry->second.streams.end() || it->second->localStreamId == 0)
            return Remap::None;
        message->setStreamId(uint32_t(it->second->localStreamId));
        message->setTimestamp(message->timestamp() + it->second->timestampBase);
    }
    if (message->type() != kCommandMessage)
        return Remap::ToInstance;
    // Parsed after the lock: malformed data raises, and the link's input handling drops the link for it.
    ZQAmfCommand command(message);
    // A remote stream speaks to ours only through its statuses: any other command would run as the
    // server's own on the local stream, so it is left to the script.
    const char* name = command.name.getString();
    if (!name || !ZQMBString(name).equalsIgnoreCase("onStatus"))
        return Remap::ToScript;
    ZQMBString code = statusCode(command);
    if (code.equalsIgnoreCase("NetStream.Play.Stop") || code.equalsIgnoreCase("NetStream.Play.Reset"))
        return Remap::ToInstance;
    return host_->isPrivatePeer(peer) ? Remap::ToInstance : Remap::ToScript;
}

bool ZQStreamProxyTable::handleResult(const ZQRefObjectPtr& peer, const ZQMsgPtr& message) {
    ZQAmfCommand command(message);
    if (command.transactionId.type() != ZQAmfValue::Number)
        return false;
    int32_t id = command.transactionId.toInt();
    const char* name = command.name.getString();
    bool failed = name && ZQMBString(name).equalsIgnoreCase("_error");
    int32_t remote = failed ? 0 : command.arg(0).toInt();
    bool validId = remote > 0 && remote <= kMaxStreamId;
    ZQMsgPtr reply(nullptr);
    std::vector<Ended> ended;
    {
        ZQLockGuard guard(lock_);
        auto it = pending_.find(id);
        if (it == pending_.end()) {
            if (!cancelled_.erase(id))
                return false;
            // The local stream gave up before the answer: the stream the remote server made is not wanted.
            if (validId)
                reply = deleteStreamCommand(remote);
        } else {
            if (!peer || it->second->peer != peer.get())
                return false; // only the link that carried the call answers it
            std::unique_ptr<ZQProxiedStream> record = std::move(it->second);
            pending_.erase(it);
            // A refusal (or an id no message can carry) ends the local item; nothing is played.
            if (validId)
                reply = startRemotePlay(peer, std::move(record), remote);
            else
                ended.push_back(endOf(peer, *record));
        }
    }
    if (reply)
        host_->sendToPeer(peer, reply);
    reportEnded(ended);
    return true;
}

ZQMsgPtr ZQStreamProxyTable::startRemotePlay(const ZQRefObjectPtr& peer, std::unique_ptr<ZQProxiedStream> record,
                                             int32_t remoteId) {
    record->remoteStreamId = remoteId;
    host_->sendBufferTime(peer, uint32_t(remoteId), record->bufferTime);
    ZQAmfCommand command;
    command.setName("play");
    ZQAmfValue name;
    name.setString(record->name.c_str());
    command.addArg(name);
    command.addArg(numberValue(record->start));
    command.addArg(numberValue(record->length));
    command.addArg(numberValue((record->reset ? 1 : 0) + (record->zeroTimestamps ? 2 : 0)));
    ZQMsgPtr message = command.toMessage();
    if (message)
        message->setStreamId(uint32_t(remoteId));
    PeerStreams& entry = streams_[peer.get()];
    if (!entry.peer)
        entry.peer = peer;
    entry.streams[remoteId] = std::move(record);
    return message;
}

bool ZQStreamProxyTable::setBufferTime(const ZQRefObjectPtr& peer, int32_t localStreamId, uint32_t ms) {
    if (!peer)
        return false;
    ZQLockGuard guard(lock_);
    auto entry = streams_.find(peer.get());
    if (entry == streams_.end())
        return false;
    for (auto& [remote, record] : entry->second.streams) {
        if (record->localStreamId != localStreamId)
            continue;
        if (record->remoteStreamId == 0)
            return false;
        host_->sendBufferTime(peer, uint32_t(record->remoteStreamId), ms);
        return true;
    }
    return false;
}

bool ZQStreamProxyTable::deleteStream(ZQNetConnection* connection, int32_t localStreamId) {
    if (!connection)
        return false;
    // Asked before the table's lock: the connection's lock comes first.
    ZQRefObjectPtr peer = host_->peerClient(connection);
    std::unique_ptr<ZQProxiedStream> record;
    bool cancelledCall = false;
    {
        ZQLockGuard guard(lock_);
        auto entry = peer ? streams_.find(peer.get()) : streams_.end();
        if (entry != streams_.end()) {
            StreamMap& streams = entry->second.streams;
            for (auto it = streams.begin(); it != streams.end(); ++it) {
                if (it->second->localStreamId == localStreamId) {
                    record = std::move(it->second);
                    streams.erase(it);
                    break;
                }
            }
            if (streams.empty())
                streams_.erase(entry);
        }
        if (!record) {
            // A stop before the reply: the call goes too, or its reply would play into a local id that
            // may have been given to another stream meanwhile.
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->second->connection.get() == connection && it->second->localStreamId == localStreamId) {
                    if (cancelled_.size() >= kMaxPendingCalls)
                        cancelled_.erase(cancelled_.begin());
                    cancelled_.insert(it->first);
                    pending_.erase(it);
                    cancelledCall = true;
                    break;
                }
            }
        }
    }
    if (record) {
        if (ZQMsgPtr message = deleteStreamCommand(record->remoteStreamId))
            host_->sendToPeer(peer, message);
        return true;
    }
    return cancelledCall;
}

void ZQStreamProxyTable::cancelPending(ZQNetConnection* connection, const ZQRefObjectPtr& peer,
                                       std::vector<Ended>* ended) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (connection && it->second->connection.get() != connection) {
            ++it;
            continue;
        }
        if (ended)
            ended->push_back(endOf(peer, *it->second));
        it = pending_.erase(it);
    }
}

void ZQStreamProxyTable::dropStreams(ZQRefObject* peer, std::vector<Ended>* ended) {
    auto entry = streams_.find(peer);
    if (entry == streams_.end())
        return;
    if (ended)
        for (auto& [remote, record] : entry->second.streams)
            ended->push_back(endOf(entry->second.peer, *record));
    streams_.erase(entry);
}

void ZQStreamProxyTable::removeConnection(ZQNetConnection* connection, const ZQRefObjectPtr& peer) {
    std::vector<Ended> ended;
    Queue dropped;
    {
        // As in send: no sender's queue or message slips between the check and the removal.
        std::optional<ZQLockGuard> connectionGuard;
        if (connection)
            connectionGuard.emplace(connection->lock());
        ZQLockGuard guard(lock_);
        cancelPending(connection, peer, &ended);
        if (peer)
            dropStreams(peer.get(), &ended);
        // A queue must not wait for a later connect: a reconnect starts with nothing old.
        auto it = queues_.find(connection);
        if (it != queues_.end()) {
            dropped = std::move(it->second);
            queues_.erase(it);
        }
    }
    // The ends and the loss are reported with no lock held: the instance and its shared objects take their
    // own locks and those of other connections.
    reportEnded(ended);
    if (peer)
        host_->peerLost(peer);
}

void ZQStreamProxyTable::clear() {
    std::map<ZQRefObject*, PeerStreams> streams;
    std::map<int32_t, std::unique_ptr<ZQProxiedStream>> pending;
    std::map<ZQNetConnection*, Queue> queues;
    {
        ZQLockGuard guard(lock_);
        streams.swap(streams_);
        pending.swap(pending_);
        queues.swap(queues_);
        cancelled_.clear();
    }
    // Freed after the lock: the last reference to a connection may go with them.
}

ZQStreamProxyTable::Ended ZQStreamProxyTable::endOf(const ZQRefObjectPtr& peer, const ZQProxiedStream& record) {
    ZQAmfCommand command;
    command.setName("onStatus");
    command.setTransactionId(numberValue(0));
    ZQString description =
        ZQEventMessage(ZQSeverityInfo, kStreamCategory, ZQ_MSG_STOPPED_PLAYING, ZQString(record.name.c_str()))
            .getText();
    command.setStatus("status", "NetStream.Play.Stop", description.toUtf8().c_str(), nullptr);
    ZQMsgPtr message = command.toMessage();
    if (message)
        message->setStreamId(uint32_t(record.localStreamId));
    return Ended{peer, message};
}

void ZQStreamProxyTable::reportEnded(const std::vector<Ended>& ended) {
    // The local stream ends its item as it does when the remote server itself reports the stop.
    for (const Ended& end : ended)
        if (end.status && end.status->streamId() != 0)
            host_->deliverToInstance(end.peer, end.status);
}

ZQMsgPtr ZQStreamProxyTable::deleteStreamCommand(int32_t remoteStreamId) {
    ZQAmfCommand command;
    command.setName("deleteStream");
    command.addArg(numberValue(remoteStreamId));
    ZQMsgPtr message = command.toMessage();
    if (message)
        message->setStreamId(uint32_t(remoteStreamId));
    return message;
}

size_t ZQStreamProxyTable::pendingCount() {
    ZQLockGuard guard(lock_);
    return pending_.size();
}

size_t ZQStreamProxyTable::streamCount() {
    ZQLockGuard guard(lock_);
    size_t n = 0;
    for (auto& [peer, entry] : streams_)
        n += entry.streams.size();
    return n;
}

size_t ZQStreamProxyTable::queuedCount(ZQNetConnection* connection) {
    ZQLockGuard guard(lock_);
    auto it = queues_.find(connection);
    return it == queues_.end() ? 0 : it->second.messages.size();
}
