#pragma once

#include "server/ZQClient.h"

// The server's scheduler of client flushes and refills, used unless a test installed its own: timed calls
// and refills go to the server's worker pool, flushes to the flush rounds.
class ZQServerClientScheduler : public ZQClientScheduler {
public:
    int64_t schedule(ZQJobFunction function, uintptr_t a1, uintptr_t a2, int32_t delayMs) override;
    bool cancelJob(int64_t id) override;
    int64_t postFlush(ZQJobFunction function, uintptr_t client, bool prompt) override;
    bool promoteFlush(uintptr_t client) override;
    bool postBeforeMediaRound(ZQJobFunction function, uintptr_t argument) override;
};
