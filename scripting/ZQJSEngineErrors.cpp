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

// UTF-16 units of a source line or message, whose characters below 256 are bytes of UTF-8.
std::string unitsToUtf8(const char16_t* units, size_t count) {
    ZQString decoded;
    decodeUtf8Units(decoded, units, int(count));
    ZQMBString utf8 = decoded.toUtf8();
    return std::string(utf8.c_str(), size_t(utf8.length()));
}

// The text of an error report: file, line, warning mark, message and source line.
std::string formatReport(const char* message, JSErrorReport* report) {
    std::string msg = message ? message : "";
    for (char& c : msg)
        if (c == '\n' || c == '\r')
            c = ' ';
    if (!report)
        return msg;
    std::string text;
    if (report->filename && *report->filename) {
        text += report->filename;
        text += ": ";
    }
    if (report->lineno != 0)
        text += "line " + std::to_string(report->lineno) + ": ";
    if (report->isWarning())
        text += "warning: ";
    text += msg;
    if (report->linebuf() && report->linebufLength() > 0) {
        std::string line = unitsToUtf8(report->linebuf(), report->linebufLength());
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (!text.empty())
            text += ": ";
        text += line;
    }
    return text;
}

void onWarning(JSContext* cx, JSErrorReport* report) {
    // The engine's own notice that it stopped a script for time; the outermost call reports that itself.
    if (!report || report->errorNumber == JSMSG_TERMINATED)
        return;
    ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
    if (!record || !record->engine)
        return;
    const char* message = report->message() ? report->message().c_str() : "";
    ZQLogger::instance()->write(record->engine->logName(), printableLogText(formatReport(message, report)),
                                ZQSeverityWarning);
}

} // namespace zqjsengine

using namespace zqjsengine;

// --- Running scripts and reporting their errors.

bool ZQJSEngine::runMainScript() {
    JSContext* cx = context;
    if (!cx || !roots || !roots->mainScript)
        return false;
    bool ran = false;
    try {
        JS::RootedScript script(cx, roots->mainScript);
        JS::RootedObject global(cx, roots->global);
        JS::RootedValue result(cx);
        ran = timedExecute(cx, global, script, &result);
    } catch (const ZQJSLoadError&) {
        ran = false;
    }
    roots->mainScript = nullptr;
    ZQLockGuard guard(lock);
    scriptRan = ran;
    // A main script that failed leaves nothing sound to run events against.
    if (!ran)
        halted = true;
    return ran;
}

bool ZQJSEngine::load(JSContext* cx, JS::HandleObject scope, const ZQString& fileName) {
    ZQString path;
    for (const ZQString& folder : libraryFolders) {
        ZQString joined;
        if (joinPath(folder, fileName, joined, false, false) && fileExists(joined) && !isDirectory(joined)) {
            path = joined;
            break;
        }
    }
    std::u16string source;
    if (path.isEmpty() || !readScriptFile(path, source)) {
        reportMessage(ZQEventMessage(ZQSeverityError, ZQ_CAT_JAVASCRIPT, ZQ_MSG_SCRIPT_FILE_NOT_FOUND, fileName));
        return true;
    }
    ZQNativeString nativePath(path);
    JS::CompileOptions compile(cx);
    compile.setFileAndLine(nativePath.c_str(), 1);
    if (!JS_IsGlobalObject(scope))
        compile.setNonSyntacticScope(true);
    JS::SourceText<char16_t> text;
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed))
        return false;
    JS::RootedScript script(cx, JS::Compile(cx, compile, text));
    if (!script) {
        reportPendingException(cx);
        return true;
    }
    JS::RootedValue result(cx);
    if (!timedExecute(cx, scope, script, &result)) {
        // Stopped without an exception: the whole outermost call is being ended (time-out, failure).
        if (!JS_IsExceptionPending(cx))
            return false;
        reportPendingException(cx);
    }
    return true;
}

void ZQJSEngine::logText(const ZQString& text, uint32_t level) {
    ZQLogger::instance()->write(logName(), text, level);
}

void ZQJSEngine::reportError(JSContext* cx, const char* message, JSErrorReport* report) {
    if (report && report->errorNumber == JSMSG_OUT_OF_MEMORY)
        throw ZQJSOutOfMemory(ZQString(u"Javascript : Out of memory"));
    ZQJSEngine* engine = engineOf(cx);
    if (!engine)
        return;
    std::string text = formatReport(message, report);
    bool warning = report && report->isWarning();
    ZQString logged = printableLogText(text);
    engine->logText(logged, warning ? 2 : 3);
    bool ran;
    {
        ZQLockGuard guard(engine->lock);
        ran = engine->scriptRan;
    }
    if (ran && engine->roots && engine->roots->application) {
        // An error inside onStatus of an error is logged only: passing it on would never end.
        if (engine->reportingStatus)
            return;
        JS::RootedObject info(cx, newStatusObject(cx, warning ? "warning" : "error",
                                                  warning ? "Application.Script.Warning" : "Application.Script.Error",
                                                  message ? message : ""));
        if (!info || !setStringProperty(cx, info, "details", text)) {
            JS_ClearPendingException(cx);
            return;
        }
        if (report) {
            std::string line = report->linebuf() ? unitsToUtf8(report->linebuf(), report->linebufLength()) : "";
            if (!setStringProperty(cx, info, "filename", report->filename ? report->filename : "") ||
                !setStringProperty(cx, info, "lineno", std::to_string(report->lineno)) ||
                !setStringProperty(cx, info, "linebuf", line)) {
                JS_ClearPendingException(cx);
                return;
            }
        }
        engine->callOnStatus(info);
        return;
    }
    // Warnings before the main script has run are logged only; they never stop the script.
    if (warning)
        return;
    throw ZQJSLoadError(logged);
}

void ZQJSEngine::reportMessage(const ZQEventMessage& message) {
    ZQString text = message.getText();
    logText(text, message.severity());
    JSContext* cx = context;
    bool ran;
    {
        ZQLockGuard guard(lock);
        ran = scriptRan;
    }
    if (!ran || !cx || !roots || !roots->application || reportingStatus)
        return;
    try {
        JS::RootedObject global(cx, roots->global);
        JSAutoRealm realm(cx, global);
        ZQMBString utf8 = text.toUtf8();
        JS::RootedObject info(cx, newStatusObject(cx, "error", "Application.Script.Error", utf8.c_str()));
        if (info)
            callOnStatus(info);
        JS_ClearPendingException(cx);
    } catch (...) {
        // Telling the script is best effort; the message is logged already.
        JS_ClearPendingException(cx);
    }
}

void ZQJSEngine::callOnStatus(JS::HandleObject info) {
    JSContext* cx = context;
    if (!cx || !roots || !roots->application)
        return;
    JS::RootedObject application(cx, roots->application);
    JS::RootedValueArray<1> args(cx);
    args[0].setObject(*info);
    JS::RootedValue result(cx);
    bool previous = reportingStatus;
    reportingStatus = true;
    try {
        callFunctionByName(cx, application, "onStatus", args, &result);
    } catch (...) {
        reportingStatus = previous;
        throw;
    }
    reportingStatus = previous;
}

void ZQJSEngine::sendStatus(const char* level, const char* code, const char* description) {
    JSContext* cx = context;
    if (!cx || !roots || !roots->application)
        return;
    JS::RootedObject info(cx, newStatusObject(cx, level, code, description ? description : ""));
    if (info)
        callOnStatus(info);
    else
        JS_ClearPendingException(cx);
}
