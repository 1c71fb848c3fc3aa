#include "scripting/ZQJSEngine.h"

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

namespace {

const JSClass kGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS_WITH_SLOTS(1), &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};
const JSClass kApplicationClass = {"Application", JSCLASS_HAS_RESERVED_SLOTS(1), nullptr, nullptr, nullptr, nullptr};

// A script file larger than this is refused rather than read into memory whole.
constexpr long kMaxScriptFileBytes = 64L * 1024 * 1024;

uint64_t threadKey() {
    return uint64_t(std::hash<std::thread::id>()(std::this_thread::get_id())) | 1u;
}

ZQString childText(const ZQXmlElementPtr& config, const char16_t* tag, bool& present) {
    ZQXmlElementPtr child = config ? config->findChild(ZQString(tag)) : ZQXmlElementPtr();
    ZQString text = child ? child->getText() : ZQString();
    text.trim();
    present = !text.isEmpty();
    return text;
}

// Reads a script file whole, one script character per byte, without a leading UTF-8 byte-order mark.
bool readScriptFile(const ZQString& path, std::u16string& out) {
    FILE* file = openFileStream(path, "rb");
    if (!file)
        return false;
    std::string bytes;
    char buffer[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, n);
        if (long(bytes.size()) > kMaxScriptFileBytes) {
            ok = false;
            break;
        }
    }
    if (ferror(file))
        ok = false;
    fclose(file);
    if (!ok)
        return false;
    size_t start = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    out.resize(bytes.size() - start);
    for (size_t i = start; i < bytes.size(); ++i)
        out[i - start] = char16_t(uint8_t(bytes[i]));
    return true;
}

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

// Control characters from scripts are escaped before they reach a log line.
ZQString printableText(const std::string& utf8) {
    std::string safe;
    for (char c : utf8) {
        if (uint8_t(c) < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(uint8_t(c)));
            safe += hex;
        } else {
            safe += c;
        }
    }
    ZQString text(safe.c_str());
    return text.isEmpty() && !safe.empty() ? ZQString(u"?") : text;
}

void onWarning(JSContext* cx, JSErrorReport* report) {
    // The engine's own notice that it stopped a script for time; the outermost call reports that itself.
    if (!report || report->errorNumber == JSMSG_TERMINATED)
        return;
    ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
    if (!record || !record->engine)
        return;
    const char* message = report->message() ? report->message().c_str() : "";
    ZQLogger::instance()->write(record->engine->logName(), printableText(formatReport(message, report)),
                                ZQSeverityWarning);
}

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
            ZQLogger::instance()->write(engine->logName(), printableText(line), ZQSeverityInfo);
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

class FunctionItem : public ZQWorkItem {
public:
    explicit FunctionItem(std::function<void()> work) : work(std::move(work)) {}
    void run() override { work(); }
    std::function<void()> work;
};

void unloadInstanceJob(uintptr_t argument, uintptr_t) {
    auto* instance = reinterpret_cast<ZQAppInstance*>(argument);
    if (ZQApplication* application = instance->getApplication())
        application->unloadInstance(ZQAppInstancePtr(instance), true);
    instance->release();
}

bool carriesClient(uint32_t type) {
    return type == kAppEventConnect || type == kAppEventClientCall || type == kAppEventOutboundConnected;
}

bool carriesMessage(uint32_t type) {
    return type == kAppEventConnect || type == kAppEventClientCall || type == kAppEventOutboundCommand ||
           type == kAppEventHttpReply || type == kAppEventStatus || type == kAppEventStreamStatus;
}

} // namespace

struct ZQJSEngine::Roots {
    explicit Roots(JSContext* cx) : global(cx), server(cx), application(cx), mainScript(cx) {}
    JS::PersistentRootedObject global;
    JS::PersistentRootedObject server;
    JS::PersistentRootedObject application;
    JS::PersistentRootedScript mainScript;
    std::map<ZQMBString, std::unique_ptr<JS::PersistentRootedObject>> classes;
    std::map<ZQMBString, std::unique_ptr<JS::PersistentRootedObject>> prototypes;
};

class ZQJSEngine::Pump : public ZQWorkItem {
public:
    explicit Pump(ZQJSEngine* engine) : engine(engine) {}
    void run() override { engine->pumpEvents(); }
    ZQJSEngine* engine;
};

// --- Configuration and set-up.

ZQJSEngine::Settings ZQJSEngine::Settings::read(const ZQXmlElementPtr& config) {
    Settings s;
    bool present = false;
    ZQString text = childText(config, u"RuntimeSize", present);
    int32_t kb = present ? text.toInt() : 0;
    if (kb < 10)
        kb = 1024;
    if (kb > 51200)
        kb = 51200;
    s.runtimeSize = kb * 1024;
    s.lowMemoryMargin = std::min(s.runtimeSize / 10, 8192);

    text = childText(config, u"ScriptLibPath", present);
    for (int start = 0; present && start <= text.length();) {
        int end = start;
        while (end < text.length() && text.charAt(end) != u';')
            ++end;
        ZQString entry = text.substring(start, end - start);
        entry.trim();
        if (!entry.isEmpty()) {
            toForwardSlashes(entry);
            s.libraryPaths.push_back(entry);
        }
        start = end + 1;
    }

    text = childText(config, u"MaxTimeOut", present);
    if (present)
        s.maxTimeOut = std::max(0, text.toInt());
    text = childText(config, u"MaxSpinCount", present);
    if (present) {
        s.maxSpinCount = text.toInt();
        if (s.maxSpinCount < 1)
            s.maxSpinCount = 1000;
    }
    return s;
}

ZQString ZQJSEngine::findMainScript(const ZQString& appFolder, const ZQString& appName) {
    const ZQString names[] = {ZQString(u"main.asc"), ZQString(u"main.js"), appName + u".asc", appName + u".js"};
    ZQString scripts;
    joinPath(appFolder, ZQString(u"scripts"), scripts);
    for (int i = 0; i < 4; ++i) {
        if (i >= 2 && appName.isEmpty())
            break;
        const ZQString* folders[] = {&scripts, &appFolder};
        for (const ZQString* folder : folders) {
            ZQString path;
            if (joinPath(*folder, names[i], path) && fileExists(path) && !isDirectory(path))
                return path;
        }
    }
    return ZQString();
}

ZQScriptTurnGate::ZQScriptTurnGate(uint32_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

std::shared_ptr<ZQScriptTurnGate> ZQScriptTurnGate::forLimits(const ZQResourceLimitsPtr& limits) {
    if (!limits.get())
        return nullptr;
    static std::mutex registryLock;
    static std::map<const ZQResourceLimits*, std::weak_ptr<ZQScriptTurnGate>> gates;
    std::lock_guard<std::mutex> guard(registryLock);
    for (auto it = gates.begin(); it != gates.end();)
        it = it->second.expired() ? gates.erase(it) : std::next(it);
    std::weak_ptr<ZQScriptTurnGate>& slot = gates[limits.get()];
    std::shared_ptr<ZQScriptTurnGate> gate = slot.lock();
    if (!gate) {
        gate = std::make_shared<ZQScriptTurnGate>(limits->maxScriptThreads);
        gate->pinned = limits;
        slot = gate;
    }
    return gate;
}

void ZQScriptTurnGate::enter() {
    std::unique_lock<std::mutex> guard(mutex);
    room.wait(guard, [&] { return running < capacity_; });
    ++running;
    peak = std::max(peak, running);
}

void ZQScriptTurnGate::leave() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        --running;
    }
    room.notify_one();
}

uint32_t ZQScriptTurnGate::highWaterMark() {
    std::lock_guard<std::mutex> guard(mutex);
    return peak;
}

ZQJSEngine::ZQJSEngine(ZQAppInstance* owner, const ZQXmlElementPtr& configElement)
    : instance(owner), config(configElement) {
    settings = Settings::read(config);
    if (owner)
        turnGate = ZQScriptTurnGate::forLimits(owner->getResourceLimits());
    ZQApplication* application = owner ? owner->getApplication() : nullptr;
    logKey = owner ? owner->getUri() : ZQString();
    if (application)
        setUp(application->getFolder(), application->getName());
}

ZQJSEngine::ZQJSEngine(ZQAppInstance* owner, const ZQString& appFolder, const ZQString& appName,
                       const ZQXmlElementPtr& configElement)
    : instance(owner), config(configElement) {
    settings = Settings::read(config);
    if (owner)
        turnGate = ZQScriptTurnGate::forLimits(owner->getResourceLimits());
    logKey = owner ? owner->getUri() : u"logs/application/" + appName;
    setUp(appFolder, appName);
}

ZQString ZQJSEngine::logName() const {
    return logKey;
}

void ZQJSEngine::setUp(const ZQString& appFolder, const ZQString& appName) {
    mainScriptPath = findMainScript(appFolder, appName);
    if (mainScriptPath.isEmpty())
        return;
    int slash = mainScriptPath.reverseFind(u'/');
    libraryFolders.push_back(slash > 0 ? mainScriptPath.left(slash) : ZQString());
    for (const ZQString& entry : settings.libraryPaths)
        libraryFolders.push_back(entry);

    std::u16string source;
    if (!readScriptFile(mainScriptPath, source))
        return;
    pool = std::make_unique<ZQThreadPool>(1, 1);
    try {
        std::promise<void> done;
        if (!pool->submit(std::make_unique<FunctionItem>([&] {
                scriptThread.store(threadKey());
                try {
                    createContext(source);
                    done.set_value();
                } catch (...) {
                    done.set_exception(std::current_exception());
                }
            })))
            throw ZQJSLoadError(ZQString(u"Javascript : the script thread could not start"));
        done.get_future().get();
    } catch (...) {
        // Nothing of a script that failed to compile is left behind: no context, no thread.
        pool->stop(true, 0);
        pool.reset();
        throw;
    }
    hasMainScript = true;
}

void ZQJSEngine::createContext(std::u16string& source) {
    JSContext* cx =
        ZQScriptRuntime::newContext(uint32_t(settings.runtimeSize), settings.maxTimeOut, settings.maxSpinCount);
    if (!cx)
        throw ZQJSLoadError(ZQString(u"Javascript : Out of memory"));
    context = cx;
    ZQScriptRuntime::watchdogOf(cx)->engine = this;
    {
        ZQLockGuard guard(lock);
        watchdog = ZQScriptRuntime::watchdogOf(cx);
    }
    JS::SetWarningReporter(cx, &onWarning);
    try {
        roots = std::make_unique<Roots>(cx);
        JS::RealmOptions options;
        roots->global = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
        if (!roots->global)
            throw ZQJSLoadError(ZQString(u"Javascript : Out of memory"));
        JSAutoRealm realm(cx, roots->global);
        JS::SetReservedSlot(roots->global, 0, JS::PrivateValue(this));
        if (!JS::InitRealmStandardClasses(cx) || !JS_DefineFunctions(cx, roots->global, kGlobalFunctions))
            throw ZQJSLoadError(ZQString(u"Javascript : Out of memory"));

        if (!installObjectResolve(cx))
            throw ZQJSLoadError(ZQString(u"Javascript : Out of memory"));
        roots->server = JS_DefineObject(cx, roots->global, "server", nullptr, JSPROP_ENUMERATE | JSPROP_READONLY);
        if (!roots->server || !defineConstantString(cx, roots->server, "version", "1.0") ||
            !JS_DefineFunctions(cx, roots->server, kServerFunctions))
            throw ZQJSLoadError(ZQString(u"Javascript : Out of memory"));

        // The class's prototype carries the methods and the values, which only `application` itself
        // (and what inherits from it) reads; nobody can make a second application.
        JS::RootedObject appPrototype(cx,
                                      JS_InitClass(cx, roots->global, nullptr, &kApplicationClass, refuseConstruction,
                                                   0, nullptr, kApplicationFunctions, nullptr, nullptr));
        if (!appPrototype)
            throw ZQJSLoadError(ZQString(u"Javascript : Out of memory"));
        roots->application = JS_NewObjectWithGivenProto(cx, &kApplicationClass, appPrototype);
        if (!roots->application)
            throw ZQJSLoadError(ZQString(u"Javascript : Out of memory"));
        JS::SetReservedSlot(roots->application, 0, JS::PrivateValue(this));
        JS::RootedValue app(cx, JS::ObjectValue(*roots->application));
        if (!JS_DefineProperty(cx, roots->global, "application", app, JSPROP_ENUMERATE | JSPROP_READONLY))
            throw ZQJSLoadError(ZQString(u"Javascript : Out of memory"));
        scriptApp = std::make_unique<ZQScriptApplication>(this, instance);
        if (!scriptApp->bind(cx, roots->application))
            throw ZQJSLoadError(ZQString(u"Javascript : Out of memory"));
        if (!initScriptClasses(this, cx, roots->global)) {
            reportPendingException(cx);
            throw ZQJSLoadError(ZQString(u"Javascript : the script classes could not be set up"));
        }

        ZQNativeString fileName(mainScriptPath);
        JS::CompileOptions compile(cx);
        compile.setFileAndLine(fileName.c_str(), 1);
        JS::SourceText<char16_t> text;
        if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed))
            throw ZQJSLoadError(ZQString(u"Javascript : Out of memory"));
        roots->mainScript = JS::Compile(cx, compile, text);
        if (!roots->mainScript) {
            // Before the script ran, the reporter throws the load error with the formatted text.
            reportPendingException(cx);
            throw ZQJSLoadError(ZQString(u"Javascript : the main script does not compile"));
        }
    } catch (...) {
        destroyContext();
        throw;
    }
}

void ZQJSEngine::destroyContext() {
    if (!context)
        return;
    if (ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(context))
        record->abort.store(1);
    if (roots && roots->global) {
        JS::RootedObject global(context, roots->global);
        JSAutoRealm realm(context, global);
        teardownScriptClasses(this, context);
        // Client wrappers go while the context still stands: they let go of rooted values.
        scriptApp.reset();
        JS_ClearPendingException(context);
    }
    roots.reset();
    {
        // A stop on another thread may reach the record only while it stands.
        ZQLockGuard guard(lock);
        watchdog = nullptr;
    }
    ZQScriptRuntime::destroyContext(context);
    context = nullptr;
}

ZQJSEngine::~ZQJSEngine() {
    {
        ZQLockGuard guard(lock);
        halted = true;
        closing = true;
        // Nothing runs after this: a script still busy on the engine's thread ends now.
        interruptScript(true);
    }
    if (pool) {
        auto last = [this] {
            std::deque<ZQAppEvent> dropped;
            {
                ZQLockGuard guard(lock);
                dropped.swap(eventQueue);
                queuedEvents = 0;
                queueLength.store(0);
            }
            for (ZQAppEvent& event : dropped)
                if (event.type == kAppEventConnect)
                    rejectConnect(event);
            clearIntervals();
            destroyContext();
        };
        if (onScriptThread())
            last();
        else
            pool->submit(std::make_unique<FunctionItem>(last));
        pool->stop(true, 0);
        pool.reset();
    }
}

void ZQJSEngine::interruptScript(bool atOnce) {
    if (!watchdog)
        return;
    if (atOnce) {
        watchdog->abort.store(1);
    } else if (watchdog->stopTick.load() == 0) {
        watchdog->markStop(currentTickMs());
    }
    ZQScriptRuntime::wakeWatchdog();
}

bool ZQJSEngine::onScriptThread() const {
    return scriptThread.load() == threadKey();
}

void ZQJSEngine::runOnScriptThread(const std::function<void(JSContext*)>& work) {
    auto body = [&] {
        if (!context)
            return;
        JS::RootedObject global(context, roots->global);
        JSAutoRealm realm(context, global);
        work(context);
    };
    if (onScriptThread() || !pool) {
        body();
        return;
    }
    std::promise<void> done;
    if (!pool->submit(std::make_unique<FunctionItem>([&] {
            try {
                body();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        })))
        return;
    done.get_future().get();
}

JSObject* ZQJSEngine::getGlobal() const {
    return roots ? roots->global.get() : nullptr;
}

JSObject* ZQJSEngine::getApplicationObject() const {
    return roots ? roots->application.get() : nullptr;
}

bool ZQJSEngine::isHalted() {
    ZQLockGuard guard(lock);
    return halted;
}

bool ZQJSEngine::hasRun() {
    ZQLockGuard guard(lock);
    return scriptRan;
}

void ZQJSEngine::getStats(ZQScriptStats& out) const {
    out.totalProcessTime = float(totalProcessTime.load());
    out.timeHighWaterMark = timeHighWaterMark.load();
    out.queueSize = queueLength.load();
    out.totalProcessed = totalProcessed.load();
    out.queueHighWaterMark = queueHighWaterMark.load();
}

bool ZQJSEngine::registerClass(const ZQMBString& name, JS::HandleObject constructor) {
    if (!roots || !context)
        return false;
    if (!constructor) {
        roots->classes.erase(name);
        return true;
    }
    auto root = std::make_unique<JS::PersistentRootedObject>(context, constructor);
    roots->classes[name] = std::move(root);
    return true;
}

bool ZQJSEngine::setPrototype(const ZQMBString& name, JS::HandleObject prototype) {
    if (!roots || !context || !prototype)
        return false;
    roots->prototypes[name] = std::make_unique<JS::PersistentRootedObject>(context, prototype);
    return true;
}

JSObject* ZQJSEngine::findPrototype(const ZQMBString& name) const {
    if (!roots)
        return nullptr;
    auto found = roots->prototypes.find(name);
    return found == roots->prototypes.end() ? nullptr : found->second->get();
}

JSObject* ZQJSEngine::findClass(const ZQMBString& name) const {
    if (!roots)
        return nullptr;
    auto found = roots->classes.find(name);
    return found == roots->classes.end() ? nullptr : found->second->get();
}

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
    ZQString logged = printableText(text);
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

// --- Events.

bool ZQJSEngine::start() {
    if (!hasMainScript)
        return false;
    return postEvent(kAppEventRunMainScript, ZQRefObjectPtr(), ZQRefObjectPtr()) &&
           postEvent(kAppEventStart, ZQRefObjectPtr(), ZQRefObjectPtr());
}

bool ZQJSEngine::postEvent(int type, const ZQRefObjectPtr& arg1, const ZQRefObjectPtr& arg2) {
    ZQAppEvent event{uint32_t(type), arg1, arg2};
    if (!hasMainScript) {
        if (event.type == kAppEventConnect)
            acceptConnect(event);
        else if (event.type == kAppEventClientCall)
            answerClientId(event);
        return false;
    }
    // Answers go out after the lock is left: sending takes the client's lock.
    std::deque<ZQAppEvent> refused;
    {
        ZQLockGuard guard(lock);
        if (closing || halted) {
            refused.push_back(std::move(event));
        } else if (event.type == kAppEventCollect && (pumpScheduled || queuedEvents != 0)) {
            // A collection request only goes into an idle engine.
            return true;
        } else {
            if (event.type == kAppEventShutdown)
                closing = true;
            eventQueue.push_back(std::move(event));
            queueLength.store(++queuedEvents);
            if (!pumpScheduled) {
                pumpScheduled = true;
                submitPump(refused);
            }
        }
    }
    rejectConnects(refused);
    return true;
}

// Called with the lock held. A refused submit would leave the queue with nobody to run it: its events go
// to refused, whose connects the caller answers once it has left the lock, and the engine stays ready for
// the next post.
bool ZQJSEngine::submitPump(std::deque<ZQAppEvent>& refused) {
    if (pool && pool->submit(std::make_unique<Pump>(this)))
        return true;
    pumpScheduled = false;
    for (ZQAppEvent& event : eventQueue)
        refused.push_back(std::move(event));
    eventQueue.clear();
    queuedEvents = 0;
    queueLength.store(0);
    return false;
}

void ZQJSEngine::rejectConnects(std::deque<ZQAppEvent>& events) {
    for (ZQAppEvent& event : events)
        if (event.type == kAppEventConnect)
            rejectConnect(event);
    events.clear();
}

void ZQJSEngine::pumpEvents() {
    // The host's bound holds for the whole turn; a turn that yields lets the engines waiting for room in.
    struct TurnSlot {
        explicit TurnSlot(std::shared_ptr<ZQScriptTurnGate> g) : gate(std::move(g)) {
            if (gate)
                gate->enter();
        }
        ~TurnSlot() {
            if (gate)
                gate->leave();
        }
        std::shared_ptr<ZQScriptTurnGate> gate;
    } slot(turnGate);
    int count = 0;
    bool yield = false;
    for (;;) {
        ZQAppEvent event;
        {
            ZQLockGuard guard(lock);
            if (halted || !pumpScheduled || queuedEvents == 0)
                break;
            event = std::move(eventQueue.front());
            eventQueue.pop_front();
            queueLength.store(--queuedEvents);
        }
        uint32_t noted = currentTickMs();
        if (!dispatchEvent(event)) {
            // A halted engine answers what is still queued: connects are rejected, the rest dropped.
            std::deque<ZQAppEvent> left;
            {
                ZQLockGuard guard(lock);
                left.swap(eventQueue);
                queuedEvents = 0;
                queueLength.store(0);
            }
            rejectConnects(left);
            break;
        }
        uint32_t elapsed = (currentTickMs() - noted) & 0x7FFFFFFFu;
        {
            ZQLockGuard guard(lock);
            totalProcessTime.fetch_add(elapsed);
            timeHighWaterMark.store(std::max(timeHighWaterMark.load(), elapsed));
            totalProcessed.fetch_add(1);
            queueHighWaterMark.store(std::max(queueHighWaterMark.load(), queuedEvents));
        }
        if (++count > 100) {
            if (pool && pool->waitingSubmitters() == 0) {
                yield = true;
                break;
            }
            count = 0;
        }
    }
    std::deque<ZQAppEvent> refused;
    {
        ZQLockGuard guard(lock);
        if ((yield || queuedEvents != 0) && !halted)
            submitPump(refused);
        else
            pumpScheduled = false;
    }
    rejectConnects(refused);
}

bool ZQJSEngine::dispatchEvent(ZQAppEvent& event) {
    bool haltedNow;
    {
        ZQLockGuard guard(lock);
        haltedNow = halted;
    }
    if (haltedNow && event.type != kAppEventShutdown) {
        if (event.type == kAppEventConnect)
            rejectConnect(event);
        return true;
    }
    JSContext* cx = context;
    ZQClient* client = carriesClient(event.type) ? dynamic_cast<ZQClient*>(event.arg1.get()) : nullptr;
    if (cx && roots) {
        try {
            JS::RootedObject global(cx, roots->global);
            JSAutoRealm realm(cx, global);
            if (!isHalted())
                applyLowMemoryRule(cx);
            handleEvent(cx, event);
        } catch (const ZQBreakConnection& e) {
            JS_ClearPendingException(cx);
            if (client)
                client->disconnect();
            reportMessage(ZQEventMessage(ZQSeverityError, ZQ_CAT_JAVASCRIPT, e.messageId(), logName()));
        } catch (const ZQJSOutOfMemory&) {
            JS_ClearPendingException(cx);
            ZQString adaptor, host, name;
            if (instance && instance->getApplication()) {
                adaptor = instance->getApplication()->getAdaptorName();
                host = instance->getApplication()->getHostName();
                name = instance->getFullName();
            }
            ZQLogger::instance()->report(
                ZQErrorMessage(ZQ_CAT_JAVASCRIPT, ZQ_MSG_JAVASCRIPT_OUT_OF_MEMORY, adaptor, host, name));
            teardownPending = true;
            scheduleUnload();
        } catch (...) {
            JS_ClearPendingException(cx);
            ZQString description;
            ZQMsgBuffer* message = carriesMessage(event.type) ? dynamic_cast<ZQMsgBuffer*>(event.arg2.get()) : nullptr;
            if (message) {
                ZQString dump;
                uint32_t n = std::min<uint32_t>(message->length(), 50);
                for (uint32_t i = 0; i < n && message->data(); ++i)
                    dump += ZQString().format(u"%02X ", unsigned(message->data()[i]));
                description.format(u"(type = %ld, id = %ld, size = %ld) : %S", long(int8_t(message->type())),
                                   long(message->streamId()), long(message->length()), dump);
            }
            ZQString adaptor, host, name;
            if (instance && instance->getApplication()) {
                adaptor = instance->getApplication()->getAdaptorName();
                host = instance->getApplication()->getHostName();
                name = instance->getFullName();
            }
            ZQString text;
            text.format(u"Adaptor: %S, VHost: %S, App: %S, Client: %ld, Event: %d, Msg: %S", adaptor, host, name,
                        long(client ? client->getId() : 0), int(event.type), description);
            ZQLogger::instance()->report(
                ZQErrorMessage(ZQ_CAT_JAVASCRIPT, ZQ_MSG_UNKNOWN_EXCEPTION_UNLOAD_INSTANCE, text));
            if (client) {
                client->disconnect();
            } else {
                teardownPending = true;
                scheduleUnload();
            }
        }
    } else if (event.type == kAppEventShutdown) {
        teardownPending = true;
    }
    // The context goes only once the realm above has been left.
    if (teardownPending) {
        teardownPending = false;
        teardown();
    }
    ZQLockGuard guard(lock);
    if (event.type == kAppEventShutdown) {
        shutdownDone = true;
        stopCondition.signal();
        return false;
    }
    return !halted;
}

void ZQJSEngine::handleEvent(JSContext* cx, ZQAppEvent& event) {
    JS::RootedObject application(cx, roots->application);
    JS::RootedValue result(cx);
    switch (event.type) {
    case kAppEventRunMainScript:
        runMainScript();
        break;
    case kAppEventStart:
        callFunctionByName(cx, application, "onAppStart", JS::HandleValueArray::empty(), &result);
        break;
    case kAppEventConnect:
        scriptApp->onConnect(cx, event);
        break;
    case kAppEventDisconnect:
        scriptApp->onDisconnect(cx, event);
        break;
    case kAppEventClientCall:
        scriptApp->onClientCall(cx, event);
        break;
    case kAppEventCollect:
        JS_GC(cx, JS::GCReason::API);
        break;
    case kAppEventInterval:
        if (auto* timer = dynamic_cast<ZQIntervalTimer*>(event.arg1.get()))
            fireInterval(timer);
        break;
    case kAppEventShutdown:
        if (shutdownStep(true))
            teardownPending = true;
        break;
    default:
        dispatchScriptClassEvent(this, cx, event);
        break;
    }
}

void ZQJSEngine::answerClientId(ZQAppEvent& event) {
    auto* client = dynamic_cast<ZQClient*>(event.arg1.get());
    auto* message = dynamic_cast<ZQMsgBuffer*>(event.arg2.get());
    if (!client || !message || message->type() != 20)
        return;
    ZQMsgPtr messagePtr(message);
    ZQAmfCommand command(messagePtr);
    const char* name = command.name.getString();
    if (!name || ZQMBString(name).equalsIgnoreCase("@getClientID") == false)
        return;
    if (command.transactionId.type() != ZQAmfValue::Number || command.transactionId.number() == 0)
        return;
    ZQAmfCommand reply;
    reply.setResult();
    reply.setTransactionId(command.transactionId);
    ZQAmfValue id;
    id.setNumber(double(client->getId()));
    reply.addArg(id);
    ZQMsgPtr out = reply.toMessage();
    if (out)
        client->sendMessage(out, int32_t(message->streamId()), int64_t(message->timestamp()), 0);
}

void ZQJSEngine::acceptConnect(ZQAppEvent& event) {
    auto* client = dynamic_cast<ZQClient*>(event.arg1.get());
    auto* message = dynamic_cast<ZQMsgBuffer*>(event.arg2.get());
    if (instance && client && message)
        instance->acceptConnection(ZQClientPtr(client), ZQMsgPtr(message));
}

void ZQJSEngine::rejectConnect(ZQAppEvent& event) {
    auto* client = dynamic_cast<ZQClient*>(event.arg1.get());
    auto* message = dynamic_cast<ZQMsgBuffer*>(event.arg2.get());
    if (client && message)
        ZQAppInstance::rejectConnection(ZQClientPtr(client), ZQMsgPtr(message), ZQAmfValue());
}

void ZQJSEngine::applyLowMemoryRule(JSContext* cx) {
    uint32_t maximum = JS_GetGCParameter(cx, JSGC_MAX_BYTES);
    uint32_t margin = uint32_t(settings.lowMemoryMargin);
    if (uint64_t(JS_GetGCParameter(cx, JSGC_BYTES)) + margin <= maximum)
        return;
    JS_GC(cx, JS::GCReason::API);
    if (uint64_t(JS_GetGCParameter(cx, JSGC_BYTES)) + margin <= maximum)
        return;
    ZQMBString text = ZQMessageCatalog::instance()->text(ZQ_MSG_JAVASCRIPT_LOW_MEMORY).toUtf8();
    sendStatus("warning", "Application.Resource.LowMemory", text.c_str());
}

// --- Interval timers.

void ZQIntervalTimer::run() {
    ZQLockGuard guard(lock);
    if (!cleared && engine)
        engine->postEvent(kAppEventInterval, ZQRefObjectPtr(this), ZQRefObjectPtr());
}

void ZQIntervalTimer::markCleared() {
    ZQLockGuard guard(lock);
    cleared = true;
    engine = nullptr;
}

bool ZQIntervalTimer::isCleared() {
    ZQLockGuard guard(lock);
    return cleared;
}

int64_t ZQJSEngine::setInterval(JSContext* cx, const JS::CallArgs& args) {
    if (!instance)
        return -1;
    unsigned at = 1;
    ZQMBString method;
    if (args[1].isString() && args.length() > 2) {
        toNarrowText(cx, args[1].toString(), method);
        at = 2;
    }
    double interval = 0;
    if (args[at].isInt32())
        interval = args[at].toInt32();
    else if (!JS::ToNumber(cx, args[at], &interval))
        return -1;
    // Truncated toward zero; NaN and anything below a millisecond give no timer.
    if (!(interval >= 1))
        return -1;
    interval = std::min(std::trunc(interval), 2147483647.0);
    JS::RootedObject target(cx, &args[0].toObject());
    if (!method.isEmpty()) {
        JS::RootedValue property(cx);
        if (!JS_GetProperty(cx, target, method.c_str(), &property) || !property.isObject()) {
            JS_ClearPendingException(cx);
            return -1;
        }
    }
    ZQRefPtr<ZQIntervalTimer> timer(new ZQIntervalTimer(this));
    timer->target = std::make_unique<JS::PersistentRootedValue>(cx, args[0]);
    timer->methodName = method;
    timer->arguments = std::make_unique<JS::PersistentRootedVector<JS::Value>>(cx);
    for (unsigned i = at + 1; i < args.length(); ++i)
        if (!timer->arguments->append(args[i]))
            return -1;
    int64_t id = instance->scheduleTask(interval, true, ZQTimerTaskPtr(timer.get()));
    if (id == -1) {
        timer->markCleared();
        timer->target.reset();
        timer->arguments.reset();
        return -1;
    }
    timer->id = id;
    intervals[id] = timer;
    return id;
}

void ZQJSEngine::clearInterval(int64_t id) {
    if (instance)
        instance->cancelTask(id);
    auto found = intervals.find(id);
    if (found == intervals.end())
        return;
    ZQRefPtr<ZQIntervalTimer> timer = found->second;
    intervals.erase(found);
    timer->markCleared();
    timer->target.reset();
    timer->arguments.reset();
}

void ZQJSEngine::clearIntervals() {
    while (!intervals.empty())
        clearInterval(intervals.begin()->first);
}

void ZQJSEngine::fireInterval(ZQIntervalTimer* timer) {
    JSContext* cx = context;
    if (!cx || timer->isCleared() || !timer->target)
        return;
    JS::RootedValue function(cx);
    JS::RootedObject self(cx);
    if (timer->methodName.isEmpty()) {
        function = *timer->target;
        self = roots->server;
    } else {
        self = &timer->target->toObject();
        if (!JS_GetProperty(cx, self, timer->methodName.c_str(), &function) || function.isUndefined()) {
            JS_ClearPendingException(cx);
            reportMessage(ZQEventMessage(ZQSeverityError, ZQ_CAT_JAVASCRIPT, ZQ_MSG_METHOD_NOT_FOUND,
                                         ZQString(timer->methodName.c_str())));
            return;
        }
    }
    JS::RootedValueVector arguments(cx);
    if (!arguments.appendAll(*timer->arguments))
        return;
    JS::RootedValue result(cx);
    if (timedCall(cx, self, function, arguments, &result))
        return;
    ZQString name(timer->methodName.c_str());
    if (timer->methodName.isEmpty()) {
        JS::RootedString text(cx, JS::ToString(cx, function));
        JS_ClearPendingException(cx);
        if (text)
            name = toWideString(cx, text);
    }
    reportMessage(ZQEventMessage(ZQSeverityError, ZQ_CAT_JAVASCRIPT, ZQ_MSG_FAILED_EXECUTE_METHOD, name));
}

// --- Stopping.

bool ZQJSEngine::shutdownStep(bool shutdown) {
    JSContext* cx = context;
    if (isHalted() || !cx || !roots)
        return shutdown;
    bool consent = false;
    try {
        JS::RootedObject application(cx, roots->application);
        JS::RootedObject info(cx,
                              newStatusObject(cx, "status", shutdown ? "Application.Shutdown" : "Application.GC", ""));
        JS::RootedValue handler(cx);
        if (!info || !JS_GetProperty(cx, application, "onAppStop", &handler)) {
            JS_ClearPendingException(cx);
        } else if (!handler.isObject()) {
            // The built-in handler consents.
            consent = true;
        } else {
            // Whatever ran before used up its grace; onAppStop of a forced stop gets one of its own.
            ZQScriptWatchdog* record = ZQScriptRuntime::watchdogOf(cx);
            if (shutdown && record)
                record->markStop(currentTickMs());
            JS::RootedValueArray<1> args(cx);
            args[0].setObject(*info);
            JS::RootedValue result(cx);
            consent = timedCall(cx, application, handler, args, &result) && result.isBoolean() && result.toBoolean();
        }
    } catch (...) {
        JS_ClearPendingException(cx);
        consent = false;
    }
    return shutdown || consent;
}

void ZQJSEngine::teardown() {
    std::deque<ZQAppEvent> dropped;
    bool collect;
    {
        ZQLockGuard guard(lock);
        dropped.swap(eventQueue);
        queuedEvents = 0;
        queueLength.store(0);
        collect = !halted && scriptRan;
    }
    // Connects posted while onAppStop ran are answered, not left waiting.
    for (ZQAppEvent& event : dropped)
        if (event.type == kAppEventConnect)
            rejectConnect(event);
    clearIntervals();
    if (context) {
        if (collect && roots) {
            JS::RootedObject global(context, roots->global);
            JSAutoRealm realm(context, global);
            JS_GC(context, JS::GCReason::API);
        }
        destroyContext();
    }
    ZQLockGuard guard(lock);
    pumpScheduled = false;
    scriptRan = false;
    halted = true;
    closing = true;
}

void ZQJSEngine::scheduleUnload() {
    ZQServer* server = ZQServer::instance();
    if (!instance || !server)
        return;
    instance->addRef();
    if (server->schedule(&unloadInstanceJob, reinterpret_cast<uintptr_t>(instance), 0, 0) == kZQJobRefused)
        instance->release();
}

bool ZQJSEngine::stop(bool shutdown) {
    if (!shutdown) {
        {
            ZQLockGuard guard(lock);
            if (!scriptRan || halted)
                return true;
            if (queuedEvents != 0 || pumpScheduled)
                return false;
            // Holds off pumps while onAppStop runs: events posted meanwhile wait in the queue.
            pumpScheduled = true;
        }
        auto collectStep = [this] {
            bool tear = false;
            {
                JS::RootedObject global(context, roots->global);
                JSAutoRealm realm(context, global);
                tear = shutdownStep(false);
            }
            if (tear)
                teardown();
        };
        if (onScriptThread()) {
            collectStep();
        } else {
            std::promise<void> done;
            if (pool->submit(std::make_unique<FunctionItem>([&] {
                    collectStep();
                    done.set_value();
                })))
                done.get_future().wait();
        }
        std::deque<ZQAppEvent> refused;
        {
            ZQLockGuard guard(lock);
            if (halted)
                return true;
            if (queuedEvents != 0)
                submitPump(refused);
            else
                pumpScheduled = false;
        }
        rejectConnects(refused);
        return false;
    }

    ZQLockGuard guard(lock);
    // A second shutdown would wait for an event that a closing engine drops.
    if (stopRequested)
        return true;
    stopRequested = true;
    if (halted || !scriptRan || onScriptThread())
        return true;
    postEvent(kAppEventShutdown, ZQRefObjectPtr(), ZQRefObjectPtr());
    // The shutdown waits behind the events queued before it; whatever of them still runs once the grace
    // is over is ended, and onAppStop gets a grace of its own.
    interruptScript(false);
    while (!shutdownDone && !halted)
        stopCondition.wait(lock);
    return true;
}
