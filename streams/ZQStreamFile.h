#pragma once

#include <cstdint>
#include <memory>

#include "foundation/ZQString.h"
#include "streams/ZQMessageSegment.h"
#include "streams/ZQSeekIndex.h"

// The ".qmr" file of a recorded stream: a 13-byte header, then one tag per message, each followed by a
// back-pointer giving its size. It opens or creates the file, appends runs of messages while recording,
// reads byte ranges back for playback and keeps the signature its seek index is checked against.
// The owning recorded stream serialises every call.
class ZQStreamFile {
public:
    static constexpr uint32_t kHeaderSize = 13;
    static constexpr uint32_t kTagHeader = 11;
    static constexpr uint32_t kTagOverhead = 15;
    static constexpr uint8_t kFlagVideo = 0x01;
    static constexpr uint8_t kFlagAudio = 0x04;
    static constexpr uint8_t kFlagOther = 0x08;

    ZQStreamFile() = default;
    ~ZQStreamFile();
    ZQStreamFile(const ZQStreamFile&) = delete;
    ZQStreamFile& operator=(const ZQStreamFile&) = delete;

    // path is the stream's path without extension. An existing valid file is used as it is, after cutting
    // off a tag that a killed writer left incomplete; with create a missing or foreign file is made anew.
    bool open(const ZQString& path, bool create);
    void updateSignature(int fd);
    int32_t modificationTime() const;
    bool openFile(bool create);
    bool writeHeader();
    bool checkHeader(int fd) const;
    // Writes the first n entries of the segment as tags at the end. On a failed write the file is cut back to
    // where the run began, so that it never holds a partial tag.
    bool append(const ZQMessageSegment& segment, uint32_t n);
    // The complete tags that start in [start, end); none when nothing could be read.
    // next, when given, receives the offset just past the last tag read.
    std::unique_ptr<ZQMessageEntryList> readRange(uint32_t start, uint32_t end, uint32_t* next = nullptr) const;
    void close();
    // Deletes the index and the stream file; true when the stream file was deleted.
    bool remove();

    int descriptor() const { return m_fd; }
    uint32_t size() const { return m_size; }
    uint32_t dataStart() const { return m_dataStart; }
    uint32_t lastTimestamp() const { return m_lastTimestamp; }
    uint32_t signature() const { return m_signature; }
    uint8_t flags() const { return m_flags; }
    const ZQString& path() const { return m_path; }
    bool isReadOnly() const { return m_readOnly != 0; }
    ZQSeekIndex& seekIndex() { return m_index; }
    const ZQSeekIndex& seekIndex() const { return m_index; }

    // A single read stops at the first tag that reaches this many bytes past its start, so that a range
    // without index entries (timestamps that never advance) is not read into memory whole.
    static constexpr uint32_t kReadCap = 0x400000;

private:
    bool repairTail(int fd);
    uint64_t fileLength(int fd) const;

    int m_fd = -1;
    uint32_t m_size = 0;
    uint32_t m_dataStart = 0;
    uint32_t m_lastTimestamp = 0;
    uint32_t m_signature = 0;
    uint8_t m_flags = 0;
    ZQString m_path;
    ZQSeekIndex m_index;
    uint8_t m_readOnly = 0;
    // Where a read-only file's complete tags end, when a torn tail could not be cut off.
    uint64_t m_limit = UINT64_MAX;
};
