#pragma once

#include <jsapi.h>

class ZQJSEngine;
struct ZQAppEvent;

// What a script class adds to every engine. The engine calls these on its own thread, inside the
// global's realm; none of them may be called from anywhere else.
struct ZQScriptClassSpec {
    const char* name;
    // Defines the class on the global object. Runs after the global, `server` and `application` objects
    // exist and before the main script is compiled. False (with or without a pending exception) stops the
    // engine's set-up: the instance does not load.
    bool (*init)(ZQJSEngine* engine, JSContext* cx, JS::HandleObject global);
    // Handles an application event whose type the engine itself does not handle (outbound connection,
    // stream and shared-object events). True when the class took the event; the event then goes to no
    // other class. May be null. May throw as any handler does (see the engine's dispatch).
    bool (*handleEvent)(ZQJSEngine* engine, JSContext* cx, ZQAppEvent& event);
    // Lets go of everything the class holds for this engine, just before its context is destroyed. May be
    // null.
    void (*teardown)(ZQJSEngine* engine, JSContext* cx);
};

// The classes every engine sets up, in this order; ends with a null entry.
const ZQScriptClassSpec* const* scriptClasses();

// Runs the init of every class; false at the first that fails.
bool initScriptClasses(ZQJSEngine* engine, JSContext* cx, JS::HandleObject global);
// Offers the event to the classes in order; true when one took it.
bool dispatchScriptClassEvent(ZQJSEngine* engine, JSContext* cx, ZQAppEvent& event);
void teardownScriptClasses(ZQJSEngine* engine, JSContext* cx);

// The specs of the classes, each defined beside its class.
extern const ZQScriptClassSpec kClientScriptClass;
extern const ZQScriptClassSpec kNetConnectionScriptClass;
extern const ZQScriptClassSpec kStreamScriptClass;
extern const ZQScriptClassSpec kSharedObjectScriptClass;
