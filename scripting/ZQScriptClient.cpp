#include "scripting/ZQScriptClient.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "net/ZQAmfCommand.h"
#include "scripting/ZQJSAmfSerializer.h"
#include "scripting/ZQJSEngine.h"
#include "scripting/ZQScriptClasses.h"
#include "scripting/ZQScriptUtil.h"

#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>

#include <climits>
#include <cstdlib>
#include <string>

const JSClass ZQScriptClient::kClass = {"Client", JSCLASS_HAS_RESERVED_SLOTS(1), nullptr, nullptr, nullptr, nullptr};

namespace {

constexpr JSPropertySpec kClientProperties[] = {
    JS_PSG("agent", ZQScriptClient::getAgent, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSG("ip", ZQScriptClient::getIp, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSGS("readAccess", ZQScriptClient::getReadAccess, ZQScriptClient::setReadAccessProp,
            JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSGS("writeAccess", ZQScriptClient::getWriteAccess, ZQScriptClient::setWriteAccessProp,
            JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSG("referrer", ZQScriptClient::getReferrer, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PS_END,
};

constexpr JSFunctionSpec kClientMethods[] = {
    JS_FN("getStats", ZQScriptClient::jsGetStats, 0, 0),
    JS_FN("call", ZQScriptClient::jsCall, 0, 0),
    JS_FN("getBandwidthLimit", ZQScriptClient::jsGetBandwidthLimit, 0, 0),
    JS_FN("ping", ZQScriptClient::jsPing, 0, 0),
    JS_FN("setBandwidthLimit", ZQScriptClient::jsSetBandwidthLimit, 0, 0),
    JS_FS_END,
};

// Client objects are made by the server only.
bool refuseConstruction(JSContext*, unsigned, JS::Value*) {
    return false;
}

ZQScriptClient* thisClient(JSContext* cx, const JS::CallArgs& args) {
    if (!args.thisv().isObject())
        return nullptr;
    JS::RootedObject self(cx, &args.thisv().toObject());
    return ZQScriptClient::fromObject(cx, self);
}

bool returnText(JSContext* cx, const JS::CallArgs& args, const ZQMBString& text) {
    JSString* str = newNarrowString(cx, text.c_str(), size_t(text.length()));
    if (!str)
        return false;
    args.rval().setString(str);
    return true;
}

// Runs a native with its result undefined; the body runs only when `this` is a Client.
template <class Body> bool withThisClient(JSContext* cx, unsigned argc, JS::Value* vp, Body&& body) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setUndefined();
        ZQScriptClient* self = thisClient(cx, args);
        return !self || body(self, args);
    });
}

// Returns the text kept in `cache`, reading it with `make` the first time.
template <class Make>
bool cachedText(JSContext* cx, const JS::CallArgs& args, std::unique_ptr<ZQMBString>& cache, Make&& make) {
    if (!cache)
        cache = std::make_unique<ZQMBString>(make());
    return returnText(cx, args, *cache);
}

// The first argument when it is a string.
bool stringArgument(JSContext* cx, const JS::CallArgs& args, ZQMBString& text) {
    if (args.length() == 0 || !args[0].isString())
        return false;
    toNarrowText(cx, args[0].toString(), text);
    return true;
}

// The C runtime's atol of a string or number argument, kept within 32 bits.
int32_t integerArgument(JSContext* cx, JS::HandleValue value) {
    if (!value.isString() && !value.isNumber())
        return 0;
    JS::RootedString str(cx, JS::ToString(cx, value));
    if (!str) {
        JS_ClearPendingException(cx);
        return 0;
    }
    ZQMBString text;
    toNarrowText(cx, str, text);
    long long n = std::atoll(text.c_str());
    if (n > INT32_MAX)
        return INT32_MAX;
    if (n < INT32_MIN)
        return INT32_MIN;
    return int32_t(n);
}

ZQMsgPtr messageOf(const ZQByteStream& bytes) {
    if (bytes.failed() || bytes.length() > ZQAmfCommand::kMaxBody)
        return ZQMsgPtr(nullptr);
    ZQMsgPtr message;
    message->setType(20);
    message->setStreamId(0);
    if (!message->append(bytes.data(), bytes.length()))
        return ZQMsgPtr(nullptr);
    return message;
}

} // namespace

const ZQScriptClassSpec kClientScriptClass = {"Client", &ZQScriptClient::initClass, nullptr, nullptr};

bool ZQScriptClient::initClass(ZQJSEngine* engine, JSContext* cx, JS::HandleObject global) {
    JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, &kClass, refuseConstruction, 0, kClientProperties,
                                            kClientMethods, nullptr, nullptr));
    return proto && installResolveFallback(cx, proto) && engine->setPrototype(ZQMBString("Client"), proto);
}

ZQScriptClient::ZQScriptClient(ZQClient* owner) : client(owner) {
    if (owner)
        owner->scriptObject = this;
}

ZQScriptClient::~ZQScriptClient() {
    if (client && client->scriptObject == this)
        client->scriptObject = nullptr;
    if (root && root->get())
        JS::SetReservedSlot(root->get(), 0, JS::UndefinedValue());
    // Calls still waiting are never answered: their result objects go with the table.
    pendingCalls.clear();
    root.reset();
}

bool ZQScriptClient::init() {
    JSContext* cx = getContext();
    if (!cx)
        return false;
    JS::RootedObject proto(cx, getEngine()->findPrototype(ZQMBString("Client")));
    JS::RootedObject made(cx, JS_NewObjectWithGivenProto(cx, &kClass, proto));
    if (!made)
        return false;
    JS::SetReservedSlot(made, 0, JS::PrivateValue(this));
    root = std::make_unique<JS::PersistentRootedObject>(cx, made);
    setJSObject(made);
    setReadAccess(ZQMBString("/"));
    setWriteAccess(ZQMBString("/"));
    return true;
}

ZQScriptClient* ZQScriptClient::fromObject(JSContext* cx, JS::HandleObject object) {
    return static_cast<ZQScriptClient*>(getPrivateOfClass(cx, object, &kClass));
}

ZQScriptClient* ZQScriptClient::fromClient(ZQClient* client) {
    return client ? static_cast<ZQScriptClient*>(client->scriptObject) : nullptr;
}

bool ZQScriptClient::send(const ZQMsgPtr& message) {
    if (!client || !message)
        return false;
    return client->sendMessage(message, -1, -1, 0);
}

void ZQScriptClient::setReadAccess(const ZQMBString& text) {
    readAccess = text;
    if (client)
        client->setReadAccess(ZQString(text.c_str()));
}

void ZQScriptClient::setWriteAccess(const ZQMBString& text) {
    writeAccess = text;
    if (client)
        client->setWriteAccess(ZQString(text.c_str()));
}

void ZQScriptClient::report(uint32_t messageId, const ZQString& insert) {
    if (getEngine())
        getEngine()->reportMessage(ZQEventMessage(ZQSeverityError, ZQ_CAT_JAVASCRIPT, messageId, insert));
}

int64_t ZQScriptClient::pendingKeyFor(JSContext* cx, JS::HandleObject result) {
    for (auto& [key, entry] : pendingCalls) {
        if (entry.result && entry.result->get() == result) {
            entry.count += 1;
            return key;
        }
    }
    int64_t key = nextKey++;
    PendingCall& entry = pendingCalls[key];
    entry.result = std::make_unique<JS::PersistentRootedObject>(cx, result);
    return key;
}

void ZQScriptClient::releaseEntry(int64_t key) {
    auto found = pendingCalls.find(key);
    if (found != pendingCalls.end() && --found->second.count <= 0)
        pendingCalls.erase(found);
}

bool ZQScriptClient::makeCall(JSContext* cx, const JS::CallArgs& args) {
    if (args.length() < 1 || !args[0].isString()) {
        report(ZQ_MSG_CALL_METHOD_INVALID_PARAMETERS, ZQString());
        return false;
    }
    ZQJSAmfSerializer writer(getEngine(), false);
    JS::RootedValue value(cx, args[0]);
    writer.write(value, false);
    int64_t key = 0;
    if (args.length() > 1 && args[1].isObject()) {
        JS::RootedObject result(cx, &args[1].toObject());
        key = pendingKeyFor(cx, result);
    }
    value.setNumber(double(key));
    writer.write(value, false);
    value.setNull();
    writer.write(value, false);
    for (unsigned i = 2; i < args.length(); ++i) {
        value = args[i];
        writer.write(value, false);
    }
    ZQMsgPtr message = messageOf(writer);
    if (!message) {
        // Nothing went out, so nothing will answer.
        if (key)
            releaseEntry(key);
        return true;
    }
    send(message);
    return true;
}

bool ZQScriptClient::onCallResult(const ZQMBString& name, const ZQMsgPtr& message) {
    JSContext* cx = getContext();
    if (!cx || !message)
        return false;
    ZQJSAmfSerializer reader(message->data(), int(message->length()), getEngine());
    reader.skipValue();
    JS::RootedValue txValue(cx);
    reader.read(&txValue, false);
    double tx = txValue.isNumber() ? txValue.toNumber() : 0;
    int64_t key = (tx >= 1 && tx < 9.0e15) ? int64_t(tx) : 0;
    ZQString insert = ZQString(name.c_str()) + u":" + ZQString::fromLong(long(key));
    auto found = key ? pendingCalls.find(key) : pendingCalls.end();
    if (found == pendingCalls.end() || double(key) != tx) {
        report(ZQ_MSG_RESPONSE_OBJECT_NOT_FOUND, insert);
        return false;
    }
    if (!found->second.result) {
        ZQAmfCommand received(message);
        ZQAmfCommand reply;
        reply.setName(name.c_str());
        ZQAmfValue peerTx;
        peerTx.setNumber(found->second.peerTransactionId);
        reply.setTransactionId(peerTx);
        reply.commandObject = received.commandObject;
        reply.args = received.args;
        ZQClientPtr peer = found->second.peer;
        releaseEntry(key);
        ZQMsgPtr out = reply.toMessage();
        if (peer && out)
            peer->sendMessage(out, -1, -1, 0);
        return true;
    }
    JS::RootedObject result(cx, found->second.result->get());
    reader.skipValue();
    bool isResult = name.equalsIgnoreCase("_result");
    JS::RootedValueVector values(cx);
    if (isResult) {
        readArguments(&values, reader, message->length());
    } else {
        JS::RootedValue info(cx);
        if (reader.position() < message->length())
            reader.read(&info, false);
        if (!values.append(info))
            return false;
    }
    JS::RootedValue ignored(cx);
    uint32_t outcome = callMethod(result, isResult ? "onResult" : "onStatus", values, nullptr, &ignored);
    releaseEntry(key);
    if (outcome != 0) {
        report(outcome, insert);
        return false;
    }
    return true;
}

ZQForwardResult ZQScriptClient::forwardCall(const ZQMBString& method, const ZQClientPtr& peer,
                                            const ZQAmfCommand& command) {
    ZQAmfCommand call;
    call.setName(method.c_str());
    double peerTx = command.transactionId.type() == ZQAmfValue::Number ? command.transactionId.number() : 0;
    int64_t key = 0;
    if (peer && peerTx != 0) {
        if (pendingCalls.size() >= kMaxForwardedCalls)
            return ZQForwardResult::kBusy;
        key = nextKey++;
        PendingCall& entry = pendingCalls[key];
        entry.peer = peer;
        entry.peerTransactionId = peerTx;
    }
    ZQAmfValue tx;
    tx.setNumber(double(key));
    call.setTransactionId(tx);
    call.commandObject = command.commandObject;
    call.args = command.args;
    ZQMsgPtr out = call.toMessage();
    bool sent = out && send(out);
    if (!sent && key)
        pendingCalls.erase(key);
    return sent ? ZQForwardResult::kSent : ZQForwardResult::kFailed;
}

// --- Natives.

bool ZQScriptClient::jsCall(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQScriptClient* self = thisClient(cx, args);
        args.rval().setBoolean(self && self->makeCall(cx, args));
        return nativeOutcome(cx);
    });
}

bool ZQScriptClient::jsGetStats(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setNull();
        ZQScriptClient* self = thisClient(cx, args);
        ZQClient* client = self ? self->getClient() : nullptr;
        if (!client)
            return true;
        JS::RootedObject stats(cx, JS_NewPlainObject(cx));
        if (!stats)
            return false;
        const std::pair<const char*, double> figures[] = {
            {"bytes_in", double(client->bytesIn())},
            {"bytes_out", double(client->bytesOut())},
            {"msg_in", double(client->messagesIn())},
            {"msg_out", double(client->messagesOut())},
            {"msg_dropped", double(client->messagesDropped())},
            {"ping_rtt", double(client->pingRoundTrip())},
        };
        for (auto& [name, figure] : figures) {
            JS::RootedValue v(cx, JS::NumberValue(figure));
            if (!JS_DefineProperty(cx, stats, name, v, JSPROP_ENUMERATE))
                return false;
        }
        args.rval().setObject(*stats);
        return true;
    });
}

bool ZQScriptClient::jsPing(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQScriptClient* self = thisClient(cx, args);
        ZQClient* client = self ? self->getClient() : nullptr;
        bool connected = client && client->isConnected();
        if (connected)
            client->ping(ZQClient::kPingTimeoutMs, false);
        args.rval().setBoolean(connected);
        return true;
    });
}

bool ZQScriptClient::jsGetBandwidthLimit(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setInt32(0);
        ZQScriptClient* self = thisClient(cx, args);
        ZQClient* client = self ? self->getClient() : nullptr;
        if (!client || args.length() < 1)
            return true;
        bool serverToClient = true;
        if (args[0].isBoolean())
            serverToClient = args[0].toBoolean();
        else if (args[0].isInt32())
            serverToClient = args[0].toInt32() == 1;
        args.rval().setInt32(client->getBandwidthLimit(serverToClient));
        return true;
    });
}

bool ZQScriptClient::jsSetBandwidthLimit(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setBoolean(false);
        ZQScriptClient* self = thisClient(cx, args);
        ZQClient* client = self ? self->getClient() : nullptr;
        if (!client || args.length() < 2)
            return true;
        int32_t serverToClient = integerArgument(cx, args[0]);
        int32_t clientToServer = integerArgument(cx, args[1]);
        bool hard = args.length() > 2 && args[2].isBoolean() ? args[2].toBoolean() : true;
        args.rval().setBoolean(client->setBandwidthLimit(serverToClient, clientToServer, hard));
        return true;
    });
}

bool ZQScriptClient::getAgent(JSContext* cx, unsigned argc, JS::Value* vp) {
    return withThisClient(cx, argc, vp, [&](ZQScriptClient* self, const JS::CallArgs& args) {
        return !self->client || cachedText(cx, args, self->agent, [&] { return self->client->sparqVer; });
    });
}

bool ZQScriptClient::getReferrer(JSContext* cx, unsigned argc, JS::Value* vp) {
    return withThisClient(cx, argc, vp, [&](ZQScriptClient* self, const JS::CallArgs& args) {
        return !self->client || cachedText(cx, args, self->referrer, [&] { return self->client->qplUrl; });
    });
}

bool ZQScriptClient::getIp(JSContext* cx, unsigned argc, JS::Value* vp) {
    return withThisClient(cx, argc, vp, [&](ZQScriptClient* self, const JS::CallArgs& args) {
        return !self->client ||
               cachedText(cx, args, self->ip, [&] { return ZQMBString(self->client->getIp().toUtf8()); });
    });
}

bool ZQScriptClient::getReadAccess(JSContext* cx, unsigned argc, JS::Value* vp) {
    return withThisClient(cx, argc, vp, [&](ZQScriptClient* self, const JS::CallArgs& args) {
        return returnText(cx, args, self->readAccess);
    });
}

bool ZQScriptClient::getWriteAccess(JSContext* cx, unsigned argc, JS::Value* vp) {
    return withThisClient(cx, argc, vp, [&](ZQScriptClient* self, const JS::CallArgs& args) {
        return returnText(cx, args, self->writeAccess);
    });
}

bool ZQScriptClient::setReadAccessProp(JSContext* cx, unsigned argc, JS::Value* vp) {
    return withThisClient(cx, argc, vp, [&](ZQScriptClient* self, const JS::CallArgs& args) {
        // A value that is not a string changes nothing.
        ZQMBString text;
        if (stringArgument(cx, args, text))
            self->setReadAccess(text);
        return true;
    });
}

bool ZQScriptClient::setWriteAccessProp(JSContext* cx, unsigned argc, JS::Value* vp) {
    return withThisClient(cx, argc, vp, [&](ZQScriptClient* self, const JS::CallArgs& args) {
        ZQMBString text;
        if (stringArgument(cx, args, text))
            self->setWriteAccess(text);
        return true;
    });
}
