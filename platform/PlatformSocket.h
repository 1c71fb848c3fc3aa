#pragma once

#include <cstdint>
#include <string>

// A small socket layer in the shape of the Winsock calls the networking code was written against.
// Sockets are plain file descriptors; errors are reported as Winsock error numbers so that callers
// can test for the values they know (reset, aborted, would block...). IPv4 only.

using PlatformSocketHandle = int;
constexpr PlatformSocketHandle kInvalidSocket = -1;

// Error numbers, as the callers test them.
enum PlatformError : int {
    kErrNone = 0,
    kErrInvalidHandle = 6,
    kErrNetNameDeleted = 64,
    kErrWaitTimeout = 258,
    kErrAbandonedWait = 735,
    kErrOperationAborted = 995,
    kErrIoPending = 997,
    kErrNotEnoughMemory = 8,
    kErrWsaInterrupted = 10004,
    kErrWsaBadFd = 10009,
    kErrWsaAccess = 10013,
    kErrWsaFault = 10014,
    kErrWsaInvalid = 10022,
    kErrWsaTooManyFiles = 10024,
    kErrWsaWouldBlock = 10035,
    kErrWsaInProgress = 10036,
    kErrWsaNotSocket = 10038,
    kErrWsaAddrInUse = 10048,
    kErrWsaAddrNotAvail = 10049,
    kErrWsaNetUnreach = 10051,
    kErrWsaConnAborted = 10053,
    kErrWsaConnReset = 10054,
    kErrWsaNoBufs = 10055,
    kErrWsaNotConnected = 10057,
    kErrWsaTimedOut = 10060,
    kErrWsaConnRefused = 10061,
    kErrWsaHostUnreach = 10065,
    kErrWsaHostNotFound = 11001,
};

// Maps an errno value onto the error numbers above.
int platformErrorFromErrno(int err);
// A short English text for an error number, for logs.
std::string platformSocketErrorText(int code);

// The calling thread's last socket error (WSAGetLastError / WSASetLastError).
int platformGetLastError();
void platformSetLastError(int code);

// Raises the open-file soft limit to the hard limit; returns the soft limit in force afterwards.
uint64_t platformRaiseFileLimit();

// A TCP socket (close-on-exec, blocking). kInvalidSocket on failure, with the last error set.
PlatformSocketHandle platformTcpSocket();
// Closes a socket. A socket joined to a completion port has its pending operations completed with 995.
void platformCloseSocket(PlatformSocketHandle s);
// shutdown(SHUT_RDWR): wakes a blocked accept or connect on that socket.
void platformShutdownSocket(PlatformSocketHandle s);

bool platformSetReuseAddr(PlatformSocketHandle s);
bool platformSetKeepAlive(PlatformSocketHandle s);
bool platformSetNoDelay(PlatformSocketHandle s);
bool platformSetSendBuffer(PlatformSocketHandle s, int bytes);
bool platformSetNonBlocking(PlatformSocketHandle s, bool on);

// Addresses and ports are in network byte order throughout, as in sockaddr_in.
bool platformBind(PlatformSocketHandle s, uint32_t addr, uint16_t port);
bool platformBindListen(PlatformSocketHandle s, uint32_t addr, uint16_t port, int backlog);
// The backlog that asks for the deepest accept queue the system allows: the kernel cuts any larger value down
// to its own limit (net.core.somaxconn), which an administrator may raise without a rebuild.
constexpr int kPlatformMaxBacklog = 0x7FFFFFFF;
// The local address of a bound socket.
bool platformLocalAddress(PlatformSocketHandle s, uint32_t& addr, uint16_t& port);

// An event that wakes blocked accepts and connects. Signalled stays signalled.
int platformMakeWakeEvent();
void platformSignalWakeEvent(int wakeFd);
void platformCloseWakeEvent(int wakeFd);
// Waits up to timeoutMs for the wake event; true when it is signalled.
bool platformWaitWakeEvent(int wakeFd, int timeoutMs);

// Accepts one connection, blocking until one arrives or the wake event is signalled (then
// kErrOperationAborted). The accepted socket is close-on-exec and blocking. kInvalidSocket on failure,
// with error set.
PlatformSocketHandle platformAccept(PlatformSocketHandle listener, int wakeFd, uint32_t& peerAddr, uint16_t& peerPort,
                                    int& error);

// Connects a blocking socket. timeoutMs <= 0 waits as long as the system does. A signalled wake event
// (-1 for none) ends the wait with kErrOperationAborted. The result of the connect is read from
// SO_ERROR, so a refused connect is never taken for success. The socket is blocking again afterwards.
int platformConnect(PlatformSocketHandle s, uint32_t addr, uint16_t port, int timeoutMs, int wakeFd);

// Blocking send of up to n bytes (no SIGPIPE); returns the bytes sent or -1 with the last error set.
long platformSend(PlatformSocketHandle s, const void* data, size_t n);
// Blocking receive; returns bytes read, 0 at end of stream, -1 with the last error set.
long platformRecv(PlatformSocketHandle s, void* data, size_t n);

// Name services (thread-safe forms). Addresses in network order.
bool platformResolveIPv4(const std::string& host, uint32_t& addr);
// The name registered for an address (no confirmation); empty when none.
std::string platformNameOfAddress(uint32_t addr);
// Every IPv4 address a name resolves to is tested against addr.
bool platformNameHasAddress(const std::string& host, uint32_t addr);
// inet_addr: the short dotted forms included; 0xFFFFFFFF when the text is not an address.
uint32_t platformInetAddr(const std::string& text);
std::string platformInetNtoa(uint32_t addr);

// The number of processors online.
int platformProcessorCount();

// Byte order of ports and addresses.
uint16_t platformHtons(uint16_t v);
uint32_t platformHtonl(uint32_t v);
