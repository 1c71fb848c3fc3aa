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

// The first User of the list with that name; an empty name finds nothing.
ZQXmlElement* firstNamed(const std::vector<ZQXmlElement*>& users, const ZQString& name) {
    if (name.isEmpty())
        return nullptr;
    for (ZQXmlElement* candidate : users) {
        ZQString candidateName = candidate->getAttribute(u"name");
        if (!candidateName.isEmpty() && candidateName.equals(name))
            return candidate;
    }
    return nullptr;
}

// Hashed, base64 and plain stored forms all go through the one routine, which compares in constant time
// and lets a missing, empty or undecodable stored password match nothing.
bool passwordMatches(const ZQString& password, const ZQXmlElement* user) {
    ZQXmlElementPtr stored = user->findChild(u"Password");
    return stored && ZQPasswordHash::verify(password, stored.get());
}

} // namespace

void ZQAdminUsers::fillLists(ZQAdminUser& record, const ZQXmlElement* user) {
    auto text = [&](const char16_t* tag) {
        ZQXmlElementPtr child = user->findChild(tag);
        return child ? child->getText() : ZQString();
    };
    record.setAllowList(text(u"Allow"));
    record.setDenyList(text(u"Deny"));
    ZQString order = text(u"Order");
    record.setOrder(order.isEmpty() ? ZQString(u"Deny,Allow") : order);
}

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
    // The machine itself passes every list, so this is the lookup without an address check.
    return findAdminUser(root, adaptorName, vhostName, userName, password, ZQString(u"127.0.0.1"));
}

ZQAdminUserPtr ZQAdminUsers::findAdminUser(const ZQXmlElementPtr& root, const ZQString& adaptorName,
                                           const ZQString& vhostName, const ZQString& userName,
                                           const ZQString& password, const ZQString& peerAddress) {
    ZQAdminUserPtr record(new ZQAdminUser(userName, password));
    ZQXmlElementPtr admin = root ? root->findChild(u"Admin") : ZQXmlElementPtr();
    if (!admin || userName.isEmpty())
        return record;
    // The server administrator of the name first, then the one of the virtual host.
    ZQXmlElementPtr server = admin->findChild(u"Server");
    ZQXmlElement* candidates[2] = {firstNamed(usersOf(server.get()), userName), nullptr};
    ZQXmlElement* adaptor = namedChild(admin, u"Adaptor", adaptorName);
    if (adaptor)
        candidates[1] = firstNamed(usersOf(namedChild(ZQXmlElementPtr(adaptor), u"VirtualHost", vhostName)), userName);
    bool anyCandidate = false;
    bool anyAllowed = false;
    for (int i = 0; i < 2; ++i) {
        if (!candidates[i])
            continue;
        anyCandidate = true;
        ZQAdminUser lists(userName, ZQString());
        fillLists(lists, candidates[i]);
        if (!lists.isAllowed(peerAddress))
            continue;
        anyAllowed = true;
        if (!passwordMatches(password, candidates[i]))
            continue;
        fillLists(*record, candidates[i]);
        record->authenticated = 1;
        record->vhost = i == 0 ? ZQString() : vhostName;
        return record;
    }
    record->hostRefused = anyCandidate && !anyAllowed;
    return record;
}

ZQAdminUserPtr ZQAdminUsers::matchUser(const ZQAdminUserPtr& record, const std::vector<ZQXmlElement*>& users) {
    if (!record || record->name.isEmpty())
        return ZQAdminUserPtr();
    ZQXmlElement* user = firstNamed(users, record->name);
    if (!user || !passwordMatches(record->password, user))
        return ZQAdminUserPtr();
    fillLists(*record, user);
    return record;
}
