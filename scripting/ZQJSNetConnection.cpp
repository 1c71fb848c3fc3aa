#include "scripting/ZQJSNetConnection.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "foundation/ZQLock.h"
#include "net/ZQAmfArchive.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQHttpRequest.h"
#include "net/ZQNetConnectionOwner.h"
#include "scripting/ZQJSAmfSerializer.h"
#include "scripting/ZQJSEngine.h"
#include "scripting/ZQJSStream.h"
#include "scripting/ZQScriptApplication.h"
#include "scripting/ZQScriptClasses.h"
#include "scripting/ZQScriptClient.h"
#include "scripting/ZQScriptRuntime.h"
#include "scripting/ZQScriptUtil.h"
#include "server/ZQAppInstance.h"

#include <js/Array.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>
#include <js/TracingAPI.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// The owner of the connections of an engine that runs without an application instance (tools and
// tests): it knows the engine's name and posts to its queue until the engine goes.
class EngineOwner : public ZQNetConnectionOwner {
public:
    EngineOwner(ZQJSEngine* engine, const ZQString& name) : engine(engine), name(name) {}
    ZQString getFullName() override { return name; }
    bool postEvent(int type, const ZQRefObjectPtr& first, const ZQRefObjectPtr& second) override {
        ZQLockGuard guard(lock);
        return engine && engine->postEvent(type, first, second);
    }
    void detach() {
        ZQLockGuard guard(lock);
        engine = nullptr;
    }

private:
    ZQLock lock; // guards engine
    ZQJSEngine* engine;
    ZQString name;
};

// What the class keeps per engine: the prototype for native-made objects, the live wrappers and those
// whose objects were collected (deleted on the engine's thread outside the collector).
struct EngineState {
    std::unique_ptr<JS::PersistentRootedObject> prototype;
    std::set<ZQScriptNetConnection*> live;
    std::vector<ZQScriptNetConnection*> collected;
    ZQRefPtr<EngineOwner> owner;
};

std::mutex statesMutex; // guards states
std::map<const ZQJSEngine*, EngineState> states;

EngineState* stateOf(const ZQJSEngine* engine) {
    auto it = states.find(engine);
    return it == states.end() ? nullptr : &it->second;
}

ZQJSEngine* engineOf(JSContext* cx) {
    ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
    return record ? record->engine : nullptr;
}

void deleteCollected(const ZQJSEngine* engine) {
    std::vector<ZQScriptNetConnection*> doomed;
    {
        std::lock_guard<std::mutex> guard(statesMutex);
        if (EngineState* state = stateOf(engine))
            doomed.swap(state->collected);
    }
    for (ZQScriptNetConnection* wrapper : doomed)
        delete wrapper;
}

void finalizeNc(JS::GCContext*, JSObject* object) {
    auto* wrapper = static_cast<ZQScriptNetConnection*>(JS::GetMaybePtrFromReservedSlot<void>(object, 0));
    if (!wrapper)
        return;
    // No event may reach a dead object; the rest of the clean-up takes locks and waits for the engine's
    // thread to leave the collector.
    if (wrapper->connection())
        wrapper->connection()->setScriptObject(nullptr);
    std::lock_guard<std::mutex> guard(statesMutex);
    if (EngineState* state = stateOf(wrapper->getEngine())) {
        state->live.erase(wrapper);
        state->collected.push_back(wrapper);
    }
}

void traceNc(JSTracer* tracer, JSObject* object) {
    if (auto* wrapper = static_cast<ZQScriptNetConnection*>(JS::GetMaybePtrFromReservedSlot<void>(object, 0)))
        wrapper->traceMembers(tracer);
}

const JSClassOps kNcClassOps = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, finalizeNc, nullptr, nullptr, traceNc,
};

std::vector<ZQMBString> splitPath(const std::string& text) {
    std::vector<ZQMBString> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos)
            slash = text.size();
        if (slash > start)
            parts.emplace_back(text.substr(start, slash - start).c_str());
        start = slash + 1;
    }
    return parts;
}

bool equalsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A reply's key: the leading number of the text, held to 32 bits.
int32_t keyOf(const std::string& text) {
    long value = std::atol(text.c_str());
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return int32_t(value);
}

void putU16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// A u16-counted text, refused when it does not fit the count.
bool putShortText(std::vector<uint8_t>& out, const std::string& text) {
    if (text.size() > 0xFFFF)
        return false;
    putU16(out, uint32_t(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return true;
}

// Reads the packet of a reply; every read checks what remains, so a hostile length only stops it.
class PacketReader {
public:
    PacketReader(const uint8_t* data, uint32_t size) : data(data), size(size) {}
    uint32_t remaining() const { return size - position; }
    bool u16(uint32_t& out) {
        if (remaining() < 2)
            return false;
        out = (uint32_t(data[position]) << 8) | data[position + 1];
        position += 2;
        return true;
    }
    bool skip(uint32_t n) {
        if (remaining() < n)
            return false;
        position += n;
        return true;
    }
    bool shortText(std::string& out) {
        uint32_t length = 0;
        if (!u16(length) || remaining() < length)
            return false;
        out.assign(reinterpret_cast<const char*>(data + position), length);
        position += length;
        return true;
    }
    uint8_t peek() const { return data[position]; }
    const uint8_t* here() const { return data + position; }

private:
    const uint8_t* data;
    uint32_t size;
    uint32_t position = 0;
};

// Reads one AMF0 value from the bytes: the bytes it took, 0 when it took none or the data is malformed.
uint32_t readValue(ZQJSEngine* engine, const uint8_t* bytes, uint32_t length, JS::MutableHandleValue value) {
    value.setUndefined();
    if (length > uint32_t(INT_MAX))
        length = uint32_t(INT_MAX);
    ZQJSAmfSerializer reader(bytes, int(length), engine);
    try {
        reader.read(value, true);
    } catch (const ZQBreakConnection&) {
        JS_ClearPendingException(engine->getContext());
        value.setUndefined();
        return 0;
    }
    if (reader.failed()) {
        value.setUndefined();
        return 0;
    }
    return reader.position();
}

bool nativeConstruct(JSContext* cx, unsigned argc, JS::Value* vp);
bool nativeConnect(JSContext* cx, unsigned argc, JS::Value* vp);
bool nativeClose(JSContext* cx, unsigned argc, JS::Value* vp);
bool nativeCall(JSContext* cx, unsigned argc, JS::Value* vp);
bool nativeAddHeader(JSContext* cx, unsigned argc, JS::Value* vp);
bool getUri(JSContext* cx, unsigned argc, JS::Value* vp);
bool getIsConnected(JSContext* cx, unsigned argc, JS::Value* vp);

const JSPropertySpec kNcProperties[] = {
    JS_PSG("uri", getUri, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSG("isConnected", getIsConnected, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PS_END,
};

const JSFunctionSpec kNcMethods[] = {
    JS_FN("connect", nativeConnect, 1, 0),
    JS_FN("close", nativeClose, 0, 0),
    JS_FN("call", nativeCall, 1, 0),
    JS_FN("addHeader", nativeAddHeader, 3, 0),
    JS_FS_END,
};

// Makes the wrapper behind a new object of the class.
bool attachWrapper(JSContext* cx, ZQJSEngine* engine, JS::HandleObject object) {
    // The script sees a catchable error, never a silent stop.
    auto* wrapper = new ZQScriptNetConnection(engine);
    if (!wrapper->init()) {
        delete wrapper;
        JS_ReportErrorASCII(cx, "NetConnection could not be made");
        return false;
    }
    wrapper->setJSObject(object);
    JS::SetReservedSlot(object, 0, JS::PrivateValue(wrapper));
    std::lock_guard<std::mutex> guard(statesMutex);
    if (EngineState* state = stateOf(engine))
        state->live.insert(wrapper);
    return true;
}

bool nativeConstruct(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQJSEngine* engine = engineOf(cx);
        if (!args.isConstructing() || !engine) {
            JS_ReportErrorASCII(cx, "NetConnection must be made with new");
            return false;
        }
        JS::RootedObject object(cx, JS_NewObjectForConstructor(cx, &ZQScriptNetConnection::kClass, args));
        if (!object || !attachWrapper(cx, engine, object))
            return false;
        args.rval().setObject(*object);
        return true;
    });
}

ZQScriptNetConnection* thisWrapper(JSContext* cx, const JS::CallArgs& args) {
    if (!args.thisv().isObject())
        return nullptr;
    JS::RootedObject self(cx, &args.thisv().toObject());
    return ZQScriptNetConnection::fromObject(cx, self);
}

bool nativeConnect(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQScriptNetConnection* wrapper = thisWrapper(cx, args);
        args.rval().setBoolean(wrapper && wrapper->connect(cx, args));
        return nativeOutcome(cx);
    });
}

bool nativeClose(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQScriptNetConnection* wrapper = thisWrapper(cx, args);
        args.rval().setInt32(wrapper ? wrapper->close() : -1);
        return true;
    });
}

bool nativeCall(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQScriptNetConnection* wrapper = thisWrapper(cx, args);
        args.rval().setBoolean(wrapper && wrapper->call(cx, args));
        return nativeOutcome(cx);
    });
}

bool nativeAddHeader(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQScriptNetConnection* wrapper = thisWrapper(cx, args);
        args.rval().setBoolean(wrapper && wrapper->addHeader(cx, args));
        return nativeOutcome(cx);
    });
}

bool getUri(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQScriptNetConnection* wrapper = thisWrapper(cx, args);
        JSString* text = wrapper ? wrapper->getUri() : nullptr;
        if (text)
            args.rval().setString(text);
        else
            args.rval().setUndefined();
        return true;
    });
}

bool getIsConnected(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQScriptNetConnection* wrapper = thisWrapper(cx, args);
        args.rval().setBoolean(wrapper && wrapper->connection() && wrapper->connection()->isConnected());
        return true;
    });
}

} // namespace

const JSClass ZQScriptNetConnection::kClass = {
    "NetConnection", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE, &kNcClassOps, nullptr, nullptr,
    nullptr};

const ZQScriptClassSpec kNetConnectionScriptClass = {"NetConnection", &ZQScriptNetConnection::initClass,
                                                     &ZQScriptNetConnection::handleEvent,
                                                     &ZQScriptNetConnection::teardown};

ZQScriptNetConnection::ZQScriptNetConnection(ZQJSEngine* engine) {
    setEngine(engine);
}

ZQScriptNetConnection::~ZQScriptNetConnection() {
    peerClient.reset();
    if (netConnection) {
        netConnection->setScriptObject(nullptr);
        netConnection->close();
    }
}

bool ZQScriptNetConnection::init() {
    ZQJSEngine* engine = getEngine();
    if (!engine)
        return false;
    ZQNetConnectionOwnerPtr owner;
    if (ZQAppInstance* instance = engine->getInstance())
        owner = instance->netConnectionOwner();
    if (!owner) {
        std::lock_guard<std::mutex> guard(statesMutex);
        if (EngineState* state = stateOf(engine))
            owner = ZQNetConnectionOwnerPtr(state->owner.get());
    }
    if (!owner)
        return false;
    netConnection = ZQNetConnectionPtr(new ZQNetConnection(owner));
    netConnection->setScriptObject(this);
    return true;
}

ZQScriptNetConnection* ZQScriptNetConnection::fromObject(JSContext* cx, JS::HandleObject object) {
    return static_cast<ZQScriptNetConnection*>(getPrivateOfClass(cx, object, &kClass));
}

void ZQScriptNetConnection::traceMembers(JSTracer* tracer) {
    if (!tracer)
        return;
    trace(tracer);
    JS::TraceEdge(tracer, &uri, "NetConnection uri");
    for (auto& [key, entry] : pendingCalls)
        JS::TraceEdge(tracer, &entry.result, "NetConnection result object");
}

bool ZQScriptNetConnection::namesInstance(const std::string& uri, const std::string& instanceName) {
    static const std::string kPrefix = "rtmp:/";
    if (uri.compare(0, kPrefix.size(), kPrefix) != 0)
        return false;
    std::string host = "localhost";
    std::string path;
    if (uri.size() > kPrefix.size() && uri[kPrefix.size()] == '/') {
        std::string rest = uri.substr(kPrefix.size() + 1);
        size_t slash = rest.find('/');
        if (slash == std::string::npos) {
            path = rest;
        } else {
            host = rest.substr(0, slash);
            path = rest.substr(slash + 1);
        }
    } else {
        path = uri.substr(kPrefix.size());
    }
    size_t slash = path.find('/');
    if (slash == std::string::npos)
        path += "/_definst_";
    else if (slash + 1 == path.size())
        path += "_definst_";
    return (equalsNoCase(host, "localhost") || equalsNoCase(host, "127.0.0.1")) && equalsNoCase(path, instanceName);
}

bool ZQScriptNetConnection::connect(JSContext* cx, const JS::CallArgs& args) {
    if (!netConnection || args.length() < 1 || !args[0].isString())
        return false;
    ZQMBString text;
    toNarrowText(cx, args[0].toString(), text);
    ZQNetConnectionOwnerPtr owner = netConnection->getInstance();
    std::string instanceName = owner ? std::string(owner->getFullName().toUtf8().c_str()) : std::string();
    if (namesInstance(text.c_str(), instanceName))
        return false;

    JSString* interned = internString(text.c_str());
    if (!interned)
        return false;
    uri = interned;

    ZQJSAmfSerializer writer(getEngine(), false);
    for (unsigned i = 1; i < args.length(); ++i)
        writer.write(args[i], false);
    // Half-written arguments must not go out.
    if (writer.failed())
        return false;
    bool started = netConnection->connect(text, writer.data(), writer.length());
    if (started && netConnection->getProtocol() == ZQNetConnection::kHttp && netConnection->isConnected())
        sendStatus(kConnectSuccess);
    return started;
}

int ZQScriptNetConnection::close() {
    if (!netConnection)
        return -1;
    uint16_t protocol = netConnection->getProtocol();
    netConnection->close();
    uri = nullptr;
    if (protocol == ZQNetConnection::kHttp)
        sendStatus(kConnectClosed);
    return 1;
}

int32_t ZQScriptNetConnection::pendingKeyFor(JSObject* result) {
    for (auto& [key, entry] : pendingCalls) {
        if (entry.result == result) {
            ++entry.count;
            return key;
        }
    }
    int32_t key = newPendingKey();
    pendingCalls[key].result = result;
    return key;
}

int32_t ZQScriptNetConnection::newPendingKey() {
    // Keys are counters: skip 0 (no reply awaited) and keys still waiting when the counter comes round.
    while (nextKey <= 0 || pendingCalls.count(nextKey))
        nextKey = nextKey <= 0 ? 1 : nextKey + 1;
    int32_t key = nextKey;
    nextKey = key == INT32_MAX ? 1 : key + 1;
    return key;
}

void ZQScriptNetConnection::releasePendingCall(int64_t key) {
    if (key == 0)
        return;
    auto it = pendingCalls.find(int32_t(key));
    if (it == pendingCalls.end() || it->first != key)
        return;
    if (--it->second.count <= 0)
        pendingCalls.erase(it);
}

void ZQScriptNetConnection::report(uint32_t severity, uint32_t messageId, const std::string& insert) {
    if (ZQJSEngine* engine = getEngine())
        engine->reportMessage(
            ZQEventMessage(severity, ZQ_CAT_JAVASCRIPT, messageId, ZQString(escapeControlBytes(insert).c_str())));
}

bool ZQScriptNetConnection::call(JSContext* cx, const JS::CallArgs& args) {
    if (!netConnection || !netConnection->isConnected())
        return false;
    if (args.length() < 1 || !args[0].isString()) {
        if (ZQJSEngine* engine = getEngine())
            engine->reportMessage(
                ZQEventMessage(ZQSeverityError, ZQ_CAT_JAVASCRIPT, ZQ_MSG_CALL_METHOD_INVALID_PARAMETERS));
        return false;
    }
    if (netConnection->getProtocol() == ZQNetConnection::kRtmp) {
        // The call goes exactly as the link client's own Client.call would send it, and its reply comes
        // back through that Client object.
        ZQRefObjectPtr link = netConnection->getClient();
        ZQScriptClient* peer = ZQScriptClient::fromClient(dynamic_cast<ZQClient*>(link.get()));
        JS::RootedObject peerObject(cx, peer ? peer->object() : nullptr);
        if (peerObject) {
            JS::RootedValueVector all(cx);
            for (unsigned i = 0; i < args.length(); ++i)
                if (!all.append(args[i]))
                    return false;
            JS::RootedValue ignored(cx);
            callFunctionByName(cx, peerObject, "call", all, &ignored);
        }
        return true;
    }
    if (netConnection->getProtocol() != ZQNetConnection::kHttp)
        return true;
    ZQMBString method;
    toNarrowText(cx, args[0].toString(), method);
    int32_t key = 0;
    if (args.length() > 1 && args[1].isObject())
        key = pendingKeyFor(&args[1].toObject());
    JS::RootedValueVector rest(cx);
    for (unsigned i = 2; i < args.length(); ++i)
        if (!rest.append(args[i]))
            return false;
    // A call that never left would keep its result object waiting for the object's whole life.
    if (!sendHttpCall(method, key, rest))
        releasePendingCall(key);
    return true;
}

bool ZQScriptNetConnection::addHeader(JSContext* cx, const JS::CallArgs& args) {
    if (!netConnection || !netConnection->isConnected() || netConnection->getProtocol() != ZQNetConnection::kHttp)
        return false;
    if (args.length() < 2 || !args[0].isString())
        return false;
    ZQMBString name8;
    toNarrowText(cx, args[0].toString(), name8);
    std::string name(name8.c_str());
    if (name.empty() || name.size() > 0xFFFF)
        return false;
    if (args.length() < 3 || args[2].isUndefined()) {
        headers.erase(name);
        return true;
    }
    ZQJSAmfSerializer writer(getEngine(), false);
    writer.write(args[2], true);
    if (writer.failed())
        return false;
    std::vector<uint8_t> encoded;
    putShortText(encoded, name);
    encoded.push_back(args[1].isBoolean() && args[1].toBoolean() ? 1 : 0);
    putU32(encoded, writer.length());
    encoded.insert(encoded.end(), writer.data(), writer.data() + writer.length());
    headers[name] = std::move(encoded);
    return true;
}

bool ZQScriptNetConnection::sendHttpCall(const ZQMBString& method, int32_t key, const JS::HandleValueArray& args) {
    JSContext* cx = getContext();
    if (!cx || !netConnection || headers.size() > 0xFFFF)
        return false;
    JS::RootedObject array(cx, newArray());
    if (!array)
        return false;
    for (size_t i = 0; i < args.length(); ++i)
        if (!JS_SetElement(cx, array, uint32_t(i), args[i]))
            return false;
    ZQJSAmfSerializer writer(getEngine(), true);
    JS::RootedValue arrayValue(cx, JS::ObjectValue(*array));
    writer.write(arrayValue, true);
    if (writer.failed())
        return false;

    std::vector<uint8_t> packet;
    putU16(packet, 1);
    putU16(packet, uint32_t(headers.size()));
    for (auto& [name, encoded] : headers)
        packet.insert(packet.end(), encoded.begin(), encoded.end());
    putU16(packet, 1);
    char keyText[24];
    std::snprintf(keyText, sizeof keyText, "%ld", long(key));
    if (!putShortText(packet, method.c_str()) || !putShortText(packet, keyText))
        return false;
    putU32(packet, writer.length());
    packet.insert(packet.end(), writer.data(), writer.data() + writer.length());

    ZQMsgPtr body;
    if (!body.get() || !body->resize(0) || !body->append(packet.data(), uint32_t(packet.size())))
        return false;
    return netConnection->sendHttpRequest(body, uintptr_t(uint32_t(key)));
}

void ZQScriptNetConnection::sendStatus(int event) {
    static const char* const kCodes[] = {"NetConnection.Connect.Success", "NetConnection.Connect.Rejected",
                                         "NetConnection.Connect.Closed", "Client.Header.MustUnderstand",
                                         "Client.Header.BadVersion"};
    JSContext* cx = getContext();
    if (!cx || event < 0 || event > kHeaderBadVersion)
        return;
    JS::RootedObject info(cx, JS_NewPlainObject(cx));
    JS::RootedValue level(cx), code(cx);
    JSString* levelText = newNarrowString(cx, "status", 6);
    if (!info || !levelText)
        return;
    level.setString(levelText);
    JSString* codeText = newNarrowString(cx, kCodes[event], std::strlen(kCodes[event]));
    if (!codeText)
        return;
    code.setString(codeText);
    if (!JS_SetProperty(cx, info, "level", level) || !JS_SetProperty(cx, info, "code", code))
        return;
    JS::RootedValue value(cx, JS::ObjectValue(*info));
    onStatus(value);
}

void ZQScriptNetConnection::onStatus(JS::HandleValue info) {
    JSContext* cx = getContext();
    if (!cx)
        return;
    JS::RootedObject self(cx, getJSObject());
    JS::RootedValue ignored(cx);
    if (self && callMethod(self, "onStatus", JS::HandleValueArray(info), nullptr, &ignored) == 0)
        return;
    if (info.isObject()) {
        JS::RootedObject object(cx, &info.toObject());
        callApplicationOnStatus(object);
    }
}

uint32_t ZQScriptNetConnection::callRemoteTarget(const std::vector<ZQMBString>& parts, const JS::HandleValueArray& args,
                                                 JS::MutableHandleValue result) {
    JSContext* cx = getContext();
    JS::RootedObject self(cx, getJSObject());
    JS::RootedObject target(cx, resolvePath(self, parts));
    if (!target)
        return ZQ_MSG_METHOD_NOT_FOUND;
    // A remote peer reaches only what the script itself defined, never the class's own natives.
    JS::RootedValue method(cx);
    if (!JS_GetProperty(cx, target, parts.back().c_str(), &method)) {
        JS_ClearPendingException(cx);
        return ZQ_MSG_METHOD_NOT_FOUND;
    }
    if (!isScriptDefinedFunction(cx, method))
        return ZQ_MSG_METHOD_NOT_FOUND;
    return callMethod(target, parts.back().c_str(), args, nullptr, result);
}

bool ZQScriptNetConnection::onHttpReply(const ZQMsgPtr& body) {
    JSContext* cx = getContext();
    if (!cx || !body.get() || body->length() < 4)
        return false;
    PacketReader in(body->data(), body->length());
    uint32_t version = 0, headerCount = 0;
    in.u16(version);
    if (version > 1) {
        sendStatus(kHeaderBadVersion);
        return false;
    }
    in.u16(headerCount);
    if (in.remaining() == 0)
        return false;

    for (uint32_t handled = 0; handled < headerCount && in.remaining() > 0; ++handled) {
        std::string name;
        if (in.remaining() < 3 || !in.shortText(name) || in.remaining() < 5)
            return false;
        bool mustUnderstand = in.peek() == 1;
        in.skip(5);
        if (in.remaining() == 0)
            return false;
        JS::RootedValue value(cx);
        uint32_t used = readValue(getEngine(), in.here(), in.remaining(), &value);
        if (used == 0)
            return false;
        std::vector<ZQMBString> parts = splitPath(name);
        if (!parts.empty()) {
            JS::RootedValue ignored(cx);
            uint32_t failure = value.isUndefined() ? callRemoteTarget(parts, JS::HandleValueArray::empty(), &ignored)
                                                   : callRemoteTarget(parts, JS::HandleValueArray(value), &ignored);
            if (failure && mustUnderstand)
                sendStatus(kHeaderMustUnderstand);
        }
        in.skip(used);
    }

    uint32_t messageCount = 0;
    if (in.remaining() < 3 || !in.u16(messageCount))
        return false;
    for (uint32_t handled = 0; handled < messageCount && in.remaining() > 0; ++handled) {
        std::string target, responseUri;
        if (in.remaining() < 3 || !in.shortText(target) || in.remaining() < 3 || !in.shortText(responseUri) ||
            !in.skip(4) || in.remaining() == 0)
            return false;
        JS::RootedValue value(cx);
        uint32_t used = readValue(getEngine(), in.here(), in.remaining(), &value);
        handleReplyMessage(target, responseUri, value, in.here(), used);
        if (used == 0)
            return false;
        in.skip(used);
    }
    return true;
}

void ZQScriptNetConnection::handleReplyMessage(const std::string& target, const std::string& responseUri,
                                               JS::HandleValue value, const uint8_t* bytes, uint32_t length) {
    JSContext* cx = getContext();
    std::vector<ZQMBString> parts = splitPath(target);
    bool isReply = parts.size() == 2 && (parts[1] == ZQMBString("onResult") || parts[1] == ZQMBString("onStatus"));
    if (isReply) {
        bool isStatus = parts[1] == ZQMBString("onStatus");
        if (parts[0] == ZQMBString("_global.System")) {
            onStatus(value);
            return;
        }
        int32_t key = keyOf(parts[0].c_str());
        auto it = key == 0 ? pendingCalls.end() : pendingCalls.find(key);
        if (it == pendingCalls.end()) {
            if (isStatus) {
                if (value.isObject()) {
                    JS::RootedObject info(cx, &value.toObject());
                    callApplicationOnStatus(info);
                }
            } else if (key != 0) {
                report(ZQSeverityError, ZQ_MSG_RESPONSE_OBJECT_NOT_FOUND, target);
            }
            return;
        }
        if (!it->second.result) {
            forwardReply(it->second, isStatus, bytes, length);
            releasePendingCall(key);
            return;
        }
        JS::RootedObject result(cx, it->second.result);
        JS::RootedValue ignored(cx);
        uint32_t failure = value.isUndefined()
                               ? callMethod(result, parts[1].c_str(), JS::HandleValueArray::empty(), nullptr, &ignored)
                               : callMethod(result, parts[1].c_str(), JS::HandleValueArray(value), nullptr, &ignored);
        // The call may have run script that closed or released things: look the entry up again.
        releasePendingCall(key);
        if (!failure)
            return;
        if (failure == ZQ_MSG_METHOD_NOT_FOUND && value.isObject() && isStatus) {
            onStatus(value);
            return;
        }
        JS::RootedObject info(cx, JS_NewPlainObject(cx));
        JSString* level = newNarrowString(cx, "error", 5);
        JSString* code = level ? newNarrowString(cx, "NetConnection.Call.Failed", 25) : nullptr;
        JS::RootedValue levelValue(cx, level ? JS::StringValue(level) : JS::UndefinedValue());
        JS::RootedValue codeValue(cx, code ? JS::StringValue(code) : JS::UndefinedValue());
        JSString* description = code ? newNarrowString(cx, parts[1].c_str(), size_t(parts[1].length())) : nullptr;
        JS::RootedValue descriptionValue(cx, description ? JS::StringValue(description) : JS::UndefinedValue());
        if (!info || !description || !JS_SetProperty(cx, info, "level", levelValue) ||
            !JS_SetProperty(cx, info, "code", codeValue) || !JS_SetProperty(cx, info, "description", descriptionValue))
            return;
        JS::RootedValue infoValue(cx, JS::ObjectValue(*info));
        onStatus(infoValue);
        return;
    }

    if (!value.isObject() || parts.empty()) {
        report(ZQSeverityWarning, ZQ_MSG_INVALID_PARAMETERS_WARNING, target);
        return;
    }
    JS::RootedObject holder(cx, &value.toObject());
    JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
    JS::RootedValueVector callArgs(cx);
    if (JS_Enumerate(cx, holder, &ids)) {
        for (size_t i = 0; i < ids.length(); ++i) {
            JS::RootedValue element(cx);
            if (!JS_GetPropertyById(cx, holder, ids[i], &element) || !callArgs.append(element))
                break;
        }
    }
    JS_ClearPendingException(cx);
    JS::RootedValue returned(cx);
    uint32_t failure = callRemoteTarget(parts, callArgs, &returned);
    if (!responseUri.empty()) {
        std::string method = responseUri + (failure ? "/onStatus" : "/onResult");
        if (failure)
            returned.setUndefined();
        sendHttpCall(ZQMBString(method.c_str()), 0, JS::HandleValueArray(returned));
    }
    if (failure)
        report(ZQSeverityError, failure, target);
}

ZQForwardResult ZQScriptNetConnection::forwardCall(const ZQMBString& method, const ZQClientPtr& caller,
                                                   const ZQAmfCommand& command) {
    if (!netConnection)
        return ZQForwardResult::kFailed;
    if (netConnection->getProtocol() == ZQNetConnection::kRtmp) {
        ZQRefObjectPtr link = netConnection->getClient();
        ZQScriptClient* peer = ZQScriptClient::fromClient(dynamic_cast<ZQClient*>(link.get()));
        return peer ? peer->forwardCall(method, caller, command) : ZQForwardResult::kFailed;
    }
    JSContext* cx = getContext();
    if (netConnection->getProtocol() != ZQNetConnection::kHttp || !cx)
        return ZQForwardResult::kFailed;
    // The caller's arguments as script values: written as AMF0 and read back.
    ZQAmfCommand copy;
    copy.setName(method.c_str());
    copy.args = command.args;
    ZQMsgPtr bytes = copy.toMessage();
    if (!bytes)
        return ZQForwardResult::kFailed;
    JS::RootedValueVector values(cx);
    ZQJSAmfSerializer reader(bytes->data(), int(bytes->length()), getEngine());
    for (int i = 0; i < 3; ++i)
        reader.skipValue();
    readArguments(&values, reader, bytes->length());
    double tx = command.transactionId.type() == ZQAmfValue::Number ? command.transactionId.number() : 0;
    int32_t key = 0;
    if (caller && tx != 0) {
        if (pendingCalls.size() >= kMaxForwardedCalls)
            return ZQForwardResult::kBusy;
        key = newPendingKey();
        PendingCall& entry = pendingCalls[key];
        entry.peer = caller;
        entry.peerTransactionId = tx;
    }
    if (sendHttpCall(method, key, values))
        return ZQForwardResult::kSent;
    releasePendingCall(key);
    return ZQForwardResult::kFailed;
}

void ZQScriptNetConnection::forwardReply(const PendingCall& entry, bool isStatus, const uint8_t* bytes,
                                         uint32_t length) {
    // The value goes back as it came, read from its own bytes.
    ZQAmfValue value;
    if (bytes && length > 0) {
        try {
            ZQAmfArchive archive(bytes, length);
            archive.serialize(value, true);
            if (archive.failed())
                value = ZQAmfValue();
        } catch (const ZQBreakConnection&) {
            value = ZQAmfValue();
        }
    }
    ZQAmfCommand reply;
    if (isStatus)
        reply.setError();
    else
        reply.setResult();
    ZQAmfValue tx;
    tx.setNumber(entry.peerTransactionId);
    reply.setTransactionId(tx);
    reply.addArg(value);
    ZQMsgPtr out = reply.toMessage();
    if (out && entry.peer)
        entry.peer->sendMessage(out, -1, -1, 0);
}

void ZQScriptNetConnection::onPeerConnected(const ZQRefObjectPtr& client) {
    auto* link = dynamic_cast<ZQClient*>(client.get());
    if (link && !ZQScriptClient::fromClient(link)) {
        auto made = std::make_unique<ZQScriptClient>(link);
        made->setEngine(getEngine());
        if (made->init())
            peerClient = std::move(made);
    }
    sendStatus(netConnection && netConnection->isConnected() ? kConnectSuccess : kConnectRejected);
}

void ZQScriptNetConnection::onPeerClosed() {
    ZQJSEngine* engine = getEngine();
    if (engine && !engine->isHalted())
        sendStatus(kConnectClosed);
    peerClient.reset();
}

void ZQScriptNetConnection::onLinkMessage(ZQMsgBuffer* message) {
    JSContext* cx = getContext();
    if (!cx || !message)
        return;
    const uint8_t* bytes = message->data();
    uint32_t left = message->length();
    JS::RootedValue value(cx);
    uint32_t used = readValue(getEngine(), bytes, left, &value);
    if (used == 0)
        return;
    // A status of a remote stream goes to the script stream that plays it: renumbered by the instance to
    // the local stream it feeds, which the script's Stream published.
    if (message->streamId() != 0) {
        ZQStreamManagerPtr manager = ZQScriptStream::managerOf(getEngine());
        ZQLiveStreamPtr live = manager ? manager->getPublishedStream(int32_t(message->streamId())) : ZQLiveStreamPtr();
        ZQScriptStream::deliverStatus(getEngine(), live.get(), ZQMsgPtr(message), netConnection.get());
        return;
    }
    ZQMBString name;
    if (value.isString())
        toNarrowText(cx, value.toString(), name);
    // Replies to the script's calls belong to the link client's Client object.
    if ((name.equalsIgnoreCase("_result") || name.equalsIgnoreCase("_error")) && peerClient) {
        peerClient->onCallResult(name, ZQMsgPtr(message));
        return;
    }
    // A command of the remote server: a name the script registered as a proxy goes on to the proxy's
    // target (a third server or a client); any other is a call of a method of this object. Either way the
    // answer goes back over this connection.
    ZQScriptApplication* app = getEngine() ? getEngine()->getScriptApplication() : nullptr;
    if (app && message->type() == 20) {
        ZQRefObjectPtr link = netConnection ? netConnection->getClient() : ZQRefObjectPtr();
        ZQClientPtr caller(dynamic_cast<ZQClient*>(link.get()));
        JS::RootedObject self(cx, getJSObject());
        if (!caller || !ZQScriptClient::fromClient(caller.get()) || !self)
            return;
        try {
            ZQMsgPtr held(message);
            ZQAmfCommand command(held);
            if (!app->routeToProxy(cx, name, command, caller))
                app->handleRemoteCall(cx, self, held, command, caller, true);
        } catch (const ZQBreakConnection&) {
            // A command that does not parse is answered by nobody.
            JS_ClearPendingException(cx);
        }
        return;
    }
    // Otherwise a status of the connection itself: the fourth value after name, transaction id and
    // command object.
    for (int i = 1; i < 4; ++i) {
        bytes += used;
        left -= used;
        if (left == 0 || (used = readValue(getEngine(), bytes, left, &value)) == 0)
            return;
    }
    if (value.isObject())
        onStatus(value);
}

JSObject* ZQScriptNetConnection::create(JSContext* cx) {
    ZQJSEngine* engine = engineOf(cx);
    JS::RootedObject prototype(cx);
    {
        std::lock_guard<std::mutex> guard(statesMutex);
        EngineState* state = stateOf(engine);
        if (!state || !state->prototype)
            return nullptr;
        prototype = state->prototype->get();
    }
    JS::RootedObject object(cx, JS_NewObjectWithGivenProto(cx, &kClass, prototype));
    if (!object || !attachWrapper(cx, engine, object))
        return nullptr;
    return object;
}

bool ZQScriptNetConnection::initClass(ZQJSEngine* engine, JSContext* cx, JS::HandleObject global) {
    JS::RootedObject prototype(cx, JS_InitClass(cx, global, nullptr, &kClass, nativeConstruct, 1, kNcProperties,
                                                kNcMethods, nullptr, nullptr));
    if (!prototype || !installResolveFallback(cx, prototype))
        return false;
    ZQString name;
    if (!engine->getInstance()) {
        // An engine without instance is "<application>/_definst_" to itself.
        std::string log(engine->logName().toUtf8().c_str());
        size_t slash = log.rfind('/');
        name = ZQString((log.substr(slash == std::string::npos ? 0 : slash + 1) + "/_definst_").c_str());
    }
    std::lock_guard<std::mutex> guard(statesMutex);
    EngineState& state = states[engine];
    state.prototype = std::make_unique<JS::PersistentRootedObject>(cx, prototype);
    if (!engine->getInstance())
        state.owner = ZQRefPtr<EngineOwner>(new EngineOwner(engine, name));
    return true;
}

bool ZQScriptNetConnection::handleEvent(ZQJSEngine* engine, JSContext* cx, ZQAppEvent& event) {
    deleteCollected(engine);
    ZQNetConnection* connection = nullptr;
    switch (event.type) {
    case kAppEventOutboundClosed:
    case kAppEventOutboundConnected:
        connection = dynamic_cast<ZQNetConnection*>(event.arg2.get());
        break;
    case kAppEventOutboundCommand:
    case kAppEventHttpReply:
    case kAppEventStatus:
        connection = dynamic_cast<ZQNetConnection*>(event.arg1.get());
        break;
    case kAppEventHttpCallFailed:
        if (auto* request = dynamic_cast<ZQHttpRequest*>(event.arg1.get()))
            connection = request->netConnection().get();
        break;
    default:
        return false;
    }
    if (!connection)
        return false;
    auto* wrapper = static_cast<ZQScriptNetConnection*>(connection->getScriptObject());
    JS::RootedObject keepAlive(cx);
    {
        std::lock_guard<std::mutex> guard(statesMutex);
        EngineState* state = stateOf(engine);
        if (!wrapper || !state || !state->live.count(wrapper))
            return true; // the object is gone: nobody is left to tell
    }
    // Script run below may drop the last reference to the object; it stays until the event is done.
    keepAlive = wrapper->getJSObject();
    switch (event.type) {
    case kAppEventOutboundConnected:
        wrapper->onPeerConnected(event.arg1);
        break;
    case kAppEventOutboundClosed:
        wrapper->onPeerClosed();
        break;
    case kAppEventOutboundCommand:
        wrapper->onLinkMessage(dynamic_cast<ZQMsgBuffer*>(event.arg2.get()));
        break;
    case kAppEventStatus: {
        // A status of the connection itself: the fourth value after name, transaction id and command object.
        auto* message = dynamic_cast<ZQMsgBuffer*>(event.arg2.get());
        if (!message)
            break;
        const uint8_t* bytes = message->data();
        uint32_t left = message->length();
        JS::RootedValue value(cx);
        for (int i = 0; i < 4 && left > 0; ++i) {
            uint32_t used = readValue(engine, bytes, left, &value);
            if (used == 0) {
                value.setUndefined();
                break;
            }
            bytes += used;
            left -= used;
            if (i == 3 && value.isObject())
                wrapper->onStatus(value);
        }
        break;
    }
    case kAppEventHttpReply:
        if (auto* reply = dynamic_cast<ZQMsgBuffer*>(event.arg2.get()))
            wrapper->onHttpReply(ZQMsgPtr(reply));
        break;
    case kAppEventHttpCallFailed:
        wrapper->releasePendingCall(int64_t(uint32_t(static_cast<ZQHttpRequest*>(event.arg1.get())->callArgument())));
        break;
    default:
        break;
    }
    return true;
}

void ZQScriptNetConnection::teardown(ZQJSEngine* engine, JSContext* cx) {
    deleteCollected(engine);
    EngineState state;
    {
        std::lock_guard<std::mutex> guard(statesMutex);
        auto it = states.find(engine);
        if (it == states.end())
            return;
        state = std::move(it->second);
        states.erase(it);
    }
    (void)cx;
    // The objects outlive this: their finalizers must find no wrapper.
    for (ZQScriptNetConnection* wrapper : state.live) {
        if (JSObject* object = wrapper->getJSObject())
            JS::SetReservedSlot(object, 0, JS::UndefinedValue());
        delete wrapper;
    }
    for (ZQScriptNetConnection* wrapper : state.collected)
        delete wrapper;
    if (state.owner)
        state.owner->detach();
    state.prototype.reset();
}
