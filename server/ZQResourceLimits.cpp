#include "server/ZQResourceLimits.h"

#include <atomic>
#include <new>
#include <thread>

namespace {

std::atomic<uint32_t> g_processorOverride{0};

uint32_t processorCount() {
    uint32_t fixed = g_processorOverride.load();
    if (fixed != 0)
        return fixed;
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// The child's text as a signed 32-bit number; false when the child is missing or its text is empty.
bool readKey(const ZQXmlElementPtr& element, const char16_t* key, int32_t& out) {
    ZQXmlElementPtr child = element->findChild(ZQString(key));
    if (!child)
        return false;
    ZQString text = child->getText();
    text.trim();
    if (text.isEmpty())
        return false;
    out = int32_t(text.toLong());
    return true;
}

// Minutes to milliseconds; values whose milliseconds would not fit in 32 bits are clamped.
uint32_t minutesToMs(uint32_t minutes) {
    uint64_t ms = uint64_t(minutes) * 60000u;
    return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ms);
}

} // namespace

void ZQResourceLimits::setProcessorCountForTest(uint32_t count) {
    g_processorOverride = count;
}

ZQResourceLimits::ZQResourceLimits(const ZQXmlElementPtr& element) {
    if (!element)
        return;
    int32_t v = 0;
    if (readKey(element, u"MaxConnections", v))
        maxConnections = v < 0 ? -1 : v;
    if (readKey(element, u"MaxApplications", v))
        maxApplications = v < -1 ? -1 : v;
    if (readKey(element, u"MaxAppInstances", v))
        maxAppInstances = v < -1 ? -1 : v;
    if (readKey(element, u"MaxStreams", v))
        maxStreams = v < -1 ? -1 : v;
    if (readKey(element, u"MaxSharedObjects", v))
        maxSharedObjects = v < -1 ? -1 : v;
    if (readKey(element, u"MaxBandwidth", v))
        maxBandwidth = uint32_t(v);
    if (readKey(element, u"MaxBandwidthDuration", v))
        maxBandwidthDuration = uint32_t(v) < 300 ? 300 : uint32_t(v);
    uint32_t gcMinutes = 15;
    if (readKey(element, u"AppInstanceGC", v))
        gcMinutes = uint32_t(v);
    if (gcMinutes < 5)
        gcMinutes = 5;
    appInstanceGC = minutesToMs(gcMinutes);

    baseThreads = 2 * processorCount();
    if (baseThreads < 2)
        baseThreads = 2;
    uint32_t script = 20;
    if (readKey(element, u"MaxScriptThreads", v))
        script = uint32_t(v);
    maxScriptThreads = script > baseThreads ? script : 2 * baseThreads;
    uint32_t worker = 10;
    if (readKey(element, u"MaxAppWorkerThreads", v))
        worker = uint32_t(v);
    maxAppWorkerThreads = worker > baseThreads ? worker : 2 * baseThreads;
    uint32_t idleMinutes = 10;
    if (readKey(element, u"MaxThreadIdleTime", v))
        idleMinutes = uint32_t(v);
    if (idleMinutes > 10)
        idleMinutes = 10;
    threadIdleTime = idleMinutes * 60000u;
}

int32_t ZQResourceLimits::read(int32_t& field) {
    ZQLockGuard guard(lock);
    return field;
}

void ZQResourceLimits::write(int32_t& field, int32_t value) {
    ZQLockGuard guard(lock);
    field = value;
}

#define QL_LIMIT_ACCESSORS(Max, Count, Add, Remove, maxField, countField)                                              \
    int32_t ZQResourceLimits::get##Max() {                                                                             \
        return read(maxField);                                                                                         \
    }                                                                                                                  \
    void ZQResourceLimits::set##Max(int32_t value) {                                                                   \
        write(maxField, value);                                                                                        \
    }                                                                                                                  \
    int32_t ZQResourceLimits::get##Count() {                                                                           \
        return read(countField);                                                                                       \
    }                                                                                                                  \
    void ZQResourceLimits::Add() {                                                                                     \
        ZQLockGuard guard(lock);                                                                                       \
        countField += 1;                                                                                               \
    }                                                                                                                  \
    void ZQResourceLimits::Remove(int32_t n) {                                                                         \
        ZQLockGuard guard(lock);                                                                                       \
        countField -= n;                                                                                               \
    }

QL_LIMIT_ACCESSORS(MaxConnections, ConnectionCount, addConnection, removeConnections, maxConnections, connectionCount)
QL_LIMIT_ACCESSORS(MaxApplications, ApplicationCount, addApplication, removeApplications, maxApplications,
                   applicationCount)
QL_LIMIT_ACCESSORS(MaxAppInstances, AppInstanceCount, addAppInstance, removeAppInstances, maxAppInstances,
                   appInstanceCount)
QL_LIMIT_ACCESSORS(MaxStreams, StreamCount, addStream, removeStreams, maxStreams, streamCount)
QL_LIMIT_ACCESSORS(MaxSharedObjects, SharedObjectCount, addSharedObject, removeSharedObjects, maxSharedObjects,
                   sharedObjectCount)

#undef QL_LIMIT_ACCESSORS

ZQResourceLimitsPtr makeResourceLimits(const ZQXmlElementPtr& element) {
    ZQResourceLimits* limits = new (std::nothrow) ZQResourceLimits(element);
    return ZQResourceLimitsPtr(limits);
}
