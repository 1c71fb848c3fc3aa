#pragma once

#include "foundation/ZQString.h"
#include "net/ZQMsgBuffer.h"
#include "net/ZQNetConnection.h"
#include "scripting/ZQScriptObject.h"
#include "streams/ZQLiveStream.h"
#include "streams/ZQStreamManager.h"

#include <jsapi.h>

#include <cstdint>

class ZQJSEngine;
class ZQScriptNetConnection;
struct ZQAppEvent;

// The wrapper behind a script's `Stream` object: a live stream that the script publishes itself, fed by
// a server-side NetStream that plays recordings or other live streams into it. The script object owns
// the wrapper; its finalizer only hands it over, and the engine's thread deletes it outside the
// collector (deleting takes the stream manager's locks). Engine thread only.
class ZQScriptStream : public ZQScriptObject {
public:
    static const JSClass kClass;

    ZQScriptStream(const ZQStreamManagerPtr& manager, const ZQLiveStreamPtr& live);
    ~ZQScriptStream() override;

    // Makes the `Stream` object from the class's prototype.
    bool init() override;

    ZQLiveStream* liveStream() const { return live.get(); }
    int32_t serverStreamId() const { return streamId; }
    int32_t bufferTimeMs() const { return bufferTime; }

    // connection: the outbound connection of a NetConnection object to play through, or empty.
    bool play(const ZQString& name, int32_t start, int32_t length, bool reset, bool zeroTimestamps,
              const ZQNetConnectionPtr& connection = ZQNetConnectionPtr());
    bool stop();
    bool record(const JS::CallArgs& args);
    bool send(JSContext* cx, const JS::CallArgs& args);
    bool clear();
    bool setBufferTime(int32_t ms);
    // A status command for the stream: an "onStatus" whose information object goes to the object's
    // onStatus method.
    void onStatus(const ZQMsgPtr& message);
    // The same for the script stream of live, when it is one of the engine's; a status that does not read
    // reaches nobody. With over given, only a stream playing through that connection takes it.
    static void deliverStatus(ZQJSEngine* engine, ZQLiveStream* live, const ZQMsgPtr& message,
                              const ZQNetConnection* over = nullptr);

    // The stream manager that the engine's scripts publish into: the instance's, or the one a test set.
    static ZQStreamManagerPtr managerOf(ZQJSEngine* engine);
    // Sets (or with null clears) the manager for an engine without an instance.
    static void setManagerForEngine(ZQJSEngine* engine, const ZQStreamManagerPtr& manager);
    // Deletes the wrappers whose script objects were finalized since the last call.
    static void deleteFinalized(ZQJSEngine* engine);

    static bool initClass(ZQJSEngine* engine, JSContext* cx, JS::HandleObject global);
    static bool handleEvent(ZQJSEngine* engine, JSContext* cx, ZQAppEvent& event);
    static void teardown(ZQJSEngine* engine, JSContext* cx);
    static void finalize(JS::GCContext* gcx, JSObject* object);
    static void traceObject(JSTracer* tracer, JSObject* object);

private:
    // Makes the server NetStream when there is none; false when the manager refuses.
    bool ensureServerStream();
    void sendStatusObject(const char* level, const char* code);

    ZQStreamManagerPtr manager;
    ZQLiveStreamPtr live;
    JS::Heap<JSString*> name;
    int32_t streamId = 0;
    int32_t bufferTime = 0;
    ZQNetConnectionPtr playingOver; // the connection of the last play, empty for a local one
};
