#include "server/ZQOutboundServices.h"

#include "foundation/ZQMBString.h"
#include "net/ZQHttpConnector.h"
#include "net/ZQOutboundEnvironment.h"
#include "net/ZQRtmpConnector.h"
#include "server/ZQLinkPeerClient.h"
#include "server/ZQServer.h"

namespace {

// A connector as the server starts and stops it. Its stop fails while the connector thread still runs
// (a request that outlived the wait), so that the server leaves the connector alive instead of deleting
// it under that thread.
template <class Connector> class ZQConnectorUnit : public Connector, public ZQServerUnit {
public:
    explicit ZQConnectorUnit(const ZQXmlElementPtr& config) : Connector(config) {}

    bool start() override { return Connector::start(); }
    bool stop() override {
        Connector::stop();
        return Connector::threadFinished();
    }
};

class ZQServerOutboundEnvironment : public ZQOutboundEnvironment {
public:
    ZQServerConnector* findConnector(const ZQMBString& scheme) override {
        ZQServer* server = ZQServer::instance();
        if (!server)
            return nullptr;
        const char16_t* name = scheme.equalsIgnoreCase("rtmp")   ? u"rtmp"
                               : scheme.equalsIgnoreCase("http") ? u"http"
                                                                 : nullptr;
        return name ? dynamic_cast<ZQServerConnector*>(server->findConnector(ZQString(name))) : nullptr;
    }

    ZQRefObjectPtr makeLinkClient(ZQConnection* connection, const ZQNetConnectionOwnerPtr& owner) override {
        if (!connection)
            return ZQRefObjectPtr();
        return ZQRefObjectPtr(static_cast<ZQClient*>(new ZQLinkPeerClient(connection, owner)));
    }
};

ZQServerOutboundEnvironment g_environment;

} // namespace

std::unique_ptr<ZQServerUnit> makeConnectorUnit(const ZQString& scheme, const ZQXmlElementPtr& config) {
    if (scheme.equalsIgnoreCase(u"rtmp"))
        return std::make_unique<ZQConnectorUnit<ZQRtmpConnector>>(config);
    if (scheme.equalsIgnoreCase(u"http"))
        return std::make_unique<ZQConnectorUnit<ZQHttpConnector>>(config);
    return nullptr;
}

void installOutboundServices() {
    ZQServer::setConnectorFactory(&makeConnectorUnit);
    setOutboundEnvironment(&g_environment);
}
