#pragma once

#include "foundation/ZQString.h"
#include "server/ZQAppInstance.h"
#include "server/ZQApplication.h"
#include "server/ZQClient.h"
#include "server/admin/ZQAdminCommandTable.h"
#include "server/admin/ZQAdminServerCommands.h"

#include <cstddef>
#include <vector>

class ZQVirtualHost;
class ZQVirtualHostEntry;

// What the application and statistics commands need from a running virtual host.
class ZQAdminAppHost {
public:
    virtual ~ZQAdminAppHost() = default;
    // The application directories in their configured order.
    virtual std::vector<ZQString> appsDirs() = 0;
    // The existing folder of the application; false when there is none (or the name cannot be a folder).
    virtual bool findAppFolder(const ZQString& name, ZQString& folder) = 0;
    virtual bool unloadApp(const ZQString& path, bool force) = 0;
    virtual bool reloadApp(const ZQString& path) = 0;
    virtual bool setAppState(const ZQString& path, bool offline) = 0;
    // The loaded applications in load order.
    virtual std::vector<ZQApplicationPtr> applications() = 0;
    virtual ZQApplicationPtr findApplication(const ZQString& path) = 0;
    virtual ZQAppInstancePtr findInstance(const ZQString& fullName) = 0;
};

// Where getConfig and setConfig read and write. serverScope: the path starts at Server.xml (with the
// Adaptor:<name> and VirtualHost:<name> hand-overs); otherwise at the host of the command table. May
// throw ZQInvalidAdminPriv.
class ZQAdminConfigResolver {
public:
    virtual ~ZQAdminConfigResolver() = default;
    virtual bool getConfigValue(const ZQClientPtr& client, bool serverScope, const std::vector<ZQString>& steps,
                                ZQString& out) = 0;
    virtual bool setConfigValue(const ZQClientPtr& client, bool serverScope, const std::vector<ZQString>& steps,
                                const ZQString& value) = 0;
};

// The two configuration commands with a ZQAdminConfigResolver as owner, and with a ZQVirtualHostEntry as
// owner (what the entries register).
const ZQAdminCommandSpec* configAdminCommands(size_t& count);
ZQAdminHandler entryGetConfigHandler();
ZQAdminHandler entrySetConfigHandler();
// Installs the entry handlers with ZQVirtualHostEntry::setConfigCommandHandlers.
void installConfigAdminCommands();

// The running host's commands with a ZQAdminAppHost as owner, in their registration order.
const ZQAdminCommandSpec* hostAdminCommands(size_t& count);

// The host's commands, owner the host, in their registration order.
void registerHostAdminCommands(ZQAdminCommandTable& table, ZQVirtualHost* host);
// The same with any host implementation as owner (tests, hosts of another kind).
void registerHostAdminCommands(ZQAdminCommandTable& table, ZQAdminAppHost* host);

// A configuration key split into its steps: every run of characters other than '/' is one step.
std::vector<ZQString> splitConfigKey(const ZQString& key);

// The adapter of a running virtual host.
class ZQVirtualHostAppHost : public ZQAdminAppHost {
public:
    explicit ZQVirtualHostAppHost(ZQVirtualHost& host) : host(host) {}
    std::vector<ZQString> appsDirs() override;
    bool findAppFolder(const ZQString& name, ZQString& folder) override;
    bool unloadApp(const ZQString& path, bool force) override;
    bool reloadApp(const ZQString& path) override;
    bool setAppState(const ZQString& path, bool offline) override;
    std::vector<ZQApplicationPtr> applications() override;
    ZQApplicationPtr findApplication(const ZQString& path) override;
    ZQAppInstancePtr findInstance(const ZQString& fullName) override;

private:
    ZQVirtualHost& host;
};
