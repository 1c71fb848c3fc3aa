#pragma once

// Shared helpers of the outbound-connection tests: an application instance that records the events it
// is sent, an environment with the test's connectors, a small link client over the chunk writer and
// decoder that sends what it has at once with blocking sends, and a loopback listener.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/ZQChunkChannel.h"
#include "net/ZQChunkStream.h"
#include "net/ZQConnection.h"
#include "net/ZQLinkClient.h"
#include "net/ZQMemoryDecoder.h"
#include "net/ZQNetConnection.h"
#include "net/ZQNetConnectionOwner.h"
#include "net/ZQOutboundEnvironment.h"
#include "net/ZQServerConnector.h"

namespace outboundtest {

using Clock = std::chrono::steady_clock;

struct Event {
    int type;
    ZQRefObjectPtr first;
    ZQRefObjectPtr second;
};

// The application instance: its script's event queue is a list the test reads.
class FakeInstance : public ZQNetConnectionOwner {
public:
    ZQString getFullName() override { return ZQString(u"app/_definst_"); }
    bool postEvent(int type, const ZQRefObjectPtr& first, const ZQRefObjectPtr& second) override {
        std::lock_guard lock(mutex);
        events.push_back({type, first, second});
        changed.notify_all();
        return true;
    }
    bool routeIncoming(const ZQRefObjectPtr&, const ZQMsgPtr& message) override {
        return takeStreamMessages && message && message->streamId() != 0;
    }
    // The proxy table would take the message.
    bool proxySend(ZQNetConnection*, const ZQMsgPtr&) override { return true; }

    // Waits (bounded) until count events of the type have arrived.
    bool waitFor(int type, size_t count = 1, int ms = 10000) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return countLocked(type) >= count; });
    }
    size_t count(int type) {
        std::lock_guard lock(mutex);
        return countLocked(type);
    }
    std::vector<Event> of(int type) {
        std::lock_guard lock(mutex);
        std::vector<Event> out;
        for (auto& e : events)
            if (e.type == type)
                out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }

    bool takeStreamMessages = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;

private:
    size_t countLocked(int type) {
        size_t n = 0;
        for (auto& e : events)
            n += e.type == type;
        return n;
    }
};

// A link client in the shape the rtmp connector drives; its output goes out at once, on the caller's thread.
class TestLinkClient : public ZQRefObject, public ZQLinkClient {
public:
    static inline std::atomic<uint64_t> nextId{1};
    static inline std::atomic<int> alive{0};
    // Set: no read can be posted, as for a socket that cannot join the port.
    static inline std::atomic<bool> failReads{false};

    explicit TestLinkClient(ZQConnection* connection) : id_(nextId.fetch_add(1)), connection_(connection) {
        alive.fetch_add(1);
        writer_.setIOCallback(&TestLinkClient::collect, this);
        lane_ = new ZQChunkChannel;
        lane_->setSource(&TestLinkClient::source, this);
        writer_.addChannel(lane_, 1, 0);
        decoder_.decoder().setEventCallback(&TestLinkClient::onEvent, this);
        connection_->attach(ZQRefObjectPtr(this));
    }
    ~TestLinkClient() override {
        for (ZQMsgBuffer* m : queue_)
            m->release();
        delete connection_;
        alive.fetch_sub(1);
    }

    uint64_t getId() const override { return id_; }
    ZQString getName() override { return ZQString(u"link"); }
    ZQString getIp() override { return connection_->peerAddressText(); }
    uint16_t getState() const override { return state_.load(); }
    void setState(uint16_t state) override { state_ = state; }
    void armDisconnect() override {
        std::lock_guard lock(mutex_);
        disconnectPending_ = true;
    }
    bool takeDisconnectPending() override {
        std::lock_guard lock(mutex_);
        bool was = disconnectPending_;
        disconnectPending_ = false;
        return was;
    }
    bool startHandshake() override {
        writer_.startHandshake();
        pump();
        return true;
    }
    bool sendConnectCommand(const ZQAmfCommand& command) override { return send(command.toMessage()); }
    bool send(const ZQMsgPtr& message) {
        if (!message)
            return false;
        {
            std::lock_guard lock(mutex_);
            message->addRef();
            queue_.push_back(message.get());
        }
        pump();
        return true;
    }
    bool countMessageIn(const ZQMsgPtr& message) override {
        if (state_.load() != kAccepted)
            return false;
        std::lock_guard lock(mutex_);
        received_.push_back(message);
        return true;
    }
    ZQMemoryDecoder& decoder() override { return decoder_; }
    bool readNext() override {
        if (failReads.load())
            return false;
        std::lock_guard lock(mutex_);
        if (connected_ && !connection_->readAsync(decoder_.page(), ZQMemoryDecoder::kPageSize))
            connected_ = false;
        if (!connected_)
            closeLocked();
        return connected_;
    }
    bool onWriteDone() override {
        std::lock_guard lock(mutex_);
        return connected_;
    }
    void countBytesOut(uint32_t) override {}
    void disconnect() override {
        std::lock_guard lock(mutex_);
        connected_ = false;
        closeLocked();
        disconnects.fetch_add(1);
    }
    ZQConnection* connection() const override { return connection_; }

    size_t receivedCount() {
        std::lock_guard lock(mutex_);
        return received_.size();
    }
    std::atomic<int> disconnects{0};

private:
    void closeLocked() {
        connection_->closeSocket();
        connection_->detach();
    }
    // Writes what the writer will give and sends it.
    void pump() {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < 100000; ++i) {
            bool more = false;
            ZQMsgBuffer* done = writer_.writeNext(more);
            if (done)
                done->release();
            else if (!more)
                break;
        }
        if (!out_.empty() && connected_)
            connection_->sendBlocking(out_.data(), uint32_t(out_.size()));
        out_.clear();
    }
    static uint32_t collect(void* context, const uint8_t* bytes, uint32_t count) {
        auto* self = static_cast<TestLinkClient*>(context);
        self->out_.insert(self->out_.end(), bytes, bytes + count);
        return count;
    }
    static ZQMsgBuffer* source(void* context, uint32_t, uint32_t& streamId, uint32_t& timestamp) {
        auto* self = static_cast<TestLinkClient*>(context);
        if (self->queue_.empty())
            return nullptr;
        ZQMsgBuffer* m = self->queue_.front();
        self->queue_.pop_front();
        streamId = m->streamId();
        timestamp = m->timestamp();
        return m;
    }
    static bool onEvent(void* context, int event, uintptr_t argument, uint32_t extra) {
        auto* self = static_cast<TestLinkClient*>(context);
        if (event == ZQPeerUserControl)
            return true;
        bool handled = self->writer_.onPeerEvent(event, argument, extra);
        self->pump();
        return handled;
    }

    const uint64_t id_;
    ZQConnection* connection_;
    std::recursive_mutex mutex_; // guards the flags, the queue, the output and received_
    std::atomic<uint16_t> state_{kNew};
    bool disconnectPending_ = false;
    bool connected_ = true;
    ZQMemoryDecoder decoder_;
    ZQChunkStream writer_;
    ZQChunkChannel* lane_ = nullptr; // owned by the writer
    std::deque<ZQMsgBuffer*> queue_;
    std::vector<uint8_t> out_;
    std::vector<ZQMsgPtr> received_;
};

// The test's connectors by scheme, and link clients of the test's own kind.
class TestEnvironment : public ZQOutboundEnvironment {
public:
    TestEnvironment() { setOutboundEnvironment(this); }
    ~TestEnvironment() override { setOutboundEnvironment(nullptr); }
    ZQServerConnector* findConnector(const ZQMBString& scheme) override {
        auto it = connectors.find(std::string(scheme.c_str()));
        return it == connectors.end() ? nullptr : it->second;
    }
    ZQRefObjectPtr makeLinkClient(ZQConnection* connection, const ZQNetConnectionOwnerPtr&) override {
        return ZQRefObjectPtr(new TestLinkClient(connection));
    }
    std::map<std::string, ZQServerConnector*> connectors;
};

template <class F> bool waitUntil(F f, int ms = 10000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

// A loopback TCP listener on a free port; each accepted connection goes to the test's handler on a thread
// of its own, which closes the descriptor.
class LoopbackListener {
public:
    explicit LoopbackListener(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                    break;
                if (stopping_.load()) {
                    ::close(c);
                    break;
                }
                accepted.fetch_add(1);
                std::lock_guard lock(mutex_);
                open_.insert(c);
                workers_.emplace_back([this, c] {
                    handler_(c);
                    {
                        std::lock_guard lock(mutex_);
                        open_.erase(c);
                        ::close(c);
                    }
                    finished.fetch_add(1);
                });
            }
        });
    }
    ~LoopbackListener() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        std::vector<std::thread> workers;
        {
            // Handlers waiting on a peer that keeps its socket (a pooled one) are woken now.
            std::lock_guard lock(mutex_);
            for (int c : open_)
                ::shutdown(c, SHUT_RDWR);
            workers.swap(workers_);
        }
        for (auto& t : workers)
            t.join();
    }
    uint16_t port() const { return port_; }
    std::atomic<int> accepted{0};
    std::atomic<int> finished{0}; // connections whose handler has returned

private:
    std::function<void(int)> handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_; // guards open_ and workers_
    std::set<int> open_;
    std::vector<std::thread> workers_;
};

// A port with nothing listening on it.
inline uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Reads with a bound on the wait; -1 on time-out or error, 0 at the peer's close.
inline long recvWithin(int fd, void* buffer, size_t n, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::recv(fd, buffer, n, 0);
}

inline bool recvExactly(int fd, void* buffer, size_t n, int ms) {
    size_t done = 0;
    while (done < n) {
        long got = recvWithin(fd, static_cast<char*>(buffer) + done, n - done, ms);
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

inline bool sendText(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        long n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace outboundtest
