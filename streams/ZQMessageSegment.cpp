#include "streams/ZQMessageSegment.h"

#include <algorithm>

namespace {

// A tag is the 11 header bytes, the body and the 4-byte back-pointer.
constexpr uint32_t kTagOverhead = 15;

} // namespace

ZQMessageSegment::ZQMessageSegment(ZQMessageEntryList entries) : m_entries(std::move(entries)) {
    for (size_t i = 0; i < m_entries.size(); ++i) {
        m_totalBytes += m_entries[i].message->length();
        if (i > 0 && m_entries[i].message->timestamp() < m_entries[i - 1].message->timestamp()) {
            m_unsorted = 1;
        }
    }
    if (m_unsorted) {
        sortByTime(m_entries.front().offset);
    }
}

void ZQMessageSegment::add(const ZQMessageEntry& entry) {
    if (!m_entries.empty() && m_entries.back().message->timestamp() > entry.message->timestamp()) {
        m_unsorted = 1;
    }
    if (m_entries.size() == m_entries.capacity()) {
        m_entries.reserve(m_entries.size() + m_entries.size() / 10 + 1);
    }
    m_entries.push_back(entry);
    m_totalBytes += entry.message->length();
}

ZQMessageEntryList ZQMessageSegment::copy() const {
    return m_entries;
}

void ZQMessageSegment::dropFirst(uint32_t n) {
    if (n >= m_entries.size()) {
        m_entries.clear();
        m_totalBytes = 0;
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        m_totalBytes -= m_entries[i].message->length();
    }
    m_entries.erase(m_entries.begin(), m_entries.begin() + n);
}

void ZQMessageSegment::sortByTime(uint32_t firstOffset) {
    if (!m_unsorted) {
        return;
    }
    // Stable, so audio and video of the same instant keep the order in which they arrived.
    std::stable_sort(m_entries.begin(), m_entries.end(), [](const ZQMessageEntry& a, const ZQMessageEntry& b) {
        return a.message->timestamp() < b.message->timestamp();
    });
    uint32_t offset = firstOffset;
    for (ZQMessageEntry& e : m_entries) {
        e.offset = offset;
        offset += e.message->length() + kTagOverhead;
    }
    m_unsorted = 0;
}
