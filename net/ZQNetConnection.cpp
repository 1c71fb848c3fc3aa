#include "net/ZQNetConnection.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/ZQStringUtil.h"
#include "foundation/ZQTime.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQConnection.h"
#include "net/ZQHttpRequest.h"
#include "net/ZQLinkClient.h"
#include "net/ZQOutboundEnvironment.h"
#include "net/ZQServerConnector.h"

namespace {

bool hasControl(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7F)
            return true;
    return false;
}

ZQServerConnector* connectorFor(const ZQMBString& scheme) {
    ZQOutboundEnvironment* environment = getOutboundEnvironment();
    return environment ? environment->findConnector(scheme) : nullptr;
}

} // namespace

bool isSafeHttpToken(const char* text) {
    if (!text)
        return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p <= 0x20 || *p == 0x7F)
            return false;
    return true;
}

bool isSafeHttpCookie(const char* text) {
    return text && !hasControl(text);
}

ZQNetConnection::ZQNetConnection(const ZQNetConnectionOwnerPtr& instance) : instance_(instance) {}

ZQNetConnection::~ZQNetConnection() = default;

void ZQNetConnection::parseUri(const ZQMBString& uri) {
    uri_ = uri;
    ZQMBString rest = uri;
    const char* portText = "1935";
    int sep = rest.find("://");
    if (sep >= 0) {
        scheme_ = rest.left(sep);
        rest = rest.substring(sep + 3);
        if (!scheme_.equalsIgnoreCase("rtmp"))
            portText = "80";
    } else {
        scheme_ = "rtmp";
    }
    protocol_ = scheme_.equalsIgnoreCase("rtmp") ? kRtmp : kHttp;
    ZQMBString portValue(portText);
    int slash = rest.find('/');
    if (slash >= 0) {
        host_ = rest.left(slash);
        rest = rest.substring(slash + 1);
        int colon = host_.find(':');
        if (colon >= 0) {
            portValue = host_.substring(colon + 1);
            host_ = host_.left(colon);
        }
    } else {
        // "rtmp://h" names no host: the text is the path on this machine.
        host_ = "localhost";
    }
    uint64_t port = 0;
    for (const char* p = portValue.c_str(); *p >= '0' && *p <= '9'; ++p) {
        port = port * 10 + uint64_t(*p - '0');
        if (port > 0xFFFFFFFFull) {
            port = 0;
            break;
        }
    }
    port_ = uint32_t(port);
    if (protocol_ == kRtmp) {
        path_ = rest;
    } else {
        path_ = "/";
        path_ += rest;
    }
}

bool ZQNetConnection::connect(const ZQMBString& uri, const uint8_t* connectArguments, uint32_t length) {
    ZQLockGuard guard(lock_);
    close();
    ended_ = false;
    parseUri(uri);
    ++serial_;
    if (protocol_ == kRtmp) {
        ZQServerConnector* connector = connectorFor(scheme_);
        const ZQMBString& host = dialHost_.isEmpty() ? host_ : dialHost_;
        // The host goes to the resolver and into the connector's log lines: no line breaks or controls.
        if (!connector || host_.isEmpty() || !isSafeHttpToken(host_.c_str()) || !isSafeHttpToken(host.c_str()))
            return false;
        auto request = std::make_unique<ZQRtmpConnectRequest>();
        request->netConnection = ZQNetConnectionPtr(this);
        if (connectArguments && length)
            request->arguments.assign(connectArguments, connectArguments + length);
        request->serial = serial_;
        return connector->queueRequest(host, port_, reinterpret_cast<uintptr_t>(request.release()));
    }
    if (protocol_ == kHttp) {
        state_ = kConnected;
        return true;
    }
    return false;
}

void ZQNetConnection::setDialHost(const ZQMBString& host) {
    ZQLockGuard guard(lock_);
    dialHost_ = host;
}

bool ZQNetConnection::close() {
    ZQLockGuard guard(lock_);
    uri_.clear();
    scheme_.clear();
    host_.clear();
    path_.clear();
    cookies_.clear();
    ++serial_;
    if (protocol_ == kRtmp) {
        if (link_)
            link_->disconnect();
        client_ = nullptr;
        link_ = nullptr;
    }
    ended_ = ended_ || protocol_ != kNone;
    protocol_ = kNone;
    state_ = kClosed;
    return true;
}

bool ZQNetConnection::isConnected() {
    ZQLockGuard guard(lock_);
    return state_ == kConnected;
}

int32_t ZQNetConnection::getSerial() {
    ZQLockGuard guard(lock_);
    return serial_;
}

ZQRefObjectPtr ZQNetConnection::getClient() {
    ZQLockGuard guard(lock_);
    return client_;
}

ZQRefObjectPtr& ZQNetConnection::attachConnection(ZQRefObjectPtr& out, ZQConnection* connection,
                                                  const ZQRtmpConnectRequest& request) {
    out = nullptr;
    {
        ZQLockGuard guard(lock_);
        ZQOutboundEnvironment* environment = getOutboundEnvironment();
        if (connection && request.serial == serial_ && protocol_ == kRtmp && environment) {
            ZQRefObjectPtr client = environment->makeLinkClient(connection, instance_);
            auto* link = dynamic_cast<ZQLinkClient*>(client.get());
            if (link) {
                client_ = client;
                link_ = link;
                state_ = kLinkMade;
                out = connection->getClient();
                return out;
            }
            if (client) {
                // Not a link client after all: it owns the connection and takes it down with it.
                client = nullptr;
                return out;
            }
        }
    }
    // A stale socket (the script closed or connected anew meanwhile) is of no use to anyone.
    if (connection) {
        connection->detach();
        connection->closeSocket();
        delete connection;
    }
    return out;
}

bool ZQNetConnection::markConnectSent(const ZQRefObjectPtr& client) {
    ZQLockGuard guard(lock_);
    if (!client || client_ != client)
        return false;
    state_ = kConnectSent;
    return true;
}

bool ZQNetConnection::answerConnect(const ZQRefObjectPtr& client, bool accepted) {
    ZQLockGuard guard(lock_);
    if (!client || client_ != client)
        return false;
    state_ = accepted ? kConnected : kRefused;
    return true;
}

bool ZQNetConnection::closeIfLink(const ZQRefObjectPtr& client) {
    ZQLockGuard guard(lock_);
    if (!client || client_ != client)
        return false;
    return close();
}

bool ZQNetConnection::sendHttpRequest(const ZQMsgPtr& body, uintptr_t callArgument) {
    return queueHttpRequest(body, callArgument, 0);
}

bool ZQNetConnection::resendHttpRequest(const ZQHttpRequest& failed) {
    if (failed.resends >= 1)
        return false;
    return queueHttpRequest(failed.body(), failed.callArgument(), failed.resends + 1);
}

bool ZQNetConnection::queueHttpRequest(const ZQMsgPtr& body, uintptr_t callArgument, int resends) {
    ZQMBString host;
    uint32_t port;
    ZQHttpRequestPtr request;
    ZQServerConnector* connector;
    {
        ZQLockGuard guard(lock_);
        connector = connectorFor(scheme_);
        if (!connector)
            return false;
        // Host and path go into the request head: text that could end a line there is refused.
        if (!isSafeHttpToken(host_.c_str()) || host_.isEmpty() || !isSafeHttpToken(path_.c_str()))
            return false;
        request = ZQHttpRequestPtr(new ZQHttpRequest(ZQNetConnectionPtr(this), body, serial_, callArgument));
        request->setTarget(host_, port_, path_);
        request->setCookieCallbacks(&ZQNetConnection::cookieHeaderCallback, &ZQNetConnection::setCookieCallback, this);
        request->resends = resends;
        host = host_;
        port = port_;
    }
    // The queue holds one reference until the connector has served or dropped the request.
    request->addRef();
    return connector->queueRequest(host, port, reinterpret_cast<uintptr_t>(request.get()));
}

bool ZQNetConnection::reportHttpError(ZQHttpRequest& request) {
    ZQLockGuard guard(lock_);
    if (!scriptObject_ || !instance_)
        return false;
    ZQAmfCommand status;
    status.setName("onStatus");
    ZQAmfValue zero;
    zero.setNumber(0);
    status.setTransactionId(zero);
    status.commandObject.setNull();
    status.setStatus("error", "NetConnection.HTTP", request.line().c_str(), nullptr);
    ZQMsgPtr message = status.toMessage();
    if (!message)
        return false;
    return instance_->postEvent(kOutboundHttpError, ZQRefObjectPtr(this), message);
}

bool ZQNetConnection::onMessage(const ZQRefObjectPtr& client, const ZQMsgPtr& message) {
    ZQNetConnectionOwnerPtr instance = getInstance();
    if (instance && instance->routeIncoming(client, message))
        return true;
    postScriptEvent(kOutboundMessage, ZQRefObjectPtr(this), message);
    return true;
}

void ZQNetConnection::detachFromProxies() {
    ZQNetConnectionOwnerPtr instance;
    ZQRefObjectPtr client;
    {
        ZQLockGuard guard(lock_);
        if (protocol_ != kRtmp || !instance_)
            return;
        instance = instance_;
        client = client_;
    }
    // Without this connection's lock: the proxy copies over the link report their loss, which asks the
    // instance's other connections for their clients, and those may be closing at the same time.
    instance->removeProxyConnection(this, client);
}

void ZQNetConnection::flushProxied() {
    ZQLockGuard guard(lock_);
    if (client_ && instance_)
        instance_->flushProxyPending(this, client_);
}

bool ZQNetConnection::hasEnded() {
    ZQLockGuard guard(lock_);
    return ended_;
}

bool ZQNetConnection::send(const ZQMsgPtr& message) {
    ZQNetConnectionOwnerPtr instance = getInstance();
    return instance && !hasEnded() && instance->proxySend(this, message);
}

bool ZQNetConnection::createStream(const ZQProxyStreamArgs& args) {
    ZQNetConnectionOwnerPtr instance = getInstance();
    return instance && !hasEnded() && instance->proxyCreateStream(this, args);
}

bool ZQNetConnection::setBufferTime(uint32_t streamId, uint32_t ms) {
    ZQNetConnectionOwnerPtr instance = getInstance();
    return instance && instance->proxySetBufferTime(this, getClient(), streamId, ms);
}

bool ZQNetConnection::deleteStream(uint32_t streamId) {
    ZQNetConnectionOwnerPtr instance = getInstance();
    return instance && instance->proxyDeleteStream(this, streamId);
}

// --- Cookie jar.

bool ZQNetConnection::buildCookieHeader(ZQMBString& out) {
    ZQLockGuard guard(lock_);
    int64_t now = int64_t(ZQTime::now().seconds());
    std::string text;
    for (auto it = cookies_.begin(); it != cookies_.end();) {
        if (now < it->second.expires) {
            if (!text.empty())
                text += ';';
            text += it->second.name.c_str();
            text += '=';
            text += it->second.value.c_str();
            ++it;
        } else {
            it = cookies_.erase(it);
        }
    }
    out = text.c_str();
    return !text.empty();
}

void ZQNetConnection::storeCookie(const char* setCookieValue) {
    if (!setCookieValue)
        return;
    std::string copy(setCookieValue);
    char* cursor = copy.data();
    char* name = nextCookieToken(&cursor);
    char* value = nextCookieToken(&cursor);
    if (!name || !*name || !value)
        return;
    ZQCookie cookie;
    cookie.name = name;
    cookie.value = value;
    // The jar's text goes back into our own request heads.
    if (hasControl(name) || hasControl(value) || int(std::strlen(name) + std::strlen(value)) > kMaxCookieBytes)
        return;
    while (char* attribute = nextCookieAttribute(&cursor)) {
        char* attrCursor = attribute;
        char* attrName = nextCookieToken(&attrCursor);
        if (!attrName)
            continue;
        ZQMBString key(attrName);
        if (key.equalsIgnoreCase("expires")) {
            // A date holds a comma and spaces, which end a token: it is the whole rest of the attribute.
            ZQMBString date(attrCursor ? attrCursor : "");
            date.trim();
            if (!date.isEmpty()) {
                int64_t when = ZQTime::parseHttpDate(date.c_str(), false);
                cookie.expires = int32_t(std::clamp<int64_t>(when, 0, 0x7FFFFFFF));
            }
            continue;
        }
        char* attrValue = nextCookieToken(&attrCursor);
        if (key.equalsIgnoreCase("domain")) {
            if (attrValue && *attrValue)
                cookie.domain = attrValue;
        } else if (key.equalsIgnoreCase("path")) {
            if (attrValue && *attrValue)
                cookie.path = attrValue;
        } else if (key.equalsIgnoreCase("secure")) {
            cookie.secure = 1;
        }
    }
    ZQLockGuard guard(lock_);
    if (cookie.expires == 0) {
        cookies_.erase(cookie.name);
        return;
    }
    if (!cookie.path.isEmpty() && path_.find(cookie.path.c_str()) != 0)
        return;
    if (!cookie.domain.isEmpty()) {
        int at = host_.reverseFind(cookie.domain.c_str());
        if (at < 0 || at + cookie.domain.length() != host_.length())
            return;
    }
    // The links are never encrypted, so a secure cookie would be sent in the clear.
    if (cookie.secure)
        return;
    if (cookies_.size() >= kMaxCookies && cookies_.find(cookie.name) == cookies_.end())
        return;
    cookies_[cookie.name] = cookie;
}

bool ZQNetConnection::cookieHeaderCallback(void* context, ZQMBString& out) {
    return static_cast<ZQNetConnection*>(context)->buildCookieHeader(out);
}

void ZQNetConnection::setCookieCallback(void* context, const char* value) {
    static_cast<ZQNetConnection*>(context)->storeCookie(value);
}

// --- Events and accessors.

bool ZQNetConnection::postScriptEvent(int type, const ZQRefObjectPtr& first, const ZQRefObjectPtr& second) {
    ZQLockGuard guard(lock_);
    if (!scriptObject_ || !instance_)
        return false;
    return instance_->postEvent(type, first, second);
}

bool ZQNetConnection::postInstanceEvent(int type, const ZQRefObjectPtr& first, const ZQRefObjectPtr& second) {
    ZQNetConnectionOwnerPtr instance = getInstance();
    return instance && instance->postEvent(type, first, second);
}

void ZQNetConnection::setScriptObject(void* object) {
    ZQLockGuard guard(lock_);
    scriptObject_ = object;
}

void* ZQNetConnection::getScriptObject() {
    ZQLockGuard guard(lock_);
    return scriptObject_;
}

ZQNetConnectionOwnerPtr ZQNetConnection::getInstance() {
    ZQLockGuard guard(lock_);
    return instance_;
}

uint16_t ZQNetConnection::getState() {
    ZQLockGuard guard(lock_);
    return state_;
}

void ZQNetConnection::setState(uint16_t state) {
    ZQLockGuard guard(lock_);
    state_ = state;
}

uint16_t ZQNetConnection::getProtocol() {
    ZQLockGuard guard(lock_);
    return protocol_;
}

ZQMBString ZQNetConnection::getUri() {
    ZQLockGuard guard(lock_);
    return uri_;
}

ZQMBString ZQNetConnection::getScheme() {
    ZQLockGuard guard(lock_);
    return scheme_;
}

ZQMBString ZQNetConnection::getHost() {
    ZQLockGuard guard(lock_);
    return host_;
}

uint32_t ZQNetConnection::getPort() {
    ZQLockGuard guard(lock_);
    return port_;
}

ZQMBString ZQNetConnection::getPath() {
    ZQLockGuard guard(lock_);
    return path_;
}

size_t ZQNetConnection::cookieCount() {
    ZQLockGuard guard(lock_);
    return cookies_.size();
}

// --- Connection map.

ZQNetConnectionMap::~ZQNetConnectionMap() {
    ZQLockGuard guard(lock_);
    map_.clear();
}

bool ZQNetConnectionMap::set(uint64_t key, const ZQNetConnectionPtr& connection) {
    if (!connection)
        return false;
    ZQLockGuard guard(lock_);
    map_[key] = connection;
    return true;
}

bool ZQNetConnectionMap::remove(uint64_t key) {
    ZQLockGuard guard(lock_);
    return map_.erase(key) != 0;
}

ZQNetConnectionPtr ZQNetConnectionMap::find(uint64_t key) {
    ZQLockGuard guard(lock_);
    auto it = map_.find(key);
    return it == map_.end() ? ZQNetConnectionPtr() : it->second;
}

std::vector<ZQNetConnectionPtr> ZQNetConnectionMap::values() {
    ZQLockGuard guard(lock_);
    std::vector<ZQNetConnectionPtr> out;
    out.reserve(map_.size());
    for (auto& entry : map_)
        out.push_back(entry.second);
    return out;
}

size_t ZQNetConnectionMap::size() {
    ZQLockGuard guard(lock_);
    return map_.size();
}
