#include "server/ZQFlushRounds.h"

#include "net/ZQMsgBuffer.h"
#include "server/ZQServer.h"

#include <chrono>
#include <memory>
#include <thread>

ZQFlushRounds& ZQFlushRounds::instance() {
    // Lives to the end of the process: its thread may still be running a round during exit.
    static ZQFlushRounds* rounds = new ZQFlushRounds;
    return *rounds;
}

bool ZQFlushRounds::post(ZQJobFunction function, uintptr_t client, bool prompt) {
    std::lock_guard guard(mutex_);
    if (!started_) {
        try {
            std::thread([this] { loop(); }).detach();
        } catch (...) {
            return false;
        }
        started_ = true;
    }
    bool wasEmpty = prompt_.empty() && media_.empty();
    if (prompt) {
        prompt_.push_back(Call{function, client});
    } else {
        mediaIndex_[client] = media_.size();
        media_.push_back(Call{function, client});
    }
    if (wasEmpty || prompt)
        wake_.notify_one();
    return true;
}

bool ZQFlushRounds::postDelivery(ZQJobFunction function, uintptr_t argument) {
    std::lock_guard guard(mutex_);
    if (!started_)
        return false;
    bool wasEmpty = prompt_.empty() && media_.empty() && deliveries_.empty();
    deliveries_.push_back(Call{function, argument});
    if (wasEmpty)
        wake_.notify_one();
    return true;
}

bool ZQFlushRounds::promote(uintptr_t client) {
    std::lock_guard guard(mutex_);
    auto found = mediaIndex_.find(client);
    if (found == mediaIndex_.end())
        return false;
    Call& call = media_[found->second];
    prompt_.push_back(call);
    call.function = nullptr; // its reference went along with it
    mediaIndex_.erase(found);
    wake_.notify_one();
    return true;
}

void ZQFlushRounds::runGroup(uintptr_t group, uintptr_t) {
    std::unique_ptr<Group> calls(reinterpret_cast<Group*>(group));
    ZQMsgReleaseBatch releases; // the group's players mostly share their messages
    for (const Call& c : *calls)
        if (c.function)
            c.function(c.client, 0);
}

void ZQFlushRounds::loop() {
    using Clock = std::chrono::steady_clock;
    auto lastRound = Clock::now() - std::chrono::milliseconds(kGatherMs);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !prompt_.empty() || !media_.empty() || !deliveries_.empty(); });
        auto due = lastRound + std::chrono::milliseconds(kGatherMs);
        while (prompt_.empty() && Clock::now() < due)
            wake_.wait_until(lock, due);
        bool roundDue = Clock::now() >= due;
        // A stream fed by another (a chain) posts its own delivery while the first runs: a few passes
        // take those along into the same round.
        for (int pass = 0; roundDue && pass < 4 && !deliveries_.empty(); ++pass) {
            Group feeds;
            feeds.swap(deliveries_);
            lock.unlock();
            for (const Call& c : feeds)
                c.function(c.client, 0);
            lock.lock();
        }
        Group batch;
        batch.swap(prompt_);
        if (roundDue && !media_.empty()) {
            lastRound = Clock::now();
            batch.insert(batch.end(), media_.begin(), media_.end());
            media_.clear();
            mediaIndex_.clear();
        }
        lock.unlock();
        run(batch);
        lock.lock();
    }
}

void ZQFlushRounds::run(Group& batch) {
    size_t begin = 0;
    ZQServer* server = ZQServer::instance();
    while (server && batch.size() - begin > kGroup) {
        auto group = std::make_unique<Group>(batch.begin() + long(begin), batch.begin() + long(begin + kGroup));
        if (server->schedule(&runGroup, reinterpret_cast<uintptr_t>(group.get()), 0, 0) != kZQJobPosted)
            break;
        group.release();
        begin += kGroup;
    }
    ZQMsgReleaseBatch releases;
    for (size_t i = begin; i < batch.size(); ++i)
        if (batch[i].function)
            batch[i].function(batch[i].client, 0);
}
