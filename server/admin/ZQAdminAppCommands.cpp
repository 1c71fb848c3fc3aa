#include "server/admin/ZQAdminAppCommands.h"

#include "ZQMessageIds.h"
#include "foundation/ZQException.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQXmlElement.h"
#include "platform/PlatformFile.h"
#include "server/ZQConfigPasswords.h"
#include "server/ZQServer.h"
#include "server/ZQVirtualHost.h"
#include "server/ZQVirtualHostEntry.h"
#include "server/admin/ZQAdminStatsCommands.h"

#include <array>
#include <utility>

namespace {

ZQAmfObject* successStatus(ZQAmfValue* reply) {
    return makeAdminStatus(*reply, true, ZQ_MSG_NETCONNECTION_CALL_SUCCESS, nullptr);
}

void badParameters(ZQAmfObject* status, const ZQAmfCommand* command) {
    setAdminError(adminCommandName(command), ZQ_MSG_NETCONNECTION_CALL_BADVALUE, ZQ_MSG_INVALID_PARAMETERS_METHOD,
                  status);
}

void fail(ZQAmfObject* status, const ZQString& insert, uint32_t codeId, uint32_t descriptionId) {
    setAdminError(insert.toUtf8().c_str(), codeId, descriptionId, status);
}

ZQAmfValue stringValue(const ZQString& text) {
    ZQAmfValue v;
    v.setString(text.toUtf8().c_str());
    return v;
}

bool argumentsAreStrings(const ZQAmfCommand* command, size_t lookedAt) {
    for (size_t i = 0; i < adminArgCount(command) && i < lookedAt; ++i)
        if (!adminArgIsString(command, i))
            return false;
    return true;
}

bool isServerScope(const ZQAmfCommand* command, size_t index) {
    return adminStringArg(command, index).equals(u"/");
}

// Every step must be a tag the XML writer can hold, so a key can never smuggle markup into a file.
bool stepsUsable(const std::vector<ZQString>& steps) {
    for (const ZQString& step : steps) {
        ZQString tag;
        ZQString name;
        splitTagAndName(step, tag, name);
        if (!ZQXmlElement::isValidName(tag))
            return false;
        for (int i = 0; i < name.length(); ++i)
            if (name.charAt(i) < 0x20 || name.charAt(i) == 0x7f)
                return false;
    }
    return true;
}

// --- getConfig and setConfig.

using ConfigImpl = void (*)(ZQAdminConfigResolver&, const ZQClientPtr&, ZQAmfCommand*, ZQAmfValue*);

void getConfig(ZQAdminConfigResolver& resolver, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    size_t n = adminArgCount(command);
    if (n < 1 || !argumentsAreStrings(command, 2) || (n >= 2 && !isServerScope(command, 1))) {
        badParameters(status, command);
        return;
    }
    std::vector<ZQString> steps = splitConfigKey(adminStringArg(command, 0));
    if (!stepsUsable(steps)) {
        badParameters(status, command);
        return;
    }
    ZQString value;
    if (keyNamesPassword(steps) || !resolver.getConfigValue(client, n >= 2, steps, value))
        value = ZQString();
    // Passwords are never read back, whatever the resolver below let through.
    if (value.length() > 0 && value.charAt(0) == u'<') {
        ZQXmlElementPtr tree = ZQXmlElement::parse(value);
        if (tree && holdsPasswordElement(*tree)) {
            stripPasswords(*tree);
            value = tree->toString();
        }
    }
    status->append("data", stringValue(value));
}

void setConfig(ZQAdminConfigResolver& resolver, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    size_t n = adminArgCount(command);
    if (n < 2 || !argumentsAreStrings(command, 3) || (n >= 3 && !isServerScope(command, 2))) {
        badParameters(status, command);
        return;
    }
    std::vector<ZQString> steps = splitConfigKey(adminStringArg(command, 0));
    ZQString value = adminStringArg(command, 1);
    bool refused = steps.empty() || !stepsUsable(steps) || keyNamesPassword(steps);
    // Passwords are written only hashed, by the commands made for them. The check looks at what the
    // writer will parse, whatever the value starts with.
    ZQXmlElementPtr parsed = ZQXmlElement::parse(value);
    refused = refused || (parsed && holdsPasswordElement(*parsed));
    if (refused || !resolver.setConfigValue(client, n >= 3, steps, value))
        badParameters(status, command);
}

template <ConfigImpl impl> void viaResolver(void* owner, const ZQClientPtr& c, ZQAmfCommand* cmd, ZQAmfValue* r) {
    impl(*static_cast<ZQAdminConfigResolver*>(owner), c, cmd, r);
}

// Reads and writes for the host of one entry, and for the server from there.
class EntryResolver : public ZQAdminConfigResolver {
public:
    explicit EntryResolver(ZQVirtualHostEntry& entry) : entry(entry) {}

    bool getConfigValue(const ZQClientPtr& client, bool serverScope, const std::vector<ZQString>& steps,
                        ZQString& out) override {
        if (!serverScope)
            return entry.getConfigValue(client, steps, out);
        ZQServer* server = ZQServer::instance();
        return server && server->getConfigValue(callerOf(client), steps, out);
    }
    bool setConfigValue(const ZQClientPtr& client, bool serverScope, const std::vector<ZQString>& steps,
                        const ZQString& value) override {
        if (!serverScope) {
            ZQRunningVirtualHost* running = entry.runningHost();
            return running && running->setAppConfigValue(client, steps, value);
        }
        ZQServer* server = ZQServer::instance();
        return server && server->setConfigValue(callerOf(client), steps, value);
    }

private:
    ZQAdminCaller callerOf(const ZQClientPtr& client) {
        ZQAdminCaller caller;
        if (!client)
            return caller;
        caller.adminLevel = uint32_t(client->adminLevel.load());
        if (client->userName)
            caller.userName = ZQString(client->userName->c_str());
        // The caller's own adaptor and host bound what a virtual-host administrator may reach.
        if (!serverAdminControl()->ownScope(client, caller.adaptorName, caller.virtualHostName)) {
            caller.adaptorName = u"";
            caller.virtualHostName = entry.getName();
        }
        return caller;
    }

    ZQVirtualHostEntry& entry;
};

template <ConfigImpl impl> void viaEntry(void* owner, const ZQClientPtr& c, ZQAmfCommand* cmd, ZQAmfValue* r) {
    EntryResolver resolver(*static_cast<ZQVirtualHostEntry*>(owner));
    impl(resolver, c, cmd, r);
}

const ZQAdminCommandSpec kConfigCommands[] = {
    {"getConfig", &viaResolver<&getConfig>, 0},
    {"setConfig", &viaResolver<&setConfig>, 0},
};

// --- Application commands.

bool isAdminApp(const ZQString& name) {
    int slash = name.find(u'/');
    ZQString app = slash >= 0 ? name.substring(0, slash) : name;
    return app.equalsIgnoreCase(u"admin");
}

void addApp(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    ZQString name = adminStringArg(command, 0);
    std::vector<ZQString> dirs = host.appsDirs();
    ZQString path;
    // The name becomes one folder; anything that is not a plain folder name is refused, never the
    // application directory itself.
    if (adminArgCount(command) < 1 || !adminArgIsString(command, 0) || name.find(u'/') >= 0 || name.find(u'\\') >= 0 ||
        name.isEmpty() || dirs.empty() || !joinNamePath(dirs.front(), name, path, ZQNameKind::kFolder)) {
        badParameters(status, command);
        return;
    }
    if (fileExists(path))
        return;
    if (!platformMakeDirectory(path.toUtf8().c_str()))
        fail(status, path, ZQ_MSG_NETCONNECTION_CALL_BADVALUE, ZQ_MSG_UNABLE_CREATE_DIRECTORY);
}

// Removes the folder below parent when it exists; the steps there must be real folders, not links.
bool removeInstanceFolder(const ZQString& appFolder, const char16_t* service, const ZQString& instance) {
    ZQString serviceFolder;
    ZQString target;
    if (!joinPath(appFolder, ZQString(service), serviceFolder) ||
        !joinNamePath(serviceFolder, instance, target, ZQNameKind::kFolder))
        return false;
    PlatformFileStat st;
    if (platformLstat(serviceFolder.toUtf8().c_str(), &st) != 0)
        return true; // nothing stored for any instance
    if (st.isSymlink || !st.isDirectory)
        return false;
    if (platformLstat(target.toUtf8().c_str(), &st) != 0)
        return true;
    if (st.isSymlink)
        return deleteFile(target);
    return removeDirectory(target, true);
}

void removeApp(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    if (adminArgCount(command) < 1 || !adminArgIsString(command, 0)) {
        badParameters(status, command);
        return;
    }
    ZQString text = adminStringArg(command, 0);
    text.trim();
    int slash = text.find(u'/');
    ZQString app = slash >= 0 ? text.substring(0, slash) : text;
    ZQString instance = slash >= 0 ? text.substring(slash + 1) : ZQString();
    ZQString folder;
    ZQString checked;
    bool ok = !app.equalsIgnoreCase(u"admin") && joinNamePath(u"/", app, checked, ZQNameKind::kFolder) &&
              (instance.isEmpty() || joinNamePath(u"/", instance, checked, ZQNameKind::kFolder)) &&
              host.findAppFolder(app, folder) && !folder.isEmpty() && isDirectory(folder);
    // An application directory itself is never removed, whatever a name resolved to.
    for (const ZQString& dir : host.appsDirs()) {
        ZQString a(dir);
        ZQString b(folder);
        toForwardSlashes(a);
        toForwardSlashes(b);
        while (a.length() > 1 && a.charAt(a.length() - 1) == u'/')
            a = a.substring(0, a.length() - 1);
        while (b.length() > 1 && b.charAt(b.length() - 1) == u'/')
            b = b.substring(0, b.length() - 1);
        ok = ok && !a.equals(b);
    }
    if (ok) {
        host.unloadApp(text, true);
        if (instance.isEmpty()) {
            PlatformFileStat st;
            ok = platformLstat(folder.toUtf8().c_str(), &st) == 0 && !st.isSymlink && removeDirectory(folder, true);
        } else {
            ok = removeInstanceFolder(folder, u"streams", instance);
            ok = removeInstanceFolder(folder, u"sharedobjects", instance) && ok;
        }
    }
    if (!ok)
        fail(status, text, ZQ_MSG_NETCONNECTION_CALL_FAILED, ZQ_MSG_FAILED_REMOVE_APPLICATION);
}

void unloadApp(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    ZQString name = adminStringArg(command, 0);
    if (name.isEmpty() || isAdminApp(name) || !host.unloadApp(name, true))
        fail(status, name, ZQ_MSG_NETCONNECTION_CALL_FAILED, ZQ_MSG_FAILED_UNLOAD_APPLICATION);
}

void reloadApp(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    ZQString name = adminStringArg(command, 0);
    if (name.isEmpty() || isAdminApp(name) || !host.reloadApp(name))
        fail(status, name, ZQ_MSG_NETCONNECTION_CALL_FAILED, ZQ_MSG_FAILED_LOAD_APPLICATION);
}

void setAppState(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    if (adminArgCount(command) < 2 || !adminArgIsString(command, 0)) {
        badParameters(status, command);
        return;
    }
    ZQString name = adminStringArg(command, 0);
    const ZQAmfValue& flag = command->arg(1);
    bool offline = flag.type() == ZQAmfValue::Boolean && flag.boolean() != 0;
    if (!host.setAppState(name, offline))
        fail(status, name, ZQ_MSG_NETCONNECTION_CALL_FAILED, ZQ_MSG_SET_APPLICATION_STATE_FAILED);
}

void appendIndexed(ZQAmfObject* list, const ZQString& text) {
    list->append(ZQMBString::fromUnsigned(unsigned(list->count())), stringValue(text));
}

void getApps(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand*, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    ZQAmfObject* data = addAdminData(status, ZQAmfValue::EcmaArray, nullptr);
    for (const ZQString& dir : host.appsDirs()) {
        // A directory that cannot be listed ends the listing.
        if (!isDirectory(dir))
            break;
        for (const std::string& entry : platformListDirectory(dir.toUtf8().c_str())) {
            ZQString name(entry.c_str());
            ZQString path;
            if (name.isEmpty() || name.equalsIgnoreCase(u"admin") || !joinPath(dir, name, path) || !isDirectory(path))
                continue;
            appendIndexed(data, name);
        }
    }
}

class InstanceNames : public ZQAppInstanceVisitor {
public:
    explicit InstanceNames(ZQAmfObject* list) : list(list) {}
    void visit(ZQAppInstancePtr* instance) override {
        if (instance && *instance)
            appendIndexed(list, (*instance)->getFullName());
    }
    ZQAmfObject* list;
};

void getActiveInstances(ZQAdminAppHost& host, const ZQClientPtr&, ZQAmfCommand*, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    ZQRefPtr<ZQAmfObject> collected(new ZQAmfObject);
    InstanceNames names(collected.get());
    for (ZQApplicationPtr& app : host.applications())
        if (app && !app->isAdmin())
            app->forEachInstance(names);
    ZQAmfObject* data = addAdminData(status, ZQAmfValue::EcmaArray, nullptr);
    data->copyFrom(*collected);
}

struct HostCommand {
    const char* name;
    ZQAdminHostImpl impl;
};

// The running host's commands in their registration order.
const HostCommand kHostCommands[] = {
    {"getApps", &getApps},
    {"getActiveInstances", &getActiveInstances},
    {"getAppStats", &adminGetAppStats},
    {"getInstanceStats", &adminGetInstanceStats},
    {"getScriptStats", &adminGetScriptStats},
    {"getUsers", &adminGetUsers},
    {"getUserStats", &adminGetUserStats},
    {"getLiveStreams", &adminGetLiveStreams},
    {"getLiveStreamStats", &adminGetLiveStreamStats},
    {"getNetStreams", &adminGetNetStreams},
    {"getNetStreamStats", &adminGetNetStreamStats},
    {"getSharedObjects", &adminGetSharedObjects},
    {"getSharedObjectStats", &adminGetSharedObjectStats},
    {"reloadApp", &reloadApp},
    {"setAppState", &setAppState},
    {"unloadApp", &unloadApp},
    {"addApp", &addApp},
    {"removeApp", &removeApp},
};

template <size_t I>
void hostCommandViaVirtualHost(void* owner, const ZQClientPtr& c, ZQAmfCommand* cmd, ZQAmfValue* r) {
    ZQVirtualHostAppHost adapter(*static_cast<ZQVirtualHost*>(owner));
    kHostCommands[I].impl(adapter, c, cmd, r);
}

template <size_t I> void hostCommandViaAppHost(void* owner, const ZQClientPtr& c, ZQAmfCommand* cmd, ZQAmfValue* r) {
    kHostCommands[I].impl(*static_cast<ZQAdminAppHost*>(owner), c, cmd, r);
}

template <size_t... I>
void registerAll(ZQAdminCommandTable& table, void* owner, bool virtualHost, std::index_sequence<I...>) {
    (table.registerCommand(kHostCommands[I].name, owner,
                           virtualHost ? &hostCommandViaVirtualHost<I> : &hostCommandViaAppHost<I>, 0),
     ...);
}

constexpr size_t kHostCommandCount = sizeof(kHostCommands) / sizeof(kHostCommands[0]);

template <size_t... I> std::array<ZQAdminCommandSpec, sizeof...(I)> makeHostSpecs(std::index_sequence<I...>) {
    return {{{kHostCommands[I].name, &hostCommandViaAppHost<I>, 0}...}};
}

} // namespace

std::vector<ZQString> splitConfigKey(const ZQString& key) {
    std::vector<ZQString> steps;
    int n = key.length();
    int start = 0;
    for (int i = 0; i <= n; ++i) {
        if (i == n || key.charAt(i) == u'/') {
            if (i > start)
                steps.push_back(key.substring(start, i - start));
            start = i + 1;
        }
    }
    return steps;
}

const ZQAdminCommandSpec* configAdminCommands(size_t& count) {
    count = sizeof(kConfigCommands) / sizeof(kConfigCommands[0]);
    return kConfigCommands;
}

ZQAdminHandler entryGetConfigHandler() {
    return &viaEntry<&getConfig>;
}

ZQAdminHandler entrySetConfigHandler() {
    return &viaEntry<&setConfig>;
}

void installConfigAdminCommands() {
    ZQVirtualHostEntry::setConfigCommandHandlers(entryGetConfigHandler(), entrySetConfigHandler());
}

const ZQAdminCommandSpec* hostAdminCommands(size_t& count) {
    static const std::array<ZQAdminCommandSpec, kHostCommandCount> specs =
        makeHostSpecs(std::make_index_sequence<kHostCommandCount>());
    count = specs.size();
    return specs.data();
}

void registerHostAdminCommands(ZQAdminCommandTable& table, ZQVirtualHost* host) {
    registerAll(table, host, true, std::make_index_sequence<kHostCommandCount>());
}

void registerHostAdminCommands(ZQAdminCommandTable& table, ZQAdminAppHost* host) {
    registerAll(table, host, false, std::make_index_sequence<kHostCommandCount>());
}

std::vector<ZQString> ZQVirtualHostAppHost::appsDirs() {
    return host.getAppsDirs();
}

bool ZQVirtualHostAppHost::findAppFolder(const ZQString& name, ZQString& folder) {
    return host.findAppFolder(name, folder);
}

bool ZQVirtualHostAppHost::unloadApp(const ZQString& path, bool force) {
    return host.unloadApp(path, force);
}

bool ZQVirtualHostAppHost::reloadApp(const ZQString& path) {
    return host.reloadApp(path);
}

bool ZQVirtualHostAppHost::setAppState(const ZQString& path, bool offline) {
    return host.setAppState(path, offline);
}

std::vector<ZQApplicationPtr> ZQVirtualHostAppHost::applications() {
    struct Collect : ZQApplicationVisitor {
        std::vector<ZQApplicationPtr> apps;
        void visit(ZQApplicationPtr* app) override {
            if (app && *app)
                apps.push_back(*app);
        }
    } collect;
    host.forEachApplication(collect);
    return collect.apps;
}

ZQApplicationPtr ZQVirtualHostAppHost::findApplication(const ZQString& path) {
    return host.findApplication(path);
}

ZQAppInstancePtr ZQVirtualHostAppHost::findInstance(const ZQString& fullName) {
    return host.findInstance(fullName);
}
