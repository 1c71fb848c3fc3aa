#pragma once

#include "foundation/ZQMBString.h"

#include <jsapi.h>

#include <cstdint>
#include <vector>

class ZQJSEngine;
class ZQJSAmfSerializer;

// The base of every native wrapper behind a script object: it knows its engine and the script object it
// stands behind, and offers the operations the script classes share. Used on the engine's thread only.
// What became of a client's call forwarded to a proxy. Busy: too many forwarded calls of that target are
// still unanswered, so this one was not sent; the proxy itself stays.
enum class ZQForwardResult { kSent, kFailed, kBusy };
// Forwarded calls of one target awaiting an answer, at most: a remote that never answers must not let
// a client grow the table without end.
constexpr size_t kMaxForwardedCalls = 1024;

class ZQScriptObject {
public:
    ZQScriptObject() = default;
    virtual ~ZQScriptObject() = default;
    ZQScriptObject(const ZQScriptObject&) = delete;
    ZQScriptObject& operator=(const ZQScriptObject&) = delete;

    void setEngine(ZQJSEngine* owner) { engine = owner; }
    ZQJSEngine* getEngine() const { return engine; }
    JSContext* getContext() const;
    // The script object this wrapper stands behind; a wrapper owned by its script object traces it from
    // the class's trace hook.
    void setJSObject(JSObject* object) { jsObject = object; }
    JSObject* getJSObject() const { return jsObject; }
    void trace(JSTracer* tracer);
    virtual bool init() { return true; }

    // A script string of 8-bit text (null counts as empty), atomized; null when the engine refuses.
    JSString* internString(const char* text);
    JSObject* newArray();
    // A new object of the class (a plain object for null).
    JSObject* newObject(const JSClass* clasp);
    // Sets the element at the array's current length.
    bool appendElement(JS::HandleObject array, JS::HandleValue value);
    // The object that owns the last component of the path, or null when a step is not an object.
    JSObject* resolvePath(JS::HandleObject start, const std::vector<ZQMBString>& path);
    // Calls the named method of the object: 0, or the message id of the failure for the caller to report:
    // "Method not found (%1).", "Reserved property (%1)." (names compared without case) or "Failed to
    // execute method (%1).". reserved is a null-terminated list and may be null.
    uint32_t callMethod(JS::HandleObject object, const char* name, const JS::HandleValueArray& args,
                        const char* const* reserved, JS::MutableHandleValue result);
    // Appends to args every value the reader holds before the end position. The values stay rooted by
    // the vector.
    void readArguments(JS::MutableHandle<JS::StackGCVector<JS::Value>> args, ZQJSAmfSerializer& reader, uint32_t end);
    // application.onStatus of the wrapper's engine with the status object, when there is an engine.
    void callApplicationOnStatus(JS::HandleObject info);

private:
    ZQJSEngine* engine = nullptr;
    JS::Heap<JSObject*> jsObject;
};

// Whether a value is a function the script itself defined. Callers from outside (clients, remote
// servers) may reach only those: never the natives of the script classes, the engine's built-ins, nor
// bound functions, whatever name they are stored under.
bool isScriptDefinedFunction(JSContext* cx, JS::HandleValue value);
