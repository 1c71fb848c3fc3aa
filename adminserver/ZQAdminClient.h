#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "net/ZQChunkChannel.h"
#include "net/ZQChunkStream.h"
#include "net/ZQMemoryDecoder.h"
#include "net/ZQMsgBuffer.h"

class ZQConnection;
class ZQAdminClient;
using ZQAdminClientPtr = ZQRefPtr<ZQAdminClient>;

// The one outgoing message lane of an administration connection: a FIFO the chunk writer pulls from.
class ZQAdminOutputQueue {
public:
    explicit ZQAdminOutputQueue(ZQAdminClient& owner);
    virtual ~ZQAdminOutputQueue();
    ZQAdminOutputQueue(const ZQAdminOutputQueue&) = delete;
    ZQAdminOutputQueue& operator=(const ZQAdminOutputQueue&) = delete;

    void push(const ZQMsgPtr& message);
    size_t size();
    // Bytes of the messages still waiting (the one the writer holds is no longer counted).
    uint64_t bytes();
    // The chunk writer's pull: the oldest message with one reference, its own stream id and timestamp.
    static ZQMsgBuffer* pull(void* queue, uint32_t argument, uint32_t& streamId, uint32_t& timestamp);

    ZQChunkChannel* channel() const { return channel_; }
    void setChannel(ZQChunkChannel* channel) { channel_ = channel; }

private:
    ZQAdminClient& owner_;
    ZQChunkChannel* channel_ = nullptr; // owned by the owner's chunk stream once added
    ZQLock lock_;                       // guards messages_ and bytes_
    std::deque<ZQMsgPtr> messages_;
    uint64_t bytes_ = 0;
};

// One RTMP connection of the administration server: either an administrator's own connection (accepted
// by the admin adaptor) or a link's connection to the main server (made by the admin connector). Writes
// never block: what the socket does not take at once goes out as one overlapped write, and the queue
// behind it is bounded so that a peer that stops reading is dropped instead of holding memory.
class ZQAdminClient : public ZQRefObject {
public:
    enum State : uint16_t {
        kNew = 0,         // administrator: next message goes to the login; server side: connect not sent
        kConnectSent = 1, // server side: "connect" sent, answer awaited
        kLoggedIn = 2,    // administrator logged in / main server accepted the link
        kRefused = 4,     // login refused (closes once the refusal is written) / main server refused
        kClosed = 5,
    };
    static constexpr uint32_t kOutputCapacity = 4096;
    static constexpr uint64_t kDefaultOutputLimit = 4u << 20;

    // The bytes one connection may have waiting to be sent; a send beyond it drops the connection. Process
    // wide; tests shorten it.
    static void setOutputLimitBytes(uint64_t bytes);

    // connection may be null (a client with no socket); the client owns it.
    explicit ZQAdminClient(ZQConnection* connection);
    ~ZQAdminClient() override;
    ZQAdminClient(const ZQAdminClient&) = delete;
    ZQAdminClient& operator=(const ZQAdminClient&) = delete;

    // Queues a message (the same buffer, not a copy) and writes it out; false, nothing queued, unless the
    // state is 1, 2 or 4. A message that would take the waiting output past the limit closes the
    // connection (logged) and is not queued.
    bool send(const ZQMsgPtr& message);
    void flush();
    bool readNext();
    bool onWriteDone();
    bool startHandshake();
    void close();

    uint16_t getState();
    void setState(uint16_t state);
    bool isConnected();
    // The lock of the client's output and state changes (the set is listed at lock_).
    ZQLock& lock() { return lock_; }

    // Set by the login on an administrator's client before its link is published (so they are read without
    // the lock: another administrator's command may read them while this client is blocked in a send);
    // empty on a server client.
    ZQString getServiceName();
    ZQString getAdminType();
    ZQString getAdaptorName();
    ZQString getVHostName();
    void setServiceName(const ZQString& name);
    void setAdminType(const ZQString& type);
    void setAdaptorName(const ZQString& name);
    void setVHostName(const ZQString& name);

    // A number that tells live connections apart (a per-process counter).
    uint32_t id() const { return id_; }
    // The peer's dotted address, empty without a socket.
    ZQString getPeerAddress();
    ZQConnection* connection() { return connection_; }
    ZQMemoryDecoder& decoder() { return decoder_; }
    size_t queuedMessages() { return outputQueue_->size(); }

    // Decodes the bytes of one completed read and hands every complete message to handle, in order. Bad
    // input or an exception is logged (as coming from app, the dump's messages in the given categories) and
    // closes the connection.
    void processInput(uint32_t bytes, const char16_t* app, uint32_t badDataCategory, uint32_t exceptionCategory,
                      const std::function<void(const ZQMsgPtr&)>& handle);

private:
    static uint32_t writeBytes(void* client, const uint8_t* bytes, uint32_t count);
    static bool onPeerEvent(void* client, int event, uintptr_t argument, uint32_t extra);
    bool writeStep();
    void dropSlowPeer(uint64_t waiting);
    void handleUserControl(const ZQMsgBuffer* message);

    const uint32_t id_;
    ZQConnection* connection_ = nullptr; // owned
    // Re-entrant. Guards the output side (chunkStream_'s writer, outputBuffer_ with outputLength_ and
    // outputCapacity_, writing_, refusalQueued_), connected_, and the writes of the four names below
    // (read without it once the login has set them). state_ is atomic and read without it.
    ZQLock lock_;
    ZQMemoryDecoder decoder_;
    ZQChunkStream chunkStream_;
    std::unique_ptr<uint8_t[]> outputBuffer_;
    uint32_t outputLength_ = 0;
    uint32_t outputCapacity_ = kOutputCapacity;
    uint8_t connected_ = 0;
    // An overlapped write of outputBuffer_ is in flight: the buffer stays untouched until it completes.
    bool writing_ = false;
    // The refusal of a login has been queued: once everything is written, the connection closes.
    bool refusalQueued_ = false;
    std::atomic<uint16_t> state_{kNew};
    std::unique_ptr<ZQAdminOutputQueue> outputQueue_;
    ZQString serviceName_;
    ZQString adminType_;
    ZQString adaptorName_;
    ZQString vhostName_;
};
