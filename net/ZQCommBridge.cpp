#include "net/ZQCommBridge.h"

#include <string>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQStdText.h"
#include "net/ZQConnection.h"

namespace {

const ZQResolverHooks* gHooks = nullptr;

using zqtext::lowerAscii;
using zqtext::utf8Of;

ZQString wide(const std::string& s) {
    return ZQString(s.c_str());
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    return lowerAscii(a) == lowerAscii(b);
}

// Entries made only of digits and dots are addresses or address prefixes: they never need a name.
bool isAddressLike(const std::string& entry) {
    if (entry.empty())
        return false;
    for (char c : entry)
        if (c != '.' && (c < '0' || c > '9'))
            return false;
    return true;
}

std::string nameOfAddress(uint32_t addr) {
    return gHooks && gHooks->nameOfAddress ? gHooks->nameOfAddress(addr) : platformNameOfAddress(addr);
}

bool nameHasAddress(const std::string& host, uint32_t addr) {
    return gHooks && gHooks->nameHasAddress ? gHooks->nameHasAddress(host, addr) : platformNameHasAddress(host, addr);
}

constexpr uint32_t kLoopback = 0x0100007f; // 127.0.0.1 in network order

} // namespace

void setResolverHooksForTest(const ZQResolverHooks* hooks) {
    gHooks = hooks;
}

bool initNetwork() {
    return true;
}

ZQCommBridge::ZQCommBridge() : wakeFd_(platformMakeWakeEvent()), abortFd_(platformMakeWakeEvent()) {}

ZQCommBridge::~ZQCommBridge() {
    PlatformSocketHandle s = listeningSocket_.exchange(kInvalidSocket);
    platformCloseSocket(s);
    platformCloseSocket(retiredSocket_);
    platformCloseWakeEvent(wakeFd_);
    platformCloseWakeEvent(abortFd_);
}

void ZQCommBridge::closeListener() {
    PlatformSocketHandle s = listeningSocket_.exchange(kInvalidSocket);
    if (s == kInvalidSocket)
        return;
    platformShutdownSocket(s);
    platformSignalWakeEvent(wakeFd_);
    if (retiredSocket_ != kInvalidSocket)
        platformCloseSocket(retiredSocket_);
    retiredSocket_ = s;
}

void ZQCommBridge::abortConnects() {
    platformSignalWakeEvent(abortFd_);
}

uint16_t ZQCommBridge::localPort() const {
    return platformHtons(localPortNet_);
}

bool ZQCommBridge::createListener(const ZQString& host, uint32_t port, ZQString& errorText) {
    initNetwork();
    PlatformSocketHandle s = platformTcpSocket();
    if (s == kInvalidSocket) {
        errorText = ZQString("ZQCommBridge::createListener : create socket failed.");
        return false;
    }
    PlatformSocketHandle old = listeningSocket_.exchange(s);
    platformCloseSocket(old);
    if (!platformSetReuseAddr(s)) {
        errorText = ZQString("ZQCommBridge::createListener : can't set SO_REUSEADDR.");
        return false;
    }
    uint32_t addr = 0;
    if (!host.isEmpty() && !platformResolveIPv4(utf8Of(host), addr)) {
        errorText = wide("Info:Unknown host: " + utf8Of(host));
        return false;
    }
    // A burst of players (a thousand at once) overflows a short queue, and each dropped SYN is retried only
    // after a second: the queue is as deep as the system allows.
    if (!platformBindListen(s, addr, platformHtons(uint16_t(port)), kPlatformMaxBacklog)) {
        errorText = ZQString("ZQCommBridge::createListener - bind failed!!!");
        return false;
    }
    platformLocalAddress(s, localAddr_, localPortNet_);
    return true;
}

ZQConnection* ZQCommBridge::connect(const ZQString& host, int32_t port, ZQString& errorText, int32_t seconds,
                                    int32_t microseconds) {
    std::string name = utf8Of(host);
    uint32_t addr = kLoopback;
    if (!name.empty() && !equalsIgnoreCase(name, "localhost") && !platformResolveIPv4(name, addr)) {
        errorText = wide("Info:Unknown host: " + name);
        return nullptr;
    }
    PlatformSocketHandle s = platformTcpSocket();
    if (s == kInvalidSocket) {
        errorText = wide("Info:Connect failed : " + name + ":" + std::to_string(port));
        return nullptr;
    }
    int timeoutMs = 0;
    if (seconds > 0 || microseconds > 0) {
        long long ms = (long long)(seconds > 0 ? seconds : 0) * 1000 + (microseconds > 0 ? microseconds : 0) / 1000;
        timeoutMs = ms < 1 ? 1 : ms > 0x7fffffff ? 0x7fffffff : int(ms);
    }
    int error = platformConnect(s, addr, platformHtons(uint16_t(port)), timeoutMs, abortFd_);
    if (error != 0) {
        platformCloseSocket(s);
        if (error == kErrWsaTimedOut && timeoutMs > 0)
            errorText = wide("Info:Connection timeout : " + name + ":" + std::to_string(port));
        else
            errorText = wide("Info:Connect failed : " + name + ":" + std::to_string(port));
        return nullptr;
    }
    auto* connection = new ZQConnection;
    connection->setSocket(s, addr, platformHtons(uint16_t(port)));
    return connection;
}

ZQConnection* ZQCommBridge::accept(const std::vector<ZQString>& allow, const std::vector<ZQString>& deny,
                                   const ZQString& order, ZQHostNameLookup* cache, bool& retry) {
    retry = false;
    PlatformSocketHandle listener = listeningSocket_.load();
    if (listener == kInvalidSocket)
        return nullptr;
    uint32_t peer = 0;
    uint16_t peerPort = 0;
    int error = 0;
    PlatformSocketHandle s = platformAccept(listener, wakeFd_, peer, peerPort, error);
    if (s == kInvalidSocket) {
        retry = listeningSocket_.load() != kInvalidSocket;
        // Out of descriptors or memory fails again at once: wait a little (a stop still wakes us).
        if (retry && (error == kErrWsaTooManyFiles || error == kErrWsaNoBufs))
            platformWaitWakeEvent(wakeFd_, 100);
        return nullptr;
    }
    auto* connection = new ZQConnection;
    connection->setSocket(s, peer, peerPort);
    if (!isHostAllowed(connection->peerAddressText(), allow, deny, order, cache)) {
        ZQLogger::instance()->report(
            ZQErrorMessage(ZQ_CAT_ADMIN, ZQ_MSG_CONNECT_HOST_NOT_ALLOWED, connection->peerAddressText()));
        retry = true;
        delete connection; // closes the socket before anything is read from it
        return nullptr;
    }
    platformSetKeepAlive(s);
    platformSetNoDelay(s);
    return connection;
}

ZQString parseAccessOrder(const ZQString& text, const ZQString& current) {
    int comma = text.find(u',');
    if (comma < 0)
        return current;
    ZQString first = text.left(comma);
    ZQString second = text.substring(comma + 1);
    first.trim();
    second.trim();
    if (first.equalsIgnoreCase(u"Deny") && second.equalsIgnoreCase(u"Allow"))
        return ZQString(u"DA");
    if (first.equalsIgnoreCase(u"Allow") && second.equalsIgnoreCase(u"Deny"))
        return ZQString(u"AD");
    return current;
}

bool isHostAllowed(const ZQString& peer, const std::vector<ZQString>& allow, const std::vector<ZQString>& deny,
                   const ZQString& order, ZQHostNameLookup* cache) {
    if (utf8Of(peer) == "127.0.0.1")
        return true;
    if (allow.empty() && deny.empty())
        return true;
    std::string o = lowerAscii(utf8Of(order));
    if (o == "da")
        return !(hostListMatches(peer, deny, cache) && !hostListMatches(peer, allow, cache));
    if (o == "ad")
        return hostListMatches(peer, allow, cache) && !hostListMatches(peer, deny, cache);
    return true;
}

bool hostListMatches(const ZQString& peer, const std::vector<ZQString>& list, ZQHostNameLookup* cache) {
    if (list.empty())
        return false;
    std::string text = utf8Of(peer);
    uint32_t peerAddr = platformInetAddr(text);
    bool haveName = false;
    std::string name;
    for (const ZQString& e : list) {
        std::string entry = utf8Of(e);
        if (entry.empty())
            continue;
        if (equalsIgnoreCase(entry, "all"))
            return true;
        if (platformInetAddr(entry) == peerAddr)
            return true;
        if (text.compare(0, entry.size(), entry) == 0) {
            size_t dot = entry.back() == '.' ? entry.size() - 1 : entry.size();
            if (dot < text.size() && text[dot] == '.')
                return true;
        }
        if (isAddressLike(entry))
            continue;
        if (!haveName) {
            haveName = true;
            if (cache) {
                ZQString full;
                cache->resolveFullName(full, peer, ZQString());
                name = lowerAscii(utf8Of(full));
            } else {
                name = lowerAscii(utf8Of(reverseLookup(peer)));
            }
        }
        if (name.empty())
            continue;
        std::string le = lowerAscii(entry);
        if (name == le)
            return true;
        size_t at = name.rfind(le);
        if (at != std::string::npos && at + le.size() == name.size() && (at == 0 || name[at - 1] == '.'))
            return true;
    }
    return false;
}

ZQString reverseLookup(const ZQString& dottedAddress) {
    std::string text = utf8Of(dottedAddress);
    uint32_t addr = platformInetAddr(text);
    if (text.empty() || addr == 0xFFFFFFFFu)
        return ZQString();
    std::string name = nameOfAddress(addr);
    if (name.empty() || !nameHasAddress(name, addr))
        return ZQString();
    return wide(name);
}

ZQString lookupAddress(const ZQString& hostName) {
    uint32_t addr = 0;
    if (hostName.isEmpty() || !platformResolveIPv4(utf8Of(hostName), addr))
        return ZQString();
    return wide(platformInetNtoa(addr));
}

bool isDottedAddress(const ZQString& text) {
    return !text.isEmpty() && platformInetAddr(utf8Of(text)) != 0xFFFFFFFFu;
}

ZQString registrableDomain(const ZQString& hostName) {
    if (hostName.isEmpty() || isDottedAddress(hostName))
        return ZQString();
    std::string name = utf8Of(hostName);
    std::vector<std::string> labels;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        if (dot > start)
            labels.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
    if (labels.empty())
        return ZQString();
    static const char* const generic[] = {"com",  "edu", "net",  "org",  "gov",    "mil", "int",
                                          "aero", "biz", "coop", "info", "museum", "name"};
    size_t keep = 3;
    for (const char* g : generic)
        if (equalsIgnoreCase(labels.back(), g))
            keep = 2;
    if (labels.size() < keep)
        return ZQString();
    std::string out;
    for (size_t i = labels.size() - keep; i < labels.size(); ++i)
        out += (out.empty() ? "" : ".") + labels[i];
    return wide(out);
}
