#include "foundation/ZQThread.h"

#include "foundation/ZQThreadReport.h"
#include "platform/PlatformThread.h"

#include <atomic>
#include <map>

namespace {

struct ThreadValue {
    ZQThreadValueCleanup cleanup;
    uintptr_t value;
};

using ThreadStorage = std::map<int32_t, ThreadValue>;

// Only threads started by createThread have storage; the main thread and threads the platform starts
// itself keep null here.
thread_local ThreadStorage* t_storage = nullptr;
thread_local uint32_t t_threadId = 0;

std::atomic<uint32_t> g_nextThreadId{1};
std::atomic<int> g_failCreations{0};

bool takeInjectedFailure() {
    int left = g_failCreations.load(std::memory_order_acquire);
    while (left > 0) {
        if (g_failCreations.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

struct StartRecord {
    ZQThreadFunction function;
    uintptr_t argument;
    uint32_t id;
};

uint32_t runThreadFunction(const StartRecord& record) {
    try {
        return record.function(record.argument);
    } catch (...) {
        reportUnknownThreadException("__ZQThreadEntry");
        return 0;
    }
}

// Clean-ups run in ascending key order while the storage is still reachable, so a clean-up may read
// the values stored under later keys.
void cleanUpThreadStorage() {
    ThreadStorage* storage = t_storage;
    while (!storage->empty()) {
        auto first = storage->begin();
        ThreadValue record = first->second;
        storage->erase(first);
        if (record.cleanup) {
            record.cleanup(record.value);
        }
    }
    t_storage = nullptr;
    delete storage;
}

void __ZQThreadEntry(void* p) {
    StartRecord* record = static_cast<StartRecord*>(p);
    allocThreadStorageSlot();
    t_storage = new ThreadStorage;
    t_threadId = record->id;
    runThreadFunction(*record);
    cleanUpThreadStorage();
    delete record;
}

} // namespace

uint32_t createThread(uintptr_t, ZQThreadFunction function, uintptr_t argument, uintptr_t) {
    if (takeInjectedFailure()) {
        return 0;
    }
    uint32_t id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    if (id == 0) {
        id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    }
    auto* record = new StartRecord{function, argument, id};
    if (!platformStartThread(__ZQThreadEntry, record)) {
        delete record;
        return 0;
    }
    return id;
}

uintptr_t getThreadValue(int32_t key) {
    if (!t_storage) {
        return 0;
    }
    auto it = t_storage->find(key);
    return it == t_storage->end() ? 0 : it->second.value;
}

bool setThreadValue(int32_t key, uintptr_t value, ZQThreadValueCleanup cleanup) {
    ThreadStorage* storage = t_storage;
    if (!storage) {
        return false;
    }
    auto it = storage->find(key);
    if (it != storage->end()) {
        ThreadValue old = it->second;
        storage->erase(it);
        if (old.cleanup) {
            old.cleanup(old.value);
        }
    }
    (*storage)[key] = ThreadValue{cleanup, value};
    return true;
}

bool allocThreadStorageSlot() {
    return true;
}

uint32_t currentThreadId() {
    return t_threadId;
}

void failNextThreadCreationsForTest(int count) {
    g_failCreations.store(count, std::memory_order_release);
}
