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

namespace {

bool carriesClient(uint32_t type) {
    return type == kAppEventConnect || type == kAppEventClientCall || type == kAppEventOutboundConnected;
}

bool carriesMessage(uint32_t type) {
    return type == kAppEventConnect || type == kAppEventClientCall || type == kAppEventOutboundCommand ||
           type == kAppEventHttpReply || type == kAppEventStatus || type == kAppEventStreamStatus;
}

// Where a report about the engine's instance says it ran; empty names without an instance.
struct InstanceNames {
    ZQString adaptor, host, name;
};

InstanceNames namesOf(ZQAppInstance* instance) {
    InstanceNames names;
    if (instance && instance->getApplication()) {
        names.adaptor = instance->getApplication()->getAdaptorName();
        names.host = instance->getApplication()->getHostName();
        names.name = instance->getFullName();
    }
    return names;
}

} // namespace

using namespace zqjsengine;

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
    takeQueuedEventsLocked(refused);
    return false;
}

void ZQJSEngine::takeQueuedEventsLocked(std::deque<ZQAppEvent>& into) {
    for (ZQAppEvent& event : eventQueue)
        into.push_back(std::move(event));
    eventQueue.clear();
    queuedEvents = 0;
    queueLength.store(0);
}

// Called with the lock held, when a turn of the pump ends or a hold on it is let go: another turn is asked
// for while events wait (or more says so) and the engine runs; otherwise the pump goes idle.
void ZQJSEngine::resumePumpLocked(bool more, std::deque<ZQAppEvent>& refused) {
    if ((more || queuedEvents != 0) && !halted)
        submitPump(refused);
    else
        pumpScheduled = false;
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
                takeQueuedEventsLocked(left);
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
        resumePumpLocked(yield, refused);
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
            InstanceNames names = namesOf(instance);
            ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_JAVASCRIPT, ZQ_MSG_JAVASCRIPT_OUT_OF_MEMORY,
                                                        names.adaptor, names.host, names.name));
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
            InstanceNames names = namesOf(instance);
            ZQString text;
            text.format(u"Adaptor: %S, VHost: %S, App: %S, Client: %ld, Event: %d, Msg: %S", names.adaptor, names.host,
                        names.name, long(client ? client->getId() : 0), int(event.type), description);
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
