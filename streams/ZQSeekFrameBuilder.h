#pragma once

#include <cstddef>
#include <vector>

#include "net/ZQMsgBuffer.h"

// Turns the video frames from a key frame up to a seek point, in order, into one key frame at that point.
// The codec provides it; without one, a seek between key frames starts at the nearest key frame.
class ZQSeekFrameBuilder {
public:
    // The most frames one rebuild decodes: a seek far from any key frame starts at that key frame instead of
    // decoding for seconds on the pump's thread.
    static constexpr size_t kMaxFrames = 300;

    virtual ~ZQSeekFrameBuilder() = default;
    // Null when the frames cannot be decoded.
    virtual ZQMsgPtr buildKeyFrame(const std::vector<ZQMsgPtr>& frames) = 0;
};
