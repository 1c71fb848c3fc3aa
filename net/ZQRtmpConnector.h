#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>

#include "foundation/ZQLock.h"
#include "foundation/ZQString.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQMsgBuffer.h"
#include "net/ZQNetConnection.h"
#include "net/ZQOutboundWatchdog.h"
#include "net/ZQServerConnector.h"

class ZQLinkClient;

// The connector for "rtmp": opens the server-to-server links of outbound connections, runs the
// handshake as the connecting side, sends the connect command, watches for its answer and then
// routes every message of the link to its connection.
class ZQRtmpConnector : public ZQServerConnector {
public:
    explicit ZQRtmpConnector(const ZQXmlElementPtr& config);
    ~ZQRtmpConnector() override;

    bool start() override;
    bool stop() override;
    ZQRefObjectPtr& createClient(ZQRefObjectPtr& out, ZQConnection* connection, uintptr_t argument,
                                 bool connected) override;
    void onConnected(ZQConnection* connection, uintptr_t argument) override;
    // A socket that never joined the port: the link ends unheard, and the script learns of a failed connect.
    void onJoinFailed(const ZQRefObjectPtr& client, uintptr_t argument) override;
    void dropRequest(const ZQConnectRequest& request) override;

    bool disconnect(const ZQRefObjectPtr& client) override;
    bool readNext(const ZQRefObjectPtr& client) override;
    bool writeNext(const ZQRefObjectPtr& client) override;
    void onInput(const ZQRefObjectPtr& client, uint32_t bytes) override;
    void onSent(const ZQRefObjectPtr& client, uint32_t bytes) override;

    bool dispatchMessage(const ZQRefObjectPtr& client, ZQLinkClient& link, const ZQMsgPtr& message);
    bool handleConnectReply(const ZQRefObjectPtr& client, ZQLinkClient& link, const ZQMsgPtr& message);
    // The connect command of a request: the connection's path, URI and our identity, then the
    // script's own arguments. Raises the bad-data exception when those do not read.
    void buildConnectCommand(ZQAmfCommand& out, ZQNetConnection& connection, const ZQRtmpConnectRequest& request);

    const ZQString& baseUrl() const { return baseUrl_; }
    ZQNetConnectionMap& links() { return links_; }
    uint32_t messagesIn();
    uint32_t writesDone();
    // How long a link may wait for the answer to its connect before it is closed.
    std::atomic<uint32_t> connectTimeoutMs{30000};

private:
    void stopWaiting(uint64_t id);
    // Ends a link once: it leaves the tables, its connection is closed with it, and the script hears of it
    // when told to.
    bool endLink(const ZQRefObjectPtr& client, bool tellScript);
    static void checkTimeouts(void* self);
    void reportBadInput(const ZQRefObjectPtr& client, ZQLinkClient& link, const ZQMsgPtr& last, uint32_t bytes);

    uint32_t messagesIn_ = 0;
    uint32_t writes_ = 0;
    // Links whose connect is not answered yet, with the tick at which their socket came.
    std::map<uint64_t, std::pair<ZQRefObjectPtr, uint32_t>> answering_;
    ZQLock countLock_; // guards messagesIn_, writes_ and answering_
    ZQNetConnectionMap links_;
    ZQString baseUrl_;
    ZQOutboundWatchdog watchdog_{&ZQRtmpConnector::checkTimeouts, this};
};
