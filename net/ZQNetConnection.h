#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/ZQLock.h"
#include "foundation/ZQMBString.h"
#include "foundation/ZQRefObject.h"
#include "net/ZQMsgBuffer.h"
#include "net/ZQNetConnectionOwner.h"

class ZQConnection;
class ZQHttpRequest;
class ZQLinkClient;
class ZQNetConnection;

using ZQNetConnectionPtr = ZQRefPtr<ZQNetConnection>;

// One cookie an HTTP reply set.
struct ZQCookie {
    ZQMBString name;
    ZQMBString value;
    ZQMBString domain;
    ZQMBString path;
    int32_t expires = 0x7FFFFFFF; // whole seconds since 1970; 0x7FFFFFFF when the cookie gave no date
    uint8_t secure = 0;
};

// The argument of an rtmp connect request on the rtmp connector, which frees it.
struct ZQRtmpConnectRequest {
    ZQNetConnectionPtr netConnection;
    std::vector<uint8_t> arguments; // the AMF0 bytes of the script's extra connect arguments
    int32_t serial = -1;
    uint64_t linkId = 0; // the link made for it, once the socket connected
};

// The native side of a script's outbound NetConnection: the target URI, the link's client for rtmp,
// the HTTP exchanges and cookie jar for http, and the events the script sees.
class ZQNetConnection : public ZQRefObject {
public:
    enum State : uint16_t {
        kConnectSent = 0,
        kLinkMade = 1,
        kConnected = 2,
        kRefused = 4,
        kClosed = 5,
    };
    enum Protocol : uint16_t {
        kNone = 0,
        kRtmp = 1,
        kHttp = 2,
    };
    // A peer's reply may set many cookies; the jar keeps a bounded number of bounded ones.
    static constexpr size_t kMaxCookies = 50;
    static constexpr int kMaxCookieBytes = 4096;

    explicit ZQNetConnection(const ZQNetConnectionOwnerPtr& instance);
    ~ZQNetConnection() override;
    ZQNetConnection(const ZQNetConnection&) = delete;
    ZQNetConnection& operator=(const ZQNetConnection&) = delete;

    // Closes what was open and starts the connection to uri; connectArguments are the AMF0 bytes of the
    // script's extra arguments. False when no connector serves the scheme.
    bool connect(const ZQMBString& uri, const uint8_t* connectArguments, uint32_t length);
    bool close();
    bool isConnected();
    int32_t getSerial();
    // The link's client (rtmp); empty otherwise.
    ZQRefObjectPtr getClient();
    // Splits uri into scheme (rtmp when there is no "://"), host, port (1935 for rtmp, 80 otherwise, or
    // the leading digits after "host:") and path. Forms scripts may not expect: "rtmp://h" without a "/"
    // names the path h on "localhost"; any scheme other than rtmp (rtmpt included) is carried over HTTP by
    // the connector of that scheme's name; a port without digits is 0 and cannot connect.
    void parseUri(const ZQMBString& uri);

    // Called by the rtmp connector with a connected socket: makes the link's client over it, or closes
    // and deletes the socket when the request is stale. Returns out.
    ZQRefObjectPtr& attachConnection(ZQRefObjectPtr& out, ZQConnection* connection,
                                     const ZQRtmpConnectRequest& request);

    // The rtmp connector's steps, each taken only while client is still this connection's link (a
    // close or a new connect meanwhile makes the link stale): the connect command went out (state 0),
    // the answer came (state 2 or 4), the peer asked to close.
    bool markConnectSent(const ZQRefObjectPtr& client);
    bool answerConnect(const ZQRefObjectPtr& client, bool accepted);
    bool closeIfLink(const ZQRefObjectPtr& client);

    // One HTTP exchange carrying body; callArgument comes back with the request when it is made again.
    bool sendHttpRequest(const ZQMsgPtr& body, uintptr_t callArgument);
    // Sends the body of a request whose sending failed once more, in a new request; false when it
    // was already sent again (a peer that keeps failing must not make an endless loop) or cannot go.
    bool resendHttpRequest(const ZQHttpRequest& failed);
    bool reportHttpError(ZQHttpRequest& request);
    bool onMessage(const ZQRefObjectPtr& client, const ZQMsgPtr& message);
    void detachFromProxies();
    void flushProxied();

    // What goes to the remote server; refused once the connection was closed (by the script or with its
    // link), so that nothing waits for a later connect. Before the first connect it waits for it.
    bool send(const ZQMsgPtr& message);
    bool createStream(const ZQProxyStreamArgs& args);
    bool hasEnded();
    bool setBufferTime(uint32_t streamId, uint32_t ms);
    bool deleteStream(uint32_t streamId);

    // The cookie jar.
    bool buildCookieHeader(ZQMBString& out);
    void storeCookie(const char* setCookieValue);
    static bool cookieHeaderCallback(void* context, ZQMBString& out);
    static void setCookieCallback(void* context, const char* value);

    // Posts an event to the script while the script object is set; false otherwise.
    bool postScriptEvent(int type, const ZQRefObjectPtr& first, const ZQRefObjectPtr& second);
    // Posts an event to the owning instance whatever the script object (the http connector's events).
    bool postInstanceEvent(int type, const ZQRefObjectPtr& first, const ZQRefObjectPtr& second);

    void setScriptObject(void* object);
    void* getScriptObject();
    ZQNetConnectionOwnerPtr getInstance();
    uint16_t getState();
    void setState(uint16_t state);
    uint16_t getProtocol();
    ZQMBString getUri();
    ZQMBString getScheme();
    ZQMBString getHost();
    uint32_t getPort();
    ZQMBString getPath();
    size_t cookieCount();
    ZQLock& lock() { return lock_; }
    // Marks a stream's own connection back to its instance, which plays recordings into the stream;
    // buffer times are not forwarded over it.
    void setLoopback(bool loopback) { loopback_ = loopback ? 1 : 0; }
    bool isLoopback() const { return loopback_.load() != 0; }
    // The host the socket of an rtmp connect goes to, on the URI's port, when that is not the URI's host: a
    // stream's loopback dials the adaptor's listening address while its URI names the instance's own
    // virtual host, which is what picks the host on the far side. Kept across connects; empty dials the URI's.
    void setDialHost(const ZQMBString& host);

private:
    bool queueHttpRequest(const ZQMsgPtr& body, uintptr_t callArgument, int resends);

    // Guards state, protocol, the URI parts, the dial host, the client, the cookie jar, the serial and ended_. Taken
    // before a link client's lock (close disconnects the client under it).
    ZQLock lock_;
    ZQNetConnectionOwnerPtr instance_;
    uint16_t state_ = kClosed;
    uint16_t protocol_ = kNone;
    ZQRefObjectPtr client_;
    ZQLinkClient* link_ = nullptr; // the same object as client_
    ZQMBString uri_;
    ZQMBString scheme_;
    ZQMBString host_;
    uint32_t port_ = 0;
    ZQMBString path_;
    void* scriptObject_ = nullptr;
    std::map<ZQMBString, ZQCookie> cookies_;
    int32_t serial_ = -1;
    bool ended_ = false; // closed after a connect, and not connected again since
    ZQMBString dialHost_;
    std::atomic<uint8_t> loopback_{0};
};

// The rtmp connector's index from a link client's id to its connection.
class ZQNetConnectionMap {
public:
    ZQNetConnectionMap() = default;
    ~ZQNetConnectionMap();

    bool set(uint64_t key, const ZQNetConnectionPtr& connection);
    bool remove(uint64_t key);
    ZQNetConnectionPtr find(uint64_t key);
    size_t size();
    std::vector<ZQNetConnectionPtr> values();

private:
    ZQLock lock_; // guards map_
    std::map<uint64_t, ZQNetConnectionPtr> map_;
};

// True when text may stand in an HTTP request line or header: no control character, space or DEL.
bool isSafeHttpToken(const char* text);
// The same for a header value, where spaces are allowed.
bool isSafeHttpCookie(const char* text);
