#pragma once

#include "foundation/ZQMBString.h"
#include "net/ZQMsgBuffer.h"
#include "scripting/ZQScriptObject.h"
#include "server/ZQClient.h"

#include <jsapi.h>

#include <cstdint>
#include <map>
#include <memory>

class ZQAmfCommand;

// The wrapper behind the `Client` object of one client: cached connect texts, the access strings and the
// calls made to the client whose replies are awaited. The application owns it and deletes it when the
// client leaves; the script object only points at it. Used on the engine's thread only.
class ZQScriptClient : public ZQScriptObject {
public:
    static const JSClass kClass;

    explicit ZQScriptClient(ZQClient* client);
    ~ZQScriptClient() override;

    // Makes the `Client` object from the class's prototype and sets both access lists to "/".
    bool init() override;
    int32_t getId() const { return id; }
    void setId(int32_t index) { id = index; }
    ZQClient* getClient() const { return client.get(); }
    JSObject* object() const { return root ? root->get() : nullptr; }

    bool send(const ZQMsgPtr& message);
    // A "_result" or "_error" the client sent for a call of the script (or a forwarded one); false when
    // an error was reported.
    bool onCallResult(const ZQMBString& name, const ZQMsgPtr& message);
    // Sends a peer's call on to this client; the answer goes back to the peer under its transaction id.
    ZQForwardResult forwardCall(const ZQMBString& method, const ZQClientPtr& peer, const ZQAmfCommand& command);
    void setReadAccess(const ZQMBString& text);
    void setWriteAccess(const ZQMBString& text);

    // The wrapper of `this` or of the first object of the class along its prototype chain; null when
    // none, or when its client is gone.
    static ZQScriptClient* fromObject(JSContext* cx, JS::HandleObject object);
    static ZQScriptClient* fromClient(ZQClient* client);
    // Defines the class on the global object and keeps its prototype for new Client objects.
    static bool initClass(ZQJSEngine* engine, JSContext* cx, JS::HandleObject global);

    // Natives of the class.
    static bool jsCall(JSContext* cx, unsigned argc, JS::Value* vp);
    static bool jsGetStats(JSContext* cx, unsigned argc, JS::Value* vp);
    static bool jsPing(JSContext* cx, unsigned argc, JS::Value* vp);
    static bool jsGetBandwidthLimit(JSContext* cx, unsigned argc, JS::Value* vp);
    static bool jsSetBandwidthLimit(JSContext* cx, unsigned argc, JS::Value* vp);
    static bool getAgent(JSContext* cx, unsigned argc, JS::Value* vp);
    static bool getIp(JSContext* cx, unsigned argc, JS::Value* vp);
    static bool getReferrer(JSContext* cx, unsigned argc, JS::Value* vp);
    static bool getReadAccess(JSContext* cx, unsigned argc, JS::Value* vp);
    static bool setReadAccessProp(JSContext* cx, unsigned argc, JS::Value* vp);
    static bool getWriteAccess(JSContext* cx, unsigned argc, JS::Value* vp);
    static bool setWriteAccessProp(JSContext* cx, unsigned argc, JS::Value* vp);

private:
    struct PendingCall {
        std::unique_ptr<JS::PersistentRootedObject> result; // null for a forwarded call
        ZQClientPtr peer;
        double peerTransactionId = 0;
        int32_t count = 1;
    };
    // The key of the result object's entry, made on first use; the same live object keeps its key.
    int64_t pendingKeyFor(JSContext* cx, JS::HandleObject result);
    void releaseEntry(int64_t key);
    bool makeCall(JSContext* cx, const JS::CallArgs& args);
    void report(uint32_t messageId, const ZQString& insert);

    ZQClientPtr client;
    int32_t id = -1;
    std::unique_ptr<JS::PersistentRootedObject> root;
    std::unique_ptr<ZQMBString> agent, referrer, ip; // made on first read, then kept
    ZQMBString readAccess, writeAccess;
    std::map<int64_t, PendingCall> pendingCalls;
    int64_t nextKey = 1;
};
