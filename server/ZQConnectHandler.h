#pragma once

#include "foundation/ZQString.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQMsgBuffer.h"
#include "server/ZQClient.h"
#include "server/admin/ZQAdminCommandTable.h"

#include <cstdint>
#include <functional>
#include <vector>

class ZQEventMessage;

// What the connect handling needs from an adaptor and its list of virtual hosts.
class ZQConnectRoutes {
public:
    virtual ~ZQConnectRoutes() = default;
    virtual ZQString adaptorName() = 0;
    // The addresses the adaptor listens on; an empty text stands for every address.
    virtual std::vector<ZQString> listenerAddresses() = 0;
    // The host's index; kZQRouteRefused refused or not running; kZQRouteRestartFailed a stopped host that
    // could not be restarted.
    virtual int32_t routeConnection(const ZQString& hostName, const ZQClientPtr& client, const ZQString& qplUrl,
                                    const ZQString& zqUrl) = 0;
    // Hands the client to the running host at index; its refusals are thrown.
    virtual bool connectClient(int32_t index, const ZQString& path, const ZQClientPtr& client,
                               const ZQMsgPtr& message) = 0;
    virtual bool isValidIndex(int32_t index) = 0;
    // The name of the host at index (the folder's name, not an alias); empty when there is none.
    virtual ZQString hostNameAt(int32_t index) = 0;
    // The administration table of the host at index while it runs; null otherwise.
    virtual ZQAdminCommandTable* runningAdminTable(int32_t index) = 0;
    // Has the running host at index unload the instance named path, later, on the server's pool.
    virtual void postInstanceUnload(int32_t index, const ZQString& path) = 0;
};

// Checks an administration link's user name and password against the server's administrators of
// the adaptor and virtual host; the administrator's level (1 server, 2 virtual host) or 0.
using ZQAdminVerifier = std::function<int32_t(const ZQString& adaptorName, const ZQString& hostName,
                                              const ZQString& userName, const ZQString& password)>;

// Routes every message an adaptor decodes: a client of a normal instance straight to it, the first
// connect into a virtual host, an administration link's messages to its host's command table.
class ZQConnectHandler {
public:
    explicit ZQConnectHandler(ZQConnectRoutes& routes) : routes(routes) {}

    // Without a verifier every administration link is refused.
    static void setAdminVerifier(ZQAdminVerifier verifier);
    // Installs the check against the administrators of the running server's Server.xml.
    static void useServerAdministrators();
    // The level of the administrator in a Server.xml tree: 1 for a match under Admin/Server/UserList,
    // 2 under Admin/Adaptor:<adaptor>/VirtualHost:<host>/UserList, 0 when neither matches.
    static int32_t checkAdministrator(const ZQXmlElementPtr& root, const ZQString& adaptorName,
                                      const ZQString& hostName, const ZQString& userName, const ZQString& password);

    bool dispatchClientMessage(const ZQClientPtr& client, const ZQMsgPtr& message);
    bool handleConnect(const ZQClientPtr& client, const ZQMsgPtr& message);
    static ZQString hostFromUrls(const ZQString& zqUrl, const ZQString& qplUrl);

private:
    void connectRoad(const ZQClientPtr& client, const ZQMsgPtr& message);
    bool acceptAdminLink(const ZQClientPtr& client, const ZQAmfCommand& command, const ZQString& qplUrl,
                         ZQString& hostName);
    void reject(const ZQClientPtr& client, const ZQMsgPtr& message, const ZQEventMessage& event);
    void handOver(int32_t index, const ZQString& appPath, const ZQClientPtr& client, const ZQMsgPtr& message);

    ZQConnectRoutes& routes;
};
