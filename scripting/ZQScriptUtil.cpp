#include "scripting/ZQScriptUtil.h"

#include "ZQMessageIds.h"
#include "foundation/ZQCharset.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "scripting/ZQJSEngine.h"
#include "scripting/ZQScriptRuntime.h"

#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Object.h>
#include <js/String.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kStackUnits = 2048;

// After the outermost call from native code returns: what the script left behind is settled here, outside
// the engine's frames, where throwing is safe.
void settleOutermostCall(JSContext* cx, bool ok) {
    ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
    if (record && record->carried) {
        std::exception_ptr failure = record->carried;
        record->carried = nullptr;
        record->timedOut.store(0);
        JS_ClearPendingException(cx);
        std::rethrow_exception(failure);
    }
    if (ok)
        return;
    if (record && record->timedOut.load()) {
        record->timedOut.store(0);
        JS_ClearPendingException(cx);
        ZQString text =
            ZQEventMessage(ZQSeverityWarning, ZQ_CAT_JAVASCRIPT, ZQ_MSG_SCRIPT_EXECUTION_TOO_LONG).getText();
        if (text.isEmpty())
            text = u"Script execution is taking too long.";
        ZQJSEngine::reportError(cx, text.toUtf8().c_str(), nullptr);
        return;
    }
    if (JS_IsThrowingOutOfMemory(cx)) {
        JS_ClearPendingException(cx);
        throw ZQJSOutOfMemory(ZQString(u"Javascript : Out of memory"));
    }
    if (JS_IsExceptionPending(cx))
        reportPendingException(cx);
}

// Copies a string's units (flat or not) into buffer, which grows when the string is long.
const char16_t* stringUnits(JSContext* cx, JSString* str, char16_t* stack, std::unique_ptr<char16_t[]>& heap,
                            size_t& length) {
    length = JS_GetStringLength(str);
    char16_t* target = stack;
    if (length >= size_t(kStackUnits)) {
        heap.reset(new char16_t[length + 1]);
        target = heap.get();
    }
    if (!JS_CopyStringChars(cx, mozilla::Range<char16_t>(target, length), str)) {
        length = 0;
        return target;
    }
    return target;
}

} // namespace

void zqCarryFailure(JSContext* cx, std::exception_ptr failure) noexcept {
    ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
    // The first failure is the one that stopped the script; later ones come from the unwinding.
    if (record && !record->carried)
        record->carried = failure;
    JS_ClearPendingException(cx);
}

void* getPrivateOfClass(JSContext* cx, JS::HandleObject object, const JSClass* clasp) {
    JS::RootedObject current(cx, object);
    // Prototype chains are short; the bound stops a chain that a proxy makes endless.
    for (int hops = 0; current && hops < 1000; ++hops) {
        if (JS::GetClass(current) == clasp)
            return JS::GetMaybePtrFromReservedSlot<void>(current, 0);
        JS::RootedObject next(cx);
        if (!JS_GetPrototype(cx, current, &next)) {
            JS_ClearPendingException(cx);
            return nullptr;
        }
        current = next;
    }
    return nullptr;
}

bool timedCall(JSContext* cx, JS::HandleObject thisObject, JS::HandleValue function, const JS::HandleValueArray& args,
               JS::MutableHandleValue result) {
    bool ok;
    bool outermost;
    {
        ZQScriptTimedScope timed(cx);
        outermost = timed.outermost();
        ok = JS_CallFunctionValue(cx, thisObject, function, args, result);
    }
    if (outermost)
        settleOutermostCall(cx, ok);
    return ok;
}

bool timedExecute(JSContext* cx, JS::HandleObject scope, JS::HandleScript script, JS::MutableHandleValue result) {
    bool ok;
    bool outermost;
    {
        ZQScriptTimedScope timed(cx);
        outermost = timed.outermost();
        if (JS_IsGlobalObject(scope)) {
            ok = JS_ExecuteScript(cx, script, result);
        } else {
            JS::RootedObjectVector chain(cx);
            ok = chain.append(scope) && JS_ExecuteScript(cx, chain, script, result);
        }
    }
    if (outermost)
        settleOutermostCall(cx, ok);
    return ok;
}

bool callFunctionByName(JSContext* cx, JS::HandleObject object, const char* name, const JS::HandleValueArray& args,
                        JS::MutableHandleValue result) {
    if (!object)
        return false;
    if (!JS_GetProperty(cx, object, name, result)) {
        JS_ClearPendingException(cx);
        return false;
    }
    if (!result.isObject())
        return false;
    JS::RootedValue function(cx, result);
    return timedCall(cx, object, function, args, result);
}

bool resolveHook(JSContext* cx, JS::HandleObject object, JS::HandleId id, JS::MutableHandleValue value) {
    if (!value.isUndefined())
        return true;
    JS::RootedValue idValue(cx);
    if (!JS_IdToValue(cx, id, &idValue))
        return true;
    JS::RootedString name(cx, JS::ToString(cx, idValue));
    if (!name) {
        JS_ClearPendingException(cx);
        return true;
    }
    bool isResolve = false;
    if (!JS_StringEqualsLiteral(cx, name, "__resolve", &isResolve) || isResolve)
        return true;
    JS::RootedValue resolver(cx);
    if (!JS_GetProperty(cx, object, "__resolve", &resolver) || !resolver.isObject()) {
        JS_ClearPendingException(cx);
        return true;
    }
    JS::RootedValueArray<1> args(cx);
    args[0].setString(name);
    JS::RootedValue result(cx);
    if (timedCall(cx, object, resolver, args, &result))
        value.set(result);
    return true;
}

void reportPendingException(JSContext* cx) {
    if (!JS_IsExceptionPending(cx))
        return;
    JS::ExceptionStack stack(cx);
    if (!JS::StealPendingExceptionStack(cx, &stack)) {
        JS_ClearPendingException(cx);
        return;
    }
    JS::ErrorReportBuilder builder(cx);
    if (!builder.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects)) {
        JS_ClearPendingException(cx);
        ZQJSEngine::reportError(cx, "uncaught exception", nullptr);
        return;
    }
    JSErrorReport* report = builder.report();
    // "TypeError: x is null" names the kind of error, which the report's bare message leaves out.
    const char* message = builder.toStringResult()      ? builder.toStringResult().c_str()
                          : report && report->message() ? report->message().c_str()
                                                        : nullptr;
    ZQJSEngine::reportError(cx, message ? message : "", report);
}

void toNarrowText(JSContext* cx, JSString* str, ZQMBString& out) {
    if (!str)
        return;
    char16_t stack[kStackUnits];
    std::unique_ptr<char16_t[]> heap;
    size_t length = 0;
    const char16_t* units = stringUnits(cx, str, stack, heap, length);
    size_t end = 0;
    while (end < length && units[end] != 0)
        ++end;
    if (length < size_t(kStackUnits)) {
        bool narrow = true;
        for (size_t i = 0; i < end && narrow; ++i)
            narrow = units[i] < 256;
        if (narrow) {
            char bytes[kStackUnits];
            for (size_t i = 0; i < end; ++i)
                bytes[i] = char(units[i]);
            out.assign(bytes, int(end));
            return;
        }
    }
    ZQString wide;
    decodeUtf8Units(wide, units, int(end));
    out = wide.toUtf8();
}

ZQString toWideString(JSContext* cx, JSString* str) {
    ZQString out;
    assignWideString(cx, str, out);
    return out;
}

void assignWideString(JSContext* cx, JSString* str, ZQString& out) {
    if (!str) {
        out.clear();
        return;
    }
    char16_t stack[kStackUnits];
    std::unique_ptr<char16_t[]> heap;
    size_t length = 0;
    const char16_t* units = stringUnits(cx, str, stack, heap, length);
    decodeUtf8Units(out, units, int(length));
}

int decodeUtf8Step(const char16_t* units, int remaining, char16_t out[2], int& produced) {
    out[0] = units[0];
    produced = 1;
    if (units[0] < 0x80 || units[0] > 0xFF)
        return 1;
    // Only characters below 256 are bytes; any other ends the sequence.
    unsigned char bytes[4];
    int n = 0;
    while (n < 4 && n < remaining && units[n] <= 0xFF) {
        bytes[n] = static_cast<unsigned char>(units[n]);
        ++n;
    }
    int taken = utf8DecodeSequence(bytes, n, out, produced);
    if (taken > 0)
        return taken;
    out[0] = units[0];
    produced = 1;
    return 1;
}

void decodeUtf8Units(ZQString& out, const char16_t* units, int count) {
    if (!units || count <= 0) {
        out.clear();
        return;
    }
    char16_t stack[kStackUnits];
    std::unique_ptr<char16_t[]> heap;
    char16_t* buffer = stack;
    if (count >= kStackUnits) {
        heap.reset(new char16_t[size_t(count) + 1]);
        buffer = heap.get();
    }
    // A sequence never gives more units than it takes, so the buffer of count units holds the result.
    int n = 0;
    for (int i = 0; i < count;) {
        char16_t decoded[2];
        int produced = 0;
        i += decodeUtf8Step(units + i, count - i, decoded, produced);
        for (int k = 0; k < produced; ++k)
            buffer[n++] = decoded[k];
    }
    buffer[n] = 0;
    out.assign(buffer, n);
}

int wideLength(const char16_t* text) {
    int n = 0;
    if (text)
        while (text[n])
            ++n;
    return n;
}

JSString* newNarrowString(JSContext* cx, const char* text, size_t length) {
    // Latin-1: one script character per byte, so UTF-8 from outside goes back out unchanged.
    return JS_NewStringCopyN(cx, text ? text : "", text ? length : 0);
}

JSString* newWideString(JSContext* cx, const ZQString& text) {
    return JS_NewUCStringCopyN(cx, text.c_str(), size_t(text.length()));
}

std::string escapeControlBytes(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (uint8_t(c) < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(uint8_t(c)));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

ZQString printableLogText(std::string_view text) {
    std::string safe = escapeControlBytes(text);
    ZQString converted(safe.c_str());
    return converted.isEmpty() && !safe.empty() ? ZQString(u"?") : converted;
}
