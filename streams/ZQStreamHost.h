#pragma once

#include <cstdint>

#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "foundation/ZQTimerScheduler.h"
#include "net/ZQMsgBuffer.h"
#include "net/ZQNetConnection.h"

class ZQLiveStream;
class ZQRecordedStreamCache;

// What the streams need of the application instance that owns them: its timers, its stream limit and
// its script. The server's instance implements it.
class ZQStreamHost : public ZQRefObject {
public:
    // The instances of the application "admin" play any stream name unchecked.
    virtual bool isAdminApplication() const { return false; }

    // A timer on the scheduler that serves the instance; the id, or -1 when refused.
    virtual int64_t scheduleTask(const ZQTimerTaskPtr& task, double intervalMs, bool repeat) = 0;
    virtual bool cancelTask(int64_t id) = 0;

    // The virtual host's stream limit: -1 for none.
    virtual int32_t getMaxStreams() { return -1; }
    virtual int32_t getStreamCount() { return 0; }
    virtual void addStream() {}
    virtual void removeStreams(int32_t) {}

    // A status of a live stream that a script stream object listens to.
    virtual void postStreamStatus(ZQLiveStream*, const ZQMsgPtr&) {}
    // True when a recorded stream of that name is stored and can be opened.
    virtual bool hasRecordedStream(const ZQString&) { return false; }
    // The instance's folder of stored streams and the server's table of open recordings; stream names
    // become paths under that folder. An empty folder or a null cache: nothing is recorded or played back.
    virtual ZQString getStreamsFolder() { return ZQString(); }
    // The file path (without extension) that the virtual host's virtual directories give a stream name;
    // empty when none applies, and the name then lives under the streams folder.
    virtual ZQString resolveVirtualDirectory(const ZQString&) { return ZQString(); }
    virtual ZQRecordedStreamCache* getRecordedStreamCache() { return nullptr; }
    // A new outbound connection of the instance back to itself (the adaptor's first listening address and
    // "application/instance"), marked loopback, with its connect started: the streams it asks for arrive in
    // the instance's own live streams. Null when it cannot start.
    virtual ZQNetConnectionPtr openLoopbackConnection() { return ZQNetConnectionPtr(); }

    // Runs call (argument) shortly, before the players' next media is written out; false when the host
    // cannot, and the caller does the work at once. Live streams hand their gathered media to the players
    // this way, one pass over the players for many messages.
    virtual bool postMediaDelivery(void (*call)(uintptr_t argument, uintptr_t), uintptr_t argument) {
        (void)call;
        (void)argument;
        return false;
    }
};

using ZQStreamHostPtr = ZQRefPtr<ZQStreamHost>;
