#pragma once

#include <cstdint>
#include <vector>

#include "foundation/ZQString.h"
#include "net/ZQNetConnection.h"

// Answers what a stream name stands for when a play item is opened: a published live stream, a stored
// recording (and how long it is), or nothing yet. The stream manager implements it.
class ZQPlayListSource {
public:
    virtual ~ZQPlayListSource() = default;
    virtual bool isLivePublished(const ZQString& name) = 0;
    virtual bool hasRecorded(const ZQString& name) = 0;
    // Milliseconds of the stored recording, 0 when none.
    virtual uint32_t recordedDuration(const ZQString& name) = 0;
    // The recording is still being written.
    virtual bool isRecording(const ZQString& name) = 0;
};

// One requested stream: a name with a start and a length (ms).
struct ZQPlayItem {
    static constexpr int32_t kLive = -1000;         // start: the live stream only; length: to the end
    static constexpr int32_t kDefaultStart = -2000; // live when published, else recorded, else wait

    ZQString name;
    int32_t start = 0;
    int32_t length = 0;
    uint8_t zeroTimestamps = 0;
    // The recording was found when the item was first opened.
    uint8_t recorded = 0;
    // The outbound connection that carries the item from another server; empty for a local item.
    ZQNetConnectionPtr connection;

    bool isLive() const { return start < 0; }
};

// The items a NetStream plays, in request order. It has no lock: its NetStream calls it under its own.
class ZQPlayList {
public:
    enum Result { kNothing = 0, kOpened = 1, kNotFound = 2 };

    explicit ZQPlayList(ZQPlayListSource* source) : source_(source) {}

    void add(const ZQString& name, int32_t start, int32_t length, uint8_t zeroTimestamps,
             const ZQNetConnectionPtr& connection = ZQNetConnectionPtr());
    int32_t nextItem(ZQPlayItem& out);
    // Opens the item that holds list time t; t may be set to the list's total.
    int32_t openAt(uint32_t& t, ZQPlayItem& out);
    void clear();

    int32_t current() const { return current_; }
    size_t size() const { return items_.size(); }
    bool done() const { return current_ < 0 || size_t(current_) >= items_.size(); }
    void setSource(ZQPlayListSource* source) { source_ = source; }

private:
    uint32_t durationOf(const ZQPlayItem& item);

    std::vector<ZQPlayItem> items_;
    int32_t current_ = -1;
    ZQPlayListSource* source_;
};
