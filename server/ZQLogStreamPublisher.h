#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "server/ZQAppInstance.h"
#include "server/ZQClient.h"
#include "server/ZQServerJob.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

class ZQLogStreamPublisher;

// The log streams of one virtual host: its admin instance and the publishers it registered with the
// logger. Its command table owns it, but publishers and their pending jobs keep it alive, so a record
// that runs after the host has gone finds no admin instance and delivers nothing.
class ZQLogStreamOwner : public ZQRefObject {
public:
    ZQLogStreamOwner() = default;
    ~ZQLogStreamOwner() override;

    void setAdminInstance(const ZQAppInstancePtr& instance);
    ZQAppInstancePtr getAdminInstance();

    // The host's streams and publishers; see the command table's operations of the same names.
    bool createLogStreams(bool recordAccessLog);
    void addApplicationLog(const ZQAppInstancePtr& instance);
    void removeApplicationLog(const ZQAppInstancePtr& instance);
    // Unregisters every publisher of this host and forgets the admin instance.
    void removeAll();

    void postSystemRecord(const ZQString& text, uint16_t level);
    void postApplicationRecord(const ZQString& streamName, const ZQString& logName, const ZQString& text,
                               uint16_t level);
    void postAccessRecord(const ZQClientPtr& client, bool connect);

private:
    // Hands one onLog command to the named live stream of the admin instance; false when the stream does
    // not exist (nobody plays it and the server does not publish it).
    bool deliver(const ZQAppInstancePtr& admin, const ZQString& streamName, const ZQAmfValue& info);
    // Makes the stream in the admin instance and publishes it as the server.
    void makeServerStream(const ZQAppInstancePtr& admin, const ZQString& streamName);
    void registerPublisher(const ZQString& logName, const ZQString& streamName);

    ZQLock lock; // guards everything below
    ZQAppInstancePtr adminInstance;
    int32_t systemListener = -1;
    // "rtmp://<adaptor>-<host>/": the log names of this host's instances, routed by the shared fallback.
    ZQString hostPrefix;
    // The publishers registered under instance URIs (and the admin's), by log name.
    std::map<ZQString, ZQRefPtr<ZQLogStreamPublisher>> publishers;
};

using ZQLogStreamOwnerPtr = ZQRefPtr<ZQLogStreamOwner>;

// A log listener that publishes what the logger hands it on one live stream of the admin instance.
// The logger calls it on the reporting thread, so it only queues the record; the record is built and
// delivered on the server's worker pool, one job per publisher at a time, which keeps a log's records in
// order. A stream whose workers fall behind keeps at most kMaxPending records, dropping the oldest.
class ZQLogStreamPublisher : public ZQLogListener {
public:
    static constexpr size_t kMaxPending = 1024;

    // Posts a job as ZQServer::schedule does with delay 0 (-1 refused); replaceable so that a test can
    // hold the jobs back. Null restores the server's pool.
    using JobPoster = int64_t (*)(ZQJobFunction function, uintptr_t argument1, uintptr_t argument2);
    static void setJobPosterForTest(JobPoster poster);

    ZQLogStreamPublisher(const ZQLogStreamOwnerPtr& owner, const ZQString& streamName);

    void onLog(const ZQString& logName, const char16_t* text, uint16_t level) override;

    const ZQString& getStreamName() const { return streamName; }
    size_t pendingCount();
    uint64_t droppedCount();

private:
    // What the worker pool delivers: the log name (empty for a record of every listener), text and level.
    struct ZQLogRecordJob {
        ZQString logName;
        ZQString text;
        uint16_t level;
    };

    static void runJobs(uintptr_t publisher, uintptr_t);
    // Delivers what is pending on the calling thread (the server does not run): application records
    // only, as they must not be lost at shutdown, system records are dropped.
    void deliverNow();
    void deliver(const ZQLogRecordJob& job);

    ZQLogStreamOwnerPtr owner;
    ZQString streamName;
    ZQLock pendingLock; // guards pending, scheduled and dropped; never held while calling out
    std::deque<ZQLogRecordJob> pending;
    bool scheduled = false;
    uint64_t dropped = 0;
};

using ZQLogStreamPublisherPtr = ZQRefPtr<ZQLogStreamPublisher>;
