#include "server/admin/ZQAdminStatsCommands.h"

#include "ZQMessageIds.h"
#include "foundation/ZQTime.h"
#include "platform/PlatformResourceUsage.h"
#include "server/ZQAdaptor.h"
#include "server/ZQAdaptorVirtualHosts.h"
#include "server/ZQServer.h"
#include "server/ZQSharedObjectServices.h"
#include "server/ZQStreamServices.h"
#include "server/ZQVirtualHostEntry.h"
#include "server/ZQVirtualHostList.h"
#include "server/admin/ZQAdminAppCommands.h"
#include "server/admin/ZQAdminServerCommands.h"

namespace {

// Adaptor ids are handed out from 0 upward; far more than any configuration holds.
constexpr int32_t kMaxAdaptorIds = 4096;

ZQAmfValue number(double v) {
    ZQAmfValue value;
    value.setNumber(v);
    return value;
}
ZQAmfValue signedCount(uint32_t v) {
    return number(double(int32_t(v)));
}
ZQAmfValue unsignedCount(uint32_t v) {
    return number(double(v));
}
ZQAmfValue date(double seconds) {
    return ZQAmfValue(ZQTime(seconds));
}

// When the object was made and how long ago, in seconds.
void lifetimeStats(double created, ZQAmfObject* data) {
    data->append("launch_time", date(created));
    data->append("up_time", number(ZQTime::now().seconds() - created));
}

ZQAmfObject* successStatus(ZQAmfValue* reply) {
    return makeAdminStatus(*reply, true, ZQ_MSG_NETCONNECTION_CALL_SUCCESS, nullptr);
}

// A lookup failure of the statistics commands: a status that is an error from the start.
void badValue(ZQAmfValue* reply, const ZQString& insert, uint32_t descriptionId) {
    ZQAmfObject* status = makeAdminStatus(*reply, false, ZQ_MSG_NETCONNECTION_CALL_BADVALUE, nullptr);
    addAdminDescription(status, insert.toUtf8().c_str(), descriptionId);
}

// The connections that the virtual hosts of every adaptor count at this moment.
uint32_t connectedClients(ZQServer& server) {
    uint32_t total = 0;
    for (int32_t id = 0; id < kMaxAdaptorIds; ++id) {
        ZQServerUnit* unit = server.getAdaptor(id);
        if (!unit)
            break;
        auto* adaptor = dynamic_cast<ZQAdaptor*>(unit);
        auto* source = adaptor ? dynamic_cast<ZQVirtualHostSource*>(&adaptor->hosts()) : nullptr;
        ZQVirtualHostList* list = source ? source->virtualHostList() : nullptr;
        for (size_t i = 0; list && i < list->size(); ++i) {
            ZQVirtualHostEntry* entry = list->getEntry(int32_t(i));
            ZQResourceLimitsPtr limits = entry ? entry->getLimits() : ZQResourceLimitsPtr();
            if (limits && limits->getConnectionCount() > 0)
                total += uint32_t(limits->getConnectionCount());
        }
    }
    return total;
}

void getServerStats(void* owner, const ZQClientPtr&, ZQAmfCommand*, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    auto* adaptor = static_cast<ZQAdaptor*>(owner);
    ZQAmfObject* data = addAdminData(status, ZQAmfValue::Object, nullptr);
    lifetimeStats(adaptor->startTime(), data);

    ZQIOStats sum;
    ZQServer* server = ZQServer::instance();
    if (server && server->isRunning()) {
        for (int32_t id = 0; id < kMaxAdaptorIds; ++id) {
            ZQServerUnit* unit = server->getAdaptor(id);
            if (!unit)
                break;
            if (auto* each = dynamic_cast<ZQAdaptor*>(unit)) {
                ZQIOStats one;
                collectIOStats(*each, one);
                sum.add(one);
            }
        }
        sum.connected = connectedClients(*server);
    }
    ZQAmfValue io;
    ioStatsToObject(sum, io);
    data->append("io", io);
    ZQAmfValue cache;
    msgCacheStatsObject(serverAdminControl(), cache);
    data->append("msg_cache", cache);

    PlatformMemoryInfo memory;
    uint32_t load = 0;
    if (platformReadMemoryInfo(&memory) && memory.totalKb > 0 && memory.availableKb <= memory.totalKb)
        load = uint32_t(100 * (memory.totalKb - memory.availableKb) / memory.totalKb);
    data->append("memory_Usage", signedCount(load));
    data->append("cpu_Usage", signedCount(server ? server->getCpuUsage() : 0));
}

void getIOStats(void* owner, const ZQClientPtr&, ZQAmfCommand*, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    ZQIOStats stats;
    collectIOStats(*static_cast<ZQAdaptor*>(owner), stats);
    stats.connected = 0;
    ZQAmfValue io;
    ioStatsToObject(stats, io);
    status->append("data", io);
}

ZQString argText(const ZQAmfCommand* command, size_t index) {
    return adminStringArg(command, index);
}

} // namespace

void ZQIOStats::add(const ZQIOStats& other) {
    inputMessages += other.inputMessages;
    sendCompletions += other.sendCompletions;
    liveThreads += other.liveThreads;
    busyThreads += other.busyThreads;
    bytesRead += other.bytesRead;
    bytesWritten += other.bytesWritten;
    reads += other.reads;
    writes += other.writes;
    connections += other.connections;
    disconnects += other.disconnects;
    connected += other.connected;
}

void collectIOStats(ZQAdaptor& adaptor, ZQIOStats& out) {
    out.inputMessages = adaptor.inputMessages();
    out.sendCompletions = adaptor.sendCompletions();
    out.liveThreads = uint32_t(adaptor.liveThreads());
    out.busyThreads = uint32_t(adaptor.busyThreads());
    out.bytesRead = adaptor.bytesRead();
    out.bytesWritten = adaptor.bytesWritten();
    out.reads = adaptor.reads();
    out.writes = adaptor.writes();
    out.connections = adaptor.connections();
    out.disconnects = adaptor.disconnects();
    out.connected = 0;
}

void ioStatsToObject(const ZQIOStats& stats, ZQAmfValue& out) {
    ZQRefPtr<ZQAmfObject> object(new ZQAmfObject);
    object->append("msg_in", unsignedCount(stats.inputMessages));
    object->append("msg_out", unsignedCount(stats.sendCompletions));
    object->append("bytes_in", number(double(stats.bytesRead)));
    object->append("bytes_out", number(double(stats.bytesWritten)));
    object->append("reads", unsignedCount(stats.reads));
    object->append("writes", unsignedCount(stats.writes));
    object->append("total_connects", unsignedCount(stats.connections));
    object->append("total_disconnects", unsignedCount(stats.disconnects));
    object->append("connected", unsignedCount(stats.connected));
    out.setObject(object.get(), ZQAmfValue::Object);
}

const ZQAdminCommandSpec* adaptorAdminCommands(size_t& count) {
    static const ZQAdminCommandSpec specs[] = {
        {"getServerStats", &getServerStats, ZQAdminCommandTable::kServerAdminOnly},
        {"getIOStats", &getIOStats, ZQAdminCommandTable::kServerAdminOnly},
    };
    count = 2;
    return specs;
}

void registerAdaptorAdminCommands(ZQAdminCommandTable& table, ZQAdaptor* adaptor) {
    size_t count = 0;
    const ZQAdminCommandSpec* specs = adaptorAdminCommands(count);
    for (size_t i = 0; i < count; ++i)
        table.registerCommand(specs[i].name, adaptor, specs[i].handler, specs[i].flag);
}

void installAdaptorAdminCommands() {
    ZQAdaptor::setStatsHandlers(&getServerStats, &getIOStats);
}

ZQAppInstancePtr findAdminInstance(ZQAdminAppHost& host, const ZQString& name) {
    int slash = name.find(u'/');
    if (name.equalsIgnoreCase(u"admin") || slash <= 0 || slash == name.length() - 1)
        return ZQAppInstancePtr();
    return host.findInstance(name);
}

namespace {

// The traffic and connection counts an application and an instance report alike.
template <class Stats> void trafficStats(const Stats& s, ZQAmfObject* data) {
    data->append("bytes_in", number(double(s.bytesIn)));
    data->append("bytes_out", number(double(s.bytesOut)));
    data->append("msg_in", unsignedCount(s.messagesIn));
    data->append("msg_out", unsignedCount(s.messagesOut));
    data->append("msg_dropped", unsignedCount(s.messagesDropped));
    data->append("total_connects", signedCount(s.connects));
    data->append("total_disconnects", signedCount(s.disconnects));
    data->append("connected", signedCount(s.connects - s.disconnects));
    data->append("accepted", unsignedCount(s.accepted));
    data->append("rejected", unsignedCount(s.connects - s.accepted));
}

} // namespace

void appStatsObject(const ZQAppStats& s, ZQAmfObject* data) {
    trafficStats(s, data);
    data->append("total_instances_loaded", signedCount(s.instancesLoaded));
    data->append("total_instances_unloaded", signedCount(s.instancesUnloaded));
    lifetimeStats(s.created, data);
}

void instanceStatsObject(const ZQInstanceStats& s, ZQAmfObject* data) {
    trafficStats(s, data);
    lifetimeStats(s.created, data);
}

void clientQueueStatsObject(ZQClient& client, ZQAmfValue& out) {
    ZQRefPtr<ZQAmfObject> object(new ZQAmfObject);
    object->append("total_queues", signedCount(client.countQueueLanes()));
    object->append("audio", signedCount(client.countQueuedMessages(0)));
    object->append("video", signedCount(client.countQueuedMessages(1)));
    object->append("other", signedCount(client.countQueuedMessages(2)));
    out.setObject(object.get(), ZQAmfValue::Object);
}

void userStatsObject(ZQClient& client, ZQAmfObject* data) {
    data->append("bytes_in", number(double(client.bytesIn())));
    data->append("bytes_out", number(double(client.bytesOut())));
    data->append("msg_in", unsignedCount(client.messagesIn()));
    data->append("msg_out", unsignedCount(client.messagesOut()));
    data->append("msg_dropped", unsignedCount(client.messagesDropped()));
    data->append("connect_time", date(double(client.connectTime())));
    ZQAmfValue queues;
    clientQueueStatsObject(client, queues);
    data->append("msg_queue", queues);
}

void adminGetAppStats(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQString name = argText(command, 0);
    ZQApplicationPtr app = name.isEmpty() ? ZQApplicationPtr() : host.findApplication(name);
    if (!app) {
        badValue(reply, name, ZQ_MSG_INVALID_APPLICATION_NAME);
        return;
    }
    ZQAmfObject* status = successStatus(reply);
    ZQAppStats stats;
    app->getStats(stats);
    appStatsObject(stats, addAdminData(status, ZQAmfValue::Object, nullptr));
}

void adminGetInstanceStats(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQString name = argText(command, 0);
    ZQAppInstancePtr instance = findAdminInstance(host, name);
    if (!instance) {
        badValue(reply, name, ZQ_MSG_INVALID_APPLICATION_NAME);
        return;
    }
    ZQAmfObject* status = successStatus(reply);
    ZQInstanceStats stats;
    instance->getStats(stats);
    ZQAmfObject* data = addAdminData(status, ZQAmfValue::Object, nullptr);
    instanceStatsObject(stats, data);
    ZQAmfValue script;
    scriptStatsObject(*instance, script);
    data->append("script", script);
}

void adminGetUserStats(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    int id = command->arg(1).toInt();
    ZQClientPtr user;
    if (adminArgCount(command) >= 2 && adminArgIsString(command, 0)) {
        ZQString name = argText(command, 0);
        ZQAppInstancePtr instance = host.findInstance(name);
        if (!instance) {
            setAdminError(name.toUtf8().c_str(), ZQ_MSG_NETCONNECTION_CALL_BADVALUE, ZQ_MSG_INVALID_APPLICATION_NAME,
                          status);
            return;
        }
        if (id > 0)
            user = instance->getClient(uint64_t(id));
        if (user) {
            ZQAmfObject* data = addAdminData(status, ZQAmfValue::Object, nullptr);
            userStatsObject(*user, data);
            ZQRefPtr<ZQAmfObject> ids(new ZQAmfObject);
            instanceStreamIds(*instance, ids.get());
            data->append("stream_ids", ZQAmfValue(ids.get(), ZQAmfValue::EcmaArray));
            return;
        }
    }
    setAdminError(ZQMBString::fromInt(id).c_str(), ZQ_MSG_NETCONNECTION_CALL_BADVALUE, ZQ_MSG_INVALID_USER_ID, status);
}

namespace {

// Appends value under the next decimal index, as the lists of these replies are keyed.
void appendIndexed(ZQAmfObject* list, const ZQAmfValue& value) {
    list->append(ZQMBString::fromUnsigned(unsigned(list->count())), value);
}

ZQAmfValue textValue(const char* bytes, size_t n) {
    ZQAmfValue value;
    value.setString(bytes, n);
    return value;
}

ZQStreamManager* streamManagerOf(ZQAppInstance& instance) {
    auto* service = dynamic_cast<ZQInstanceStreamService*>(instance.streamService());
    return service ? &service->manager() : nullptr;
}

// The instance the instance commands name, or the bad-value reply and null.
ZQAppInstancePtr adminInstanceOrError(ZQAdminAppHost& host, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQString name = argText(command, 0);
    ZQAppInstancePtr instance = findAdminInstance(host, name);
    if (!instance)
        badValue(reply, name, ZQ_MSG_INVALID_APPLICATION_NAME);
    return instance;
}

// The running instance named by argument 0 of the commands that take more; null with the error set on status.
ZQAppInstancePtr namedInstanceOrError(ZQAdminAppHost& host, ZQAmfCommand* command, ZQAmfObject* status) {
    ZQString name = argText(command, 0);
    ZQAppInstancePtr instance = host.findInstance(name);
    if (!instance)
        setAdminError(name.toUtf8().c_str(), ZQ_MSG_NETCONNECTION_CALL_BADVALUE, ZQ_MSG_INVALID_APPLICATION_NAME,
                      status);
    return instance;
}

void sharedObjectNames(ZQInstanceSharedObjectService& service, uint32_t flags, ZQAmfObject* list) {
    std::vector<ZQMBString> names;
    service.manager().getNames(names, flags);
    for (const ZQMBString& name : names)
        appendIndexed(list, textValue(name.c_str(), size_t(name.length())));
}

} // namespace

void scriptStatsObject(ZQAppInstance& instance, ZQAmfValue& out) {
    ZQScriptStats stats;
    if (ZQScriptService* script = instance.script())
        script->getStats(stats);
    ZQRefPtr<ZQAmfObject> object(new ZQAmfObject);
    object->append("time_high_water_mark", unsignedCount(stats.timeHighWaterMark));
    object->append("queue_size", unsignedCount(stats.queueSize));
    object->append("total_processed", unsignedCount(stats.totalProcessed));
    object->append("queue_high_water_mark", unsignedCount(stats.queueHighWaterMark));
    object->append("total_process_time", number(double(stats.totalProcessTime)));
    out.setObject(object.get(), ZQAmfValue::Object);
}

void instanceStreamIds(ZQAppInstance& instance, ZQAmfObject* list) {
    ZQStreamManager* manager = streamManagerOf(instance);
    if (!manager)
        return;
    manager->forEachStream([list](const ZQNetStreamPtr& stream) {
        appendIndexed(list, number(double(stream ? stream->getStreamId() : -1)));
    });
}

void appendOneNetStreamStats(ZQNetStream& stream, ZQAmfObject* data) {
    ZQRefPtr<ZQAmfObject> object(new ZQAmfObject);
    stream.getStats(*object);
    appendIndexed(data, ZQAmfValue(object.get(), ZQAmfValue::Object));
}

void appendNetStreamStats(ZQAppInstance& instance, const ZQAmfObject& ids, ZQAmfObject* data) {
    ZQStreamManager* manager = streamManagerOf(instance);
    if (!manager)
        return;
    for (size_t i = 0; i < ids.count(); ++i) {
        int id = ids.valueAt(i).toInt();
        // Slot 0 and the -1 of a deleted slot name no stream.
        ZQNetStreamPtr stream = id > 0 ? manager->getStream(id) : ZQNetStreamPtr();
        if (stream)
            appendOneNetStreamStats(*stream, data);
    }
}

void liveStreamStatsObject(ZQLiveStream& stream, ZQAmfObject* data) {
    if (stream.isPublished()) {
        ZQRefPtr<ZQAmfObject> publisher(new ZQAmfObject);
        stream.getStats(*publisher);
        data->append("publisher", ZQAmfValue(publisher.get(), ZQAmfValue::Object));
    }
    ZQRefPtr<ZQAmfObject> subscribers(new ZQAmfObject);
    ZQAmfObject* list = subscribers.get();
    stream.forEachSubscriber([list](const ZQStreamSubscriberPtr& subscriber) {
        ZQRefPtr<ZQAmfObject> entry(new ZQAmfObject);
        uint64_t id = subscriber && subscriber->client ? subscriber->client->clientId() : 0;
        entry->append("client", signedCount(uint32_t(id)));
        entry->append("subscribe_time", date(subscriber ? double(subscriber->attachTime) : 0.0));
        appendIndexed(list, ZQAmfValue(entry.get(), ZQAmfValue::Object));
    });
    data->append("subscribers", ZQAmfValue(subscribers.get(), ZQAmfValue::EcmaArray));
}

void adminGetScriptStats(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAppInstancePtr instance = adminInstanceOrError(host, command, reply);
    if (!instance)
        return;
    ZQAmfObject* status = successStatus(reply);
    ZQAmfValue script;
    scriptStatsObject(*instance, script);
    status->append("data", script);
}

// A visitor of the client registry: each client's id as signed decimal text.
class ZQClientIdCollector : public ZQClientVisitor {
public:
    explicit ZQClientIdCollector(ZQAmfObject* list) : list(list) {}
    void visit(ZQClientPtr* client) override {
        if (!client || !*client)
            return;
        ZQMBString text = ZQMBString::fromInt(int32_t(uint32_t((*client)->getId())));
        appendIndexed(list, textValue(text.c_str(), size_t(text.length())));
    }
    ZQAmfObject* list;
};

void adminGetUsers(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAppInstancePtr instance = adminInstanceOrError(host, command, reply);
    if (!instance)
        return;
    ZQAmfObject* status = successStatus(reply);
    ZQRefPtr<ZQAmfObject> collected(new ZQAmfObject);
    ZQClientIdCollector collector(collected.get());
    instance->visitClients(collector);
    addAdminData(status, ZQAmfValue::EcmaArray, nullptr)->copyFrom(*collected);
}

void adminGetNetStreams(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAppInstancePtr instance = adminInstanceOrError(host, command, reply);
    if (!instance)
        return;
    ZQAmfObject* status = successStatus(reply);
    instanceStreamIds(*instance, addAdminData(status, ZQAmfValue::EcmaArray, nullptr));
}

void adminGetNetStreamStats(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    if (adminArgCount(command) < 2 || !adminArgIsString(command, 0))
        return;
    ZQAppInstancePtr instance = namedInstanceOrError(host, command, status);
    if (!instance)
        return;
    ZQAmfObject* data = addAdminData(status, ZQAmfValue::EcmaArray, nullptr);
    const ZQAmfValue& which = command->arg(1);
    if (which.type() == ZQAmfValue::Number) {
        int id = which.toInt();
        if (id == -1) {
            ZQRefPtr<ZQAmfObject> ids(new ZQAmfObject);
            instanceStreamIds(*instance, ids.get());
            appendNetStreamStats(*instance, *ids, data);
            return;
        }
        ZQStreamManager* manager = streamManagerOf(*instance);
        ZQNetStreamPtr stream = manager && id > 0 ? manager->getStream(id) : ZQNetStreamPtr();
        if (!stream) {
            setAdminError(ZQMBString::fromInt(id).c_str(), ZQ_MSG_NETCONNECTION_CALL_BADVALUE,
                          ZQ_MSG_INVALID_NETSTREAM_ID, status);
            return;
        }
        appendOneNetStreamStats(*stream, data);
    } else if ((which.type() == ZQAmfValue::EcmaArray || which.type() == ZQAmfValue::StrictArray) && which.object()) {
        // A list of ids, in the form a player's array takes on the wire either way.
        appendNetStreamStats(*instance, *which.object(), data);
    }
}

void adminGetLiveStreams(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAppInstancePtr instance = adminInstanceOrError(host, command, reply);
    if (!instance)
        return;
    ZQAmfObject* status = successStatus(reply);
    ZQAmfObject* data = addAdminData(status, ZQAmfValue::EcmaArray, nullptr);
    if (ZQStreamManager* manager = streamManagerOf(*instance)) {
        manager->forEachLiveStream([data](const ZQLiveStreamPtr& stream) {
            if (!stream)
                return;
            ZQMBString name = stream->getName().toUtf8();
            appendIndexed(data, textValue(name.c_str(), size_t(name.length())));
        });
    }
}

void adminGetLiveStreamStats(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    ZQLiveStreamPtr stream;
    if (adminArgCount(command) >= 2 && adminArgIsString(command, 0)) {
        ZQAppInstancePtr instance = namedInstanceOrError(host, command, status);
        if (!instance)
            return;
        ZQStreamManager* manager = streamManagerOf(*instance);
        ZQString name = argText(command, 1);
        if (manager && !name.isEmpty())
            stream = manager->getLiveStream(name, false);
    }
    if (!stream) {
        setAdminError(argText(command, 1).toUtf8().c_str(), ZQ_MSG_NETCONNECTION_CALL_BADVALUE,
                      ZQ_MSG_INVALID_STREAM_NAME, status);
        return;
    }
    liveStreamStatsObject(*stream, addAdminData(status, ZQAmfValue::Object, nullptr));
}

void adminGetSharedObjects(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAppInstancePtr instance = adminInstanceOrError(host, command, reply);
    if (!instance)
        return;
    ZQAmfObject* status = successStatus(reply);
    ZQRefPtr<ZQAmfObject> lists(new ZQAmfObject);
    ZQRefPtr<ZQAmfObject> persistent(new ZQAmfObject);
    ZQRefPtr<ZQAmfObject> others(new ZQAmfObject);
    withSharedObjectService(*instance, [&](ZQInstanceSharedObjectService& service) {
        sharedObjectNames(service, kZQSOPersistent, persistent.get());
        sharedObjectNames(service, 0, others.get());
    });
    lists->append("persistent", ZQAmfValue(persistent.get(), ZQAmfValue::EcmaArray));
    lists->append("volatile", ZQAmfValue(others.get(), ZQAmfValue::EcmaArray));
    addAdminData(status, ZQAmfValue::EcmaArray, lists.get());
}

void adminGetSharedObjectStats(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    size_t n = adminArgCount(command);
    if (n < 2 || !adminArgIsString(command, 0)) {
        setAdminError(adminCommandName(command), ZQ_MSG_NETCONNECTION_CALL_BADVALUE, ZQ_MSG_INVALID_PARAMETERS_METHOD,
                      status);
        return;
    }
    ZQAppInstancePtr instance = namedInstanceOrError(host, command, status);
    if (!instance)
        return;
    bool persistent = true;
    if (n >= 3 && command->arg(2).type() == ZQAmfValue::Boolean)
        persistent = command->arg(2).boolean() != 0;
    if (!adminArgIsString(command, 1)) {
        setAdminError(adminCommandName(command), ZQ_MSG_NETCONNECTION_CALL_BADVALUE, ZQ_MSG_INVALID_PARAMETERS_METHOD,
                      status);
        return;
    }
    const char* text = command->arg(1).getString();
    ZQMBString name(text ? text : "");
    ZQSharedObjectPtr object;
    withSharedObjectService(*instance, [&](ZQInstanceSharedObjectService& service) {
        object = service.manager().find(name, persistent ? kZQSOPersistent : 0u);
    });
    if (!object) {
        setAdminError(name.c_str(), ZQ_MSG_NETCONNECTION_CALL_BADVALUE, ZQ_MSG_INVALID_SHARED_OBJECT, status);
        return;
    }
    uint32_t connects = object->totalConnects.load();
    uint32_t disconnects = object->totalDisconnects.load();
    uint32_t version = 0;
    uint32_t window = 0;
    int32_t properties = 0;
    {
        // Held only to read three words; no other lock is taken under it.
        ZQSharedObjectData& data = *object->getData();
        ZQLockGuard guard(data.mutex());
        version = data.version();
        window = data.tombstoneWindow();
        properties = data.propertyCount();
    }
    ZQRefPtr<ZQAmfObject> o(new ZQAmfObject);
    o->append("total_connects", signedCount(connects));
    o->append("total_disconnects", signedCount(disconnects));
    o->append("connected", signedCount(connects - disconnects));
    o->append("msg_in", signedCount(object->msgIn.load()));
    o->append("msg_out", signedCount(object->msgOut.load()));
    o->append("version", signedCount(version));
    o->append("num_properties", signedCount(uint32_t(properties)));
    o->append("resync_depth", signedCount(window));
    addAdminData(status, ZQAmfValue::EcmaArray, o.get());
}
