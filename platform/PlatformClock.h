#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock (never steps backward), from an arbitrary origin.
uint64_t platformMonotonicMs();

// Wall-clock time: seconds since 1970-01-01 00:00:00 UTC and the milliseconds within that second.
void platformWallClock(int64_t* seconds, int* milliseconds);
