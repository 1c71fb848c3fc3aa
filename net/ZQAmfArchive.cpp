#include "net/ZQAmfArchive.h"

#include <cstdio>
#include <cstring>

#include "foundation/ZQException.h"

using namespace ZQAmf0;

ZQAmfArchive::ZQAmfArchive() = default;

ZQAmfArchive::ZQAmfArchive(const void* data, uint32_t length) : ZQByteStream(data, length) {}

ZQAmfArchive::~ZQAmfArchive() = default;

void ZQAmfArchive::badData() {
    throw ZQBreakConnection(kBadNetworkData);
}

void ZQAmfArchive::checkRead() {
    if (failed())
        badData();
}

void ZQAmfArchive::serialize(ZQAmfValue& value, bool reset) {
    serializeValue(value, nullptr);
    if (reset)
        resetReferences();
}

void ZQAmfArchive::serializeName(ZQMBString& name) {
    if (isWriting()) {
        size_t n = std::strlen(name.c_str());
        if (n > 0xFFFF) {
            setFailed();
            return;
        }
        writeU16(uint16_t(n));
        writeBytes(name.c_str(), uint32_t(n));
        return;
    }
    uint32_t n = 0;
    const char* at = readStringRef(n, kShortString);
    checkRead();
    const void* nul = std::memchr(at, 0, n);
    if (nul)
        n = uint32_t(static_cast<const char*>(nul) - at);
    name = n ? ZQMBString(at, int(n)) : ZQMBString();
}

void ZQAmfArchive::noteValue() {
    lastHeight_ = 0;
    if (++values_ > kMaxValues)
        badData();
}

int ZQAmfArchive::serializeValue(ZQAmfValue& value, ZQMBString* name) {
    if (!isWriting()) {
        if (name)
            serializeName(*name);
        int marker = readU8();
        checkRead();
        if (marker > kTypedObject || marker == 14 || marker == 15)
            badData();
        if (marker != kObjectEnd)
            noteValue();
        switch (marker) {
        case kNumber:
            serializeNumber(value);
            break;
        case kBoolean:
            serializeBoolean(value);
            break;
        case kString:
        case kMovieClip:
            serializeString(value, kString);
            break;
        case kLongString:
            serializeString(value, kLongString);
            break;
        case kObject:
        case kTypedObject:
            serializeObject(value, marker);
            break;
        case kNull:
            serializeNull(value);
            break;
        case kUndefined:
        case kUnsupported:
            serializeUndefined(value);
            break;
        case kReference:
            serializeReference(value);
            break;
        case kEcmaArray:
            serializeEcmaArray(value);
            break;
        case kStrictArray:
            serializeStrictArray(value);
            break;
        case kDate:
            serializeDate(value);
            break;
        default: // the object end: nothing to read, the object readers stop
            break;
        }
        return marker;
    }

    int marker;
    ZQAmfObject* object = value.object();
    switch (value.type()) {
    case ZQAmfValue::Number:
        marker = kNumber;
        break;
    case ZQAmfValue::Boolean:
        marker = kBoolean;
        break;
    case ZQAmfValue::String:
        marker = std::strlen(value.getString()) < 65536 ? kString : kLongString;
        break;
    case ZQAmfValue::Object:
    case ZQAmfValue::TypedObject:
    case ZQAmfValue::EcmaArray:
    case ZQAmfValue::StrictArray:
        if (!object)
            marker = kNull;
        else
            marker = hasReference(object) ? int(kReference) : int(value.type());
        break;
    case ZQAmfValue::Null:
        marker = kNull;
        break;
    case ZQAmfValue::Date:
        marker = kDate;
        break;
    case ZQAmfValue::Undefined:
        marker = kUndefined;
        break;
    default:
        marker = kUnsupported;
        break;
    }
    if (name)
        serializeName(*name);
    writeU8(uint8_t(marker));
    switch (marker) {
    case kNumber:
        serializeNumber(value);
        break;
    case kBoolean:
        serializeBoolean(value);
        break;
    case kString:
    case kLongString:
        serializeString(value, marker);
        break;
    case kObject:
    case kTypedObject:
        serializeObject(value, marker);
        break;
    case kEcmaArray:
        serializeEcmaArray(value);
        break;
    case kStrictArray:
        serializeStrictArray(value);
        break;
    case kReference:
        serializeReference(value);
        break;
    case kDate:
        serializeDate(value);
        break;
    default: // null, undefined and unsupported carry nothing
        break;
    }
    return marker;
}

void ZQAmfArchive::serializeNumber(ZQAmfValue& value) {
    if (isWriting()) {
        writeDouble(value.number());
        return;
    }
    double v = readDouble();
    checkRead();
    value.setNumber(v);
}

void ZQAmfArchive::serializeBoolean(ZQAmfValue& value) {
    if (isWriting()) {
        writeU8(value.boolean());
        return;
    }
    uint8_t b = readU8();
    checkRead();
    value.setBoolean(b == 1 ? 1 : 0);
}

void ZQAmfArchive::serializeString(ZQAmfValue& value, int marker) {
    if (isWriting()) {
        writeString(value.getString(), marker == kLongString ? kLongString : kShortString);
        return;
    }
    uint32_t n = 0;
    const char* at = readStringRef(n, marker == kLongString ? kLongString : kShortString);
    checkRead();
    if (n > kMaxStringLength)
        badData();
    value.setString(at, n);
}

void ZQAmfArchive::enter() {
    if (depth_ >= kMaxDepth) {
        if (!isWriting())
            badData();
        setFailed();
    }
    ++depth_;
}

uint32_t ZQAmfArchive::addToTable(ZQAmfObject* object) {
    uint32_t index = counter_++;
    setReference(object, index);
    if (!isWriting()) {
        if (open_.size() <= index) {
            open_.resize(size_t(index) + 1, 0);
            height_.resize(size_t(index) + 1, 0);
        }
        open_[index] = 1;
    }
    return index;
}

bool ZQAmfArchive::enterWritten(ZQAmfObject* object) {
    addToTable(object);
    enter();
    if (failed()) {
        leave();
        return false;
    }
    return true;
}

ZQAmfObject* ZQAmfArchive::enterRead(ZQAmfValue& value, uint16_t type, uint32_t& index) {
    ZQRefPtr<ZQAmfObject> object(new ZQAmfObject);
    value.setObject(object.get(), type);
    index = addToTable(object.get());
    enter();
    return object.get();
}

void ZQAmfArchive::leaveRead(uint32_t index, uint32_t below) {
    leave();
    open_[index] = 0;
    height_[index] = below + 1;
    lastHeight_ = height_[index];
}

void ZQAmfArchive::readProperties(ZQAmfObject* object) {
    uint32_t highest = 0;
    for (;;) {
        ZQMBString name;
        ZQAmfValue child;
        if (serializeValue(child, &name) == kObjectEnd)
            break;
        if (lastHeight_ > highest)
            highest = lastHeight_;
        object->append(name, child);
    }
    lastHeight_ = highest;
}

void ZQAmfArchive::writeProperties(const ZQAmfObject* object, size_t first) {
    for (size_t i = first; i < object->count() && !failed(); ++i) {
        ZQMBString name = object->nameAt(i);
        ZQAmfValue value = object->valueAt(i);
        serializeValue(value, &name);
    }
    writeU16(0);
    writeU8(kObjectEnd);
}

void ZQAmfArchive::serializeObject(ZQAmfValue& value, int marker) {
    if (isWriting()) {
        ZQAmfObject* object = value.object();
        if (!enterWritten(object))
            return;
        size_t first = 0;
        if (marker == kTypedObject) {
            ZQMBString className("Object");
            if (object->count() > 0 && std::strcmp(object->nameAt(0).c_str(), "constructor") == 0) {
                className = ZQMBString(object->valueAt(0).getString());
                first = 1;
            }
            serializeName(className);
        }
        writeProperties(object, first);
        leave();
        return;
    }
    uint32_t index;
    ZQAmfObject* object = enterRead(value, uint16_t(marker), index);
    object->reserve(5);
    if (marker == kTypedObject) {
        ZQMBString className;
        serializeName(className);
        ZQAmfValue name;
        name.setString(className.c_str());
        object->append("constructor", name);
    }
    readProperties(object);
    leaveRead(index, lastHeight_);
}

void ZQAmfArchive::serializeEcmaArray(ZQAmfValue& value) {
    if (isWriting()) {
        ZQAmfObject* object = value.object();
        if (!enterWritten(object))
            return;
        // Peers take the pairs up to the end marker; the count in front is written as 0.
        writeU32(0);
        writeProperties(object, 0);
        leave();
        return;
    }
    uint32_t index;
    ZQAmfObject* object = enterRead(value, ZQAmfValue::EcmaArray, index);
    object->reserve(5);
    readU32(); // the count is advisory and not trusted
    checkRead();
    readProperties(object);
    leaveRead(index, lastHeight_);
}

void ZQAmfArchive::serializeStrictArray(ZQAmfValue& value) {
    if (isWriting()) {
        ZQAmfObject* object = value.object();
        if (!enterWritten(object))
            return;
        writeU32(uint32_t(object->count()));
        for (size_t i = 0; i < object->count() && !failed(); ++i) {
            ZQAmfValue element = object->valueAt(i);
            serializeValue(element, nullptr);
        }
        leave();
        return;
    }
    uint32_t index;
    // Read strict arrays come back as ECMA arrays; stored data and relays rely on it.
    ZQAmfObject* object = enterRead(value, ZQAmfValue::EcmaArray, index);
    uint32_t count = readU32();
    checkRead();
    // Every element takes at least one byte, so a count beyond the data is a lie.
    if (count > remaining())
        badData();
    uint32_t highest = 0;
    char indexName[16];
    for (uint32_t i = 0; i < count; ++i) {
        ZQAmfValue element;
        serializeValue(element, nullptr);
        if (lastHeight_ > highest)
            highest = lastHeight_;
        std::snprintf(indexName, sizeof indexName, "%u", i);
        object->append(indexName, element);
    }
    leaveRead(index, highest);
}

void ZQAmfArchive::serializeReference(ZQAmfValue& value) {
    if (isWriting()) {
        int index = referenceIndex(value.object());
        // Only 16 bits reach the wire; a larger index would name the wrong object.
        if (index < 0 || index > 0xFFFF) {
            setFailed();
            return;
        }
        writeU16(uint16_t(index));
        return;
    }
    uint16_t index = readU16();
    checkRead();
    if (index >= table_.size() || !table_[index])
        return;
    // An object that refers to itself (or to an enclosing object) would form a counted cycle.
    if (index < open_.size() && open_[index])
        badData();
    uint32_t height = index < height_.size() ? height_[index] : 0;
    if (depth_ + height > kMaxDepth)
        badData();
    value.setObject(table_[index].get(), ZQAmfValue::EcmaArray);
    lastHeight_ = height;
}

void ZQAmfArchive::serializeDate(ZQAmfValue& value) {
    if (isWriting()) {
        writeDouble(value.dateMs());
        writeU16(value.zone());
        return;
    }
    double ms = readDouble();
    uint16_t zone = readU16();
    checkRead();
    value.setDate(ms, zone);
}

void ZQAmfArchive::serializeNull(ZQAmfValue& value) {
    if (!isWriting())
        value.setNull();
}

void ZQAmfArchive::serializeUndefined(ZQAmfValue& value) {
    if (!isWriting())
        value.clear();
}

void ZQAmfArchive::resetReferences() {
    table_.clear();
    open_.clear();
    height_.clear();
    index_.clear();
    counter_ = 0;
    values_ = 0;
}

void ZQAmfArchive::setReference(ZQAmfObject* object, uint32_t index) {
    if (table_.size() <= index)
        table_.resize(size_t(index) + 1);
    if (table_[index])
        index_.erase(table_[index].get());
    table_[index] = ZQRefPtr<ZQAmfObject>(object);
    if (object)
        index_.emplace(object, index);
}

bool ZQAmfArchive::hasReference(ZQAmfObject* object) const {
    return object && index_.count(object) != 0;
}

int ZQAmfArchive::referenceIndex(ZQAmfObject* object) const {
    auto it = object ? index_.find(object) : index_.end();
    return it == index_.end() ? -1 : int(it->second);
}
