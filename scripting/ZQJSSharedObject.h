#pragma once

#include "foundation/ZQMBString.h"
#include "net/ZQNetConnection.h"
#include "scripting/ZQScriptObject.h"
#include "sharedobjects/ZQSharedObjectHandle.h"
#include "sharedobjects/ZQSharedObjectListener.h"

#include <jsapi.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ZQJSEngine;
class ZQSharedObjManager;
struct ZQAppEvent;

// The wrapper behind a script's `SharedObject` object: the handle of the live shared object, the names
// of the handlers the script defined on the object, and the events that wait for the engine's thread.
// The live object reports changes on whatever thread made them (onChange); those only queue copies and
// post an event, and deliverEvents runs the handlers on the engine's thread. The script object owns the
// wrapper: its finalizer only hands it over, and the engine's thread deletes it outside the collector.
class ZQScriptSharedObject : public ZQScriptObject, public ZQSharedObjectListener {
public:
    static const JSClass kClass;

    ZQScriptSharedObject() = default;
    ~ZQScriptSharedObject() override;

    // Makes the `SharedObject` object and opens the shared object for it; false when either fails.
    // With a connection, the object is the copy of one that the server at its other end owns.
    bool open(ZQSharedObjManager* manager, const ZQMBString& name, bool persistent,
              const ZQNetConnectionPtr& connection = ZQNetConnectionPtr());
    ZQSharedObjectHandle* handle() const { return handle_.get(); }
    // Lets go of the handle: every method then behaves as without a shared object.
    void close();

    void onChange(const ZQSharedObjectSyncList& changes) override;
    ZQNetConnection* netConnection() override { return connection_.get(); }
    void deliverEvents();

    void markHandler(const std::string& name, bool on);
    bool isHandler(const std::string& name);

    // The shared-object manager of the engine's instance, or the one a test set.
    static ZQSharedObjManager* managerOf(ZQJSEngine* engine);
    static void setManagerForEngine(ZQJSEngine* engine, ZQSharedObjManager* manager);
    static void deleteFinalized(ZQJSEngine* engine);

    static bool initClass(ZQJSEngine* engine, JSContext* cx, JS::HandleObject global);
    static bool handleEvent(ZQJSEngine* engine, JSContext* cx, ZQAppEvent& event);
    static void teardown(ZQJSEngine* engine, JSContext* cx);
    static void finalize(JS::GCContext* gcx, JSObject* object);
    static void traceObject(JSTracer* tracer, JSObject* object);

private:
    struct Event {
        uint8_t kind;
        std::vector<uint8_t> bytes;
    };

    ZQNetConnectionPtr connection_;
    std::unique_ptr<ZQSharedObjectHandle> handle_;
    std::mutex lock_; // guards handlers_ and queue_
    std::set<std::string> handlers_;
    std::vector<Event> queue_;
};
