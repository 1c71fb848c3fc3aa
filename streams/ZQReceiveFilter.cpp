#include "streams/ZQReceiveFilter.h"

#include <cmath>

#include "foundation/ZQLock.h"

void ZQReceiveFilter::setFrameRate(double rate) {
    ZQLockGuard guard(lock_);
    if (rate > 0 && std::isfinite(rate)) {
        rate_ = rate;
        // A tiny rate would make the interval overflow 16 bits: it becomes the longest one.
        double interval = 1000.0 / rate;
        if (interval > 65535)
            interval = 65535;
        minInterval_ = uint16_t(interval);
        clearFlag(kVideoOff);
        setFlag(kFrameRateLimit);
    } else if (rate > 0) {
        // Infinitely many frames a second is no limit at all.
        rate_ = rate;
        minInterval_ = 0;
        clearFlag(kVideoOff);
        setFlag(kFrameRateLimit);
    } else {
        rate_ = 0;
        minInterval_ = 0;
        clearFlag(kFrameRateLimit);
    }
}

double ZQReceiveFilter::frameRate() const {
    ZQLockGuard guard(lock_);
    return rate_;
}

bool ZQReceiveFilter::addVideo(uint32_t tick, const ZQMsgPtr& message) {
    ZQLockGuard guard(lock_);
    bool key = message && message->length() > 0 && (message->data()[0] & 0xF0) == 0x10;
    if (key) {
        batch_.clear();
        readPos_ = -1;
    } else if (batch_.size() >= kMaxBatch) {
        // Too far behind: start again at the publisher's next key frame.
        batch_.clear();
        readPos_ = -1;
        waitingForKeyFrame = 1;
        return false;
    }
    batch_.push_back(message);
    if (!sentAny_ || tick - lastSend_ >= minInterval_.load()) {
        sentAny_ = true;
        lastSend_ = tick;
        return true;
    }
    return false;
}

bool ZQReceiveFilter::nextVideo(ZQMsgPtr& message) {
    ZQLockGuard guard(lock_);
    if (readPos_ + 1 >= int32_t(batch_.size()))
        return false;
    ++readPos_;
    message = batch_[size_t(readPos_)];
    return true;
}

int32_t ZQReceiveFilter::batchPosition() {
    ZQLockGuard guard(lock_);
    return readPos_;
}

size_t ZQReceiveFilter::batchSize() {
    ZQLockGuard guard(lock_);
    return batch_.size();
}
