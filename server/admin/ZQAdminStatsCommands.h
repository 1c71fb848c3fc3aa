#pragma once

#include "net/ZQAmfCommand.h"
#include "net/ZQAmfValue.h"
#include "server/ZQAppInstance.h"
#include "server/ZQApplication.h"
#include "server/ZQClient.h"
#include "server/admin/ZQAdminCommandTable.h"
#include "server/admin/ZQAdminServerCommands.h"

#include <cstddef>
#include <cstdint>

class ZQAdaptor;
class ZQAdminAppHost;
class ZQLiveStream;
class ZQNetStream;

// A command of the running host, given the host it acts on.
using ZQAdminHostImpl = void (*)(ZQAdminAppHost& host, const ZQClientPtr& client, ZQAmfCommand* command,
                                 ZQAmfValue* reply);

// The I/O record of one adaptor, copied without its locks.
struct ZQIOStats {
    uint32_t inputMessages = 0;
    uint32_t sendCompletions = 0;
    uint32_t liveThreads = 0;
    uint32_t busyThreads = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
    uint32_t reads = 0;
    uint32_t writes = 0;
    uint32_t connections = 0;
    uint32_t disconnects = 0;
    uint32_t connected = 0;

    void add(const ZQIOStats& other);
};

void collectIOStats(ZQAdaptor& adaptor, ZQIOStats& out);
// {"msg_in", "msg_out", "bytes_in", "bytes_out", "reads", "writes", "total_connects", "total_disconnects",
// "connected"}.
void ioStatsToObject(const ZQIOStats& stats, ZQAmfValue& out);

// "getServerStats" and "getIOStats" with the adaptor as owner, entered by each adaptor in its hosts.
void registerAdaptorAdminCommands(ZQAdminCommandTable& table, ZQAdaptor* adaptor);
const ZQAdminCommandSpec* adaptorAdminCommands(size_t& count);
// Installs them with ZQAdaptor::setStatsHandlers.
void installAdaptorAdminCommands();

// The instance of the instance commands: a running instance named "application/instance"; "admin" and
// names without an instance part find nothing.
ZQAppInstancePtr findAdminInstance(ZQAdminAppHost& host, const ZQString& name);

void appStatsObject(const ZQAppStats& stats, ZQAmfObject* data);
void instanceStatsObject(const ZQInstanceStats& stats, ZQAmfObject* data);
void userStatsObject(ZQClient& client, ZQAmfObject* data);
void clientQueueStatsObject(ZQClient& client, ZQAmfValue& out);
// {"time_high_water_mark", "queue_size", "total_processed", "queue_high_water_mark", "total_process_time"} of
// the instance's script, all 0 for an instance without one.
void scriptStatsObject(ZQAppInstance& instance, ZQAmfValue& out);
// The stream id of every NetStream slot of the instance in id order (-1 for a deleted one), appended to list.
void instanceStreamIds(ZQAppInstance& instance, ZQAmfObject* list);
void liveStreamStatsObject(ZQLiveStream& stream, ZQAmfObject* data);
// One statistics object per id of ids that names a NetStream of the instance, appended to data.
void appendNetStreamStats(ZQAppInstance& instance, const ZQAmfObject& ids, ZQAmfObject* data);
void appendOneNetStreamStats(ZQNetStream& stream, ZQAmfObject* data);

void adminGetAppStats(ZQAdminAppHost& host, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply);
void adminGetInstanceStats(ZQAdminAppHost& host, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply);
void adminGetUserStats(ZQAdminAppHost& host, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply);
void adminGetScriptStats(ZQAdminAppHost& host, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply);
void adminGetUsers(ZQAdminAppHost& host, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply);
void adminGetNetStreams(ZQAdminAppHost& host, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply);
void adminGetNetStreamStats(ZQAdminAppHost& host, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply);
void adminGetLiveStreams(ZQAdminAppHost& host, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply);
void adminGetLiveStreamStats(ZQAdminAppHost& host, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply);
void adminGetSharedObjects(ZQAdminAppHost& host, const ZQClientPtr& client, ZQAmfCommand* command, ZQAmfValue* reply);
void adminGetSharedObjectStats(ZQAdminAppHost& host, const ZQClientPtr& client, ZQAmfCommand* command,
                               ZQAmfValue* reply);
