#include "net/ZQOutboundWatchdog.h"

#include "foundation/ZQThread.h"

ZQOutboundWatchdog::ZQOutboundWatchdog(Check check, void* context, uint32_t periodMs)
    : check_(check), context_(context), periodMs_(periodMs) {}

ZQOutboundWatchdog::~ZQOutboundWatchdog() {
    stop();
}

bool ZQOutboundWatchdog::start() {
    ZQLockGuard guard(lock_);
    if (running_)
        return true;
    stopping_ = false;
    done_ = false;
    if (createThread(0, &ZQOutboundWatchdog::entry, reinterpret_cast<uintptr_t>(this)) == 0) {
        done_ = true;
        return false;
    }
    running_ = true;
    return true;
}

void ZQOutboundWatchdog::stop() {
    ZQLockGuard guard(lock_);
    if (!running_)
        return;
    stopping_ = true;
    wake_.signal();
    while (!done_)
        doneSignal_.wait(lock_, 1000);
    running_ = false;
}

uint32_t ZQOutboundWatchdog::entry(uintptr_t self) {
    reinterpret_cast<ZQOutboundWatchdog*>(self)->run();
    return 0;
}

void ZQOutboundWatchdog::run() {
    ZQLockGuard guard(lock_);
    while (!stopping_) {
        wake_.wait(lock_, periodMs_);
        if (stopping_)
            break;
        // The check runs outside the lock: it may take the connectors' own locks and close sockets.
        lock_.leave();
        check_(context_);
        lock_.enter();
    }
    done_ = true;
    doneSignal_.signal();
}
