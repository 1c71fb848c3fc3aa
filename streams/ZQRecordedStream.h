#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "net/ZQMsgBuffer.h"
#include "streams/ZQCodecConfigHolder.h"
#include "streams/ZQMessageSegment.h"
#include "streams/ZQRecordedStreamCursor.h"
#include "streams/ZQSeekIndex.h"
#include "streams/ZQStreamFile.h"

// The server's handle on one stored stream: its file and seek index, the segments read from it for playback
// (shared by every player) and, while it is being recorded, the messages not yet written. One object serves
// the recorder and every player of the same file at once; the recorded-stream cache shares it.
class ZQRecordedStream : public ZQRefObject {
public:
    static constexpr uint32_t kRunDurationLimit = 30000;
    static constexpr uint32_t kRunSizeLimit = 0x40000;
    static constexpr uint32_t kKeyFrameLimit = 2000;
    static constexpr uint32_t kKeyFrameDrop = 100;

    ZQRecordedStream();
    // Writes what a recording still holds, then closes the file.
    ~ZQRecordedStream() override;

    // path is the stream's path without extension.
    bool open(const ZQString& path, bool create);
    bool isOpen();
    bool isRecording();

    // Starts a recording: a new file, or appending to the present one. It begins with an empty audio marker.
    bool record(bool append);
    // Adds a copy of a message, stamped relative to the recording's first message; sourceTimestamp -1 takes
    // the message's own. Returns whether the stream is still recording (a failed write stops it).
    bool add(const ZQMsgPtr& message, int64_t sourceTimestamp = -1);
    // Writes everything held and stops recording. False when not recording or when the write failed.
    bool flush();
    uint32_t duration();
    // Messages added since the recording started.
    uint32_t recordedCount();
    // Whether video was written to the file (its header's video flag).
    bool hasVideo();
    // Stops a recording, drops the caches and deletes both files; true when the stream file was deleted.
    bool remove();

    // The newest codec configuration of each kind (ZQCodecConfigHolder::Kind) stored before the message at
    // the given file offset (a cursor's offset): what a player that starts there must be sent first. Null
    // where there is none. The file is scanned for them once, as far as the first request reaches.
    void codecConfigsBefore(uint32_t offset, ZQMsgPtr (&configs)[ZQCodecConfigHolder::kKinds]);

    ZQMsgPtr getKeyFrame(uint32_t timestamp);
    void putKeyFrame(uint32_t timestamp, const ZQMsgPtr& message);

    // Reading. An empty cursor means there is nothing to read.
    ZQRecordedStreamCursorPtr seek(uint32_t timeMs);
    bool next(ZQRecordedStreamCursorPtr& cursor);
    bool previous(ZQRecordedStreamCursorPtr& cursor);
    // The segment that holds range.start, range set to its extent; the caller holds the stream's lock.
    ZQMessageSegmentPtr getSegment(ZQByteRange& range);
    // A snapshot of the messages not yet written; the caller holds the stream's lock.
    ZQMessageSegmentPtr pendingSegment(ZQByteRange& range);
    // Drops about the least recently used fifth of the cached segments.
    void trimCache();

    uint32_t lastUse() const { return m_lastUse.load(std::memory_order_relaxed); }
    void touch();
    ZQLock& lock() { return m_lock; }

    // Figures for the recorded-stream cache and for tests; each takes the lock.
    uint32_t cachedSegments();
    // What the messages not yet written cost in memory: their storage and buffers.
    uint32_t heldBytes();
    uint32_t keyFrameCount();
    uint32_t nextTagOffset();
    uint32_t fileSize();
    ZQString filePath();

private:
    struct RangeLess {
        // Overlapping ranges are equivalent, so a one-byte range finds the cached range that holds it.
        bool operator()(const ZQByteRange& a, const ZQByteRange& b) const { return a.start < b.start && a.end < b.end; }
    };

    bool flushLocked();
    bool removeLocked();
    void writeRun();
    uint32_t durationLocked() const;
    // Reads the tag headers from where the last scan ended up to limit (at most the written size) and keeps
    // the codec configurations among them.
    void scanConfigs(uint32_t limit);
    void forgetConfigs();

    // Where a configuration lies; its body is read again when a player needs it, so that a file of
    // nothing else costs no more than this record per tag.
    struct StoredConfig {
        uint32_t offset; // of the body, as a cursor gives it
        uint32_t length;
        uint8_t kind;
    };
    static constexpr size_t kMaxStoredConfigs = 65536;
    ZQMsgPtr readConfig(const StoredConfig& config) const;

    std::atomic<uint32_t> m_lastUse;
    // Everything below is guarded by m_lock. Lock order: the recorded-stream cache, then this lock; a live
    // stream's lock, then this lock.
    ZQStreamFile m_file;
    std::map<ZQByteRange, ZQMessageSegmentPtr, RangeLess> m_segments;
    std::map<uint32_t, ZQMsgPtr> m_keyFrames;
    std::vector<StoredConfig> m_configs; // in file order
    uint32_t m_configScanEnd = 0;        // a tag boundary; 0 before the first scan
    ZQMessageSegmentPtr m_recording;
    uint32_t m_runDurationLimit = kRunDurationLimit;
    uint32_t m_runSizeLimit = kRunSizeLimit;
    uint32_t m_nextTagOffset = 0;
    uint32_t m_recordedCount = 0;
    uint32_t m_heldBytes = 0; // what the messages of m_recording cost in memory
    uint32_t m_recordBase = 0;
    uint32_t m_firstSourceTimestamp = 0;
    uint8_t m_firstMessagePending = 0;
    uint32_t m_lastOffset = 0;
    ZQString m_basePath;
    ZQLock m_lock;
};

using ZQRecordedStreamPtr = ZQRefPtr<ZQRecordedStream>;
