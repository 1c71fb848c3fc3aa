#pragma once

#include "foundation/ZQLock.h"
#include "foundation/ZQString.h"
#include "net/ZQMsgBuffer.h"
#include "server/ZQClient.h"
#include "server/ZQVirtualHostEntry.h"

#include <cstdint>
#include <map>
#include <vector>

// The answers of routeConnection that are not a host index.
inline constexpr int32_t kZQRouteRefused = -1;
inline constexpr int32_t kZQRouteRestartFailed = -2;

class ZQHostNameLookup;

// What ZQVirtualHostList::forEach applies to every host of an adaptor.
class ZQVirtualHostVisitor {
public:
    virtual ~ZQVirtualHostVisitor() = default;
    virtual void visit(ZQVirtualHostEntry* entry) = 0;
};

class ZQVirtualHostList;

// Implemented by whatever holds an adaptor's host list, so that server-wide tasks can reach the
// hosts without knowing the adaptor's own types.
class ZQVirtualHostSource {
public:
    virtual ~ZQVirtualHostSource() = default;
    virtual ZQVirtualHostList* virtualHostList() = 0;
};

// The virtual hosts of one adaptor, one per subfolder with a Vhost.xml, "_defaultVHost_" first. A
// host is known by its index, which never changes: hosts are only appended. The list picks the host
// for each connect by host name or alias (case-insensitive; an unknown name picks the first host),
// applies its access rules and hands the client over.
class ZQVirtualHostList {
public:
    // A Vhost.xml that cannot be loaded while the list is built is reported and ends the process
    // (-1): the server cannot start with a broken host.
    ZQVirtualHostList(const ZQString& adaptorName, uint32_t adaptorNumber, const ZQString& adaptorFolder);
    virtual ~ZQVirtualHostList();
    ZQVirtualHostList(const ZQVirtualHostList&) = delete;
    ZQVirtualHostList& operator=(const ZQVirtualHostList&) = delete;

    // After the list is built a host whose Vhost.xml cannot be loaded is reported and refused (false).
    bool addVirtualHost(const ZQString& hostName, const ZQString& hostFolder);
    int32_t indexOf(const ZQString& hostName);
    bool isValidIndex(int32_t index);
    // Null for an index that is not valid. Entries live as long as the list.
    ZQVirtualHostEntry* getEntry(int32_t index);
    size_t size();
    bool startAll();
    bool stopAll();
    bool stopVirtualHost(const ZQString& hostName);
    // The host's index, kZQRouteRefused (refused, or no such running host) or kZQRouteRestartFailed (a
    // stopped host that a server administrator asked for could not be restarted).
    int32_t routeConnection(const ZQString& hostName, const ZQClientPtr& client, const ZQString& qplUrl,
                            const ZQString& zqUrl);
    // Throws ZQBreakConnection (0xc0000405) when the host does not run; the running host's refusals
    // pass through and leave the client waiting.
    bool connectClient(int32_t index, const ZQString& path, const ZQClientPtr& client, const ZQMsgPtr& message);
    void addWaitingClient(const ZQClientPtr& client);
    bool removeWaitingClient(const ZQClientPtr& client);
    size_t waitingCount();
    void forEach(ZQVirtualHostVisitor& visitor);

    // The lookup behind the access checks; null uses the server's host-name cache.
    void setHostNameLookup(ZQHostNameLookup* lookup) { hostLookup = lookup; }

private:
    struct IgnoreCase {
        bool operator()(const ZQString& a, const ZQString& b) const;
    };

    // Guards every field below; taken before an entry's lock.
    ZQLock lock;
    std::map<ZQClient*, ZQClientPtr> waitingClients;
    std::vector<ZQVirtualHostEntry*> entries; // owned
    std::map<ZQString, int32_t, IgnoreCase> hostIndex;
    ZQString adaptorName;
    uint32_t adaptorNumber;
    bool building = true;
    ZQHostNameLookup* hostLookup = nullptr;
};
