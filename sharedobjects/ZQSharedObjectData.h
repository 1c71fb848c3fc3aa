#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "foundation/ZQLock.h"
#include "foundation/ZQMBString.h"
#include "foundation/ZQString.h"
#include "net/ZQByteStream.h"
#include "sharedobjects/ZQSharedObjStore.h"
#include "sharedobjects/ZQSharedObjectListener.h"
#include "sharedobjects/ZQSharedObjectMessage.h"

// One named slot. The body is the slot as it travels: u32 payload length, u16 name length, name, one AMF0
// value. An empty body marks a deleted slot, remembered with its version so that late users hear of it.
struct ZQSharedObjectSlot {
    uint32_t version = 0;
    std::vector<uint8_t> body;

    bool isDeleted() const { return body.empty(); }
    uint32_t bodyLength() const { return uint32_t(body.size()); }
};

// The content of one shared object: slots with versions, the object's version and flags, and its .qso file
// when persistent. Every operation except propertyCount runs with the data lock held by the caller; each
// applying operation writes the events for the requester (answer), for everybody else (broadcast) and the
// records for the script's listeners (change list).
class ZQSharedObjectData {
public:
    static constexpr uint16_t kFileFormat = 3;

    ZQSharedObjectData(const ZQMBString& name, ZQSharedObjStore* store, uint32_t flags);
    ~ZQSharedObjectData();
    ZQSharedObjectData(const ZQSharedObjectData&) = delete;
    ZQSharedObjectData& operator=(const ZQSharedObjectData&) = delete;

    bool load();
    bool save();

    int32_t propertyCount();
    bool getPropertyNames(std::vector<ZQMBString>& names) const;
    bool getProperty(const ZQMBString& name, ZQByteStream& out) const;
    // Script changes: the events go to the live object's pending stream.
    bool setProperty(const ZQMBString& name, const uint8_t* body, uint32_t bodySize, ZQByteStream& pending);
    bool deleteProperty(const ZQMBString& name, ZQByteStream& pending);
    bool clear(ZQByteStream& pending);
    bool purge();

    uint16_t lock();
    int32_t unlock();
    void resetLock();

    void writeUseAnswer(const ZQSharedObjectMessage& request, ZQByteStream& out, bool withVersions) const;
    void writeFullState(ZQByteStream& out, bool withVersions) const;

    // Requests of a client or of a proxy (serverCopy); the reader stands at the event. True when the data
    // changed; the caller then raises the version once per message.
    bool requestChange(const ZQSharedObjectMessage& request, ZQByteStream& answer, ZQByteStream& broadcast,
                       ZQSharedObjectSyncList* changes, bool serverCopy);
    bool requestRemove(const ZQSharedObjectMessage& request, ZQByteStream& answer, ZQByteStream& broadcast,
                       ZQSharedObjectSyncList* changes, bool serverCopy);
    bool requestClear(const ZQSharedObjectMessage& request, ZQByteStream& answer, ZQByteStream& broadcast,
                      ZQSharedObjectSyncList* changes, bool serverCopy);
    void clearAll(ZQByteStream* first, ZQByteStream* second, ZQSharedObjectSyncList* changes);

    // A proxy copy taking the owning server's messages.
    void applyChange(const ZQSharedObjectMessage& message, ZQByteStream* first, ZQByteStream* second,
                     ZQSharedObjectSyncList* changes);
    void applyChangeAccepted(const ZQSharedObjectMessage& message, ZQByteStream* answer, bool withVersions,
                             ZQByteStream* broadcast, ZQSharedObjectSyncList* changes);
    void applyRemove(const ZQSharedObjectMessage& message, ZQByteStream* answer, ZQByteStream* broadcast,
                     ZQSharedObjectSyncList* changes);
    void applySlotVersion(const ZQSharedObjectMessage& message, ZQByteStream* answer, bool withVersions);

    // Checks that the current event's payload is a name and exactly one AMF0 value; raises ZQBreakConnection
    // 0xc0000405 otherwise, so that nothing malformed is stored and later handed to other users.
    static void checkSlotEvent(const ZQSharedObjectMessage& message);
    // Checks every event of a message whose payload the server reads, before anything of it is applied.
    static void checkEvents(ZQSharedObjectMessage& message);

    ZQLock& mutex() { return lock_; }
    uint32_t version() const { return version_; }
    void setVersion(uint32_t version) { version_ = version; }
    void raiseVersion() { ++version_; }
    uint32_t savedVersion() const { return savedVersion_; }
    uint32_t flags() const { return flags_; }
    bool isPersistent() const { return (flags_ & kZQSOPersistent) != 0; }
    bool isServerCopy() const { return (flags_ & kZQSOServerCopy) != 0; }
    void setServerCopy(bool on) { flags_ = on ? (flags_ | kZQSOServerCopy) : (flags_ & ~kZQSOServerCopy); }
    uint32_t tombstoneWindow() const { return window_; }
    void setTombstoneWindow(uint32_t window) { window_ = window; }
    const ZQMBString& name() const { return name_; }
    const ZQString& wideName() const { return wideName_; }
    const ZQString& filePath() const { return filePath_; }
    uint16_t lockCount() const { return lockCount_; }
    uint32_t lockTick() const { return lockTick_; }
    ZQSharedObjStore* store() const { return store_; }
    const std::map<ZQMBString, ZQSharedObjectSlot>& slots() const { return slots_; }

private:
    bool outsideWindow(uint32_t slotVersion) const { return version_ - slotVersion > window_; }
    void makeSlot(ZQSharedObjectSlot& slot, const uint8_t* body, uint32_t bodySize);
    void report(uint32_t messageId, const ZQString& path) const;
    void logWarning(const ZQString& text) const;
    bool parseFile(const std::vector<uint8_t>& bytes);
    void setAside(const ZQString& path) const;

    uint32_t version_ = 0;
    uint32_t savedVersion_ = 0;
    uint32_t flags_;
    uint32_t window_ = 0xFFFFFFFFu;
    ZQMBString name_;
    ZQString wideName_;
    std::map<ZQMBString, ZQSharedObjectSlot> slots_;
    ZQSharedObjStore* store_;
    // The data lock: guards every field of this object and, for the live object, its pending changes and
    // waiting requests. Taken before the live object's own lock.
    ZQLock lock_;
    ZQString filePath_;
    uint16_t lockCount_ = 0;
    uint32_t lockTick_ = 0;
    // Version carried by the latest clear: a user holding an older version never heard of it and is sent
    // the full state instead of the slots changed since its version.
    uint32_t clearVersion_ = 0;
    // The file held bytes that were kept aside; the next save writes a new one.
    bool fileSetAside_ = false;
};
