#include "net/ZQMemoryDecoder.h"

#include <cstring>

ZQMemoryDecoder::ZQMemoryDecoder() : page_(new uint8_t[kPageSize]) {
    decoder_.setIOCallback(&ZQMemoryDecoder::readPage, this);
}

ZQMemoryDecoder::~ZQMemoryDecoder() = default;

void ZQMemoryDecoder::useLargePage() {
    if (pageSize_ == kLargePageSize)
        return;
    page_.reset(new uint8_t[kLargePageSize]);
    pageSize_ = kLargePageSize;
    position_ = 0;
    fill_ = 0;
}

uint32_t ZQMemoryDecoder::readPage(void* context, uint8_t* destination, uint32_t count, bool& more) {
    auto* self = static_cast<ZQMemoryDecoder*>(context);
    uint32_t left = self->fill_ - self->position_;
    uint32_t n = left < count ? left : count;
    std::memcpy(destination, self->page_.get() + self->position_, n);
    self->position_ += n;
    more = self->fill_ > self->position_;
    return n;
}

bool ZQMemoryDecoder::decode(bool& more, bool& error) {
    more = false;
    ZQMsgBuffer* m = decoder_.decodeNext(more);
    error = decoder_.error();
    if (m)
        held_ = ZQMsgPtr::adopt(m);
    return m && !error;
}

ZQMsgPtr ZQMemoryDecoder::takeMessage() {
    ZQMsgPtr m = held_;
    held_ = ZQMsgPtr(nullptr);
    return m;
}
