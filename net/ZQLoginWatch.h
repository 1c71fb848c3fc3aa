#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "foundation/ZQCondition.h"
#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"

// The bound on how long an accepted connection may stay without logging in (for the RTMP server: without
// finishing the handshake and its connect). Each watched connection keeps the tick it came in at; a thread
// looks every second, closes those past the bound that still wait and forgets those that no longer do.
// Each look that closes any logs one line that counts them, so a crowd of silent peers neither holds
// descriptors for good nor floods the log. Both servers use it, so one rule holds for both.
class ZQLoginWatch {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 30000;
    static constexpr uint32_t kSweepIntervalMs = 1000;
    // The bound from the LoginTimeout setting (seconds; 0 or less: none), capped where tick differences still
    // tell late from early.
    static uint32_t timeoutFromSeconds(long seconds);

    // timeoutMs: the bound at each look (0: none); waiting: whether the connection still has to log in;
    // close: closes it (its failed read then reaches the owner's disconnect). They run on the watch's
    // thread without its lock held. name and category go into the log line.
    ZQLoginWatch(const ZQString& name, uint32_t category, std::function<uint32_t()> timeoutMs,
                 std::function<bool(ZQRefObject&)> waiting, std::function<void(const ZQRefObjectPtr&)> close);
    ~ZQLoginWatch();
    ZQLoginWatch(const ZQLoginWatch&) = delete;
    ZQLoginWatch& operator=(const ZQLoginWatch&) = delete;

    // The thread; stop waits for it to end and forgets every watched connection.
    bool start();
    void stop();

    void add(ZQRefObject* connection);
    void remove(ZQRefObject* connection);
    size_t watched();
    // One look at the tick given: returns how many were closed.
    size_t sweep(uint32_t now);

private:
    static uint32_t threadEntry(uintptr_t self);
    void loop();

    const ZQString name_;
    const uint32_t category_;
    std::function<uint32_t()> timeoutMs_;
    std::function<bool(ZQRefObject&)> waiting_;
    std::function<void(const ZQRefObjectPtr&)> close_;

    ZQLock lock_; // guards the fields below
    std::map<ZQRefObject*, std::pair<ZQRefObjectPtr, uint32_t>> entries_;
    bool stopping_ = false;
    bool running_ = false;
    ZQCondition wake_;
    ZQCondition done_;
};
