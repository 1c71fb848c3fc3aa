#pragma once

#include <cstdint>
#include <map>

#include "foundation/ZQLock.h"
#include "foundation/ZQString.h"
#include "streams/ZQRecordedStream.h"

// The server-wide table of open recorded streams by path (without extension, compared exactly), so that
// every player, recorder and query of one stored stream in any instance works on the same object. Under
// memory pressure it trims the streams' segment caches and closes streams nobody has read for an hour.
class ZQRecordedStreamCache {
public:
    static constexpr int32_t kIdleMs = 3600000;

    ZQRecordedStreamCache() = default;
    ~ZQRecordedStreamCache();
    ZQRecordedStreamCache(const ZQRecordedStreamCache&) = delete;
    ZQRecordedStreamCache& operator=(const ZQRecordedStreamCache&) = delete;

    // The one table of the process, open from its first use: every instance that plays or records a stored
    // stream, and the resource monitor that trims it, reach the same object. Never destroyed, since players
    // on other threads may still hold streams it handed out while the process ends.
    static ZQRecordedStreamCache& processCache();

    void open();
    bool close();
    // The open stream of the path, opened on first use; empty while inactive or when it cannot be opened.
    ZQRecordedStreamPtr getOrOpen(const ZQString& path, bool create);
    // Deletes the stream's ".qmr" and ".idx" files; true when the stream file is gone and no index is left.
    bool deleteFiles(const ZQString& path);
    // Trims every stream's segment cache and closes the idle ones (all with force). A stream that is being
    // recorded or is still held by a player or recorder stays, so that no second object ever opens its file.
    void trim(bool force);

    size_t size();

private:
    // Guarded by m_lock, held for each whole operation. Lock order: this lock, then a stream's.
    std::map<ZQString, ZQRecordedStreamPtr> m_streams;
    uint8_t m_active = 0;
    ZQLock m_lock;
};
