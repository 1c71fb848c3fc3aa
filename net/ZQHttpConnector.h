#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>

#include "foundation/ZQLock.h"
#include "net/ZQHttpRequest.h"
#include "net/ZQMsgBuffer.h"
#include "net/ZQOutboundWatchdog.h"
#include "net/ZQServerConnector.h"

class ZQNetConnection;

// The connector for "http": carries the HTTP exchanges of outbound connections whose URI is not rtmp.
// The object attached to each socket is the request itself; keep-alive sockets go back to the pool.
class ZQHttpConnector : public ZQServerConnector {
public:
    explicit ZQHttpConnector(const ZQXmlElementPtr& config);
    ~ZQHttpConnector() override;

    bool start() override;
    bool stop() override;
    ZQRefObjectPtr& createClient(ZQRefObjectPtr& out, ZQConnection* connection, uintptr_t argument,
                                 bool connected) override;
    void onConnected(ZQConnection* connection, uintptr_t argument) override;
    void dropRequest(const ZQConnectRequest& request) override;

    bool disconnect(const ZQRefObjectPtr& client) override;
    bool readNext(const ZQRefObjectPtr& client) override;
    bool writeNext(const ZQRefObjectPtr& client) override;
    void onInput(const ZQRefObjectPtr& client, uint32_t bytes) override;
    void onSent(const ZQRefObjectPtr& client, uint32_t bytes) override;

    void deliverReply(ZQNetConnection* netConnection, const ZQMsgPtr& reply);
    uint32_t repliesIn();
    // How long an exchange may wait for the end of its reply before it is given up.
    std::atomic<uint32_t> replyTimeoutMs{60000};

private:
    // A request whose body could not be sent: once more in a new request, else reported as failed.
    void sendAgain(ZQHttpRequest& request);
    void reportFailure(ZQHttpRequest& request, const char* text);
    // Closes and frees the request's socket (nothing can be reused after a broken reply).
    void dropSocket(ZQHttpRequest& request);

    void track(ZQHttpRequest& request);
    void untrack(ZQHttpRequest& request);
    static void checkTimeouts(void* self);

    // Sockets this connector put into the pool, so that a request knows it got a reused one.
    void rememberPooled(ZQConnection* connection);
    bool takePooled(ZQConnection* connection);

    uint32_t repliesIn_ = 0;
    std::set<ZQConnection*> pooled_;
    // Exchanges sent and not yet over, with the tick at which they were sent.
    std::map<ZQHttpRequest*, std::pair<ZQHttpRequestPtr, uint32_t>> inFlight_;
    ZQLock countLock_; // guards repliesIn_, pooled_ and inFlight_
    ZQOutboundWatchdog watchdog_{&ZQHttpConnector::checkTimeouts, this};
};
