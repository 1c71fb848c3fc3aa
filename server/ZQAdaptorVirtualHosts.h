#pragma once

#include "foundation/ZQString.h"
#include "server/ZQAdaptorHosts.h"
#include "server/ZQConnectHandler.h"
#include "server/ZQVirtualHostList.h"

#include <memory>

class ZQAdaptor;

// An adaptor's virtual hosts as the adaptor drives them: the host list, with the connect handling
// routing every message its clients send.
class ZQAdaptorVirtualHosts : public ZQAdaptorHosts, public ZQConnectRoutes, public ZQVirtualHostSource {
public:
    ZQAdaptorVirtualHosts(ZQAdaptor& adaptor, const ZQString& name, int32_t number, const ZQString& folder);
    ~ZQAdaptorVirtualHosts() override;

    // The maker adaptors use (installed with install, together with the running-host maker).
    static std::unique_ptr<ZQAdaptorHosts> make(ZQAdaptor& adaptor, const ZQString& name, int32_t number,
                                                const ZQString& folder);
    static void install();

    // ZQAdaptorHosts.
    bool startAll() override;
    void stopAll() override;
    void addWaitingClient(const ZQClientPtr& client) override;
    void removeWaitingClient(const ZQClientPtr& client) override;
    void routeMessage(const ZQClientPtr& client, const ZQMsgPtr& message) override;
    bool disconnectClient(const ZQClientPtr& client) override;
    std::vector<ZQAdminCommandTable*> adminTables() override;
    ZQString hostName(const ZQClientPtr& client) override;
    bool getConfigValue(const ZQString& host, const ZQClientPtr& client, const std::vector<ZQString>& path,
                        ZQString& value) override;
    bool setConfigValue(const ZQString& host, const ZQClientPtr& client, const std::vector<ZQString>& path,
                        const ZQString& value) override;

    // ZQConnectRoutes.
    ZQString adaptorName() override { return name; }
    std::vector<ZQString> listenerAddresses() override;
    int32_t routeConnection(const ZQString& hostName, const ZQClientPtr& client, const ZQString& qplUrl,
                            const ZQString& zqUrl) override;
    bool connectClient(int32_t index, const ZQString& path, const ZQClientPtr& client,
                       const ZQMsgPtr& message) override;
    bool isValidIndex(int32_t index) override { return list->isValidIndex(index); }
    ZQString hostNameAt(int32_t index) override;
    ZQAdminCommandTable* runningAdminTable(int32_t index) override;
    void postInstanceUnload(int32_t index, const ZQString& path) override;

    // ZQVirtualHostSource.
    ZQVirtualHostList* virtualHostList() override { return list.get(); }

private:
    ZQAdaptor& adaptor;
    ZQString name;
    std::unique_ptr<ZQVirtualHostList> list;
    ZQConnectHandler handler{*this};
};
