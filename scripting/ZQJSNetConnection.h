#pragma once

#include "foundation/ZQMBString.h"
#include "net/ZQMsgBuffer.h"
#include "net/ZQNetConnection.h"
#include "scripting/ZQScriptObject.h"
#include "server/ZQClient.h"

#include <jsapi.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ZQAmfCommand;
class ZQJSEngine;
class ZQScriptClient;
struct ZQAppEvent;

// The wrapper behind a script's `NetConnection` object: its outbound connection, the headers and the
// pending calls of http calls, and the URI given to the last connect. The script object owns it: the
// finalizer hands it to the engine's thread, which deletes it outside the collector. Engine thread only.
class ZQScriptNetConnection : public ZQScriptObject {
public:
    static const JSClass kClass;

    // The status events a connection sends to its object's onStatus.
    enum StatusEvent : int {
        kConnectSuccess = 0,
        kConnectRejected = 1,
        kConnectClosed = 2,
        kHeaderMustUnderstand = 3,
        kHeaderBadVersion = 4,
    };

    explicit ZQScriptNetConnection(ZQJSEngine* engine);
    ~ZQScriptNetConnection() override;

    // Makes the outbound connection for the engine's instance.
    bool init() override;
    ZQNetConnection* connection() const { return netConnection.get(); }
    // The URI of the last connect; null before it and after close.
    JSString* getUri() const { return uri; }

    bool connect(JSContext* cx, const JS::CallArgs& args);
    // 1, or -1 without a connection.
    int close();
    bool call(JSContext* cx, const JS::CallArgs& args);
    bool addHeader(JSContext* cx, const JS::CallArgs& args);

    // Sends a client's call on to the remote server for application.registerProxy; the reply goes back to
    // the calling client under its own transaction id.
    ZQForwardResult forwardCall(const ZQMBString& method, const ZQClientPtr& caller, const ZQAmfCommand& command);

    void sendStatus(int event);
    // The object's onStatus with the value; application.onStatus when that is missing or fails.
    void onStatus(JS::HandleValue info);
    // Posts one call as an AMF0 packet; key 0 when no reply is awaited.
    bool sendHttpCall(const ZQMBString& method, int32_t key, const JS::HandleValueArray& args);
    // Processes the AMF0 packet of an HTTP reply; true when all of it was processed.
    bool onHttpReply(const ZQMsgPtr& body);
    void releasePendingCall(int64_t key);
    size_t pendingCallCount() const { return pendingCalls.size(); }

    void traceMembers(JSTracer* tracer);

    // The first argument of connect names the instance that runs the script (which would wait on itself).
    static bool namesInstance(const std::string& uri, const std::string& instanceName);
    // A NetConnection object made from native code; null on failure.
    static JSObject* create(JSContext* cx);
    // The wrapper behind the object (or the first of the class along its prototype chain).
    static ZQScriptNetConnection* fromObject(JSContext* cx, JS::HandleObject object);

    // Hooks for every engine.
    static bool initClass(ZQJSEngine* engine, JSContext* cx, JS::HandleObject global);
    static bool handleEvent(ZQJSEngine* engine, JSContext* cx, ZQAppEvent& event);
    static void teardown(ZQJSEngine* engine, JSContext* cx);

private:
    // A call awaiting its reply: the script's result object, or (result null) a client's call forwarded
    // for a proxy, whose reply goes to peer under its own transaction id.
    struct PendingCall {
        JS::Heap<JSObject*> result;
        int32_t count = 1;
        ZQClientPtr peer;
        double peerTransactionId = 0;
    };

    int32_t pendingKeyFor(JSObject* result);
    int32_t newPendingKey();
    // The reply to a forwarded call: "_result" (or "_error" for a status) to the calling client.
    void forwardReply(const PendingCall& entry, bool isStatus, const uint8_t* bytes, uint32_t length);
    // Handles one message of a reply packet; bytes hold its value as it came.
    void handleReplyMessage(const std::string& target, const std::string& responseUri, JS::HandleValue value,
                            const uint8_t* bytes, uint32_t length);
    // The method of the path from this object, when it is a function the script defined: 0 or a message id.
    uint32_t callRemoteTarget(const std::vector<ZQMBString>& parts, const JS::HandleValueArray& args,
                              JS::MutableHandleValue result);
    void report(uint32_t severity, uint32_t messageId, const std::string& insert);

    // The link's rtmp events: its client connected, closed, or sent a message for this object.
    void onPeerConnected(const ZQRefObjectPtr& client);
    void onPeerClosed();
    void onLinkMessage(ZQMsgBuffer* message);

    ZQNetConnectionPtr netConnection;
    std::unique_ptr<ZQScriptClient> peerClient;          // the Client object of the rtmp link's client
    std::map<std::string, std::vector<uint8_t>> headers; // std::string orders by unsigned bytes
    std::map<int32_t, PendingCall> pendingCalls;
    int32_t nextKey = 1;
    JS::Heap<JSString*> uri;
};
