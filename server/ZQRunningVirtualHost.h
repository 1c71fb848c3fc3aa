#pragma once

#include "foundation/ZQString.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQMsgBuffer.h"
#include "server/ZQClient.h"
#include "server/ZQResourceLimits.h"
#include "server/ZQVirtualDirectoryMap.h"

#include <functional>
#include <memory>
#include <vector>

class ZQAdminCommandTable;
class ZQTimerScheduler;

// What a configured virtual host needs from its running side (its applications, worker pool and
// administration table). The running virtual host implements it; a configured host without one
// admits nobody.
class ZQRunningVirtualHost {
public:
    virtual ~ZQRunningVirtualHost() = default;

    // Both have logged their reason when they return false.
    virtual bool start() = 0;
    virtual bool stop() = 0;
    // Hands over what a reload of Vhost.xml replaced.
    virtual bool configure(const ZQResourceLimitsPtr& limits, const ZQXmlElementPtr& configTree, const ZQString& folder,
                           const ZQVirtualDirectoryMapPtr& directoryMap) = 0;
    // Gets or loads the application and instance and registers the client; refusals are thrown
    // (ZQResourceLimitExceeded, ZQAppLoadFailed, ZQRejectConnection).
    virtual bool connect(const ZQString& path, const ZQClientPtr& client, const ZQMsgPtr& message) = 0;
    // Unloads the applications and instances that have been idle too long; returns how many went.
    virtual int collectIdleApplications() = 0;
    // The "Application:<name>/..." configuration paths. May throw ZQInvalidAdminPriv.
    virtual bool getAppConfigValue(const ZQClientPtr& client, const std::vector<ZQString>& path, ZQString& out) = 0;
    virtual bool setAppConfigValue(const ZQClientPtr& client, const std::vector<ZQString>& path,
                                   const ZQString& value) = 0;
    // The host's administration command table; null when it has none.
    virtual ZQAdminCommandTable* adminCommands() = 0;
};

// What a running virtual host is made from: the configured host's names, folder and the shared
// objects it keeps its own references to (the scheduler stays owned by the configured host).
struct ZQVirtualHostSetup {
    ZQString adaptorName;
    ZQString hostName;
    ZQString folder;
    ZQResourceLimitsPtr limits;
    ZQTimerScheduler* scheduler = nullptr;
    ZQXmlElementPtr configTree;
    ZQVirtualDirectoryMapPtr directoryMap;
};

// Makes the running side of a configured host; installed by the module that owns running hosts.
// Returns null when the host cannot run (the maker has reported why).
using ZQVirtualHostFactory = std::function<std::unique_ptr<ZQRunningVirtualHost>(const ZQVirtualHostSetup& setup)>;
