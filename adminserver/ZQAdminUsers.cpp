#include "adminserver/ZQAdminUsers.h"

#include "foundation/ZQPasswordHash.h"
#include "net/ZQCommBridge.h"
#include "net/ZQConnection.h"

namespace {

// Splits a host list into trimmed, lower-cased entries; "all" stands for everybody and ends the list.
std::vector<ZQString> parseHostList(const ZQString& text) {
    std::vector<ZQString> list;
    int start = 0;
    int n = text.length();
    while (start <= n) {
        int comma = start;
        while (comma < n && text.charAt(comma) != u',')
            ++comma;
        ZQString entry = text.substring(start, comma - start);
        start = comma + 1;
        entry.trim();
        if (entry.isEmpty())
            continue;
        entry.toLowerCase();
        if (entry.equals(u"all")) {
            list.clear();
            list.push_back(entry);
            break;
        }
        list.push_back(entry);
    }
    return list;
}

// The first child with the tag whose "name" attribute equals name exactly; an empty name finds nothing.
ZQXmlElement* namedChild(const ZQXmlElementPtr& parent, const char16_t* tag, const ZQString& name) {
    if (!parent || name.isEmpty())
        return nullptr;
    for (ZQXmlElement* child : parent->findChildren(tag)) {
        if (child->getAttribute(u"name").equals(name))
            return child;
    }
    return nullptr;
}

std::vector<ZQXmlElement*> usersOf(const ZQXmlElement* scope) {
    if (!scope)
        return {};
    ZQXmlElementPtr list = scope->findChild(u"UserList");
    return list ? list->findChildren(u"User") : std::vector<ZQXmlElement*>();
}

} // namespace

ZQAdminUser::ZQAdminUser(const ZQString& name, const ZQString& password) : name(name), password(password) {}

ZQAdminUser::~ZQAdminUser() = default;

void ZQAdminUser::setAllowList(const ZQString& text) {
    allow = parseHostList(text);
    // The machine itself may always administer.
    if (!allow.empty())
        allow.push_back(ZQString(u"127.0.0.1"));
}

void ZQAdminUser::setDenyList(const ZQString& text) {
    deny = parseHostList(text);
}

void ZQAdminUser::setOrder(const ZQString& text) {
    order = parseAccessOrder(text, order);
}

bool ZQAdminUser::isAllowed(const ZQConnection& connection) const {
    return isAllowed(connection.peerAddressText());
}

bool ZQAdminUser::isAllowed(const ZQString& peerAddress) const {
    return isHostAllowed(peerAddress, allow, deny, order, nullptr);
}

ZQAdminUserPtr ZQAdminUsers::findAdminUser(const ZQXmlElementPtr& root, const ZQString& adaptorName,
                                           const ZQString& vhostName, const ZQString& userName,
                                           const ZQString& password) {
    ZQAdminUserPtr record(new ZQAdminUser(userName, password));
    ZQXmlElementPtr admin = root ? root->findChild(u"Admin") : ZQXmlElementPtr();
    if (!admin)
        return record;
    ZQXmlElementPtr server = admin->findChild(u"Server");
    if (matchUser(record, usersOf(server.get()))) {
        record->authenticated = 1;
        record->vhost.clear();
        return record;
    }
    ZQXmlElement* adaptor = namedChild(admin, u"Adaptor", adaptorName);
    if (!adaptor)
        return record;
    ZQXmlElement* vhost = namedChild(ZQXmlElementPtr(adaptor), u"VirtualHost", vhostName);
    if (matchUser(record, usersOf(vhost))) {
        record->authenticated = 1;
        record->vhost = vhostName;
    }
    return record;
}

ZQAdminUserPtr ZQAdminUsers::matchUser(const ZQAdminUserPtr& record, const std::vector<ZQXmlElement*>& users) {
    if (!record || record->name.isEmpty())
        return ZQAdminUserPtr();
    ZQXmlElement* user = nullptr;
    for (ZQXmlElement* candidate : users) {
        ZQString name = candidate->getAttribute(u"name");
        if (!name.isEmpty() && name.equals(record->name)) {
            user = candidate;
            break;
        }
    }
    if (!user)
        return ZQAdminUserPtr();
    // Hashed, base64 and plain stored forms all go through the one routine, which compares in constant
    // time and lets a missing, empty or undecodable stored password match nothing.
    ZQXmlElementPtr stored = user->findChild(u"Password");
    if (!stored || !ZQPasswordHash::verify(record->password, stored.get()))
        return ZQAdminUserPtr();
    auto text = [&](const char16_t* tag) {
        ZQXmlElementPtr child = user->findChild(tag);
        return child ? child->getText() : ZQString();
    };
    record->setAllowList(text(u"Allow"));
    record->setDenyList(text(u"Deny"));
    ZQString order = text(u"Order");
    record->setOrder(order.isEmpty() ? ZQString(u"Deny,Allow") : order);
    return record;
}
