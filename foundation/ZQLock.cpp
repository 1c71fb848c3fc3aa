#include "foundation/ZQLock.h"

namespace {
// The address of a thread-local object identifies the calling thread without any system call.
const void* currentThreadToken() {
    static thread_local char token;
    return &token;
}
} // namespace

// The mutex is taken once, by the outermost enter; the nested ones only count, without a system lock call.
void ZQLock::enter() {
    if (heldByCurrentThread()) {
        ++m_depth;
        return;
    }
    m_mutex.lock();
    m_owner.store(currentThreadToken(), std::memory_order_relaxed);
    m_depth = 1;
}

bool ZQLock::tryEnter() {
    if (heldByCurrentThread()) {
        ++m_depth;
        return true;
    }
    if (!m_mutex.tryLock())
        return false;
    m_owner.store(currentThreadToken(), std::memory_order_relaxed);
    m_depth = 1;
    return true;
}

void ZQLock::leave() {
    if (!heldByCurrentThread())
        return; // leaving a lock one does not hold would corrupt the holder's state
    if (--m_depth == 0) {
        m_owner.store(nullptr, std::memory_order_relaxed);
        m_mutex.unlock();
    }
}

bool ZQLock::heldByCurrentThread() const {
    return m_owner.load(std::memory_order_relaxed) == currentThreadToken();
}

unsigned ZQLock::depth() const {
    return heldByCurrentThread() ? m_depth : 0;
}

unsigned ZQLock::leaveAll() {
    if (!heldByCurrentThread())
        return 0;
    unsigned depth = m_depth;
    m_depth = 0;
    m_owner.store(nullptr, std::memory_order_relaxed);
    m_mutex.unlock();
    return depth;
}

void ZQLock::reenter(unsigned depth) {
    for (unsigned i = 0; i < depth; ++i)
        enter();
}
