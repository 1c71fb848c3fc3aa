#pragma once

#include <cstdint>

#include "foundation/ZQRefObject.h"
#include "net/ZQMsgBuffer.h"
#include "streams/ZQMessageSegment.h"

// One player's place in a recorded stream: a segment of it and an entry of that segment. The recorded
// stream moves it (seek, next, previous); stepping within the segment touches only the cursor, which belongs
// to one player.
class ZQRecordedStreamCursor : public ZQRefObject {
public:
    uint32_t rangeStart = 0;
    uint32_t rangeEnd = 0;
    int32_t position = -1;
    int32_t lastIndex = -1;
    ZQMessageSegmentPtr segment;

    bool hasPosition() const { return segment && position >= 0 && position <= lastIndex; }
    // The message under the cursor, or null.
    ZQMsgBuffer* message() const {
        return hasPosition() ? segment->entries()[size_t(position)].message.get() : nullptr;
    }
    uint32_t timestamp() const {
        ZQMsgBuffer* m = message();
        return m ? m->timestamp() : 0;
    }
    bool isVideo() const {
        ZQMsgBuffer* m = message();
        return m && m->type() == ZQMsgVideo;
    }
    // The file offset of the message (its body for a written message, its tag for a pending one).
    uint32_t offset() const { return hasPosition() ? segment->entries()[size_t(position)].offset : 0; }
};

using ZQRecordedStreamCursorPtr = ZQRefPtr<ZQRecordedStreamCursor>;
