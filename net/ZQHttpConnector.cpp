#include "net/ZQHttpConnector.h"

#include <string>
#include <vector>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQTime.h"
#include "net/ZQConnection.h"
#include "net/ZQHttpRequest.h"
#include "net/ZQNetConnection.h"

ZQHttpConnector::ZQHttpConnector(const ZQXmlElementPtr& config) : ZQServerConnector(ZQMBString("http"), config) {}

ZQHttpConnector::~ZQHttpConnector() = default;

bool ZQHttpConnector::start() {
    ZQServerConnector::start();
    watchdog_.start();
    return true;
}

bool ZQHttpConnector::stop() {
    watchdog_.stop();
    ZQServerConnector::stop();
    ZQLockGuard guard(countLock_);
    inFlight_.clear();
    return true;
}

void ZQHttpConnector::track(ZQHttpRequest& request) {
    ZQLockGuard guard(countLock_);
    inFlight_[&request] = std::make_pair(ZQHttpRequestPtr(&request), currentTickMs());
}

void ZQHttpConnector::untrack(ZQHttpRequest& request) {
    ZQHttpRequestPtr keep;
    ZQLockGuard guard(countLock_);
    auto it = inFlight_.find(&request);
    if (it != inFlight_.end()) {
        keep = it->second.first; // released after the lock
        inFlight_.erase(it);
    }
}

void ZQHttpConnector::checkTimeouts(void* context) {
    auto* self = static_cast<ZQHttpConnector*>(context);
    std::vector<ZQHttpRequestPtr> expired;
    {
        ZQLockGuard guard(self->countLock_);
        uint32_t now = currentTickMs();
        int32_t limit = int32_t(self->replyTimeoutMs.load());
        for (auto it = self->inFlight_.begin(); it != self->inFlight_.end();) {
            if (tickDifference(now, it->second.second) >= limit) {
                expired.push_back(it->second.first);
                it = self->inFlight_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The closed socket's pending read ends, and with it the exchange (reported as timed out).
    for (auto& request : expired) {
        request->timedOut = true;
        request->abortSocket();
    }
}

uint32_t ZQHttpConnector::repliesIn() {
    ZQLockGuard guard(countLock_);
    return repliesIn_;
}

void ZQHttpConnector::rememberPooled(ZQConnection* connection) {
    ZQLockGuard guard(countLock_);
    pooled_.insert(connection);
}

bool ZQHttpConnector::takePooled(ZQConnection* connection) {
    ZQLockGuard guard(countLock_);
    return pooled_.erase(connection) != 0;
}

ZQRefObjectPtr& ZQHttpConnector::createClient(ZQRefObjectPtr& out, ZQConnection* connection, uintptr_t argument,
                                              bool connected) {
    out = nullptr;
    auto* raw = reinterpret_cast<ZQHttpRequest*>(argument);
    if (!raw)
        return out;
    ZQHttpRequestPtr request(raw);
    if (connected) {
        bool reused = connection && takePooled(connection);
        request->reused = reused;
        request->attachConnection(out, connection);
        if (!out && connection) {
            // A stale request does not take the socket: a pooled one stays pooled, a new one is closed.
            if (reused) {
                rememberPooled(connection);
                returnConnection(request->host(), request->port(), connection);
            } else {
                connection->detach();
                connection->closeSocket();
                delete connection;
            }
        }
    } else {
        ZQNetConnectionPtr netConnection = request->netConnection();
        if (netConnection && netConnection->getInstance()) {
            // Already logged by the connector thread; the script gets the text with the request.
            ZQString host(netConnection->getHost().c_str());
            ZQString port(std::to_string(netConnection->getPort()).c_str());
            ZQString uri(netConnection->getUri().c_str());
            ZQString text = ZQWarningMessage(ZQ_CAT_CONNECTOR, ZQ_MSG_CANNOT_CONNECT, host, port, uri).getText();
            if (text.isEmpty())
                text = ZQString(u"Cannot connect to ") + host + u":" + port + u" (" + uri + u").";
            request->setLine(text.toUtf8());
            netConnection->postInstanceEvent(kOutboundRequestFailed, ZQRefObjectPtr(request.get()), ZQRefObjectPtr());
        }
    }
    if (!out)
        raw->release(); // the queue's reference; onConnected drops it otherwise
    return out;
}

void ZQHttpConnector::onConnected(ZQConnection*, uintptr_t argument) {
    // The request the queue handed over, not the socket's: a peer that closed a pooled socket may have
    // had it deleted on a completion thread by now.
    auto* raw = reinterpret_cast<ZQHttpRequest*>(argument);
    if (!raw)
        return;
    ZQHttpRequestPtr request(raw);
    raw->release(); // the queue's reference
    track(*request);
    if (request->send())
        return;
    untrack(*request);
    if (request->state() == ZQHttpRequest::kSendFailed)
        sendAgain(*request);
}

void ZQHttpConnector::dropRequest(const ZQConnectRequest& r) {
    if (auto* raw = reinterpret_cast<ZQHttpRequest*>(r.argument))
        raw->release();
}

bool ZQHttpConnector::readNext(const ZQRefObjectPtr& client) {
    auto* request = dynamic_cast<ZQHttpRequest*>(client.get());
    return request && request->readNext();
}

bool ZQHttpConnector::writeNext(const ZQRefObjectPtr&) {
    return true; // every request is sent whole by the connector thread
}

void ZQHttpConnector::onSent(const ZQRefObjectPtr&, uint32_t) {}

void ZQHttpConnector::deliverReply(ZQNetConnection* netConnection, const ZQMsgPtr& reply) {
    if (netConnection && netConnection->getInstance()) {
        netConnection->postInstanceEvent(kOutboundHttpReply, ZQRefObjectPtr(netConnection), reply);
        return;
    }
    ZQLogger::instance()->report(
        ZQWarningMessage(ZQ_CAT_CONNECTOR, ZQ_MSG_INVALID_APPLICATION_REJECTING_MESSAGE, u"-1"));
}

void ZQHttpConnector::dropSocket(ZQHttpRequest& request) {
    ZQConnection* socket = request.detachConnection();
    if (socket) {
        socket->closeSocket();
        delete socket;
    }
}

void ZQHttpConnector::reportFailure(ZQHttpRequest& request, const char* text) {
    ZQNetConnectionPtr netConnection = request.netConnection();
    if (!netConnection || netConnection->getSerial() != request.serial())
        return; // the script has moved on; nobody waits for this one
    request.setLine(ZQMBString(text));
    netConnection->reportHttpError(request);
    netConnection->postInstanceEvent(kOutboundRequestFailed, ZQRefObjectPtr(&request), ZQRefObjectPtr());
}

void ZQHttpConnector::sendAgain(ZQHttpRequest& request) {
    ZQNetConnectionPtr netConnection = request.netConnection();
    if (!netConnection || netConnection->getSerial() != request.serial())
        return;
    if (!netConnection->resendHttpRequest(request))
        reportFailure(request, "Cannot send the HTTP request");
}

void ZQHttpConnector::onInput(const ZQRefObjectPtr& client, uint32_t bytes) {
    auto* raw = dynamic_cast<ZQHttpRequest*>(client.get());
    if (!raw)
        return;
    ZQHttpRequestPtr request(raw);
    request->setFill(bytes);
    bool refused = false;
    bool complete = request->parse(refused);
    if (complete) {
        untrack(*request);
        {
            ZQLockGuard guard(countLock_);
            ++repliesIn_;
        }
        try {
            ZQMsgPtr reply = request->takeReply();
            deliverReply(request->netConnection().get(), reply);
            if (request->keepAlive()) {
                ZQConnection* socket = request->detachConnection();
                if (socket) {
                    rememberPooled(socket);
                    returnConnection(request->host(), request->port(), socket);
                }
            } else {
                dropSocket(*request);
            }
        } catch (...) {
            ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_CONNECTOR, ZQ_MSG_EXCEPTION_PROCESSING_MESSAGE));
        }
        return;
    }
    switch (request->state()) {
    case ZQHttpRequest::kRefused:
        if (ZQNetConnectionPtr netConnection = request->netConnection())
            netConnection->reportHttpError(*request);
        // A refused reply is read to its end, but not without bound.
        if (request->bytesReceived > ZQHttpRequest::kMaxReply)
            dropSocket(*request);
        break;
    case ZQHttpRequest::kBadReply: {
        untrack(*request);
        ZQMBString why = request->line();
        reportFailure(*request, why.c_str());
        dropSocket(*request);
        break;
    }
    case ZQHttpRequest::kSendFailed:
        sendAgain(*request);
        break;
    default:
        break; // more bytes to come; the completion thread re-arms the read
    }
}

bool ZQHttpConnector::disconnect(const ZQRefObjectPtr& client) {
    auto* raw = dynamic_cast<ZQHttpRequest*>(client.get());
    if (!raw)
        return false;
    ZQHttpRequestPtr request(raw);
    untrack(*request);
    uint16_t state = request->state();
    if (request->timedOut.load() && state != ZQHttpRequest::kComplete && state != ZQHttpRequest::kBadReply &&
        state != ZQHttpRequest::kRefused) {
        request->setState(ZQHttpRequest::kBadReply);
        reportFailure(*request, "HTTP request timed out");
        state = ZQHttpRequest::kBadReply;
    }
    switch (state) {
    case ZQHttpRequest::kBody:
        if (request->contentLength() == -1) {
            // No length: the body ends with the connection.
            ZQMsgPtr reply = request->takeReply();
            if (reply)
                deliverReply(request->netConnection().get(), reply);
            request->setState(ZQHttpRequest::kComplete);
        } else {
            request->setState(ZQHttpRequest::kBadReply);
            reportFailure(*request, "HTTP reply cut short");
        }
        break;
    case ZQHttpRequest::kSent:
        request->setState(ZQHttpRequest::kBadReply);
        if (request->reused && request->bytesReceived == 0)
            sendAgain(*request); // a pooled socket the peer had closed meanwhile
        else
            reportFailure(*request, "Connection closed before the HTTP reply");
        break;
    case ZQHttpRequest::kContinue:
    case ZQHttpRequest::kHeaders:
    case ZQHttpRequest::kChunkSize:
    case ZQHttpRequest::kChunkData:
    case ZQHttpRequest::kChunkEnd:
    case ZQHttpRequest::kTrailers:
        request->setState(ZQHttpRequest::kBadReply);
        reportFailure(*request, "HTTP reply cut short");
        break;
    default:
        break; // not sent yet (the sender sees the closed socket), or already over
    }
    ZQConnection* socket = request->detachConnection();
    if (socket && !socket->isReadPending() && !socket->isWritePending())
        delete socket;
    return true;
}
