#pragma once

#include "foundation/ZQString.h"

#include <atomic>
#include <cstdint>
#include <exception>

struct JSContext;
struct JSErrorReport;
class ZQJSEngine;

// What every context of the process carries as its private data: the engine that owns it, the watchdog
// record of its time limit, and a C++ failure that a native caught and that must come out again once the
// engine has returned (nothing thrown may pass through the engine's own frames).
struct ZQScriptWatchdog {
    std::atomic<uint32_t> startTick{0}; // 31-bit tick of the outermost timed call; 0 while none runs
    int32_t maxSpinCount = 1000;        // read from the configuration; the interrupt replaces branch counts
    int32_t branchCount = 0;
    int32_t maxTimeOut = 0; // seconds; 0 means no limit
    std::atomic<uint8_t> abort{0};
    // 31-bit tick at which a forced stop was asked, or its onAppStop began; 0 while no stop was asked.
    // kStopGraceMs after it any call still running is ended, whatever maxTimeOut says.
    std::atomic<uint32_t> stopTick{0};
    std::atomic<uint8_t> timedOut{0}; // the interrupt stopped the current outermost call
    ZQJSEngine* engine = nullptr;
    JSContext* context = nullptr;
    std::exception_ptr carried;

    static constexpr uint32_t kStopGraceMs = 3000;

    // Whether the outermost call has run past its limit at tick now.
    bool overTime(uint32_t now) const;
    // Starts the grace of a forced stop at tick now.
    void markStop(uint32_t now) { stopTick.store(now == 0 ? 1 : now); }
};

// The process-wide side of the script engine: the one-time initialisation, the making and destroying of
// contexts, and the watchdog thread that interrupts scripts running past their time limit.
class ZQScriptRuntime {
public:
    // JS_Init once per process; false when the engine cannot start.
    static bool initialize();
    // A new context with its standard set-up (stack quota, nursery, interrupt callback, watchdog record),
    // or null. Must be called on the thread that will use and destroy it.
    static JSContext* newContext(uint32_t maxBytes, int32_t maxTimeOut, int32_t maxSpinCount);
    // Unregisters the context from the watchdog, frees its record and destroys it, on its own thread.
    static void destroyContext(JSContext* cx);
    static ZQScriptWatchdog* watchdogOf(JSContext* cx);
    // Makes the watchdog look at the armed contexts now instead of at its next round (for shutdown).
    static void wakeWatchdog();
};

// Arms the watchdog of a context for the outermost call from native code and disarms it afterwards;
// nested calls leave the record alone so that the limit covers the whole outermost call.
class ZQScriptTimedScope {
public:
    explicit ZQScriptTimedScope(JSContext* cx);
    ~ZQScriptTimedScope();
    ZQScriptTimedScope(const ZQScriptTimedScope&) = delete;
    ZQScriptTimedScope& operator=(const ZQScriptTimedScope&) = delete;

    bool outermost() const { return outermost_; }

private:
    ZQScriptWatchdog* record_;
    bool outermost_ = false;
};
