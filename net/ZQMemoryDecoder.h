#pragma once

#include <cstdint>
#include <memory>

#include "net/ZQChunkDecoder.h"
#include "net/ZQMsgBuffer.h"

// The decoder of an accepted client: feeds a ZQChunkDecoder from the page into which the client's socket
// reads. After each completed read the owner calls setFill, then decode while more is true.
class ZQMemoryDecoder {
public:
    static constexpr uint32_t kPageSize = 4096;
    // The page of a client that sends media: a key frame of tens of kilobytes then comes in one read or a
    // few, rather than a read, a hand-over and an acknowledgement for each 4 KB of it.
    static constexpr uint32_t kLargePageSize = 65536;

    ZQMemoryDecoder();
    virtual ~ZQMemoryDecoder();
    ZQMemoryDecoder(const ZQMemoryDecoder&) = delete;
    ZQMemoryDecoder& operator=(const ZQMemoryDecoder&) = delete;

    static uint32_t readPage(void* context, uint8_t* destination, uint32_t count, bool& more);
    // True when a message was completed (take it with takeMessage) and no error is set.
    bool decode(bool& more, bool& error);
    ZQMsgPtr takeMessage();

    uint8_t* page() { return page_.get(); }
    uint32_t pageSize() const { return pageSize_; }
    // Moves to a page of kLargePageSize; only between reads, when no read into the page is under way and
    // what it held has been decoded.
    void useLargePage();
    void setFill(uint32_t fill) {
        position_ = 0;
        fill_ = fill > pageSize_ ? pageSize_ : fill;
    }
    ZQChunkDecoder& decoder() { return decoder_; }

private:
    std::unique_ptr<uint8_t[]> page_;
    uint32_t pageSize_ = kPageSize;
    uint32_t position_ = 0;
    uint32_t fill_ = 0;
    ZQMsgPtr held_;
    ZQChunkDecoder decoder_;
};
