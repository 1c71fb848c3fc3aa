#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/ZQString.h"
#include "net/ZQAsyncIO.h"
#include "net/ZQCommBridge.h"

class ZQConnection;

// One listening socket and the state of its accept thread.
class ZQListener {
public:
    ZQListener(const ZQString& address, uint32_t port);
    virtual ~ZQListener() = default;
    ZQListener(const ZQListener&) = delete;
    ZQListener& operator=(const ZQListener&) = delete;

    const std::unique_ptr<ZQCommBridge> bridge;
    ZQString address;
    uint32_t port;
    std::atomic<uint8_t> running{0};
    // Set once a thread has been started for it, cleared when that thread has let go of the record.
    std::atomic<uint8_t> threadLive{0};
};

class ZQProtocolAdaptor;

// What one listener thread runs on.
struct ZQListenerRecord {
    ZQProtocolAdaptor* adaptor;
    ZQListener* listener;
};

// The listening side: a ZQAsyncIO that also owns listening sockets, one accept thread per socket, the
// Allow/Deny check of each peer, and the hand-over of accepted connections to the derived class.
class ZQProtocolAdaptor : public ZQAsyncIO {
public:
    ZQProtocolAdaptor(const ZQString& kind, const ZQString& name);
    ~ZQProtocolAdaptor() override;

    virtual bool start();
    virtual bool stop();
    virtual bool onAccept(ZQConnection* connection) = 0;
    virtual bool onRegistered(ZQConnection* connection) = 0;
    virtual bool onStop() = 0;
    virtual void onListenerFailure() = 0;
    virtual ZQHostNameLookup* hostCache() = 0;
    virtual bool readListenAddresses() = 0;

    ZQListener* createListener(const ZQString& address, uint32_t port, ZQString& errorText);
    void readAccessConfig();
    bool startListenerThread(ZQListenerRecord* record);
    ZQConnection* acceptNext(ZQCommBridge* bridge);
    // 0 the thread began, 1 its loop failed (restart it; true when a new thread took the record over),
    // 2 it ends.
    bool onListenerEvent(int event, ZQListenerRecord* record);

    const std::vector<ZQListener*>& listeners() const { return listeners_; }
    const std::vector<ZQString>& allowList() const { return allow_; }
    const std::vector<ZQString>& denyList() const { return deny_; }
    const ZQString& order() const { return order_; }
    const ZQString& kind() const { return kind_; }
    const ZQString& name() const { return name_; }
    double startTime() const { return startTime_; }

protected:
    // Listeners made by readListenAddresses go here.
    std::vector<ZQListener*> listeners_;
    // How long start and stop wait for the listener threads, in 1000 ms steps.
    int listenerWaits_ = 60;

private:
    static uint32_t listenerThread(uintptr_t record);
    void listenerLoop(ZQListenerRecord* record);
    static ZQString describe(const std::vector<ZQListener*>& listeners);
    void deleteListener(ZQListener* listener);

    ZQString kind_;
    std::vector<ZQString> allow_;
    std::vector<ZQString> deny_;
    ZQString order_;
    double startTime_;
    ZQString name_;
};
