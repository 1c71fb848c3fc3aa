#pragma once

#include "foundation/ZQString.h"
#include "net/ZQLinkClient.h"
#include "net/ZQNetConnectionOwner.h"
#include "server/ZQClient.h"

#include <cstdint>

class ZQConnection;

// The client of an outbound rtmp link: a server client whose socket completes on the rtmp connector's
// port instead of an adaptor's, and which the connector drives through ZQLinkClient. It sits in no
// instance's registry; the connection that made it owns it while the link is up.
class ZQLinkPeerClient : public ZQClient, public ZQLinkClient {
public:
    // Takes the connection and attaches itself to it; the name is that of the instance the link serves.
    ZQLinkPeerClient(ZQConnection* connection, const ZQNetConnectionOwnerPtr& owner);

    uint64_t getId() const override { return ZQClient::getId(); }
    ZQString getName() override { return ZQClient::getName(); }
    ZQString getIp() override { return ZQClient::getIp(); }
    uint16_t getState() const override { return ZQClient::getState(); }
    void setState(uint16_t state) override { ZQClient::setState(state); }
    void armDisconnect() override;
    bool takeDisconnectPending() override;
    bool startHandshake() override { return ZQClient::startHandshake(); }
    bool sendConnectCommand(const ZQAmfCommand& command) override { return ZQClient::sendConnectCommand(command); }
    bool countMessageIn(const ZQMsgPtr& message) override { return ZQClient::countMessageIn(message); }
    ZQMemoryDecoder& decoder() override { return ZQClient::decoder(); }
    bool readNext() override { return ZQClient::readNext(); }
    bool onWriteDone() override { return ZQClient::onWriteDone(); }
    void countBytesOut(uint32_t bytes) override { ZQClient::countBytesOut(bytes); }
    void disconnect() override { ZQClient::disconnect(); }
    ZQConnection* connection() const override { return ZQClient::connection(); }
};
