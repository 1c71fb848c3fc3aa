#include "foundation/ZQCondition.h"

#include "foundation/ZQLock.h"

void ZQCondition::signal() {
    m_event.set();
}

// The lock is left exactly once: a caller that holds it twice keeps it while waiting. Leaving before
// the wait is race-free because the event remembers a signal that comes in between.
int ZQCondition::wait(ZQLock& lock) {
    lock.leave();
    int result = m_event.wait(-1);
    lock.enter();
    return result == PlatformEvent::kSignalled ? kSignalled : kFailed;
}

int ZQCondition::wait(ZQLock& lock, unsigned int timeoutMs) {
    lock.leave();
    int result = m_event.wait(static_cast<long long>(timeoutMs));
    lock.enter();
    return result == PlatformEvent::kSignalled ? kSignalled : kTimedOut;
}

int ZQCondition::waitUnlocked(unsigned int timeoutMs) {
    return m_event.wait(static_cast<long long>(timeoutMs)) == PlatformEvent::kSignalled ? kSignalled : kTimedOut;
}
