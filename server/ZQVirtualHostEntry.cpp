#include "server/ZQVirtualHostEntry.h"

#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "net/ZQCommBridge.h"
#include "net/ZQConnection.h"
#include "server/ZQConfigPasswords.h"

#include "ZQMessageIds.h"

#include <climits>

namespace {

struct EntryFactories {
    std::mutex mutex;
    ZQVirtualHostFactory hostFactory;
    ZQAdminHandler getConfig = nullptr;
    ZQAdminHandler setConfig = nullptr;
};

EntryFactories& factories() {
    static EntryFactories instance;
    return instance;
}

bool listMatches(const std::vector<ZQString>& list, const ZQString& name, bool localHost) {
    ZQString lower = name;
    lower.toLowerCase();
    int nameLength = lower.length();
    for (const ZQString& entry : list) {
        if (entry.equalsIgnoreCase(u"all"))
            return true;
        if (localHost && entry.equalsIgnoreCase(u"localhost"))
            return true;
        if (entry.isEmpty())
            continue;
        // The entry itself or a subdomain of it; "ample.com" must not match "example.com".
        int at = lower.reverseFind(entry.c_str());
        if (at >= 0 && at + entry.length() == nameLength && (at == 0 || lower.charAt(at - 1) == u'.'))
            return true;
    }
    return false;
}

bool rulesAllow(const ZQAccessRules& rules, const ZQString& name, bool localHost) {
    if (rules.order == u"DA")
        return !(listMatches(rules.denyList, name, localHost) && !listMatches(rules.allowList, name, localHost));
    if (rules.order == u"AD")
        return listMatches(rules.allowList, name, localHost) && !listMatches(rules.denyList, name, localHost);
    return false;
}

int32_t readLimit(const ZQXmlElementPtr& limits, const char16_t* key) {
    if (!limits || limits->isRemoving())
        return -1;
    ZQXmlElementPtr element = limits->findChild(ZQString(key));
    if (!element || element->isRemoving())
        return -1;
    ZQString text = element->getText();
    if (text.isEmpty())
        return -1;
    int value = text.toInt();
    return value < 0 ? -1 : value;
}

int clampToInt(uint32_t value) {
    return value > uint32_t(INT_MAX) ? INT_MAX : int(value);
}

} // namespace

void ZQVirtualHostEntry::setVirtualHostFactory(ZQVirtualHostFactory factory) {
    std::lock_guard<std::mutex> guard(factories().mutex);
    factories().hostFactory = std::move(factory);
}

void ZQVirtualHostEntry::setConfigCommandHandlers(ZQAdminHandler getConfig, ZQAdminHandler setConfig) {
    std::lock_guard<std::mutex> guard(factories().mutex);
    factories().getConfig = getConfig;
    factories().setConfig = setConfig;
}

ZQVirtualHostEntry::ZQVirtualHostEntry(const ZQString& adaptorName, const ZQString& hostName, const ZQString& folder)
    : name(hostName), folder(folder), rules(std::make_shared<const ZQAccessRules>()) {
    loaded = loadConfig();
    if (!loaded)
        return;
    ZQVirtualHostFactory factory;
    ZQAdminHandler getConfig;
    ZQAdminHandler setConfig;
    {
        std::lock_guard<std::mutex> guard(factories().mutex);
        factory = factories().hostFactory;
        getConfig = factories().getConfig;
        setConfig = factories().setConfig;
    }
    if (factory) {
        ZQVirtualHostSetup setup;
        setup.adaptorName = adaptorName;
        setup.hostName = name;
        setup.folder = folder;
        setup.limits = getLimits();
        setup.scheduler = &scheduler;
        setup.configTree = getConfigTree();
        setup.directoryMap = getDirectoryMap();
        virtualHost = factory(setup);
    }
    if (virtualHost && virtualHost->adminCommands()) {
        ZQAdminCommandTable* table = virtualHost->adminCommands();
        if (getConfig)
            table->registerCommand(ZQMBString("getConfig"), this, getConfig, 0);
        if (setConfig)
            table->registerCommand(ZQMBString("setConfig"), this, setConfig, 0);
    }
}

ZQVirtualHostEntry::~ZQVirtualHostEntry() {
    // The running host uses the scheduler, limits and tree, so it goes before them.
    virtualHost.reset();
    ZQLockGuard guard(configLock);
    if (configTree)
        configTree->setChangeCallback(nullptr, nullptr);
}

void ZQVirtualHostEntry::reportInvalidFile() {
    ZQString insert = ZQString(u"Vhost.xml ( ") + name + u" )";
    ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_VIRTUAL_HOST, ZQ_MSG_INVALID_CONFIGURATION_FILE, insert));
}

std::vector<ZQString> ZQVirtualHostEntry::readList(const ZQXmlElementPtr& root, const char16_t* element) {
    std::vector<ZQString> list;
    ZQXmlElementPtr child = root ? root->findChild(ZQString(element)) : ZQXmlElementPtr();
    ZQString text = child ? child->getText() : ZQString();
    int start = 0;
    int length = text.length();
    while (start <= length) {
        int comma = start;
        while (comma < length && text.charAt(comma) != u',')
            ++comma;
        ZQString token = text.substring(start, comma - start);
        token.trim();
        start = comma + 1;
        if (token.isEmpty())
            continue;
        token.toLowerCase();
        if (token == u"all") {
            list.clear();
            list.push_back(token);
            break;
        }
        list.push_back(token);
    }
    return list;
}

ZQString ZQVirtualHostEntry::readOrder(const ZQXmlElementPtr& root, const ZQString& previous) {
    ZQString text = u"Allow,Deny";
    ZQXmlElementPtr child = root ? root->findChild(ZQString(u"Order")) : ZQXmlElementPtr();
    if (child && !child->getText().isEmpty())
        text = child->getText();
    ZQString order = parseAccessOrder(text, previous);
    if (order != u"DA" && order != u"AD")
        order = u"AD";
    return order;
}

bool ZQVirtualHostEntry::loadConfig() {
    ZQString path;
    joinPath(folder, u"Vhost.xml", path);
    ZQXmlElementPtr tree = ZQXmlElement::loadFile(path);
    if (!tree) {
        reportInvalidFile();
        return false;
    }
    std::shared_ptr<const ZQAccessRules> previous = accessRules();
    auto next = std::make_shared<ZQAccessRules>();
    ZQXmlElementPtr suffix = tree->findChild(ZQString(u"DNSSuffix"));
    next->dnsSuffix = suffix && !suffix->getText().isEmpty() ? suffix->getText() : previous->dnsSuffix;
    next->allowList = readList(tree, u"Allow");
    next->denyList = readList(tree, u"Deny");
    next->order = readOrder(tree, previous->order);

    ZQVirtualDirectoryMapPtr map(new ZQVirtualDirectoryMap(tree->findChild(ZQString(u"VirtualDirectory")), u"Streams"));
    // A reload starts new counters at 0.
    ZQResourceLimitsPtr newLimits = makeResourceLimits(tree->findChild(ZQString(u"ResourceLimits")));
    {
        ZQLockGuard guard(configLock);
        if (configTree)
            configTree->setChangeCallback(nullptr, nullptr);
        configPath = path;
        configTree = tree;
        configTree->setChangeCallback(&ZQVirtualHostEntry::onConfigChanged, this);
        directoryMap = map;
        limits = newLimits;
    }
    std::lock_guard<std::mutex> guard(rulesMutex);
    rules = std::move(next);
    return true;
}

bool ZQVirtualHostEntry::reload() {
    if (!loadConfig())
        return false;
    if (!virtualHost)
        return true;
    ZQString hostFolder = folder.isEmpty() ? getModuleDirectory() : folder;
    return virtualHost->configure(getLimits(), getConfigTree(), hostFolder, getDirectoryMap());
}

bool ZQVirtualHostEntry::start() {
    ZQResourceLimitsPtr current = getLimits();
    if (current)
        scheduler.start(clampToInt(current->maxAppWorkerThreads), clampToInt(current->baseThreads),
                        current->threadIdleTime);
    // A host whose running side did not start must not admit clients: it has no worker pool.
    if (virtualHost && virtualHost->start()) {
        setRunning(true);
    } else {
        setRunning(false);
        ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_VIRTUAL_HOST, ZQ_MSG_FAILED_START_VIRTUAL_HOST, name));
    }
    return isRunning();
}

bool ZQVirtualHostEntry::stop() {
    scheduler.stop();
    if (!virtualHost || virtualHost->stop())
        setRunning(false);
    return !isRunning();
}

bool ZQVirtualHostEntry::restart() {
    ZQLockGuard guard(lock);
    // Checked before the stop, so a broken file leaves the host as it was.
    if (!ZQXmlElement::loadFile(configPath)) {
        reportInvalidFile();
        return false;
    }
    stop();
    reload();
    return start();
}

bool ZQVirtualHostEntry::isRunning() {
    ZQLockGuard guard(lock);
    return running != 0;
}

void ZQVirtualHostEntry::setRunning(bool value) {
    ZQLockGuard guard(lock);
    running = value ? 1 : 0;
}

std::shared_ptr<const ZQAccessRules> ZQVirtualHostEntry::accessRules() const {
    std::lock_guard<std::mutex> guard(rulesMutex);
    return rules;
}

bool ZQVirtualHostEntry::matchesList(const ZQString& hostName, bool localHost, bool useDenyList) const {
    std::shared_ptr<const ZQAccessRules> current = accessRules();
    return listMatches(useDenyList ? current->denyList : current->allowList, hostName, localHost);
}

bool ZQVirtualHostEntry::isAllowed(const ZQString& hostName, bool localHost) const {
    return rulesAllow(*accessRules(), hostName, localHost);
}

ZQString ZQVirtualHostEntry::hostOfUrl(const ZQString& url) {
    int marker = url.find(u"://");
    if (marker < 0)
        return ZQString();
    ZQString scheme = url.left(marker);
    if (!scheme.equalsIgnoreCase(u"rtmp") && !scheme.equalsIgnoreCase(u"http"))
        return ZQString();
    ZQString rest = url.substring(marker + 3);
    int slash = rest.find(u'/');
    if (slash < 0)
        return ZQString();
    ZQString host = rest.left(slash);
    int colon = host.find(u':');
    return colon >= 0 ? host.left(colon) : host;
}

bool ZQVirtualHostEntry::checkAccess(ZQHostNameLookup* cache, const ZQClientPtr& client, const ZQString& qplUrl,
                                     const ZQString& zqUrl) {
    if (!cache)
        return false;
    // One set of rules for the whole decision, even when a restart swaps them meanwhile.
    std::shared_ptr<const ZQAccessRules> current = accessRules();
    const ZQAccessRules& r = *current;
    if (rulesAllow(r, u"all", false))
        return true;

    auto fullName = [cache](const ZQString& host) {
        ZQString out;
        if (!host.isEmpty())
            cache->resolveFullName(out, host, ZQString());
        return out;
    };
    // The domain of the server side: of its resolved name, else the configured suffix; empty refuses.
    auto serverDomain = [&](const ZQString& host) {
        ZQString resolved = fullName(host);
        if (resolved.isEmpty())
            return ZQString();
        ZQString domain = registrableDomain(resolved);
        return domain.isEmpty() ? r.dnsSuffix : domain;
    };
    auto sameDomain = [&](const ZQString& fromDomain, const ZQString& toHost) {
        ZQString toDomain = serverDomain(toHost);
        return !toDomain.isEmpty() && fromDomain.equalsIgnoreCase(toDomain);
    };

    ZQString localName = fullName(u"127.0.0.1");
    ZQString fromHost = hostOfUrl(qplUrl);
    ZQString toHost = hostOfUrl(zqUrl);
    ZQString fromDomain = registrableDomain(fromHost);

    if (qplUrl.find(u"file://") >= 0 || qplUrl.find(u"rtmp://") >= 0) {
        // A page from disk or another server names no site: judge the client by its own address.
        ZQConnection* connection = client ? client->connection() : nullptr;
        fromHost = fullName(connection ? connection->peerAddressText() : ZQString());
        if (fromHost.isEmpty())
            return false;
        if (toHost.isEmpty())
            toHost = fromHost;
        fromDomain = registrableDomain(fromHost);
        if (fromDomain.isEmpty())
            fromDomain = r.dnsSuffix;
        if (!r.allowList.empty())
            return rulesAllow(r, fromDomain, fromHost.equalsIgnoreCase(localName));
        return sameDomain(fromDomain, toHost);
    }

    if (rulesAllow(r, fromHost, false))
        return true;
    if (toHost.isEmpty())
        toHost = fromHost;
    if (fromDomain.isEmpty()) {
        fromHost = fullName(fromHost);
        if (fromHost.isEmpty())
            return false;
        fromDomain = registrableDomain(fromHost);
        if (fromDomain.isEmpty())
            return false;
    }
    // The resolved page host is judged like any other: by the lists when there are any, else by the
    // same-domain rule. Nothing is admitted by default.
    if (!r.allowList.empty())
        return rulesAllow(r, fromDomain, fromHost.equalsIgnoreCase(localName));
    return sameDomain(fromDomain, toHost);
}

ZQXmlElementPtr ZQVirtualHostEntry::getConfigTree() {
    ZQLockGuard guard(configLock);
    return configTree;
}

ZQResourceLimitsPtr ZQVirtualHostEntry::getLimits() {
    ZQLockGuard guard(configLock);
    return limits;
}

ZQVirtualDirectoryMapPtr ZQVirtualHostEntry::getDirectoryMap() {
    ZQLockGuard guard(configLock);
    return directoryMap;
}

bool ZQVirtualHostEntry::getConfigValue(const ZQClientPtr& client, const std::vector<ZQString>& path, ZQString& out) {
    out = u"";
    ZQString tag;
    ZQString stepName;
    if (!path.empty()) {
        splitTagAndName(path[0], tag, stepName);
        if (tag == u"Application")
            return virtualHost ? virtualHost->getAppConfigValue(client, path, out) : false;
    }
    if (!client || client->adminLevel.load() != 1)
        throw ZQInvalidAdminPriv();
    ZQLockGuard guard(configLock);
    if (!configTree)
        return false;
    ZQXmlElementPtr element = configTree;
    for (const ZQString& step : path) {
        splitTagAndName(step, tag, stepName);
        if (tag == u"Password")
            return false;
        element = element->findChild(tag, stepName, false);
        if (!element)
            return false;
    }
    if (element->getChildren().empty()) {
        out = element->getText();
        return true;
    }
    ZQXmlElementPtr copy(element->clone());
    stripPasswords(*copy);
    out = copy->toString();
    return true;
}

bool ZQVirtualHostEntry::setConfigValue(const ZQClientPtr& client, const std::vector<ZQString>& path,
                                        const ZQString& value) {
    ZQString tag;
    ZQString stepName;
    if (!path.empty()) {
        splitTagAndName(path[0], tag, stepName);
        if (tag == u"Application")
            return virtualHost ? virtualHost->setAppConfigValue(client, path, value) : false;
    }
    if (!client || client->adminLevel.load() != 1)
        throw ZQInvalidAdminPriv();
    // Passwords change only through the administrator commands, which hash them.
    for (const ZQString& step : path) {
        splitTagAndName(step, tag, stepName);
        if (tag == u"Password")
            return false;
    }
    ZQXmlElementPtr parsed = ZQXmlElement::parse(value);
    if (parsed && holdsPasswordElement(*parsed))
        return false;
    ZQLockGuard guard(configLock);
    if (!configTree)
        return false;
    if (!setXmlPathValue(configTree, path, value))
        return false;
    return configTree->saveToFile(configPath);
}

void ZQVirtualHostEntry::onConfigChanged(void* argument) {
    auto* entry = static_cast<ZQVirtualHostEntry*>(argument);
    if (!entry)
        return;
    ZQLockGuard guard(entry->configLock);
    if (!entry->configTree || !entry->limits)
        return;
    ZQXmlElementPtr element = entry->configTree->findChild(ZQString(u"ResourceLimits"));
    entry->limits->setMaxConnections(readLimit(element, u"MaxConnections"));
    entry->limits->setMaxAppInstances(readLimit(element, u"MaxAppInstances"));
    entry->limits->setMaxStreams(readLimit(element, u"MaxStreams"));
    entry->limits->setMaxSharedObjects(readLimit(element, u"MaxSharedObjects"));
}

int ZQVirtualHostEntry::collectIdleApplications() {
    return virtualHost ? virtualHost->collectIdleApplications() : 0;
}
