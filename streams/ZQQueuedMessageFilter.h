#pragma once

#include "net/ZQMsgBuffer.h"

// Looks at one queued message; the answer (a Verdict) says what happens to it. Any other answer keeps it.
class ZQQueuedMessageFilter {
public:
    enum Verdict : int {
        kDrop = 0,            // drop this message
        kDropThroughThis = 1, // drop it and every older one of its lane, then go to the next lane
        kKeep = 2,            // keep it
        kNextLane = 3,        // keep it and the rest of its lane, and go to the next lane
    };
    virtual ~ZQQueuedMessageFilter() = default;
    virtual int visit(const ZQMsgPtr& message) = 0;
};
