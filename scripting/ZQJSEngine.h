#pragma once

#include "foundation/ZQCondition.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLock.h"
#include "foundation/ZQMBString.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "foundation/ZQThreadPool.h"
#include "foundation/ZQTimerScheduler.h"
#include "foundation/ZQXmlElement.h"
#include "server/ZQInstanceServices.h"
#include "server/ZQResourceLimits.h"

#include <jsapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZQAppInstance;
struct ZQScriptWatchdog;
class ZQScriptApplication;

// Event types of the application event queue.
enum ZQAppEventType : uint32_t {
    kAppEventStart = 1,
    kAppEventDisconnect = 2,
    kAppEventOutboundClosed = 3,    // arg1 the connection's ZQClient, arg2 its ZQNetConnection
    kAppEventOutboundConnected = 4, // arg1 the connection's ZQClient (may be empty), arg2 its ZQNetConnection
    kAppEventConnect = 5,
    kAppEventClientCall = 6,
    kAppEventOutboundCommand = 7, // arg1 the ZQNetConnection, arg2 the command message
    kAppEventHttpReply = 8,       // arg1 the ZQNetConnection, arg2 the reply
    kAppEventRunMainScript = 9,
    kAppEventCollect = 10,
    kAppEventInterval = 11,
    kAppEventStatus = 12,        // arg1 the ZQNetConnection, arg2 a command whose fourth value is a status
    kAppEventStreamStatus = 13,  // arg1 the ZQLiveStream, arg2 an onStatus command message
    kAppEventSharedObjects = 15, // no arguments: script shared objects deliver their queued events
    kAppEventShutdown = 16,
    kAppEventHttpCallFailed = 17, // arg1 the failed ZQHttpRequest
};

// One queued application event with its own references to its arguments.
struct ZQAppEvent {
    uint32_t type = 0;
    ZQRefObjectPtr arg1;
    ZQRefObjectPtr arg2;
};

class ZQJSEngine;

// How many turns of script events may run at once in one virtual host: its MaxScriptThreads. Each engine
// has a thread of its own, so without this every instance of a host could run its script at the same time.
class ZQScriptTurnGate {
public:
    explicit ZQScriptTurnGate(uint32_t capacity);
    ZQScriptTurnGate(const ZQScriptTurnGate&) = delete;
    ZQScriptTurnGate& operator=(const ZQScriptTurnGate&) = delete;

    // The gate of the host whose limits these are, shared by every engine of that host; null without limits.
    static std::shared_ptr<ZQScriptTurnGate> forLimits(const ZQResourceLimitsPtr& limits);

    // Waits until fewer than the capacity run, then counts this turn.
    void enter();
    void leave();
    uint32_t capacity() const { return capacity_; }
    // The most turns seen running at once.
    uint32_t highWaterMark();

private:
    std::mutex mutex; // guards running and peak
    std::condition_variable room;
    uint32_t capacity_;
    uint32_t running = 0;
    uint32_t peak = 0;
    // Keeps the limits alive, so that their address, the key of the gate, is not reused by another host.
    ZQResourceLimitsPtr pinned;
};

// A timer of setInterval: on every firing it posts an event, and the engine's thread calls the target.
// The target and the arguments are rooted and released on the engine's thread only; the scheduler's
// thread may hold the last reference.
class ZQIntervalTimer : public ZQTimerTask {
public:
    explicit ZQIntervalTimer(ZQJSEngine* engine) : engine(engine) {}
    void run() override;
    // After this returns no firing reaches the engine any more.
    void markCleared();
    bool isCleared();

    std::unique_ptr<JS::PersistentRootedValue> target;
    ZQMBString methodName; // empty when the target is the function itself
    std::unique_ptr<JS::PersistentRootedVector<JS::Value>> arguments;
    int64_t id = -1;

private:
    ZQLock lock; // guards engine and cleared against a firing on the scheduler's thread
    ZQJSEngine* engine;
    bool cleared = false;
};

// The script engine of one application instance: a context of its own with the global, `server` and
// `application` objects, the compiled main script and the queue of application events. A context is
// bound to the thread that made it, so every use of it runs on the engine's one worker: set-up, events,
// idle collection, shutdown and teardown.
class ZQJSEngine : public ZQScriptService {
public:
    // The figures of the JSEngine configuration element after their rules.
    struct Settings {
        int32_t runtimeSize = 1024 * 1024; // bytes
        int32_t lowMemoryMargin = 8192;    // bytes
        int32_t maxTimeOut = 0;            // seconds
        int32_t maxSpinCount = 1000;
        std::vector<ZQString> libraryPaths; // ScriptLibPath entries, trimmed, with '/'
        static Settings read(const ZQXmlElementPtr& config);
    };

    // Reads the configuration, finds and compiles the main script of the instance's application. Throws
    // ZQJSLoadError when the main script does not compile.
    ZQJSEngine(ZQAppInstance* instance, const ZQXmlElementPtr& config);
    // The same for an application folder and name given directly; instance may be null (no clients).
    ZQJSEngine(ZQAppInstance* instance, const ZQString& appFolder, const ZQString& appName,
               const ZQXmlElementPtr& config);
    ~ZQJSEngine() override;
    ZQJSEngine(const ZQJSEngine&) = delete;
    ZQJSEngine& operator=(const ZQJSEngine&) = delete;

    // The main script of an application folder: the first existing of main.asc, main.js, <app>.asc and
    // <app>.js, each tried in the scripts folder and then in the folder itself; empty when none exists.
    static ZQString findMainScript(const ZQString& appFolder, const ZQString& appName);

    // ZQScriptService.
    bool start() override;
    bool stop(bool shutdown) override;
    bool postEvent(int type, const ZQRefObjectPtr& arg1, const ZQRefObjectPtr& arg2) override;
    void getStats(ZQScriptStats& out) const override;

    bool runMainScript();
    // The global load(): finds the file in the library folders, compiles and runs it in scope. False when
    // the calling script must stop (its outermost call is being ended).
    bool load(JSContext* cx, JS::HandleObject scope, const ZQString& fileName);
    // Formats and logs a script error or warning, then passes it to application.onStatus once the main
    // script has run; before that an error throws ZQJSLoadError. Out-of-memory throws ZQJSOutOfMemory.
    static void reportError(JSContext* cx, const char* message, JSErrorReport* report);
    // Logs the text of a message id and, once the main script has run, tells application.onStatus.
    void reportMessage(const ZQEventMessage& message);
    void callOnStatus(JS::HandleObject info);
    void sendStatus(const char* level, const char* code, const char* description);

    // The work of the global setInterval and clearInterval; an id or -1.
    int64_t setInterval(JSContext* cx, const JS::CallArgs& args);
    void clearInterval(int64_t id);
    void fireInterval(ZQIntervalTimer* timer);

    // Constructors by class name for typed objects; a null constructor removes the name.
    bool registerClass(const ZQMBString& name, JS::HandleObject constructor);
    JSObject* findClass(const ZQMBString& name) const;
    // The prototypes of the native script classes, by class name, kept for objects made from native code.
    bool setPrototype(const ZQMBString& name, JS::HandleObject prototype);
    JSObject* findPrototype(const ZQMBString& name) const;
    // The wrapper behind `application`: clients, pending connects, client calls. Null without a context.
    ZQScriptApplication* getScriptApplication() const { return scriptApp.get(); }

    // Runs work on the engine's thread inside the global's realm and waits for it. Nothing when the
    // engine has no context. Exceptions of the work come out here.
    void runOnScriptThread(const std::function<void(JSContext*)>& work);

    JSContext* getContext() const { return context; }
    JSObject* getGlobal() const;
    JSObject* getApplicationObject() const;
    ZQAppInstance* getInstance() const { return instance; }
    const ZQString& getMainScriptPath() const { return mainScriptPath; }
    const std::vector<ZQString>& getLibraryFolders() const { return libraryFolders; }
    const Settings& getSettings() const { return settings; }
    // The name under which this engine's log lines go: the instance's URI, or "logs/application/<app>"
    // for an engine without instance.
    ZQString logName() const;
    bool hasScript() const { return hasMainScript; }
    // The gate that bounds the turns of this engine and its host's other engines; set before start.
    void setTurnGate(const std::shared_ptr<ZQScriptTurnGate>& gate) { turnGate = gate; }
    bool isHalted();
    bool hasRun();

private:
    struct Roots;
    class Pump;

    void setUp(const ZQString& appFolder, const ZQString& appName);
    void createContext(std::u16string& source);
    void destroyContext();
    void pumpEvents();
    bool dispatchEvent(ZQAppEvent& event);
    void handleEvent(JSContext* cx, ZQAppEvent& event);
    void answerClientId(ZQAppEvent& event);
    void applyLowMemoryRule(JSContext* cx);
    bool shutdownStep(bool shutdown);
    void teardown();
    void clearIntervals();
    void rejectConnect(ZQAppEvent& event);
    void acceptConnect(ZQAppEvent& event);
    void scheduleUnload();
    bool submitPump(std::deque<ZQAppEvent>& refused);
    // With the lock held: moves every queued event into into and empties the queue.
    void takeQueuedEventsLocked(std::deque<ZQAppEvent>& into);
    void resumePumpLocked(bool more, std::deque<ZQAppEvent>& refused);
    void rejectConnects(std::deque<ZQAppEvent>& events);
    bool onScriptThread() const;
    // Called with the lock held: ends the script running on the engine's thread, at once or once the
    // grace of a forced stop is over, so that no loop in a script holds a stop up for ever.
    void interruptScript(bool atOnce);
    void logText(const ZQString& text, uint32_t level);

    JSContext* context = nullptr;
    std::unique_ptr<Roots> roots;                   // global, server, application, main script, registered classes
    std::unique_ptr<ZQScriptApplication> scriptApp; // script thread only; goes before the roots
    ZQString mainScriptPath;
    ZQString logKey;
    ZQAppInstance* instance;
    std::vector<ZQString> libraryFolders;
    Settings settings;
    ZQXmlElementPtr config;
    bool hasMainScript = false; // a main script was compiled: the engine runs events
    std::unique_ptr<ZQThreadPool> pool;
    std::shared_ptr<ZQScriptTurnGate> turnGate; // null: turns are not bounded
    std::atomic<uint64_t> scriptThread{0};
    bool reportingStatus = false; // script thread only: onStatus of an error report is running

    ZQLock lock; // guards eventQueue, queuedEvents, the flags below, watchdog and the stop handshake
    std::deque<ZQAppEvent> eventQueue;
    uint32_t queuedEvents = 0;
    bool pumpScheduled = false;
    bool closing = false;
    bool halted = false;
    bool scriptRan = false;
    bool stopRequested = false;
    bool shutdownDone = false;
    bool teardownPending = false;                           // script thread only: tear down once the realm is left
    std::map<int64_t, ZQRefPtr<ZQIntervalTimer>> intervals; // script thread only
    ZQCondition stopCondition;
    ZQScriptWatchdog* watchdog = nullptr; // the context's record while the context stands
    // Statistics, read by administrators without the lock.
    std::atomic<uint64_t> totalProcessTime{0}; // ms
    std::atomic<uint32_t> timeHighWaterMark{0};
    std::atomic<uint32_t> totalProcessed{0};
    std::atomic<uint32_t> queueHighWaterMark{0};
    std::atomic<uint32_t> queueLength{0}; // queuedEvents as last set under the lock
};
