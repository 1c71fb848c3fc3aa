#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQString.h"
#include "foundation/ZQTimerScheduler.h"
#include "foundation/ZQXmlElement.h"
#include "server/ZQClient.h"
#include "server/ZQResourceLimits.h"
#include "server/ZQRunningVirtualHost.h"
#include "server/ZQVirtualDirectoryMap.h"
#include "server/admin/ZQAdminCommandTable.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class ZQHostNameLookup;

// The rules that decide which clients a host admits. A reload builds a new set and swaps it in
// whole, so an access check running meanwhile sees either the old rules or the new ones.
struct ZQAccessRules {
    std::vector<ZQString> allowList; // lower-case entries of "Allow"
    std::vector<ZQString> denyList;  // lower-case entries of "Deny"
    ZQString order = u"AD";          // "AD" (Allow,Deny) or "DA" (Deny,Allow)
    ZQString dnsSuffix;              // "DNSSuffix"; empty when not configured
};

// One configured virtual host of an adaptor: its folder and Vhost.xml, the access rules, the
// virtual directories, the resource limits, a timer scheduler of its own and the running virtual
// host it makes and owns.
//
// The access rules compare names taken from the client's own connect fields (the page and server
// URLs it claims) and from reverse lookups of its address: they keep honest players to the sites
// they belong to, and are no authentication.
class ZQVirtualHostEntry {
public:
    // Loads folder/Vhost.xml and makes the running host through the installed factory (none
    // installed: the host never runs). A file that cannot be loaded is reported; isLoaded then
    // says false and the entry must not be used.
    ZQVirtualHostEntry(const ZQString& adaptorName, const ZQString& hostName, const ZQString& folder);
    virtual ~ZQVirtualHostEntry();
    ZQVirtualHostEntry(const ZQVirtualHostEntry&) = delete;
    ZQVirtualHostEntry& operator=(const ZQVirtualHostEntry&) = delete;

    static void setVirtualHostFactory(ZQVirtualHostFactory factory);
    // Handlers of the getConfig and setConfig commands that each host's table receives.
    static void setConfigCommandHandlers(ZQAdminHandler getConfig, ZQAdminHandler setConfig);

    bool isLoaded() const { return loaded; }

    // Reads Vhost.xml. False (reported, the previous configuration kept) when it cannot be loaded.
    bool loadConfig();
    bool reload();
    bool start();
    bool stop();
    // Stop, reload, start; a Vhost.xml that no longer loads fails the restart before the stop.
    bool restart();
    bool isRunning();
    void setRunning(bool value);

    bool checkAccess(ZQHostNameLookup* cache, const ZQClientPtr& client, const ZQString& qplUrl, const ZQString& zqUrl);
    bool isAllowed(const ZQString& name, bool localHost) const;
    bool matchesList(const ZQString& name, bool localHost, bool useDenyList) const;
    static ZQString hostOfUrl(const ZQString& url);

    ZQXmlElementPtr getConfigTree();
    // Both may throw ZQInvalidAdminPriv. Answers never carry a Password element, and no path or
    // value writes one.
    bool getConfigValue(const ZQClientPtr& client, const std::vector<ZQString>& path, ZQString& out);
    bool setConfigValue(const ZQClientPtr& client, const std::vector<ZQString>& path, const ZQString& value);
    static void onConfigChanged(void* entry);
    int collectIdleApplications();

    const ZQString& getName() const { return name; }
    const ZQString& getFolder() const { return folder; }
    ZQResourceLimitsPtr getLimits();
    ZQVirtualDirectoryMapPtr getDirectoryMap();
    std::shared_ptr<const ZQAccessRules> accessRules() const;
    // For tests and the parsers of other access lists.
    static std::vector<ZQString> parseList(const ZQXmlElementPtr& root, const char16_t* element) {
        return readList(root, element);
    }
    static ZQString parseOrder(const ZQXmlElementPtr& root) { return readOrder(root, ZQString()); }
    ZQRunningVirtualHost* runningHost() const { return virtualHost.get(); }
    ZQTimerScheduler& getScheduler() { return scheduler; }

private:
    static std::vector<ZQString> readList(const ZQXmlElementPtr& root, const char16_t* element);
    // An Order text that names neither form keeps the previous order ("AD" at first).
    static ZQString readOrder(const ZQXmlElementPtr& root, const ZQString& previous);
    void reportInvalidFile();

    std::unique_ptr<ZQRunningVirtualHost> virtualHost;
    // configLock guards configTree, limits and directoryMap, and serialises every read, change and
    // save of the tree (administration commands run concurrently). Taken after lock.
    mutable ZQLock configLock;
    ZQXmlElementPtr configTree;
    ZQString configPath;
    ZQResourceLimitsPtr limits;
    ZQTimerScheduler scheduler;
    ZQString name;
    ZQString folder;
    // Guards running and serialises restart; taken after the virtual-host list's lock and before the
    // running host's locks.
    ZQLock lock;
    uint8_t running = 1;
    ZQVirtualDirectoryMapPtr directoryMap;
    mutable std::mutex rulesMutex; // guards only the swap and copy of rules, never held while resolving
    std::shared_ptr<const ZQAccessRules> rules;
    bool loaded = false;
};
