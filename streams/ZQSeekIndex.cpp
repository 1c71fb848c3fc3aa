#include "streams/ZQSeekIndex.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ZQMessageIds.h"
#include "foundation/ZQDurableFile.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "net/ZQByteOrder.h"
#include "streams/ZQTagReader.h"

namespace {

constexpr uint32_t kDataStart = 13;
constexpr uint32_t kTagHeader = 11;
constexpr uint32_t kTagOverhead = 15;
// Message types at or above this are never recorded; a tag claiming one is not a tag.
constexpr uint8_t kFirstForeignType = 21;

std::string utf8(const ZQString& path) {
    return std::string(path.toUtf8().c_str());
}

bool readAll(int fd, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

uint32_t tagTimestamp(const uint8_t* h) {
    return (uint32_t(h[7]) << 24) | (uint32_t(h[4]) << 16) | (uint32_t(h[5]) << 8) | h[6];
}

uint32_t tagLength(const uint8_t* h) {
    return (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
}

// Adds entries up to the one for a tag at offset with timestamp ts; counted in 64 bits, so a timestamp near
// 2^32 ends the loop instead of wrapping k * interval.
void addEntriesFor(std::vector<uint32_t>& entries, uint32_t ts, uint32_t offset) {
    while (uint64_t(entries.size()) * ZQSeekIndex::kInterval <= ts) {
        // Grown by at least kGrowBy and in proportion beyond that, so that a jump of hours costs no more than
        // a steady recording of the same length.
        if (entries.size() == entries.capacity()) {
            entries.reserve(entries.size() + std::max<size_t>(ZQSeekIndex::kGrowBy, entries.size() / 2));
        }
        entries.push_back(offset);
    }
}

} // namespace

bool ZQSeekIndex::open(const ZQString& path, uint32_t signature, int streamFd, uint32_t dataStart,
                       uint32_t streamSize) {
    m_path = path;
    m_path += u".idx";
    m_entries.clear();
    m_ranges.clear();
    m_interval = kInterval;
    m_fileCurrent = false;
    if (load(signature, streamSize)) {
        m_fileCurrent = true;
    } else {
        m_entries.clear();
        if (!rebuild(streamFd, streamSize)) {
            m_entries.clear();
            return false;
        }
        // An index that cannot be stored (a read-only folder, a full disk) serves this open from memory.
        m_fileCurrent = writeFile(signature);
    }
    if (m_entries.empty()) {
        if (streamSize > dataStart) {
            m_entries.push_back(dataStart);
            m_ranges.push_back({dataStart, streamSize - 1});
        }
        return true;
    }
    makeRanges(streamSize);
    return true;
}

bool ZQSeekIndex::load(uint32_t signature, uint32_t streamSize) {
    int fd = openFile(m_path, kZQ_O_RDONLY | kZQ_O_BINARY);
    if (fd < 0) {
        return false;
    }
    bool valid = false;
    struct stat st;
    // The file is trusted only as far as it is consistent: its size bounds what is read, and an interval or an
    // entry that no recording can produce makes it a foreign or damaged file, which is rebuilt.
    if (::fstat(fd, &st) == 0 && st.st_size >= off_t(kHeaderSize) &&
        uint64_t(st.st_size) <= kHeaderSize + 4 * kMaxEntries && (st.st_size - kHeaderSize) % 4 == 0) {
        std::vector<uint8_t> bytes(size_t(st.st_size));
        if (readAll(fd, bytes.data(), bytes.size()) && bytes[0] == 'Q' && bytes[1] == 'M' && bytes[2] == 'R' &&
            bytes[3] == 1 && zqwire::readBE32(&bytes[4]) == signature && zqwire::readBE32(&bytes[8]) == kInterval) {
            size_t n = (bytes.size() - kHeaderSize) / 4;
            valid = true;
            m_entries.reserve(n);
            uint32_t previous = kDataStart;
            for (size_t i = 0; i < n && valid; ++i) {
                uint32_t o = zqwire::readBE32(&bytes[kHeaderSize + 4 * i]);
                valid = o >= previous && o < streamSize;
                previous = o;
                m_entries.push_back(o);
            }
        }
    }
    ::close(fd);
    if (valid) {
        m_interval = kInterval;
    }
    return valid;
}

bool ZQSeekIndex::rebuild(int streamFd, uint32_t streamSize) {
    // Tags start right after the 13-byte header whatever its size field says: that is where readers look.
    ZQTagReader reader(streamFd, streamSize);
    uint64_t offset = kDataStart;
    while (offset < streamSize) {
        uint8_t h[kTagHeader];
        if (!reader.read(offset, h, kTagHeader) || h[0] >= kFirstForeignType) {
            return false;
        }
        try {
            addEntriesFor(m_entries, tagTimestamp(h), uint32_t(offset));
        } catch (const std::bad_alloc&) {
            return false;
        }
        offset += kTagOverhead + tagLength(h);
    }
    return true;
}

bool ZQSeekIndex::writeFile(uint32_t signature) {
    std::string bytes(kHeaderSize + 4 * m_entries.size(), '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(bytes.data());
    p[0] = 'Q';
    p[1] = 'M';
    p[2] = 'R';
    p[3] = 1;
    zqwire::writeBE32(p + 4, signature);
    zqwire::writeBE32(p + 8, kInterval);
    for (size_t i = 0; i < m_entries.size(); ++i) {
        zqwire::writeBE32(p + kHeaderSize + 4 * i, m_entries[i]);
    }
    std::string path = utf8(m_path);
    bool existed = fileExists(m_path);
    if (!ZQDurableFile::writeFile(path, bytes)) {
        return false;
    }
    if (!existed) {
        ::chmod(path.c_str(), 0600);
    }
    return true;
}

void ZQSeekIndex::makeRanges(uint32_t streamSize) {
    m_ranges.clear();
    uint32_t start = m_entries.front();
    for (uint32_t o : m_entries) {
        if (o - start > kRangeSplit && o < streamSize) {
            m_ranges.push_back({start, o - 1});
            start = o;
        }
    }
    if (start < streamSize) {
        m_ranges.push_back({start, streamSize - 1});
    }
}

uint32_t ZQSeekIndex::offsetFor(uint32_t timeMs) const {
    if (m_entries.empty()) {
        return kDataStart;
    }
    uint32_t k = timeMs / m_interval;
    return m_entries[std::min<size_t>(k, m_entries.size() - 1)];
}

bool ZQSeekIndex::findRange(uint32_t timeMs, uint32_t& start, uint32_t& end) const {
    return findRangeByOffset(offsetFor(timeMs), start, end);
}

bool ZQSeekIndex::findRangeByOffset(uint32_t offset, uint32_t& start, uint32_t& end) const {
    // Ranges lie in file order and do not overlap: the candidate is the last one starting at or before offset.
    auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), offset,
                               [](uint32_t o, const ZQByteRange& r) { return o < r.start; });
    if (it == m_ranges.begin()) {
        return false;
    }
    --it;
    if (offset > it->end) {
        return false;
    }
    start = it->start;
    end = it->end;
    return true;
}

bool ZQSeekIndex::append(const ZQMessageSegment& segment, uint32_t count, uint32_t oldSize, uint32_t newSize,
                         uint32_t signature) {
    const ZQMessageEntryList& list = segment.entries();
    count = std::min<uint32_t>(count, uint32_t(list.size()));
    uint64_t pos = oldSize;
    try {
        for (uint32_t i = 0; i < count; ++i) {
            addEntriesFor(m_entries, list[i].message->timestamp(), uint32_t(pos));
            pos += kTagOverhead + list[i].message->length();
        }
    } catch (const std::bad_alloc&) {
        m_entries.shrink_to_fit();
        m_fileCurrent = false;
        return false;
    }
    if (newSize > oldSize) {
        uint32_t start = m_ranges.empty() ? oldSize : m_ranges.back().end + 1;
        m_ranges.push_back({start, newSize - 1});
    }
    m_fileCurrent = writeFile(signature);
    if (!m_fileCurrent) {
        // A stale index must not survive to be taken for a current one.
        deleteFile(m_path);
        ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_STORAGE, ZQ_MSG_FAILED_RECORD_NO_SPACE, m_path));
    }
    return true;
}

void ZQSeekIndex::setSignature(uint32_t signature) {
    if (m_path.isEmpty()) {
        return;
    }
    if (!m_fileCurrent) {
        deleteFile(m_path);
        return;
    }
    int fd = openFile(m_path, kZQ_O_RDWR | kZQ_O_BINARY);
    if (fd < 0) {
        return;
    }
    uint8_t bytes[4];
    zqwire::writeBE32(bytes, signature);
    ssize_t n;
    do {
        n = ::pwrite(fd, bytes, 4, 4);
    } while (n < 0 && errno == EINTR);
    if (n != 4) {
        ::close(fd);
        deleteFile(m_path);
        return;
    }
    ::close(fd);
}

void ZQSeekIndex::remove() {
    m_entries.clear();
    m_entries.shrink_to_fit();
    m_ranges.clear();
    m_fileCurrent = false;
    if (!m_path.isEmpty()) {
        deleteFile(m_path);
    }
}
