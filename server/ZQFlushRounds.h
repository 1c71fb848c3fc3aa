#pragma once

#include "server/ZQServerJob.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

// Flushes asked for "at once" run in rounds. Media flushes wait for a round at least kGatherMs after the
// previous one: a player fed a stream of small messages then writes what arrived meanwhile with one send,
// and the flushes of a round reach the worker pool in groups rather than one hand-off each. Prompt
// flushes (replies, statuses, the handshake) run at once, taking along a pending media flush of the
// same client. A request that finds the rounds idle runs at once as well. The rounds decide how long a
// live message waits between its player's queue and the socket: at most kGatherMs.
class ZQFlushRounds {
public:
    static constexpr int kGatherMs = 350;
    static constexpr size_t kGroup = 32;

    // The one set of rounds of the process, whose thread starts with the first post.
    static ZQFlushRounds& instance();

    // A client's flush: prompt ones run in the next pass, media ones in the next round. False when the
    // rounds' thread cannot start.
    bool post(ZQJobFunction function, uintptr_t client, bool prompt);
    // A job that feeds players' queues (a live stream's gathered messages): it runs at the start of the
    // next round, before that round's media flushes are taken, so what it queues goes out in the round.
    // False before anything has flushed: the caller then delivers at once.
    bool postDelivery(ZQJobFunction function, uintptr_t argument);
    // Moves a client's pending media flush to the prompt ones; false when it has none.
    bool promote(uintptr_t client);

private:
    ZQFlushRounds() = default;

    struct Call {
        ZQJobFunction function;
        uintptr_t client;
    };
    using Group = std::vector<Call>;

    static void runGroup(uintptr_t group, uintptr_t);
    void loop();
    // Every group but the last goes to the server's pool; the last, or any the pool refuses, runs here.
    static void run(Group& batch);

    std::mutex mutex_; // guards the lists, mediaIndex_ and started_; never held while a flush runs
    std::condition_variable wake_;
    std::vector<Call> prompt_;
    std::vector<Call> media_;
    std::vector<Call> deliveries_;                     // run at the start of a round; each call's argument is its own
    std::unordered_map<uintptr_t, size_t> mediaIndex_; // client -> its entry in media_
    bool started_ = false;
};
