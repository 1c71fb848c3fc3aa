#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "foundation/ZQCondition.h"
#include "foundation/ZQLock.h"
#include "foundation/ZQMBString.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQAsyncIO.h"

class ZQCommBridge;
class ZQConnection;

// One queued outgoing connection. The argument is the derived connector's own (a pointer it owns).
struct ZQConnectRequest {
    ZQMBString host;
    uint32_t port = 0;
    uintptr_t argument = 0;
};

// The maker of outgoing connections: a ZQAsyncIO whose sockets complete on its own threads, plus a
// queue of connection requests served one at a time by a connector thread, and a pool of idle
// connections kept for reuse per host and port.
class ZQServerConnector : public ZQAsyncIO {
public:
    ZQServerConnector(const ZQMBString& protocol, const ZQXmlElementPtr& config);
    ~ZQServerConnector() override;

    void getConfig(ZQXmlElementPtr& out) override;
    virtual bool start();
    virtual bool stop();
    // Makes the client object of a connection (connection null and connected false when the connect
    // failed, so the derived class can report it). Returns out.
    virtual ZQRefObjectPtr& createClient(ZQRefObjectPtr& out, ZQConnection* connection, uintptr_t argument,
                                         bool connected) = 0;
    virtual void onConnected(ZQConnection* connection, uintptr_t argument) = 0;
    // The client was made but its socket could not join the port (or re-arm its read): no completion will
    // ever come for it. This ends the client and reports a failed connect (createClient without connection).
    virtual void onJoinFailed(const ZQRefObjectPtr& client, uintptr_t argument);
    virtual void processRequest(const ZQConnectRequest& request);
    // A request still queued when the connector stops; the derived class frees its argument.
    virtual void dropRequest(const ZQConnectRequest& request);

    bool startConnector();
    bool stopConnector();
    bool queueRequest(const ZQMBString& host, uint32_t port, uintptr_t argument);
    ZQConnection* takeConnection(const ZQMBString& host, uint32_t port);
    void returnConnection(const ZQMBString& host, uint32_t port, ZQConnection* connection);

    const ZQMBString& protocol() const { return protocol_; }
    double startTime() const { return startTime_; }
    bool workerDone();
    size_t pooledConnections();
    // True once the connector thread has ended or never ran: only then may the connector be deleted.
    bool threadFinished();
    // How long stopConnector waits for the thread, in 1000 ms steps.
    int stopWaits = 60;
    // How long one TCP connect may take, in seconds (0: the system's own limit, minutes on Linux). Kept
    // well below the stop's wait, so that a peer that never answers holds neither the thread that serves
    // every other request nor the server's stop.
    std::atomic<int32_t> connectTimeoutSeconds{20};

private:
    static uint32_t threadEntry(uintptr_t self);
    void run();

    ZQMBString protocol_;
    ZQCondition requestSignal_;
    ZQCondition doneSignal_;
    uint8_t workerDone_ = 0; // guarded by doneLock_
    ZQLock doneLock_;
    ZQLock requestLock_; // guards requests_, pool_ and the thread's waiting
    std::atomic<uint8_t> stopping_{0};
    std::atomic<bool> threadStarted_{false};
    ZQCommBridge* bridge_ = nullptr;
    std::vector<ZQConnectRequest> requests_;
    // Keyed by host and port apart, so that "10.0.0.1" port 1935 and "10.0.0.11" port 935 never meet.
    std::map<std::pair<ZQMBString, uint32_t>, std::vector<ZQConnection*>> pool_;
    double startTime_;
    ZQXmlElementPtr config_;
};
