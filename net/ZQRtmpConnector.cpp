#include "net/ZQRtmpConnector.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQTime.h"
#include "net/ZQAmfArchive.h"
#include "net/ZQConnection.h"
#include "net/ZQLinkClient.h"
#include "net/ZQLoopbackRegistry.h"
#include "net/ZQOutboundEnvironment.h"

namespace {

constexpr uint32_t kDumpBytes = 50;

ZQString hexDump(const uint8_t* bytes, uint32_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::u16string text;
    for (uint32_t i = 0; i < n; ++i) {
        text += char16_t(digits[bytes[i] >> 4]);
        text += char16_t(digits[bytes[i] & 15]);
        text += u' ';
    }
    return ZQString(text.c_str());
}

ZQString serverDomain(const ZQXmlElementPtr& config) {
    if (!config)
        return ZQString();
    ZQXmlElementPtr server = config->getName() == ZQString(u"Server") ? config : config->findChild(u"Server");
    ZQXmlElementPtr domain = server ? server->findChild(u"ServerDomain") : ZQXmlElementPtr();
    return domain ? domain->getText() : ZQString();
}

ZQAmfValue text(const char* s) {
    ZQAmfValue v;
    v.setString(s);
    return v;
}

} // namespace

ZQRtmpConnector::ZQRtmpConnector(const ZQXmlElementPtr& config)
    : ZQServerConnector(ZQMBString("rtmp"), config),
      baseUrl_(ZQString(u"rtmp://") + serverDomain(config) + ZQString(u"/")) {}

ZQRtmpConnector::~ZQRtmpConnector() = default;

bool ZQRtmpConnector::start() {
    bool started = ZQServerConnector::start();
    watchdog_.start();
    return started;
}

bool ZQRtmpConnector::stop() {
    watchdog_.stop();
    // Links still open end with the connector: their sockets belong to its completion port.
    for (const ZQNetConnectionPtr& connection : links_.values()) {
        ZQRefObjectPtr client = connection->getClient();
        if (auto* link = dynamic_cast<ZQLinkClient*>(client.get())) {
            ZQLoopbackRegistry::process().remove(link->getId());
            link->disconnect();
        }
    }
    bool stopped = ZQServerConnector::stop();
    std::map<uint64_t, std::pair<ZQRefObjectPtr, uint32_t>> left;
    {
        ZQLockGuard guard(countLock_);
        left.swap(answering_);
    }
    return stopped;
}

void ZQRtmpConnector::stopWaiting(uint64_t id) {
    ZQRefObjectPtr keep;
    ZQLockGuard guard(countLock_);
    auto it = answering_.find(id);
    if (it != answering_.end()) {
        keep = it->second.first; // released after the lock
        answering_.erase(it);
    }
}

void ZQRtmpConnector::checkTimeouts(void* context) {
    auto* self = static_cast<ZQRtmpConnector*>(context);
    std::vector<ZQRefObjectPtr> expired;
    {
        ZQLockGuard guard(self->countLock_);
        uint32_t now = currentTickMs();
        int32_t limit = int32_t(self->connectTimeoutMs.load());
        for (auto it = self->answering_.begin(); it != self->answering_.end();) {
            if (tickDifference(now, it->second.second) >= limit) {
                expired.push_back(it->second.first);
                it = self->answering_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A peer that took the socket but never answers: the link's end reaches the script as a close.
    for (auto& client : expired)
        if (auto* link = dynamic_cast<ZQLinkClient*>(client.get()))
            link->disconnect();
}

uint32_t ZQRtmpConnector::messagesIn() {
    ZQLockGuard guard(countLock_);
    return messagesIn_;
}

uint32_t ZQRtmpConnector::writesDone() {
    ZQLockGuard guard(countLock_);
    return writes_;
}

void ZQRtmpConnector::dropRequest(const ZQConnectRequest& request) {
    delete reinterpret_cast<ZQRtmpConnectRequest*>(request.argument);
}

ZQRefObjectPtr& ZQRtmpConnector::createClient(ZQRefObjectPtr& out, ZQConnection* connection, uintptr_t argument,
                                              bool connected) {
    out = nullptr;
    auto* request = reinterpret_cast<ZQRtmpConnectRequest*>(argument);
    if (!request || !request->netConnection) {
        delete request;
        return out;
    }
    ZQNetConnectionPtr netConnection = request->netConnection;
    if (connected) {
        netConnection->attachConnection(out, connection, *request);
        auto* link = dynamic_cast<ZQLinkClient*>(out.get());
        if (link) {
            // Armed before the socket's first read is posted: a peer that closes at once must still
            // end the link once, and tell the script.
            link->armDisconnect();
            request->linkId = link->getId();
            links_.set(link->getId(), netConnection);
            // Known before the handshake goes out, so before the far side can read the connect.
            if (netConnection->isLoopback())
                ZQLoopbackRegistry::process().add(link->getId(), *connection);
            {
                ZQLockGuard guard(countLock_);
                answering_[link->getId()] = std::make_pair(out, currentTickMs());
            }
            return out; // the request lives on to onConnected or onJoinFailed
        }
        out = nullptr;
        // A link that could not be made for a live request is a failed connect to the script.
        if (request->serial == netConnection->getSerial())
            netConnection->postScriptEvent(kOutboundConnectDone, ZQRefObjectPtr(), ZQRefObjectPtr(netConnection.get()));
    } else if (request->serial == netConnection->getSerial()) {
        netConnection->postScriptEvent(kOutboundConnectDone, ZQRefObjectPtr(), ZQRefObjectPtr(netConnection.get()));
    }
    delete request;
    return out;
}

void ZQRtmpConnector::buildConnectCommand(ZQAmfCommand& out, ZQNetConnection& connection,
                                          const ZQRtmpConnectRequest& request) {
    out.setName("connect");
    ZQAmfValue one;
    one.setNumber(1);
    out.setTransactionId(one);
    ZQNetConnectionOwnerPtr instance = connection.getInstance();
    ZQMBString fullName = instance ? instance->getFullName().toUtf8() : ZQMBString();
    std::string qplUrl = std::string(baseUrl_.toUtf8().c_str()) + fullName.c_str();
    auto* object = new ZQAmfObject;
    out.commandObject.setObject(object, ZQAmfValue::Object);
    object->append("app", text(connection.getPath().c_str()));
    object->append("zqUrl", text(connection.getUri().c_str()));
    object->append("sparqVer", text("Quillaro/1.0"));
    object->append("qplUrl", text(qplUrl.c_str()));
    object->append("type", text("nonprivate"));
    if (request.arguments.empty())
        return;
    ZQAmfArchive in(request.arguments.data(), uint32_t(request.arguments.size()));
    while (in.remaining() > 0) {
        ZQAmfValue value;
        in.serialize(value, false);
        out.addArg(value);
    }
}

void ZQRtmpConnector::onConnected(ZQConnection*, uintptr_t argument) {
    std::unique_ptr<ZQRtmpConnectRequest> request(reinterpret_cast<ZQRtmpConnectRequest*>(argument));
    if (!request || !request->netConnection)
        return;
    ZQNetConnectionPtr netConnection = request->netConnection;
    ZQRefObjectPtr client = netConnection->getClient();
    auto* link = dynamic_cast<ZQLinkClient*>(client.get());
    if (!link) {
        // Closed meanwhile. A close before the socket joined the port leaves no read whose completion
        // would end the link, so it ends here; once, whichever comes first.
        ZQRefObjectPtr made;
        {
            ZQLockGuard guard(countLock_);
            auto it = answering_.find(request->linkId);
            if (it != answering_.end())
                made = it->second.first;
        }
        if (made)
            disconnect(made);
        return;
    }
    link->startHandshake();
    netConnection->markConnectSent(client);
    try {
        ZQAmfCommand command;
        buildConnectCommand(command, *netConnection, *request);
        link->sendConnectCommand(command);
    } catch (...) {
        // The script's arguments did not read back; a link without its connect is of no use.
        ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_CONNECTOR, ZQ_MSG_EXCEPTION_PROCESSING_MESSAGE));
        link->disconnect();
    }
}

void ZQRtmpConnector::onJoinFailed(const ZQRefObjectPtr& client, uintptr_t argument) {
    std::unique_ptr<ZQRtmpConnectRequest> request(reinterpret_cast<ZQRtmpConnectRequest*>(argument));
    ZQNetConnectionPtr netConnection = request ? request->netConnection : ZQNetConnectionPtr();
    // Asked before the link ends: ending it closes the connection, which counts as a new serial.
    bool live = netConnection && request->serial == netConnection->getSerial();
    endLink(client, false);
    if (live)
        netConnection->postScriptEvent(kOutboundConnectDone, ZQRefObjectPtr(), ZQRefObjectPtr(netConnection.get()));
}

bool ZQRtmpConnector::readNext(const ZQRefObjectPtr& client) {
    auto* link = dynamic_cast<ZQLinkClient*>(client.get());
    return link && link->readNext();
}

bool ZQRtmpConnector::writeNext(const ZQRefObjectPtr& client) {
    auto* link = dynamic_cast<ZQLinkClient*>(client.get());
    return link && link->onWriteDone();
}

void ZQRtmpConnector::onSent(const ZQRefObjectPtr& client, uint32_t bytes) {
    auto* link = dynamic_cast<ZQLinkClient*>(client.get());
    if (!link)
        return;
    link->countBytesOut(bytes);
    ZQLockGuard guard(countLock_);
    ++writes_;
}

void ZQRtmpConnector::onInput(const ZQRefObjectPtr& ref, uint32_t bytes) {
    ZQRefObjectPtr client(ref);
    auto* link = dynamic_cast<ZQLinkClient*>(client.get());
    if (!link)
        return;
    ZQMemoryDecoder& decoder = link->decoder();
    decoder.setFill(bytes);
    ZQMsgPtr last(nullptr);
    bool failed = false;
    try {
        bool more = true;
        while (more) {
            bool error = false;
            if (decoder.decode(more, error)) {
                {
                    ZQLockGuard guard(countLock_);
                    ++messagesIn_;
                }
                last = decoder.takeMessage();
                dispatchMessage(client, *link, last);
            }
            if (error) {
                failed = true;
                break;
            }
        }
        if (!failed)
            decoder.decoder().sendAcknowledgement(1);
    } catch (...) {
        failed = true;
    }
    uint8_t version = decoder.decoder().version();
    if (!failed && version != 0 && version < 3) {
        // A peer that answers an old handshake version never takes our connect: end the link instead
        // of leaving the script waiting.
        link->disconnect();
        return;
    }
    if (!failed || !link->connection())
        return;
    try {
        reportBadInput(client, *link, last, bytes);
        link->disconnect();
    } catch (...) {
        ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_CONNECTOR, ZQ_MSG_EXCEPTION_PROCESSING_MESSAGE));
    }
}

void ZQRtmpConnector::reportBadInput(const ZQRefObjectPtr& client, ZQLinkClient& link, const ZQMsgPtr& last,
                                     uint32_t bytes) {
    ZQNetConnectionPtr connection = links_.find(link.getId());
    ZQNetConnectionOwnerPtr instance = connection ? connection->getInstance() : ZQNetConnectionOwnerPtr();
    ZQString app = instance ? instance->getFullName() : ZQString(u"Unknown");
    ZQOutboundEnvironment* environment = getOutboundEnvironment();
    ZQString adaptor = environment ? environment->clientAdaptorName(client) : ZQString();
    ZQString host = environment ? environment->clientVirtualHostName(client) : ZQString();
    ZQString text;
    if (last) {
        ZQString dump = hexDump(last->data(), std::min<uint32_t>(last->length(), kDumpBytes));
        text.format(u"(Adaptor: %S, VHost: %S, App: %S, Type: %ld, ID: %ld, Buffer Size: %ld) : %S", adaptor, host, app,
                    long(last->type()), long(last->streamId()), long(last->length()), dump);
        ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_EXCEPTION_PROCESSING_MESSAGE_DETAIL, text));
    } else {
        ZQString dump = hexDump(link.decoder().page(), std::min<uint32_t>(kDumpBytes, bytes));
        text.format(u"(Adaptor: %S, VHost: %S, IP: %S, App: %S) : %S", adaptor, host, link.getIp(), app, dump);
        ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_CONNECTOR, ZQ_MSG_BAD_NETWORK_DATA, text));
    }
}

bool ZQRtmpConnector::dispatchMessage(const ZQRefObjectPtr& client, ZQLinkClient& link, const ZQMsgPtr& message) {
    if (link.countMessageIn(message)) {
        ZQNetConnectionPtr connection = links_.find(link.getId());
        if (connection)
            connection->onMessage(client, message);
        else
            ZQLogger::instance()->report(
                ZQWarningMessage(ZQ_CAT_CONNECTOR, ZQ_MSG_INVALID_APPLICATION_REJECTING_MESSAGE, link.getName()));
        return true;
    }
    return handleConnectReply(client, link, message);
}

bool ZQRtmpConnector::handleConnectReply(const ZQRefObjectPtr& client, ZQLinkClient& link, const ZQMsgPtr& message) {
    if (link.getState() != ZQLinkClient::kNew || !message || message->type() != ZQMsgCommand) {
        ZQLogger::instance()->report(ZQWarningMessage(ZQ_CAT_CONNECTOR, ZQ_MSG_IGNORING_MESSAGE_DURING_AUTH));
        return false;
    }
    ZQAmfCommand command(message);
    const char* name = command.name.getString();
    ZQMBString commandName(name ? name : "");
    double transaction = command.transactionId.toNumber();
    if (transaction == 1) {
        stopWaiting(link.getId());
        ZQNetConnectionPtr connection = links_.find(link.getId());
        if (!connection) {
            // The link went (a failed write) while its answer was on the way.
            ZQLogger::instance()->report(
                ZQWarningMessage(ZQ_CAT_CONNECTOR, ZQ_MSG_INVALID_APPLICATION_REJECTING_MESSAGE, link.getName()));
            return false;
        }
        bool live = true;
        if (commandName.equalsIgnoreCase("_result")) {
            live = connection->answerConnect(client, true);
            if (live)
                link.setState(ZQLinkClient::kAccepted);
        } else if (commandName.equalsIgnoreCase("_error")) {
            live = connection->answerConnect(client, false);
        }
        if (live) {
            connection->postScriptEvent(kOutboundConnectDone, client, ZQRefObjectPtr(connection.get()));
            connection->flushProxied();
        }
    } else if (transaction == 0) {
        if (commandName.equalsIgnoreCase("close")) {
            if (ZQNetConnectionPtr connection = links_.find(link.getId()))
                connection->closeIfLink(client);
        }
    }
    return false;
}

bool ZQRtmpConnector::disconnect(const ZQRefObjectPtr& ref) {
    return endLink(ref, true);
}

bool ZQRtmpConnector::endLink(const ZQRefObjectPtr& ref, bool tellScript) {
    ZQRefObjectPtr client(ref);
    auto* link = dynamic_cast<ZQLinkClient*>(client.get());
    if (!link || !link->takeDisconnectPending())
        return false;
    ZQLoopbackRegistry::process().remove(link->getId());
    stopWaiting(link->getId());
    ZQNetConnectionPtr connection = links_.find(link->getId());
    bool removed = false;
    if (connection) {
        removed = links_.remove(link->getId());
        connection->detachFromProxies();
    }
    link->disconnect();
    if (!connection)
        return removed;
    // The connection ends with its link, whenever that comes: after the answer it is no longer connected,
    // and nothing more is sent over it.
    connection->closeIfLink(client);
    if (tellScript)
        connection->postScriptEvent(kOutboundLinkClosed, client, ZQRefObjectPtr(connection.get()));
    return removed;
}
