#include "server/ZQServer.h"

#include "foundation/ZQException.h"
#include "server/ZQConfigPasswords.h"

namespace {

ZQString nameOf(const ZQString& step) {
    ZQString tag;
    ZQString name;
    splitTagAndName(step, tag, name);
    return name;
}

// Only each user's tag and attributes stay.
void emptyUsers(ZQXmlElement& userList) {
    for (ZQXmlElement* user : userList.findChildren(u"User")) {
        if (user)
            user->removeAllChildren();
    }
}

} // namespace

bool ZQServer::checkAdminPath(const ZQAdminCaller& caller, const std::vector<ZQString>& steps, bool read) {
    if (caller.adminLevel == 1)
        return true;
    size_t n = steps.size();
    auto tag = [&](size_t i) { return i < n ? configStepTag(steps[i]) : ZQString(); };
    // Every path a virtual-host administrator may use lies in its own adaptor and virtual host.
    bool ownScope = n >= 3 && tag(0) == u"Admin" && tag(1) == u"Adaptor" && tag(2) == u"VirtualHost" &&
                    nameOf(steps[1]) == caller.adaptorName && nameOf(steps[2]) == caller.virtualHostName;
    if (ownScope) {
        if ((n == 3 || (n == 4 && tag(3) == u"UserList")) && read)
            return true;
        if (n >= 5 && tag(3) == u"UserList" && tag(4) == u"User" && !caller.userName.isEmpty() &&
            nameOf(steps[4]) == caller.userName)
            return true;
    }
    throw ZQInvalidAdminPriv();
}

bool ZQServer::getConfigValue(const ZQAdminCaller& caller, const std::vector<ZQString>& steps, ZQString& out) {
    out.clear();
    if (steps.empty() || keyNamesPassword(steps))
        return false;
    if (configStepTag(steps[0]) == u"Adaptor") {
        ZQServerUnit* adaptor = findAdaptor(nameOf(steps[0]));
        return adaptor && adaptor->getConfigValue(caller, std::vector<ZQString>(steps.begin() + 1, steps.end()), out);
    }
    ZQLockGuard guard(m_configLock);
    if (!m_configRoot)
        return false;
    checkAdminPath(caller, steps, true);
    ZQXmlElementPtr element = m_configRoot;
    ZQString previousTag;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i > 0)
            previousTag = configStepTag(steps[i - 1]);
        ZQString tag = configStepTag(steps[i]);
        ZQString name = nameOf(steps[i]);
        ZQXmlElementPtr next = element->findChild(tag, name, false);
        if (!next)
            return false;
        element = next;
    }
    if (element->getChildren().empty()) {
        out = element->getText();
        return true;
    }
    ZQXmlElementPtr copy(element->clone());
    if (copy->getName() == u"VirtualHost") {
        ZQXmlElementPtr userList = copy->findChild(u"UserList");
        if (!userList)
            return false;
        emptyUsers(*userList);
    } else if (copy->getName() == u"UserList" && previousTag == u"VirtualHost") {
        emptyUsers(*copy);
    }
    stripPasswords(*copy);
    out = copy->toString();
    return true;
}

bool ZQServer::setConfigValue(const ZQAdminCaller& caller, const std::vector<ZQString>& steps, const ZQString& value) {
    if (steps.empty() || keyNamesPassword(steps))
        return false;
    // Passwords change only through the commands made for that, which store them hashed.
    ZQXmlElementPtr parsed = ZQXmlElement::parse(value);
    if (parsed && holdsPasswordElement(*parsed))
        return false;
    if (configStepTag(steps[0]) == u"Adaptor") {
        ZQServerUnit* adaptor = findAdaptor(nameOf(steps[0]));
        return adaptor && adaptor->setConfigValue(caller, std::vector<ZQString>(steps.begin() + 1, steps.end()), value);
    }
    ZQLockGuard guard(m_configLock);
    if (!m_configRoot)
        return false;
    checkAdminPath(caller, steps, false);
    if (!setXmlPathValue(m_configRoot, steps, value))
        return false;
    return m_configRoot->saveToFile(m_configPath);
}
