#include "server/ZQAppInstance.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQMessageCatalog.h"
#include "foundation/ZQTime.h"
#include "net/ZQAmfCommand.h"
#include "server/ZQAdaptor.h"
#include "server/ZQApplication.h"
#include "server/ZQServer.h"

#include <optional>

namespace {

ZQInstanceServiceFactory* g_serviceFactory = nullptr;

ZQXmlElementPtr childOf(const ZQXmlElementPtr& element, const char16_t* tag) {
    return element ? element->findChild(ZQString(tag)) : ZQXmlElementPtr();
}

// Adds the counters of every live client.
class ZQInstanceStatsCollector : public ZQClientVisitor {
public:
    void visit(ZQClientPtr* client) override {
        ZQClient* c = client->get();
        stats.bytesIn += c->bytesIn();
        stats.bytesOut += c->bytesOut();
        stats.messagesIn += c->messagesIn();
        stats.messagesOut += c->messagesOut();
        stats.messagesDropped += c->messagesDropped();
        stats.writes += c->writes();
        stats.connects += 1;
        if (c->getState() == ZQClient::kAccepted)
            stats.accepted += 1;
    }
    ZQInstanceStats stats;
};

// Drops every queued message of a client that is let go. Each message is dropped on its own: "through
// this" would end the walk of its lane at the first one.
class ZQDropAll : public ZQQueuedMessageFilter {
public:
    int visit(const ZQMsgPtr&) override { return kDrop; }
};

} // namespace

void setInstanceServiceFactory(ZQInstanceServiceFactory* factory) {
    g_serviceFactory = factory;
}

ZQInstanceServiceFactory* getInstanceServiceFactory() {
    return g_serviceFactory;
}

ZQAppInstance::ZQAppInstance(ZQApplication* app)
    : application(app), applicationRef(app), created(ZQTime::now().seconds()) {}

ZQAppInstance::~ZQAppInstance() {
    // Outbound connections may outlive the instance: they stop reaching its script before it goes.
    if (netConnectionOwner_)
        netConnectionOwner_->detach();
    // The script goes first: its last events may still reach the other services.
    scriptService.reset();
    streams.reset();
    clients.reset();
    sharedObjects.reset();
}

ZQString ZQAppInstance::storageFolder(const ZQString& appFolder, const ZQXmlElementPtr& config, const char16_t* section,
                                      const char16_t* defaultFolder, const ZQString& instanceName) {
    ZQString base;
    ZQXmlElementPtr dirElement = childOf(childOf(config, section), u"StorageDir");
    ZQString dir = dirElement ? dirElement->getText() : ZQString();
    toForwardSlashes(dir);
    if (!dir.isEmpty() && isAbsolutePath(dir))
        base = dir;
    else
        joinPath(appFolder, ZQString(defaultFolder), base);
    if (instanceName.isEmpty())
        return base;
    ZQString out;
    if (!joinNamePath(base, instanceName, out, ZQNameKind::kFolder))
        return ZQString();
    return out;
}

bool ZQAppInstance::init(uint32_t newId, const ZQString& newUri, const ZQString& newName) {
    id = newId;
    uri = newUri;
    name = newName;
    fullName = application->getName();
    if (!name.isEmpty())
        fullName += u"/" + name;
    isApplicationInstance = !application->getName().equalsIgnoreCase(u"admin");

    netConnectionOwner_ = ZQAppNetConnectionOwnerPtr(new ZQAppNetConnectionOwner(this, fullName));
    const ZQXmlElementPtr& config = application->getConfig();
    ZQInstanceServiceFactory* factory = g_serviceFactory;
    if (factory)
        scriptService = factory->makeScript(this, childOf(config, u"JSEngine"));

    streamStorage = storageFolder(application->getFolder(), config, u"StreamManager", u"streams", name);
    if (factory)
        streams = factory->makeStreams(this, childOf(config, u"StreamManager"), application->getVirtualDirectoryMap(),
                                       streamStorage);

    sharedObjectStorage = storageFolder(application->getFolder(), config, u"SharedObjManager", u"sharedobjects", name);
    if (factory)
        sharedObjects =
            factory->makeSharedObjects(childOf(config, u"SharedObjManager"), application->getVirtualDirectoryMap(),
                                       sharedObjectStorage, uri, application->getLimits());

    clients = std::make_unique<ZQClientRegistry>(ZQRefObjectPtr(this), childOf(config, u"Client"));
    if (ZQAdminCommandTable* table = application->getCommandTable())
        table->addApplicationLog(this);
    return true;
}

bool ZQAppInstance::start() {
    return scriptService ? scriptService->start() : false;
}

bool ZQAppInstance::stopScript(bool force) {
    return scriptService ? scriptService->stop(force) : true;
}

bool ZQAppInstance::shutdown() {
    // Before the streams go: a watched application log is looked up in the admin instance's streams.
    if (ZQAdminCommandTable* table = application->getCommandTable())
        table->removeApplicationLog(this);
    cancelAllTasks();
    if (streams)
        streams->shutdown();
    return true;
}

bool ZQAppInstance::addClient(const ZQClientPtr& client) {
    client->setState(ZQClient::kPending);
    client->setInstance(ZQClientOwnerPtr(this));
    client->setName(uri);
    return clients->add(client);
}

void ZQAppInstance::postConnect(const ZQClientPtr& client, const ZQMsgPtr& connectMessage) {
    if (scriptService)
        scriptService->postEvent(kScriptConnect, ZQRefObjectPtr(client.get()), ZQRefObjectPtr(connectMessage.get()));
    else
        acceptConnection(client, connectMessage);
}

void ZQAppInstance::acceptConnection(const ZQClientPtr& client, const ZQMsgPtr& connectMessage) {
    {
        // A script may answer late: a client that left meanwhile is not brought back.
        ZQLockGuard guard(membershipLock);
        if (client->getState() != ZQClient::kPending)
            return;
        client->setState(ZQClient::kAccepted);
        if (streams)
            streams->attachClient(client);
    }
    ZQAmfCommand connect(connectMessage);
    ZQAmfCommand reply;
    reply.setResult();
    reply.setTransactionId(connect.transactionId);
    ZQMBString description = ZQMessageCatalog::instance()->text(ZQ_MSG_CONNECTION_SUCCEEDED).toUtf8();
    reply.setStatus("status", "NetConnection.Connect.Success", description.c_str(), nullptr);
    client->sendMessage(reply.toMessage(), -1, -1, 0);
}

void ZQAppInstance::rejectConnection(const ZQClientPtr& client, const ZQMsgPtr& connectMessage,
                                     const ZQAmfValue& reason) {
    ZQAmfCommand connect(connectMessage);
    ZQAmfCommand reply;
    reply.setError();
    reply.setTransactionId(connect.transactionId);
    ZQMBString description = ZQMessageCatalog::instance()->text(ZQ_MSG_CONNECTION_FAILED).toUtf8();
    reply.setStatus("error", "NetConnection.Connect.Rejected", description.c_str(), nullptr);
    reply.setInfoProperty("application", reason);
    client->internal = 1;
    ZQMsgPtr message = reply.toMessage();
    // A refusal that cannot be written still must not leave the peer waiting.
    if (!message || !client->sendFinalMessage(message, -1, -1, 0))
        client->disconnect();
}

bool ZQAppInstance::removeClient(const ZQClientPtr& client) {
    if (!clients || !clients->remove(client))
        return true;
    // Held from the state read to the streams' release: an accept either ran before (and is undone
    // here) or sees the client gone.
    std::optional<ZQLockGuard> membership(std::in_place, membershipLock);
    uint16_t state = client->getState();
    {
        ZQLockGuard guard(lock);
        bytesIn += client->bytesIn();
        bytesOut += client->bytesOut();
        messagesIn += client->messagesIn();
        messagesOut += client->messagesOut();
        messagesDropped += client->messagesDropped();
        writes += client->writes();
        connects += 1;
        disconnects += 1;
        if (state == ZQClient::kAccepted)
            accepted += 1;
    }
    if (state != ZQClient::kClosing) {
        client->setState(ZQClient::kRemoved);
        ZQDropAll dropAll;
        client->filterQueuedMessages(dropAll);
    }
    if (!client->internal && scriptService)
        scriptService->postEvent(kScriptDisconnect, ZQRefObjectPtr(client.get()), ZQRefObjectPtr());
    if (streams)
        streams->removeClient(client);
    membership.reset();
    if (sharedObjects)
        sharedObjects->removeClient(client);
    client->setInstance(ZQClientOwnerPtr());
    client->setName(ZQString());
    return true;
}

void ZQAppInstance::dropClients() {
    class Dropper : public ZQClientVisitor {
    public:
        explicit Dropper(ZQAppInstance* instance) : instance(instance) {}
        void visit(ZQClientPtr* client) override {
            instance->removeClient(*client);
            (*client)->disconnect();
        }
        ZQAppInstance* instance;
    } dropper(this);
    if (clients)
        clients->visit(dropper);
}

bool ZQAppInstance::onMessage(const ZQClientPtr& client, const ZQMsgPtr& message) {
    switch (message->type()) {
    case ZQMsgSharedObject:
        if (sharedObjects)
            sharedObjects->handleClientMessage(ZQAppInstancePtr(this), client, message);
        return true;
    case ZQMsgCommand:
        if (streams && streams->handleStreamCommand(client, message))
            return true;
        // Without a stream manager nothing takes a command on a stream id; only stream-0 calls go on.
        if (message->streamId() != 0)
            return true;
        if (client && !client->internal && scriptService)
            scriptService->postEvent(kScriptClientCall, ZQRefObjectPtr(client.get()), ZQRefObjectPtr(message.get()));
        return true;
    default:
        return routeMessage(client, message, false);
    }
}

bool ZQAppInstance::routeMessage(const ZQClientPtr& client, const ZQMsgPtr& message, bool fromServer) {
    if (message->streamId() != 0) {
        if (streams)
            streams->deliverPublished(client, message);
        return true;
    }
    if (!fromServer && !isServerMessage(client, message)) {
        client->disconnect();
        ZQLogger::instance()->report(
            ZQWarningMessage(ZQ_CAT_APPLICATION, ZQ_MSG_DROPPING_APPLICATION_MESSAGE, fullName));
        return true;
    }
    return broadcast(client, message);
}

bool ZQAppInstance::broadcast(const ZQClientPtr& exceptClient, const ZQMsgPtr& message) {
    return clients->broadcast(exceptClient, message);
}

ZQClientPtr ZQAppInstance::getClient(uint64_t clientId) {
    return clients->find(clientId);
}

int64_t ZQAppInstance::scheduleTask(double intervalMs, bool repeat, const ZQTimerTaskPtr& task) {
    ZQTimerScheduler* scheduler = application->getTimerScheduler();
    return scheduler ? scheduler->addTimer(intervalMs, repeat, task, id) : -1;
}

bool ZQAppInstance::cancelTask(int64_t timerId) {
    ZQTimerScheduler* scheduler = application->getTimerScheduler();
    return scheduler && scheduler->cancelTimer(timerId);
}

bool ZQAppInstance::cancelAllTasks() {
    ZQTimerScheduler* scheduler = application->getTimerScheduler();
    return scheduler && scheduler->cancelOwnerTimers(id);
}

bool ZQAppInstance::isIdle() {
    uint32_t idleSince = clients->idleSince();
    if (idleSince == 0)
        return false;
    uint32_t seconds = ((currentTickMs() - idleSince) & 0x7FFFFFFFu) / 1000;
    return seconds > uint32_t(application->getMaxIdleTime());
}

void ZQAppInstance::collectGarbage() {
    if (streams)
        streams->collectGarbage();
    if (sharedObjects)
        sharedObjects->flushPersistent();
    clients->checkClients();
    if (scriptService)
        scriptService->postEvent(kScriptGarbageCollect, ZQRefObjectPtr(), ZQRefObjectPtr());
}

void ZQAppInstance::getStats(ZQInstanceStats& out) {
    ZQInstanceStatsCollector collector;
    if (clients)
        clients->visit(collector);
    ZQLockGuard guard(lock);
    out = collector.stats;
    out.created = created;
    out.bytesIn += bytesIn;
    out.bytesOut += bytesOut;
    out.messagesIn += messagesIn;
    out.messagesOut += messagesOut;
    out.messagesDropped += messagesDropped;
    out.writes += writes;
    out.connects += connects;
    out.disconnects = disconnects;
    out.accepted += accepted;
}

ZQString ZQAppInstance::getAdaptorHostPort() {
    ZQServer* server = ZQServer::instance();
    auto* adaptor = server ? dynamic_cast<ZQAdaptor*>(server->findAdaptor(application->getAdaptorName())) : nullptr;
    if (!adaptor)
        return ZQString();
    ZQXmlElementPtr config;
    adaptor->getConfig(config);
    ZQXmlElementPtr list = childOf(config, u"HostPortList");
    ZQXmlElementPtr first = childOf(list, u"HostPort");
    return hostPortOf(first ? first->getText() : ZQString());
}

ZQString ZQAppInstance::hostPortOf(const ZQString& hp) {
    if (hp.isEmpty())
        return u"127.0.0.1";
    int colon = hp.find(u':');
    if (colon < 0)
        return hp;
    ZQString host = hp.left(colon);
    if (host.isEmpty())
        host = u"127.0.0.1";
    ZQString port = hp.substring(colon + 1);
    int comma = port.find(u',');
    if (comma >= 0)
        port = port.left(comma);
    return host + u":" + port;
}

ZQResourceLimitsPtr ZQAppInstance::getResourceLimits() {
    return application->getLimits();
}

void ZQAppInstance::getBandwidthCaps(int32_t& serverToClient, int32_t& clientToServer) {
    serverToClient = application->getServerToClientCap();
    clientToServer = application->getClientToServerCap();
}
