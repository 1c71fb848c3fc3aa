#pragma once

#include <cstdint>
#include <vector>

#include "foundation/ZQMBString.h"
#include "net/ZQByteStream.h"

class ZQSharedObjManager;
class ZQSharedObjectListener;

// What the script's SharedObject holds of a live shared object. It names the object and finds it again
// for every call, so it stays safe after the object left its manager: the calls then do nothing and give
// their "not found" result (false, -1, 0 or nothing). Calls come from the script's worker thread while
// clients change the same object on other threads; each call holds the object's data lock.
class ZQSharedObjectHandle {
public:
    // Releases the script's use of the object.
    virtual ~ZQSharedObjectHandle() = default;

    // Appends the slot body (u32 length, u16 name length, name, AMF0 value); false when there is no slot.
    virtual bool getProperty(const ZQMBString& name, ZQByteStream& out) = 0;
    // body is a slot body as getProperty gives it. The result is always false.
    virtual bool setProperty(const ZQMBString& name, const uint8_t* body, uint32_t size) = 0;
    // Always false.
    virtual bool deleteProperty(const ZQMBString& name) = 0;
    // Sends payload as a send event to every subscriber and listener, this script's own included.
    virtual bool send(const uint8_t* payload, uint32_t size) = 0;
    // True when the object has any slot.
    virtual bool getPropertyNames(std::vector<ZQMBString>& names) = 0;
    virtual bool purge() = 0;
    // Writes a changed persistent object; false for a volatile one.
    virtual bool flush() = 0;
    virtual int32_t getResyncDepth() = 0;
    virtual void setResyncDepth(int32_t depth) = 0;
    virtual uint32_t getVersion() = 0;
    // The new lock count; -1 for a proxy copy, which the owner alone may lock.
    virtual int32_t lock() = 0;
    // The lock count left (-1 when it was not locked); at 0 the held changes and requests run.
    virtual int32_t unlock() = 0;
    virtual ZQMBString getName() = 0;
    virtual int32_t size() = 0;
    virtual bool clear() = 0;
};

// The handle of ZQSharedObjManager::openForScript.
class ZQSharedObjectRef : public ZQSharedObjectHandle {
public:
    // manager is not counted: it outlives the script engine that holds the handle.
    ZQSharedObjectRef(ZQSharedObjManager* manager, const ZQMBString& name, uint32_t flags,
                      ZQSharedObjectListener* listener);
    ~ZQSharedObjectRef() override;
    ZQSharedObjectRef(const ZQSharedObjectRef&) = delete;
    ZQSharedObjectRef& operator=(const ZQSharedObjectRef&) = delete;

    bool getProperty(const ZQMBString& name, ZQByteStream& out) override;
    bool setProperty(const ZQMBString& name, const uint8_t* body, uint32_t size) override;
    bool deleteProperty(const ZQMBString& name) override;
    bool send(const uint8_t* payload, uint32_t size) override;
    bool getPropertyNames(std::vector<ZQMBString>& names) override;
    bool purge() override;
    bool flush() override;
    int32_t getResyncDepth() override;
    void setResyncDepth(int32_t depth) override;
    uint32_t getVersion() override;
    int32_t lock() override;
    int32_t unlock() override;
    ZQMBString getName() override { return name_; }
    int32_t size() override;
    bool clear() override;

    uint32_t flags() const { return flags_; }

private:
    ZQSharedObjManager* manager_;
    ZQMBString name_;
    uint32_t flags_;
    ZQSharedObjectListener* listener_;
};
