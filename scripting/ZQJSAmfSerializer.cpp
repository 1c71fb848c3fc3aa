#include "scripting/ZQJSAmfSerializer.h"

#include "foundation/ZQException.h"
#include "net/ZQAmfArchive.h"
#include "scripting/ZQJSEngine.h"
#include "scripting/ZQScriptUtil.h"

#include <js/Array.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <jsfriendapi.h>

#include <map>
#include <string_view>
#include <unordered_set>

using namespace ZQAmf0;

namespace {

// Objects made for typed objects whose class is registered: plain objects with the class's prototype.
const JSClass kTypedObjectClass = {"Object", 0, nullptr, nullptr, nullptr, nullptr};

constexpr uint32_t kMaxPrototypeChain = 64;

// The index an id names when it is one written in decimal digits only; false otherwise. An empty name
// counts as digits without naming an index.
bool decimalIndex(JSContext* cx, JS::HandleId id, bool& digits, int64_t& index) {
    index = -1;
    if (id.isInt()) {
        digits = true;
        index = id.toInt();
        return true;
    }
    digits = false;
    if (!id.isString())
        return true;
    JSString* str = id.toString();
    size_t length = JS_GetStringLength(str);
    if (length == 0) {
        digits = true;
        return true;
    }
    int64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        char16_t c;
        if (!JS_GetStringCharAt(cx, str, i, &c))
            return false;
        if (c < u'0' || c > u'9')
            return true;
        // Past the largest array index the name is a plain property.
        if (value > 0xFFFFFFFELL)
            return true;
        value = value * 10 + (c - u'0');
    }
    digits = value <= 0xFFFFFFFELL;
    if (digits)
        index = value;
    return true;
}

bool idToNarrow(JSContext* cx, JS::HandleId id, ZQMBString& name) {
    JS::RootedValue idValue(cx);
    if (!JS_IdToValue(cx, id, &idValue))
        return false;
    JS::RootedString str(cx, JS::ToString(cx, idValue));
    if (!str)
        return false;
    toNarrowText(cx, str, name);
    return true;
}

} // namespace

ZQJSAmfSerializer::ZQJSAmfSerializer(ZQJSEngine* owner, bool strict)
    : ZQByteStream(), cx(owner->getContext()), engine(owner), strictArrays(strict), objects(cx), written(cx),
      locked(cx) {}

ZQJSAmfSerializer::ZQJSAmfSerializer(const unsigned char* bytes, int length, ZQJSEngine* owner)
    : ZQByteStream(bytes, length > 0 ? uint32_t(length) : 0), cx(owner->getContext()), engine(owner), objects(cx),
      written(cx), locked(cx) {}

ZQJSAmfSerializer::~ZQJSAmfSerializer() = default;

void ZQJSAmfSerializer::clearReferences() {
    objects.clear();
    written.clear();
    nextIndex = 0;
}

void ZQJSAmfSerializer::write(JS::HandleValue value, bool clearRefs) {
    JS::RootedValue v(cx, value);
    serializeValue(&v, nullptr);
    if (clearRefs)
        clearReferences();
}

void ZQJSAmfSerializer::writeNamed(const ZQMBString& name, JS::HandleValue value, bool clearRefs) {
    JS::RootedValue v(cx, value);
    ZQMBString n(name);
    serializeValue(&v, &n);
    if (clearRefs)
        clearReferences();
}

void ZQJSAmfSerializer::read(JS::MutableHandleValue value, bool clearRefs) {
    serializeValue(value, nullptr);
    if (clearRefs)
        clearReferences();
}

void ZQJSAmfSerializer::readNamed(ZQMBString* name, JS::MutableHandleValue value, bool clearRefs) {
    serializeValue(value, name);
    if (clearRefs)
        clearReferences();
}

int ZQJSAmfSerializer::serializeValue(JS::MutableHandleValue value, ZQMBString* name) {
    if (isWriting()) {
        if (failed())
            return kUnsupported;
        if (name)
            writeName(*name);
        keep(value);
        return writeValue(value);
    }
    if (name)
        readName(*name);
    return readValue(value);
}

void ZQJSAmfSerializer::keep(JS::HandleValue value) {
    if (value.isGCThing() && !locked.append(value))
        JS_ClearPendingException(cx);
}

void ZQJSAmfSerializer::noteValue() {
    if (++values > kMaxValues) {
        if (isWriting())
            setFailed();
        else
            ZQAmfArchive::badData();
    }
}

void ZQJSAmfSerializer::readFailed() {
    // Out of memory while reading is refused as data from outside that the heap cannot hold: what was
    // made of it goes with this converter, and the instance and its other clients stay.
    JS_ClearPendingException(cx);
    ZQAmfArchive::badData();
}

uint64_t ZQJSAmfSerializer::heapCostOfRest() const {
    ZQJSAmfSerializer scan(data() + position(), int(remaining()), engine);
    std::unordered_set<std::string_view> seen;
    scan.names = &seen;
    try {
        while (scan.position() < scan.size())
            scan.skip(0);
    } catch (const ZQBreakConnection&) {
        // Reading itself refuses the malformed part where it meets it.
    }
    return scan.heapCost;
}

bool ZQJSAmfSerializer::writeFailed() {
    // The script error (a throwing getter, for one) stays pending for the caller to report.
    setFailed();
    return false;
}

int ZQJSAmfSerializer::findReference(JS::HandleObject object) const {
    auto found = written.lookup(object);
    return found ? int(found->value()) : -1;
}

void ZQJSAmfSerializer::enterTable(JS::HandleObject object) {
    // An object left out of the table (out of memory) is only written in full again when repeated; the
    // indexes of the others still count it, as the reader does.
    if (isWriting()) {
        if (!written.put(object, uint32_t(nextIndex)))
            JS_ClearPendingException(cx);
    } else if (!objects.append(object)) {
        JS_ClearPendingException(cx);
    }
    ++nextIndex;
}

// --- Writing.

void ZQJSAmfSerializer::writeName(const ZQMBString& name) {
    uint32_t n = uint32_t(name.length());
    if (n > 0xFFFF) {
        setFailed();
        return;
    }
    writeU16(uint16_t(n));
    writeBytes(name.c_str(), n);
}

void ZQJSAmfSerializer::writeString(JS::HandleString str) {
    ZQMBString text;
    toNarrowText(cx, str, text);
    uint32_t n = uint32_t(text.length());
    if (n <= 0xFFFF) {
        writeU8(kString);
        writeU16(uint16_t(n));
    } else {
        writeU8(kLongString);
        writeU32(n);
    }
    writeBytes(text.c_str(), n);
}

int ZQJSAmfSerializer::writeValue(JS::HandleValue value) {
    noteValue();
    if (failed())
        return kUnsupported;
    if (value.isString()) {
        JS::RootedString str(cx, value.toString());
        uint32_t before = length();
        writeString(str);
        return data() && length() > before ? int(data()[before]) : kString;
    }
    if (value.isInt32()) {
        writeU8(kNumber);
        writeDouble(double(value.toInt32()));
        return kNumber;
    }
    if (value.isDouble()) {
        writeU8(kNumber);
        writeDouble(value.toDouble());
        return kNumber;
    }
    if (value.isUndefined()) {
        writeU8(kUndefined);
        return kUndefined;
    }
    if (value.isNull()) {
        writeU8(kNull);
        return kNull;
    }
    if (value.isBoolean()) {
        writeU8(kBoolean);
        writeU8(value.toBoolean() ? 1 : 0);
        return kBoolean;
    }
    if (!value.isObject()) {
        writeU8(kUnsupported);
        return kUnsupported;
    }
    JS::RootedObject object(cx, &value.toObject());
    int index = findReference(object);
    // A u16 cannot name objects past the first 65536; later repeats are written in full.
    if (index >= 0 && index <= 0xFFFF) {
        writeU8(kReference);
        writeU16(uint16_t(index));
        return kReference;
    }
    if (depth >= kMaxDepth) {
        setFailed();
        return kUnsupported;
    }
    ++depth;
    int marker;
    bool isArray = false;
    bool isDate = false;
    bool valid = false;
    if (!JS::IsArrayObject(cx, object, &isArray)) {
        writeFailed();
        --depth;
        return kUnsupported;
    }
    if (isArray) {
        uint32_t count = 0;
        marker = arrayMarker(object, count);
        if (marker == kStrictArray)
            writeStrictArray(object, count);
        else if (marker == kEcmaArray)
            writeEcmaArray(object);
    } else if (JS::ObjectIsDate(cx, object, &isDate) && isDate && js::DateIsValid(cx, object, &valid) && valid) {
        marker = kDate;
        writeDate(object);
    } else {
        marker = kObject;
        writeObject(object, marker);
    }
    --depth;
    return marker;
}

int ZQJSAmfSerializer::arrayMarker(JS::HandleObject array, uint32_t& count) {
    count = 0;
    if (!strictArrays)
        return kEcmaArray;
    JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
    if (!JS_Enumerate(cx, array, &ids)) {
        writeFailed();
        return kUnsupported;
    }
    int64_t largest = -1;
    for (size_t i = 0; i < ids.length(); ++i) {
        bool digits = false;
        int64_t index = -1;
        JS::RootedId id(cx, ids[i]);
        if (!decimalIndex(cx, id, digits, index)) {
            writeFailed();
            return kUnsupported;
        }
        if (!digits)
            return kEcmaArray;
        largest = std::max(largest, index);
    }
    uint64_t wanted = uint64_t(largest + 1);
    if (wanted > uint64_t(ids.length()) + kMaxStrictGap)
        return kEcmaArray;
    count = uint32_t(wanted);
    return kStrictArray;
}

void ZQJSAmfSerializer::writeEcmaArray(JS::HandleObject array) {
    writeU8(kEcmaArray);
    enterTable(array);
    JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
    if (!JS_Enumerate(cx, array, &ids)) {
        writeFailed();
        return;
    }
    writeU32(uint32_t(ids.length()));
    for (size_t i = 0; i < ids.length() && !failed(); ++i) {
        JS::RootedId id(cx, ids[i]);
        ZQMBString name;
        JS::RootedValue v(cx);
        if (!idToNarrow(cx, id, name) || !JS_GetPropertyById(cx, array, id, &v)) {
            writeFailed();
            return;
        }
        serializeValue(&v, &name);
    }
    writeU16(0);
    writeU8(kObjectEnd);
}

void ZQJSAmfSerializer::writeStrictArray(JS::HandleObject array, uint32_t count) {
    writeU8(kStrictArray);
    enterTable(array);
    writeU32(count);
    for (uint32_t i = 0; i < count && !failed(); ++i) {
        JS::RootedValue v(cx);
        if (!JS_GetElement(cx, array, i, &v)) {
            writeFailed();
            return;
        }
        serializeValue(&v, nullptr);
    }
}

void ZQJSAmfSerializer::writeDate(JS::HandleObject date) {
    writeU8(kDate);
    JS::RootedValue result(cx);
    double ms = 0;
    if (callFunctionByName(cx, date, "getTime", JS::HandleValueArray::empty(), &result) && result.isNumber())
        ms = result.toNumber();
    JS_ClearPendingException(cx);
    int32_t offset = 0;
    if (callFunctionByName(cx, date, "getTimezoneOffset", JS::HandleValueArray::empty(), &result) && result.isNumber())
        offset = JS::ToInt32(result.toNumber());
    JS_ClearPendingException(cx);
    writeDouble(ms);
    writeU16(uint16_t(offset & 0xFFFF));
}

void ZQJSAmfSerializer::writeObject(JS::HandleObject object, int) {
    // A typed object is one whose constructor is a registered class.
    ZQMBString className;
    JS::RootedValue constructor(cx);
    if (!JS_GetProperty(cx, object, "constructor", &constructor)) {
        writeFailed();
        return;
    }
    if (constructor.isObject() && JS_ObjectIsFunction(&constructor.toObject())) {
        JSFunction* function = JS_GetObjectFunction(&constructor.toObject());
        JS::RootedString id(cx, function ? JS_GetFunctionId(function) : nullptr);
        if (id)
            toNarrowText(cx, id, className);
        if (className.isEmpty() || !engine->findClass(className))
            className.clear();
    }
    writeU8(className.isEmpty() ? kObject : kTypedObject);
    enterTable(object);
    if (!className.isEmpty())
        writeName(className);

    // The chain from the object to its outermost prototype; the object's own properties win.
    JS::RootedObjectVector chain(cx);
    JS::RootedObject member(cx, object);
    while (member && chain.length() < kMaxPrototypeChain) {
        if (!chain.append(member)) {
            writeFailed();
            return;
        }
        JS::RootedObject proto(cx);
        if (!JS_GetPrototype(cx, member, &proto)) {
            writeFailed();
            return;
        }
        member = proto;
    }
    JS::RootedValueVector valuesFound(cx);
    std::map<ZQMBString, size_t> byName;
    for (size_t m = chain.length(); m-- > 0;) {
        JS::RootedObject owner(cx, chain[m]);
        JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
        if (!JS_Enumerate(cx, owner, &ids)) {
            writeFailed();
            return;
        }
        for (size_t i = 0; i < ids.length(); ++i) {
            JS::RootedId id(cx, ids[i]);
            ZQMBString name;
            JS::RootedValue v(cx);
            if (!idToNarrow(cx, id, name) || !JS_GetPropertyById(cx, owner, id, &v)) {
                writeFailed();
                return;
            }
            auto found = byName.find(name);
            if (found != byName.end()) {
                valuesFound[found->second].set(v);
            } else {
                if (!valuesFound.append(v)) {
                    writeFailed();
                    return;
                }
                byName[name] = valuesFound.length() - 1;
            }
            if (byName.size() > kMaxValues) {
                setFailed();
                return;
            }
        }
    }
    for (auto& [name, index] : byName) {
        if (failed())
            return;
        JS::RootedValue v(cx, valuesFound[index]);
        if (JS_TypeOfValue(cx, v) == JSTYPE_FUNCTION)
            continue;
        ZQMBString n(name);
        serializeValue(&v, &n);
    }
    writeU16(0);
    writeU8(kObjectEnd);
}

// --- Reading.

void ZQJSAmfSerializer::readName(ZQMBString& name) {
    uint32_t n = 0;
    const char* at = readStringRef(n, kShortString);
    if (!at)
        ZQAmfArchive::badData();
    name.assign(at, int(n));
}

int ZQJSAmfSerializer::readValue(JS::MutableHandleValue value) {
    if (!costChecked) {
        // Weighed once, before anything is built: the bound holds for the message as a whole.
        costChecked = true;
        uint64_t budget = uint64_t(std::max(engine->getSettings().runtimeSize, 0)) / kHeapShareDivisor;
        if (heapCostOfRest() > budget)
            ZQAmfArchive::badData();
    }
    uint8_t marker = readU8();
    if (failed())
        ZQAmfArchive::badData();
    if (marker == kObjectEnd)
        return kObjectEnd;
    noteValue();
    switch (marker) {
    case kNumber: {
        double d = readDouble();
        if (failed())
            ZQAmfArchive::badData();
        // A NaN from the wire may carry any bits; only the engine's own NaN is a valid script value.
        value.set(JS::NumberValue(JS::CanonicalizeNaN(d)));
        return marker;
    }
    case kBoolean: {
        uint8_t b = readU8();
        if (failed())
            ZQAmfArchive::badData();
        value.setBoolean(b != 0);
        return marker;
    }
    case kString:
    case kMovieClip:
    case kLongString: {
        uint32_t n = 0;
        const char* at = readStringRef(n, marker == kLongString ? kLongString : kShortString);
        if (!at || n > ZQAmfArchive::kMaxStringLength)
            ZQAmfArchive::badData();
        JS::RootedString str(cx, newNarrowString(cx, at, n));
        if (!str)
            readFailed();
        value.setString(str);
        keep(value);
        return marker;
    }
    case kNull:
        value.setNull();
        return marker;
    case kUndefined:
    case kUnsupported:
        value.setUndefined();
        return marker;
    case kReference: {
        uint16_t index = readU16();
        if (failed())
            ZQAmfArchive::badData();
        // A reference outside the table names nothing: the value reads as undefined.
        if (index < objects.length())
            value.setObject(*objects[index]);
        else
            value.setUndefined();
        return marker;
    }
    case kDate: {
        double ms = readDouble();
        readU16();
        if (failed())
            ZQAmfArchive::badData();
        JS::RootedObject date(cx, JS::NewDateObject(cx, JS::TimeClip(ms)));
        if (!date)
            readFailed();
        value.setObject(*date);
        keep(value);
        return marker;
    }
    case kEcmaArray:
    case kStrictArray:
    case kObject:
    case kTypedObject:
        break;
    default:
        ZQAmfArchive::badData();
    }
    if (depth >= kMaxDepth)
        ZQAmfArchive::badData();
    ++depth;
    if (marker == kTypedObject) {
        readTypedObject(value);
    } else if (marker == kObject) {
        JS::RootedObject object(cx, JS_NewPlainObject(cx));
        if (!object)
            readFailed();
        value.setObject(*object);
        keep(value);
        enterTable(object);
        readProperties(object, false);
    } else {
        JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
        if (!array)
            readFailed();
        value.setObject(*array);
        keep(value);
        enterTable(array);
        uint32_t count = readU32();
        if (failed())
            ZQAmfArchive::badData();
        if (marker == kStrictArray) {
            // Every element takes at least its marker byte.
            if (count > remaining())
                ZQAmfArchive::badData();
            if (!JS::SetArrayLength(cx, array, count))
                readFailed();
            for (uint32_t i = 0; i < count; ++i) {
                JS::RootedValue element(cx);
                if (readValue(&element) == kObjectEnd)
                    ZQAmfArchive::badData();
                if (!JS_SetElement(cx, array, i, element))
                    readFailed();
            }
        } else {
            // The count is only a hint; a length past what the data can hold is not taken.
            if (count <= remaining() && !JS::SetArrayLength(cx, array, count))
                readFailed();
            readProperties(array, true);
        }
    }
    --depth;
    return marker;
}

void ZQJSAmfSerializer::readProperties(JS::HandleObject object, bool isArray) {
    for (;;) {
        ZQMBString name;
        readName(name);
        JS::RootedValue v(cx);
        if (readValue(&v) == kObjectEnd)
            return;
        bool ok;
        // A member named __proto__ is data, never a change of the object's prototype.
        if (name == ZQMBString("__proto__"))
            ok = JS_DefineProperty(cx, object, name.c_str(), v, JSPROP_ENUMERATE);
        else
            ok = JS_SetProperty(cx, object, name.c_str(), v);
        if (!ok) {
            if (JS_IsThrowingOutOfMemory(cx))
                readFailed();
            // A member the object refuses (an array's length out of range) is left out.
            JS_ClearPendingException(cx);
        }
        (void)isArray;
    }
}

void ZQJSAmfSerializer::readTypedObject(JS::MutableHandleValue value) {
    ZQMBString className;
    readName(className);
    JS::RootedObject object(cx);
    JS::RootedObject constructor(cx, engine->findClass(className));
    if (constructor) {
        JS::RootedValue protoValue(cx);
        JS::RootedObject proto(cx);
        if (JS_GetProperty(cx, constructor, "prototype", &protoValue)) {
            if (protoValue.isObject())
                proto = &protoValue.toObject();
            object = JS_NewObjectWithGivenProto(cx, &kTypedObjectClass, proto);
        }
        if (object) {
            JS::RootedValue function(cx, JS::ObjectValue(*constructor));
            JS::RootedValue ignored(cx);
            JS::RootedValue keepObject(cx, JS::ObjectValue(*object));
            keep(keepObject);
            if (!timedCall(cx, object, function, JS::HandleValueArray::empty(), &ignored) ||
                !JS_DefineProperty(cx, object, "constructor", function, 0))
                object = nullptr;
        }
        if (!object) {
            JS_ClearPendingException(cx);
            constructor = nullptr;
        }
    }
    if (!object) {
        object = JS_NewPlainObject(cx);
        if (!object)
            readFailed();
    }
    value.setObject(*object);
    keep(value);
    enterTable(object);
    readProperties(object, false);
    if (constructor) {
        JS::RootedValue result(cx);
        JS::RootedValue handler(cx);
        if (JS_GetProperty(cx, object, "onInitialize", &handler) && handler.isObject() &&
            JS_ObjectIsFunction(&handler.toObject()))
            timedCall(cx, object, handler, JS::HandleValueArray::empty(), &result);
        JS_ClearPendingException(cx);
    }
}

// --- Skipping.

int ZQJSAmfSerializer::skipValue() {
    if (position() >= size())
        return kObjectEnd;
    return skip(0);
}

int ZQJSAmfSerializer::skip(uint32_t level) {
    uint8_t marker = readU8();
    if (failed())
        ZQAmfArchive::badData();
    auto need = [this](uint32_t n) {
        if (!readBytes(n, false) && n != 0)
            ZQAmfArchive::badData();
    };
    auto pairs = [this, level](uint32_t cost) {
        if (level >= kMaxDepth)
            ZQAmfArchive::badData();
        heapCost += cost;
        for (;;) {
            uint32_t n = 0;
            const char* name = readStringRef(n, kShortString);
            if (!name || position() >= size())
                ZQAmfArchive::badData();
            if (skip(level + 1) == kObjectEnd)
                return;
            heapCost += kMemberCost;
            if (names && names->insert(std::string_view(name, n)).second)
                heapCost += kNameCost;
        }
    };
    // The characters of a string past the few held in its cell live outside the collector's heap.
    auto text = [this, &need](uint32_t n) {
        heapCost += kStringCost;
        need(n);
    };
    switch (marker) {
    case kNumber:
        need(8);
        break;
    case kBoolean:
        need(1);
        break;
    case kReference:
        need(2);
        break;
    case kString:
    case kMovieClip:
        text(readU16());
        break;
    case kLongString:
        text(readU32());
        break;
    case kDate:
        heapCost += kArrayCost;
        need(10);
        break;
    case kObject:
        pairs(kObjectCost);
        break;
    case kTypedObject: {
        ZQMBString name;
        readName(name);
        pairs(kObjectCost);
        break;
    }
    case kEcmaArray:
        need(4);
        pairs(kArrayCost);
        break;
    case kStrictArray: {
        uint32_t count = readU32();
        if (failed() || count > remaining() || level >= kMaxDepth)
            ZQAmfArchive::badData();
        heapCost += kArrayCost + uint64_t(count) * kMemberCost;
        for (uint32_t i = 0; i < count; ++i)
            skip(level + 1);
        break;
    }
    default:
        break;
    }
    if (failed())
        ZQAmfArchive::badData();
    return marker;
}
