#pragma once

#include <cstdint>

#include "foundation/ZQMBString.h"
#include "foundation/ZQRefObject.h"
#include "net/ZQByteStream.h"

// A change list handed to the script's listeners: AMF0 records back to back. It lives only during the
// onChange calls; a listener copies what it keeps.
class ZQSharedObjectSyncList {
public:
    enum Kind : uint16_t { kSync = 0, kStatus = 1, kSend = 2 };

    explicit ZQSharedObjectSyncList(uint16_t kind = kSync) : kind_(kind) {}

    uint16_t kind() const { return kind_; }
    uint32_t count() const { return count_; }
    const ZQByteStream& records() const { return records_; }

    // Kind-0 records. oldBody is the slot's previous body (u32 length, u16 name length, name, AMF0 value), or
    // null when the slot held no value: the old value then reads as undefined.
    void addSuccess(const ZQMBString& name);
    void addClear();
    void addChange(const ZQMBString& name, const uint8_t* oldBody, uint32_t oldBodySize);
    void addDelete(const ZQMBString& name, const uint8_t* oldBody, uint32_t oldBodySize);
    // A record copied as it is (kind 1 and 2).
    void addRaw(const uint8_t* bytes, uint32_t size);
    // The kind-1 record of a status event's payload (u16 code length, code, u16 level length, level): the
    // body of a "_result" command whose information object holds the level and the code, which is what the
    // script reads. False, with nothing added, for a payload whose strings run past its end.
    bool addStatus(const uint8_t* payload, uint32_t size);

private:
    void writeKey(const char* key);
    void writeStringValue(const char* key, const char* text, uint32_t length);
    void writeRecord(const char* code, const ZQMBString* name, bool withOld, const uint8_t* oldBody,
                     uint32_t oldBodySize);

    ZQByteStream records_;
    uint16_t kind_;
    uint32_t count_ = 0;
};

class ZQNetConnection;
class ZQSharedObjectOwnerChannel;

// The script's SharedObject as the live object sees it.
class ZQSharedObjectListener {
public:
    virtual ~ZQSharedObjectListener() = default;
    // Called with the object's lock held: copy, queue and return; never call back into the object.
    virtual void onChange(const ZQSharedObjectSyncList& changes) = 0;
    // The listener's outbound connection, for a proxy copy; null for a local object.
    virtual ZQNetConnection* netConnection() { return nullptr; }
    // The channel to the owning server; by default the netConnection, adapted.
    virtual ZQRefPtr<ZQSharedObjectOwnerChannel> ownerChannel();
};
