#include "server/ZQApplication.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQTime.h"
#include "foundation/ZQWideChar.h"
#include "server/ZQServer.h"
#include "server/ZQVirtualHost.h"

#include <vector>

namespace {

// The text of the element at the path below root; empty when any step is missing.
ZQString textAt(const ZQXmlElementPtr& root, std::initializer_list<const char16_t*> path) {
    ZQXmlElementPtr element = root;
    for (const char16_t* step : path) {
        if (!element)
            return ZQString();
        element = element->findChild(ZQString(step));
    }
    return element ? element->getText() : ZQString();
}

int32_t numberAt(const ZQXmlElementPtr& root, std::initializer_list<const char16_t*> path, int32_t defaultValue) {
    ZQString text = textAt(root, path);
    return text.isEmpty() ? defaultValue : int32_t(text.toLong());
}

class ZQInstanceUnloader : public ZQAppInstanceVisitor {
public:
    ZQInstanceUnloader(ZQApplication* application, bool force) : application(application), force(force) {}
    void visit(ZQAppInstancePtr* instance) override {
        application->unloadInstance(*instance, force);
        ++count;
    }
    ZQApplication* application;
    bool force;
    uint32_t count = 0;
};

// Adds the traffic and connection counts of an instance, or of other totals, to an application's.
template <class Stats> void addCounts(ZQAppStats& to, const Stats& s) {
    to.bytesIn += s.bytesIn;
    to.bytesOut += s.bytesOut;
    to.messagesIn += s.messagesIn;
    to.messagesOut += s.messagesOut;
    to.messagesDropped += s.messagesDropped;
    to.connects += s.connects;
    to.disconnects += s.disconnects;
    to.accepted += s.accepted;
}

class ZQAppStatsCollector : public ZQAppInstanceVisitor {
public:
    void visit(ZQAppInstancePtr* instance) override {
        ZQInstanceStats s;
        (*instance)->getStats(s);
        addCounts(stats, s);
    }
    ZQAppStats stats;
};

} // namespace

bool ZQApplication::IgnoreCase::operator()(const ZQString& a, const ZQString& b) const {
    return zqWcsicmp(a.c_str(), b.c_str()) < 0;
}

ZQApplication::ZQApplication(const ZQString& adaptorName, const ZQString& hostName, const ZQString& folder,
                             const ZQResourceLimitsPtr& limits, ZQTimerScheduler* scheduler, ZQThreadPool* workerPool,
                             const ZQXmlElementPtr& config, ZQAdminCommandTable* commandTable, uint32_t index,
                             const ZQString& name, const ZQVirtualDirectoryMapPtr& directories)
    : index(index), name(name), scheduler(scheduler), commandTable(commandTable), workerPool(workerPool),
      created(ZQTime::now().seconds()), config(config), folder(folder), adaptorName(adaptorName), hostName(hostName),
      limits(limits), directories(directories), lastCollection(currentTickMs()) {
    if (config)
        config->setChangeCallback(nullptr, nullptr);
    recordAppLog = textAt(config, {u"RecordAppLog"}).equalsIgnoreCase(u"true");
    serverToClientCap = numberAt(config, {u"Client", u"BandwidthCap", u"ServerToClient"}, kDefaultBandwidthCap);
    clientToServerCap = numberAt(config, {u"Client", u"BandwidthCap", u"ClientToServer"}, kDefaultBandwidthCap);
    maxIdleTime = numberAt(config, {u"MaxAppIdleTime"}, kDefaultMaxIdleTime);
    if (maxIdleTime <= 0)
        maxIdleTime = kDefaultMaxIdleTime;
}

ZQApplication::~ZQApplication() = default;

ZQString ZQApplication::instanceKey(const ZQString& appName, const ZQString& path, ZQString& appPart,
                                    ZQString& instName) {
    int slash = path.find(u'/');
    if (slash < 0) {
        appPart = path;
        instName = u"_definst_";
    } else {
        appPart = path.left(slash);
        instName = path.substring(slash + 1);
        if (!instName.isEmpty() && instName.charAt(instName.length() - 1) == u'/')
            instName = instName.left(instName.length() - 1);
        if (instName.isEmpty())
            instName = u"_definst_";
    }
    if (appName.equalsIgnoreCase(u"admin")) {
        instName = ZQString();
        return appPart;
    }
    return appPart + u"/" + instName;
}

ZQAppInstancePtr ZQApplication::getInstance(const ZQString& path, std::atomic<int32_t>& idCounter) {
    ZQString appPart, instName;
    ZQString key = instanceKey(name, path, appPart, instName);
    // The instance name becomes the folder of its recorded streams and shared objects.
    ZQString probe;
    if (!instName.isEmpty() && !joinNamePath(folder, instName, probe, ZQNameKind::kFolder))
        throw ZQRejectConnection(ZQ_MSG_INVALID_APPLICATION_NAME_2);

    ZQLockGuard guard(lock);
    auto found = instancesByName.find(key);
    if (found != instancesByName.end())
        return found->second;

    int32_t limit = limits ? limits->getMaxAppInstances() : -1;
    if (limit != -1 && limits->getAppInstanceCount() >= limit)
        throw ZQResourceLimitExceeded(ZQ_MSG_LIMIT_CREATE_INSTANCE);

    ZQAppInstancePtr instance(new ZQAppInstance(this));
    // Ids own the instance's timers on the host's shared scheduler, so two applications creating
    // instances at once must never draw the same one.
    int32_t id = idCounter.load();
    if (id >= 10)
        id = idCounter.fetch_add(1);
    ZQString uri = u"rtmp://" + adaptorName + u"-" + hostName + u"/" + appPart + u"/" + instName;
    instance->init(uint32_t(id), uri, instName);
    instancesByName[key] = instance;
    instancesById[uint32_t(id)] = instance;
    if (commandTable && instance->isAdminInstance())
        commandTable->setAdminInstance(instance->adminHook());
    instance->start();
    if (limits)
        limits->addAppInstance();
    ++totals.instancesLoaded;
    return instance;
}

ZQAppInstancePtr ZQApplication::findInstance(const ZQString& fullName) {
    if (fullName.isEmpty())
        return ZQAppInstancePtr();
    ZQLockGuard guard(lock);
    auto found = instancesByName.find(fullName);
    return found == instancesByName.end() ? ZQAppInstancePtr() : found->second;
}

bool ZQApplication::unloadInstance(const ZQAppInstancePtr& instance, bool force) {
    if (!instance)
        return false;
    instance->dropClients();
    {
        ZQLockGuard guard(lock);
        if (!instance->stopScript(force))
            return false;
        for (auto it = instancesByName.begin(); it != instancesByName.end(); ++it) {
            if (it->second.get() == instance.get()) {
                instancesByName.erase(it);
                break;
            }
        }
        instancesById.erase(instance->getId());
    }
    // Only once the script let the instance go, so a kept instance keeps its place in the table.
    if (commandTable && commandTable->getAdminInstance() == instance->adminHook())
        commandTable->clearAdminInstance();
    instance->shutdown();
    if (limits)
        limits->removeAppInstances(1);
    ZQInstanceStats s;
    instance->getStats(s);
    {
        ZQLockGuard guard(lock);
        addCounts(totals, s);
        ++totals.instancesUnloaded;
    }
    ZQEventMessage note(ZQSeverityInfo, ZQ_CAT_APPLICATION, ZQ_MSG_UNLOADED_APPLICATION_INSTANCE,
                        instance->getFullName());
    ZQLogger::instance()->write(instance->getUri(), note.getText(), ZQSeverityInfo);
    return true;
}

bool ZQApplication::unloadInstances(const ZQString& path, bool force) {
    ZQLockGuard guard(lock);
    if (path.equalsIgnoreCase(name)) {
        ZQInstanceUnloader unloader(this, force);
        forEachInstance(unloader);
        return unloader.count > 0;
    }
    ZQAppInstancePtr instance = findInstance(path);
    return instance ? unloadInstance(instance, force) : false;
}

bool ZQApplication::unload() {
    unloadInstances(name, true);
    if (limits)
        limits->removeApplications(1);
    workerPool = nullptr;
    return true;
}

bool ZQApplication::onLoad() {
    if (limits)
        limits->addApplication();
    return true;
}

bool ZQApplication::setOffline(bool value) {
    offline = value;
    if (value)
        unloadInstances(name, true);
    return true;
}

int ZQApplication::collectGarbage() {
    uint32_t now = currentTickMs();
    uint32_t interval = limits ? limits->appInstanceGC : 900000;
    uint32_t elapsed = (now - lastCollection) & 0x7FFFFFFFu;
    bool gcDue = elapsed > interval;
    ZQServer* server = ZQServer::instance();
    if (!gcDue && server && server->isRunning() && server->collectNow())
        gcDue = true;
    // A busy server postpones the collection, at most to twice the interval.
    if (gcDue && server && server->getCpuUsage() > 10 && uint64_t(elapsed) < 2 * uint64_t(interval))
        gcDue = false;

    std::vector<ZQAppInstancePtr> idle;
    std::vector<ZQAppInstancePtr> collect;
    {
        ZQLockGuard guard(lock);
        for (auto& entry : instancesById) {
            if (entry.second->isAdminInstance())
                continue;
            if (entry.second->isIdle())
                idle.push_back(entry.second);
            else if (gcDue)
                collect.push_back(entry.second);
        }
    }
    int unloaded = 0;
    for (ZQAppInstancePtr& instance : idle) {
        ZQLockGuard guard(lock);
        if (instance->isIdle() && unloadInstance(instance, false))
            ++unloaded;
    }
    if (gcDue) {
        lastCollection = now;
        for (ZQAppInstancePtr& instance : collect)
            instance->collectGarbage();
    }
    return unloaded;
}

void ZQApplication::forEachInstance(ZQAppInstanceVisitor& visitor) {
    std::vector<ZQAppInstancePtr> copies;
    {
        ZQLockGuard guard(lock);
        copies.reserve(instancesById.size());
        for (auto& entry : instancesById)
            copies.push_back(entry.second);
    }
    for (ZQAppInstancePtr& instance : copies)
        visitor.visit(&instance);
}

void ZQApplication::getStats(ZQAppStats& out) {
    ZQAppStatsCollector collector;
    forEachInstance(collector);
    ZQLockGuard guard(lock);
    out = collector.stats;
    out.created = created;
    addCounts(out, totals);
    out.instancesLoaded = totals.instancesLoaded;
    out.instancesUnloaded = totals.instancesUnloaded;
}

ZQVirtualHostEntry* ZQApplication::getVirtualHostEntry() {
    return ZQVirtualHost::findEntry(adaptorName, hostName);
}

size_t ZQApplication::instanceCount() {
    ZQLockGuard guard(lock);
    return instancesById.size();
}
