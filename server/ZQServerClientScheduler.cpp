#include "server/ZQServerClientScheduler.h"

#include "server/ZQFlushRounds.h"
#include "server/ZQServer.h"

int64_t ZQServerClientScheduler::schedule(ZQJobFunction function, uintptr_t a1, uintptr_t a2, int32_t delayMs) {
    ZQServer* server = ZQServer::instance();
    return server ? server->schedule(function, a1, a2, delayMs) : kZQJobRefused;
}

bool ZQServerClientScheduler::cancelJob(int64_t id) {
    ZQServer* server = ZQServer::instance();
    return server && server->cancelJob(id);
}

int64_t ZQServerClientScheduler::postFlush(ZQJobFunction function, uintptr_t client, bool prompt) {
    // Also while the server stops: what is queued then (the answer to the stop command, the statuses of
    // the stop) must still go out.
    if (!ZQServer::instance())
        return kZQJobRefused;
    return ZQFlushRounds::instance().post(function, client, prompt) ? kZQJobPosted : kZQJobRefused;
}

bool ZQServerClientScheduler::promoteFlush(uintptr_t client) {
    return ZQFlushRounds::instance().promote(client);
}

bool ZQServerClientScheduler::postBeforeMediaRound(ZQJobFunction function, uintptr_t argument) {
    ZQServer* server = ZQServer::instance();
    return server && server->isRunning() && ZQFlushRounds::instance().postDelivery(function, argument);
}
