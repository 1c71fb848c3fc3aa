#include "scripting/ZQJSStream.h"

#include "foundation/ZQException.h"
#include "foundation/ZQStringUtil.h"
#include "net/ZQAmfCommand.h"
#include "scripting/ZQJSAmfSerializer.h"
#include "scripting/ZQJSEngine.h"
#include "scripting/ZQJSNetConnection.h"
#include "scripting/ZQScriptClasses.h"
#include "scripting/ZQScriptRuntime.h"
#include "scripting/ZQScriptUtil.h"
#include "scripting/ZQScriptWrapperRegistry.h"
#include "server/ZQAppInstance.h"
#include "server/ZQStreamServices.h"
#include "streams/ZQNetStream.h"
#include "streams/ZQRecordedStreamCache.h"

#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>
#include <js/TracingAPI.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace {

bool refuseConstruction(JSContext*, unsigned, JS::Value*) {
    return false;
}

ZQScriptWrapperRegistry<ZQScriptStream, ZQStreamManagerPtr>& registry() {
    static ZQScriptWrapperRegistry<ZQScriptStream, ZQStreamManagerPtr> instance;
    return instance;
}

// Seconds to milliseconds, truncated toward zero; NaN gives 0 and the result stays within 32 bits.
int32_t secondsToMs(double seconds) {
    double ms = seconds * 1000.0;
    if (std::isnan(ms))
        return 0;
    if (ms >= 2147483647.0)
        return INT32_MAX;
    if (ms <= -2147483648.0)
        return INT32_MIN;
    return int32_t(ms);
}

ZQScriptStream* thisStream(JSContext* cx, const JS::CallArgs& args) {
    if (!args.thisv().isObject())
        return nullptr;
    JS::RootedObject object(cx, &args.thisv().toObject());
    return static_cast<ZQScriptStream*>(getPrivateOfClass(cx, object, &ZQScriptStream::kClass));
}

ZQJSEngine* engineOf(JSContext* cx) {
    ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
    return record ? record->engine : nullptr;
}

bool getName(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQScriptStream* stream = thisStream(cx, args);
    JS::RootedObject self(cx, stream ? stream->getJSObject() : nullptr);
    args.rval().setUndefined();
    if (stream && stream->liveStream()) {
        JSString* str = newWideString(cx, stream->liveStream()->getName());
        if (!str)
            return false;
        args.rval().setString(str);
    }
    return true;
}

bool getBufferTime(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQScriptStream* stream = thisStream(cx, args);
    args.rval().setNumber(stream ? stream->bufferTimeMs() * 0.001 : 0.0);
    return true;
}

bool jsSend(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&] {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQScriptStream* stream = thisStream(cx, args);
        args.rval().setBoolean(stream && stream->send(cx, args));
        return nativeOutcome(cx);
    });
}

bool jsRecord(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&] {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQScriptStream* stream = thisStream(cx, args);
        args.rval().setBoolean(stream && stream->record(args));
        return true;
    });
}

bool jsPlay(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&] {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setBoolean(false);
        ZQScriptStream* stream = thisStream(cx, args);
        if (!stream || args.length() < 1)
            return true;
        if (!args[0].isString()) {
            if (args[0].isBoolean())
                args.rval().setBoolean(stream->stop());
            return true;
        }
        int32_t start = -2000, length = -1000;
        bool reset = true, zeroTimestamps = false;
        if (args.length() > 1 && args[1].isNumber())
            start = secondsToMs(args[1].toNumber());
        if (args.length() > 2 && args[2].isNumber())
            length = secondsToMs(args[2].toNumber());
        if (args.length() > 3) {
            if (args[3].isBoolean()) {
                reset = args[3].toBoolean();
            } else if (args[3].isNumber()) {
                double mode = args[3].toNumber();
                reset = !(mode == 0 || mode == 2);
                zeroTimestamps = mode == 2 || mode == 3;
            }
        }
        // A remote server's stream needs the outbound connection of a NetConnection object; other
        // objects are refused, and null counts as absent.
        ZQNetConnectionPtr connection;
        if (args.length() > 4 && args[4].isObject()) {
            JS::RootedObject object(cx, &args[4].toObject());
            const JSClass* clasp = JS::GetClass(object);
            if (!clasp || !clasp->name || std::strcmp(clasp->name, "NetConnection") != 0)
                return true;
            ZQScriptNetConnection* wrapper = ZQScriptNetConnection::fromObject(cx, object);
            connection = wrapper ? ZQNetConnectionPtr(wrapper->connection()) : ZQNetConnectionPtr();
            // An http connection carries calls, never streams.
            if (!connection || connection->getProtocol() == ZQNetConnection::kHttp)
                return true;
        }
        JS::RootedString text(cx, args[0].toString());
        args.rval().setBoolean(stream->play(toWideString(cx, text), start, length, reset, zeroTimestamps, connection));
        return true;
    });
}

bool jsClear(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&] {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQScriptStream* stream = thisStream(cx, args);
        args.rval().setBoolean(stream && stream->clear());
        return true;
    });
}

bool jsSetBufferTime(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&] {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQScriptStream* stream = thisStream(cx, args);
        if (!stream || args.length() < 1 || !args[0].isNumber()) {
            args.rval().setBoolean(false);
            return true;
        }
        stream->setBufferTime(secondsToMs(args[0].toNumber()));
        args.rval().setBoolean(true);
        return true;
    });
}

bool jsGet(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&] {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setUndefined();
        ZQJSEngine* engine = engineOf(cx);
        if (!engine || !engine->getApplicationObject() || args.length() < 1 || !args[0].isString())
            return true;
        ZQScriptStream::deleteFinalized(engine);
        args.rval().setNull();
        JS::RootedString text(cx, args[0].toString());
        ZQString name = toWideString(cx, text);
        ZQStreamManagerPtr manager = ZQScriptStream::managerOf(engine);
        if (!manager || !isValidUriPath(name, kZQUriPath | kZQUriNonAscii))
            return true;
        ZQLiveStreamPtr live = manager->getLiveStream(name, true);
        if (!live)
            return true;
        auto* existing = static_cast<ZQScriptStream*>(live->getScriptStream());
        if (existing && existing->getEngine() == engine && existing->getJSObject()) {
            args.rval().setObject(*existing->getJSObject());
            return true;
        }
        auto* made = new ZQScriptStream(manager, live);
        made->setEngine(engine);
        if (!made->init()) {
            delete made;
            return true;
        }
        args.rval().setObject(*made->getJSObject());
        return true;
    });
}

bool jsLength(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&] {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setUndefined();
        ZQJSEngine* engine = engineOf(cx);
        if (!engine || !engine->getApplicationObject() || args.length() < 1 || !args[0].isString())
            return true;
        JS::RootedString text(cx, args[0].toString());
        ZQStreamManagerPtr manager = ZQScriptStream::managerOf(engine);
        uint32_t ms = manager ? manager->recordedDuration(toWideString(cx, text)) : 0;
        args.rval().setNumber(ms * 0.001);
        return true;
    });
}

constexpr JSPropertySpec kStreamProperties[] = {
    JS_PSG("name", getName, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSG("bufferTime", getBufferTime, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PS_END,
};

constexpr JSFunctionSpec kStreamMethods[] = {
    JS_FN("send", jsSend, 1, 0),
    JS_FN("record", jsRecord, 0, 0),
    JS_FN("play", jsPlay, 1, 0),
    JS_FN("clear", jsClear, 0, 0),
    JS_FN("setBufferTime", jsSetBufferTime, 1, 0),
    JS_FS_END,
};

constexpr JSFunctionSpec kStreamStatics[] = {
    JS_FN("get", jsGet, 1, 0),
    JS_FN("length", jsLength, 1, 0),
    JS_FS_END,
};

constexpr JSClassOps kStreamClassOps = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &ZQScriptStream::finalize,
    nullptr,
    nullptr,
    &ZQScriptStream::traceObject,
};

} // namespace

const JSClass ZQScriptStream::kClass = {
    "Stream", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE, &kStreamClassOps, nullptr, nullptr, nullptr};

const ZQScriptClassSpec kStreamScriptClass = {"Stream", &ZQScriptStream::initClass, &ZQScriptStream::handleEvent,
                                              &ZQScriptStream::teardown};

ZQScriptStream::ZQScriptStream(const ZQStreamManagerPtr& owner, const ZQLiveStreamPtr& stream)
    : manager(owner), live(stream) {
    if (live)
        live->setScriptStream(this);
}

ZQScriptStream::~ZQScriptStream() {
    registry().remove(this);
    // A newer wrapper may have taken the live stream over while this one waited for deletion.
    if (live && live->getScriptStream() == this)
        live->setScriptStream(nullptr);
    if (JSObject* object = getJSObject())
        JS::SetReservedSlot(object, 0, JS::UndefinedValue());
    setJSObject(nullptr);
    if (streamId && manager)
        manager->deleteStream(ZQStreamClientPtr(), streamId);
}

bool ZQScriptStream::init() {
    JSContext* cx = getContext();
    if (!cx || !live)
        return false;
    JS::RootedObject proto(cx, getEngine()->findPrototype(ZQMBString("Stream")));
    JS::RootedObject made(cx, JS_NewObjectWithGivenProto(cx, &kClass, proto));
    if (!made)
        return false;
    JSString* str = newWideString(cx, live->getName());
    if (!str)
        return false;
    name = str;
    JS::SetReservedSlot(made, 0, JS::PrivateValue(this));
    setJSObject(made);
    registry().add(this);
    return true;
}

bool ZQScriptStream::ensureServerStream() {
    if (streamId)
        return true;
    if (!manager)
        return false;
    int32_t id = manager->createStream(ZQStreamClientPtr());
    if (id <= 0)
        return false;
    streamId = id;
    return true;
}

bool ZQScriptStream::play(const ZQString& itemName, int32_t start, int32_t length, bool reset, bool zeroTimestamps,
                          const ZQNetConnectionPtr& connection) {
    if (!live || !ensureServerStream())
        return false;
    if (!live->isPublishedByServer() && !manager->publish(ZQStreamClientPtr(), streamId, 0, live->getName()))
        return false;
    ZQNetStreamPtr stream = manager->getStream(streamId);
    if (!stream)
        return false;
    if (bufferTime)
        stream->setBufferTime(bufferTime);
    playingOver = connection;
    return stream->play(itemName, connection, start, length, reset, zeroTimestamps);
}

bool ZQScriptStream::stop() {
    if (!streamId || !manager)
        return false;
    ZQNetStreamPtr stream = manager->getStream(streamId);
    bool result = stream && stream->stopPlaying(streamId, true, true, true);
    manager->closeStream(ZQStreamClientPtr(), streamId, 0);
    if (manager->deleteStream(ZQStreamClientPtr(), streamId))
        streamId = 0;
    return result;
}

bool ZQScriptStream::record(const JS::CallArgs& args) {
    if (!live || !manager)
        return false;
    bool append = false;
    if (args.length() > 0) {
        if (args[0].isBoolean())
            return live->stopRecording(false);
        if (args[0].isString()) {
            JSContext* cx = getContext();
            JS::RootedString text(cx, args[0].toString());
            ZQString mode = toWideString(cx, text);
            append = mode.equalsIgnoreCase(u"append");
            if (!append && !mode.equalsIgnoreCase(u"record"))
                return false;
        }
    }
    return manager->recordStream(live->getName(), 0, false, append);
}

bool ZQScriptStream::send(JSContext* cx, const JS::CallArgs& args) {
    if (!live || args.length() < 1 || !args[0].isString())
        return false;
    ZQJSAmfSerializer writer(getEngine(), false);
    JS::RootedValue value(cx);
    for (unsigned i = 0; i < args.length(); ++i) {
        value = args[i];
        writer.write(value, false);
    }
    if (writer.failed() || writer.length() > ZQAmfCommand::kMaxBody)
        return false;
    ZQMsgPtr message;
    message->setType(18);
    if (!message->append(writer.data(), writer.length()))
        return false;
    return live->deliverMessage(ZQStreamClientPtr(), message, -1);
}

bool ZQScriptStream::clear() {
    if (!live || !manager)
        return false;
    if (live->getRecording())
        live->stopRecording(true);
    bool removeFolders = true;
    bool ok = manager->clearStreams(live->getName(), removeFolders);
    if (ok)
        sendStatusObject("status", "NetStream.Clear.Success");
    else
        sendStatusObject("error", "NetStream.Clear.Failed");
    return ok;
}

bool ZQScriptStream::setBufferTime(int32_t ms) {
    if (!ensureServerStream())
        return false;
    bufferTime = ms;
    ZQNetStreamPtr stream = manager->getStream(streamId);
    return stream && stream->setBufferTime(ms);
}

void ZQScriptStream::sendStatusObject(const char* level, const char* code) {
    JSContext* cx = getContext();
    JS::RootedObject self(cx, getJSObject());
    if (!cx || !self)
        return;
    JS::RootedObject info(cx, JS_NewPlainObject(cx));
    if (!info)
        return;
    JS::RootedValue value(cx);
    JSString* str = JS_NewStringCopyZ(cx, level);
    value.setString(str);
    if (!str || !JS_SetProperty(cx, info, "level", value))
        return;
    str = JS_NewStringCopyZ(cx, code);
    value.setString(str);
    if (!str || !JS_SetProperty(cx, info, "code", value))
        return;
    JS::RootedValueArray<1> callArgs(cx);
    callArgs[0].setObject(*info);
    JS::RootedValue ignored(cx);
    callMethod(self, "onStatus", callArgs, nullptr, &ignored);
}

void ZQScriptStream::onStatus(const ZQMsgPtr& message) {
    JSContext* cx = getContext();
    JS::RootedObject self(cx, getJSObject());
    if (!cx || !self || !message)
        return;
    ZQJSAmfSerializer reader(message->data(), int(message->length()), getEngine());
    JS::RootedValue value(cx);
    reader.read(&value, false);
    if (!value.isString())
        return;
    JS::RootedString command(cx, value.toString());
    ZQMBString commandName;
    toNarrowText(cx, command, commandName);
    if (commandName != ZQMBString("onStatus"))
        return;
    reader.skipValue();
    reader.skipValue();
    JS::RootedValue info(cx);
    reader.read(&info, false);
    if (!info.isObject())
        return;
    // Only the four texts of a status reach the script, whatever else the message carried.
    static const char* const kKeys[] = {"level", "code", "description", "details"};
    JS::RootedObject source(cx, &info.toObject());
    JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
    if (!JS_Enumerate(cx, source, &ids)) {
        JS_ClearPendingException(cx);
        return;
    }
    JS::RootedObject built(cx, JS_NewPlainObject(cx));
    if (!built)
        return;
    for (size_t i = 0; i < 4; ++i) {
        JS::RootedValue text(cx);
        if (i < ids.length()) {
            JS::RootedValue member(cx);
            JS::RootedId id(cx, ids[i]);
            if (JS_GetPropertyById(cx, source, id, &member) && !member.isNullOrUndefined()) {
                JSString* str = JS::ToString(cx, member);
                if (str)
                    text.setString(str);
            }
            JS_ClearPendingException(cx);
        }
        if (text.isUndefined())
            text.setString(JS_GetEmptyString(cx));
        if (!JS_SetProperty(cx, built, kKeys[i], text))
            return;
    }
    JS::RootedValueArray<1> callArgs(cx);
    callArgs[0].setObject(*built);
    JS::RootedValue ignored(cx);
    callMethod(self, "onStatus", callArgs, nullptr, &ignored);
}

ZQStreamManagerPtr ZQScriptStream::managerOf(ZQJSEngine* engine) {
    if (!engine)
        return ZQStreamManagerPtr();
    if (ZQStreamManagerPtr set = registry().manager(engine))
        return set;
    ZQAppInstance* instance = engine->getInstance();
    auto* service = instance ? dynamic_cast<ZQInstanceStreamService*>(instance->streamService()) : nullptr;
    return service ? ZQStreamManagerPtr(&service->manager()) : ZQStreamManagerPtr();
}

void ZQScriptStream::setManagerForEngine(ZQJSEngine* engine, const ZQStreamManagerPtr& manager) {
    registry().setManager(engine, manager);
}

void ZQScriptStream::deleteFinalized(ZQJSEngine* engine) {
    registry().deleteFinalized(engine);
}

bool ZQScriptStream::initClass(ZQJSEngine* engine, JSContext* cx, JS::HandleObject global) {
    JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, &kClass, refuseConstruction, 1, kStreamProperties,
                                            kStreamMethods, nullptr, kStreamStatics));
    return proto && engine->setPrototype(ZQMBString("Stream"), proto);
}

bool ZQScriptStream::handleEvent(ZQJSEngine* engine, JSContext*, ZQAppEvent& event) {
    deleteFinalized(engine);
    if (event.type != kAppEventStreamStatus)
        return false;
    auto* live = dynamic_cast<ZQLiveStream*>(event.arg1.get());
    auto* message = dynamic_cast<ZQMsgBuffer*>(event.arg2.get());
    if (!live || !message)
        return true;
    deliverStatus(engine, live, ZQMsgPtr(message));
    return true;
}

void ZQScriptStream::deliverStatus(ZQJSEngine* engine, ZQLiveStream* live, const ZQMsgPtr& message,
                                   const ZQNetConnection* over) {
    auto* stream = live ? static_cast<ZQScriptStream*>(live->getScriptStream()) : nullptr;
    if (!stream || stream->getEngine() != engine || !stream->getJSObject())
        return;
    if (over && stream->playingOver.get() != over)
        return;
    try {
        stream->onStatus(message);
    } catch (const ZQBreakConnection&) {
        // A status that does not read reaches nobody; there is no client to drop for it.
        JS_ClearPendingException(stream->getContext());
    }
}

void ZQScriptStream::teardown(ZQJSEngine* engine, JSContext*) {
    registry().teardown(engine);
}

void ZQScriptStream::finalize(JS::GCContext*, JSObject* object) {
    // Deleting takes the stream manager's locks, which must not happen inside the collector.
    registry().finalize(object);
}

void ZQScriptStream::traceObject(JSTracer* tracer, JSObject* object) {
    auto* stream = static_cast<ZQScriptStream*>(JS::GetMaybePtrFromReservedSlot<ZQScriptStream>(object, 0));
    if (!stream)
        return;
    stream->trace(tracer);
    JS::TraceEdge(tracer, &stream->name, "Stream name");
}
