#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/ZQString.h"
#include "platform/PlatformSocket.h"

class ZQConnection;

// The host-name cache the access checks consult. The server's cache implements it; the networking
// layer only needs the fully qualified, lower-case name of a dotted address.
class ZQHostNameLookup {
public:
    virtual ~ZQHostNameLookup() = default;
    // The fully qualified lower-case name of host (with suffix appended to a bare name), or empty.
    virtual ZQString& resolveFullName(ZQString& out, const ZQString& host, const ZQString& suffix) = 0;
};

// Makes sockets: one listening socket with its accept and the peer check, and outgoing connections.
class ZQCommBridge {
public:
    ZQCommBridge();
    virtual ~ZQCommBridge();
    ZQCommBridge(const ZQCommBridge&) = delete;
    ZQCommBridge& operator=(const ZQCommBridge&) = delete;

    // Ends a blocked accept at once; the accept then reports no retry.
    void closeListener();
    bool createListener(const ZQString& host, uint32_t port, ZQString& errorText);
    // A connected socket or null with errorText set. seconds/microseconds 0: no time-out of our own.
    ZQConnection* connect(const ZQString& host, int32_t port, ZQString& errorText, int32_t seconds = 0,
                          int32_t microseconds = 0);
    ZQConnection* accept(const std::vector<ZQString>& allow, const std::vector<ZQString>& deny, const ZQString& order,
                         ZQHostNameLookup* cache, bool& retry);
    // Makes every connect under way, and every later one, give up (the owner is stopping).
    void abortConnects();

    bool isListening() const { return listeningSocket_.load() != kInvalidSocket; }
    // The bound port in host order (useful when the listener asked for port 0).
    uint16_t localPort() const;

private:
    int family_ = 2;
    std::atomic<PlatformSocketHandle> listeningSocket_{kInvalidSocket};
    // A closed listener's descriptor is shut down at once but released only here, so that an accept
    // still waiting on it never sees the number reused by another socket.
    PlatformSocketHandle retiredSocket_ = kInvalidSocket;
    uint32_t localAddr_ = 0;
    uint16_t localPortNet_ = 0;
    int wakeFd_ = -1;
    int abortFd_ = -1;
};

// The start-up check of the network layer; sockets need no global start here.
bool initNetwork();

// Access check of a peer (dotted address) against lists of lower-case entries; order "AD" or "DA".
bool isHostAllowed(const ZQString& peer, const std::vector<ZQString>& allow, const std::vector<ZQString>& deny,
                   const ZQString& order, ZQHostNameLookup* cache);
bool hostListMatches(const ZQString& peer, const std::vector<ZQString>& list, ZQHostNameLookup* cache);
// Reads an "Allow,Deny" / "Deny,Allow" setting (case and blanks ignored) as "AD" / "DA"; any other text
// leaves `current` in force.
ZQString parseAccessOrder(const ZQString& text, const ZQString& current);

// The name of a dotted address, kept only when that name resolves back to the address (a reverse zone
// alone can claim any name). Empty when unknown.
ZQString reverseLookup(const ZQString& dottedAddress);
ZQString lookupAddress(const ZQString& hostName);
bool isDottedAddress(const ZQString& text);
ZQString registrableDomain(const ZQString& hostName);

// Test support: replaces the resolver behind reverseLookup (name of an address, addresses of a name).
struct ZQResolverHooks {
    std::string (*nameOfAddress)(uint32_t addr) = nullptr;
    bool (*nameHasAddress)(const std::string& host, uint32_t addr) = nullptr;
};
void setResolverHooksForTest(const ZQResolverHooks* hooks);
