#pragma once

#include <cstdint>

#include "foundation/ZQCondition.h"
#include "foundation/ZQLock.h"

// A thread that calls check() every period until stopped: the outbound connectors end exchanges and
// connects that a peer leaves unanswered, so no script waits for ever.
class ZQOutboundWatchdog {
public:
    using Check = void (*)(void* context);

    ZQOutboundWatchdog(Check check, void* context, uint32_t periodMs = 250);
    ~ZQOutboundWatchdog();
    ZQOutboundWatchdog(const ZQOutboundWatchdog&) = delete;
    ZQOutboundWatchdog& operator=(const ZQOutboundWatchdog&) = delete;

    bool start();
    // Returns once the thread has ended (its check never runs after this).
    void stop();

private:
    static uint32_t entry(uintptr_t self);
    void run();

    Check check_;
    void* context_;
    uint32_t periodMs_;
    ZQLock lock_; // guards running_, stopping_ and done_
    ZQCondition wake_;
    ZQCondition doneSignal_;
    bool running_ = false;
    bool stopping_ = false;
    bool done_ = true;
};
