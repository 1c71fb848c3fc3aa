#include "scripting/ZQClientCollection.h"

#include "foundation/ZQMBString.h"
#include "scripting/ZQScriptUtil.h"

#include <js/PropertyAndElement.h>
#include <js/PropertyDescriptor.h>
#include <js/Proxy.h>
#include <js/Realm.h>
#include <js/Wrapper.h>

#include <climits>
#include <cstdlib>

namespace {

// `application.clients`: every read is answered from the application's table, by index; a name that is
// not a number reads as the index the C runtime's atol makes of it. Writes and deletions change nothing.
class ClientCollectionHandler : public js::BaseProxyHandler {
public:
    static const char family;
    constexpr ClientCollectionHandler() : js::BaseProxyHandler(&family, false) {}

    static void* tableOf(JSObject* proxy) {
        const JS::Value& slot = js::GetProxyPrivate(proxy);
        return slot.isUndefined() ? nullptr : slot.toPrivate();
    }

    static bool lookup(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::MutableHandleValue vp) {
        vp.setUndefined();
        void* app = tableOf(proxy);
        if (!app)
            return true;
        long long index;
        if (id.isInt()) {
            index = id.toInt();
        } else if (id.isString()) {
            ZQMBString name;
            toNarrowText(cx, id.toString(), name);
            if (name == ZQMBString("length")) {
                vp.setInt32(clientCollectionCount(app));
                return true;
            }
            index = std::atoll(name.c_str());
        } else {
            return true;
        }
        if (index < 0 || index > INT32_MAX)
            return true;
        if (JSObject* client = clientCollectionAt(app, int32_t(index)))
            vp.setObject(*client);
        return true;
    }

    bool getOwnPropertyDescriptor(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                                  JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override {
        JS::RootedValue value(cx);
        if (!lookup(cx, proxy, id, &value))
            return false;
        if (value.isUndefined())
            desc.set(mozilla::Nothing());
        else
            desc.set(mozilla::Some(JS::PropertyDescriptor::Data(
                value, {JS::PropertyAttribute::Configurable, JS::PropertyAttribute::Enumerable})));
        return true;
    }
    bool defineProperty(JSContext*, JS::HandleObject, JS::HandleId, JS::Handle<JS::PropertyDescriptor>,
                        JS::ObjectOpResult& result) const override {
        return result.succeed();
    }
    bool ownPropertyKeys(JSContext*, JS::HandleObject proxy, JS::MutableHandleIdVector props) const override {
        void* app = tableOf(proxy);
        for (int32_t i = 0; app && i < clientCollectionCount(app); ++i)
            if (!props.append(JS::PropertyKey::Int(i)))
                return false;
        return true;
    }
    bool delete_(JSContext*, JS::HandleObject, JS::HandleId, JS::ObjectOpResult& result) const override {
        return result.succeed();
    }
    bool getPrototypeIfOrdinary(JSContext*, JS::HandleObject, bool* isOrdinary,
                                JS::MutableHandleObject protop) const override {
        *isOrdinary = true;
        protop.set(nullptr);
        return true;
    }
    bool preventExtensions(JSContext*, JS::HandleObject, JS::ObjectOpResult& result) const override {
        return result.failCantPreventExtensions();
    }
    bool isExtensible(JSContext*, JS::HandleObject, bool* extensible) const override {
        *extensible = true;
        return true;
    }
    bool has(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
        JS::RootedValue value(cx);
        if (!lookup(cx, proxy, id, &value))
            return false;
        *bp = !value.isUndefined();
        return true;
    }
    bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue, JS::HandleId id,
             JS::MutableHandleValue vp) const override {
        return lookup(cx, proxy, id, vp);
    }
    bool set(JSContext*, JS::HandleObject, JS::HandleId, JS::HandleValue, JS::HandleValue,
             JS::ObjectOpResult& result) const override {
        return result.succeed();
    }
};

const char ClientCollectionHandler::family = 0;
const ClientCollectionHandler kCollectionHandler;

// The link between a script class's prototype and Object.prototype: reads go on to Object.prototype, and
// only a name missing there too (and so on the whole chain below it) falls back to __resolve.
class ResolveFallbackHandler : public js::ForwardingProxyHandler {
public:
    static const char family;
    constexpr ResolveFallbackHandler() : js::ForwardingProxyHandler(&family) {}

    bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleId id,
             JS::MutableHandleValue vp) const override {
        return zqScriptNative(cx, [&]() -> bool {
            JS::RootedObject target(cx, js::GetProxyTargetObject(proxy));
            bool found = false;
            if (!JS_HasPropertyById(cx, target, id, &found))
                return false;
            if (found || id.isSymbol() || !receiver.isObject())
                return js::ForwardingProxyHandler::get(cx, proxy, receiver, id, vp);
            vp.setUndefined();
            JS::RootedObject self(cx, &receiver.toObject());
            return resolveHook(cx, self, id, vp);
        });
    }
};

const char ResolveFallbackHandler::family = 0;
const ResolveFallbackHandler kResolveFallback;

bool isResolveFallback(JSObject* object) {
    return js::IsProxy(object) && js::GetProxyHandler(object) == &kResolveFallback;
}

// Puts a fallback link just above the object, unless its prototype chain already runs through one.
bool linkResolveFallback(JSContext* cx, JS::HandleObject object) {
    JS::RootedObject above(cx);
    if (!JS_GetPrototype(cx, object, &above))
        return false;
    for (JS::RootedObject at(cx, above); at;) {
        if (isResolveFallback(at))
            return true;
        if (!JS_GetPrototype(cx, at, &at))
            return false;
    }
    if (!above)
        return true; // nothing to read through
    JS::RootedValue target(cx, JS::ObjectValue(*above));
    JS::RootedObject link(cx, js::NewProxyObject(cx, &kResolveFallback, target, above, js::ProxyOptions()));
    return link && JS_SetPrototype(cx, object, link);
}

bool getObjectResolve(JSContext*, unsigned argc, JS::Value* vp) {
    // Reached only by objects that have no __resolve of their own, nor on their chain.
    JS::CallArgsFromVp(argc, vp).rval().setUndefined();
    return true;
}

// `o.__resolve = f` on an object without a __resolve of its own: the value becomes the object's own, as the
// assignment would have made it, and the object's chain gets the fallback link.
bool setObjectResolve(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setUndefined();
        if (!args.thisv().isObject())
            return true;
        JS::RootedObject self(cx, &args.thisv().toObject());
        // Object.prototype keeps the accessor, and a link defines what it is given on its target.
        if (self == JS::GetRealmObjectPrototype(cx) || isResolveFallback(self))
            return true;
        JS::RootedValue value(cx, args.get(0));
        // An object that takes no new property or no new prototype (frozen, sealed, immutable) stays as it is.
        if (!JS_DefineProperty(cx, self, "__resolve", value, JSPROP_ENUMERATE) ||
            (value.isObject() && !linkResolveFallback(cx, self)))
            JS_ClearPendingException(cx);
        return true;
    });
}

} // namespace

JSObject* newClientCollection(JSContext* cx, void* table) {
    js::ProxyOptions options;
    JS::RootedValue priv(cx, JS::PrivateValue(table));
    return js::NewProxyObject(cx, &kCollectionHandler, priv, nullptr, options);
}

void detachClientCollection(JSObject* collection) {
    js::SetProxyPrivate(collection, JS::UndefinedValue());
}

bool installResolveFallback(JSContext* cx, JS::HandleObject prototype) {
    // The class's prototype stands on Object.prototype, so the link reads as the chain did before.
    return prototype && linkResolveFallback(cx, prototype);
}

bool installObjectResolve(JSContext* cx) {
    JS::RootedObject objectPrototype(cx, JS::GetRealmObjectPrototype(cx));
    return objectPrototype &&
           JS_DefineProperty(cx, objectPrototype, "__resolve", getObjectResolve, setObjectResolve, 0);
}
