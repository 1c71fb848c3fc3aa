#include "server/ZQConnectHandler.h"

#include <initializer_list>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQPasswordHash.h"
#include "foundation/ZQStringUtil.h"
#include "net/ZQAmfValue.h"
#include "net/ZQConnection.h"
#include "net/ZQLoopbackRegistry.h"
#include "server/ZQAppInstance.h"
#include "server/ZQVirtualHostList.h"
#include "server/admin/ZQAdminServerCommands.h"

#include <memory>
#include <mutex>
#include <strings.h>

namespace {

std::mutex g_verifierMutex;
ZQAdminVerifier g_verifier;

// A string property looked up without regard to case; anything else reads as empty.
ZQMBString property(const ZQAmfValue& object, const char* name) {
    const ZQAmfObject* o = object.object();
    if (!o)
        return ZQMBString();
    for (size_t i = 0; i < o->count(); ++i) {
        if (strcasecmp(o->nameAt(i).c_str(), name) != 0)
            continue;
        const ZQAmfValue& v = o->valueAt(i);
        if (v.type() != ZQAmfValue::String || !v.getString())
            return ZQMBString();
        return ZQMBString(v.getString(), v.stringLength());
    }
    return ZQMBString();
}

// A field of the connect object under our own name, else under the first of the names that other
// clients carry it by (ffmpeg, rtmpdump and the players send only those).
ZQMBString connectField(const ZQAmfValue& object, const char* own, std::initializer_list<const char*> others) {
    ZQMBString value = property(object, own);
    for (const char* name : others) {
        if (!value.isEmpty())
            break;
        value = property(object, name);
    }
    return value;
}

ZQString decoded(const ZQMBString& text) {
    ZQString out(text.c_str());
    out.urlDecode();
    return out;
}

ZQString argumentText(const ZQAmfValue& value) {
    if (value.type() != ZQAmfValue::String || !value.getString())
        return ZQString();
    return ZQString(ZQMBString(value.getString(), value.stringLength()).c_str());
}

// Peer-supplied text goes into the event log and the refusal: no line breaks or control characters.
ZQString printable(const ZQString& text) {
    ZQString out;
    for (int i = 0; i < text.length(); ++i) {
        char16_t c = text.charAt(i);
        out += (c < 0x20 || c == 0x7F) ? u'?' : c;
    }
    return out;
}

} // namespace

void ZQConnectHandler::setAdminVerifier(ZQAdminVerifier verifier) {
    std::lock_guard<std::mutex> guard(g_verifierMutex);
    g_verifier = std::move(verifier);
}

int32_t ZQConnectHandler::checkAdministrator(const ZQXmlElementPtr& root, const ZQString& adaptorName,
                                             const ZQString& hostName, const ZQString& userName,
                                             const ZQString& password) {
    if (!root || userName.isEmpty() || password.isEmpty())
        return 0;
    auto matches = [&](const ZQXmlElementPtr& scope) {
        ZQXmlElementPtr list = scope ? scope->findChild(u"UserList") : ZQXmlElementPtr();
        ZQXmlElementPtr user = list ? list->findChild(u"User", userName, false) : ZQXmlElementPtr();
        if (!user)
            return false;
        ZQXmlElementPtr stored = user->findChild(u"Password");
        return stored && ZQPasswordHash::verify(password, stored.get());
    };
    ZQXmlElementPtr admin = root->findChild(u"Admin");
    if (!admin)
        return 0;
    if (matches(admin->findChild(u"Server")))
        return 1;
    ZQXmlElementPtr adaptor = admin->findChild(u"Adaptor", adaptorName, false);
    if (!adaptorName.isEmpty() && !hostName.isEmpty() && adaptor &&
        matches(adaptor->findChild(u"VirtualHost", hostName, false)))
        return 2;
    return 0;
}

void ZQConnectHandler::useServerAdministrators() {
    setAdminVerifier([](const ZQString& adaptorName, const ZQString& hostName, const ZQString& userName,
                        const ZQString& password) -> int32_t {
        ZQAdminServerControl* control = serverAdminControl();
        if (!control)
            return 0;
        // Administrators edit the tree concurrently; their edits hold this lock.
        ZQLockGuard guard(control->editLock());
        return checkAdministrator(control->configRoot(), adaptorName, hostName, userName, password);
    });
}

bool ZQConnectHandler::dispatchClientMessage(const ZQClientPtr& client, const ZQMsgPtr& message) {
    ZQClientOwnerPtr owner = client->getInstance();
    ZQAppInstance* instance = dynamic_cast<ZQAppInstance*>(owner.get());
    if (instance && !instance->isAdminInstance() && client->countMessageIn(message))
        return instance->onMessage(client, message);
    return handleConnect(client, message);
}

bool ZQConnectHandler::handleConnect(const ZQClientPtr& client, const ZQMsgPtr& message) {
    uint16_t state = client->getState();
    if (state == ZQClient::kNew && message->type() == ZQMsgCommand) {
        connectRoad(client, message);
        return false;
    }
    if (state == ZQClient::kDisconnecting || state == ZQClient::kCloseSent || state == ZQClient::kRemoved) {
        client->disconnect();
        return false;
    }
    ZQClientOwnerPtr owner = client->getInstance();
    // Only an accepted link reaches the command table: a pending one has not been let in yet.
    if (owner && owner->isAdminInstance() && state == ZQClient::kAccepted) {
        if (ZQAdminCommandTable* table = routes.runningAdminTable(int32_t(client->hostSlot & 0xFFFF)))
            table->dispatch(client, message);
        return false;
    }
    if (client->noteRefusedInput())
        ZQLogger::instance()->report(ZQWarningMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_IGNORING_MESSAGE_DURING_AUTH));
    return false;
}

ZQString ZQConnectHandler::hostFromUrls(const ZQString& zqUrl, const ZQString& qplUrl) {
    int at = zqUrl.find(u"rtmp://");
    if (at >= 0) {
        ZQString rest = zqUrl.substring(at + 7);
        int slash = rest.find(u'/');
        if (slash < 0)
            return ZQString();
        ZQString host = rest.left(slash);
        int colon = host.find(u':');
        if (colon >= 0)
            host = host.left(colon);
        return host.isEmpty() ? ZQString(u"localhost") : host;
    }
    int sep = qplUrl.find(u"://");
    if (sep < 0)
        return ZQString();
    ZQString scheme = qplUrl.left(sep);
    if (scheme.equalsIgnoreCase(u"http")) {
        ZQString rest = qplUrl.substring(sep + 3);
        int slash = rest.find(u'/');
        if (slash < 0)
            return ZQString();
        ZQString host = rest.left(slash);
        int colon = host.find(u':');
        return colon >= 0 ? host.left(colon) : host;
    }
    if (scheme.equalsIgnoreCase(u"file"))
        return u"localhost";
    return ZQString();
}

void ZQConnectHandler::connectRoad(const ZQClientPtr& client, const ZQMsgPtr& message) {
    ZQAmfCommand command(message);
    if (command.name.type() != ZQAmfValue::String || !command.name.getString() ||
        ZQMBString(command.name.getString()) != ZQMBString("connect"))
        return;
    uint16_t type = command.commandObject.type();
    if ((type != ZQAmfValue::Object && type != ZQAmfValue::EcmaArray && type != ZQAmfValue::StrictArray &&
         type != ZQAmfValue::TypedObject) ||
        !command.commandObject.object())
        return;

    const ZQAmfValue& object = command.commandObject;
    // The referring URL: the movie that connects, else the page it is on.
    ZQString qplUrl = decoded(connectField(object, "qplUrl", {"swfUrl", "pageUrl"}));
    client->qplUrl = qplUrl.toUtf8();
    ZQString zqUrl = decoded(connectField(object, "zqUrl", {"tcUrl"}));
    client->zqUrl = zqUrl.toUtf8();
    client->sparqVer = connectField(object, "sparqVer", {"flashVer"});
    ZQString app = decoded(property(object, "app"));
    int slash = app.find(u'/');
    ZQString appName = slash < 0 ? app : app.left(slash);
    // "type" is not read: a client from the network is never internal, so none skips the access
    // rules or the script's onConnect, and "admin" always means the administration branch.

    ZQString hostName;
    if (appName.equalsIgnoreCase(u"admin")) {
        if (!acceptAdminLink(client, command, qplUrl, hostName)) {
            reject(client, message, ZQErrorMessage(ZQ_CAT_VIRTUAL_HOST, ZQ_MSG_INVALID_ADMIN_SERVER));
            return;
        }
    } else {
        // The server's own loopback (a script's stream playing a recording) is internal: it is known by
        // the addresses of its socket, which the connector recorded before sending a byte on it.
        if (ZQConnection* connection = client->connection())
            if (ZQLoopbackRegistry::process().isOwnLoopback(*connection))
                client->internal = 1;
        hostName = hostFromUrls(zqUrl, qplUrl);
    }

    int32_t index = routes.routeConnection(hostName, client, qplUrl, zqUrl);
    if (index == kZQRouteRefused) {
        ZQString who = client->adminLevel.load() == 1 ? ZQString(u"QuillaroAdmin") : printable(qplUrl);
        reject(client, message,
               ZQErrorMessage(ZQ_CAT_VIRTUAL_HOST, ZQ_MSG_REJECTING_CONNECTION, who, printable(zqUrl)));
        return;
    }
    if (index == kZQRouteRestartFailed) {
        reject(client, message,
               ZQErrorMessage(ZQ_CAT_VIRTUAL_HOST, ZQ_MSG_VIRTUAL_HOST_NOT_AVAILABLE, printable(hostName)));
        return;
    }
    // A host administrator was checked against the record of the host it named; an alias or an unknown
    // name routes to another host, whose administration that record does not cover.
    if (client->adminLevel.load() == 2 && !routes.hostNameAt(index).equalsIgnoreCase(hostName)) {
        client->adminLevel = 0;
        reject(client, message, ZQErrorMessage(ZQ_CAT_VIRTUAL_HOST, ZQ_MSG_INVALID_ADMIN_SERVER));
        return;
    }
    handOver(index, stripQuery(app), client, message);
}

bool ZQConnectHandler::acceptAdminLink(const ZQClientPtr& client, const ZQAmfCommand& command, const ZQString& qplUrl,
                                       ZQString& hostName) {
    ZQString peer = client->connection() ? client->connection()->peerAddressText() : ZQString();
    bool allowed = false;
    for (const ZQString& address : routes.listenerAddresses()) {
        if (address.equalsIgnoreCase(peer) || (address.isEmpty() && peer == u"127.0.0.1")) {
            allowed = true;
            break;
        }
    }
    const ZQAmfValue& object = command.commandObject;
    ZQMBString admin = property(object, "admin");
    ZQMBString timestamp = property(object, "timestamp");
    ZQString vhost(property(object, "vhost").c_str());
    ZQMBString userName = property(object, "username");
    bool serverLevel = admin.equalsIgnoreCase("server");
    if (!qplUrl.equalsIgnoreCase(u"????") || !(serverLevel || admin.equalsIgnoreCase("vhost")) || timestamp.isEmpty() ||
        vhost.isEmpty() || !allowed)
        return false;

    // The markers and the peer address only say where the link comes from; the administrator's
    // own name and password decide what it may do.
    ZQString user(userName.c_str());
    ZQString password = argumentText(command.arg(1));
    if (user.isEmpty() || argumentText(command.arg(0)) != user || password.isEmpty())
        return false;
    ZQAdminVerifier verifier;
    {
        std::lock_guard<std::mutex> guard(g_verifierMutex);
        verifier = g_verifier;
    }
    if (!verifier)
        return false;
    int32_t claimed = serverLevel ? 1 : 2;
    if (verifier(routes.adaptorName(), vhost, user, password) != claimed)
        return false;

    client->userName = std::make_unique<ZQMBString>(userName);
    client->adminLevel = claimed;
    hostName = vhost;
    return true;
}

void ZQConnectHandler::reject(const ZQClientPtr& client, const ZQMsgPtr& message, const ZQEventMessage& event) {
    ZQLogger::instance()->report(event);
    ZQAmfValue reason;
    reason.setString(event.getText().toUtf8().c_str());
    ZQAppInstance::rejectConnection(client, message, reason);
}

void ZQConnectHandler::handOver(int32_t index, const ZQString& appPath, const ZQClientPtr& client,
                                const ZQMsgPtr& message) {
    // The host sends nothing before it refuses, and neither does this guard: the client sees its
    // connection close.
    uint32_t refusal = 0;
    try {
        routes.connectClient(index, appPath, client, message);
        return;
    } catch (const ZQRejectConnection& e) {
        refusal = e.messageId();
    } catch (const ZQResourceLimitExceeded& e) {
        refusal = e.messageId();
    } catch (const ZQAppLoadFailed& e) {
        refusal = e.messageId();
    } catch (...) {
        ZQLogger::instance()->report(
            ZQErrorMessage(ZQ_CAT_APPLICATION, ZQ_MSG_FAILED_LOAD_APPLICATION_INSTANCE, printable(appPath)));
        if (routes.isValidIndex(index))
            routes.postInstanceUnload(index, appPath);
        client->disconnect();
        return;
    }
    ZQLogger::instance()->report(ZQWarningMessage(ZQ_CAT_APPLICATION, refusal, printable(appPath)));
    client->disconnect();
}
