#pragma once

#include "foundation/ZQMBString.h"
#include "foundation/ZQString.h"

#include <jsapi.h>

#include <exception>
#include <string>
#include <string_view>

// Functions over a context that the script classes share: calling script code from native code under the
// time limit, reading wrappers behind script objects, and converting script strings.
//
// Script strings hold text from outside with one character per byte (UTF-8 arrives as characters 0 to
// 255); text the script builds itself may hold any UTF-16 character. The conversions accept both.

// Text from scripts or peers as it may stand in a log line: control bytes become "\xNN".
std::string escapeControlBytes(std::string_view text);
// The same as a log text; "?" when what is left is not UTF-8 that converts.
ZQString printableLogText(std::string_view text);

// The private pointer (reserved slot 0) of the object when it is of the class, else of the first object
// along its prototype chain that is; null when none is.
void* getPrivateOfClass(JSContext* cx, JS::HandleObject object, const JSClass* clasp);

// Calls the function value with the watchdog armed. The outermost such call also settles what the script
// left behind: a C++ failure caught in a native is thrown again here, a time-out is reported as
// "Script execution is taking too long.", an out-of-memory error throws ZQJSOutOfMemory, and any other
// uncaught script error goes to the engine's error reporter (which may throw ZQJSLoadError).
bool timedCall(JSContext* cx, JS::HandleObject thisObject, JS::HandleValue function, const JS::HandleValueArray& args,
               JS::MutableHandleValue result);
// The same for a compiled script, run in the scope object (the global, or a non-syntactic scope).
bool timedExecute(JSContext* cx, JS::HandleObject scope, JS::HandleScript script, JS::MutableHandleValue result);

// Reads the named property and calls it when it is a function; false (the result holding what was read)
// when it is not one or the call failed.
bool callFunctionByName(JSContext* cx, JS::HandleObject object, const char* name, const JS::HandleValueArray& args,
                        JS::MutableHandleValue result);

// The __resolve fallback: when value is undefined and the object has a __resolve function, the value
// becomes what that function returns for the property's name. Always true.
bool resolveHook(JSContext* cx, JS::HandleObject object, JS::HandleId id, JS::MutableHandleValue value);

// Gives every object whose prototype chain runs through prototype the __resolve fallback: a name found
// nowhere on the object and its prototype chain is asked of the object's __resolve function. A forwarding
// proxy over Object.prototype is put between the prototype and Object.prototype, so natives, prototype
// methods, `in` and instanceof are unchanged. False when the engine refuses. (Defined beside the client
// collection: both derive from the engine's proxy handlers and are built, as the engine is, without
// run-time type information.)
bool installResolveFallback(JSContext* cx, JS::HandleObject prototype);
// The same for the objects of the realm's own classes, which the engine gives no hook: a hidden
// accessor of `__resolve` on Object.prototype sees `o.__resolve = f` (and `K.prototype.__resolve = f`)
// and links the fallback into the chain just above that object. A __resolve that is not assigned (in an
// object literal, by defineProperty, or on an object without Object.prototype in its chain) is not seen.
bool installObjectResolve(JSContext* cx);

// Reports the exception pending on the context through the engine's error reporter, and clears it.
void reportPendingException(JSContext* cx);

// Natives and hooks run their body through this: nothing thrown may cross the engine's frames, so a
// failure is kept on the context and thrown again by the outermost timed call, and the script stops
// without being able to catch it.
void zqCarryFailure(JSContext* cx, std::exception_ptr failure) noexcept;
template <class Body> bool zqScriptNative(JSContext* cx, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        zqCarryFailure(cx, std::current_exception());
        return false;
    }
}

// What a native returns once its work is done: false while a script error is pending (a getter of an
// argument that threw while the argument was written, say), so that the error reaches the script instead
// of hiding behind a success.
inline bool nativeOutcome(JSContext* cx) {
    return !JS_IsExceptionPending(cx);
}

// Script string -> 8-bit text: short strings of characters below 256 byte for byte, others decoded to
// UTF-16 and written as UTF-8. A null string leaves out alone; text ends at a U+0000 character.
void toNarrowText(JSContext* cx, JSString* str, ZQMBString& out);
ZQString toWideString(JSContext* cx, JSString* str);
void assignWideString(JSContext* cx, JSString* str, ZQString& out);
// Decodes UTF-8 held one byte per unit by the one UTF-8 rule (a four-byte sequence becomes a surrogate
// pair); units above 255 and bytes that form no sequence pass through.
void decodeUtf8Units(ZQString& out, const char16_t* units, int count);
// One step of that: the units taken, with the one or two units made in out and their count in produced.
int decodeUtf8Step(const char16_t* units, int remaining, char16_t out[2], int& produced);
int wideLength(const char16_t* text);

// 8-bit text (one character per byte) -> a new script string; null when the engine refuses.
JSString* newNarrowString(JSContext* cx, const char* text, size_t length);
// A ZQString as a script string of the same UTF-16 units.
JSString* newWideString(JSContext* cx, const ZQString& text);
