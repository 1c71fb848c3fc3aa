#include "platform/PlatformThread.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

namespace {

void terminationSignals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGQUIT);
}

struct StartRecord {
    void (*entry)(void*);
    void* argument;
};

void* threadMain(void* p) {
    StartRecord record = *static_cast<StartRecord*>(p);
    delete static_cast<StartRecord*>(p);
    record.entry(record.argument);
    return nullptr;
}

} // namespace

bool platformStartThread(void (*entry)(void*), void* argument) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

    // The new thread inherits the mask in force at creation: block the signals around the call only.
    sigset_t blocked, old;
    terminationSignals(&blocked);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);

    auto* record = new StartRecord{entry, argument};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, threadMain, record);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete record;
        return false;
    }
    return true;
}

void platformBlockTerminationSignals() {
    sigset_t blocked;
    terminationSignals(&blocked);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

void platformSleepMs(unsigned int ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
