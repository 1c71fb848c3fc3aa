#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/ZQRefObject.h"
#include "net/ZQMsgBuffer.h"

// One stored message. Read from a file, the offset is where the message's body starts; in the recording
// segment it is where the message's tag will start once written.
struct ZQMessageEntry {
    ZQMsgPtr message{nullptr};
    uint32_t offset = 0;
};

using ZQMessageEntryList = std::vector<ZQMessageEntry>;

// A run of messages: collected while recording until a run is written, or read from the file and shared
// read-only by every player through the segment cache.
class ZQMessageSegment : public ZQRefObject {
public:
    ZQMessageSegment() = default;
    // Takes the list; a list whose timestamps go back anywhere is sorted at once.
    explicit ZQMessageSegment(ZQMessageEntryList entries);

    const ZQMessageEntryList& entries() const { return m_entries; }
    uint32_t count() const { return uint32_t(m_entries.size()); }
    uint32_t totalBytes() const { return m_totalBytes; }
    bool isUnsorted() const { return m_unsorted != 0; }
    uint32_t lastUse() const { return m_lastUse; }
    void setLastUse(uint32_t tick) { m_lastUse = tick; }

    // Appends an entry; one older than the entry before it marks the segment unsorted.
    void add(const ZQMessageEntry& entry);
    // A list with the same entries (messages shared, not cloned).
    ZQMessageEntryList copy() const;
    // Removes the first n entries (all of them when n reaches the count).
    void dropFirst(uint32_t n);
    // When unsorted: orders the entries by timestamp (equal timestamps keep their order) and renumbers their
    // offsets as consecutive tags from firstOffset.
    void sortByTime(uint32_t firstOffset);

private:
    ZQMessageEntryList m_entries;
    uint32_t m_totalBytes = 0;
    uint8_t m_unsorted = 0;
    uint32_t m_lastUse = 0;
};

using ZQMessageSegmentPtr = ZQRefPtr<ZQMessageSegment>;
