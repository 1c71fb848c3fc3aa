#include "scripting/ZQScriptObject.h"

#include "ZQMessageIds.h"
#include "scripting/ZQJSAmfSerializer.h"
#include "scripting/ZQJSEngine.h"
#include "scripting/ZQScriptUtil.h"

#include <js/Array.h>
#include <js/PropertyAndElement.h>
#include <js/TracingAPI.h>
#include <jsfriendapi.h>

#include <string_view>

JSContext* ZQScriptObject::getContext() const {
    return engine ? engine->getContext() : nullptr;
}

void ZQScriptObject::trace(JSTracer* tracer) {
    JS::TraceEdge(tracer, &jsObject, "wrapper object");
}

JSString* ZQScriptObject::internString(const char* text) {
    JSContext* cx = getContext();
    return cx ? JS_AtomizeString(cx, text ? text : "") : nullptr;
}

JSObject* ZQScriptObject::newArray() {
    JSContext* cx = getContext();
    return cx ? JS::NewArrayObject(cx, 0) : nullptr;
}

JSObject* ZQScriptObject::newObject(const JSClass* clasp) {
    JSContext* cx = getContext();
    if (!cx)
        return nullptr;
    return clasp ? JS_NewObject(cx, clasp) : JS_NewPlainObject(cx);
}

bool ZQScriptObject::appendElement(JS::HandleObject array, JS::HandleValue value) {
    JSContext* cx = getContext();
    uint32_t length = 0;
    return cx && array && JS::GetArrayLength(cx, array, &length) && JS_SetElement(cx, array, length, value);
}

JSObject* ZQScriptObject::resolvePath(JS::HandleObject start, const std::vector<ZQMBString>& path) {
    JSContext* cx = getContext();
    if (!cx || !start)
        return nullptr;
    JS::RootedObject current(cx, start);
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        JS::RootedValue step(cx);
        if (!JS_GetProperty(cx, current, path[i].c_str(), &step) || !step.isObject()) {
            JS_ClearPendingException(cx);
            return nullptr;
        }
        current = &step.toObject();
    }
    return current;
}

uint32_t ZQScriptObject::callMethod(JS::HandleObject object, const char* name, const JS::HandleValueArray& args,
                                    const char* const* reserved, JS::MutableHandleValue result) {
    result.setUndefined();
    JSContext* cx = getContext();
    if (!cx || !object)
        return ZQ_MSG_METHOD_NOT_FOUND;
    ZQMBString method8(name ? name : "");
    for (const char* const* r = reserved; r && *r; ++r)
        if (method8.equalsIgnoreCase(*r))
            return ZQ_MSG_RESERVED_PROPERTY;
    JS::RootedValue method(cx);
    if (!JS_GetProperty(cx, object, name, &method) || !method.isObject()) {
        JS_ClearPendingException(cx);
        return ZQ_MSG_METHOD_NOT_FOUND;
    }
    return timedCall(cx, object, method, args, result) ? 0 : ZQ_MSG_FAILED_EXECUTE_METHOD;
}

void ZQScriptObject::readArguments(JS::MutableHandle<JS::StackGCVector<JS::Value>> args, ZQJSAmfSerializer& reader,
                                   uint32_t end) {
    JSContext* cx = getContext();
    while (cx && reader.position() < end && reader.position() < reader.size()) {
        JS::RootedValue value(cx);
        reader.read(&value, false);
        if (!args.append(value)) {
            JS_ClearPendingException(cx);
            return;
        }
    }
}

void ZQScriptObject::callApplicationOnStatus(JS::HandleObject info) {
    if (engine)
        engine->callOnStatus(info);
}

bool isScriptDefinedFunction(JSContext* cx, JS::HandleValue value) {
    if (!value.isObject() || !JS_ObjectIsFunction(&value.toObject()))
        return false;
    JS::RootedFunction function(cx, JS_GetObjectFunction(&value.toObject()));
    if (!function || JS_IsFunctionBound(function))
        return false;
    // Natives have no script; the engine's own built-ins are scripts of the file "self-hosted".
    JSScript* script = JS_GetFunctionScript(cx, function);
    if (!script) {
        JS_ClearPendingException(cx);
        return false;
    }
    const char* file = JS_GetScriptFilename(script);
    return !(file && std::string_view(file) == "self-hosted");
}
