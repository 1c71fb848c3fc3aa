#include "streams/ZQPlayList.h"

void ZQPlayList::add(const ZQString& name, int32_t start, int32_t length, uint8_t zeroTimestamps,
                     const ZQNetConnectionPtr& connection) {
    ZQPlayItem item;
    item.name = name;
    item.start = start;
    item.length = length;
    item.zeroTimestamps = zeroTimestamps;
    item.connection = connection;
    items_.push_back(item);
    if (current_ < 0)
        current_ = 0;
}

void ZQPlayList::clear() {
    items_.clear();
    current_ = -1;
}

uint32_t ZQPlayList::durationOf(const ZQPlayItem& item) {
    return item.recorded && source_ ? source_->recordedDuration(item.name) : 0;
}

int32_t ZQPlayList::nextItem(ZQPlayItem& out) {
    if (items_.empty() || current_ < 0 || size_t(current_) >= items_.size())
        return kNothing;
    ZQPlayItem& item = items_[size_t(current_)];
    if (item.connection) {
        // The other server decides what the name stands for there: nothing here is looked up, and its
        // start and length go to it as asked.
        out = item;
        ++current_;
        return kOpened;
    }
    if (!item.recorded && source_)
        item.recorded = source_->hasRecorded(item.name) ? 1 : 0;
    if (item.start < 0 && item.start != ZQPlayItem::kLive) {
        if (source_ && source_->isLivePublished(item.name))
            item.start = ZQPlayItem::kLive;
        else if (item.recorded)
            item.start = 0;
        else
            item.start = ZQPlayItem::kLive;
    }
    if (item.start < 0) {
        out = item;
        ++current_;
        return kOpened;
    }
    if (!item.recorded) {
        out = item;
        items_.erase(items_.begin() + current_);
        return kNotFound;
    }
    if (item.length == ZQPlayItem::kLive) {
        bool last = size_t(current_) + 1 == items_.size();
        if (!(last && source_ && source_->isRecording(item.name)))
            item.length = int32_t(durationOf(item));
    }
    out = item;
    ++current_;
    return kOpened;
}

int32_t ZQPlayList::openAt(uint32_t& t, ZQPlayItem& out) {
    if (items_.empty())
        return kNothing;
    current_ = 0;
    uint32_t total = 0;
    ZQPlayItem last;
    int32_t r = nextItem(out);
    while (r != kNothing) {
        if (r == kNotFound)
            return kNotFound;
        int32_t s = out.start;
        int32_t l = out.length;
        if (s < 0) {
            if (l < 0)
                return kOpened;
            total += uint32_t(l);
            if (t < total) {
                out.length = int32_t(total - t);
                return kOpened;
            }
        } else if (l < 0) {
            // A recording still being written, or any negative length: it runs to the end.
            uint32_t d = durationOf(out);
            total += d;
            if (t < total || t == 0) {
                out.start = int32_t(uint32_t(s) + t - (total - d));
                return kOpened;
            }
        } else {
            total += uint32_t(l);
            if (t < total || t == 0) {
                out.start = int32_t(uint32_t(s) + t - (total - uint32_t(l)));
                out.length = int32_t(total - t);
                return kOpened;
            }
        }
        last = out;
        r = nextItem(out);
    }
    if (last.start < 0) {
        out = last;
        return kOpened;
    }
    out = last;
    out.start = int32_t(uint32_t(last.start) + durationOf(last));
    out.length = ZQPlayItem::kLive;
    t = total;
    return kOpened;
}
