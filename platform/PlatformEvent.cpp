#include "platform/PlatformEvent.h"

#include <chrono>

void PlatformEvent::set() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_waiting > m_releases) {
        ++m_releases;
        m_cv.notify_one();
    } else {
        m_set = true;
    }
}

int PlatformEvent::wait(long long timeoutMs) {
    std::unique_lock<std::mutex> guard(m_mutex);
    if (m_set) {
        m_set = false;
        return kSignalled;
    }
    if (timeoutMs == 0) {
        return kTimedOut;
    }
    ++m_waiting;
    auto released = [this] { return m_releases > 0; };
    bool got;
    if (timeoutMs < 0) {
        m_cv.wait(guard, released);
        got = true;
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        got = m_cv.wait_until(guard, deadline, released);
    }
    --m_waiting;
    if (got) {
        --m_releases;
        return kSignalled;
    }
    return kTimedOut;
}

int PlatformEvent::waiters() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_waiting;
}
