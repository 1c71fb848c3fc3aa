#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "foundation/ZQMBString.h"
#include "foundation/ZQRefObject.h"
#include "net/ZQAmfValue.h"
#include "net/ZQByteStream.h"

// The AMF0 type markers, shared by every reader and writer of AMF0.
namespace ZQAmf0 {
enum Marker : int {
    kNumber = 0,
    kBoolean = 1,
    kString = 2,
    kObject = 3,
    kMovieClip = 4,
    kNull = 5,
    kUndefined = 6,
    kReference = 7,
    kEcmaArray = 8,
    kObjectEnd = 9,
    kStrictArray = 10,
    kDate = 11,
    kLongString = 12,
    kUnsupported = 13,
    kTypedObject = 16,
};
} // namespace ZQAmf0

// Reads or writes AMF0 values on a byte stream, keeping the table of objects that references point into.
// Reading raises ZQBreakConnection 0xc0000405 on anything malformed or beyond the bounds below; writing
// sets the stream's sticky failure instead (the output must then not be sent).
class ZQAmfArchive : public ZQByteStream {
public:
    static constexpr unsigned int kBadNetworkData = 0xc0000405u;
    // Nesting of objects and arrays, counting what references pull in. One level costs three bytes on the
    // wire, so without a bound one message could exhaust a thread's stack.
    static constexpr uint32_t kMaxDepth = 64;
    // Values read by one archive: each costs far more memory than the byte or three it takes on the wire.
    static constexpr uint32_t kMaxValues = 262144;
    // The longest string a value can hold.
    static constexpr uint32_t kMaxStringLength = 16777215;

    ZQAmfArchive();
    ZQAmfArchive(const void* data, uint32_t length);
    ~ZQAmfArchive();

    void serialize(ZQAmfValue& value, bool reset);
    // Reading: the name (when asked for) is read into *name; writing: *name is written when given.
    int serializeValue(ZQAmfValue& value, ZQMBString* name = nullptr);
    void serializeName(ZQMBString& name);

    void serializeNumber(ZQAmfValue& value);
    void serializeBoolean(ZQAmfValue& value);
    void serializeString(ZQAmfValue& value, int marker);
    void serializeObject(ZQAmfValue& value, int marker);
    void serializeEcmaArray(ZQAmfValue& value);
    void serializeStrictArray(ZQAmfValue& value);
    void serializeReference(ZQAmfValue& value);
    void serializeDate(ZQAmfValue& value);
    void serializeNull(ZQAmfValue& value);
    void serializeUndefined(ZQAmfValue& value);

    void resetReferences();
    void setReference(ZQAmfObject* object, uint32_t index);
    bool hasReference(ZQAmfObject* object) const;
    int referenceIndex(ZQAmfObject* object) const;

    // Raises the bad-data exception.
    [[noreturn]] static void badData();

private:
    void checkRead();
    void enter();
    void leave() { --depth_; }
    // Writing a container: numbers it for later references and goes one level down; false, with the level
    // left again, when the output has failed (too deep, or earlier).
    bool enterWritten(ZQAmfObject* object);
    // Reading a container: a new object held by the value, numbered (index) and entered one level down.
    ZQAmfObject* enterRead(ZQAmfValue& value, uint16_t type, uint32_t& index);
    // Leaves a read container whose contents reach `below` levels down; it may be referred to from now on.
    void leaveRead(uint32_t index, uint32_t below);
    void readProperties(ZQAmfObject* object);
    void writeProperties(const ZQAmfObject* object, size_t first);
    uint32_t addToTable(ZQAmfObject* object);
    void noteValue();

    std::vector<ZQRefPtr<ZQAmfObject>> table_;
    std::vector<uint8_t> open_;    // reading: the object at this index is still being read
    std::vector<uint32_t> height_; // reading: levels of nesting below and including this object
    std::unordered_map<const ZQAmfObject*, uint32_t> index_;
    uint32_t counter_ = 0;
    uint32_t depth_ = 0;
    uint32_t lastHeight_ = 0;
    uint32_t values_ = 0;
};
