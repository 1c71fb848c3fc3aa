#include "streams/ZQRecordedStream.h"

#include <algorithm>
#include <vector>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQTime.h"
#include "streams/ZQTagReader.h"

namespace {

constexpr uint8_t kFirstForeignType = 21;

// What a held message costs in memory: its storage and the buffer around it. A log record or a small data
// event costs several times its length, so the run bound counts this as well as the bytes to be written.
uint32_t heldCost(const ZQMsgBuffer& message) {
    return message.capacity() + uint32_t(sizeof(ZQMsgBuffer));
}

} // namespace

ZQRecordedStream::ZQRecordedStream() : m_lastUse(currentTickMs()) {}

ZQRecordedStream::~ZQRecordedStream() {
    ZQLockGuard guard(m_lock);
    // A recording whose last holder lets go without stopping it keeps what it had gathered.
    flushLocked();
    m_segments.clear();
    m_keyFrames.clear();
    m_file.close();
}

void ZQRecordedStream::touch() {
    m_lastUse.store(currentTickMs(), std::memory_order_relaxed);
}

bool ZQRecordedStream::open(const ZQString& path, bool create) {
    ZQLockGuard guard(m_lock);
    m_basePath = path;
    // Segments and frames read before belong to whatever the file was then.
    m_segments.clear();
    m_keyFrames.clear();
    forgetConfigs();
    bool ok = m_file.open(path, create);
    m_nextTagOffset = m_file.size();
    return ok;
}

bool ZQRecordedStream::isOpen() {
    ZQLockGuard guard(m_lock);
    return m_file.descriptor() != -1;
}

uint32_t ZQRecordedStream::heldBytes() {
    ZQLockGuard guard(m_lock);
    return m_recording ? m_heldBytes : 0;
}

uint32_t ZQRecordedStream::recordedCount() {
    ZQLockGuard guard(m_lock);
    return m_recordedCount;
}

bool ZQRecordedStream::hasVideo() {
    ZQLockGuard guard(m_lock);
    // The header is flagged as runs are written; what a recording still holds may be video.
    return m_recording || (m_file.flags() & ZQStreamFile::kFlagVideo) != 0;
}

bool ZQRecordedStream::isRecording() {
    ZQLockGuard guard(m_lock);
    return bool(m_recording);
}

bool ZQRecordedStream::record(bool append) {
    ZQLockGuard guard(m_lock);
    if (m_recording) {
        return true;
    }
    if (!append) {
        removeLocked();
        if (!m_file.open(m_basePath, true)) {
            return false;
        }
        m_recordBase = 0;
    } else {
        if (m_file.descriptor() == -1 && !m_file.open(m_basePath, true)) {
            return false;
        }
        m_recordBase = m_file.lastTimestamp();
    }
    // Tags go where the complete ones end, which an open has already made the end of the file.
    m_nextTagOffset = m_file.size();
    m_recording = new ZQMessageSegment();
    m_heldBytes = 0;
    m_firstMessagePending = 1;
    m_recordedCount = 0;
    m_lastOffset = 0;
    ZQMsgPtr marker = ZQMsgPtr::adopt(newMsgBuffer());
    marker->setType(ZQMsgAudio);
    marker->resize(0);
    marker->setTimestamp(m_recordBase);
    m_recording->add({marker, m_nextTagOffset});
    m_heldBytes += heldCost(*marker);
    m_nextTagOffset += ZQStreamFile::kTagOverhead;
    return true;
}

bool ZQRecordedStream::add(const ZQMsgPtr& message, int64_t sourceTimestamp) {
    ZQLockGuard guard(m_lock);
    if (!m_recording || !message) {
        return false;
    }
    // A tag of such a type could not be told from damage when the file is read again.
    if (message->type() >= kFirstForeignType) {
        return true;
    }
    ZQMsgPtr k = ZQMsgPtr::adopt(cloneMsgBuffer(message.get()));
    if (!k) {
        return true;
    }
    uint32_t t = sourceTimestamp < 0 ? message->timestamp() : uint32_t(sourceTimestamp);
    if (m_firstMessagePending) {
        m_firstSourceTimestamp = t;
        m_firstMessagePending = 0;
    }
    int32_t offset = int32_t(t - m_firstSourceTimestamp);
    m_lastOffset = offset < 0 ? 0 : uint32_t(offset);
    k->setTimestamp(m_recordBase + m_lastOffset);
    ++m_recordedCount;
    uint32_t len = k->length();
    if (uint64_t(m_nextTagOffset) + ZQStreamFile::kTagOverhead + len > UINT32_MAX) {
        // File offsets are 32-bit: the recording ends with what fits.
        flushLocked();
        ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_STORAGE, ZQ_MSG_FAILED_RECORD_NO_SPACE, m_file.path()));
        return false;
    }
    m_recording->add({k, m_nextTagOffset});
    m_heldBytes += heldCost(*k);
    m_nextTagOffset += len + ZQStreamFile::kTagOverhead;
    writeRun();
    return bool(m_recording);
}

void ZQRecordedStream::writeRun() {
    ZQMessageSegment& seg = *m_recording;
    uint32_t count = seg.count();
    if (count < 2) {
        return;
    }
    const ZQMessageEntryList& e = seg.entries();
    // However long the recording, memory holds at most about one run: media costs little more than its
    // bytes and goes by them, small records by what they cost.
    bool sizeDue = seg.totalBytes() >= m_runSizeLimit || m_heldBytes >= 2 * m_runSizeLimit;
    // A slow stream would otherwise sit in memory for as long as it takes to gather a run's bytes.
    bool timeDue =
        int32_t(e.back().message->timestamp() - e.front().message->timestamp()) > int32_t(m_runDurationLimit);
    if (!sizeDue && !timeDue) {
        return;
    }
    seg.sortByTime(m_file.size());
    uint32_t n = count - 1;
    auto span = [&](uint32_t last) { return e[last].message->timestamp() - e[0].message->timestamp(); };
    if (span(n - 1) > m_runDurationLimit) {
        while (n > 1 && span(n - 1) > m_runDurationLimit) {
            --n;
        }
    } else if (span(n - 1) != 0 && seg.totalBytes() >= 2 * m_runSizeLimit) {
        n = (count - 1) / 2 + 1;
    }
    if (m_file.append(seg, n)) {
        for (uint32_t i = 0; i < n; ++i)
            m_heldBytes -= heldCost(*e[i].message);
        seg.dropFirst(n);
    } else {
        m_recording = nullptr;
        m_recordedCount = 0;
        m_lastOffset = 0;
        m_nextTagOffset = m_file.size();
    }
}

bool ZQRecordedStream::flushLocked() {
    if (!m_recording) {
        return false;
    }
    m_recording->sortByTime(m_file.size());
    bool ok = m_file.append(*m_recording, m_recording->count());
    m_recording = nullptr;
    m_recordedCount = 0;
    m_lastOffset = 0;
    m_nextTagOffset = m_file.size();
    return ok;
}

bool ZQRecordedStream::flush() {
    ZQLockGuard guard(m_lock);
    return flushLocked();
}

uint32_t ZQRecordedStream::durationLocked() const {
    if (m_recording && m_recordedCount >= 1) {
        return m_recordBase + m_lastOffset;
    }
    return m_file.lastTimestamp();
}

uint32_t ZQRecordedStream::duration() {
    ZQLockGuard guard(m_lock);
    return durationLocked();
}

bool ZQRecordedStream::removeLocked() {
    flushLocked();
    m_segments.clear();
    // Frames rebuilt from the old file must not be sent for a new one.
    m_keyFrames.clear();
    forgetConfigs();
    bool ok = m_file.remove();
    m_nextTagOffset = 0;
    return ok;
}

bool ZQRecordedStream::remove() {
    ZQLockGuard guard(m_lock);
    return removeLocked();
}

void ZQRecordedStream::forgetConfigs() {
    m_configs.clear();
    m_configScanEnd = 0;
}

void ZQRecordedStream::scanConfigs(uint32_t limit) {
    int fd = m_file.descriptor();
    uint32_t size = m_file.size();
    if (fd == -1) {
        return;
    }
    limit = std::min(limit, size);
    uint64_t pos = std::max(m_configScanEnd, m_file.dataStart());
    // Headers and two body bytes only, through the reader's window: a configuration's body is read again
    // when a player needs it.
    ZQTagReader reader(fd, size);
    while (pos < limit) {
        uint8_t h[ZQStreamFile::kTagHeader + 2];
        if (!reader.read(pos, h, ZQStreamFile::kTagHeader) || h[0] >= kFirstForeignType) {
            break;
        }
        uint32_t len = (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
        uint64_t end = pos + ZQStreamFile::kTagOverhead + len;
        if (end > size) {
            break;
        }
        if ((h[0] == ZQMsgAudio || h[0] == ZQMsgVideo) && len >= 2 && m_configs.size() < kMaxStoredConfigs &&
            reader.read(pos + ZQStreamFile::kTagHeader, h + ZQStreamFile::kTagHeader, 2)) {
            uint8_t kind = ZQCodecConfigHolder::kindOf(h[0], h + ZQStreamFile::kTagHeader, len);
            if (kind != ZQCodecConfigHolder::kNone) {
                m_configs.push_back({uint32_t(pos + ZQStreamFile::kTagHeader), len, kind});
            }
        }
        pos = end;
    }
    m_configScanEnd = uint32_t(pos);
}

ZQMsgPtr ZQRecordedStream::readConfig(const StoredConfig& config) const {
    std::unique_ptr<ZQMessageEntryList> list =
        m_file.readRange(config.offset - ZQStreamFile::kTagHeader, config.offset + config.length + 4);
    if (!list || list->empty() || (*list)[0].offset != config.offset) {
        return ZQMsgPtr(nullptr);
    }
    return (*list)[0].message;
}

void ZQRecordedStream::codecConfigsBefore(uint32_t offset, ZQMsgPtr (&configs)[ZQCodecConfigHolder::kKinds]) {
    ZQLockGuard guard(m_lock);
    for (auto& c : configs) {
        c = nullptr;
    }
    if (offset > m_configScanEnd) {
        scanConfigs(offset);
    }
    const StoredConfig* newest[ZQCodecConfigHolder::kKinds] = {nullptr, nullptr};
    for (const StoredConfig& c : m_configs) {
        if (c.offset >= offset) {
            break;
        }
        newest[c.kind] = &c;
    }
    for (uint8_t kind = 0; kind < ZQCodecConfigHolder::kKinds; ++kind) {
        if (newest[kind]) {
            configs[kind] = readConfig(*newest[kind]);
        }
    }
    if (!m_recording || offset < m_file.size()) {
        return;
    }
    // Not written yet: the messages a recording holds carry the offsets their tags will have, as the
    // cursor that reads them sees them.
    m_recording->sortByTime(m_file.size());
    for (const ZQMessageEntry& e : m_recording->entries()) {
        if (e.offset >= offset) {
            break;
        }
        uint8_t kind = ZQCodecConfigHolder::kindOf(e.message.get());
        if (kind != ZQCodecConfigHolder::kNone) {
            configs[kind] = e.message;
        }
    }
}

ZQMsgPtr ZQRecordedStream::getKeyFrame(uint32_t timestamp) {
    ZQLockGuard guard(m_lock);
    auto it = m_keyFrames.find(timestamp);
    return it == m_keyFrames.end() ? ZQMsgPtr(nullptr) : it->second;
}

void ZQRecordedStream::putKeyFrame(uint32_t timestamp, const ZQMsgPtr& message) {
    ZQLockGuard guard(m_lock);
    if (m_keyFrames.size() > kKeyFrameLimit) {
        auto end = m_keyFrames.begin();
        std::advance(end, kKeyFrameDrop);
        m_keyFrames.erase(m_keyFrames.begin(), end);
    }
    m_keyFrames[timestamp] = message;
}

ZQMessageSegmentPtr ZQRecordedStream::pendingSegment(ZQByteRange& range) {
    if (!m_recording) {
        return nullptr;
    }
    m_recording->sortByTime(m_file.size());
    ZQMessageSegmentPtr snapshot(new ZQMessageSegment(m_recording->copy()));
    // The snapshot ends just before the next tag, so a reader that steps past it lands on the first message
    // added after it was taken.
    range.start = m_file.size();
    range.end = m_nextTagOffset - 1;
    return snapshot;
}

ZQMessageSegmentPtr ZQRecordedStream::getSegment(ZQByteRange& range) {
    uint32_t now = currentTickMs();
    m_lastUse.store(now, std::memory_order_relaxed);
    if (range.start >= m_file.size()) {
        return pendingSegment(range);
    }
    uint32_t offset = range.start;
    auto found = m_segments.find(ZQByteRange{offset, offset});
    if (found != m_segments.end()) {
        found->second->setLastUse(now);
        range = found->first;
        return found->second;
    }
    uint32_t start, end;
    if (!m_file.seekIndex().findRangeByOffset(offset, start, end)) {
        return nullptr;
    }
    // An index range is read in pieces of at most the read cap, always cut the same way from its start, so
    // cached pieces never overlap.
    uint32_t chunk = start;
    while (chunk <= end) {
        uint32_t next = chunk;
        std::unique_ptr<ZQMessageEntryList> list = m_file.readRange(chunk, end + 1, &next);
        if (!list) {
            return nullptr;
        }
        ZQByteRange key{chunk, std::min(next - 1, end)};
        if (offset <= key.end) {
            ZQMessageSegmentPtr seg(new ZQMessageSegment(std::move(*list)));
            seg->setLastUse(now);
            m_segments.emplace(key, seg);
            range = key;
            return seg;
        }
        chunk = key.end + 1;
    }
    return nullptr;
}

ZQRecordedStreamCursorPtr ZQRecordedStream::seek(uint32_t timeMs) {
    ZQLockGuard guard(m_lock);
    if (m_file.descriptor() == -1) {
        return nullptr;
    }
    uint32_t d = durationLocked();
    uint32_t time = std::min(timeMs, d);
    uint32_t last = m_file.lastTimestamp();
    ZQByteRange range;
    uint32_t start, end;
    if ((last != 0 && time <= last) || (d == 0 && m_file.size() > ZQStreamFile::kHeaderSize && time == 0)) {
        uint32_t offset = m_file.seekIndex().offsetFor(time);
        if (!m_file.seekIndex().findRangeByOffset(offset, start, end)) {
            return nullptr;
        }
        range = {offset, offset};
    } else {
        range = {m_file.size(), m_nextTagOffset - 1};
    }
    ZQMessageSegmentPtr seg = getSegment(range);
    if (!seg || seg->count() == 0) {
        return nullptr;
    }
    ZQRecordedStreamCursorPtr cursor(new ZQRecordedStreamCursor());
    cursor->rangeStart = range.start;
    cursor->rangeEnd = range.end;
    cursor->segment = seg;
    cursor->lastIndex = int32_t(seg->count()) - 1;
    cursor->position = cursor->lastIndex;
    const ZQMessageEntryList& e = seg->entries();
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i].message->timestamp() >= time) {
            cursor->position = int32_t(i);
            break;
        }
    }
    return cursor;
}

bool ZQRecordedStream::next(ZQRecordedStreamCursorPtr& cursor) {
    if (!cursor || cursor->position == -1) {
        cursor = nullptr;
        return false;
    }
    ZQRecordedStreamCursor& c = *cursor;
    if (c.position < c.lastIndex) {
        ++c.position;
        return true;
    }
    uint32_t s = c.rangeEnd + 1;
    ZQByteRange range{s, s};
    c.segment = nullptr;
    c.position = -1;
    c.lastIndex = -1;
    ZQLockGuard guard(m_lock);
    ZQMessageSegmentPtr seg = getSegment(range);
    if (!seg || seg->count() == 0) {
        return false;
    }
    c.segment = seg;
    c.rangeStart = range.start;
    c.rangeEnd = range.end;
    c.lastIndex = int32_t(seg->count()) - 1;
    c.position = c.lastIndex;
    if (s >= m_nextTagOffset) {
        return false;
    }
    const ZQMessageEntryList& e = seg->entries();
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i].offset >= s) {
            c.position = int32_t(i);
            break;
        }
    }
    return true;
}

bool ZQRecordedStream::previous(ZQRecordedStreamCursorPtr& cursor) {
    if (!cursor || cursor->position == -1) {
        cursor = nullptr;
        return false;
    }
    ZQRecordedStreamCursor& c = *cursor;
    if (c.position > 0) {
        --c.position;
        return true;
    }
    ZQLockGuard guard(m_lock);
    if (c.rangeStart <= m_file.dataStart()) {
        cursor = nullptr;
        return false;
    }
    ZQByteRange range{c.rangeStart - 1, c.rangeStart - 1};
    c.segment = nullptr;
    c.position = -1;
    c.lastIndex = -1;
    ZQMessageSegmentPtr seg = getSegment(range);
    if (!seg || seg->count() == 0) {
        cursor = nullptr;
        return false;
    }
    c.segment = seg;
    c.rangeStart = range.start;
    c.rangeEnd = range.end;
    c.lastIndex = int32_t(seg->count()) - 1;
    c.position = c.lastIndex;
    return true;
}

void ZQRecordedStream::trimCache() {
    ZQLockGuard guard(m_lock);
    size_t n = m_segments.size();
    if (n == 0) {
        return;
    }
    // Ages rather than raw ticks, so that the order holds across the tick's wrap.
    uint32_t now = currentTickMs();
    std::vector<int32_t> ages;
    ages.reserve(n);
    for (const auto& [range, seg] : m_segments) {
        ages.push_back(tickDifference(now, seg->lastUse()));
    }
    size_t k = 1 + n / 5;
    std::sort(ages.begin(), ages.end(), std::greater<int32_t>());
    int32_t threshold = ages[k - 1];
    size_t removed = 0;
    for (auto it = m_segments.begin(); it != m_segments.end() && removed < k;) {
        if (tickDifference(now, it->second->lastUse()) >= threshold) {
            it = m_segments.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
}

uint32_t ZQRecordedStream::cachedSegments() {
    ZQLockGuard guard(m_lock);
    return uint32_t(m_segments.size());
}

uint32_t ZQRecordedStream::keyFrameCount() {
    ZQLockGuard guard(m_lock);
    return uint32_t(m_keyFrames.size());
}

uint32_t ZQRecordedStream::nextTagOffset() {
    ZQLockGuard guard(m_lock);
    return m_nextTagOffset;
}

uint32_t ZQRecordedStream::fileSize() {
    ZQLockGuard guard(m_lock);
    return m_file.size();
}

ZQString ZQRecordedStream::filePath() {
    ZQLockGuard guard(m_lock);
    return m_file.path();
}
