#pragma once

#include <cstdint>

// The acknowledgement window and peer bandwidth, in bytes, that a connection starts with and falls back
// to when neither the peer nor the configuration names one: the figure RTMP peers themselves assume before
// the first Window Acknowledgement Size arrives, so both sides count alike from the first byte.
inline constexpr int32_t kZQDefaultWindow = 250000;
