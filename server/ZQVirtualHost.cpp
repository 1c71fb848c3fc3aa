#include "server/ZQVirtualHost.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQStringUtil.h"
#include "foundation/ZQWideChar.h"
#include "server/ZQAdaptor.h"
#include "server/ZQServer.h"
#include "server/ZQVirtualHostEntry.h"
#include "server/ZQVirtualHostList.h"
#include "server/admin/ZQAdminAppCommands.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace {

ZQThreadPool* makeWorkerPool(const ZQResourceLimits& limits) {
    return new ZQThreadPool(int(limits.baseThreads), int(limits.maxScriptThreads), -1, limits.threadIdleTime, false);
}

std::atomic<ZQVirtualHost::PoolMaker> g_poolMaker{&makeWorkerPool};

ZQString childText(const ZQXmlElementPtr& element, const char16_t* tag) {
    if (!element)
        return ZQString();
    ZQXmlElementPtr child = element->findChild(ZQString(tag));
    return child ? child->getText() : ZQString();
}

// The absolute folder an application tree names for one of its stores; empty when it names none, since
// a relative one is never used.
ZQString absoluteStorageDir(const ZQXmlElementPtr& root, const char16_t* section) {
    ZQXmlElementPtr sectionElement = root ? root->findChild(ZQString(section)) : ZQXmlElementPtr();
    ZQString dir = childText(sectionElement, u"StorageDir");
    toForwardSlashes(dir);
    return isAbsolutePath(dir) ? dir : ZQString();
}

// True when path lies in folder or below it, once both are resolved as far as they exist, so that neither
// ".." nor a link leads out.
bool liesWithin(const ZQString& path, const ZQString& folder) {
    std::error_code pathError;
    std::error_code folderError;
    std::filesystem::path p = std::filesystem::weakly_canonical(path.toUtf8().c_str(), pathError);
    std::filesystem::path f = std::filesystem::weakly_canonical(folder.toUtf8().c_str(), folderError);
    if (pathError || folderError || f.empty())
        return false;
    auto at = p.begin();
    for (const std::filesystem::path& part : f) {
        if (part.empty())
            continue;
        if (at == p.end() || *at != part)
            return false;
        ++at;
    }
    return true;
}

// True unless the change would move a store of the application outside the allowed folders.
bool storageStaysInHost(const ZQXmlElementPtr& root, const std::vector<ZQString>& steps, const ZQString& value,
                        const std::vector<ZQString>& allowed) {
    // The change is tried on a copy: whatever path or element form it takes, the folders it would leave are
    // what counts.
    ZQXmlElementPtr probe(root->clone());
    if (!setXmlPathValue(probe, steps, value))
        return true;
    for (const char16_t* section : {u"StreamManager", u"SharedObjManager"}) {
        ZQString chosen = absoluteStorageDir(probe, section);
        if (chosen.isEmpty() || chosen == absoluteStorageDir(root, section))
            continue;
        if (std::none_of(allowed.begin(), allowed.end(),
                         [&](const ZQString& folder) { return !folder.isEmpty() && liesWithin(chosen, folder); }))
            return false;
    }
    return true;
}

void report(uint32_t severity, uint32_t category, uint32_t id, const ZQString& insert) {
    ZQLogger::instance()->report(ZQEventMessage(severity, category, id, insert));
}

ZQString configInsert(const ZQString& name) {
    return u"Application.xml ( " + name + u" )";
}

// The folder names of a directory, sorted; false when it cannot be listed.
bool listFolders(const ZQString& dir, std::vector<ZQString>& out) {
    std::error_code error;
    std::filesystem::directory_iterator it(std::filesystem::path(std::string(dir.toUtf8().c_str())), error);
    if (error)
        return false;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        std::error_code typeError;
        if (it->is_directory(typeError))
            names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        out.push_back(ZQString(name.c_str()));
    return true;
}

// A name that can stand as one folder below a base: the rule every outside name must pass.
bool isFolderName(const ZQString& name) {
    ZQString probe;
    return joinNamePath(u"/", name, probe, ZQNameKind::kFolder);
}

} // namespace

void ZQVirtualHost::setPoolMakerForTest(PoolMaker maker) {
    g_poolMaker = maker ? maker : &makeWorkerPool;
}

bool ZQVirtualHost::IgnoreCase::operator()(const ZQString& a, const ZQString& b) const {
    return zqWcsicmp(a.c_str(), b.c_str()) < 0;
}

ZQVirtualHost::ZQVirtualHost(const ZQString& adaptorName, const ZQString& hostName, const ZQString& hostFolder,
                             const ZQResourceLimitsPtr& limits, ZQTimerScheduler* scheduler,
                             const ZQXmlElementPtr& hostConfig, const ZQVirtualDirectoryMapPtr& directories)
    : adaptorName(adaptorName), hostName(hostName), limits(limits), scheduler(scheduler), directories(directories) {
    ZQString folder = hostFolder.isEmpty() ? getModuleDirectory() : hostFolder;
    ZQString path;
    joinPath(folder, u"Application.xml", path);
    if (!fileExists(path)) {
        report(ZQSeverityError, ZQ_CAT_VIRTUAL_HOST, ZQ_MSG_CONFIGURATION_FILE_NOT_FOUND, configInsert(hostName));
    } else {
        appDefaults = ZQXmlElement::loadFile(path);
        if (!appDefaults)
            report(ZQSeverityError, ZQ_CAT_VIRTUAL_HOST, ZQ_MSG_INVALID_CONFIGURATION_FILE, configInsert(hostName));
    }
    configure(limits, hostConfig, folder, directories);
    registerHostAdminCommands(commandTable, this);
}

std::unique_ptr<ZQRunningVirtualHost> ZQVirtualHost::make(const ZQVirtualHostSetup& setup) {
    auto host = std::make_unique<ZQVirtualHost>(setup.adaptorName, setup.hostName, setup.folder, setup.limits,
                                                setup.scheduler, setup.configTree, setup.directoryMap);
    if (!host->hasDefaults())
        return nullptr;
    return host;
}

void ZQVirtualHost::install() {
    ZQVirtualHostEntry::setVirtualHostFactory(&ZQVirtualHost::make);
}

ZQVirtualHost::~ZQVirtualHost() {
    stop();
}

bool ZQVirtualHost::configure(const ZQResourceLimitsPtr& newLimits, const ZQXmlElementPtr& hostConfig,
                              const ZQString& folder, const ZQVirtualDirectoryMapPtr& directoryMap) {
    ZQLockGuard guard(lock);
    limits = newLimits;
    if (directoryMap)
        directories = directoryMap;
    hostFolder = folder;
    appsDirs.clear();
    ZQString text = childText(hostConfig, u"AppsDir");
    int start = 0;
    while (start <= text.length()) {
        int end = start;
        while (end < text.length() && text.charAt(end) != u';')
            ++end;
        ZQString piece = text.substring(start, end - start);
        piece.trim();
        toForwardSlashes(piece);
        // A blank piece would otherwise stand for the working directory.
        if (!piece.isEmpty())
            appsDirs.push_back(piece);
        start = end + 1;
    }
    if (appsDirs.empty())
        appsDirs.push_back(hostFolder);
    commandTable.recordAccessLog = !childText(hostConfig, u"RecordAccessLog").equalsIgnoreCase(u"false");
    loadOnStartupDefault = childText(appDefaults, u"LoadOnStartup").equalsIgnoreCase(u"true");
    return true;
}

bool ZQVirtualHost::start() {
    if (!appDefaults)
        return false;
    {
        ZQLockGuard guard(lock);
        if (workerPool)
            return true;
        ZQThreadPool* pool = g_poolMaker.load()(*limits);
        if (!pool)
            return false;
        workerPool = pool;
    }
    try {
        ZQApplicationPtr admin = getApplication(u"admin");
        std::atomic<int32_t> fixedId{1};
        admin->getInstance(u"admin", fixedId);
        commandTable.createLogStreams();
    } catch (...) {
        report(ZQSeverityError, ZQ_CAT_APPLICATION, ZQ_MSG_FAILED_LOAD_ADMIN_APPLICATION, ZQString());
    }
    try {
        preloadApplications();
    } catch (...) {
        report(ZQSeverityWarning, ZQ_CAT_APPLICATION, ZQ_MSG_PRELOAD_APPLICATION_ABORTED, ZQString());
    }
    return true;
}

bool ZQVirtualHost::isStarted() {
    ZQLockGuard guard(lock);
    return workerPool != nullptr && !stopping;
}

bool ZQVirtualHost::stop() {
    ZQThreadPool* pool = nullptr;
    {
        ZQLockGuard guard(lock);
        stopping = true;
        ZQApplicationPtr admin;
        for (ZQApplicationPtr& app : applications) {
            if (app->isAdmin())
                admin = app;
            else
                app->unload();
        }
        if (admin) {
            admin->unload();
            commandTable.clearAdminInstance();
        }
        applications.clear();
        appIndex.clear();
        pool = workerPool;
        workerPool = nullptr;
    }
    // Drained outside the lock: the last script events may still call into the host.
    if (pool) {
        pool->stop(true, 60000);
        delete pool;
    }
    ZQLockGuard guard(lock);
    stopping = false;
    return true;
}

bool ZQVirtualHost::preloadApplications() {
    for (const ZQString& dir : getAppsDirs()) {
        std::vector<ZQString> names;
        if (!listFolders(dir, names))
            return true;
        for (const ZQString& name : names) {
            if (name.equalsIgnoreCase(u"admin") || !isFolderName(name))
                continue;
            ZQString appFolder;
            joinPath(dir, name, appFolder);
            ZQString xml = appConfigPath(appFolder);
            bool load = loadOnStartupDefault;
            if (fileExists(xml)) {
                ZQXmlElementPtr root = ZQXmlElement::loadFile(xml);
                if (!root) {
                    report(ZQSeverityError, ZQ_CAT_APPLICATION, ZQ_MSG_INVALID_CONFIGURATION_FILE, configInsert(name));
                    continue;
                }
                ZQString text = childText(root, u"LoadOnStartup");
                if (!text.isEmpty())
                    load = text.equalsIgnoreCase(u"true");
            }
            if (!load)
                continue;
            ZQApplicationPtr app = getApplication(name);
            ZQAppInstancePtr instance = app ? app->getInstance(name, nextInstanceId) : ZQAppInstancePtr();
            if (!instance)
                report(ZQSeverityError, ZQ_CAT_APPLICATION, ZQ_MSG_FAILED_LOAD_APPLICATION, name);
        }
    }
    return true;
}

ZQString ZQVirtualHost::appNameOf(const ZQString& path) {
    int slash = path.find(u'/');
    return slash < 0 ? path : path.left(slash);
}

void ZQVirtualHost::checkRunning() {
    if (!workerPool || stopping)
        throw ZQRejectConnection(ZQ_MSG_VIRTUAL_HOST_NOT_AVAILABLE);
}

ZQApplicationPtr ZQVirtualHost::getApplication(const ZQString& path) {
    ZQLockGuard guard(lock);
    checkRunning();
    ZQString name = appNameOf(path);
    uint32_t n = uint32_t(applications.size());
    auto found = appIndex.find(name);
    if (found != appIndex.end())
        return applications[found->second];

    ZQString folder;
    if (name.equalsIgnoreCase(u"admin")) {
        joinPath(appsDirs[0], name, folder);
    } else if (!findAppFolder(name, folder)) {
        throw ZQAppLoadFailed(ZQ_MSG_APPLICATION_NOT_DEFINED);
    }

    int32_t limit = limits->getMaxApplications();
    if (limit != -1 && limits->getApplicationCount() > limit)
        throw ZQResourceLimitExceeded(ZQ_MSG_LIMIT_LOAD_APPLICATION);

    // Each application gets a tree of its own: administrators may change it while instances read it.
    ZQXmlElementPtr config;
    ZQString xml = appConfigPath(folder);
    if (fileExists(xml)) {
        config = ZQXmlElement::loadFile(xml);
        if (!config)
            report(ZQSeverityError, ZQ_CAT_APPLICATION, ZQ_MSG_INVALID_CONFIGURATION_FILE, configInsert(name));
        else if (!config->merge(appDefaults))
            config = nullptr;
    }
    if (!config)
        config = ZQXmlElementPtr(appDefaults->clone());

    ZQApplicationPtr app(new ZQApplication(adaptorName, hostName, folder, limits, scheduler, workerPool, config,
                                           &commandTable, n, name, directories));
    applications.push_back(app);
    appIndex[name] = n;
    app->onLoad();
    return app;
}

bool ZQVirtualHost::connect(const ZQString& path, const ZQClientPtr& client, const ZQMsgPtr& connectCommand) {
    if (path.length() > kMaxPathLength || !isValidUriPath(path, 36))
        throw ZQRejectConnection(ZQ_MSG_INVALID_APPLICATION_NAME_2);
    // Both names become folders (the application's, its instance's storage): refused before anything
    // is looked up, never resolved to the folder above.
    ZQString appPart, instName;
    ZQApplication::instanceKey(ZQString(), path, appPart, instName);
    bool admin = appPart.equalsIgnoreCase(u"admin");
    if (!isFolderName(appPart) || (!admin && !isFolderName(instName)))
        throw ZQRejectConnection(ZQ_MSG_INVALID_APPLICATION_NAME_2);
    if (client->getInstance())
        throw ZQRejectConnection(ZQ_MSG_CONNECTION_REJECTED_ALREADY_CONNECTED);

    ZQApplicationPtr app = getApplication(path);
    if (app->isOffline())
        throw ZQRejectConnection(ZQ_MSG_APPLICATION_CURRENTLY_OFFLINE);
    std::atomic<int32_t> fixedId{1};
    ZQAppInstancePtr instance = app->getInstance(path, app->isAdmin() ? fixedId : nextInstanceId);
    commandTable.postAccessConnect(instance.get(), client);
    instance->addClient(client);
    if (client->internal)
        instance->acceptConnection(client, connectCommand);
    else
        instance->postConnect(client, connectCommand);
    return true;
}

bool ZQVirtualHost::disconnect(const ZQClientPtr& client) {
    ZQClientOwnerPtr owner = client->getInstance();
    ZQAppInstance* instance = dynamic_cast<ZQAppInstance*>(owner.get());
    if (!instance)
        return false;
    commandTable.postAccessDisconnect(instance, client);
    return instance->removeClient(client);
}

int ZQVirtualHost::collectIdleApplications() {
    std::vector<ZQApplicationPtr> copies;
    {
        ZQLockGuard guard(lock);
        copies = applications;
    }
    int unloaded = 0;
    for (ZQApplicationPtr& app : copies)
        unloaded += app->collectGarbage();
    return unloaded;
}

bool ZQVirtualHost::findAppFolder(const ZQString& name, ZQString& folder) {
    for (const ZQString& dir : getAppsDirs()) {
        if (!joinNamePath(dir, name, folder, ZQNameKind::kFolder))
            return false;
        if (isDirectory(folder))
            return true;
    }
    return false;
}

ZQVirtualHostEntry* ZQVirtualHost::getEntry() {
    return findEntry(adaptorName, hostName);
}

ZQVirtualHostEntry* ZQVirtualHost::findEntry(const ZQString& adaptorName, const ZQString& hostName) {
    ZQServer* server = ZQServer::instance();
    auto* adaptor = server ? dynamic_cast<ZQAdaptor*>(server->findAdaptor(adaptorName)) : nullptr;
    auto* source = adaptor ? dynamic_cast<ZQVirtualHostSource*>(&adaptor->hosts()) : nullptr;
    ZQVirtualHostList* list = source ? source->virtualHostList() : nullptr;
    if (!list)
        return nullptr;
    int32_t index = list->indexOf(hostName);
    return list->isValidIndex(index) ? list->getEntry(index) : nullptr;
}

ZQString ZQVirtualHost::appConfigPath(const ZQString& folder) {
    ZQString out;
    joinPath(folder, u"Application.xml", out);
    return out;
}

std::vector<ZQString> ZQVirtualHost::getAppsDirs() {
    ZQLockGuard guard(lock);
    return appsDirs;
}

size_t ZQVirtualHost::applicationCount() {
    ZQLockGuard guard(lock);
    return applications.size();
}

ZQApplicationPtr ZQVirtualHost::findApplication(const ZQString& path) {
    if (path.isEmpty())
        return ZQApplicationPtr();
    ZQLockGuard guard(lock);
    auto found = appIndex.find(appNameOf(path));
    return found == appIndex.end() ? ZQApplicationPtr() : applications[found->second];
}

ZQAppInstancePtr ZQVirtualHost::findInstance(const ZQString& path) {
    ZQApplicationPtr app = findApplication(path);
    return app ? app->findInstance(path) : ZQAppInstancePtr();
}

void ZQVirtualHost::forEachApplication(ZQApplicationVisitor& visitor) {
    std::vector<ZQApplicationPtr> copies;
    {
        ZQLockGuard guard(lock);
        copies = applications;
    }
    for (ZQApplicationPtr& app : copies)
        visitor.visit(&app);
}

bool ZQVirtualHost::setAppState(const ZQString& path, bool offline) {
    ZQApplicationPtr app = findApplication(path);
    if (!app) {
        try {
            app = getApplication(path);
        } catch (...) {
            return false;
        }
    }
    return app->setOffline(offline);
}

bool ZQVirtualHost::unloadApp(const ZQString& path, bool force) {
    ZQApplicationPtr app = findApplication(path);
    return app ? app->unloadInstances(path, force) : false;
}

bool ZQVirtualHost::reloadApp(const ZQString& path) {
    ZQApplicationPtr app = findApplication(path);
    ZQLockGuard guard(lock);
    try {
        if (app)
            app->unloadInstances(path, true);
        app = getApplication(path);
        if (!app)
            return false;
        std::atomic<int32_t> fixedId{1};
        return bool(app->getInstance(path, app->isAdmin() ? fixedId : nextInstanceId));
    } catch (const ZQAppLoadFailed& e) {
        report(ZQSeverityWarning, ZQ_CAT_APPLICATION, e.messageId(), path);
        return false;
    } catch (...) {
        return false;
    }
}

bool ZQVirtualHost::getAppConfigValue(const ZQClientPtr&, const std::vector<ZQString>& path, ZQString& value) {
    value = ZQString();
    std::vector<ZQString> steps = path;
    if (steps.empty())
        return false;
    ZQString tag, name;
    splitTagAndName(steps[0], tag, name);
    steps.erase(steps.begin());
    if (tag != u"Application")
        return false;

    ZQLockGuard guard(lock);
    ZQXmlElementPtr root = appDefaults;
    if (!name.isEmpty()) {
        ZQString folder;
        if (name.equalsIgnoreCase(u"admin") || !findAppFolder(name, folder))
            return false;
        ZQString file = appConfigPath(folder);
        if (fileExists(file)) {
            ZQXmlElementPtr own = ZQXmlElement::loadFile(file);
            if (own) {
                own->merge(appDefaults);
                root = own;
            }
        }
    }
    if (!root)
        return false;
    ZQXmlElementPtr element = root;
    for (const ZQString& step : steps) {
        ZQString stepTag, stepName;
        splitTagAndName(step, stepTag, stepName);
        element = element->findChild(stepTag, stepName, false);
        if (!element)
            return false;
    }
    value = element->getChildren().empty() ? element->getText() : element->toString();
    return true;
}

bool ZQVirtualHost::setAppConfigValue(const ZQClientPtr& client, const std::vector<ZQString>& path,
                                      const ZQString& value) {
    std::vector<ZQString> steps = path;
    if (steps.empty())
        return false;
    ZQString tag, name;
    splitTagAndName(steps[0], tag, name);
    steps.erase(steps.begin());
    if (tag != u"Application")
        return false;

    ZQLockGuard guard(lock);
    ZQString file = appConfigPath(hostFolder);
    ZQXmlElementPtr root;
    ZQApplicationPtr app;
    if (!name.isEmpty()) {
        ZQString folder;
        if (name.equalsIgnoreCase(u"admin") || !findAppFolder(name, folder))
            return false;
        file = appConfigPath(folder);
        if (!fileExists(file))
            return false;
        app = findApplication(name);
        if (app) {
            root = app->getConfig();
        } else {
            root = ZQXmlElement::loadFile(file);
            if (!root)
                return false;
            root->merge(appDefaults);
        }
    } else {
        if (!client || client->adminLevel.load() != 1)
            throw ZQInvalidAdminPriv();
        root = appDefaults;
    }
    if (!root)
        return false;
    // A loaded application's tree is read by instances being made: change it under its lock.
    std::optional<ZQLockGuard> appGuard;
    if (app)
        appGuard.emplace(app->getLock());
    // A host administrator's stores stay in its host's folders; the server administrator chooses freely.
    if (client->adminLevel.load() != 1) {
        std::vector<ZQString> allowed = appsDirs;
        allowed.push_back(hostFolder);
        if (!storageStaysInHost(root, steps, value, allowed))
            throw ZQInvalidAdminPriv();
    }
    if (!setXmlPathValue(root, steps, value))
        return false;
    return root->saveToFile(file);
}
