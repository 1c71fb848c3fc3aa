#include "sharedobjects/ZQSharedObjectRemoteLink.h"

#include "net/ZQNetConnection.h"

namespace {

class ZQNetConnectionChannel : public ZQSharedObjectOwnerChannel {
public:
    explicit ZQNetConnectionChannel(ZQNetConnection* connection) : connection_(connection) {}
    bool send(const ZQMsgPtr& message) override { return connection_->send(message); }
    bool isConnected() override { return connection_->isConnected(); }
    ZQMBString uri() override { return connection_->getUri(); }
    ZQRefObjectPtr peer() override { return connection_->getClient(); }
    const void* identity() override { return connection_.get(); }

private:
    ZQNetConnectionPtr connection_;
};

} // namespace

ZQSharedObjectOwnerChannelPtr ownerChannelOf(ZQNetConnection* connection) {
    if (!connection)
        return ZQSharedObjectOwnerChannelPtr();
    return ZQSharedObjectOwnerChannelPtr(new ZQNetConnectionChannel(connection));
}
