#include "streams/ZQStreamFile.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "net/ZQByteOrder.h"
#include "platform/PlatformFile.h"
#include "streams/ZQTagReader.h"

namespace {

constexpr uint8_t kFirstForeignType = 21;
constexpr int kFileMode = 0600;
// Tags of a run are gathered into writes of about this size.
constexpr size_t kWriteChunk = 262144;

std::string utf8(const ZQString& path) {
    return std::string(path.toUtf8().c_str());
}

bool readAt(int fd, uint64_t offset, void* out, size_t size) {
    uint8_t* p = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, off_t(offset + done));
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

bool writeAt(int fd, uint64_t offset, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, p + done, size - done, off_t(offset + done));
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

uint32_t tagLength(const uint8_t* h) {
    return (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
}

uint32_t tagTimestamp(const uint8_t* h) {
    return (uint32_t(h[7]) << 24) | (uint32_t(h[4]) << 16) | (uint32_t(h[5]) << 8) | h[6];
}

void reportNoSpace(const ZQString& path) {
    ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_STORAGE, ZQ_MSG_FAILED_RECORD_NO_SPACE, path));
}

// Where the complete tags of a file of len bytes end. The last back-pointer usually confirms the whole file
// at once; otherwise the tags are walked from the start and the first incomplete or inconsistent one ends it.
uint64_t validEnd(int fd, uint64_t len) {
    uint8_t b[4];
    if (readAt(fd, len - 4, b, 4)) {
        uint32_t last = zqwire::readBE32(b);
        if (len == ZQStreamFile::kHeaderSize && last == 0) {
            return len;
        }
        uint8_t h[ZQStreamFile::kTagHeader];
        if (last >= ZQStreamFile::kTagHeader && uint64_t(last) + 4 + ZQStreamFile::kHeaderSize <= len &&
            len <= UINT32_MAX && readAt(fd, len - 4 - last, h, sizeof h) && h[0] < kFirstForeignType &&
            tagLength(h) == last - ZQStreamFile::kTagHeader) {
            return len;
        }
    }
    ZQTagReader reader(fd, len);
    uint64_t pos = ZQStreamFile::kHeaderSize;
    for (;;) {
        uint8_t h[ZQStreamFile::kTagHeader];
        if (!reader.read(pos, h, sizeof h) || h[0] >= kFirstForeignType) {
            break;
        }
        uint32_t n = tagLength(h);
        uint64_t end = pos + ZQStreamFile::kTagOverhead + n;
        if (end > len || end > UINT32_MAX || !readAt(fd, end - 4, b, 4) ||
            zqwire::readBE32(b) != ZQStreamFile::kTagHeader + n) {
            break;
        }
        pos = end;
    }
    return pos;
}

} // namespace

ZQStreamFile::~ZQStreamFile() {
    close();
}

uint64_t ZQStreamFile::fileLength(int fd) const {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return UINT64_MAX;
    }
    return std::min<uint64_t>(uint64_t(st.st_size), m_limit);
}

bool ZQStreamFile::open(const ZQString& path, bool create) {
    close();
    m_path = path;
    m_path += u".qmr";
    m_readOnly = 0;
    m_limit = UINT64_MAX;
    if (create) {
        createParentDirectories(m_path);
    }
    bool usable = openFile(create) && checkHeader(m_fd);
    if (!usable) {
        if (!create || !writeHeader()) {
            return false;
        }
    }
    if (!repairTail(m_fd)) {
        return false;
    }
    updateSignature(m_fd);
    return m_index.open(path, m_signature, m_fd, m_dataStart, m_size);
}

bool ZQStreamFile::repairTail(int fd) {
    uint64_t len = fileLength(fd);
    if (len == UINT64_MAX) {
        return false;
    }
    if (len < kHeaderSize) {
        // The header itself was cut short, so there is no tag to lose in writing it again.
        return !m_readOnly && writeHeader();
    }
    uint64_t end = validEnd(fd, len);
    if (end == len) {
        return true;
    }
    // A writer that died mid-tag leaves a fragment that would misalign every later append and read.
    if (!m_readOnly && len <= UINT32_MAX && ::ftruncate(fd, off_t(end)) == 0) {
        return true;
    }
    m_limit = end;
    return true;
}

void ZQStreamFile::updateSignature(int fd) {
    uint64_t len64 = fileLength(fd);
    if (len64 == UINT64_MAX) {
        return;
    }
    uint32_t len = uint32_t(std::min<uint64_t>(len64, UINT32_MAX));
    uint32_t sum = 0;
    uint32_t from = len > 100 ? len - 100 : kHeaderSize;
    if (len > from) {
        uint8_t tail[100];
        uint32_t count = len - from;
        if (readAt(fd, from, tail, count)) {
            for (uint32_t i = 0; i < count; ++i) {
                sum += tail[i];
            }
        }
    }
    m_signature = (sum & from) | uint32_t(modificationTime());
    m_size = len;
    uint8_t flag;
    if (len < 5 || !readAt(fd, 4, &flag, 1)) {
        return;
    }
    m_flags = flag;
    m_lastTimestamp = 0;
    uint8_t b[4];
    if (len < 4 || !readAt(fd, len - 4, b, 4)) {
        return;
    }
    uint32_t last = zqwire::readBE32(b);
    if (last != 0 && uint64_t(last) + 4 <= len) {
        uint8_t h[kTagHeader];
        if (!readAt(fd, len - 4 - last, h, sizeof h)) {
            return;
        }
        m_lastTimestamp = tagTimestamp(h);
    }
    m_dataStart = kHeaderSize;
}

int32_t ZQStreamFile::modificationTime() const {
    ZQFileStat st;
    if (statFile(m_path, &st) != 0) {
        return 0;
    }
    return int32_t(st.modifiedTime);
}

bool ZQStreamFile::openFile(bool create) {
    std::string path = utf8(m_path);
    PlatformOpenMode mode;
    mode.read = true;
    mode.write = true;
    mode.create = create;
    m_fd = platformOpen(path.c_str(), mode, kFileMode);
    if (m_fd < 0 && !create && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        m_readOnly = 1;
        mode.write = false;
        m_fd = platformOpen(path.c_str(), mode, kFileMode);
    }
    return m_fd >= 0;
}

bool ZQStreamFile::writeHeader() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    PlatformOpenMode mode;
    mode.read = true;
    mode.write = true;
    mode.create = true;
    mode.truncate = true;
    m_fd = platformOpen(utf8(m_path).c_str(), mode, kFileMode);
    if (m_fd < 0) {
        return false;
    }
    m_readOnly = 0;
    uint8_t header[kHeaderSize] = {'Q', 'M', 'R', 1, m_flags, 0, 0, 0, 9, 0, 0, 0, 0};
    return writeAt(m_fd, 0, header, sizeof header);
}

bool ZQStreamFile::checkHeader(int fd) const {
    uint8_t b[4];
    return readAt(fd, 0, b, 4) && b[0] == 'Q' && b[1] == 'M' && b[2] == 'R' && b[3] == 1;
}

bool ZQStreamFile::append(const ZQMessageSegment& segment, uint32_t n) {
    if (n == 0) {
        return true;
    }
    if (m_fd < 0 || !fileExists(m_path)) {
        return false;
    }
    const ZQMessageEntryList& list = segment.entries();
    n = std::min<uint32_t>(n, uint32_t(list.size()));
    uint64_t start = fileLength(m_fd);
    if (start == UINT64_MAX || start > UINT32_MAX) {
        return false;
    }
    uint64_t pos = start;
    uint8_t kinds = 0;
    std::vector<uint8_t> buffer;
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; ++i) {
        const ZQMsgBuffer* m = list[i].message.get();
        uint32_t len = m->length();
        uint8_t type = m->type();
        kinds |= type == ZQMsgVideo ? kFlagVideo : type == ZQMsgAudio ? kFlagAudio : kFlagOther;
        // Offsets are 32-bit: a run that would pass them is refused like a full disk.
        if (pos + buffer.size() + kTagOverhead + len > UINT32_MAX) {
            ok = false;
            break;
        }
        buffer.insert(buffer.end(), m->header(), m->header() + kTagHeader);
        buffer.insert(buffer.end(), m->data(), m->data() + len);
        uint8_t back[4];
        zqwire::writeBE32(back, kTagHeader + len);
        buffer.insert(buffer.end(), back, back + 4);
        if (buffer.size() >= kWriteChunk || i + 1 == n) {
            ok = writeAt(m_fd, pos, buffer.data(), buffer.size());
            pos += buffer.size();
            buffer.clear();
        }
    }
    if (!ok) {
        // Never keep part of a run: a torn tag would misplace every later tag.
        if (::ftruncate(m_fd, off_t(start)) != 0) {
            m_limit = start;
        }
        reportNoSpace(m_path);
        updateSignature(m_fd);
        return false;
    }
    bool flagsOk = true;
    uint8_t flags = m_flags | kinds;
    if (flags != m_flags) {
        flagsOk = writeAt(m_fd, 4, &flags, 1);
        if (!flagsOk) {
            reportNoSpace(m_path);
        }
    }
    updateSignature(m_fd);
    // The tags are complete whatever became of the flags byte, so the index takes them in either way.
    bool indexed = m_index.append(segment, n, uint32_t(start), m_size, m_signature);
    return indexed && flagsOk;
}

std::unique_ptr<ZQMessageEntryList> ZQStreamFile::readRange(uint32_t start, uint32_t end, uint32_t* next) const {
    if (m_fd < 0) {
        return nullptr;
    }
    end = std::min(end, m_size);
    start = std::max(start, m_dataStart);
    auto list = std::make_unique<ZQMessageEntryList>();
    list->reserve(500);
    uint64_t pos = start;
    while (pos < end) {
        uint8_t h[kTagHeader];
        if (pos + kTagOverhead > m_size || !readAt(m_fd, pos, h, sizeof h) || h[0] >= kFirstForeignType) {
            break;
        }
        uint32_t len = tagLength(h);
        if (pos + kTagOverhead + len > m_size) {
            break;
        }
        ZQMsgPtr m = ZQMsgPtr::adopt(newMsgBuffer());
        // The body and its back-pointer come in one read; a back-pointer that disagrees marks a damaged tag.
        if (!m || !m->resize(len + 4) || !readAt(m_fd, pos + kTagHeader, m->data(), len + 4) ||
            zqwire::readBE32(m->data() + len) != kTagHeader + len || !m->resize(len)) {
            break;
        }
        m->setType(h[0]);
        m->setTimestamp(tagTimestamp(h));
        if (list->size() == list->capacity()) {
            list->reserve(list->size() + 500);
        }
        list->push_back({m, uint32_t(pos + kTagHeader)});
        pos += kTagOverhead + len;
        if (pos - start >= kReadCap) {
            break;
        }
    }
    if (next) {
        *next = uint32_t(pos);
    }
    if (list->empty()) {
        return nullptr;
    }
    return list;
}

void ZQStreamFile::close() {
    if (m_fd < 0) {
        return;
    }
    updateSignature(m_fd);
    ::close(m_fd);
    m_fd = -1;
    m_index.setSignature(m_signature);
}

bool ZQStreamFile::remove() {
    m_index.remove();
    close();
    return deleteFile(m_path);
}
