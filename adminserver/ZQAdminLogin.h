#pragma once

// The login of an administration connection: the first "connect" picks the main-server installation, the
// adaptor and the virtual host, authenticates the user against that installation's Server.xml, checks
// the client's address, finds the main server's adaptor address and sets up the link to the main server.

#include "adminserver/ZQAdminClient.h"
#include "adminserver/ZQAdminUsers.h"
#include "foundation/ZQMBString.h"
#include "foundation/ZQString.h"
#include "net/ZQAmfValue.h"
#include "net/ZQMsgBuffer.h"

class ZQAdminAdaptor;
class ZQAdminCommandDispatch;
class ZQAmfCommand;

class ZQAdminLogin {
public:
    enum Outcome {
        kIgnored,       // not a login attempt: the client stays waiting for one
        kSilentFailure, // refused without a reply: the next message is a new attempt
        kRefused,       // refused with "NetConnection.Connect.Rejected" and refusalText
        kAccepted,
    };

    // What a login decided, before anything is done with the client or a link.
    struct Decision {
        Outcome outcome = kIgnored;
        ZQString serviceName; // the chosen main-server service (also set on most failures)
        ZQString adaptorName; // adaptor folder
        ZQString vhostName;   // virtual-host folder
        ZQString adminType;   // "server" or "vhost"
        ZQString userName;    // the plain name, without "service:adaptor/"
        ZQString password;
        ZQString refusalText;
        ZQAdminUserPtr user;
        ZQMBString connectHost; // the main server's adaptor host, "127.0.0.1" when it names none
        ZQMBString linkUrl;     // scheme://host:port/admin
        ZQMBString qplUrl;
        ZQAmfValue transactionId; // of the connect, for the reply
    };

    // "[[service:]adaptor/]user": the parts that are present are written, the others left as given.
    static void splitUserField(const ZQString& field, ZQString& service, ZQString& adaptor, ZQString& user);
    // The scheme ("rtmp" when none) and host of the client's URL: the host runs from "://" to the first
    // ':' or '/', and is "localhost" when the URL gives none.
    static void parseClientUrl(const ZQString& url, ZQString& scheme, ZQString& host);

    // Decides on one message of a client that has not logged in yet; logs what the login logs.
    static Decision decide(const ZQMsgPtr& message, const ZQString& peerAddress);

    // The whole login: decides, then records the administrator in the client, makes and enters its link,
    // connects it and replies through the dispatch. The result is false when a connect was refused.
    static bool login(ZQAdminCommandDispatch& dispatch, ZQAdminAdaptor& adaptor, const ZQAdminClientPtr& client,
                      const ZQMsgPtr& message);
};
