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

using namespace zqjsengine;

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
