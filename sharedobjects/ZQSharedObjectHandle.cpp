#include "sharedobjects/ZQSharedObjectHandle.h"

#include "sharedobjects/ZQSharedObjManager.h"

namespace {

// Runs op on the object's data under its data lock; notFound when the object is gone.
template <class Result, class Op>
Result withObject(ZQSharedObjManager* manager, const ZQMBString& name, uint32_t flags, Result notFound, Op op) {
    if (!manager)
        return notFound;
    ZQSharedObjectPtr object = manager->find(name, flags);
    if (!object.get() || !object->getData())
        return notFound;
    Result result;
    {
        ZQLockGuard guard(object->getData()->mutex());
        result = op(*object, *object->getData());
    }
    // A proxy copy's changes go to its owner once the data lock is left.
    object->sendOutbox();
    return result;
}

} // namespace

ZQSharedObjectRef::ZQSharedObjectRef(ZQSharedObjManager* manager, const ZQMBString& name, uint32_t flags,
                                     ZQSharedObjectListener* listener)
    : manager_(manager), name_(name), flags_(flags), listener_(listener) {}

ZQSharedObjectRef::~ZQSharedObjectRef() {
    if (manager_)
        manager_->releaseForScript(name_, flags_, listener_);
}

bool ZQSharedObjectRef::getProperty(const ZQMBString& name, ZQByteStream& out) {
    return withObject(manager_, name_, flags_, false,
                      [&](ZQSharedObject&, ZQSharedObjectData& data) { return data.getProperty(name, out); });
}

bool ZQSharedObjectRef::setProperty(const ZQMBString& name, const uint8_t* body, uint32_t size) {
    return withObject(manager_, name_, flags_, false, [&](ZQSharedObject& object, ZQSharedObjectData& data) {
        data.setProperty(name, body, size, object.pending());
        object.flushPending();
        return false;
    });
}

bool ZQSharedObjectRef::deleteProperty(const ZQMBString& name) {
    return withObject(manager_, name_, flags_, false, [&](ZQSharedObject& object, ZQSharedObjectData& data) {
        data.deleteProperty(name, object.pending());
        object.flushPending();
        return false;
    });
}

bool ZQSharedObjectRef::send(const uint8_t* payload, uint32_t size) {
    return withObject(manager_, name_, flags_, false, [&](ZQSharedObject& object, ZQSharedObjectData& data) {
        ZQByteStream out;
        uint32_t end = writeMessageHeader(out, data.name(), flags_, 0);
        out.writeU8(ZQSOEventSend);
        out.writeU32(size);
        out.writeBytes(payload, size);
        ZQMsgPtr message = buildSharedObjectMessage(out, end, data.version());
        if (!message.get())
            return false;
        object.broadcastSend(nullptr, message, data.version());
        return true;
    });
}

bool ZQSharedObjectRef::getPropertyNames(std::vector<ZQMBString>& names) {
    return withObject(manager_, name_, flags_, false,
                      [&](ZQSharedObject&, ZQSharedObjectData& data) { return data.getPropertyNames(names); });
}

bool ZQSharedObjectRef::purge() {
    return withObject(manager_, name_, flags_, false,
                      [](ZQSharedObject&, ZQSharedObjectData& data) { return data.purge(), true; });
}

bool ZQSharedObjectRef::flush() {
    return withObject(manager_, name_, flags_, false,
                      [](ZQSharedObject&, ZQSharedObjectData& data) { return data.save(); });
}

int32_t ZQSharedObjectRef::getResyncDepth() {
    return withObject(manager_, name_, flags_, int32_t(-1),
                      [](ZQSharedObject&, ZQSharedObjectData& data) { return int32_t(data.tombstoneWindow()); });
}

void ZQSharedObjectRef::setResyncDepth(int32_t depth) {
    withObject(manager_, name_, flags_, false, [&](ZQSharedObject&, ZQSharedObjectData& data) {
        data.setTombstoneWindow(uint32_t(depth));
        return true;
    });
}

uint32_t ZQSharedObjectRef::getVersion() {
    return withObject(manager_, name_, flags_, uint32_t(0),
                      [](ZQSharedObject&, ZQSharedObjectData& data) { return data.version(); });
}

int32_t ZQSharedObjectRef::lock() {
    return withObject(manager_, name_, flags_, int32_t(-1), [](ZQSharedObject&, ZQSharedObjectData& data) {
        return data.isServerCopy() ? int32_t(-1) : int32_t(data.lock());
    });
}

int32_t ZQSharedObjectRef::unlock() {
    return withObject(manager_, name_, flags_, int32_t(-1), [](ZQSharedObject& object, ZQSharedObjectData& data) {
        if (data.isServerCopy())
            return int32_t(-1);
        int32_t left = data.unlock();
        // An unmatched unlock still lets the requests that wait run: the lock they wait for is not held.
        if (data.lockCount() == 0)
            object.processWaiting();
        return left;
    });
}

int32_t ZQSharedObjectRef::size() {
    return withObject(manager_, name_, flags_, int32_t(0),
                      [](ZQSharedObject&, ZQSharedObjectData& data) { return data.propertyCount(); });
}

bool ZQSharedObjectRef::clear() {
    return withObject(manager_, name_, flags_, false, [](ZQSharedObject& object, ZQSharedObjectData& data) {
        data.clear(object.pending());
        object.flushPending();
        return true;
    });
}
