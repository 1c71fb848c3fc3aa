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

void unloadInstanceJob(uintptr_t argument, uintptr_t) {
    auto* instance = reinterpret_cast<ZQAppInstance*>(argument);
    if (ZQApplication* application = instance->getApplication())
        application->unloadInstance(ZQAppInstancePtr(instance), true);
    instance->release();
}

} // namespace zqjsengine

using namespace zqjsengine;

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
            resumePumpLocked(false, refused);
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
