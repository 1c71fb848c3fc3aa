#include "platform/PlatformSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {
thread_local int tLastError = 0;

int failWithErrno() {
    tLastError = platformErrorFromErrno(errno);
    return tLastError;
}

bool setIntOption(PlatformSocketHandle s, int level, int name, int value) {
    if (setsockopt(s, level, name, &value, sizeof value) != 0) {
        failWithErrno();
        return false;
    }
    return true;
}

sockaddr_in makeAddress(uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = port;
    return sa;
}
} // namespace

int platformErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return kErrNone;
    case EAGAIN:
    case EINPROGRESS:
        return kErrWsaWouldBlock;
    case EALREADY:
        return kErrWsaInProgress;
    case ECONNRESET:
        return kErrWsaConnReset;
    case ECONNABORTED:
    case EPIPE:
        return kErrWsaConnAborted;
    case ETIMEDOUT:
    case EHOSTUNREACH:
        return kErrNetNameDeleted;
    case ECONNREFUSED:
        return kErrWsaConnRefused;
    case ENETUNREACH:
        return kErrWsaNetUnreach;
    case EBADF:
    case ENOTSOCK:
        return kErrWsaNotSocket;
    case EINVAL:
        return kErrWsaInvalid;
    case EINTR:
        return kErrWsaInterrupted;
    case EMFILE:
    case ENFILE:
        return kErrWsaTooManyFiles;
    case ENOBUFS:
    case ENOMEM:
        return kErrWsaNoBufs;
    case EADDRINUSE:
        return kErrWsaAddrInUse;
    case EADDRNOTAVAIL:
        return kErrWsaAddrNotAvail;
    case ENOTCONN:
        return kErrWsaNotConnected;
    case EACCES:
    case EPERM:
        return kErrWsaAccess;
    case EFAULT:
        return kErrWsaFault;
    default:
        return 10000 + (err & 0x3ff);
    }
}

std::string platformSocketErrorText(int code) {
    switch (code) {
    case kErrNone:
        return "The operation completed successfully.";
    case kErrNetNameDeleted:
        return "The specified network name is no longer available.";
    case kErrWaitTimeout:
        return "The wait operation timed out.";
    case kErrAbandonedWait:
        return "The completion port was closed.";
    case kErrOperationAborted:
        return "The I/O operation has been aborted.";
    case kErrIoPending:
        return "Overlapped I/O operation is in progress.";
    case kErrWsaWouldBlock:
        return "A non-blocking socket operation could not be completed immediately.";
    case kErrWsaInProgress:
        return "An operation is already in progress.";
    case kErrWsaNotSocket:
        return "An operation was attempted on something that is not a socket.";
    case kErrWsaInvalid:
        return "An invalid argument was supplied.";
    case kErrWsaTooManyFiles:
        return "Too many open sockets.";
    case kErrWsaNoBufs:
        return "No buffer space available.";
    case kErrWsaAddrInUse:
        return "Only one usage of each socket address is normally permitted.";
    case kErrWsaConnAborted:
        return "An established connection was aborted.";
    case kErrWsaConnReset:
        return "An existing connection was forcibly closed by the remote host.";
    case kErrWsaTimedOut:
        return "The connection attempt timed out.";
    case kErrWsaConnRefused:
        return "The target machine actively refused the connection.";
    case kErrWsaHostNotFound:
        return "No such host is known.";
    default:
        return "Socket error " + std::to_string(code) + ".";
    }
}

int platformGetLastError() {
    return tLastError;
}
void platformSetLastError(int code) {
    tLastError = code;
}

uint64_t platformRaiseFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            rl = raised;
    }
    return rl.rlim_cur;
}

PlatformSocketHandle platformTcpSocket() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        failWithErrno();
        return kInvalidSocket;
    }
    return s;
}

void platformShutdownSocket(PlatformSocketHandle s) {
    if (s >= 0)
        shutdown(s, SHUT_RDWR);
}

bool platformSetReuseAddr(PlatformSocketHandle s) {
    return setIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
}
bool platformSetKeepAlive(PlatformSocketHandle s) {
    return setIntOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
}
bool platformSetNoDelay(PlatformSocketHandle s) {
    return setIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
}
bool platformSetSendBuffer(PlatformSocketHandle s, int bytes) {
    return setIntOption(s, SOL_SOCKET, SO_SNDBUF, bytes);
}

bool platformSetNonBlocking(PlatformSocketHandle s, bool on) {
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) {
        failWithErrno();
        return false;
    }
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(s, F_SETFL, wanted) != 0) {
        failWithErrno();
        return false;
    }
    return true;
}

bool platformBind(PlatformSocketHandle s, uint32_t addr, uint16_t port) {
    sockaddr_in sa = makeAddress(addr, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        failWithErrno();
        return false;
    }
    return true;
}

bool platformBindListen(PlatformSocketHandle s, uint32_t addr, uint16_t port, int backlog) {
    if (!platformBind(s, addr, port))
        return false;
    if (listen(s, backlog) != 0) {
        failWithErrno();
        return false;
    }
    return true;
}

bool platformLocalAddress(PlatformSocketHandle s, uint32_t& addr, uint16_t& port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        failWithErrno();
        return false;
    }
    addr = sa.sin_addr.s_addr;
    port = sa.sin_port;
    return true;
}

int platformMakeWakeEvent() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        failWithErrno();
    return fd;
}

void platformSignalWakeEvent(int wakeFd) {
    if (wakeFd < 0)
        return;
    uint64_t one = 1;
    // The counter is never read back, so the event stays signalled for every later waiter.
    ssize_t r = write(wakeFd, &one, sizeof one);
    (void)r;
}

void platformCloseWakeEvent(int wakeFd) {
    if (wakeFd >= 0)
        close(wakeFd);
}

bool platformWaitWakeEvent(int wakeFd, int timeoutMs) {
    if (wakeFd < 0) {
        if (timeoutMs > 0)
            poll(nullptr, 0, timeoutMs);
        return false;
    }
    pollfd p{wakeFd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
}

PlatformSocketHandle platformAccept(PlatformSocketHandle listener, int wakeFd, uint32_t& peerAddr, uint16_t& peerPort,
                                    int& error) {
    for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int n = poll(p, wakeFd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = failWithErrno();
            return kInvalidSocket;
        }
        if (wakeFd >= 0 && (p[1].revents & POLLIN)) {
            error = tLastError = kErrOperationAborted;
            return kInvalidSocket;
        }
        if (p[0].revents & (POLLERR | POLLNVAL)) {
            error = tLastError = kErrWsaNotSocket;
            return kInvalidSocket;
        }
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        // Non-blocking so that a peer that left between poll and accept does not block us.
        int s = accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            error = failWithErrno();
            return kInvalidSocket;
        }
        platformSetNonBlocking(s, false);
        peerAddr = sa.sin_addr.s_addr;
        peerPort = sa.sin_port;
        error = 0;
        return s;
    }
}

int platformConnect(PlatformSocketHandle s, uint32_t addr, uint16_t port, int timeoutMs, int wakeFd) {
    if (!platformSetNonBlocking(s, true))
        return tLastError;
    sockaddr_in sa = makeAddress(addr, port);
    int result = 0;
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            result = failWithErrno();
        } else {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            for (;;) {
                int wait = -1;
                if (timeoutMs > 0) {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                      std::chrono::steady_clock::now())
                                    .count();
                    if (left <= 0) {
                        result = kErrWsaTimedOut;
                        break;
                    }
                    wait = int(left);
                }
                pollfd p[2] = {{s, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
                int n = poll(p, wakeFd >= 0 ? 2 : 1, wait);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    result = failWithErrno();
                    break;
                }
                if (n == 0)
                    continue; // the deadline check above ends the wait
                if (wakeFd >= 0 && (p[1].revents & POLLIN)) {
                    result = kErrOperationAborted;
                    break;
                }
                // Writable (or in error) means the attempt is over; only SO_ERROR tells how it ended.
                int soError = 0;
                socklen_t len = sizeof soError;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
                    soError = errno;
                result = soError ? platformErrorFromErrno(soError) : 0;
                if (soError == ETIMEDOUT)
                    result = kErrWsaTimedOut;
                break;
            }
        }
    }
    platformSetNonBlocking(s, false);
    tLastError = result;
    return result;
}

long platformSend(PlatformSocketHandle s, const void* data, size_t n) {
    for (;;) {
        ssize_t r = send(s, data, n, MSG_NOSIGNAL);
        if (r >= 0)
            return long(r);
        if (errno == EINTR)
            continue;
        failWithErrno();
        return -1;
    }
}

long platformRecv(PlatformSocketHandle s, void* data, size_t n) {
    for (;;) {
        ssize_t r = recv(s, data, n, 0);
        if (r >= 0)
            return long(r);
        if (errno == EINTR)
            continue;
        failWithErrno();
        return -1;
    }
}

bool platformResolveIPv4(const std::string& host, uint32_t& addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        tLastError = kErrWsaHostNotFound;
        return false;
    }
    addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return true;
}

std::string platformNameOfAddress(uint32_t addr) {
    sockaddr_in sa = makeAddress(addr, 0);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return std::string();
    return host;
}

bool platformNameHasAddress(const std::string& host, uint32_t addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0)
        return false;
    bool found = false;
    for (addrinfo* a = res; a && !found; a = a->ai_next)
        found = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == addr;
    freeaddrinfo(res);
    return found;
}

uint32_t platformInetAddr(const std::string& text) {
    return inet_addr(text.c_str());
}

std::string platformInetNtoa(uint32_t addr) {
    in_addr a{};
    a.s_addr = addr;
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

int platformProcessorCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

uint16_t platformHtons(uint16_t v) {
    return htons(v);
}
uint32_t platformHtonl(uint32_t v) {
    return htonl(v);
}
