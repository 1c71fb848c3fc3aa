#include "server/admin/ZQAdminServerCommands.h"

#include "ZQMessageIds.h"
#include "foundation/ZQException.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQPasswordHash.h"
#include "server/ZQAdaptor.h"
#include "server/ZQAdaptorVirtualHosts.h"
#include "server/ZQServer.h"
#include "server/ZQVirtualHostEntry.h"
#include "server/ZQVirtualHostList.h"
#include "server/admin/ZQAdminAppCommands.h"
#include "server/admin/ZQAdminStatsCommands.h"

namespace {

ZQMBString utf8(const ZQString& text) {
    return text.toUtf8();
}

ZQAmfObject* successStatus(ZQAmfValue* reply) {
    return makeAdminStatus(*reply, true, ZQ_MSG_NETCONNECTION_CALL_SUCCESS, nullptr);
}

void fail(ZQAmfObject* status, const ZQString& insert, uint32_t codeId, uint32_t descriptionId) {
    setAdminError(utf8(insert).c_str(), codeId, descriptionId, status);
}

void badParameters(ZQAmfObject* status, const ZQAmfCommand* command, uint32_t codeId) {
    setAdminError(adminCommandName(command), codeId, ZQ_MSG_INVALID_PARAMETERS_METHOD, status);
}

ZQAdminServerControl* controlOf(void* owner) {
    return static_cast<ZQAdminServerControl*>(owner);
}

bool isServerAdmin(const ZQClientPtr& client) {
    return client && client->adminLevel.load() == 1;
}

// Splits a scope text "adaptor/host" or "host" (the own adaptor then).
void splitScope(const ZQString& text, const ZQString& ownAdaptor, ZQString& adaptor, ZQString& host) {
    int slash = text.find(u'/');
    if (slash >= 0) {
        adaptor = text.substring(0, slash);
        host = text.substring(slash + 1);
    } else {
        adaptor = ownAdaptor;
        host = text;
    }
}

enum class ScopeResult { kResolved, kFailed };

// The user list an administrator command addresses. Without a scope argument it is the caller's own;
// "server" is the server-level list; anything else must name a known adaptor and host, which a
// virtual-host administrator may do only for its own host. Throws ZQInvalidAdminPriv.
ScopeResult resolveAdminScope(ZQAdminServerControl* control, const ZQClientPtr& client, const ZQAmfCommand* command,
                              size_t index, ZQString& adaptor, ZQString& host) {
    ZQString ownAdaptor;
    ZQString ownHost;
    bool own = control->ownScope(client, ownAdaptor, ownHost);
    if (adminArgCount(command) <= index) {
        if (!own)
            return ScopeResult::kFailed;
        adaptor = ownAdaptor;
        host = ownHost;
        return ScopeResult::kResolved;
    }
    ZQString text = adminStringArg(command, index);
    if (text.equalsIgnoreCase(u"server")) {
        // The server-level list is another scope for a virtual-host administrator.
        if (!isServerAdmin(client))
            throw ZQInvalidAdminPriv();
        adaptor.clear();
        host.clear();
        return ScopeResult::kResolved;
    }
    splitScope(text, ownAdaptor, adaptor, host);
    bool differs = !own || !adaptor.equalsIgnoreCase(ownAdaptor) || !host.equalsIgnoreCase(ownHost);
    if (differs && !isServerAdmin(client))
        throw ZQInvalidAdminPriv();
    if (adaptor.isEmpty() || host.isEmpty() || !control->hasAdaptor(adaptor))
        return ScopeResult::kFailed;
    std::shared_ptr<ZQVirtualHostControl> hosts = control->virtualHosts(adaptor);
    ZQString folderName;
    if (!hosts || !hosts->findVirtualHost(host, folderName) || folderName.isEmpty())
        return ScopeResult::kFailed;
    // An alias selects the host, but the administration server looks lists up by folder name.
    host = folderName;
    return ScopeResult::kResolved;
}

// The arguments the administrator commands look at must all be strings.
bool argumentsAreStrings(const ZQAmfCommand* command, size_t needed, size_t lookedAt) {
    size_t n = adminArgCount(command);
    if (n < needed)
        return false;
    for (size_t i = 0; i < n && i < lookedAt; ++i) {
        if (!adminArgIsString(command, i))
            return false;
    }
    return true;
}

// The UserList of a scope, created on the way when create is set.
ZQXmlElementPtr userList(const ZQXmlElementPtr& root, const ZQString& adaptor, const ZQString& host, bool create) {
    if (!root)
        return ZQXmlElementPtr();
    ZQXmlElementPtr admin = root->findChild(u"Admin", ZQString(), create);
    if (!admin)
        return ZQXmlElementPtr();
    ZQXmlElementPtr parent;
    if (adaptor.isEmpty() && host.isEmpty()) {
        parent = admin->findChild(u"Server", ZQString(), create);
    } else {
        if (adaptor.isEmpty() || host.isEmpty())
            return ZQXmlElementPtr();
        ZQXmlElementPtr adaptorElement = admin->findChild(u"Adaptor", adaptor, create);
        if (!adaptorElement)
            return ZQXmlElementPtr();
        parent = adaptorElement->findChild(u"VirtualHost", host, create);
    }
    if (!parent)
        return ZQXmlElementPtr();
    return parent->findChild(u"UserList", ZQString(), create);
}

ZQXmlElementPtr findUser(const ZQXmlElementPtr& list, const ZQString& user) {
    if (!list || user.isEmpty())
        return ZQXmlElementPtr();
    return list->findChild(u"User", user, false);
}

// A user name is written into Server.xml as an attribute: control characters would make the file
// unreadable at the next start.
bool usableUserName(const ZQString& user) {
    if (user.isEmpty())
        return false;
    for (int i = 0; i < user.length(); ++i)
        if (user.charAt(i) < 0x20 || user.charAt(i) == 0x7f)
            return false;
    return true;
}

// --- Handlers.

void pingCommand(void*, const ZQClientPtr&, ZQAmfCommand*, ZQAmfValue* reply) {
    successStatus(reply);
}

void gcCommand(void* owner, const ZQClientPtr&, ZQAmfCommand*, ZQAmfValue* reply) {
    successStatus(reply);
    controlOf(owner)->requestCollection();
}

void getMsgCacheStatsCommand(void* owner, const ZQClientPtr&, ZQAmfCommand*, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    ZQAmfValue stats;
    msgCacheStatsObject(controlOf(owner), stats);
    status->append("data", stats);
}

void stopServerCommand(void* owner, const ZQClientPtr&, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    ZQString mode = adminArgIsString(command, 0) ? adminStringArg(command, 0) : ZQString();
    if (mode.equalsIgnoreCase(u"abort")) {
        controlOf(owner)->abort();
        return;
    }
    if (mode.isEmpty() || mode.equalsIgnoreCase(u"normal")) {
        if (!controlOf(owner)->requestStop())
            setAdminError(nullptr, ZQ_MSG_NETCONNECTION_CALL_FAILED, ZQ_MSG_SERVER_SHUTDOWN_FAILED, status);
        return;
    }
    badParameters(status, command, ZQ_MSG_NETCONNECTION_CALL_BADVALUE);
}

// Edits an administrator record in the scope the command names from argument scopeArg on (the link's own by
// default), under the edit lock, and saves the file; any step that fails reports failId with the user's name.
// With ownRecordOnly, only a server administrator may edit another administrator's record.
template <class Edit>
void editAdminRecord(void* owner, const ZQClientPtr& client, const ZQAmfCommand* command, size_t scopeArg,
                     ZQAmfObject* status, const ZQString& user, uint32_t failId, bool ownRecordOnly, Edit edit) {
    ZQAdminServerControl* control = controlOf(owner);
    ZQString adaptor;
    ZQString host;
    bool done = false;
    if (resolveAdminScope(control, client, command, scopeArg, adaptor, host) == ScopeResult::kResolved) {
        if (ownRecordOnly) {
            ZQString own = client && client->userName ? ZQString(client->userName->c_str()) : ZQString();
            if (!isServerAdmin(client) && (own.isEmpty() || !user.equals(own)))
                throw ZQInvalidAdminPriv();
        }
        ZQLockGuard guard(control->editLock());
        done = edit(control->configRoot(), adaptor, host) && control->saveConfig();
    }
    if (!done)
        fail(status, user, ZQ_MSG_NETCONNECTION_ADMIN_COMMANDFAILED, failId);
}

void addAdminCommand(void* owner, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    ZQString user = adminStringArg(command, 0);
    ZQString password = adminStringArg(command, 1);
    // A record with an empty name or password could never log in; refuse it instead of reporting success.
    if (!argumentsAreStrings(command, 2, 3) || !usableUserName(user) || password.isEmpty()) {
        badParameters(status, command, ZQ_MSG_NETCONNECTION_ADMIN_COMMANDFAILED);
        return;
    }
    editAdminRecord(owner, client, command, 2, status, user, ZQ_MSG_FAILED_CREATE_ADMINISTRATOR, false,
                    [&](const ZQXmlElementPtr& root, const ZQString& adaptor, const ZQString& host) {
                        return addAdminUser(root, adaptor, host, user, password);
                    });
}

void removeAdminCommand(void* owner, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    if (!argumentsAreStrings(command, 1, 2)) {
        badParameters(status, command, ZQ_MSG_NETCONNECTION_ADMIN_COMMANDFAILED);
        return;
    }
    ZQString user = adminStringArg(command, 0);
    editAdminRecord(owner, client, command, 1, status, user, ZQ_MSG_FAILED_REMOVE_ADMINISTRATOR, false,
                    [&](const ZQXmlElementPtr& root, const ZQString& adaptor, const ZQString& host) {
                        return removeAdminUser(root, adaptor, host, user);
                    });
}

void changePswdCommand(void* owner, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    ZQString user = adminStringArg(command, 0);
    ZQString password = adminStringArg(command, 1);
    if (!argumentsAreStrings(command, 2, 3) || user.isEmpty() || password.isEmpty()) {
        badParameters(status, command, ZQ_MSG_NETCONNECTION_ADMIN_COMMANDFAILED);
        return;
    }
    // Every administrator may change its own password; only server administrators another's.
    editAdminRecord(owner, client, command, 2, status, user, ZQ_MSG_FAILED_CHANGE_PASSWORD, true,
                    [&](const ZQXmlElementPtr& root, const ZQString& adaptor, const ZQString& host) {
                        return changeAdminPassword(root, adaptor, host, user, password);
                    });
}

// The adaptor and host of "stopVHost" and "restartVHost"; false for bad arguments (reply made).
// Throws ZQInvalidAdminPriv for another host without server-administrator level.
bool virtualHostTarget(ZQAdminServerControl* control, const ZQClientPtr& client, const ZQAmfCommand* command,
                       ZQAmfObject* status, ZQString& adaptor, ZQString& host) {
    if (adminArgCount(command) >= 1 && !adminArgIsString(command, 0)) {
        badParameters(status, command, ZQ_MSG_NETCONNECTION_ADMIN_COMMANDFAILED);
        return false;
    }
    ZQString ownAdaptor;
    ZQString ownHost;
    bool own = control->ownScope(client, ownAdaptor, ownHost);
    if (adminArgCount(command) == 0) {
        adaptor = ownAdaptor;
        host = ownHost;
        return true;
    }
    splitScope(adminStringArg(command, 0), ownAdaptor, adaptor, host);
    bool differs = !own || !adaptor.equalsIgnoreCase(ownAdaptor) || !host.equalsIgnoreCase(ownHost);
    if (differs && !isServerAdmin(client))
        throw ZQInvalidAdminPriv();
    if (!differs)
        adaptor = ownAdaptor;
    return true;
}

// Stops or restarts the host a command names (its link's own by default), reporting failId when it cannot.
void controlVirtualHost(void* owner, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply,
                        bool (ZQVirtualHostControl::*action)(const ZQString&), uint32_t failId) {
    ZQAmfObject* status = successStatus(reply);
    ZQAdminServerControl* control = controlOf(owner);
    ZQString adaptor;
    ZQString host;
    if (!virtualHostTarget(control, client, command, status, adaptor, host))
        return;
    std::shared_ptr<ZQVirtualHostControl> hosts = adaptor.isEmpty() ? nullptr : control->virtualHosts(adaptor);
    if (!hosts || host.isEmpty() || !((*hosts).*action)(host))
        fail(status, host, ZQ_MSG_NETCONNECTION_ADMIN_COMMANDFAILED, failId);
}

void stopVHostCommand(void* owner, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply) {
    controlVirtualHost(owner, client, command, reply, &ZQVirtualHostControl::stopVirtualHost,
                       ZQ_MSG_FAILED_STOP_VIRTUAL_HOST);
}

void restartVHostCommand(void* owner, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply) {
    controlVirtualHost(owner, client, command, reply, &ZQVirtualHostControl::restartVirtualHost,
                       ZQ_MSG_FAILED_RESTART_VIRTUAL_HOST);
}

void startVHostCommand(void* owner, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply) {
    ZQAmfObject* status = successStatus(reply);
    if (adminArgCount(command) >= 1 && !adminArgIsString(command, 0)) {
        badParameters(status, command, ZQ_MSG_NETCONNECTION_ADMIN_COMMANDFAILED);
        return;
    }
    ZQAdminServerControl* control = controlOf(owner);
    ZQString name = adminStringArg(command, 0);
    ZQString ownAdaptor;
    ZQString ownHost;
    control->ownScope(client, ownAdaptor, ownHost);
    ZQString adaptor = ownAdaptor;
    bool otherAdaptor = false;
    int slash = name.find(u'/');
    if (slash >= 0) {
        ZQString adaptorPart = name.substring(0, slash);
        if (!adaptorPart.equalsIgnoreCase(ownAdaptor)) {
            adaptor = adaptorPart;
            otherAdaptor = true;
        }
        name = name.substring(slash + 1);
    }
    bool done = false;
    ZQString checked;
    // The caller's own host index means nothing in another adaptor's list, and a new host's name
    // becomes a folder below the adaptor's.
    bool nameUsable = name.isEmpty() ? !otherAdaptor : joinNamePath(u"/", name, checked, ZQNameKind::kFolder);
    if (nameUsable && !adaptor.isEmpty() && control->hasAdaptor(adaptor)) {
        std::shared_ptr<ZQVirtualHostControl> hosts = control->virtualHosts(adaptor);
        done = hosts && hosts->startVirtualHost(client, name);
    }
    if (!done)
        fail(status, name, ZQ_MSG_NETCONNECTION_ADMIN_COMMANDFAILED, ZQ_MSG_FAILED_START_VIRTUAL_HOST);
}

const ZQAdminCommandSpec kServerCommands[] = {
    {"ping", &pingCommand, 0},
    {"stopServer", &stopServerCommand, 1},
    {"gc", &gcCommand, 1},
    {"getMsgCacheStats", &getMsgCacheStatsCommand, 1},
    {"stopVHost", &stopVHostCommand, 0},
    {"restartVHost", &restartVHostCommand, 0},
    {"startVHost", &startVHostCommand, 1},
    {"addAdmin", &addAdminCommand, 1},
    {"removeAdmin", &removeAdminCommand, 1},
    {"changePswd", &changePswdCommand, 0},
};

// --- The control over the running server.

// The virtual-host commands over an adaptor's host list.
class ListControl : public ZQVirtualHostControl {
public:
    ListControl(ZQAdaptor* adaptor, ZQVirtualHostList& list) : adaptor(adaptor), list(list) {}

    bool findVirtualHost(const ZQString& name, ZQString& folderName) override {
        ZQVirtualHostEntry* entry = list.getEntry(list.indexOf(name));
        if (!entry)
            return false;
        folderName = entry->getName();
        return true;
    }
    bool stopVirtualHost(const ZQString& name) override { return list.stopVirtualHost(name); }
    bool restartVirtualHost(const ZQString& name) override {
        ZQVirtualHostEntry* entry = list.getEntry(list.indexOf(name));
        return entry && entry->restart();
    }
    bool startVirtualHost(const ZQClientPtr& client, const ZQString& name) override {
        int32_t index = name.isEmpty() ? int32_t(client ? (client->hostSlot & 0xFFFF) : 0) : list.indexOf(name);
        if (ZQVirtualHostEntry* entry = list.getEntry(index))
            return entry->isRunning() || entry->restart();
        if (name.isEmpty())
            return false;
        // The hosts of an adaptor are the folders of the adaptor's folder, as the first one shows.
        ZQVirtualHostEntry* first = list.getEntry(0);
        ZQString adaptorFolder = first ? parentFolder(first->getFolder()) : ZQString();
        ZQString path;
        if (adaptorFolder.isEmpty() || !joinNamePath(adaptorFolder, name, path, ZQNameKind::kFolder) ||
            !list.addVirtualHost(name, path))
            return false;
        ZQVirtualHostEntry* added = list.getEntry(list.indexOf(name));
        if (!added)
            return false;
        // A host added now missed the registrations of the adaptor's start; it gets them before it
        // serves anyone.
        if (ZQRunningVirtualHost* running = added->runningHost()) {
            if (ZQAdminCommandTable* table = running->adminCommands()) {
                registerServerAdminCommands(*table, serverAdminControl());
                if (adaptor)
                    registerAdaptorAdminCommands(*table, adaptor);
            }
        }
        return added->start();
    }

private:
    static ZQString parentFolder(const ZQString& folder) {
        ZQString path(folder);
        while (path.length() > 1 && path.charAt(path.length() - 1) == u'/')
            path = path.substring(0, path.length() - 1);
        int slash = path.reverseFind(u'/');
        return slash > 0 ? path.substring(0, slash) : ZQString();
    }

    ZQAdaptor* adaptor;
    ZQVirtualHostList& list;
};

class ServerControl : public ZQAdminServerControl {
public:
    ZQXmlElementPtr configRoot() override {
        ZQServer* server = ZQServer::instance();
        return server ? server->getConfigRoot() : ZQXmlElementPtr();
    }
    bool saveConfig() override {
        ZQServer* server = ZQServer::instance();
        return server && server->saveConfig();
    }
    ZQLock& editLock() override {
        ZQServer* server = ZQServer::instance();
        return server ? server->configLock() : lock;
    }
    bool requestStop() override {
        ZQServer* server = ZQServer::instance();
        return server && server->requestStop();
    }
    void abort() override { ZQServer::abort(); }
    void requestCollection() override {
        if (ZQServer* server = ZQServer::instance())
            server->setCollectNow(server->isRunning());
    }
    void messageCacheTotals(uint32_t totals[3]) override {
        if (ZQServer* server = ZQServer::instance())
            server->getMessageCacheTotals(totals);
    }
    bool ownScope(const ZQClientPtr& client, ZQString& adaptor, ZQString& host) override {
        ZQServer* server = ZQServer::instance();
        if (!server || !client)
            return false;
        auto* own = dynamic_cast<ZQAdaptor*>(server->getAdaptor(int32_t(client->hostSlot >> 16)));
        if (!own)
            return false;
        adaptor = own->getName();
        host = own->hosts().hostName(client);
        return !adaptor.isEmpty() && !host.isEmpty();
    }
    bool hasAdaptor(const ZQString& adaptor) override {
        ZQServer* server = ZQServer::instance();
        return server && server->findAdaptor(adaptor) != nullptr;
    }
    std::shared_ptr<ZQVirtualHostControl> virtualHosts(const ZQString& adaptor) override {
        ZQServer* server = ZQServer::instance();
        auto* found = server ? dynamic_cast<ZQAdaptor*>(server->findAdaptor(adaptor)) : nullptr;
        auto* source = found ? dynamic_cast<ZQVirtualHostSource*>(&found->hosts()) : nullptr;
        ZQVirtualHostList* list = source ? source->virtualHostList() : nullptr;
        if (!list)
            return nullptr;
        return std::make_shared<ListControl>(found, *list);
    }

private:
    ZQLock lock;
};

} // namespace

std::shared_ptr<ZQVirtualHostControl> makeVirtualHostControl(ZQVirtualHostList& list, ZQAdaptor* adaptor) {
    return std::make_shared<ListControl>(adaptor, list);
}

ZQAdminServerControl* serverAdminControl() {
    static ServerControl control;
    return &control;
}

void installAdminCommandHandlers() {
    installConfigAdminCommands();
    installAdaptorAdminCommands();
}

const ZQAdminCommandSpec* serverAdminCommands(size_t& count) {
    count = sizeof(kServerCommands) / sizeof(kServerCommands[0]);
    return kServerCommands;
}

void registerServerAdminCommands(ZQAdminCommandTable& table, ZQAdminServerControl* control) {
    for (const ZQAdminCommandSpec& spec : kServerCommands)
        table.registerCommand(spec.name, control, spec.handler, spec.flag);
}

bool addAdminUser(const ZQXmlElementPtr& root, const ZQString& adaptor, const ZQString& host, const ZQString& user,
                  const ZQString& password) {
    if (!usableUserName(user) || password.isEmpty())
        return false;
    ZQXmlElementPtr list = userList(root, adaptor, host, true);
    if (!list || findUser(list, user))
        return false;
    ZQXmlElementPtr record(new ZQXmlElement(u"User"));
    if (!record->setAttribute(u"name", user))
        return false;
    ZQXmlElementPtr passwordElement(new ZQXmlElement(u"Password"));
    if (!ZQPasswordHash::store(*passwordElement, password))
        return false;
    record->addChild(passwordElement.get());
    record->addChild(ZQXmlElementPtr(new ZQXmlElement(u"Allow")).get());
    record->addChild(ZQXmlElementPtr(new ZQXmlElement(u"Deny")).get());
    ZQXmlElementPtr order(new ZQXmlElement(u"Order"));
    order->setText(u"Deny,Allow");
    record->addChild(order.get());
    list->addChild(record.get());
    return true;
}

bool removeAdminUser(const ZQXmlElementPtr& root, const ZQString& adaptor, const ZQString& host, const ZQString& user) {
    ZQXmlElementPtr list = userList(root, adaptor, host, false);
    ZQXmlElementPtr record = findUser(list, user);
    return record && list->removeChild(record.get());
}

bool changeAdminPassword(const ZQXmlElementPtr& root, const ZQString& adaptor, const ZQString& host,
                         const ZQString& user, const ZQString& password) {
    if (password.isEmpty())
        return false;
    ZQXmlElementPtr record = findUser(userList(root, adaptor, host, false), user);
    if (!record)
        return false;
    ZQXmlElementPtr passwordElement = record->findChild(u"Password");
    if (passwordElement)
        return ZQPasswordHash::store(*passwordElement, password);
    ZQXmlElementPtr made(new ZQXmlElement(u"Password"));
    if (!ZQPasswordHash::store(*made, password))
        return false;
    record->addChild(made.get());
    return true;
}

void msgCacheStatsObject(ZQAdminServerControl* control, ZQAmfValue& out) {
    uint32_t totals[3] = {0, 0, 0};
    if (control)
        control->messageCacheTotals(totals);
    ZQRefPtr<ZQAmfObject> stats(new ZQAmfObject);
    auto number = [](uint32_t v) {
        ZQAmfValue value;
        value.setNumber(double(int32_t(v)));
        return value;
    };
    stats->append("allocated", number(totals[0]));
    stats->append("reused", number(totals[2]));
    stats->append("size", number(totals[0] - totals[1]));
    out.setObject(stats.get(), ZQAmfValue::Object);
}

size_t adminArgCount(const ZQAmfCommand* command) {
    return command ? command->args.size() : 0;
}

bool adminArgIsString(const ZQAmfCommand* command, size_t index) {
    return command && index < command->args.size() && command->arg(index).type() == ZQAmfValue::String;
}

ZQString adminStringArg(const ZQAmfCommand* command, size_t index) {
    if (!adminArgIsString(command, index))
        return ZQString();
    const char* text = command->arg(index).getString();
    return ZQString(text ? text : "");
}

const char* adminCommandName(const ZQAmfCommand* command) {
    const char* name = command ? command->name.getString() : nullptr;
    return name ? name : "";
}
