#pragma once

#include <cstdint>
#include <vector>

#include "foundation/ZQString.h"
#include "streams/ZQMessageSegment.h"

// An inclusive byte range of a recorded-stream file.
struct ZQByteRange {
    uint32_t start = 0;
    uint32_t end = 0;
};

// The ".idx" file beside a recording: one stream-file offset per second of stream time, and the signature of
// the stream file it was made for, so that an index that no longer matches is noticed and rebuilt. It also
// cuts the file into the byte ranges in which players read and cache it.
class ZQSeekIndex {
public:
    static constexpr uint32_t kInterval = 1000;
    static constexpr uint32_t kGrowBy = 2048;
    static constexpr uint32_t kRangeSplit = 0x20000;
    static constexpr uint32_t kHeaderSize = 12;
    // Every u32 timestamp fits below this many entries, so neither a file nor a recording can ask for more.
    static constexpr uint64_t kMaxEntries = 0xFFFFFFFFull / kInterval + 1;

    ZQSeekIndex() = default;
    ZQSeekIndex(const ZQSeekIndex&) = delete;
    ZQSeekIndex& operator=(const ZQSeekIndex&) = delete;

    // Loads path + ".idx" when it belongs to the stream file in its present state, else rebuilds it from the
    // stream file; false only when the stream file cannot be scanned.
    bool open(const ZQString& path, uint32_t signature, int streamFd, uint32_t dataStart, uint32_t streamSize);

    uint32_t offsetFor(uint32_t timeMs) const;
    bool findRange(uint32_t timeMs, uint32_t& start, uint32_t& end) const;
    bool findRangeByOffset(uint32_t offset, uint32_t& start, uint32_t& end) const;

    // Adds the entries of the first count messages of the segment, just written as tags from oldSize, a range
    // for them, and rewrites the index file. False only when the entries cannot be grown.
    bool append(const ZQMessageSegment& segment, uint32_t count, uint32_t oldSize, uint32_t newSize,
                uint32_t signature);
    // Stamps the index file with the stream file's final signature, when the file holds what memory holds;
    // a stale file is deleted instead, so that the next open rebuilds it.
    void setSignature(uint32_t signature);
    // Drops the entries and deletes the index file.
    void remove();

    const ZQString& path() const { return m_path; }
    uint32_t interval() const { return m_interval; }
    uint32_t count() const { return uint32_t(m_entries.size()); }
    const std::vector<uint32_t>& entries() const { return m_entries; }
    const std::vector<ZQByteRange>& ranges() const { return m_ranges; }
    // Whether the index file on disk holds exactly the entries in memory.
    bool isFileCurrent() const { return m_fileCurrent; }

private:
    bool load(uint32_t signature, uint32_t streamSize);
    bool rebuild(int streamFd, uint32_t streamSize);
    bool writeFile(uint32_t signature);
    void makeRanges(uint32_t streamSize);

    uint32_t m_interval = kInterval;
    std::vector<uint32_t> m_entries;
    ZQString m_path;
    std::vector<ZQByteRange> m_ranges;
    bool m_fileCurrent = false;
};
