#pragma once

#include "foundation/ZQThreadPool.h"
#include "foundation/ZQTimerScheduler.h"

#include <cstdint>
#include <memory>

// A function the server runs later with two arguments. The arguments are pointer-sized because
// callers hand over pointers (a client, a heap copy of a path).
using ZQJobFunction = void (*)(uintptr_t argument1, uintptr_t argument2);

// What scheduling a job answers besides a timer id (which is never negative).
inline constexpr int64_t kZQJobRefused = -1;
inline constexpr int64_t kZQJobPosted = -2; // handed to the worker pool, to run as soon as a worker is free

// Runs function(argument1, argument2) once on the server's worker pool, which deletes it after.
class ZQDeferredCall : public ZQWorkItem {
public:
    ZQDeferredCall(ZQJobFunction function, uintptr_t argument1, uintptr_t argument2)
        : m_function(function), m_argument1(argument1), m_argument2(argument2) {}
    void run() override;

private:
    ZQJobFunction m_function;
    uintptr_t m_argument1;
    uintptr_t m_argument2;
};

// What a ZQServerJob runs when its timer fires.
class ZQJobCallback {
public:
    virtual ~ZQJobCallback() = default;
    virtual void run() = 0;
};

// A delayed call: when its timer fires it hands the function to the worker pool, so the function
// always runs on a pool thread, and not at all once the server has stopped running.
class ZQDelayedCall : public ZQJobCallback {
public:
    ZQDelayedCall(ZQJobFunction function, uintptr_t argument1, uintptr_t argument2)
        : m_function(function), m_argument1(argument1), m_argument2(argument2) {}
    void run() override;

private:
    ZQJobFunction m_function;
    uintptr_t m_argument1;
    uintptr_t m_argument2;
};

// The timer task of a scheduled job; it owns its callback.
class ZQServerJob : public ZQTimerTask {
public:
    explicit ZQServerJob(ZQJobCallback* callback) : m_callback(callback) {}
    void run() override {
        if (m_callback)
            m_callback->run();
    }

private:
    std::unique_ptr<ZQJobCallback> m_callback;
};
