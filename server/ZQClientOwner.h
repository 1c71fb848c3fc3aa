#pragma once

#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "server/ZQResourceLimits.h"

#include <cstdint>

// What a client needs from the application instance that took it: whether it is the "admin"
// application's instance, the resource limits it counts connections against, the application's
// bandwidth caps and its full name. The application instance implements it.
class ZQClientOwner : public ZQRefObject {
public:
    virtual bool isAdminInstance() = 0;
    virtual ZQResourceLimitsPtr getResourceLimits() = 0;
    // The application's BandwidthCap values; 0 means no cap.
    virtual void getBandwidthCaps(int32_t& serverToClient, int32_t& clientToServer) = 0;
    // "application/instance".
    virtual ZQString getFullName() = 0;
};

using ZQClientOwnerPtr = ZQRefPtr<ZQClientOwner>;
