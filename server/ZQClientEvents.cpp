// A client's protocol events (the decoder's and the peer's user-control messages), pings and statuses.

#include "server/ZQClient.h"

#include "ZQMessageIds.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQTime.h"
#include "net/ZQByteOrder.h"

#include <algorithm>

namespace {

// A tick that is never 0, so 0 can keep meaning "no ping outstanding".
uint32_t nonZeroTick() {
    uint32_t now = currentTickMs();
    return now == 0 ? 1 : now;
}

} // namespace

using zqwire::readBE32;
using zqwire::writeBE32;

// --- Protocol events.

bool ZQClient::onDecoderEvent(void* client, int event, uintptr_t argument, uint32_t extra) {
    auto* self = static_cast<ZQClient*>(client);
    if (event == ZQPeerUserControl) {
        self->handleUserControl(reinterpret_cast<const ZQMsgBuffer*>(argument));
        return true;
    }
    if (self->chunkStream_.onPeerEvent(event, argument, extra)) {
        if (event == ZQPeerAckReceived) {
            self->flushOnAcknowledgement();
            return true;
        }
        // The handshake waits for its answer; acknowledgements and window changes only let more flow.
        bool prompt = event == ZQPeerVersion || event == ZQPeerBlock || event == ZQPeerEcho;
        self->requestFlush(0, prompt);
        return true;
    }
    return false;
}

void ZQClient::handleUserControl(const ZQMsgBuffer* message) {
    lastActivity_ = currentTickMs();
    if (!message)
        return;
    // Bodies are checked for their length: buffers are pooled, so bytes past a short body are another
    // message's.
    uint32_t length = message->length();
    const uint8_t* body = message->data();
    if (length < 2)
        return;
    uint16_t type = uint16_t((body[0] << 8) | body[1]);
    switch (type) {
    case 3: {
        if (length < 10)
            return;
        uint32_t streamId = readBE32(body + 2);
        // A peer's buffer time sizes its queue's window; an hour is far beyond any player's.
        uint32_t ms = std::min(readBE32(body + 6), kMaxBufferTimeMs);
        ZQLockGuard guard(lock_);
        ZQPlayQueue* q = findQueue(streamId);
        if (!q && queueCount_ < kMaxQueues)
            q = findOrCreateQueue(streamId);
        if (q)
            q->setBufferTime(int32_t(ms));
        break;
    }
    case 6: {
        if (length < 6)
            return;
        uint8_t answer[6] = {0, 7, body[2], body[3], body[4], body[5]};
        chunkStream_.sendUserControl(answer, sizeof answer);
        scheduleFlush(0);
        break;
    }
    case 7: {
        if (length < 6)
            return;
        uint32_t value = readBE32(body + 2);
        ZQLockGuard guard(lock_);
        pingRoundTrip_ = currentTickMs() - value;
        pingSent_ = 0;
        break;
    }
    default:
        break;
    }
}

bool ZQClient::ping(uint32_t timeoutMs, bool checkTimeout) {
    bool timedOut = false;
    {
        ZQLockGuard guard(lock_);
        if (!connected_)
            return false;
        if (pingSent_ == 0) {
            pingSent_ = nonZeroTick();
            uint8_t body[6] = {0, 6};
            writeBE32(body + 2, pingSent_);
            chunkStream_.sendUserControl(body, sizeof body);
            scheduleFlush(0);
        } else if (checkTimeout && tickDifference(currentTickMs(), pingSent_) >= int32_t(timeoutMs)) {
            state_ = kDisconnecting;
            timedOut = true;
        }
    }
    if (timedOut)
        sendError(0, 0, ZQString(), "NetConnection.Connect.Rejected", nullptr, -1);
    return true;
}

bool ZQClient::sendBufferTime(uint32_t streamId, uint32_t ms) {
    ZQLockGuard guard(lock_);
    if (!connected_)
        return false;
    uint8_t body[10] = {0, 3};
    writeBE32(body + 2, streamId);
    writeBE32(body + 6, ms);
    chunkStream_.sendUserControl(body, sizeof body);
    return true;
}

bool ZQClient::sendInfo(const char* level, int32_t streamId, double transactionId, const ZQString& description,
                        const char* code, const char* details, int64_t timestamp) {
    ZQAmfCommand command;
    command.setName("onStatus");
    ZQAmfValue txn;
    txn.setNumber(transactionId);
    command.setTransactionId(txn);
    ZQMBString text = description.toUtf8();
    command.setStatus(level, code ? code : "", text.c_str(), details);
    ZQAmfValue id;
    id.setNumber(double(id_));
    command.setInfoProperty("clientid", id);
    ZQMsgPtr msg = command.toMessage();
    bool sent = msg && sendMessage(msg, streamId, timestamp, 0);
    if (!description.isEmpty())
        ZQLogger::instance()->write(getName(), description, level[0] == 'e' ? 3 : 1);
    return sent;
}

bool ZQClient::sendStatus(int32_t streamId, double transactionId, const ZQString& description, const char* code,
                          const char* details, int64_t timestamp) {
    return sendInfo("status", streamId, transactionId, description, code, details, timestamp);
}

bool ZQClient::sendError(int32_t streamId, double transactionId, const ZQString& description, const char* code,
                         const char* details, int64_t timestamp) {
    return sendInfo("error", streamId, transactionId, description, code, details, timestamp);
}

void ZQClient::logInfo(const ZQString& text) {
    ZQLogger::instance()->write(getName(), text, ZQSeverityInfo);
}
