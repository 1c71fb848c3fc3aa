#pragma once

#include "foundation/ZQRefObject.h"
#include "foundation/ZQString.h"
#include "foundation/ZQXmlElement.h"

#include <map>

// The virtual directories of a virtual host: leading directories of stream names mapped to physical
// folders. Filled once by the constructor and never changed, so resolve reads it without a lock.
class ZQVirtualDirectoryMap : public ZQRefObject {
public:
    // Reads every child of element with childTag ("Streams"); element may be empty.
    ZQVirtualDirectoryMap(const ZQXmlElementPtr& element, const ZQString& childTag);
    ~ZQVirtualDirectoryMap() override = default;

    // The file-system path of a stream or shared-object name: the longest mapped virtual directory that
    // leads the name's directories wins, and the directory names below it are kept. Empty when no
    // virtual directory applies (the caller then uses its own folder) or the name cannot be joined.
    ZQString resolve(const ZQString& path) const;

    size_t size() const { return directories.size(); }

private:
    struct IgnoreCase {
        bool operator()(const ZQString& a, const ZQString& b) const;
    };
    std::map<ZQString, ZQString, IgnoreCase> directories;
};

using ZQVirtualDirectoryMapPtr = ZQRefPtr<ZQVirtualDirectoryMap>;
