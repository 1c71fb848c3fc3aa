#pragma once

// A small, self-contained AMF0 value model for tests. It shares no code with the server's own encoder so that a
// fault there is not mirrored here.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qltest {

// The wire markers this model can produce and read back.
enum class Amf0Type : uint8_t {
    Number = 0,
    Boolean = 1,
    String = 2,
    Object = 3,
    Null = 5,
    Undefined = 6,
    Reference = 7,
    EcmaArray = 8,
    StrictArray = 10,
    Date = 11,
    LongString = 12,
    Unsupported = 13,
    TypedObject = 16,
};

struct Amf0Property;

class Amf0Value {
public:
    Amf0Type type = Amf0Type::Undefined;
    double numberValue = 0; // Number; Date (milliseconds since 1970)
    bool booleanValue = false;
    std::string stringValue; // String, LongString; class name of a TypedObject
    int16_t timeZone = 0;    // Date
    uint16_t referenceIndex = 0;
    std::vector<Amf0Property> properties; // Object, EcmaArray, TypedObject, in wire order
    std::vector<Amf0Value> elements;      // StrictArray

    // Defined below Amf0Property, which must be complete where the vectors are built.
    Amf0Value();
    Amf0Value(double n);
    Amf0Value(int n);
    Amf0Value(bool b);
    Amf0Value(const char* s);
    Amf0Value(std::string s);
    Amf0Value(std::string_view s);
    Amf0Value(std::nullptr_t);
    // Other pointers would silently become booleans.
    Amf0Value(const void*) = delete;

    static Amf0Value null();
    static Amf0Value undefined();
    static Amf0Value unsupported();
    static Amf0Value longString(std::string s);
    static Amf0Value object(std::initializer_list<Amf0Property> props);
    static Amf0Value object(std::vector<Amf0Property> props);
    static Amf0Value ecmaArray(std::initializer_list<Amf0Property> props);
    static Amf0Value ecmaArray(std::vector<Amf0Property> props);
    static Amf0Value strictArray(std::vector<Amf0Value> items);
    static Amf0Value typedObject(std::string className, std::vector<Amf0Property> props);
    static Amf0Value date(double milliseconds, int16_t zone = 0);
    static Amf0Value reference(uint16_t index);

    bool isNumber() const { return type == Amf0Type::Number; }
    bool isBoolean() const { return type == Amf0Type::Boolean; }
    bool isString() const { return type == Amf0Type::String || type == Amf0Type::LongString; }
    bool isNull() const { return type == Amf0Type::Null; }
    bool isUndefined() const { return type == Amf0Type::Undefined; }
    // Object, ECMA array or typed object: the kinds that carry named properties.
    bool hasProperties() const;

    // The first property with exactly this name, or null.
    const Amf0Value* find(std::string_view name) const;
    // The property with this name, or a shared undefined value.
    const Amf0Value& operator[](std::string_view name) const;
    // The text of a string property, or the fallback when it is absent or not a string.
    std::string stringAt(std::string_view name, std::string_view fallback = {}) const;
    // Replaces the first property of that name, or appends it.
    void set(std::string_view name, Amf0Value value);
    // Appends even when the name is present already.
    void append(std::string_view name, Amf0Value value);

    // Readable form for test failure messages, e.g. {code: "X", level: "status"}.
    std::string describe() const;

    bool operator==(const Amf0Value& other) const;
};

struct Amf0Property {
    std::string name;
    Amf0Value value;
    bool operator==(const Amf0Property& other) const { return name == other.name && value == other.value; }
};

inline Amf0Value::Amf0Value() = default;
inline Amf0Value::Amf0Value(double n) : type(Amf0Type::Number), numberValue(n) {}
inline Amf0Value::Amf0Value(int n) : type(Amf0Type::Number), numberValue(n) {}
inline Amf0Value::Amf0Value(bool b) : type(Amf0Type::Boolean), booleanValue(b) {}
inline Amf0Value::Amf0Value(const char* s) : type(Amf0Type::String), stringValue(s) {}
inline Amf0Value::Amf0Value(std::string s) : type(Amf0Type::String), stringValue(std::move(s)) {}
inline Amf0Value::Amf0Value(std::string_view s) : type(Amf0Type::String), stringValue(s) {}
inline Amf0Value::Amf0Value(std::nullptr_t) : type(Amf0Type::Null) {}
inline Amf0Value Amf0Value::null() {
    return Amf0Value(nullptr);
}
inline Amf0Value Amf0Value::undefined() {
    return Amf0Value();
}

// Lets GoogleTest print values without this library depending on it.
void PrintTo(const Amf0Value& value, std::ostream* os);

// Writes one value. Objects are always written in full; only an explicit Reference value writes marker 7.
// A String longer than 65535 bytes is written as a long string (marker 12). False when a property or class name
// is longer than 65535 bytes or the nesting exceeds maxDepth; out is then left as it was.
bool amf0Encode(const Amf0Value& value, std::vector<uint8_t>& out, int maxDepth = 64);
std::vector<uint8_t> amf0EncodeAll(const std::vector<Amf0Value>& values);

// Reads values from a byte range. Everything is bounded: the nesting depth, and the number of values made (which
// also bounds what references may copy), so hostile input cannot exhaust the stack or memory.
class Amf0Decoder {
public:
    struct Limits {
        int maxDepth = 64;
        size_t maxValues = 1000000;
    };

    Amf0Decoder(const uint8_t* data, size_t size) : Amf0Decoder(data, size, Limits{}) {}
    Amf0Decoder(const uint8_t* data, size_t size, Limits limits);

    // One value. False on malformed or truncated data (see error()); the decoder then stays failed.
    bool read(Amf0Value& out);
    bool atEnd() const { return pos_ >= size_; }
    size_t position() const { return pos_; }
    const std::string& error() const { return error_; }

private:
    bool fail(std::string why);
    bool need(size_t n);
    bool readU8(uint8_t& v);
    bool readU16(uint16_t& v);
    bool readU32(uint32_t& v);
    bool readDouble(double& v);
    bool readBytes(size_t n, std::string& out);
    bool readValue(Amf0Value& out, int depth);
    bool readProperties(Amf0Value& out, int depth);
    bool count(size_t n);

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    Limits limits_;
    size_t made_ = 0;
    std::string error_;
    bool failed_ = false;
    // References point at complex values in the order they began; a slot is filled when its value is complete,
    // so a reference to a value still being read (a cycle) is refused.
    struct Slot {
        bool complete = false;
        size_t weight = 0;
        Amf0Value value;
    };
    std::vector<Slot> table_;
};

// Reads every value of the range; false (with the reason in error when given) on bad data.
bool amf0DecodeAll(const uint8_t* data, size_t size, std::vector<Amf0Value>& out, std::string* error = nullptr);

} // namespace qltest
