#include "server/ZQStreamServices.h"

#include "streams/ZQRecordedStreamCache.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "net/ZQNetConnection.h"
#include "server/ZQAppInstance.h"
#include "server/ZQApplication.h"
#include "streams/ZQStreamCommands.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

// Stream clients by key, so that a refill job carries a number and finds nothing once the client has
// left, instead of holding an address that may be gone by the time the job runs.
ZQLock g_refillLock;
std::map<uint64_t, ZQServerStreamClient*>& refillTable() {
    static std::map<uint64_t, ZQServerStreamClient*> table;
    return table;
}
std::atomic<uint64_t> g_nextKey{1};

} // namespace

// --- ZQServerStreamClient.

ZQServerStreamClient::ZQServerStreamClient(const ZQClientPtr& client) : client_(client), key_(g_nextKey++) {}

ZQServerStreamClient::~ZQServerStreamClient() {
    ZQLockGuard guard(g_refillLock);
    refillTable().erase(key_);
}

void ZQServerStreamClient::attach(const ZQRefObjectPtr& manager) {
    ZQLockGuard guard(lock_);
    manager_ = manager;
}

void ZQServerStreamClient::detach() {
    {
        ZQLockGuard guard(g_refillLock);
        refillTable().erase(key_);
    }
    ZQRefObjectPtr manager;
    {
        ZQLockGuard guard(lock_);
        callback_ = nullptr;
        context_ = 0;
        manager = std::move(manager_);
        manager_ = ZQRefObjectPtr();
    }
    ZQLockGuard guard(client_->lock());
    if (client_->refillArgument == key_) {
        client_->refillCallback = nullptr;
        client_->refillArgument = 0;
    }
}

uint64_t ZQServerStreamClient::clientId() const {
    return client_->getId();
}

bool ZQServerStreamClient::sendMessage(const ZQMsgPtr& message, int32_t streamId, int64_t timestamp,
                                       ZQKeyFrameHolder* holder) {
    return client_->sendMessage(message, streamId, timestamp, 0, holder);
}

void ZQServerStreamClient::sendMedia(const ZQTimedMessage* items, size_t count, int32_t streamId,
                                     ZQKeyFrameHolder* holder) {
    client_->sendMedia(items, count, streamId, holder);
}

bool ZQServerStreamClient::sendStreamMessage(const ZQMsgPtr& message, int32_t streamId, int64_t timestamp,
                                             ZQKeyFrameHolder* holder) {
    return client_->sendStreamMessage(message, streamId, timestamp, 0, holder);
}

bool ZQServerStreamClient::sendStatus(int32_t streamId, double transactionId, const ZQString& description,
                                      const char* code, const char* details, int64_t timestamp) {
    return client_->sendStatus(streamId, transactionId, description, code, details, timestamp);
}

bool ZQServerStreamClient::sendError(int32_t streamId, double transactionId, const ZQString& description,
                                     const char* code, const char* details, int64_t timestamp) {
    return client_->sendError(streamId, transactionId, description, code, details, timestamp);
}

void ZQServerStreamClient::logInfo(const ZQString& text) {
    client_->logInfo(text);
}

void ZQServerStreamClient::restartStreamAt(uint32_t streamId, uint32_t timestamp) {
    client_->restartStreamAt(streamId, timestamp);
}

void ZQServerStreamClient::setStreamLive(uint32_t streamId, bool live) {
    client_->setStreamLive(streamId, live);
}

uint32_t ZQServerStreamClient::stopStream(uint32_t streamId) {
    return client_->stopStream(streamId);
}

bool ZQServerStreamClient::isRefillPending(uint32_t streamId) {
    return client_->isRefillPending(streamId);
}

bool ZQServerStreamClient::isStreamWriting(uint32_t streamId) {
    return client_->isStreamWriting(streamId);
}

uint32_t ZQServerStreamClient::streamQueuedBytes(uint32_t streamId) {
    return client_->streamQueuedBytes(streamId);
}

bool ZQServerStreamClient::dropStreamKind(uint32_t streamId, int kind) {
    return client_->dropStreamKind(streamId, kind);
}

void ZQServerStreamClient::refillDone(uint32_t streamId, bool ended) {
    client_->refillDone(streamId, ended);
}

bool ZQServerStreamClient::removeStreamQueue(uint32_t streamId) {
    return client_->removeStreamQueue(streamId);
}

void ZQServerStreamClient::sendStreamDry(uint32_t streamId) {
    client_->sendStreamDry(streamId);
}

void ZQServerStreamClient::sendEmptyAudio(int32_t streamId, int64_t timestamp) {
    client_->sendEmptyAudio(streamId, timestamp);
}

bool ZQServerStreamClient::ping(uint32_t limitMs, bool check) {
    return client_->ping(limitMs, check);
}

bool ZQServerStreamClient::canRead(const ZQString& path) {
    return client_->canRead(path);
}

bool ZQServerStreamClient::canWrite(const ZQString& path) {
    return client_->canWrite(path);
}

void ZQServerStreamClient::setRefillCallback(RefillCallback callback, uintptr_t context) {
    {
        ZQLockGuard guard(lock_);
        callback_ = callback;
        context_ = context;
    }
    {
        ZQLockGuard guard(g_refillLock);
        if (callback)
            refillTable()[key_] = this;
        else
            refillTable().erase(key_);
    }
    ZQLockGuard guard(client_->lock());
    client_->refillCallback = callback ? &ZQServerStreamClient::runRefill : nullptr;
    client_->refillArgument = callback ? uintptr_t(key_) : 0;
}

void ZQServerStreamClient::runRefill(uintptr_t key, uintptr_t streamId) {
    ZQServerStreamClientPtr self;
    {
        ZQLockGuard guard(g_refillLock);
        auto it = refillTable().find(uint64_t(key));
        if (it == refillTable().end())
            return;
        // A client whose last reference is being dropped right now is left alone.
        if (it->second->refCount() <= 0)
            return;
        self = ZQServerStreamClientPtr(it->second);
    }
    RefillCallback callback;
    uintptr_t context;
    ZQRefObjectPtr manager;
    {
        ZQLockGuard guard(self->lock_);
        callback = self->callback_;
        context = self->context_;
        manager = self->manager_;
    }
    // The manager reference held here keeps the stream manager alive through the call.
    if (callback)
        callback(context, self.get(), uint32_t(streamId));
    else
        self->refillDone(uint32_t(streamId), true);
}

void ZQServerStreamClient::dropForBadData() {
    ZQString text;
    text.format(u"(Client: %ld, IP: %S) : stream limit", long(client_->getId()), client_->getIp());
    ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_STREAM, ZQ_MSG_BAD_NETWORK_DATA, text));
    client_->disconnect();
}

bool ZQServerStreamClient::noteForeignMedia() {
    ZQLockGuard guard(lock_);
    bool first = !foreignMediaNoted_;
    foreignMediaNoted_ = true;
    return first;
}

// --- ZQServerStreamHost.

ZQServerStreamHost::ZQServerStreamHost(ZQAppInstance* instance, const ZQString& streamsFolder,
                                       const ZQVirtualDirectoryMapPtr& directories)
    : instance_(instance), streamsFolder_(streamsFolder), directories_(directories) {}

ZQString ZQServerStreamHost::resolveVirtualDirectory(const ZQString& name) {
    return directories_ ? directories_->resolve(name) : ZQString();
}

ZQRecordedStreamCache* ZQServerStreamHost::getRecordedStreamCache() {
    // One table of open recordings for the whole process, so that every instance that plays or records a
    // stored stream works on the same object. Never destroyed: players on other threads may still hold
    // streams it hands out while the process ends.
    return &ZQRecordedStreamCache::processCache();
}

namespace {

// A virtual-host name as the host of a connect's URI: the far side URL-decodes that URI, and the connector
// refuses spaces and control characters in a host, so those and '%' travel escaped.
ZQString uriHostOf(const ZQString& name) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    ZQString out;
    for (int i = 0; i < name.length(); ++i) {
        char16_t c = name.charAt(i);
        if (c <= 0x20 || c == 0x7F || c == u'%') {
            out += u'%';
            out += digits[(c >> 4) & 15];
            out += digits[c & 15];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

ZQNetConnectionPtr ZQServerStreamHost::openLoopbackConnection() {
    ZQNetConnectionOwnerPtr owner;
    ZQString uri;
    ZQString dialHost;
    {
        ZQLockGuard guard(lock_);
        ZQApplication* application = instance_ ? instance_->getApplication() : nullptr;
        if (!application)
            return ZQNetConnectionPtr();
        owner = instance_->netConnectionOwner();
        ZQString hostPort = instance_->getAdaptorHostPort();
        if (!owner || hostPort.isEmpty())
            return ZQNetConnectionPtr();
        int colon = hostPort.find(u':');
        dialHost = colon < 0 ? hostPort : hostPort.left(colon);
        // The socket goes to the adaptor's first listening address, but the URI names the instance's own
        // virtual host: the far side picks the host by that name, so a recording of any host of the
        // adaptor is played from its own instance and not from the first host's.
        uri = ZQString(u"rtmp://") + uriHostOf(application->getHostName()) +
              (colon < 0 ? ZQString() : hostPort.substring(colon)) + ZQString(u"/") + instance_->getFullName();
    }
    // The connect goes to the rtmp connector's queue; its outcome reaches the stream proxy table.
    ZQNetConnectionPtr connection(new ZQNetConnection(owner));
    connection->setLoopback(true);
    connection->setDialHost(dialHost.toUtf8());
    if (!connection->connect(uri.toUtf8(), nullptr, 0))
        return ZQNetConnectionPtr();
    return connection;
}

void ZQServerStreamHost::detach() {
    ZQLockGuard guard(lock_);
    instance_ = nullptr;
}

bool ZQServerStreamHost::isAdminApplication() const {
    ZQLockGuard guard(lock_);
    return instance_ && instance_->isAdminInstance();
}

// The script's event for a live stream's status (its Stream objects listen to it).
constexpr int kScriptStreamStatus = 13;

void ZQServerStreamHost::postStreamStatus(ZQLiveStream* stream, const ZQMsgPtr& message) {
    ZQLockGuard guard(lock_);
    if (instance_ && instance_->script())
        instance_->script()->postEvent(kScriptStreamStatus, ZQRefObjectPtr(stream), ZQRefObjectPtr(message.get()));
}

bool ZQServerStreamHost::postMediaDelivery(void (*call)(uintptr_t, uintptr_t), uintptr_t argument) {
    // Players' media flushes run in rounds; the delivery joins the next one. Not tied to the instance:
    // the caller holds what the call needs.
    return ZQClient::postBeforeMediaRound(call, argument);
}

int64_t ZQServerStreamHost::scheduleTask(const ZQTimerTaskPtr& task, double intervalMs, bool repeat) {
    ZQLockGuard guard(lock_);
    return instance_ ? instance_->scheduleTask(intervalMs, repeat, task) : -1;
}

bool ZQServerStreamHost::cancelTask(int64_t id) {
    ZQLockGuard guard(lock_);
    return instance_ && instance_->cancelTask(id);
}

int32_t ZQServerStreamHost::getMaxStreams() {
    ZQLockGuard guard(lock_);
    ZQResourceLimitsPtr limits = instance_ ? instance_->getResourceLimits() : ZQResourceLimitsPtr();
    return limits ? limits->getMaxStreams() : -1;
}

int32_t ZQServerStreamHost::getStreamCount() {
    ZQLockGuard guard(lock_);
    ZQResourceLimitsPtr limits = instance_ ? instance_->getResourceLimits() : ZQResourceLimitsPtr();
    return limits ? limits->getStreamCount() : 0;
}

void ZQServerStreamHost::addStream() {
    ZQLockGuard guard(lock_);
    if (ZQResourceLimitsPtr limits = instance_ ? instance_->getResourceLimits() : ZQResourceLimitsPtr())
        limits->addStream();
}

void ZQServerStreamHost::removeStreams(int32_t count) {
    ZQLockGuard guard(lock_);
    if (ZQResourceLimitsPtr limits = instance_ ? instance_->getResourceLimits() : ZQResourceLimitsPtr())
        limits->removeStreams(count);
}

// --- ZQInstanceStreamService.

ZQInstanceStreamService::ZQInstanceStreamService(ZQAppInstance* instance, const ZQXmlElementPtr& config,
                                                 const ZQString& streamsFolder,
                                                 const ZQVirtualDirectoryMapPtr& directories)
    : host_(new ZQServerStreamHost(instance, streamsFolder, directories)),
      manager_(new ZQStreamManager(ZQStreamHostPtr(host_.get()), config)) {}

ZQInstanceStreamService::~ZQInstanceStreamService() {
    std::map<ZQClient*, ZQServerStreamClientPtr> left;
    {
        ZQLockGuard guard(lock_);
        left.swap(clients_);
    }
    for (auto& entry : left) {
        manager_->removeClient(ZQStreamClientPtr(entry.second.get()));
        entry.second->detach();
    }
    manager_->shutdown();
    host_->detach();
}

ZQServerStreamClientPtr ZQInstanceStreamService::find(const ZQClientPtr& client) {
    ZQLockGuard guard(lock_);
    auto it = clients_.find(client.get());
    return it == clients_.end() ? ZQServerStreamClientPtr() : it->second;
}

std::vector<ZQClientPtr> ZQInstanceStreamService::attachedClients() {
    std::vector<ZQClientPtr> out;
    {
        ZQLockGuard guard(lock_);
        for (auto& entry : clients_)
            out.push_back(entry.second->client());
    }
    std::sort(out.begin(), out.end(),
              [](const ZQClientPtr& a, const ZQClientPtr& b) { return a->getId() < b->getId(); });
    return out;
}

bool ZQInstanceStreamService::attachClient(const ZQClientPtr& client) {
    if (!client)
        return false;
    ZQServerStreamClientPtr streamClient;
    {
        ZQLockGuard guard(lock_);
        ZQServerStreamClientPtr& slot = clients_[client.get()];
        if (!slot)
            slot = ZQServerStreamClientPtr(new ZQServerStreamClient(client));
        streamClient = slot;
    }
    streamClient->attach(ZQRefObjectPtr(manager_.get()));
    return manager_->attachClient(ZQStreamClientPtr(streamClient.get()));
}

bool ZQInstanceStreamService::removeClient(const ZQClientPtr& client) {
    ZQServerStreamClientPtr streamClient;
    {
        ZQLockGuard guard(lock_);
        auto it = clients_.find(client.get());
        if (it == clients_.end())
            return true;
        streamClient = it->second;
        clients_.erase(it);
    }
    manager_->removeClient(ZQStreamClientPtr(streamClient.get()));
    streamClient->detach();
    return true;
}

bool ZQInstanceStreamService::handleStreamCommand(const ZQClientPtr& client, const ZQMsgPtr& message) {
    if (!message)
        return true;
    ZQStreamClientPtr streamClient;
    if (client) {
        ZQServerStreamClientPtr found = find(client);
        // A client that was never attached, or has left, owns no stream: only its stream-0 calls go on.
        if (!found)
            return message->streamId() != 0;
        streamClient = ZQStreamClientPtr(found.get());
    }
    return ZQStreamCommands::handleStreamCommand(*manager_, streamClient, message);
}

bool ZQInstanceStreamService::deliverPublished(const ZQClientPtr& client, const ZQMsgPtr& message) {
    if (!message)
        return false;
    ZQServerStreamClientPtr found;
    if (client) {
        found = find(client);
        if (!found)
            return false;
    }
    if (manager_->deliverPublished(ZQStreamClientPtr(found.get()), message))
        return true;
    if (found && found->noteForeignMedia()) {
        ZQString text;
        text.format(u"(Client: %ld, IP: %S, Type: %ld, ID: %ld) : not published by this client", long(client->getId()),
                    client->getIp(), long(message->type()), long(message->streamId()));
        ZQLogger::instance()->report(ZQWarningMessage(ZQ_CAT_STREAM, ZQ_MSG_BAD_NETWORK_DATA, text));
    }
    return false;
}

void ZQInstanceStreamService::collectGarbage() {
    manager_->collectGarbage();
}

void ZQInstanceStreamService::shutdown() {
    manager_->shutdown();
}

// --- The factory.

namespace {

class ZQStreamServiceFactory : public ZQInstanceServiceFactory {
public:
    std::unique_ptr<ZQScriptService> makeScript(ZQAppInstance* instance, const ZQXmlElementPtr& config) override {
        return previous ? previous->makeScript(instance, config) : nullptr;
    }
    std::unique_ptr<ZQStreamService> makeStreams(ZQAppInstance* instance, const ZQXmlElementPtr& config,
                                                 const ZQVirtualDirectoryMapPtr& directories,
                                                 const ZQString& streamsFolder) override {
        return std::make_unique<ZQInstanceStreamService>(instance, config, streamsFolder, directories);
    }
    std::unique_ptr<ZQSharedObjectService> makeSharedObjects(const ZQXmlElementPtr& config,
                                                             const ZQVirtualDirectoryMapPtr& directories,
                                                             const ZQString& storageFolder, const ZQString& instanceUri,
                                                             const ZQResourceLimitsPtr& limits) override {
        return previous ? previous->makeSharedObjects(config, directories, storageFolder, instanceUri, limits)
                        : nullptr;
    }

    ZQInstanceServiceFactory* previous = nullptr;
};

ZQStreamServiceFactory g_factory;

} // namespace

void installStreamServices() {
    ZQInstanceServiceFactory* current = getInstanceServiceFactory();
    if (current != &g_factory) {
        g_factory.previous = current;
        setInstanceServiceFactory(&g_factory);
    }
}
