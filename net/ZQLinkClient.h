#pragma once

#include <cstdint>

#include "foundation/ZQString.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQMemoryDecoder.h"
#include "net/ZQMsgBuffer.h"

class ZQConnection;

// The client of an outbound rtmp link as the rtmp connector drives it. The server's client class
// implements it beside its counted base (the object attached to the link's socket is that client, and
// the connector finds this interface on it with a dynamic cast), so the networking layer never needs
// the server's headers.
class ZQLinkClient {
public:
    // The states the connector reads and sets (the server client's numbering).
    static constexpr uint16_t kNew = 0;
    static constexpr uint16_t kAccepted = 2;

    virtual ~ZQLinkClient() = default;

    // The per-process number that names the client; never reused.
    virtual uint64_t getId() const = 0;
    virtual ZQString getName() = 0;
    virtual ZQString getIp() = 0;
    virtual uint16_t getState() const = 0;
    virtual void setState(uint16_t state) = 0;
    // Sets the flag that makes the link's end be handled once.
    virtual void armDisconnect() = 0;
    // Takes the flag and clears it, under the client's lock; false when it was already taken.
    virtual bool takeDisconnectPending() = 0;

    virtual bool startHandshake() = 0;
    // Sends the connect command as if accepted; the client stays in state 0.
    virtual bool sendConnectCommand(const ZQAmfCommand& command) = 0;
    // True (and counted) when the client is accepted.
    virtual bool countMessageIn(const ZQMsgPtr& message) = 0;
    virtual ZQMemoryDecoder& decoder() = 0;
    virtual bool readNext() = 0;
    virtual bool onWriteDone() = 0;
    virtual void countBytesOut(uint32_t bytes) = 0;
    virtual void disconnect() = 0;
    virtual ZQConnection* connection() const = 0;
};
