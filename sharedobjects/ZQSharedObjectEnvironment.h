#pragma once

#include <cstdint>

#include "foundation/ZQString.h"

// The virtual host's count of shared objects, against which an instance creates its objects.
class ZQSharedObjectLimits {
public:
    virtual ~ZQSharedObjectLimits() = default;
    // -1 for no limit.
    virtual int32_t getMaxSharedObjects() = 0;
    virtual int32_t getSharedObjectCount() = 0;
    virtual void addSharedObject() = 0;
    virtual void removeSharedObjects(int32_t count) = 0;
};

// The instance's virtual directories: a physical path for a virtual one, empty when nothing maps.
class ZQSharedObjectDirectories {
public:
    virtual ~ZQSharedObjectDirectories() = default;
    virtual ZQString resolve(const ZQString& virtualPath) = 0;
};
