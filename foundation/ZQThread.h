#pragma once

#include <cstdint>

// Every thread of the system is started by createThread and runs inside one entry routine that keeps a
// private store of values by integer key and runs their clean-ups when the thread ends.

using ZQThreadFunction = uint32_t (*)(uintptr_t argument);
using ZQThreadValueCleanup = void (*)(uintptr_t value);

// Thread-storage key of the thread's message-buffer cache.
constexpr int32_t kZQThreadKeyMsgBufferCache = 1000;

// Starts a detached thread running function(argument). Returns a per-process thread id (never 0),
// or 0 when the platform refuses the thread. The reserved arguments are 0 at every call.
uint32_t createThread(uintptr_t reserved, ZQThreadFunction function, uintptr_t argument, uintptr_t reserved2 = 0);

// The value stored under key in the calling thread's storage; 0 when absent or when the thread was not
// started by createThread.
uintptr_t getThreadValue(int32_t key);

// Stores value under key, first running the clean-up of a value already stored there. False when the
// calling thread has no storage (the main thread and threads the platform started itself).
bool setThreadValue(int32_t key, uintptr_t value, ZQThreadValueCleanup cleanup);

// The process-wide storage slot needs no allocation here; kept for callers that ask for it.
bool allocThreadStorageSlot();

// The id createThread gave the calling thread; 0 for threads it did not start.
uint32_t currentThreadId();

// Makes the next count calls of createThread fail as a refused thread would (for tests).
void failNextThreadCreationsForTest(int count);
