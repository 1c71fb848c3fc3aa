#include "scripting/ZQJSEngine.h"
#include "scripting/ZQJSEngineInternals.h"

#include "ZQMessageIds.h"
#include "foundation/ZQCharset.h"
#include "foundation/ZQException.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQMessageCatalog.h"
#include "foundation/ZQTime.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQMsgBuffer.h"
#include "scripting/ZQScriptApplication.h"
#include "scripting/ZQScriptClasses.h"
#include "scripting/ZQScriptRuntime.h"
#include "scripting/ZQScriptUtil.h"
#include "server/ZQAppInstance.h"
#include "server/ZQApplication.h"
#include "server/ZQClient.h"
#include "server/ZQServer.h"

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/GlobalObject.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Warnings.h>
#include <js/friend/ErrorMessages.h>
#include <jsfriendapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

namespace zqjsengine {

ZQJSEngine* engineOf(JSContext* cx) {
    ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
    return record ? record->engine : nullptr;
}

bool setStringProperty(JSContext* cx, JS::HandleObject object, const char* name, const std::string& value) {
    JS::RootedString str(cx, newNarrowString(cx, value.data(), value.size()));
    if (!str)
        return false;
    JS::RootedValue v(cx, JS::StringValue(str));
    return JS_DefineProperty(cx, object, name, v, JSPROP_ENUMERATE);
}

// A read-only, permanent string property.
bool defineConstantString(JSContext* cx, JS::HandleObject object, const char* name, const std::string& value) {
    JS::RootedString str(cx, newNarrowString(cx, value.data(), value.size()));
    if (!str)
        return false;
    JS::RootedValue v(cx, JS::StringValue(str));
    return JS_DefineProperty(cx, object, name, v, JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT);
}

// A status object as scripts receive it: {level, code, description, ...} with 8-bit texts.
JSObject* newStatusObject(JSContext* cx, const char* level, const char* code, const std::string& description) {
    JS::RootedObject info(cx, JS_NewPlainObject(cx));
    if (!info || !setStringProperty(cx, info, "level", level) || !setStringProperty(cx, info, "code", code) ||
        !setStringProperty(cx, info, "description", description))
        return nullptr;
    return info;
}

bool nativeLoad(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setUndefined();
        ZQJSEngine* engine = engineOf(cx);
        if (!engine || args.length() < 1 || !args[0].isString())
            return true;
        JS::RootedString name(cx, args[0].toString());
        JS::RootedObject scope(cx, args.thisv().isObject() ? &args.thisv().toObject() : JS::CurrentGlobalOrNull(cx));
        if (!scope)
            scope = JS::CurrentGlobalOrNull(cx);
        return engine->load(cx, scope, toWideString(cx, name));
    });
}

bool nativeTrace(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setUndefined();
        ZQJSEngine* engine = engineOf(cx);
        std::string line;
        for (unsigned i = 0; i < args.length(); ++i) {
            if (i)
                line += ' ';
            JS::RootedString str(cx);
            if (args[i].isObject()) {
                // An object is written as its string form only when its toString gives a string.
                JS::RootedObject object(cx, &args[i].toObject());
                JS::RootedValue result(cx);
                if (callFunctionByName(cx, object, "toString", JS::HandleValueArray::empty(), &result) &&
                    result.isString())
                    str = JS::ToString(cx, args[i]);
                if (!str) {
                    JS_ClearPendingException(cx);
                    line += "[Object]";
                    continue;
                }
            } else if (args[i].isNull()) {
                line += "[Object]";
                continue;
            } else {
                str = JS::ToString(cx, args[i]);
                if (!str) {
                    JS_ClearPendingException(cx);
                    continue;
                }
            }
            ZQMBString text;
            toNarrowText(cx, str, text);
            line.append(text.c_str(), size_t(text.length()));
        }
        if (engine)
            ZQLogger::instance()->write(engine->logName(), printableLogText(line), ZQSeverityInfo);
        return true;
    });
}

bool nativeRegisterClass(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        // Only a constructor whose name is not the class's is refused; what cannot register changes nothing.
        args.rval().setBoolean(true);
        ZQJSEngine* engine = engineOf(cx);
        if (!engine || args.length() < 2 || !args[0].isString())
            return true;
        ZQMBString name;
        toNarrowText(cx, args[0].toString(), name);
        JS::RootedObject constructor(cx);
        if (args[1].isObject() && JS_ObjectIsFunction(&args[1].toObject()))
            constructor = &args[1].toObject();
        else if (!args[1].isNull())
            return true;
        if (constructor) {
            // Typed objects are made by the constructor of the class's own name.
            JS::RootedFunction function(cx, JS_GetObjectFunction(constructor));
            JS::RootedString id(cx, function ? JS_GetFunctionId(function) : nullptr);
            ZQMBString functionName;
            if (id)
                toNarrowText(cx, id, functionName);
            if (!(functionName == name)) {
                engine->reportMessage(ZQEventMessage(ZQSeverityError, ZQ_CAT_JAVASCRIPT, ZQ_MSG_CLASS_NAME_MISMATCH,
                                                     ZQString(name.c_str()), ZQString(functionName.c_str())));
                args.rval().setBoolean(false);
                return true;
            }
        }
        args.rval().setBoolean(engine->registerClass(name, constructor));
        return true;
    });
}

bool nativeSetInterval(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        ZQJSEngine* engine = engineOf(cx);
        int64_t id = -1;
        if (engine && args.length() >= 2 && args[0].isObject())
            id = engine->setInterval(cx, args);
        args.rval().setNumber(double(id));
        return true;
    });
}

bool nativeClearInterval(JSContext* cx, unsigned argc, JS::Value* vp) {
    return zqScriptNative(cx, [&]() -> bool {
        JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
        args.rval().setUndefined();
        ZQJSEngine* engine = engineOf(cx);
        if (!engine || args.length() < 1)
            return true;
        double number = 0;
        if (!JS::ToNumber(cx, args[0], &number))
            return false;
        engine->clearInterval(std::isfinite(number) ? int64_t(number) : -1);
        return true;
    });
}

// The constructor of Application: the one application object is the engine's.
bool refuseConstruction(JSContext*, unsigned, JS::Value*) {
    return false;
}

bool nativeNothing(JSContext*, unsigned argc, JS::Value* vp) {
    JS::CallArgsFromVp(argc, vp).rval().setUndefined();
    return true;
}

const JSFunctionSpec kGlobalFunctions[] = {
    JS_FN("trace", nativeTrace, 0, 0),
    JS_FN("load", nativeLoad, 0, 0),
    JS_FN("setInterval", nativeSetInterval, 0, 0),
    JS_FN("clearInterval", nativeClearInterval, 0, 0),
    JS_FS_END,
};

const JSFunctionSpec kServerFunctions[] = {
    JS_FN("lock", nativeNothing, 0, 0),
    JS_FN("unlock", nativeNothing, 0, 0),
    JS_FS_END,
};

const JSFunctionSpec kApplicationFunctions[] = {
    JS_FN("registerClass", nativeRegisterClass, 2, 0),
    JS_FS_END,
};

} // namespace zqjsengine
