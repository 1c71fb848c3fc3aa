#include "net/ZQLoginWatch.h"

#include <algorithm>
#include <vector>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQThread.h"
#include "foundation/ZQTime.h"

ZQLoginWatch::ZQLoginWatch(const ZQString& name, uint32_t category, std::function<uint32_t()> timeoutMs,
                           std::function<bool(ZQRefObject&)> waiting, std::function<void(const ZQRefObjectPtr&)> close)
    : name_(name), category_(category), timeoutMs_(std::move(timeoutMs)), waiting_(std::move(waiting)),
      close_(std::move(close)) {}

uint32_t ZQLoginWatch::timeoutFromSeconds(long seconds) {
    if (seconds <= 0)
        return 0;
    return uint32_t(std::min(seconds, 86400L)) * 1000u;
}

ZQLoginWatch::~ZQLoginWatch() {
    stop();
}

bool ZQLoginWatch::start() {
    ZQLockGuard guard(lock_);
    if (running_)
        return true;
    stopping_ = false;
    running_ = createThread(0, &ZQLoginWatch::threadEntry, reinterpret_cast<uintptr_t>(this)) != 0;
    return running_;
}

void ZQLoginWatch::stop() {
    std::map<ZQRefObject*, std::pair<ZQRefObjectPtr, uint32_t>> held; // released after the lock
    ZQLockGuard guard(lock_);
    stopping_ = true;
    wake_.signal();
    while (running_)
        done_.wait(lock_, kSweepIntervalMs);
    // The owner's stop closes what is still open; the watch lets go of it now, while the owner still stands.
    held.swap(entries_);
}

void ZQLoginWatch::add(ZQRefObject* connection) {
    if (!connection)
        return;
    ZQLockGuard guard(lock_);
    entries_[connection] = {ZQRefObjectPtr(connection), currentTickMs()};
}

void ZQLoginWatch::remove(ZQRefObject* connection) {
    ZQRefObjectPtr held; // released after the lock: it may be the last reference
    ZQLockGuard guard(lock_);
    auto it = entries_.find(connection);
    if (it != entries_.end()) {
        held = std::move(it->second.first);
        entries_.erase(it);
    }
}

size_t ZQLoginWatch::watched() {
    ZQLockGuard guard(lock_);
    return entries_.size();
}

size_t ZQLoginWatch::sweep(uint32_t now) {
    std::vector<std::pair<ZQRefObjectPtr, bool>> seen; // the connection, whether it is late
    uint32_t limit = timeoutMs_();
    {
        ZQLockGuard guard(lock_);
        seen.reserve(entries_.size());
        for (auto& entry : entries_)
            seen.emplace_back(entry.second.first,
                              limit != 0 && tickDifference(now, entry.second.second) >= int32_t(limit));
    }
    size_t closed = 0;
    for (auto& [connection, late] : seen) {
        bool waiting = waiting_(*connection);
        if (waiting && !late)
            continue;
        remove(connection.get());
        if (waiting) {
            close_(connection);
            ++closed;
        }
    }
    if (closed > 0) {
        ZQLogger::instance()->report(ZQWarningMessage(category_, ZQ_MSG_CLOSED_CONNECTIONS_WITHOUT_LOGIN,
                                                      ZQString::fromUnsigned(uint32_t(closed)),
                                                      ZQString::fromUnsigned(limit / 1000), name_));
    }
    return closed;
}

uint32_t ZQLoginWatch::threadEntry(uintptr_t self) {
    reinterpret_cast<ZQLoginWatch*>(self)->loop();
    return 0;
}

void ZQLoginWatch::loop() {
    ZQLockGuard guard(lock_);
    while (!stopping_) {
        wake_.wait(lock_, kSweepIntervalMs);
        if (stopping_)
            break;
        lock_.leave();
        sweep(currentTickMs());
        lock_.enter();
    }
    running_ = false;
    done_.signal();
}
