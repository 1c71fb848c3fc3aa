#include "server/ZQLogStreamPublisher.h"

#include "foundation/ZQTime.h"
#include "foundation/ZQWideChar.h"
#include "net/ZQAmfCommand.h"
#include "server/ZQApplication.h"
#include "server/ZQServer.h"
#include "server/ZQStreamServices.h"
#include "server/admin/ZQAdminCommandTable.h"

#include <unistd.h>

#include <atomic>

#include <vector>

namespace {

const char16_t kSystemStream[] = u"logs/system";
const char16_t kAccessStream[] = u"logs/access";
const char16_t kApplicationPrefix[] = u"logs/application/";
const char16_t kFallbackStream[] = u"logs/application/?";

ZQAmfValue text(const char* value) {
    ZQAmfValue v;
    v.setString(value);
    return v;
}

ZQAmfValue text(const ZQString& value) {
    return text(value.toUtf8().c_str());
}

ZQAmfValue number(double value) {
    ZQAmfValue v;
    v.setNumber(value);
    return v;
}

// The info object of an onLog record: level, code, description, then the record's own properties.
ZQRefPtr<ZQAmfObject> infoObject(const char* level, const char* code, const ZQAmfValue& description) {
    ZQRefPtr<ZQAmfObject> info(new ZQAmfObject);
    info->append("level", text(level));
    info->append("code", text(code));
    info->append("description", description);
    return info;
}

// The log names of every host share one logger entry under the fallback name, and a host's records must
// reach only that host's stream: this listener picks the host by the "rtmp://<adaptor>-<host>/" prefix.
class ZQLogFallbackRouter : public ZQLogListener {
public:
    static ZQLogFallbackRouter& instance() {
        // Never destroyed: the logger may still hold it when the process ends.
        static ZQLogFallbackRouter* router = [] {
            auto* r = new ZQLogFallbackRouter;
            r->addRef();
            return r;
        }();
        return *router;
    }

    void add(const ZQString& prefix, const ZQLogListenerPtr& listener) {
        {
            ZQLockGuard guard(lock);
            hosts[prefix] = listener;
        }
        // Registered again each time: the logger drops every listener when a server stops.
        ZQLogger::instance()->setLogStream(ZQString(kFallbackStream), ZQLogListenerPtr(this));
    }

    void remove(const ZQString& prefix, const ZQLogListener* listener) {
        bool empty;
        {
            ZQLockGuard guard(lock);
            auto it = hosts.find(prefix);
            if (it != hosts.end() && it->second.get() == listener)
                hosts.erase(it);
            empty = hosts.empty();
        }
        if (!empty)
            return;
        ZQLogListenerPtr previous = ZQLogger::instance()->setLogStream(ZQString(kFallbackStream), ZQLogListenerPtr());
        // Someone else's fallback stays in place.
        if (previous && previous.get() != this)
            ZQLogger::instance()->setLogStream(ZQString(kFallbackStream), previous);
    }

    void onLog(const ZQString& logName, const char16_t* text, uint16_t level) override {
        ZQLogListenerPtr target;
        {
            ZQLockGuard guard(lock);
            for (auto& [prefix, listener] : hosts) {
                if (logName.length() >= prefix.length() &&
                    zqWcsnicmp(logName.c_str(), prefix.c_str(), size_t(prefix.length())) == 0) {
                    target = listener;
                    break;
                }
            }
        }
        if (target)
            target->onLog(logName, text, level);
    }

private:
    ZQLock lock; // guards hosts
    std::map<ZQString, ZQLogListenerPtr> hosts;
};

int64_t postToServer(ZQJobFunction function, uintptr_t argument1, uintptr_t argument2) {
    ZQServer* server = ZQServer::instance();
    return server ? server->schedule(function, argument1, argument2, 0) : kZQJobRefused;
}

std::atomic<ZQLogStreamPublisher::JobPoster> g_poster{&postToServer};

ZQStreamManager* managerOf(const ZQAppInstancePtr& instance) {
    auto* service = instance ? dynamic_cast<ZQInstanceStreamService*>(instance->streamService()) : nullptr;
    return service ? &service->manager() : nullptr;
}

} // namespace

// --- ZQLogStreamPublisher.

void ZQLogStreamPublisher::setJobPosterForTest(JobPoster poster) {
    g_poster = poster ? poster : &postToServer;
}

ZQLogStreamPublisher::ZQLogStreamPublisher(const ZQLogStreamOwnerPtr& owner, const ZQString& streamName)
    : owner(owner), streamName(streamName) {}

void ZQLogStreamPublisher::onLog(const ZQString& logName, const char16_t* value, uint16_t level) {
    bool post = false;
    {
        ZQLockGuard guard(pendingLock);
        if (pending.size() >= kMaxPending) {
            pending.pop_front();
            ++dropped;
        }
        pending.push_back(ZQLogRecordJob{logName, ZQString(value ? value : u""), level});
        if (!scheduled)
            post = scheduled = true;
    }
    if (!post)
        return;
    // The job holds a reference until it has run.
    addRef();
    if (g_poster.load()(&ZQLogStreamPublisher::runJobs, uintptr_t(this), 0) != kZQJobRefused)
        return;
    // The logger holds its own reference while it calls, so this release never destroys.
    release();
    deliverNow();
}

void ZQLogStreamPublisher::deliverNow() {
    std::deque<ZQLogRecordJob> jobs;
    {
        ZQLockGuard guard(pendingLock);
        jobs.swap(pending);
        scheduled = false;
    }
    for (const ZQLogRecordJob& job : jobs) {
        if (!job.logName.isEmpty() && !job.logName.equalsIgnoreCase(u"rtmp://admin/"))
            owner->postApplicationRecord(streamName, job.logName, job.text, job.level);
    }
}

void ZQLogStreamPublisher::runJobs(uintptr_t argument, uintptr_t) {
    auto* self = reinterpret_cast<ZQLogStreamPublisher*>(argument);
    std::deque<ZQLogRecordJob> jobs;
    {
        ZQLockGuard guard(self->pendingLock);
        jobs.swap(self->pending);
    }
    for (const ZQLogRecordJob& job : jobs)
        self->deliver(job);
    bool again = false;
    {
        ZQLockGuard guard(self->pendingLock);
        if (self->pending.empty())
            self->scheduled = false;
        else
            again = true;
    }
    // Records that came in meanwhile go in a new job, so one busy log does not hold a worker.
    if (again) {
        if (g_poster.load()(&ZQLogStreamPublisher::runJobs, argument, 0) != kZQJobRefused)
            return;
        self->deliverNow();
    }
    self->release();
}

void ZQLogStreamPublisher::deliver(const ZQLogRecordJob& job) {
    if (job.logName.isEmpty())
        owner->postSystemRecord(job.text, job.level);
    else
        owner->postApplicationRecord(streamName, job.logName, job.text, job.level);
}

size_t ZQLogStreamPublisher::pendingCount() {
    ZQLockGuard guard(pendingLock);
    return pending.size();
}

uint64_t ZQLogStreamPublisher::droppedCount() {
    ZQLockGuard guard(pendingLock);
    return dropped;
}

// --- ZQLogStreamOwner.

ZQLogStreamOwner::~ZQLogStreamOwner() = default;

void ZQLogStreamOwner::setAdminInstance(const ZQAppInstancePtr& instance) {
    ZQLockGuard guard(lock);
    adminInstance = instance;
}

ZQAppInstancePtr ZQLogStreamOwner::getAdminInstance() {
    ZQLockGuard guard(lock);
    return adminInstance;
}

void ZQLogStreamOwner::registerPublisher(const ZQString& logName, const ZQString& streamName) {
    ZQLogStreamPublisherPtr publisher(new ZQLogStreamPublisher(ZQLogStreamOwnerPtr(this), streamName));
    {
        ZQLockGuard guard(lock);
        publishers[logName] = publisher;
    }
    ZQLogger::instance()->setLogStream(logName, ZQLogListenerPtr(publisher.get()));
}

void ZQLogStreamOwner::makeServerStream(const ZQAppInstancePtr& admin, const ZQString& streamName) {
    ZQStreamManager* manager = managerOf(admin);
    if (!manager)
        return;
    ZQLiveStreamPtr stream = manager->getLiveStream(streamName, true);
    // A stream that already has a publisher simply keeps it; records still reach its subscribers. A new
    // one is also written, appended, to its recorded-stream file; without one it is only watched live.
    if (stream && stream->publish(ZQStreamClientPtr(), 0, -1, ZQReceiveFilterPtr()))
        manager->recordStream(streamName, 0, false, true);
}

bool ZQLogStreamOwner::createLogStreams(bool recordAccessLog) {
    ZQAppInstancePtr admin = getAdminInstance();
    if (!admin)
        return false;
    ZQApplication* app = admin->getApplication();
    ZQString prefix = u"rtmp://" + app->getAdaptorName() + u"-" + app->getHostName() + u"/";

    ZQLogStreamPublisherPtr system(new ZQLogStreamPublisher(ZQLogStreamOwnerPtr(this), ZQString(kSystemStream)));
    int32_t index = ZQLogger::instance()->addListener(ZQLogListenerPtr(system.get()));
    registerPublisher(admin->getUri(), ZQString(kApplicationPrefix) + admin->getFullName());
    ZQLogStreamPublisherPtr fallback(new ZQLogStreamPublisher(ZQLogStreamOwnerPtr(this), ZQString(kFallbackStream)));
    ZQLogStreamPublisherPtr oldFallback;
    ZQString oldPrefix;
    int32_t oldIndex;
    {
        ZQLockGuard guard(lock);
        oldIndex = systemListener;
        systemListener = index;
        oldPrefix = hostPrefix;
        hostPrefix = prefix;
        oldFallback = publishers[ZQString(kFallbackStream)];
        publishers[ZQString(kFallbackStream)] = fallback;
    }
    // A second start of the same host replaces what the first made.
    if (oldIndex >= 0)
        ZQLogger::instance()->removeListener(oldIndex);
    if (oldFallback)
        ZQLogFallbackRouter::instance().remove(oldPrefix, oldFallback.get());
    ZQLogFallbackRouter::instance().add(prefix, ZQLogListenerPtr(fallback.get()));

    if (recordAccessLog)
        makeServerStream(admin, ZQString(kAccessStream));
    return true;
}

void ZQLogStreamOwner::addApplicationLog(const ZQAppInstancePtr& instance) {
    if (!instance)
        return;
    if (instance->getId() == 1) {
        setAdminInstance(instance);
        return;
    }
    // Without an admin instance nothing could be delivered, and the logger's own fallback stays in reach.
    ZQAppInstancePtr admin = getAdminInstance();
    if (!admin)
        return;
    ZQString streamName = ZQString(kApplicationPrefix) + instance->getFullName();
    ZQApplication* app = instance->getApplication();
    if (app && app->getRecordAppLog())
        makeServerStream(admin, streamName);
    registerPublisher(instance->getUri(), streamName);
}

void ZQLogStreamOwner::removeApplicationLog(const ZQAppInstancePtr& instance) {
    if (!instance)
        return;
    if (instance->getId() == 1) {
        removeAll();
        return;
    }
    ZQAppInstancePtr admin = getAdminInstance();
    ZQStreamManager* manager = managerOf(admin);
    ZQLiveStreamPtr stream = manager
                                 ? manager->getLiveStream(ZQString(kApplicationPrefix) + instance->getFullName(), false)
                                 : ZQLiveStreamPtr();
    // An administrator still watching the log keeps its publisher, for as long as the host runs.
    if (stream && stream->hasSubscribers())
        return;
    ZQLogStreamPublisherPtr publisher;
    {
        ZQLockGuard guard(lock);
        auto it = publishers.find(instance->getUri());
        if (it == publishers.end())
            return;
        publisher = it->second;
        publishers.erase(it);
    }
    ZQLogListenerPtr previous = ZQLogger::instance()->setLogStream(instance->getUri(), ZQLogListenerPtr());
    if (previous && previous.get() != publisher.get())
        ZQLogger::instance()->setLogStream(instance->getUri(), previous);
}

void ZQLogStreamOwner::removeAll() {
    std::map<ZQString, ZQLogStreamPublisherPtr> gone;
    int32_t index;
    ZQString prefix;
    ZQAppInstancePtr admin;
    {
        ZQLockGuard guard(lock);
        gone.swap(publishers);
        index = systemListener;
        systemListener = -1;
        prefix = hostPrefix;
        hostPrefix = ZQString();
        admin = adminInstance;
        adminInstance = nullptr;
    }
    ZQLogger* logger = ZQLogger::instance();
    if (index >= 0)
        logger->removeListener(index);
    for (auto& [name, publisher] : gone) {
        if (name == ZQString(kFallbackStream)) {
            ZQLogFallbackRouter::instance().remove(prefix, publisher.get());
            continue;
        }
        ZQLogListenerPtr previous = logger->setLogStream(name, ZQLogListenerPtr());
        if (previous && previous.get() != publisher.get())
            logger->setLogStream(name, previous);
    }
}

bool ZQLogStreamOwner::deliver(const ZQAppInstancePtr& admin, const ZQString& streamName, const ZQAmfValue& info) {
    ZQStreamManager* manager = managerOf(admin);
    ZQLiveStreamPtr stream = manager ? manager->getLiveStream(streamName, false) : ZQLiveStreamPtr();
    if (!stream)
        return false;
    ZQAmfCommand command;
    command.setName("onLog");
    command.setTransactionId(number(0));
    command.commandObject.setNull();
    command.addArg(info);
    ZQMsgPtr message = command.toMessage();
    if (!message)
        return true;
    message->setTimestamp(currentTickMs());
    stream->deliverMessage(ZQStreamClientPtr(), message, int64_t(message->timestamp()));
    return true;
}

void ZQLogStreamOwner::postSystemRecord(const ZQString& value, uint16_t level) {
    ZQAppInstancePtr admin = getAdminInstance();
    if (!admin)
        return;
    ZQRefPtr<ZQAmfObject> info =
        infoObject(level == ZQSeverityInfo ? "information" : "error", "NetStream.Admin.System", text(value));
    deliver(admin, ZQString(kSystemStream), ZQAmfValue(info.get(), ZQAmfValue::Object));
}

void ZQLogStreamOwner::postApplicationRecord(const ZQString& streamName, const ZQString& logName, const ZQString& value,
                                             uint16_t level) {
    ZQAppInstancePtr admin = getAdminInstance();
    if (!admin)
        return;
    ZQRefPtr<ZQAmfObject> own = infoObject("information", "NetStream.Admin.Application", text(value));
    own->append("application", text(logName));
    own->append("time", ZQAmfValue(ZQTime::now()));
    if (deliver(admin, streamName, ZQAmfValue(own.get(), ZQAmfValue::Object)))
        return;
    // Warnings and errors of an application whose own log nobody watches reach the host's fallback log.
    if (streamName.equalsIgnoreCase(kFallbackStream) || level < ZQSeverityWarning)
        return;
    ZQRefPtr<ZQAmfObject> fallback = infoObject("information", "NetStream.Admin.Application", text(value));
    fallback->append("application", text(logName));
    deliver(admin, ZQString(kFallbackStream), ZQAmfValue(fallback.get(), ZQAmfValue::Object));
}

void ZQLogStreamOwner::postAccessRecord(const ZQClientPtr& client, bool connect) {
    ZQAppInstancePtr admin = getAdminInstance();
    if (!admin || !client)
        return;
    ZQRefPtr<ZQAmfObject> info =
        infoObject("information", "NetStream.Admin.Access", text(connect ? "Connect" : "Disconnect"));
    info->append("time", ZQAmfValue(ZQTime::now()));
    info->append("pid", number(double(::getpid())));
    info->append("uri", text(client->zqUrl.c_str()));
    if (connect)
        info->append("referrer", text(client->qplUrl.c_str()));
    info->append("id", number(double(client->getId())));
    deliver(admin, ZQString(kAccessStream), ZQAmfValue(info.get(), ZQAmfValue::Object));
}

// --- The command table's log-stream operations.

ZQAdminCommandTable::ZQAdminCommandTable() : logStreams(new ZQLogStreamOwner) {
    logStreams->addRef();
}

ZQAdminCommandTable::~ZQAdminCommandTable() {
    // Publishers the logger still holds (a watched application log, a server stop before the host's)
    // must not reach a table that is gone.
    logStreams->removeAll();
    logStreams->release();
}

void ZQAdminCommandTable::clearAdminInstance() {
    adminInstance = nullptr;
    logStreams->setAdminInstance(ZQAppInstancePtr());
}

bool ZQAdminCommandTable::createLogStreams() {
    return logStreams->createLogStreams(recordAccessLog);
}

void ZQAdminCommandTable::addApplicationLog(ZQAppInstance* instance) {
    logStreams->addApplicationLog(ZQAppInstancePtr(instance));
}

void ZQAdminCommandTable::removeApplicationLog(ZQAppInstance* instance) {
    logStreams->removeApplicationLog(ZQAppInstancePtr(instance));
}

void ZQAdminCommandTable::postSystemRecord(const ZQString& value, uint16_t level) {
    logStreams->postSystemRecord(value, level);
}

void ZQAdminCommandTable::postApplicationRecord(const ZQString& streamName, const ZQString& logName,
                                                const ZQString& value, uint16_t level) {
    logStreams->postApplicationRecord(streamName, logName, value, level);
}

void ZQAdminCommandTable::postAccessConnect(ZQAppInstance*, const ZQClientPtr& client) {
    logStreams->postAccessRecord(client, true);
}

void ZQAdminCommandTable::postAccessDisconnect(ZQAppInstance*, const ZQClientPtr& client) {
    logStreams->postAccessRecord(client, false);
}
