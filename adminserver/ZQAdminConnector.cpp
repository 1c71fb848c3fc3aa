#include "adminserver/ZQAdminConnector.h"

#include <atomic>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQMessageCatalog.h"
#include "foundation/ZQTime.h"
#include "foundation/ZQWideChar.h"
#include "net/ZQAmfArchive.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQCommBridge.h"
#include "net/ZQConnection.h"

namespace {

// The main server's address comes from its Adaptor.xml and may be remote; a connect that hangs would
// hold the administrator's completion thread (and the link's lock) for minutes.
std::atomic<int32_t> g_connectTimeoutSeconds{10};

ZQAdminClientPtr adminClientOf(const ZQRefObjectPtr& ref) {
    return ZQAdminClientPtr(dynamic_cast<ZQAdminClient*>(ref.get()));
}

ZQAmfValue stringValue(const char* text) {
    ZQAmfValue v;
    v.setString(text ? text : "");
    return v;
}

} // namespace

void ZQAdminConnector::setConnectTimeoutSeconds(int32_t seconds) {
    g_connectTimeoutSeconds = seconds;
}

ZQAdminConnector::ZQAdminConnector(const ZQXmlElementPtr& config) : ZQServerConnector("admin", config) {}

ZQAdminConnector::~ZQAdminConnector() {
    links.takeAll();
    delete bridge_;
}

bool ZQAdminConnector::start() {
    if (!bridge_)
        bridge_ = new ZQCommBridge;
    started_ = ZQServerConnector::start();
    return started_;
}

bool ZQAdminConnector::stop() {
    if (bridge_)
        bridge_->abortConnects();
    // Every link's connection goes before the completion threads end, so none is left with a read in flight.
    for (ZQAdminServerLinkPtr& link : links.takeAll()) {
        ZQAdminClientPtr server = link->getServerClient();
        if (server)
            server->close();
    }
    return ZQServerConnector::stop();
}

bool ZQAdminConnector::readNext(const ZQRefObjectPtr& ref) {
    ZQAdminClientPtr client = adminClientOf(ref);
    if (client && client->readNext())
        return true;
    disconnect(ref);
    return false;
}

bool ZQAdminConnector::writeNext(const ZQRefObjectPtr& ref) {
    ZQAdminClientPtr client = adminClientOf(ref);
    if (client && client->onWriteDone())
        return true;
    disconnect(ref);
    return false;
}

void ZQAdminConnector::onSent(const ZQRefObjectPtr&, uint32_t) {}

void ZQAdminConnector::onInput(const ZQRefObjectPtr& ref, uint32_t bytes) {
    ZQAdminClientPtr client = adminClientOf(ref);
    if (!client)
        return;
    client->processInput(bytes, u"QuillaroAdmin (ZQAdminConnector)", ZQ_CAT_CONNECTOR, ZQ_CAT_ADAPTOR,
                         [&](const ZQMsgPtr& message) { onMessage(client, message); });
}

// --- Making the connection.

bool ZQAdminConnector::processNow(const ZQMBString& host, int32_t port, ZQAdminConnectRequest* request) {
    ZQConnectRequest r;
    r.host = host;
    r.port = uint32_t(port);
    r.argument = reinterpret_cast<uintptr_t>(request);
    processRequest(r);
    return true;
}

void ZQAdminConnector::processRequest(const ZQConnectRequest& request) {
    auto* connect = reinterpret_cast<ZQAdminConnectRequest*>(request.argument);
    ZQString host(request.host.c_str());
    ZQString error;
    ZQConnection* connection =
        bridge_ ? bridge_->connect(host, int32_t(request.port), error, g_connectTimeoutSeconds.load()) : nullptr;
    if (!connection) {
        if (error.isEmpty())
            error = u"Info:Connector stopped";
        ZQLogger::instance()->report(ZQWarningMessage(ZQ_CAT_CONNECTOR, ZQ_MSG_CANNOT_CONNECT, host,
                                                      ZQString::fromUnsigned(request.port), error));
        ZQRefObjectPtr none;
        createClient(none, nullptr, request.argument, false);
        return;
    }
    ZQRefObjectPtr client;
    createClient(client, connection, request.argument, true);
    if (!client) {
        delete connection;
        return;
    }
    if (!registerClient(connection)) {
        // Joining the port failed: the connection is dropped here rather than left open with no reader.
        disconnect(client);
        delete connect;
        return;
    }
    onConnected(connection, request.argument);
}

ZQRefObjectPtr& ZQAdminConnector::createClient(ZQRefObjectPtr& out, ZQConnection* connection, uintptr_t argument,
                                               bool connected) {
    auto* request = reinterpret_cast<ZQAdminConnectRequest*>(argument);
    out = ZQRefObjectPtr();
    if (!connected || !connection || !request || !request->link) {
        delete request;
        return out;
    }
    ZQAdminClientPtr client = request->link->setServerClient(connection);
    if (!client) {
        delete request;
        return out;
    }
    links.set(client, request->link);
    out = ZQRefObjectPtr(client.get());
    return out;
}

void ZQAdminConnector::dropRequest(const ZQConnectRequest& request) {
    delete reinterpret_cast<ZQAdminConnectRequest*>(request.argument);
}

void ZQAdminConnector::onConnected(ZQConnection*, uintptr_t argument) {
    std::unique_ptr<ZQAdminConnectRequest> request(reinterpret_cast<ZQAdminConnectRequest*>(argument));
    if (!request || !request->link)
        return;
    ZQAdminServerLinkPtr link = request->link;
    ZQAdminClientPtr server = link->getServerClient();
    if (!server)
        return;
    server->startHandshake();
    server->setState(ZQAdminClient::kConnectSent);

    ZQAmfCommand command;
    command.setName("connect");
    ZQAmfValue one;
    one.setNumber(1);
    command.setTransactionId(one);
    command.commandObject.setObject(new ZQAmfObject, ZQAmfValue::Object);
    ZQAmfObject* object = command.commandObject.object();
    object->append("app", stringValue(link->getApp().c_str()));
    object->append("zqUrl", stringValue(link->getUrl().c_str()));
    object->append("sparqVer", stringValue("Quillaro/1.0"));
    object->append("qplUrl", stringValue("????"));
    object->append("timestamp", stringValue(ZQMBString::fromUnsigned(currentTickMs()).c_str()));
    ZQMBString adminType = link->getUserAdminType();
    if (!adminType.isEmpty())
        object->append("admin", stringValue(adminType.c_str()));
    // The virtual-host folder the administrator was authenticated for, which the main server checks the
    // credentials against; the URL's host may be an alias or "localhost".
    ZQAdminClientPtr admin = link->getClient();
    ZQMBString vhost = admin ? admin->getVHostName().toUtf8() : ZQMBString();
    if (vhost.isEmpty())
        vhost = link->getUrlHost();
    object->append("vhost", stringValue(vhost.c_str()));
    object->append("username", stringValue(link->getUserName().c_str()));
    if (!request->arguments.empty()) {
        try {
            ZQAmfArchive in(request->arguments.data(), uint32_t(request->arguments.size()));
            while (in.remaining() > 0) {
                ZQAmfValue value;
                in.serialize(value, false);
                command.addArg(value);
            }
        } catch (...) {
            // Our own encoding; a fault here leaves the arguments out and the main server refuses.
        }
    }
    ZQMsgPtr message = command.toMessage();
    if (message)
        server->send(message);
}

// --- Messages from the main server.

bool ZQAdminConnector::onMessage(const ZQAdminClientPtr& server, const ZQMsgPtr& message) {
    ZQAdminServerLinkPtr link = links.find(server);
    if (!link)
        return false;
    bool isCommand = message->type() == ZQMsgCommand;
    std::unique_ptr<ZQAmfCommand> command;
    if (isCommand)
        command = std::make_unique<ZQAmfCommand>(message);

    if (command && server->getState() == ZQAdminClient::kConnectSent && command->arg(0).isObjectLike() &&
        command->arg(0).object()) {
        const char* code = command->arg(0).object()->get("code").getString();
        ZQMBString answer(code ? code : "");
        bool accepted = answer.equalsIgnoreCase("NetConnection.Connect.Success");
        bool refused = answer.equalsIgnoreCase("NetConnection.Connect.Rejected");
        if (accepted || refused) {
            // The state is set before the link's lock is taken: a waiter that holds that lock still sees it.
            server->setState(accepted ? ZQAdminClient::kLoggedIn : ZQAdminClient::kRefused);
            ZQLockGuard guard(link->lock());
            link->restarting = 0;
            if (link->reconnectOnLoss.exchange(0))
                sendStatus(link->getClient(), ZQ_MSG_RECONNECT_QUILLARO,
                           accepted ? "Admin.Server.Reconnect.Success" : "Admin.Server.Reconnect.Rejected");
            link->signalConnected();
        }
        return true;
    }
    if (command && command->name.getString() && zqStricmp(command->name.getString(), "close") == 0) {
        server->close();
        return true;
    }
    ZQAdminClientPtr admin = link->getClient();
    if (admin && admin->getState() == ZQAdminClient::kLoggedIn) {
        if (command) {
            int32_t id = command->transactionId.toInt();
            ZQLockGuard guard(link->lock());
            if (link->pendingTransactionId != -1 && link->pendingTransactionId == id)
                link->pendingTransactionId = -1;
        }
        return admin->send(message);
    }
    server->close();
    return false;
}

bool ZQAdminConnector::sendStatus(const ZQAdminClientPtr& client, uint32_t messageId, const char* code) {
    if (!client)
        return false;
    ZQAmfCommand status;
    status.setName("onStatus");
    status.commandObject.setNull();
    ZQString text = ZQMessageCatalog::instance()->text(messageId);
    status.setStatus("status", code, text.toUtf8().c_str(), nullptr);
    ZQMsgPtr message = status.toMessage();
    return message && client->send(message);
}

// --- Losing the link.

bool ZQAdminConnector::disconnect(const ZQRefObjectPtr& ref) {
    ZQAdminClientPtr server = adminClientOf(ref);
    if (!server)
        return false;
    ZQAdminServerLinkPtr link = links.find(server);
    if (!link) {
        server->close();
        return true;
    }
    links.remove(server);
    server->close();

    ZQAdminClientPtr admin;
    {
        ZQLockGuard guard(link->lock());
        // A connection the link has already replaced (a reconnection closes the old one first) is not the
        // link's loss: it sends no status and starts no second reconnection.
        ZQAdminClientPtr current = link->getServerClient();
        if (current && current.get() != server.get())
            return true;
        admin = link->getClient();
        if (!link->restarting && link->awaitedAttempt == 0)
            sendStatus(admin, ZQ_MSG_QUILLARO_DISCONNECTED, "Admin.Server.Disconnect");
        if (!admin || admin->getState() == ZQAdminClient::kClosed)
            link->signalConnected();
    }

    ZQLockGuard guard(reconnectLock_);
    if (link->reconnectOnLoss.load()) {
        for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
            ZQAdminClientPtr owner = link->getClient();
            // Nobody is left to use a new link.
            if (!owner || owner->getState() == ZQAdminClient::kClosed)
                break;
            if (link->connectAndWait())
                break;
        }
        link->reconnectOnLoss = 0;
    }
    bool restartOwed;
    bool stopOwed;
    {
        ZQLockGuard linkGuard(link->lock());
        restartOwed = link->restartReplyPending != 0;
        stopOwed = link->stopReplyPending != 0;
    }
    if (restartOwed)
        link->sendRestartReply();
    if (stopOwed)
        link->sendStopReply();
    return true;
}
