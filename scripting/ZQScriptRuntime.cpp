#include "scripting/ZQScriptRuntime.h"

#include "foundation/ZQLock.h"
#include "foundation/ZQThread.h"
#include "foundation/ZQTime.h"

#include <js/Context.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Stack.h>
#include <jsapi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Script code may recurse deeply; the engine stops it with an error well before the worker's stack ends.
// Workers run with the default 8 MiB stack; sanitizer builds need far more per frame.
constexpr size_t kNativeStackQuota = 1024 * 1024;
// The young generation is outside JSGC_MAX_BYTES; a small one keeps the configured size meaningful.
constexpr uint32_t kNurseryBytes = 1024 * 1024;
constexpr int kWatchdogPeriodMs = 100;

std::once_flag g_initOnce;
bool g_initialized = false;

// The contexts the watchdog looks after. Contexts are also made under its lock, one at a time: the engine
// wants its first context made single-threaded. The watchdog thread runs until the process ends, so what
// it touches is never destroyed.
struct Watched {
    ZQLock lock;
    std::vector<ZQScriptWatchdog*> records; // guarded by lock
    bool started = false;                   // guarded by lock
};
Watched& watched() {
    static Watched* state = new Watched;
    return *state;
}
std::atomic<bool> g_wake{false};
std::atomic<int> g_liveContexts{0};

// The engine's helper threads must be stopped before the library's own statics go, or the process
// crashes on its way out. The engine refuses to shut down under a live context; a process that ends
// with one still running leaves it be.
void shutDownAtExit() {
    if (g_liveContexts.load() == 0)
        JS_ShutDown();
}

uint32_t watchdogMain(uintptr_t) {
    for (;;) {
        for (int waited = 0; waited < kWatchdogPeriodMs && !g_wake.load(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        g_wake.store(false);
        uint32_t now = currentTickMs();
        ZQLockGuard guard(watched().lock);
        for (ZQScriptWatchdog* record : watched().records) {
            if (record->abort.load() || (record->startTick.load() != 0 && record->overTime(now)))
                JS_RequestInterruptCallback(record->context);
        }
    }
    return 0;
}

// No engine call may happen here: the callback runs inside whatever the script was doing.
bool onInterrupt(JSContext* cx) {
    ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
    if (!record)
        return true;
    if (record->abort.load())
        return false;
    if (record->startTick.load() != 0 && record->overTime(currentTickMs())) {
        record->timedOut.store(1);
        return false;
    }
    // Interrupts are also raised by the collector; those let the script go on.
    return true;
}

} // namespace

bool ZQScriptWatchdog::overTime(uint32_t now) const {
    uint32_t start = startTick.load();
    if (start == 0)
        return false;
    // Ticks are 31 bits wide; the masked differences stay right across the wrap.
    uint32_t stop = stopTick.load();
    if (stop != 0 && ((now - stop) & 0x7FFFFFFFu) >= kStopGraceMs)
        return true;
    if (maxTimeOut <= 0)
        return false;
    return ((now - start) & 0x7FFFFFFFu) / 1000 >= uint32_t(maxTimeOut);
}

bool ZQScriptRuntime::initialize() {
    std::call_once(g_initOnce, [] {
        g_initialized = JS_Init();
        if (g_initialized)
            std::atexit(&shutDownAtExit);
    });
    return g_initialized;
}

JSContext* ZQScriptRuntime::newContext(uint32_t maxBytes, int32_t maxTimeOut, int32_t maxSpinCount) {
    if (!initialize())
        return nullptr;
    ZQLockGuard guard(watched().lock);
    JSContext* cx = JS_NewContext(maxBytes);
    if (!cx)
        return nullptr;
    g_liveContexts.fetch_add(1);
    JS_SetNativeStackQuota(cx, kNativeStackQuota);
    JS_SetGCParameter(cx, JSGC_MAX_NURSERY_BYTES, kNurseryBytes);
    // A small heap fills with garbage long before the collector's own triggers fire; when an allocation
    // finds the heap full, collect and retry every time, not once a minute, so only live values can
    // run a script out of memory.
    JS_SetGCParameter(cx, JSGC_MIN_LAST_DITCH_GC_PERIOD, 0);
    if (!JS::InitSelfHostedCode(cx)) {
        JS_DestroyContext(cx);
        g_liveContexts.fetch_sub(1);
        return nullptr;
    }
    auto* record = new ZQScriptWatchdog;
    record->maxTimeOut = std::max(0, maxTimeOut);
    record->maxSpinCount = maxSpinCount;
    record->context = cx;
    JS_SetContextPrivate(cx, record);
    JS_AddInterruptCallback(cx, &onInterrupt);
    watched().records.push_back(record);
    if (!watched().started)
        watched().started = createThread(0, &watchdogMain, 0) != 0;
    return cx;
}

void ZQScriptRuntime::destroyContext(JSContext* cx) {
    if (!cx)
        return;
    ZQScriptWatchdog* record = watchdogOf(cx);
    {
        ZQLockGuard guard(watched().lock);
        auto& records = watched().records;
        records.erase(std::remove(records.begin(), records.end(), record), records.end());
    }
    JS_DestroyContext(cx);
    g_liveContexts.fetch_sub(1);
    delete record;
}

ZQScriptWatchdog* ZQScriptRuntime::watchdogOf(JSContext* cx) {
    return cx ? static_cast<ZQScriptWatchdog*>(JS_GetContextPrivate(cx)) : nullptr;
}

void ZQScriptRuntime::wakeWatchdog() {
    g_wake.store(true);
}

ZQScriptTimedScope::ZQScriptTimedScope(JSContext* cx) : record_(ZQScriptRuntime::watchdogOf(cx)) {
    if (!record_ || record_->startTick.load() != 0)
        return;
    uint32_t now = currentTickMs();
    // 0 means "not armed", so a call that starts at tick 0 is armed one millisecond late.
    record_->startTick.store(now == 0 ? 1 : now);
    record_->timedOut.store(0);
    outermost_ = true;
}

ZQScriptTimedScope::~ZQScriptTimedScope() {
    if (!outermost_)
        return;
    record_->startTick.store(0);
    record_->branchCount = 0;
}
