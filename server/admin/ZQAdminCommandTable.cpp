#include "server/admin/ZQAdminCommandTable.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQMessageCatalog.h"
#include "foundation/ZQTime.h"
#include "foundation/ZQWideChar.h"

#include <mutex>

namespace {

constexpr uint32_t kCategoryAdmin = 267;

ZQAmfValue stringValue(const char* text) {
    ZQAmfValue v;
    v.setString(text);
    return v;
}

ZQMBString messageText(uint32_t id) {
    return ZQMessageCatalog::instance()->text(id).toUtf8();
}

void reportInsufficientPrivileges(const char* name) {
    ZQLogger::instance()->report(ZQErrorMessage(kCategoryAdmin, ZQ_MSG_INSUFFICIENT_ADMIN_PRIVILEGES, name));
}

void makePrivilegeError(ZQAmfValue& reply, const char* name) {
    reply = ZQAmfValue();
    ZQAmfObject* status = makeAdminStatus(reply, true, ZQ_MSG_NETCONNECTION_CALL_SUCCESS, nullptr);
    setAdminError(name, ZQ_MSG_NETCONNECTION_ADMIN_COMMANDFAILED, ZQ_MSG_INSUFFICIENT_ADMIN_PRIVILEGES, status);
}

} // namespace

ZQAmfObject* makeAdminStatus(ZQAmfValue& out, bool success, uint32_t codeId, ZQAmfObject* object) {
    ZQRefPtr<ZQAmfObject> status(object ? object : new ZQAmfObject);
    status->setAt(0, "level", stringValue(success ? "status" : "error"));
    status->setAt(1, "code", stringValue(messageText(codeId).c_str()));
    status->setAt(2, "timestamp", ZQAmfValue(ZQTime::now()));
    out.setObject(status.get(), ZQAmfValue::Object);
    return status.get();
}

ZQAmfObject* addAdminData(ZQAmfObject* status, uint16_t type, ZQAmfObject* object) {
    ZQRefPtr<ZQAmfObject> data(object ? object : new ZQAmfObject);
    status->append("data", ZQAmfValue(data.get(), type));
    return data.get();
}

void setAdminError(const char* insert, uint32_t codeId, uint32_t descriptionId, ZQAmfObject* status) {
    status->setAt(0, "level", stringValue("error"));
    status->setAt(1, "code", stringValue(messageText(codeId).c_str()));
    addAdminDescription(status, insert, descriptionId);
}

void addAdminDescription(ZQAmfObject* status, const char* insert, uint32_t descriptionId) {
    ZQString text = ZQMessageCatalog::instance()->format1(descriptionId, ZQString(insert ? insert : ""));
    status->append("description", stringValue(text.toUtf8().c_str()));
}

bool ZQAdminCommandTable::IgnoreCase::operator()(const ZQMBString& a, const ZQMBString& b) const {
    return zqStricmp(a.c_str(), b.c_str()) < 0;
}

void ZQAdminCommandTable::registerCommand(const ZQMBString& name, void* owner, ZQAdminHandler handler, uint32_t flag) {
    std::unique_lock guard(commandsLock);
    if (!handler) {
        commands.erase(name);
        return;
    }
    ZQAdminCommand& entry = commands[name];
    entry.handler = handler;
    entry.owner = owner;
    entry.flag = flag;
}

bool ZQAdminCommandTable::isRegistered(const ZQMBString& name) {
    std::shared_lock guard(commandsLock);
    return commands.count(name) != 0;
}

size_t ZQAdminCommandTable::size() {
    std::shared_lock guard(commandsLock);
    return commands.size();
}

void ZQAdminCommandTable::reply(const ZQClientPtr& client, const ZQMsgPtr& message, const ZQAmfValue& transactionId,
                                const ZQAmfValue& status) {
    ZQAmfCommand answer;
    answer.setResult();
    answer.setTransactionId(transactionId);
    answer.commandObject.setNull();
    answer.addArg(status);
    ZQMsgPtr out = answer.toMessage();
    if (out)
        client->sendMessage(out, int32_t(message->streamId()), int64_t(message->timestamp()), 0);
}

void ZQAdminCommandTable::dispatch(const ZQClientPtr& client, const ZQMsgPtr& message) {
    if (!client || !message || message->type() != ZQMsgCommand)
        return;
    ZQAmfCommand command(message);
    const char* name = command.name.getString();
    if (!name)
        name = "";

    ZQAdminCommand entry;
    bool registered = false;
    {
        std::shared_lock guard(commandsLock);
        auto found = commands.find(ZQMBString(name));
        if (found != commands.end()) {
            entry = found->second;
            registered = true;
        }
    }

    int32_t level = client->adminLevel.load();
    if (registered) {
        if (command.transactionId.toInt() == 0)
            return;
        ZQAmfValue result;
        // Only verified administrators (levels 1 and 2) reach any command.
        if ((entry.flag == kServerAdminOnly && level != 1) || (level != 1 && level != 2)) {
            reportInsufficientPrivileges(name);
            makePrivilegeError(result, name);
        } else {
            try {
                entry.handler(entry.owner, client, &command, &result);
            } catch (const ZQInvalidAdminPriv&) {
                reportInsufficientPrivileges(name);
                makePrivilegeError(result, name);
            } catch (...) {
                // The reply stays as the handler left it.
            }
        }
        reply(client, message, command.transactionId, result);
        return;
    }

    ZQAdminInstance* instance = adminInstance.load();
    if (!instance)
        return;
    if (command.code == ZQAmfCommand::kPlay) {
        const ZQAmfValue& stream = command.arg(0);
        const char* streamName = stream.type() == ZQAmfValue::String ? stream.getString() : nullptr;
        bool systemLog =
            streamName && (zqStricmp(streamName, "logs/system") == 0 || zqStricmp(streamName, "logs/access") == 0);
        if (systemLog && !client->internal && level != 1) {
            reportInsufficientPrivileges(name);
            ZQString text = ZQMessageCatalog::instance()->format1(ZQ_MSG_INSUFFICIENT_ADMIN_PRIVILEGES, ZQString(name));
            client->sendError(int32_t(message->streamId()), double(command.transactionId.toInt()), text,
                              "NetStream.Failed", nullptr, -1);
            return;
        }
    }
    if (command.code == ZQAmfCommand::kOther) {
        ZQAmfValue result;
        ZQAmfObject* status = makeAdminStatus(result, false, ZQ_MSG_NETCONNECTION_ADMIN_COMMANDFAILED, nullptr);
        setAdminError(name, ZQ_MSG_NETCONNECTION_ADMIN_COMMANDFAILED, ZQ_MSG_INVALID_ADMIN_COMMAND, status);
        reply(client, message, command.transactionId, result);
        return;
    }
    if (level != 1 && level != 2 && !client->internal)
        return;
    instance->onMessage(client, message);
}
