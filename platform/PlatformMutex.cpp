#include "platform/PlatformMutex.h"

#include <cstdlib>

namespace {
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
} // namespace

PlatformMutex::PlatformMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutex_init(&m_mutex, &attr) != 0)
        std::abort(); // without its mutex no lock can be honoured
    pthread_mutexattr_destroy(&attr);
}

PlatformMutex::~PlatformMutex() {
    pthread_mutex_destroy(&m_mutex);
}

void PlatformMutex::lock() {
    if (pthread_mutex_trylock(&m_mutex) == 0)
        return;
    // A pause between tries keeps the spinning thread off the mutex's cache line while the holder works.
    for (unsigned i = 1; i < m_spinCount; ++i) {
        for (int k = 0; k < 8; ++k)
            cpuRelax();
        if (pthread_mutex_trylock(&m_mutex) == 0)
            return;
    }
    pthread_mutex_lock(&m_mutex);
}

bool PlatformMutex::tryLock() {
    return pthread_mutex_trylock(&m_mutex) == 0;
}

void PlatformMutex::unlock() {
    pthread_mutex_unlock(&m_mutex);
}
