#include "server/ZQVirtualDirectoryMap.h"

#include "foundation/ZQFileSystem.h"
#include "foundation/ZQWideChar.h"

bool ZQVirtualDirectoryMap::IgnoreCase::operator()(const ZQString& a, const ZQString& b) const {
    return zqWcsicmp(a.c_str(), b.c_str()) < 0;
}

ZQVirtualDirectoryMap::ZQVirtualDirectoryMap(const ZQXmlElementPtr& element, const ZQString& childTag) {
    if (!element)
        return;
    for (ZQXmlElement* child : element->findChildren(childTag)) {
        ZQString text = child->getText();
        text.trim();
        int semicolon = text.find(u';');
        if (text.isEmpty() || semicolon < 0)
            continue;
        ZQString virtualDir = text.left(semicolon);
        virtualDir.trim();
        int length = virtualDir.length();
        if (length > 0 && virtualDir.charAt(length - 1) == u'/')
            virtualDir = virtualDir.left(length - 1);
        if (virtualDir.isEmpty())
            continue;
        // A later entry for the same directory in any letter case replaces the earlier one.
        directories.erase(virtualDir);
        directories[virtualDir] = text.substring(semicolon + 1);
    }
}

ZQString ZQVirtualDirectoryMap::resolve(const ZQString& path) const {
    int slash = path.reverseFind(u'/');
    if (slash < 0)
        return ZQString();
    ZQString dir = path.left(slash);
    ZQString file = path.substring(slash + 1);
    ZQString rest;
    for (;;) {
        auto found = directories.find(dir);
        if (found != directories.end()) {
            ZQString folder;
            ZQString full;
            if (!joinPath(found->second, rest, folder) || !joinPath(folder, file, full))
                return ZQString();
            return full;
        }
        int cut = dir.reverseFind(u'/');
        if (cut < 0)
            return ZQString();
        ZQString name = dir.substring(cut + 1);
        rest = rest.isEmpty() ? name : name + u"/" + rest;
        dir = dir.left(cut);
    }
}
