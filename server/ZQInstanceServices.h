#pragma once

#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQMsgBuffer.h"
#include "server/ZQClient.h"
#include "server/ZQResourceLimits.h"
#include "server/ZQVirtualDirectoryMap.h"

#include <cstdint>
#include <memory>

class ZQAppInstance;

// The services an application instance owns and calls: the script engine, the stream manager and the
// shared-object manager. The stream and shared-object services are built in server/ over the libraries
// below it; the script engine lives in scripting/, above the server. Each installs its maker through a
// factory, so the instance sees only these interfaces; an instance whose factory makes nothing runs
// without the service (no script: connects are accepted at once and client calls are dropped).

// Application events the instance posts to its script.
enum ZQScriptEvent : int {
    kScriptDisconnect = 2,
    kScriptConnect = 5,
    kScriptClientCall = 6,
    kScriptGarbageCollect = 10,
};

// The counters of an instance's script engine, as the statistics commands report them. An instance without
// a script reports them all 0.
struct ZQScriptStats {
    // The sum of the events' processing times, ms.
    float totalProcessTime = 0;
    // The longest processing of one event, ms.
    uint32_t timeHighWaterMark = 0;
    // Events waiting now.
    uint32_t queueSize = 0;
    uint32_t totalProcessed = 0;
    // The longest queue seen after taking an event.
    uint32_t queueHighWaterMark = 0;
};

class ZQScriptService {
public:
    virtual ~ZQScriptService() = default;
    // Runs the main script, then onAppStart; false when there is no main script.
    virtual bool start() = 0;
    // With force the script is shut down; without, it may keep the instance (false).
    virtual bool stop(bool force) = 0;
    // Queues an event; the events of one instance run in order, one at a time.
    virtual bool postEvent(int type, const ZQRefObjectPtr& first, const ZQRefObjectPtr& second) = 0;
    // Called by the statistics commands on an administrator's thread while events run, so the engine keeps
    // these counters where they can be read without its lock.
    virtual void getStats(ZQScriptStats& out) const { out = ZQScriptStats(); }
};

class ZQStreamService {
public:
    virtual ~ZQStreamService() = default;
    // A client has just been accepted (before its connect is answered).
    virtual bool attachClient(const ZQClientPtr& client) = 0;
    // A client has left: its streams go.
    virtual bool removeClient(const ZQClientPtr& client) = 0;
    // The stream commands, and every command on a stream id other than 0; false leaves a stream-0 call
    // to the script.
    virtual bool handleStreamCommand(const ZQClientPtr& client, const ZQMsgPtr& message) = 0;
    // A media or data message on a stream id other than 0: delivered to the live stream that the
    // sender itself publishes on that id; false (dropped) when it publishes nothing there.
    virtual bool deliverPublished(const ZQClientPtr& client, const ZQMsgPtr& message) = 0;
    virtual void collectGarbage() = 0;
    virtual void shutdown() = 0;
};

class ZQSharedObjectService {
public:
    virtual ~ZQSharedObjectService() = default;
    virtual bool handleClientMessage(const ZQRefPtr<ZQAppInstance>& instance, const ZQClientPtr& client,
                                     const ZQMsgPtr& message) = 0;
    virtual bool removeClient(const ZQClientPtr& client) = 0;
    virtual void flushPersistent() = 0;
};

// Makes the services of a new instance; each may return null.
class ZQInstanceServiceFactory {
public:
    virtual ~ZQInstanceServiceFactory() = default;
    virtual std::unique_ptr<ZQScriptService> makeScript(ZQAppInstance* instance, const ZQXmlElementPtr& config) = 0;
    virtual std::unique_ptr<ZQStreamService> makeStreams(ZQAppInstance* instance, const ZQXmlElementPtr& config,
                                                         const ZQVirtualDirectoryMapPtr& directories,
                                                         const ZQString& storageFolder) = 0;
    virtual std::unique_ptr<ZQSharedObjectService> makeSharedObjects(const ZQXmlElementPtr& config,
                                                                     const ZQVirtualDirectoryMapPtr& directories,
                                                                     const ZQString& storageFolder,
                                                                     const ZQString& instanceUri,
                                                                     const ZQResourceLimitsPtr& limits) = 0;
};

// Installed once at start-up (or by a test); null makes instances without services.
void setInstanceServiceFactory(ZQInstanceServiceFactory* factory);
ZQInstanceServiceFactory* getInstanceServiceFactory();
