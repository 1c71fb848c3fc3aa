#include "adminserver/ZQAdminLogin.h"

#include "ZQMessageIds.h"
#include "adminserver/ZQAdminAdaptor.h"
#include "adminserver/ZQAdminCommandDispatch.h"
#include "adminserver/ZQAdminConfigLookup.h"
#include "adminserver/ZQAdminServerLink.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQTime.h"
#include "foundation/ZQXmlElement.h"
#include "net/ZQAmfCommand.h"
#include "platform/PlatformRegistry.h"

#include <ctime>

namespace {

ZQString textOf(const ZQAmfValue& value) {
    if (value.type() != ZQAmfValue::String || !value.getString())
        return ZQString();
    return ZQString(ZQMBString(value.getString(), value.stringLength()).c_str());
}

ZQString propertyText(const ZQAmfValue& object, const char* name) {
    const ZQAmfObject* o = object.object();
    return o ? textOf(o->get(name)) : ZQString();
}

// Text the client chose goes into refusals and log lines: no line breaks or control characters.
ZQString printable(const ZQString& text) {
    ZQString out;
    for (int i = 0; i < text.length(); ++i) {
        char16_t c = text.charAt(i);
        out += (c < 0x20 || c == 0x7f) ? char16_t(u'?') : c;
    }
    return out;
}

ZQString localTimeText() {
    struct tm parts;
    char buffer[512];
    if (!ZQTime::toLocalTm(ZQTime::now().seconds(), &parts) || std::strftime(buffer, sizeof buffer, "%c", &parts) == 0)
        return ZQString();
    return ZQString(buffer);
}

ZQString messageText(uint32_t id, const ZQString& insert = ZQString()) {
    ZQEventMessage message = insert.isEmpty() ? ZQEventMessage(ZQSeverityError, ZQ_CAT_ADMIN, id)
                                              : ZQEventMessage(ZQSeverityError, ZQ_CAT_ADMIN, id, insert);
    return message.getText();
}

void refuse(ZQAdminLogin::Decision& decision, const ZQString& text) {
    decision.outcome = ZQAdminLogin::kRefused;
    decision.refusalText = text;
}

// No administrator matched: logged with the peer and the time, answered without saying why.
void refuseUnknown(ZQAdminLogin::Decision& decision, const ZQString& peerAddress) {
    ZQLogger::instance()->report(
        ZQErrorMessage(ZQ_CAT_ADMIN, ZQ_MSG_FAILED_LOGIN_ATTEMPT, printable(peerAddress), localTimeText()));
    refuse(decision, messageText(ZQ_MSG_ADMIN_REQUIRES_CREDENTIALS));
}

} // namespace

void ZQAdminLogin::splitUserField(const ZQString& field, ZQString& service, ZQString& adaptor, ZQString& user) {
    int slash = field.find(u'/');
    if (slash < 0) {
        user = field;
        return;
    }
    user = field.substring(slash + 1);
    ZQString scope = field.left(slash);
    scope.trim();
    if (scope.isEmpty())
        return;
    int colon = scope.find(u':');
    if (colon < 0) {
        adaptor = scope;
        return;
    }
    ZQString servicePart = scope.left(colon);
    servicePart.trim();
    if (!servicePart.isEmpty())
        service = servicePart;
    ZQString adaptorPart = scope.substring(colon + 1);
    if (!adaptorPart.isEmpty())
        adaptor = adaptorPart;
}

void ZQAdminLogin::parseClientUrl(const ZQString& url, ZQString& scheme, ZQString& host) {
    // The host is read once and used both to pick the virtual host and to build the link's URL, so the
    // scope the password was checked in is the scope the link announces.
    scheme = u"rtmp";
    host = u"localhost";
    int sep = url.find(u"://");
    if (sep < 0)
        return;
    if (sep > 0)
        scheme = url.left(sep);
    ZQString rest = url.substring(sep + 3);
    int end = 0;
    while (end < rest.length() && rest.charAt(end) != u':' && rest.charAt(end) != u'/')
        ++end;
    if (end > 0)
        host = rest.left(end);
}

ZQAdminLogin::Decision ZQAdminLogin::decide(const ZQMsgPtr& message, const ZQString& peerAddress) {
    Decision decision;
    if (!message || message->type() != 20)
        return decision;
    ZQAmfCommand command(message);
    const ZQAmfValue& object = command.commandObject;
    if (command.code != ZQAmfCommand::kConnect || !object.isObjectLike() || !object.object())
        return decision;
    decision.transactionId.assign(command.transactionId);
    decision.outcome = kSilentFailure;

    ZQString named;
    ZQString adaptor(ZQAdminConfigLookup::kDefaultAdaptor);
    ZQString userName;
    ZQString password;
    if (command.args.size() >= 2) {
        const ZQAmfValue& first = command.arg(0);
        const ZQAmfValue& second = command.arg(1);
        if (first.type() != ZQAmfValue::String || second.type() != ZQAmfValue::String)
            return decision;
        splitUserField(textOf(first), named, adaptor, userName);
        password = textOf(second);
    }
    ZQString service = named;
    if (service.isEmpty())
        service = ZQAdminConfigLookup::getServiceName();
    if (service.isEmpty())
        service = ZQAdminConfigLookup::kDefaultServiceName;
    decision.serviceName = service;
    decision.userName = userName;
    decision.password = password;

    // The service and the adaptor come from the client and become a registry key and a folder; a name that
    // cannot be one, or a service that is not installed (startServer would then act on whatever the
    // client named), authenticates nobody.
    ZQString checkedFolder;
    bool serviceValid = named.isEmpty() || (platform::isValidRegistryName(std::string(named.toUtf8().c_str())) &&
                                            ZQAdminConfigLookup::serviceExists(named));
    bool adaptorValid = joinNamePath(ZQString(u"/"), adaptor, checkedFolder, ZQNameKind::kFolder);

    ZQString path = ZQAdminConfigLookup::locateServerXml(service);
    if (!fileExists(path)) {
        ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_ADMIN, ZQ_MSG_CONFIGURATION_FILE_NOT_FOUND, path));
        return decision;
    }
    ZQXmlElementPtr root = ZQXmlElement::loadFile(path);
    if (!root) {
        ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_ADMIN, ZQ_MSG_INVALID_CONFIGURATION_FILE, path));
        return decision;
    }
    int lastSlash = path.reverseFind(u'/');
    if (lastSlash < 0)
        return decision;
    ZQString configFolder = path.left(lastSlash);

    ZQString zqUrl = propertyText(object, "zqUrl");
    zqUrl.urlDecode();
    ZQString scheme;
    ZQString hostName;
    parseClientUrl(zqUrl, scheme, hostName);
    decision.qplUrl = propertyText(object, "qplUrl").toUtf8();

    if (!serviceValid || !adaptorValid) {
        refuseUnknown(decision, peerAddress);
        return decision;
    }

    ZQString vhost(ZQAdminConfigLookup::kDefaultVHost);
    ZQString foundAdaptor;
    ZQString foundVHost;
    if (ZQAdminConfigLookup::findVirtualHost(configFolder, hostName, foundAdaptor, foundVHost)) {
        adaptor = foundAdaptor;
        vhost = foundVHost;
    }
    decision.adaptorName = adaptor;
    decision.vhostName = vhost;

    // The address is decided before any password is compared: a peer the lists refuse gets this answer
    // whether its password was right or not, so it cannot use the server to try passwords. It is the
    // answer a name nobody has gets too, so that the peer cannot tell which names exist either.
    ZQAdminUserPtr user = ZQAdminUsers::findAdminUser(root, adaptor, vhost, userName, password, peerAddress);
    if (user->isHostRefused()) {
        refuse(decision, messageText(ZQ_MSG_ADMIN_REQUIRES_CREDENTIALS));
        return decision;
    }
    if (!user->isAuthenticated()) {
        refuseUnknown(decision, peerAddress);
        return decision;
    }
    ZQString port = ZQAdminConfigLookup::getServerPort(configFolder, adaptor);
    if (port.isEmpty()) {
        refuse(decision, messageText(ZQ_MSG_ADMIN_LOGIN_FAILED, printable(userName)));
        return decision;
    }
    ZQString serverHost = ZQAdminConfigLookup::getServerHost(configFolder, adaptor);
    if (serverHost.isEmpty())
        serverHost = u"127.0.0.1";

    decision.user = user;
    decision.adminType = user->getVHost().isEmpty() ? u"server" : u"vhost";
    decision.connectHost = serverHost.toUtf8();
    ZQString url = scheme;
    url += u"://";
    url += hostName;
    url += u":";
    url += port;
    url += u"/admin";
    decision.linkUrl = url.toUtf8();
    decision.outcome = kAccepted;
    return decision;
}

bool ZQAdminLogin::login(ZQAdminCommandDispatch& dispatch, ZQAdminAdaptor& adaptor, const ZQAdminClientPtr& client,
                         const ZQMsgPtr& message) {
    Decision decision = decide(message, client->getPeerAddress());
    if (decision.outcome == kIgnored)
        return true;
    if (!decision.serviceName.isEmpty())
        client->setServiceName(decision.serviceName);
    if (decision.outcome == kSilentFailure)
        return false;
    if (decision.outcome == kRefused) {
        dispatch.rejectLogin(client, decision.transactionId, decision.refusalText);
        return false;
    }

    ZQAdminServerLinkPtr link(new ZQAdminServerLink(client));
    link->setConnectHost(decision.connectHost);
    link->setQplUrl(decision.qplUrl);
    link->setUrl(decision.linkUrl);
    link->setUser(ZQRefObjectPtr(decision.user.get()), decision.adminType.toUtf8());
    link->setCredentials(decision.userName.toUtf8(), decision.password.toUtf8());
    client->setAdminType(decision.adminType);
    client->setAdaptorName(decision.adaptorName);
    client->setVHostName(decision.vhostName);
    adaptor.links.set(client, link);
    {
        ZQLockGuard guard(client->lock());
        client->setState(ZQAdminClient::kLoggedIn);
    }
    // The answer to the login does not depend on the main server being reachable: a link that fails
    // tells the administrator itself.
    link->connectAndWait();
    dispatch.acceptLogin(client, decision.transactionId);
    return true;
}
