#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "platform/PlatformCompletionPort.h"

class ZQConnection;

// What a connection and its contexts share, so that a context outliving its connection (an operation
// still in flight when the owner deleted the socket) can tell and free itself.
struct ZQIOLink {
    std::mutex mutex; // guards conn, every context's flags and the connection's context pointers and socket
    ZQConnection* conn = nullptr;
};

// The overlapped record of one direction of one connection. The platform record is its base, so the
// pointer a completion returns is the context.
class ZQIOContext : public PlatformOverlapped {
public:
    static constexpr uint8_t kRead = 0;
    static constexpr uint8_t kWrite = 1;

    ZQIOContext(uint8_t kind, const ZQRefObjectPtr& client, std::shared_ptr<ZQIOLink> link);
    ~ZQIOContext() = default;
    ZQIOContext(const ZQIOContext&) = delete;
    ZQIOContext& operator=(const ZQIOContext&) = delete;

    static ZQIOContext* fromOverlapped(PlatformOverlapped* ov) { return static_cast<ZQIOContext*>(ov); }

    ZQRefObjectPtr client;
    uint8_t kind;
    uint8_t readPending = 0;
    uint8_t writePending = 0;
    PlatformBuffer buffer;

    // The completion machinery's view. Guarded by link->mutex (a quit context has no link).
    std::shared_ptr<ZQIOLink> link;
    int handlers = 0;      // completion threads handling this context's completions
    bool detached = false; // the owner let go; freed once nothing is in flight

    uint8_t& pendingFlag() { return kind == kRead ? readPending : writePending; }

    // Called by the completion thread when it dequeues this context: the operation is over, so its
    // flag is cleared (the old value is returned) and the context is held until endCompletion.
    static bool beginCompletion(ZQIOContext* ctx, ZQRefObjectPtr& client);
    // Called when the completion has been handled: frees the context when no operation is in flight and
    // its connection let it go, was closed or no longer exists.
    static void endCompletion(ZQIOContext* ctx);
};

// One TCP socket with its read and write contexts and its peer address.
class ZQConnection {
public:
    ZQConnection();
    virtual ~ZQConnection();
    ZQConnection(const ZQConnection&) = delete;
    ZQConnection& operator=(const ZQConnection&) = delete;

    void closeSocket();
    // Makes the read and write contexts, each holding a reference to client. Contexts still present
    // are let go first, so a second attach never leaks them.
    void attach(const ZQRefObjectPtr& client);
    // Frees the contexts that have no operation in flight; the others are freed by their completion.
    void detach();
    bool isReadPending();
    bool isWritePending();
    ZQRefObjectPtr getClient();

    bool readAsync(void* buffer, uint32_t length);
    // The buffer must stay untouched until the write completes.
    bool writeAsync(const void* buffer, uint32_t length);
    uint32_t sendBlocking(const void* bytes, uint32_t count);
    // Writes what the socket takes at once, with no operation and no completion; -1 when that is not
    // possible (no socket, a write in flight, an error), which the caller leaves to writeAsync.
    int64_t sendNow(const void* bytes, uint32_t length);
    // Gathers the socket's small receives for ms milliseconds (platformSetReceiveGather); false without
    // a socket.
    bool gatherReads(int ms);

    PlatformSocketHandle socket() const { return socket_.load(); }
    bool hasSocket() const { return socket_.load() != kInvalidSocket; }
    // Takes over an open socket and its peer (addresses in network order).
    void setSocket(PlatformSocketHandle s, uint32_t peerAddr, uint16_t peerPort);
    uint32_t peerAddress() const { return peerAddr_; }
    uint16_t peerPort() const { return peerPort_; }
    const ZQString& peerAddressText() const { return peerText_; }

    // Test support: whether the contexts exist.
    bool hasReadContext();
    bool hasWriteContext();

private:
    friend class ZQIOContext;

    bool postAsync(uint8_t kind, void* buffer, uint32_t length);
    // Removes ctx from this connection; returns it when the caller must delete it (after unlocking).
    ZQIOContext* letGoLocked(ZQIOContext*& slot);

    ZQIOContext* readContext_ = nullptr;  // guarded by link_->mutex
    ZQIOContext* writeContext_ = nullptr; // guarded by link_->mutex
    std::atomic<PlatformSocketHandle> socket_{kInvalidSocket};
    uint32_t peerAddr_ = 0;
    uint16_t peerPort_ = 0;
    ZQString peerText_;
    std::shared_ptr<ZQIOLink> link_;
};
