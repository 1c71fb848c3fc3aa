#include "platform/PlatformSignals.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <pthread.h>

namespace platform {

namespace {

// Function-local, so a program may start the thread before every static object is constructed.
struct SignalThreadState {
    std::mutex mutex; // guards thread, running and handler
    pthread_t thread{};
    bool running = false;
    std::function<void(int)> handler;
    std::atomic<bool> stopping{false};
};

SignalThreadState& state() {
    static SignalThreadState instance;
    return instance;
}

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    return set;
}

void* signalThreadMain(void*) {
    sigset_t set = stopSignalSet();
    while (true) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0)
            continue;
        if (state().stopping.load())
            return nullptr;
        std::function<void(int)> handler;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            handler = state().handler;
        }
        if (handler)
            handler(signo);
    }
}

} // namespace

void blockProcessSignals() {
    sigset_t set = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool startSignalThread(std::function<void(int)> handler) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().running)
        return false;
    // The thread must be made with the stop signals blocked, whatever the caller's mask is.
    sigset_t set = stopSignalSet();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    state().handler = std::move(handler);
    state().stopping = false;
    bool ok = pthread_create(&state().thread, nullptr, signalThreadMain, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    state().running = ok;
    if (!ok)
        state().handler = nullptr;
    return ok;
}

void stopSignalThread() {
    pthread_t thread;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (!state().running)
            return;
        thread = state().thread;
        state().running = false;
    }
    state().stopping = true;
    pthread_kill(thread, SIGHUP);
    pthread_join(thread, nullptr);
    std::lock_guard<std::mutex> lock(state().mutex);
    state().handler = nullptr;
}

void resetSignalsForExec() {
    // Only async-signal-safe calls: this runs between fork and exec.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGPIPE, SIGXFSZ, SIGTERM, SIGINT, SIGQUIT, SIGHUP})
        sigaction(signo, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

} // namespace platform
