#pragma once

#include "foundation/ZQMBString.h"
#include "net/ZQByteStream.h"

#include <js/GCHashTable.h>
#include <jsapi.h>

#include <cstdint>
#include <string_view>
#include <unordered_set>

class ZQJSEngine;

// Turns script values into AMF0 bytes and AMF0 bytes into script values, straight between the byte stream
// and the engine. One converter serves one direction and one message: its reference table spans all the
// values of that message, and the values it made or wrote stay rooted until it is destroyed. It is used
// on the engine's thread, inside the global's realm.
//
// Reading throws ZQBreakConnection 0xc0000405 on anything malformed or beyond the bounds below, and when
// what the values would cost in the script heap is more than one message may take or than the heap has
// left, so that one peer's message never runs the instance out of memory. Writing marks the byte stream
// failed instead (too deep, too many values, or a script error in a getter), and such output must not be
// sent.
class ZQJSAmfSerializer : public ZQByteStream {
public:
    // Nesting of objects and arrays. Each level costs a few bytes on the wire and far more stack here.
    static constexpr uint32_t kMaxDepth = 64;
    // Values one converter reads or writes.
    static constexpr uint32_t kMaxValues = 262144;
    // Gaps a strict array may hold beyond its number of elements; a sparser array goes out as an ECMA
    // array, so that one element at a huge index does not write billions of undefined values.
    static constexpr uint32_t kMaxStrictGap = 65536;
    // The share of the engine's runtime size (1 / this) that the values of one message may take.
    static constexpr uint32_t kHeapShareDivisor = 2;
    // Estimated bytes that reading takes of the collector's heap, which the runtime size bounds: an
    // object, an array or date, each member or element, each member name not met before in the message
    // (its atom and its share of the objects' shapes), and a string. Measured on the engine (24, 89, 8,
    // about 170 and 24 to 32 bytes) with room to spare.
    static constexpr uint32_t kObjectCost = 32;
    static constexpr uint32_t kArrayCost = 96;
    static constexpr uint32_t kMemberCost = 16;
    static constexpr uint32_t kNameCost = 160;
    static constexpr uint32_t kStringCost = 32;

    // A writing converter over an empty buffer of its own.
    ZQJSAmfSerializer(ZQJSEngine* engine, bool strictArrays);
    // A reading converter over borrowed bytes.
    ZQJSAmfSerializer(const unsigned char* bytes, int length, ZQJSEngine* engine);
    ~ZQJSAmfSerializer();
    ZQJSAmfSerializer(const ZQJSAmfSerializer&) = delete;
    ZQJSAmfSerializer& operator=(const ZQJSAmfSerializer&) = delete;

    void write(JS::HandleValue value, bool clearRefs);
    void writeNamed(const ZQMBString& name, JS::HandleValue value, bool clearRefs);
    void read(JS::MutableHandleValue value, bool clearRefs);
    void readNamed(ZQMBString* name, JS::MutableHandleValue value, bool clearRefs);
    // The core of the four above; returns the marker read or written.
    int serializeValue(JS::MutableHandleValue value, ZQMBString* name);
    // Steps over one value without building it; 9 at or past the end of the data.
    int skipValue();
    void clearReferences();
    // The estimated heap bytes of the values from the read position to the end (up to anything malformed).
    uint64_t heapCostOfRest() const;

private:
    int writeValue(JS::HandleValue value);
    int readValue(JS::MutableHandleValue value);
    void writeName(const ZQMBString& name);
    void readName(ZQMBString& name);
    void writeString(JS::HandleString str);
    void writeObject(JS::HandleObject object, int marker);
    void writeEcmaArray(JS::HandleObject array);
    void writeStrictArray(JS::HandleObject array, uint32_t count);
    void writeDate(JS::HandleObject date);
    void readProperties(JS::HandleObject object, bool isArray);
    void readTypedObject(JS::MutableHandleValue value);
    int skip(uint32_t depth);
    // Marker 10 or 8 for an array: strict when wanted and every enumerable name is an index within bounds.
    int arrayMarker(JS::HandleObject array, uint32_t& count);
    int findReference(JS::HandleObject object) const;
    void enterTable(JS::HandleObject object);
    void keep(JS::HandleValue value);
    void noteValue();
    // A failed engine call while reading, out of memory included: bad data.
    [[noreturn]] void readFailed();
    bool writeFailed();

    JSContext* cx;
    ZQJSEngine* engine;
    bool strictArrays = false;
    // Reading: the objects met so far, by reference index.
    JS::PersistentRootedObjectVector objects;
    // Writing: the reference index of each object written so far. Objects move when the collector runs
    // (a getter may run it), so they are hashed by their stable cell id, not their address.
    using ReferenceMap = JS::GCHashMap<JSObject*, uint32_t, js::MovableCellHasher<JSObject*>, js::SystemAllocPolicy>;
    JS::PersistentRooted<ReferenceMap> written;
    JS::PersistentRootedVector<JS::Value> locked;
    int32_t nextIndex = 0;
    uint32_t depth = 0;
    uint32_t values = 0;
    bool costChecked = false; // reading: the rest of the data was weighed against the heap at the first read
    uint64_t heapCost = 0;    // what skipping has met so far
    // Member names met so far while the heap cost is weighed; null otherwise.
    std::unordered_set<std::string_view>* names = nullptr;
};
