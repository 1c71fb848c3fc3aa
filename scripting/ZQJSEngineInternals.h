#pragma once

// What the files of ZQJSEngine share: the engine's rooted objects, its work items, and the helpers that
// more than one of its parts calls. Only the engine's own source files include this.

#include "foundation/ZQString.h"
#include "foundation/ZQThreadPool.h"
#include "foundation/ZQXmlElement.h"
#include "scripting/ZQJSEngine.h"

#include <js/ErrorReport.h>
#include <js/PropertySpec.h>
#include <jsapi.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zqjsengine {

extern const JSClass kGlobalClass;
extern const JSClass kApplicationClass;

// A key of the calling thread, never 0.
uint64_t threadKey();
// Reads a script file whole, one script character per byte, without a leading UTF-8 byte-order mark.
bool readScriptFile(const ZQString& path, std::u16string& out);

// The text of an error report: file, line, warning mark, message and source line.
std::string formatReport(const char* message, JSErrorReport* report);
// The engine's warning reporter.
void onWarning(JSContext* cx, JSErrorReport* report);

// The engine a native runs for; null outside one.
ZQJSEngine* engineOf(JSContext* cx);
// An enumerable string property from 8-bit text.
bool setStringProperty(JSContext* cx, JS::HandleObject object, const char* name, const std::string& value);
// A read-only, permanent string property.
bool defineConstantString(JSContext* cx, JS::HandleObject object, const char* name, const std::string& value);
// A status object as scripts receive it: {level, code, description, ...} with 8-bit texts.
JSObject* newStatusObject(JSContext* cx, const char* level, const char* code, const std::string& description);

// The constructor of Application: the one application object is the engine's.
bool refuseConstruction(JSContext*, unsigned, JS::Value*);

// The functions of the global object, of the application.server object and of the application object.
extern const JSFunctionSpec kGlobalFunctions[];
extern const JSFunctionSpec kServerFunctions[];
extern const JSFunctionSpec kApplicationFunctions[];

// Unloads the instance passed in (with a reference taken for the job), on a server worker.
void unloadInstanceJob(uintptr_t argument, uintptr_t);

class FunctionItem : public ZQWorkItem {
public:
    explicit FunctionItem(std::function<void()> work) : work(std::move(work)) {}
    void run() override { work(); }
    std::function<void()> work;
};

} // namespace zqjsengine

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
