#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQXmlElement.h"

#include <cstdint>

// The limits of one virtual host (its ResourceLimits element) and the live counts compared against them.
// The object only stores and counts: whoever admits a connection, application, instance, stream or
// shared object makes the comparison and reports the refusal.
class ZQResourceLimits : public ZQRefObject {
public:
    explicit ZQResourceLimits(const ZQXmlElementPtr& element);
    ~ZQResourceLimits() override = default;

    int32_t getMaxConnections();
    void setMaxConnections(int32_t value);
    int32_t getConnectionCount();
    void addConnection();
    void removeConnections(int32_t n);

    int32_t getMaxApplications();
    void setMaxApplications(int32_t value);
    int32_t getApplicationCount();
    void addApplication();
    void removeApplications(int32_t n);

    int32_t getMaxAppInstances();
    void setMaxAppInstances(int32_t value);
    int32_t getAppInstanceCount();
    void addAppInstance();
    void removeAppInstances(int32_t n);

    int32_t getMaxStreams();
    void setMaxStreams(int32_t value);
    int32_t getStreamCount();
    void addStream();
    void removeStreams(int32_t n);

    int32_t getMaxSharedObjects();
    void setMaxSharedObjects(int32_t value);
    int32_t getSharedObjectCount();
    void addSharedObject();
    void removeSharedObjects(int32_t n);

    // The processor count the thread sizes are derived from; 0 asks the system. Tests fix it.
    static void setProcessorCountForTest(uint32_t count);

private:
    int32_t read(int32_t& field);
    void write(int32_t& field, int32_t value);

    ZQLock lock; // guards the ten limit and count fields below
    int32_t maxConnections = -1;
    int32_t connectionCount = 0;
    int32_t maxApplications = -1;
    int32_t applicationCount = 0;
    int32_t maxAppInstances = -1;
    int32_t appInstanceCount = 0;
    int32_t maxStreams = -1;
    int32_t streamCount = 0;
    int32_t maxSharedObjects = -1;
    int32_t sharedObjectCount = 0;

public:
    // Written only while the object is built; read without the lock.
    uint32_t maxBandwidth = 0xFFFFFFFFu;
    uint32_t maxBandwidthDuration = 0xFFFFFFFFu;
    uint32_t baseThreads = 2;
    uint32_t maxScriptThreads = 20;
    uint32_t maxAppWorkerThreads = 10;
    uint32_t threadIdleTime = 600000; // ms
    uint32_t appInstanceGC = 900000;  // ms
};

using ZQResourceLimitsPtr = ZQRefPtr<ZQResourceLimits>;

// A new object built from the element (which may be empty), held by the one returned reference.
ZQResourceLimitsPtr makeResourceLimits(const ZQXmlElementPtr& element);
