#include "server/ZQConfigPasswords.h"

ZQString configStepTag(const ZQString& step) {
    ZQString tag;
    ZQString name;
    splitTagAndName(step, tag, name);
    return tag;
}

bool keyNamesPassword(const std::vector<ZQString>& steps) {
    for (const ZQString& step : steps) {
        if (configStepTag(step) == u"Password")
            return true;
    }
    return false;
}

bool holdsPasswordElement(const ZQXmlElement& element) {
    if (element.getName() == u"Password")
        return true;
    for (const ZQXmlElement* child : element.getChildren()) {
        if (child && holdsPasswordElement(*child))
            return true;
    }
    return false;
}

void stripPasswords(ZQXmlElement& element) {
    std::vector<ZQXmlElement*> children = element.getChildren();
    for (ZQXmlElement* child : children) {
        if (!child)
            continue;
        if (child->getName() == u"Password")
            element.removeChild(child);
        else
            stripPasswords(*child);
    }
}
