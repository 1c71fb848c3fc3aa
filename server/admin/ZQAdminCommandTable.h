#pragma once

#include "foundation/ZQMBString.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQAmfValue.h"
#include "net/ZQMsgBuffer.h"
#include "server/ZQClient.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>

class ZQAppInstance;
class ZQLogStreamOwner;

// Runs one administration command and writes its reply (a status object) into the value.
using ZQAdminHandler = void (*)(void* owner, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply);

struct ZQAdminCommand {
    ZQAdminHandler handler = nullptr;
    void* owner = nullptr; // the registrar, passed back to the handler
    uint32_t flag = 0;     // 1: server administrators only
};

// The host's "admin" application instance as the dispatch sees it: what is not a registered command
// (the stream and connection commands) is handed to it.
class ZQAdminInstance {
public:
    virtual ~ZQAdminInstance() = default;
    virtual void onMessage(const ZQClientPtr& client, const ZQMsgPtr& message) = 0;
};

// The administration commands of one running virtual host, by name without regard to ASCII case.
class ZQAdminCommandTable {
public:
    static constexpr uint32_t kServerAdminOnly = 1;

    ZQAdminCommandTable();
    ~ZQAdminCommandTable();
    ZQAdminCommandTable(const ZQAdminCommandTable&) = delete;
    ZQAdminCommandTable& operator=(const ZQAdminCommandTable&) = delete;

    // Enters or replaces the entry; a null handler removes the name.
    void registerCommand(const ZQMBString& name, void* owner, ZQAdminHandler handler, uint32_t flag);
    // Runs one invoke of an administrator's connection.
    void dispatch(const ZQClientPtr& client, const ZQMsgPtr& message);

    bool isRegistered(const ZQMBString& name);
    size_t size();

    void setAdminInstance(ZQAdminInstance* instance) { adminInstance = instance; }
    // Also ends the host's log streams' delivery: records that run later find no admin instance.
    void clearAdminInstance();
    ZQAdminInstance* getAdminInstance() const { return adminInstance.load(); }

    // --- Log streams of the admin instance ("logs/system", "logs/access", "logs/application/...").
    // After the admin instance is made: the system, admin and fallback publishers, and "logs/access"
    // when the access log is recorded. False without an admin instance.
    bool createLogStreams();
    // An instance was made: the admin instance becomes this table's; another gets its application log.
    void addApplicationLog(ZQAppInstance* instance);
    // An instance is being unloaded; for the admin instance every publisher of the host goes.
    void removeApplicationLog(ZQAppInstance* instance);
    void postSystemRecord(const ZQString& text, uint16_t level);
    void postApplicationRecord(const ZQString& streamName, const ZQString& logName, const ZQString& text,
                               uint16_t level);
    void postAccessConnect(ZQAppInstance* instance, const ZQClientPtr& client);
    void postAccessDisconnect(ZQAppInstance* instance, const ZQClientPtr& client);

    int32_t logListenerIndex = -1;
    bool recordAccessLog = true;

private:
    struct IgnoreCase {
        bool operator()(const ZQMBString& a, const ZQMBString& b) const;
    };
    void reply(const ZQClientPtr& client, const ZQMsgPtr& message, const ZQAmfValue& transactionId,
               const ZQAmfValue& status);

    // Registration happens while hosts start, but a host may already serve an administrator then, so
    // the map is read under a shared lock.
    std::shared_mutex commandsLock;
    std::map<ZQMBString, ZQAdminCommand, IgnoreCase> commands;
    std::atomic<ZQAdminInstance*> adminInstance{nullptr};
    // Counted: publishers still held by the logger keep it after the table has gone.
    ZQLogStreamOwner* logStreams;
};

// The reply builders every handler uses. A status object holds "level", "code", "timestamp", then
// optionally "description" and "data", in that order.
ZQAmfObject* makeAdminStatus(ZQAmfValue& out, bool success, uint32_t codeId, ZQAmfObject* object);
ZQAmfObject* addAdminData(ZQAmfObject* status, uint16_t type, ZQAmfObject* object);
void setAdminError(const char* insert, uint32_t codeId, uint32_t descriptionId, ZQAmfObject* status);
void addAdminDescription(ZQAmfObject* status, const char* insert, uint32_t descriptionId);
