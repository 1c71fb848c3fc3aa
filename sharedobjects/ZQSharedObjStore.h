#pragma once

#include <cstdint>

#include "foundation/ZQString.h"

// What a shared object's data needs of its owner (the instance's shared-object manager): where its file
// lives, how long the script may hold its lock, and the log stream its entries go to.
class ZQSharedObjStore {
public:
    virtual ~ZQSharedObjStore() = default;

    // The path of the object's file without extension; empty when the name may not become a path.
    virtual ZQString filePath(const ZQString& name) = 0;
    // Milliseconds the script may hold an object's lock before a waiting request breaks it; -1 for none.
    virtual int32_t lockTimeout() = 0;
    virtual ZQString logStreamName() = 0;
};
