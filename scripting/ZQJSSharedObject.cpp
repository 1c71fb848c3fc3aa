#include "scripting/ZQJSSharedObject.h"

#include "foundation/ZQException.h"
#include "scripting/ZQJSAmfSerializer.h"
#include "scripting/ZQJSEngine.h"
#include "scripting/ZQJSNetConnection.h"
#include "scripting/ZQScriptClasses.h"
#include "scripting/ZQScriptRuntime.h"
#include "scripting/ZQScriptUtil.h"
#include "scripting/ZQScriptWrapperRegistry.h"
#include "server/ZQAppInstance.h"
#include "server/ZQSharedObjectServices.h"
#include "sharedobjects/ZQSharedObjManager.h"
#include "sharedobjects/ZQSharedObjectMessage.h"

#include <js/Array.h>
#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

using Wrapper = ZQScriptSharedObject;

bool refuseConstruction(JSContext*, unsigned, JS::Value*) {
    return false;
}

ZQScriptWrapperRegistry<Wrapper, ZQSharedObjManager*>& registry() {
    static ZQScriptWrapperRegistry<Wrapper, ZQSharedObjManager*> instance;
    return instance;
}

ZQJSEngine* engineOf(JSContext* cx) {
    ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
    return record ? record->engine : nullptr;
}

Wrapper* wrapperOf(JSContext* cx, JS::HandleObject object) {
    return static_cast<Wrapper*>(getPrivateOfClass(cx, object, &Wrapper::kClass));
}

// The handle behind `this`; null without a wrapper or after close.
ZQSharedObjectHandle* thisHandle(JSContext* cx, const JS::CallArgs& args) {
    if (!args.thisv().isObject())
        return nullptr;
    JS::RootedObject object(cx, &args.thisv().toObject());
    Wrapper* wrapper = wrapperOf(cx, object);
    return wrapper ? wrapper->handle() : nullptr;
}

// A string or number argument as 8-bit text; false for any other type.
bool textArgument(JSContext* cx, JS::HandleValue value, ZQMBString& out) {
    if (!value.isString() && !value.isNumber())
        return false;
    JS::RootedString str(cx, JS::ToString(cx, value));
    if (!str) {
        JS_ClearPendingException(cx);
        return false;
    }
    toNarrowText(cx, str, out);
    return true;
}

// atol of the text, kept within 32 bits.
int32_t toInt32(const ZQMBString& text) {
    long long n = std::atoll(text.c_str());
    return n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : int32_t(n);
}

bool getName(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    if (ZQSharedObjectHandle* handle = thisHandle(cx, args)) {
        ZQMBString name = handle->getName();
        JSString* str = newNarrowString(cx, name.c_str(), size_t(name.length()));
        if (!str)
            return false;
        args.rval().setString(str);
    }
    return true;
}

bool getVersion(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQSharedObjectHandle* handle = thisHandle(cx, args);
    args.rval().setNumber(handle ? double(handle->getVersion()) : 0.0);
    return true;
}

bool getResyncDepth(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQSharedObjectHandle* handle = thisHandle(cx, args);
    args.rval().setInt32(handle ? handle->getResyncDepth() : 0);
    return true;
}

bool setResyncDepth(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQSharedObjectHandle* handle = thisHandle(cx, args);
    ZQMBString text;
    if (!handle || args.length() < 1 || !textArgument(cx, args[0], text))
        return true;
    int32_t depth = toInt32(text);
    // A text that is no number reads as 0 and is ignored; only a real 0 sets 0.
    if (depth == 0 && text.c_str()[0] != '0')
        return true;
    handle->setResyncDepth(depth);
    return true;
}

template <class Body> bool native(JSContext* cx, unsigned argc, JS::Value* vp, Body&& body) {
    return zqScriptNative(cx, [&] {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        body(args, thisHandle(cx, args));
        return nativeOutcome(cx);
    });
}

bool jsLock(JSContext* cx, unsigned argc, JS::Value* vp) {
    return native(cx, argc, vp,
                  [&](JS::CallArgs& args, ZQSharedObjectHandle* h) { args.rval().setInt32(h ? h->lock() : -1); });
}

bool jsUnlock(JSContext* cx, unsigned argc, JS::Value* vp) {
    return native(cx, argc, vp,
                  [&](JS::CallArgs& args, ZQSharedObjectHandle* h) { args.rval().setInt32(h ? h->unlock() : -1); });
}

bool jsFlush(JSContext* cx, unsigned argc, JS::Value* vp) {
    return native(cx, argc, vp,
                  [&](JS::CallArgs& args, ZQSharedObjectHandle* h) { args.rval().setBoolean(h && h->flush()); });
}

bool jsClear(JSContext* cx, unsigned argc, JS::Value* vp) {
    return native(cx, argc, vp,
                  [&](JS::CallArgs& args, ZQSharedObjectHandle* h) { args.rval().setBoolean(h && h->clear()); });
}

bool jsSize(JSContext* cx, unsigned argc, JS::Value* vp) {
    return native(cx, argc, vp,
                  [&](JS::CallArgs& args, ZQSharedObjectHandle* h) { args.rval().setInt32(h ? h->size() : 0); });
}

bool jsPurge(JSContext* cx, unsigned argc, JS::Value* vp) {
    return native(cx, argc, vp, [&](JS::CallArgs& args, ZQSharedObjectHandle* h) {
        args.rval().setBoolean(false);
        ZQMBString text;
        if (!h || args.length() < 1 || !textArgument(cx, args[0], text))
            return;
        int32_t saved = h->getResyncDepth();
        long long depth = (long long)h->getVersion() - toInt32(text);
        h->setResyncDepth(depth > INT32_MAX ? INT32_MAX : depth < INT32_MIN ? INT32_MIN : int32_t(depth));
        bool purged = h->purge();
        h->setResyncDepth(saved);
        args.rval().setBoolean(purged);
    });
}

bool jsSend(JSContext* cx, unsigned argc, JS::Value* vp) {
    return native(cx, argc, vp, [&](JS::CallArgs& args, ZQSharedObjectHandle* h) {
        args.rval().setBoolean(false);
        if (!h || args.length() < 1 || !args[0].isString())
            return;
        ZQJSAmfSerializer writer(engineOf(cx), false);
        JS::RootedValue value(cx);
        for (unsigned i = 0; i < args.length(); ++i) {
            value = args[i];
            writer.write(value, false);
        }
        if (writer.failed())
            return;
        h->send(writer.data(), writer.length());
        args.rval().setBoolean(true);
    });
}

bool jsGetProperty(JSContext* cx, unsigned argc, JS::Value* vp) {
    return native(cx, argc, vp, [&](JS::CallArgs& args, ZQSharedObjectHandle* h) {
        args.rval().setNull();
        ZQMBString name;
        if (!h || args.length() < 1 || !textArgument(cx, args[0], name))
            return;
        ZQByteStream body;
        if (!h->getProperty(name, body) || body.length() <= 4)
            return;
        // The slot body: a u32 length, then the name and one value.
        ZQJSAmfSerializer reader(body.data() + 4, int(body.length() - 4), engineOf(cx));
        ZQMBString slot;
        JS::RootedValue value(cx);
        try {
            reader.readNamed(&slot, &value, false);
        } catch (const ZQBreakConnection&) {
            // A value that a peer stored and that the script heap cannot hold reads as null: the script
            // goes on, and no client of whatever event is running pays for it.
            return;
        }
        args.rval().set(value);
    });
}

bool jsSetProperty(JSContext* cx, unsigned argc, JS::Value* vp) {
    return native(cx, argc, vp, [&](JS::CallArgs& args, ZQSharedObjectHandle* h) {
        args.rval().setBoolean(false);
        ZQMBString name;
        if (!h || args.length() < 2 || !textArgument(cx, args[0], name))
            return;
        if (args[1].isNullOrUndefined()) {
            h->deleteProperty(name);
            args.rval().setBoolean(true);
            return;
        }
        ZQJSAmfSerializer writer(engineOf(cx), false);
        JS::RootedValue value(cx, args[1]);
        writer.writeNamed(name, value, false);
        if (writer.failed())
            return;
        std::vector<uint8_t> body(4 + writer.length());
        uint32_t n = writer.length();
        body[0] = uint8_t(n >> 24);
        body[1] = uint8_t(n >> 16);
        body[2] = uint8_t(n >> 8);
        body[3] = uint8_t(n);
        std::memcpy(body.data() + 4, writer.data(), n);
        h->setProperty(name, body.data(), uint32_t(body.size()));
        args.rval().setBoolean(true);
    });
}

bool jsGetPropertyNames(JSContext* cx, unsigned argc, JS::Value* vp) {
    return native(cx, argc, vp, [&](JS::CallArgs& args, ZQSharedObjectHandle* h) {
        args.rval().setNull();
        std::vector<ZQMBString> names;
        if (!h || !h->getPropertyNames(names))
            return;
        JS::RootedObject array(cx, JS::NewArrayObject(cx, names.size()));
        if (!array)
            throw std::bad_alloc();
        for (size_t i = 0; i < names.size(); ++i) {
            JS::RootedString str(cx, newNarrowString(cx, names[i].c_str(), size_t(names[i].length())));
            if (!str || !JS_SetElement(cx, array, uint32_t(i), str))
                throw std::bad_alloc();
        }
        args.rval().setObject(*array);
    });
}

bool jsClose(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&] {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        if (args.thisv().isObject()) {
            JS::RootedObject object(cx, &args.thisv().toObject());
            if (Wrapper* wrapper = wrapperOf(cx, object))
                wrapper->close();
        }
        args.rval().setBoolean(false);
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
        Wrapper::deleteFinalized(engine);
        args.rval().setNull();
        bool persistent = args.length() > 1 && args[1].isBoolean() && args[1].toBoolean();
        // A shared object of another server is reached through a NetConnection's outbound connection.
        ZQNetConnectionPtr connection;
        if (args.length() > 2 && args[2].isObject()) {
            JS::RootedObject nc(cx, &args[2].toObject());
            if (std::strcmp(JS::GetClass(nc)->name, "NetConnection") == 0) {
                auto* wrapper =
                    static_cast<ZQScriptNetConnection*>(getPrivateOfClass(cx, nc, &ZQScriptNetConnection::kClass));
                if (!wrapper || !wrapper->connection())
                    return true;
                connection = ZQNetConnectionPtr(wrapper->connection());
            }
        }
        ZQSharedObjManager* manager = Wrapper::managerOf(engine);
        if (!manager)
            return true;
        JS::RootedString text(cx, args[0].toString());
        ZQMBString name;
        toNarrowText(cx, text, name);
        auto* made = new Wrapper();
        made->setEngine(engine);
        if (!made->open(manager, name, persistent, connection)) {
            delete made;
            return true;
        }
        args.rval().setObject(*made->getJSObject());
        return true;
    });
}

constexpr JSPropertySpec kProperties[] = {
    JS_PSG("name", getName, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSG("version", getVersion, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSGS("resyncDepth", getResyncDepth, setResyncDepth, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PS_END,
};

constexpr JSFunctionSpec kMethods[] = {
    JS_FN("lock", jsLock, 0, 0),
    JS_FN("unlock", jsUnlock, 0, 0),
    JS_FN("flush", jsFlush, 0, 0),
    JS_FN("purge", jsPurge, 1, 0),
    JS_FN("send", jsSend, 1, 0),
    JS_FN("getProperty", jsGetProperty, 1, 0),
    JS_FN("setProperty", jsSetProperty, 2, 0),
    JS_FN("getPropertyNames", jsGetPropertyNames, 0, 0),
    JS_FN("size", jsSize, 0, 0),
    JS_FN("getLength", jsSize, 0, 0),
    JS_FN("close", jsClose, 0, 0),
    JS_FN("clear", jsClear, 0, 0),
    JS_FS_END,
};

constexpr JSFunctionSpec kStatics[] = {
    JS_FN("get", jsGet, 1, 0),
    JS_FS_END,
};

// The names the script adds to the object with an object value are its handlers.
bool addPropertyHook(JSContext* cx, JS::HandleObject object, JS::HandleId id, JS::HandleValue value) {
    auto* wrapper = static_cast<Wrapper*>(JS::GetMaybePtrFromReservedSlot<Wrapper>(object, 0));
    if (!wrapper || !id.isString() || !value.isObject())
        return true;
    ZQMBString name;
    toNarrowText(cx, id.toString(), name);
    if (name.length() > 0)
        wrapper->markHandler(name.c_str(), true);
    return true;
}

bool deletePropertyHook(JSContext* cx, JS::HandleObject object, JS::HandleId id, JS::ObjectOpResult& result) {
    auto* wrapper = static_cast<Wrapper*>(JS::GetMaybePtrFromReservedSlot<Wrapper>(object, 0));
    if (wrapper && id.isString()) {
        ZQMBString name;
        toNarrowText(cx, id.toString(), name);
        wrapper->markHandler(name.c_str(), false);
    }
    return result.succeed();
}

constexpr JSClassOps kClassOps = {
    &addPropertyHook, &deletePropertyHook, nullptr, nullptr, nullptr,
    nullptr,          &Wrapper::finalize,  nullptr, nullptr, &Wrapper::traceObject,
};

// The method name that opens a send payload (an AMF0 string); empty when it does not read as one.
std::string sendMethodName(const uint8_t* bytes, uint32_t size) {
    if (size < 3 || bytes[0] != 2)
        return std::string();
    uint32_t length = (uint32_t(bytes[1]) << 8) | bytes[2];
    if (length > size - 3)
        return std::string();
    return std::string(reinterpret_cast<const char*>(bytes + 3), length);
}

} // namespace

const JSClass ZQScriptSharedObject::kClass = {
    "SharedObject", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE, &kClassOps, nullptr, nullptr, nullptr};

const ZQScriptClassSpec kSharedObjectScriptClass = {"SharedObject", &ZQScriptSharedObject::initClass,
                                                    &ZQScriptSharedObject::handleEvent,
                                                    &ZQScriptSharedObject::teardown};

ZQScriptSharedObject::~ZQScriptSharedObject() {
    registry().remove(this);
    if (JSObject* object = getJSObject())
        JS::SetReservedSlot(object, 0, JS::UndefinedValue());
    setJSObject(nullptr);
    // Deleting the handle stops the listening before the queue and the connection go.
    handle_.reset();
    connection_ = ZQNetConnectionPtr();
}

bool ZQScriptSharedObject::open(ZQSharedObjManager* manager, const ZQMBString& name, bool persistent,
                                const ZQNetConnectionPtr& connection) {
    JSContext* cx = getContext();
    if (!cx || !manager)
        return false;
    JS::RootedObject proto(cx, getEngine()->findPrototype(ZQMBString("SharedObject")));
    JS::RootedObject made(cx, JS_NewObjectWithGivenProto(cx, &kClass, proto));
    if (!made)
        return false;
    connection_ = connection;
    handle_ = manager->openForScript(name, persistent ? kZQSOPersistent : 0, this);
    if (!handle_)
        return false;
    JS::SetReservedSlot(made, 0, JS::PrivateValue(this));
    setJSObject(made);
    registry().add(this);
    return true;
}

void ZQScriptSharedObject::close() {
    handle_.reset();
    std::lock_guard<std::mutex> guard(lock_);
    queue_.clear();
}

void ZQScriptSharedObject::markHandler(const std::string& name, bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    if (on)
        handlers_.insert(name);
    else
        handlers_.erase(name);
}

bool ZQScriptSharedObject::isHandler(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    return handlers_.count(name) != 0;
}

void ZQScriptSharedObject::onChange(const ZQSharedObjectSyncList& changes) {
    const ZQByteStream& records = changes.records();
    Event event{uint8_t(changes.kind()), {}};
    bool forward = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        switch (changes.kind()) {
        case ZQSharedObjectSyncList::kSync: {
            if (!handlers_.count("onSync"))
                return;
            // The records become one strict array: the change objects that onSync receives.
            uint32_t count = changes.count();
            event.bytes = {10, uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
            event.bytes.insert(event.bytes.end(), records.data(), records.data() + records.length());
            break;
        }
        case ZQSharedObjectSyncList::kSend:
            if (!handlers_.count(sendMethodName(records.data(), records.length())))
                return;
            event.bytes.assign(records.data(), records.data() + records.length());
            break;
        case ZQSharedObjectSyncList::kStatus:
            event.bytes.assign(records.data(), records.data() + records.length());
            if (!handlers_.count("onStatus")) {
                forward = true;
                break;
            }
            break;
        default:
            return;
        }
        if (!forward)
            queue_.push_back(std::move(event));
    }
    ZQJSEngine* engine = getEngine();
    if (forward) {
        // Without a handler of its own, a copy's status goes to the onStatus of its connection.
        ZQMsgPtr message;
        message->setType(20);
        if (connection_ && engine && message->append(event.bytes.data(), uint32_t(event.bytes.size())))
            engine->postEvent(kAppEventStatus, ZQRefObjectPtr(connection_.get()), ZQRefObjectPtr(message.get()));
        return;
    }
    if (engine)
        engine->postEvent(kAppEventSharedObjects, ZQRefObjectPtr(), ZQRefObjectPtr());
}

void ZQScriptSharedObject::deliverEvents() {
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> guard(lock_);
        events.swap(queue_);
    }
    JSContext* cx = getContext();
    for (Event& event : events) {
        JS::RootedObject self(cx, getJSObject());
        if (!cx || !self || !handle_)
            return;
        JS::RootedValueVector args(cx);
        std::string method;
        try {
            ZQJSAmfSerializer reader(event.bytes.data(), int(event.bytes.size()), getEngine());
            JS::RootedValue value(cx);
            if (event.kind == ZQSharedObjectSyncList::kSync) {
                method = "onSync";
                reader.read(&value, false);
                if (!args.append(value))
                    continue;
            } else if (event.kind == ZQSharedObjectSyncList::kStatus) {
                method = "onStatus";
                for (int i = 0; i < 3; ++i)
                    reader.skipValue();
                reader.read(&value, false);
                if (!args.append(value))
                    continue;
            } else {
                method = sendMethodName(event.bytes.data(), uint32_t(event.bytes.size()));
                reader.skipValue();
                readArguments(&args, reader, uint32_t(event.bytes.size()));
            }
        } catch (const ZQBreakConnection&) {
            // A payload that does not read is dropped; the other events still run.
            JS_ClearPendingException(cx);
            continue;
        }
        // Whoever sent the payload chose the name: only a function the script defined may run.
        JS::RootedValue target(cx);
        if (!JS_GetProperty(cx, self, method.c_str(), &target) || !isScriptDefinedFunction(cx, target)) {
            JS_ClearPendingException(cx);
            continue;
        }
        JS::RootedValue ignored(cx);
        callMethod(self, method.c_str(), args, nullptr, &ignored);
    }
}

ZQSharedObjManager* ZQScriptSharedObject::managerOf(ZQJSEngine* engine) {
    if (!engine)
        return nullptr;
    if (ZQSharedObjManager* set = registry().manager(engine))
        return set;
    ZQSharedObjManager* manager = nullptr;
    if (ZQAppInstance* instance = engine->getInstance())
        withSharedObjectService(*instance,
                                [&](ZQInstanceSharedObjectService& service) { manager = &service.manager(); });
    return manager;
}

void ZQScriptSharedObject::setManagerForEngine(ZQJSEngine* engine, ZQSharedObjManager* manager) {
    registry().setManager(engine, manager);
}

void ZQScriptSharedObject::deleteFinalized(ZQJSEngine* engine) {
    registry().deleteFinalized(engine);
}

bool ZQScriptSharedObject::initClass(ZQJSEngine* engine, JSContext* cx, JS::HandleObject global) {
    JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, &kClass, refuseConstruction, 1, kProperties, kMethods,
                                            nullptr, kStatics));
    return proto && engine->setPrototype(ZQMBString("SharedObject"), proto);
}

bool ZQScriptSharedObject::handleEvent(ZQJSEngine* engine, JSContext*, ZQAppEvent& event) {
    deleteFinalized(engine);
    if (event.type != kAppEventSharedObjects)
        return false;
    // Handlers may collect or close other objects: each wrapper is checked again before it delivers.
    for (Wrapper* wrapper : registry().alive(engine)) {
        if (registry().isAlive(engine, wrapper) && wrapper->getJSObject())
            wrapper->deliverEvents();
    }
    return true;
}

void ZQScriptSharedObject::teardown(ZQJSEngine* engine, JSContext*) {
    registry().teardown(engine);
}

void ZQScriptSharedObject::finalize(JS::GCContext*, JSObject* object) {
    // Deleting the handle takes the manager's and the object's locks, never inside the collector.
    registry().finalize(object);
}

void ZQScriptSharedObject::traceObject(JSTracer* tracer, JSObject* object) {
    auto* wrapper = static_cast<Wrapper*>(JS::GetMaybePtrFromReservedSlot<Wrapper>(object, 0));
    if (wrapper)
        wrapper->trace(tracer);
}
