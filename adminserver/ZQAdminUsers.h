#pragma once

// Administrators are User elements of the managed server's Server.xml, either server administrators
// (Admin/Server/UserList) or administrators of one virtual host (Admin/Adaptor/VirtualHost/UserList). Each
// login builds a fresh record from what the client sent; the lookup authenticates it and fills its access
// lists, which are then tested against the client's address.

#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "foundation/ZQXmlElement.h"

#include <vector>

class ZQConnection;

class ZQAdminUser : public ZQRefObject {
public:
    ZQAdminUser(const ZQString& name, const ZQString& password);
    ~ZQAdminUser() override;

    // Comma-separated host lists: entries trimmed and lower-cased, empty entries skipped; "all" replaces
    // the list. A non-empty allow list always lets 127.0.0.1 in.
    void setAllowList(const ZQString& text);
    void setDenyList(const ZQString& text);
    // "Deny,Allow" gives "DA", "Allow,Deny" gives "AD" (words without case, blanks ignored); anything
    // else leaves the order as it is.
    void setOrder(const ZQString& text);

    // The peer address passes the lists (127.0.0.1 always does; no lists let everybody in).
    bool isAllowed(const ZQConnection& connection) const;
    bool isAllowed(const ZQString& peerAddress) const;

    ZQString getPassword() const { return password; }
    ZQString getName() const { return name; }
    bool isAuthenticated() const { return authenticated != 0; }
    // Every administrator of the name refused the client's address, so no password was compared.
    bool isHostRefused() const { return hostRefused; }
    // Empty for a server administrator, the virtual-host folder for a virtual-host administrator.
    ZQString getVHost() const { return vhost; }
    const std::vector<ZQString>& getAllowList() const { return allow; }
    const std::vector<ZQString>& getDenyList() const { return deny; }
    ZQString getOrder() const { return order; }

private:
    friend class ZQAdminUsers;

    ZQString name;
    ZQString password;
    uint8_t authenticated = 0;
    bool hostRefused = false;
    ZQString vhost;
    std::vector<ZQString> allow;
    std::vector<ZQString> deny;
    ZQString order{u"DA"};
};

using ZQAdminUserPtr = ZQRefPtr<ZQAdminUser>;

class ZQAdminUsers {
public:
    // The record for the name and password: authenticated as server administrator (vhost empty) or as
    // administrator of the virtual host of the adaptor, or not authenticated. Never empty.
    static ZQAdminUserPtr findAdminUser(const ZQXmlElementPtr& root, const ZQString& adaptorName,
                                        const ZQString& vhostName, const ZQString& userName, const ZQString& password);
    // The same lookup for a client at peerAddress, with the address decided first: an administrator of the
    // name whose lists refuse the peer is passed over before its password is looked at, so a refused peer
    // gets the same answer for a right password as for a wrong one. When every administrator of the name
    // refuses the peer, the record is not authenticated and isHostRefused() is true.
    static ZQAdminUserPtr findAdminUser(const ZQXmlElementPtr& root, const ZQString& adaptorName,
                                        const ZQString& vhostName, const ZQString& userName, const ZQString& password,
                                        const ZQString& peerAddress);
    // The record with its lists filled when the first User of that name in the list holds the password;
    // an empty reference otherwise. Stored passwords are checked by the one password routine: a missing,
    // empty or undecodable one matches nothing.
    static ZQAdminUserPtr matchUser(const ZQAdminUserPtr& record, const std::vector<ZQXmlElement*>& users);

private:
    // Allow, Deny and Order of a User element onto the record.
    static void fillLists(ZQAdminUser& record, const ZQXmlElement* user);
};
