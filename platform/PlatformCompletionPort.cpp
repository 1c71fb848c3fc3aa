#include "platform/PlatformCompletionPort.h"

#include <cerrno>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <queue>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

// Completions found while a socket's mutex is held wait here and are posted once it is left, all of one
// pass under one lock of the port: a woken worker that starts the next operation at once then finds the
// socket free, and a pass over many ready sockets costs one hand-over instead of one per socket.
namespace {
thread_local std::vector<PlatformPendingPost>* t_pendingPosts = nullptr;
// The port whose reactor runs on this thread, if any.
thread_local const PlatformCompletionPort* t_reactorOf = nullptr;
// The port of this thread's innermost KeepOwnCompletion, the completion it kept (port null: none), and
// whether this thread's last dequeue took a kept completion.
thread_local const PlatformCompletionPort* t_keepFor = nullptr;
thread_local PlatformPendingPost t_kept{nullptr, 0, 0, nullptr, 0};
thread_local bool t_tookKept = false;

// Collects the completions of a scope and posts them when it ends.
class PendingPostScope {
public:
    PendingPostScope() : previous_(t_pendingPosts) { t_pendingPosts = &posts_; }
    ~PendingPostScope() {
        t_pendingPosts = previous_;
        flush();
    }
    void flush();
    PendingPostScope(const PendingPostScope&) = delete;
    PendingPostScope& operator=(const PendingPostScope&) = delete;

private:
    std::vector<PlatformPendingPost>* previous_;
    std::vector<PlatformPendingPost> posts_;
};
} // namespace

// The state of one socket joined to a port. The reactor and the posting threads meet under its mutex.
struct PlatformSocketState {
    int fd = -1;
    uint32_t generation = 0;
    uintptr_t key = 0;
    PlatformPortPtr port;

    // mutex guards everything below.
    std::mutex mutex;
    bool closed = false;
    PlatformOverlapped* readOv = nullptr;
    PlatformBuffer readBuf;
    PlatformOverlapped* writeOv = nullptr;
    PlatformBuffer writeBuf;
    uint32_t writeDone = 0;
    // Whether a receive may find data. Edge-triggered readiness only fires for new data, so a receive
    // that came back short (the queue was drained) waits for the next edge instead of asking again just
    // to hear EAGAIN. A hang-up keeps it set: the end of the stream follows the last data without an edge.
    bool readable = true;
    bool hungUp = false;
    // Receive gathering (platformSetReceiveGather). While gatherMs is above 0, a receive the reactor
    // makes does not complete with its first bytes. They stay in the socket, whose low-water mark is
    // raised to a buffer's worth (at most kGatherWakeBytes) so that smaller pieces wake nobody, and one
    // read takes them all when gatherMs have passed since the first (firstBytes), when that much waits, or
    // when the peer is gone (lowWater tells the mark is raised). A socket that refuses the mark is read at
    // once. held tells that the reactor has the socket in its list of held receives.
    int gatherMs = 0;
    bool held = false;
    bool lowWater = false;
    std::chrono::steady_clock::time_point firstBytes;

    // Raises the low-water mark for a hold; false when the socket has that much already (or refuses).
    bool holdInSocket() {
        int mark = int(std::min<uint32_t>(readBuf.len, PlatformCompletionPort::kGatherWakeBytes));
        if (setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) != 0)
            return false;
        lowWater = true;
        int queued = 0;
        return ioctl(fd, FIONREAD, &queued) == 0 && queued < mark;
    }
    void endHoldInSocket() {
        if (!lowWater)
            return;
        int mark = 1;
        setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
        lowWater = false;
    }

    void complete(PlatformOverlapped* ov, uint32_t bytes, int error) {
        ov->internal = uintptr_t(error);
        ov->internalHigh = bytes;
        if (t_pendingPosts)
            t_pendingPosts->push_back(PlatformPendingPost{port.get(), bytes, key, ov, error});
        else
            port->post(bytes, key, ov, error);
    }

    // One non-blocking receive for the pending read. False while it would block, and while the reactor
    // (mayHold) holds a receive for gathering.
    bool tryRead(bool mayHold = false) {
        // The first bytes of a gathered receive wait in the socket; an edge while they wait means a
        // buffer's worth or the peer's end, and is read at once.
        if (mayHold && readable && gatherMs > 0 && !hungUp && !lowWater) {
            firstBytes = std::chrono::steady_clock::now();
            if (holdInSocket())
                return false;
        }
        for (;;) {
            if (!readable)
                return false;
            ssize_t n = recv(fd, readBuf.buf, readBuf.len, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                readable = false;
                return false;
            }
            if (n > 0 && uint32_t(n) < readBuf.len && !hungUp)
                readable = false;
            if (n < 0)
                completeRead(0, platformErrorFromErrno(errno));
            else
                completeRead(uint32_t(n), 0);
            return true;
        }
    }

    void completeRead(uint32_t bytes, int error) {
        endHoldInSocket();
        PlatformOverlapped* ov = readOv;
        readOv = nullptr;
        complete(ov, bytes, error);
    }

    // Sends as much of the pending write as the socket takes; completes it once every byte went out.
    // Returns an error number when the very first attempt fails (the caller reports it at once), else 0.
    int tryWrite(bool first) {
        while (writeDone < writeBuf.len) {
            ssize_t n = send(fd, writeBuf.buf + writeDone, writeBuf.len - writeDone, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return 0;
            if (n < 0) {
                int error = platformErrorFromErrno(errno);
                PlatformOverlapped* ov = writeOv;
                writeOv = nullptr;
                if (first && writeDone == 0)
                    return error;
                complete(ov, writeDone, error);
                return 0;
            }
            writeDone += uint32_t(n);
        }
        PlatformOverlapped* ov = writeOv;
        writeOv = nullptr;
        complete(ov, writeDone, 0);
        return 0;
    }
};

namespace {
using StatePtr = std::shared_ptr<PlatformSocketState>;

// Every socket joined to some port, by descriptor. A descriptor number is reused after a close, so
// each registration also carries a generation that the reactor checks against its epoll tag.
struct SocketTable {
    std::shared_mutex mutex;
    std::unordered_map<int, StatePtr> sockets;
    std::atomic<uint32_t> nextGeneration{1};

    StatePtr find(int fd) {
        std::shared_lock lock(mutex);
        auto it = sockets.find(fd);
        return it == sockets.end() ? nullptr : it->second;
    }
    StatePtr take(int fd) {
        std::unique_lock lock(mutex);
        auto it = sockets.find(fd);
        if (it == sockets.end())
            return nullptr;
        StatePtr s = std::move(it->second);
        sockets.erase(it);
        return s;
    }
};

SocketTable& table() {
    static SocketTable* t = new SocketTable; // lives to the end of the process, past static destructors
    return *t;
}

uint64_t tagOf(int fd, uint32_t generation) {
    return (uint64_t(generation) << 32) | uint32_t(fd);
}
} // namespace

void PendingPostScope::flush() {
    size_t i = 0;
    while (i < posts_.size()) {
        if (posts_[i].port == t_keepFor && !t_kept.port) {
            t_kept = posts_[i++];
            continue;
        }
        size_t j = i + 1;
        while (j < posts_.size() && posts_[j].port == posts_[i].port)
            ++j;
        posts_[i].port->postMany(posts_.data() + i, j - i);
        i = j;
    }
    posts_.clear();
}

PlatformCompletionPort::KeepOwnCompletion::KeepOwnCompletion(const PlatformCompletionPort& port)
    : previous_(t_keepFor) {
    t_keepFor = &port;
}

PlatformCompletionPort::KeepOwnCompletion::~KeepOwnCompletion() {
    t_keepFor = previous_;
}

void PlatformCompletionPort::releaseKept() {
    if (t_kept.port != this)
        return;
    PlatformPendingPost kept = t_kept;
    t_kept.port = nullptr;
    post(kept.bytes, kept.key, kept.ov, kept.error);
}

PlatformCompletionPort::PlatformCompletionPort(uint32_t concurrency) : concurrency_(concurrency) {}

PlatformPortPtr PlatformCompletionPort::create(uint32_t concurrency) {
    PlatformPortPtr port(new PlatformCompletionPort(concurrency));
    port->epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    port->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port->epollFd_ < 0 || port->wakeFd_ < 0) {
        platformSetLastError(platformErrorFromErrno(errno));
        return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ~uint64_t(0);
    if (epoll_ctl(port->epollFd_, EPOLL_CTL_ADD, port->wakeFd_, &ev) != 0) {
        platformSetLastError(platformErrorFromErrno(errno));
        return nullptr;
    }
    try {
        // The reactor holds only a plain pointer: close() joins it before the port can go away.
        port->reactor_ = std::thread([p = port.get()] { p->reactorLoop(); });
    } catch (...) {
        platformSetLastError(kErrNotEnoughMemory);
        return nullptr;
    }
    return port;
}

PlatformCompletionPort::~PlatformCompletionPort() {
    close();
    // A close from the reactor thread itself leaves the descriptors to here.
    releaseDescriptors();
}

void PlatformCompletionPort::releaseDescriptors() {
    std::unique_lock lock(epollMutex_);
    if (epollFd_ >= 0)
        ::close(epollFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    epollFd_ = wakeFd_ = -1;
}

bool PlatformCompletionPort::associate(PlatformSocketHandle s, uintptr_t key) {
    if (s < 0 || isClosed()) {
        platformSetLastError(kErrInvalidHandle);
        return false;
    }
    auto state = std::make_shared<PlatformSocketState>();
    state->fd = s;
    state->key = key;
    state->port = shared_from_this();
    state->generation = table().nextGeneration.fetch_add(1);
    {
        std::unique_lock lock(table().mutex);
        if (table().sockets.count(s)) {
            platformSetLastError(kErrWsaInvalid);
            return false;
        }
        table().sockets[s] = state;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = tagOf(s, state->generation);
    int added;
    {
        std::shared_lock lock(epollMutex_);
        added = epollFd_ >= 0 ? epoll_ctl(epollFd_, EPOLL_CTL_ADD, s, &ev) : (errno = EBADF, -1);
    }
    if (added != 0) {
        int error = platformErrorFromErrno(errno);
        table().take(s);
        platformSetLastError(error);
        return false;
    }
    return true;
}

// One thread waiting in dequeue. Its word goes from 0 to 1 once a packet (or the close) was left for it.
struct PlatformCompletionPort::Waiter {
    std::atomic<uint32_t> signalled{0};
    bool handed = false; // packet holds what was left; false for a close
    Packet packet{};

    // Waits for the word; false when the time ran out first (timeoutMs < 0: no limit).
    bool wait(int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        while (signalled.load(std::memory_order_acquire) == 0) {
            timespec left{};
            timespec* limit = nullptr;
            if (timeoutMs >= 0) {
                auto rest = deadline - std::chrono::steady_clock::now();
                if (rest <= std::chrono::nanoseconds(0))
                    return false;
                auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
                left.tv_sec = time_t(ns / 1000000000);
                left.tv_nsec = long(ns % 1000000000);
                limit = &left;
            }
            // EAGAIN (the word changed first), EINTR and a time-out all go round to look at the word again.
            syscall(SYS_futex, &signalled, FUTEX_WAIT_PRIVATE, 0, limit, nullptr, 0);
        }
        return true;
    }
};

PlatformCompletionPort::Waiter* PlatformCompletionPort::handToWaiter(const Packet& packet) {
    if (idle_.empty())
        return nullptr;
    Waiter* w = idle_.back();
    idle_.pop_back();
    w->packet = packet;
    w->handed = true;
    return w;
}

void PlatformCompletionPort::wake(Waiter* waiter) {
    waiter->signalled.store(1, std::memory_order_release);
    // The waiter may already have seen the word and gone; a wake of an address nobody waits on does nothing,
    // and a waiter that reuses it looks at its own word again.
    syscall(SYS_futex, &waiter->signalled, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool PlatformCompletionPort::post(uint32_t bytes, uintptr_t key, PlatformOverlapped* ov, int error) {
    Waiter* w;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return false;
        Packet packet{bytes, key, ov, error};
        w = handToWaiter(packet);
        if (!w)
            queue_.push_back(packet);
    }
    if (w)
        wake(w);
    return true;
}

void PlatformCompletionPort::postMany(const PlatformPendingPost* posts, size_t n) {
    // A woken thread takes the queued packets after its own too, so a few of them serve a whole pass;
    // they would only queue up on the port's lock if each packet woke one.
    Waiter* woken[64];
    size_t count = 0;
    bool tellReactor = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        for (size_t i = 0; i < n; ++i) {
            Packet packet{posts[i].bytes, posts[i].key, posts[i].ov, posts[i].error};
            Waiter* w = i % kPacketsPerWake == 0 && count < std::size(woken) ? handToWaiter(packet) : nullptr;
            if (w)
                woken[count++] = w;
            else
                queue_.push_back(packet);
        }
        // The woken threads normally take the rest long before the bound; the reactor looks once it is past.
        if (!queue_.empty() && !idle_.empty() && !strandWatch_.load(std::memory_order_relaxed)) {
            strandedSince_ = std::chrono::steady_clock::now();
            strandWatch_.store(true, std::memory_order_release);
            tellReactor = t_reactorOf != this;
        }
    }
    for (size_t i = 0; i < count; ++i)
        wake(woken[i]);
    if (tellReactor)
        platformSignalWakeEvent(wakeFd_);
}

int PlatformCompletionPort::serveStranded() {
    if (!strandWatch_.load(std::memory_order_acquire))
        return -1;
    Waiter* woken[64];
    size_t count = 0;
    int timeout = -1;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || queue_.empty() || idle_.empty()) {
            strandWatch_.store(false, std::memory_order_relaxed);
            return -1;
        }
        auto now = std::chrono::steady_clock::now();
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - strandedSince_).count();
        if (waited < kStrandedBoundMs)
            return int(kStrandedBoundMs - waited);
        // The same saving as a pass: a thread woken here takes the queued packets after its own.
        size_t wakes = (queue_.size() + kPacketsPerWake - 1) / kPacketsPerWake;
        while (wakes-- > 0 && count < std::size(woken) && !queue_.empty() && !idle_.empty()) {
            woken[count++] = handToWaiter(queue_.front());
            queue_.pop_front();
        }
        if (!queue_.empty() && !idle_.empty()) {
            strandedSince_ = now;
            timeout = kStrandedBoundMs;
        } else {
            strandWatch_.store(false, std::memory_order_relaxed);
        }
    }
    for (size_t i = 0; i < count; ++i)
        wake(woken[i]);
    return timeout;
}

bool PlatformCompletionPort::dequeue(uint32_t& bytes, uintptr_t& key, PlatformOverlapped*& ov, int& error,
                                     int timeoutMs) {
    if (t_kept.port == this) {
        if (!t_tookKept) {
            t_tookKept = true;
            bytes = t_kept.bytes;
            key = t_kept.key;
            ov = t_kept.ov;
            error = t_kept.error;
            t_kept.port = nullptr;
            return error == 0;
        }
        releaseKept();
    }
    t_tookKept = false;
    Waiter self;
    {
        std::unique_lock lock(mutex_);
        if (!closed_ && !queue_.empty()) {
            self.packet = queue_.front();
            queue_.pop_front();
            self.handed = true;
        } else if (!closed_) {
            idle_.push_back(&self);
            lock.unlock();
            if (!self.wait(timeoutMs)) {
                lock.lock();
                auto found = std::find(idle_.begin(), idle_.end(), &self);
                if (found != idle_.end()) {
                    idle_.erase(found);
                    ov = nullptr;
                    bytes = 0;
                    error = kErrWaitTimeout;
                    return false;
                }
                // A packet or the close reached this thread as its time ran out: it is on its way.
                lock.unlock();
                self.wait(-1);
            }
        }
    }
    if (!self.handed) {
        ov = nullptr;
        bytes = 0;
        error = kErrAbandonedWait;
        return false;
    }
    bytes = self.packet.bytes;
    key = self.packet.key;
    ov = self.packet.ov;
    error = self.packet.error;
    return self.packet.error == 0;
}

void PlatformCompletionPort::close() {
    std::vector<Waiter*> waiting;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        queue_.clear();
        waiting.swap(idle_);
    }
    for (Waiter* w : waiting)
        wake(w);
    platformSignalWakeEvent(wakeFd_);
    if (reactor_.joinable()) {
        if (reactor_.get_id() == std::this_thread::get_id()) {
            reactor_.detach();
            return;
        }
        reactor_.join();
    }
    releaseDescriptors();
}

bool PlatformCompletionPort::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

size_t PlatformCompletionPort::queuedPackets() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

size_t PlatformCompletionPort::idleThreads() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

namespace {
// The receives the reactor holds for gathering, earliest due first.
class HeldReceives {
public:
    using Clock = std::chrono::steady_clock;

    // After a reactor-side receive; the caller holds the socket's mutex.
    void noteIfHeld(const StatePtr& state) {
        if (state->held || !state->readOv || !state->lowWater)
            return;
        state->held = true;
        held_.push(Entry{state->firstBytes + std::chrono::milliseconds(state->gatherMs), state});
    }
    // Completes the receives that are due; returns how long until the next one (-1: none held).
    int completeDue() {
        if (held_.empty())
            return -1;
        auto now = Clock::now();
        while (!held_.empty() && held_.top().due <= now) {
            StatePtr state = held_.top().state;
            held_.pop();
            std::lock_guard lock(state->mutex);
            state->held = false;
            if (state->closed || !state->readOv || !state->lowWater)
                continue;
            // What waited in the socket, in one read.
            state->endHoldInSocket();
            state->tryRead();
        }
        if (held_.empty())
            return -1;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(held_.top().due - now).count();
        return int(wait) + 1; // rounded up, so the wait does not end just before the due time
    }

private:
    struct Entry {
        Clock::time_point due;
        StatePtr state;
        bool operator>(const Entry& other) const { return due > other.due; }
    };
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> held_;
};
} // namespace

void PlatformCompletionPort::reactorLoop() {
    t_reactorOf = this;
    epoll_event events[128];
    HeldReceives held;
    int timeout = -1;
    for (;;) {
        int n = epoll_wait(epollFd_, events, 128, timeout);
        if (n < 0 && errno != EINTR)
            return;
        {
            PendingPostScope posts;
            for (int i = 0; i < n; ++i) {
                uint64_t tag = events[i].data.u64;
                if (tag == ~uint64_t(0)) {
                    if (isClosed())
                        return;
                    // Not a close: a post from another thread left packets for the stranded watch.
                    uint64_t count;
                    ssize_t r = read(wakeFd_, &count, sizeof count);
                    (void)r;
                    continue;
                }
                int fd = int(uint32_t(tag));
                StatePtr state = table().find(fd);
                if (!state || state->generation != uint32_t(tag >> 32))
                    continue; // a late event for a socket that was closed, or whose number was reused
                uint32_t ev = events[i].events;
                std::lock_guard lock(state->mutex);
                if (state->closed)
                    continue;
                if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    state->readable = true;
                    if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                        state->hungUp = true;
                    if (state->readOv) {
                        state->tryRead(true);
                        held.noteIfHeld(state);
                    }
                }
                if (state->writeOv && (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)))
                    state->tryWrite(false);
            }
            timeout = held.completeDue();
        }
        int strandWait = serveStranded();
        if (strandWait >= 0 && (timeout < 0 || strandWait < timeout))
            timeout = strandWait;
    }
}

int platformRecvAsync(PlatformSocketHandle s, const PlatformBuffer& buffer, PlatformOverlapped* ov) {
    StatePtr state = s >= 0 ? table().find(s) : nullptr;
    if (!state)
        return s < 0 ? kErrWsaNotSocket : kErrWsaInvalid;
    PendingPostScope posts; // ends after the lock below
    std::lock_guard lock(state->mutex);
    if (state->closed)
        return kErrWsaNotSocket;
    if (state->readOv)
        return kErrWsaInProgress;
    if (buffer.len == 0) {
        state->complete(ov, 0, 0);
        return 0;
    }
    state->readOv = ov;
    state->readBuf = buffer;
    state->tryRead();
    return 0;
}

int platformSendAsync(PlatformSocketHandle s, const PlatformBuffer& buffer, PlatformOverlapped* ov) {
    StatePtr state = s >= 0 ? table().find(s) : nullptr;
    if (!state)
        return s < 0 ? kErrWsaNotSocket : kErrWsaInvalid;
    PendingPostScope posts; // ends after the lock below
    std::lock_guard lock(state->mutex);
    if (state->closed)
        return kErrWsaNotSocket;
    if (state->writeOv)
        return kErrWsaInProgress;
    state->writeOv = ov;
    state->writeBuf = buffer;
    state->writeDone = 0;
    return state->tryWrite(true);
}

int platformSendNow(PlatformSocketHandle s, const char* bytes, uint32_t length, uint32_t& sent) {
    sent = 0;
    StatePtr state = s >= 0 ? table().find(s) : nullptr;
    if (!state)
        return s < 0 ? kErrWsaNotSocket : kErrWsaInvalid;
    std::lock_guard lock(state->mutex);
    if (state->closed)
        return kErrWsaNotSocket;
    if (state->writeOv)
        return kErrWsaInProgress;
    while (sent < length) {
        ssize_t n = send(state->fd, bytes + sent, length - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n < 0)
            return sent > 0 ? 0 : platformErrorFromErrno(errno); // a later send reports it
        sent += uint32_t(n);
    }
    return 0;
}

bool platformSetReceiveGather(PlatformSocketHandle s, int ms) {
    StatePtr state = s >= 0 ? table().find(s) : nullptr;
    if (!state) {
        platformSetLastError(s < 0 ? kErrWsaNotSocket : kErrWsaInvalid);
        return false;
    }
    std::lock_guard lock(state->mutex);
    state->gatherMs = std::clamp(ms, 0, PlatformCompletionPort::kMaxReceiveGatherMs);
    return true;
}

bool platformIsAssociated(PlatformSocketHandle s) {
    return s >= 0 && table().find(s) != nullptr;
}

void platformCloseSocket(PlatformSocketHandle s) {
    if (s < 0)
        return;
    StatePtr state = table().take(s);
    if (!state) {
        ::close(s);
        return;
    }
    PlatformOverlapped* readOv;
    PlatformOverlapped* writeOv;
    uint32_t written;
    {
        std::lock_guard lock(state->mutex);
        state->closed = true;
        {
            std::shared_lock epollLock(state->port->epollMutex_);
            if (state->port->epollFd_ >= 0)
                epoll_ctl(state->port->epollFd_, EPOLL_CTL_DEL, s, nullptr);
        }
        readOv = state->readOv;
        writeOv = state->writeOv;
        written = state->writeDone;
        state->readOv = state->writeOv = nullptr;
        ::close(s);
    }
    if (readOv)
        state->complete(readOv, 0, kErrOperationAborted);
    if (writeOv)
        state->complete(writeOv, written, kErrOperationAborted);
}
