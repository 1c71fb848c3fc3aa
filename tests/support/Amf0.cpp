#include "tests/support/Amf0.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <ostream>
#include <sstream>

namespace qltest {

namespace {

const Amf0Value kUndefined;

constexpr uint8_t kMarkerMovieClip = 4;
constexpr uint8_t kMarkerObjectEnd = 9;

void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

void putDouble(std::vector<uint8_t>& out, double d) {
    uint64_t bits = std::bit_cast<uint64_t>(d);
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(uint8_t(bits >> shift));
}

bool putName(std::vector<uint8_t>& out, const std::string& name) {
    if (name.size() > 0xFFFF)
        return false;
    putU16(out, uint16_t(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    return true;
}

bool encodeValue(const Amf0Value& v, std::vector<uint8_t>& out, int depth, int maxDepth);

bool encodeProperties(const std::vector<Amf0Property>& props, std::vector<uint8_t>& out, int depth, int maxDepth) {
    for (const Amf0Property& p : props) {
        if (!putName(out, p.name) || !encodeValue(p.value, out, depth + 1, maxDepth))
            return false;
    }
    putU16(out, 0);
    out.push_back(kMarkerObjectEnd);
    return true;
}

bool encodeValue(const Amf0Value& v, std::vector<uint8_t>& out, int depth, int maxDepth) {
    if (depth > maxDepth)
        return false;
    switch (v.type) {
    case Amf0Type::Number:
        out.push_back(0);
        putDouble(out, v.numberValue);
        return true;
    case Amf0Type::Boolean:
        out.push_back(1);
        out.push_back(v.booleanValue ? 1 : 0);
        return true;
    case Amf0Type::String:
        if (v.stringValue.size() <= 0xFFFF) {
            out.push_back(2);
            putU16(out, uint16_t(v.stringValue.size()));
            out.insert(out.end(), v.stringValue.begin(), v.stringValue.end());
            return true;
        }
        [[fallthrough]];
    case Amf0Type::LongString:
        if (v.stringValue.size() > 0xFFFFFFFFu)
            return false;
        out.push_back(12);
        putU32(out, uint32_t(v.stringValue.size()));
        out.insert(out.end(), v.stringValue.begin(), v.stringValue.end());
        return true;
    case Amf0Type::Object:
        out.push_back(3);
        return encodeProperties(v.properties, out, depth, maxDepth);
    case Amf0Type::Null:
        out.push_back(5);
        return true;
    case Amf0Type::Undefined:
        out.push_back(6);
        return true;
    case Amf0Type::Reference:
        out.push_back(7);
        putU16(out, v.referenceIndex);
        return true;
    case Amf0Type::EcmaArray:
        out.push_back(8);
        putU32(out, uint32_t(v.properties.size()));
        return encodeProperties(v.properties, out, depth, maxDepth);
    case Amf0Type::StrictArray:
        out.push_back(10);
        putU32(out, uint32_t(v.elements.size()));
        for (const Amf0Value& e : v.elements) {
            if (!encodeValue(e, out, depth + 1, maxDepth))
                return false;
        }
        return true;
    case Amf0Type::Date:
        out.push_back(11);
        putDouble(out, v.numberValue);
        putU16(out, uint16_t(v.timeZone));
        return true;
    case Amf0Type::Unsupported:
        out.push_back(13);
        return true;
    case Amf0Type::TypedObject:
        out.push_back(16);
        if (!putName(out, v.stringValue))
            return false;
        return encodeProperties(v.properties, out, depth, maxDepth);
    }
    return false;
}

void describeString(std::ostream& os, const std::string& s) {
    os << '"';
    size_t shown = 0;
    for (unsigned char c : s) {
        if (++shown > 200) {
            os << "...(" << s.size() << " bytes)";
            break;
        }
        if (c == '"' || c == '\\')
            os << '\\' << c;
        else if (c < 0x20 || c >= 0x7F)
            os << "\\x"
               << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
        else
            os << c;
    }
    os << '"';
}

void describeValue(std::ostream& os, const Amf0Value& v) {
    switch (v.type) {
    case Amf0Type::Number:
        os << v.numberValue;
        return;
    case Amf0Type::Boolean:
        os << (v.booleanValue ? "true" : "false");
        return;
    case Amf0Type::String:
        describeString(os, v.stringValue);
        return;
    case Amf0Type::LongString:
        os << "long:";
        describeString(os, v.stringValue);
        return;
    case Amf0Type::Null:
        os << "null";
        return;
    case Amf0Type::Undefined:
        os << "undefined";
        return;
    case Amf0Type::Unsupported:
        os << "unsupported";
        return;
    case Amf0Type::Reference:
        os << "ref(" << v.referenceIndex << ")";
        return;
    case Amf0Type::Date:
        os << "date(" << v.numberValue << ", " << v.timeZone << ")";
        return;
    case Amf0Type::StrictArray: {
        os << '[';
        const char* sep = "";
        for (const Amf0Value& e : v.elements) {
            os << sep;
            describeValue(os, e);
            sep = ", ";
        }
        os << ']';
        return;
    }
    case Amf0Type::Object:
    case Amf0Type::EcmaArray:
    case Amf0Type::TypedObject: {
        if (v.type == Amf0Type::EcmaArray)
            os << "ecma";
        if (v.type == Amf0Type::TypedObject)
            os << v.stringValue;
        os << '{';
        const char* sep = "";
        for (const Amf0Property& p : v.properties) {
            os << sep << p.name << ": ";
            describeValue(os, p.value);
            sep = ", ";
        }
        os << '}';
        return;
    }
    }
    os << "?";
}

} // namespace

Amf0Value Amf0Value::unsupported() {
    Amf0Value v;
    v.type = Amf0Type::Unsupported;
    return v;
}

Amf0Value Amf0Value::longString(std::string s) {
    Amf0Value v(std::move(s));
    v.type = Amf0Type::LongString;
    return v;
}

Amf0Value Amf0Value::object(std::initializer_list<Amf0Property> props) {
    return object(std::vector<Amf0Property>(props));
}

Amf0Value Amf0Value::object(std::vector<Amf0Property> props) {
    Amf0Value v;
    v.type = Amf0Type::Object;
    v.properties = std::move(props);
    return v;
}

Amf0Value Amf0Value::ecmaArray(std::initializer_list<Amf0Property> props) {
    return ecmaArray(std::vector<Amf0Property>(props));
}

Amf0Value Amf0Value::ecmaArray(std::vector<Amf0Property> props) {
    Amf0Value v = object(std::move(props));
    v.type = Amf0Type::EcmaArray;
    return v;
}

Amf0Value Amf0Value::strictArray(std::vector<Amf0Value> items) {
    Amf0Value v;
    v.type = Amf0Type::StrictArray;
    v.elements = std::move(items);
    return v;
}

Amf0Value Amf0Value::typedObject(std::string className, std::vector<Amf0Property> props) {
    Amf0Value v = object(std::move(props));
    v.type = Amf0Type::TypedObject;
    v.stringValue = std::move(className);
    return v;
}

Amf0Value Amf0Value::date(double milliseconds, int16_t zone) {
    Amf0Value v;
    v.type = Amf0Type::Date;
    v.numberValue = milliseconds;
    v.timeZone = zone;
    return v;
}

Amf0Value Amf0Value::reference(uint16_t index) {
    Amf0Value v;
    v.type = Amf0Type::Reference;
    v.referenceIndex = index;
    return v;
}

bool Amf0Value::hasProperties() const {
    return type == Amf0Type::Object || type == Amf0Type::EcmaArray || type == Amf0Type::TypedObject;
}

const Amf0Value* Amf0Value::find(std::string_view name) const {
    if (!hasProperties())
        return nullptr;
    for (const Amf0Property& p : properties) {
        if (p.name == name)
            return &p.value;
    }
    return nullptr;
}

const Amf0Value& Amf0Value::operator[](std::string_view name) const {
    const Amf0Value* v = find(name);
    return v ? *v : kUndefined;
}

std::string Amf0Value::stringAt(std::string_view name, std::string_view fallback) const {
    const Amf0Value* v = find(name);
    if (!v || !v->isString())
        return std::string(fallback);
    return v->stringValue;
}

void Amf0Value::set(std::string_view name, Amf0Value value) {
    for (Amf0Property& p : properties) {
        if (p.name == name) {
            p.value = std::move(value);
            return;
        }
    }
    append(name, std::move(value));
}

void Amf0Value::append(std::string_view name, Amf0Value value) {
    properties.push_back(Amf0Property{std::string(name), std::move(value)});
}

std::string Amf0Value::describe() const {
    std::ostringstream os;
    describeValue(os, *this);
    return os.str();
}

bool Amf0Value::operator==(const Amf0Value& o) const {
    if (type != o.type)
        return false;
    switch (type) {
    case Amf0Type::Number:
        return numberValue == o.numberValue || (std::isnan(numberValue) && std::isnan(o.numberValue));
    case Amf0Type::Boolean:
        return booleanValue == o.booleanValue;
    case Amf0Type::String:
    case Amf0Type::LongString:
        return stringValue == o.stringValue;
    case Amf0Type::Date:
        return numberValue == o.numberValue && timeZone == o.timeZone;
    case Amf0Type::Reference:
        return referenceIndex == o.referenceIndex;
    case Amf0Type::StrictArray:
        return elements == o.elements;
    case Amf0Type::Object:
    case Amf0Type::EcmaArray:
        return properties == o.properties;
    case Amf0Type::TypedObject:
        return stringValue == o.stringValue && properties == o.properties;
    default:
        return true;
    }
}

void PrintTo(const Amf0Value& value, std::ostream* os) {
    *os << value.describe();
}

bool amf0Encode(const Amf0Value& value, std::vector<uint8_t>& out, int maxDepth) {
    size_t mark = out.size();
    if (encodeValue(value, out, 0, maxDepth))
        return true;
    out.resize(mark);
    return false;
}

std::vector<uint8_t> amf0EncodeAll(const std::vector<Amf0Value>& values) {
    std::vector<uint8_t> out;
    for (const Amf0Value& v : values)
        amf0Encode(v, out);
    return out;
}

Amf0Decoder::Amf0Decoder(const uint8_t* data, size_t size, Limits limits)
    : data_(data), size_(data ? size : 0), limits_(limits) {}

bool Amf0Decoder::fail(std::string why) {
    if (!failed_) {
        failed_ = true;
        error_ = std::move(why) + " at offset " + std::to_string(pos_);
    }
    return false;
}

bool Amf0Decoder::need(size_t n) {
    // Written as a difference so a huge length from the wire cannot wrap the check.
    if (n > size_ - pos_)
        return fail("truncated value (needs " + std::to_string(n) + " bytes)");
    return true;
}

bool Amf0Decoder::readU8(uint8_t& v) {
    if (!need(1))
        return false;
    v = data_[pos_++];
    return true;
}

bool Amf0Decoder::readU16(uint16_t& v) {
    if (!need(2))
        return false;
    v = uint16_t((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
}

bool Amf0Decoder::readU32(uint32_t& v) {
    if (!need(4))
        return false;
    v = (uint32_t(data_[pos_]) << 24) | (uint32_t(data_[pos_ + 1]) << 16) | (uint32_t(data_[pos_ + 2]) << 8) |
        uint32_t(data_[pos_ + 3]);
    pos_ += 4;
    return true;
}

bool Amf0Decoder::readDouble(double& v) {
    if (!need(8))
        return false;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | data_[pos_ + i];
    pos_ += 8;
    v = std::bit_cast<double>(bits);
    return true;
}

bool Amf0Decoder::readBytes(size_t n, std::string& out) {
    if (!need(n))
        return false;
    out.assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
}

bool Amf0Decoder::count(size_t n) {
    if (n > limits_.maxValues - made_)
        return fail("too many values");
    made_ += n;
    return true;
}

bool Amf0Decoder::read(Amf0Value& out) {
    if (failed_)
        return false;
    Amf0Value v;
    if (!readValue(v, 0))
        return false;
    out = std::move(v);
    return true;
}

bool Amf0Decoder::readProperties(Amf0Value& out, int depth) {
    for (;;) {
        uint16_t nameLength = 0;
        std::string name;
        if (!readU16(nameLength) || !readBytes(nameLength, name))
            return false;
        if (!need(1))
            return false;
        if (data_[pos_] == kMarkerObjectEnd) {
            // A well-formed end is an empty name then marker 9; a name before it means the writer lost its place.
            if (!name.empty())
                return fail("object end after the name \"" + name + "\"");
            ++pos_;
            return true;
        }
        Amf0Property p{std::move(name), {}};
        if (!readValue(p.value, depth + 1))
            return false;
        out.properties.push_back(std::move(p));
    }
}

bool Amf0Decoder::readValue(Amf0Value& out, int depth) {
    if (depth > limits_.maxDepth)
        return fail("nesting deeper than " + std::to_string(limits_.maxDepth));
    if (!count(1))
        return false;
    uint8_t marker = 0;
    if (!readU8(marker))
        return false;
    switch (marker) {
    case 0:
        out = Amf0Value(0.0);
        return readDouble(out.numberValue);
    case 1: {
        uint8_t b = 0;
        if (!readU8(b))
            return false;
        out = Amf0Value(b != 0);
        return true;
    }
    case 2:
    case kMarkerMovieClip: {
        uint16_t n = 0;
        out = Amf0Value(std::string());
        return readU16(n) && readBytes(n, out.stringValue);
    }
    case 12: {
        uint32_t n = 0;
        out = Amf0Value::longString({});
        return readU32(n) && readBytes(n, out.stringValue);
    }
    case 5:
        out = Amf0Value::null();
        return true;
    case 6:
        out = Amf0Value::undefined();
        return true;
    case 13:
        out = Amf0Value::unsupported();
        return true;
    case 11: {
        uint16_t zone = 0;
        out = Amf0Value::date(0);
        if (!readDouble(out.numberValue) || !readU16(zone))
            return false;
        out.timeZone = int16_t(zone);
        return true;
    }
    case 7: {
        uint16_t index = 0;
        if (!readU16(index))
            return false;
        if (index >= table_.size())
            return fail("reference " + std::to_string(index) + " past the table");
        if (!table_[index].complete)
            return fail("reference " + std::to_string(index) + " to a value still being read");
        // A copy costs as many values as the original, so references cannot multiply memory past the budget.
        if (!count(table_[index].weight))
            return false;
        out = table_[index].value;
        return true;
    }
    case 3:
    case 8:
    case 10:
    case 16: {
        size_t slot = table_.size();
        table_.emplace_back();
        size_t madeBefore = made_;
        Amf0Value v;
        if (marker == 3) {
            v.type = Amf0Type::Object;
            if (!readProperties(v, depth))
                return false;
        } else if (marker == 16) {
            v.type = Amf0Type::TypedObject;
            uint16_t n = 0;
            if (!readU16(n) || !readBytes(n, v.stringValue) || !readProperties(v, depth))
                return false;
        } else if (marker == 8) {
            v.type = Amf0Type::EcmaArray;
            uint32_t announced = 0; // writers disagree on this count, so the end marker decides
            if (!readU32(announced) || !readProperties(v, depth))
                return false;
        } else {
            v.type = Amf0Type::StrictArray;
            uint32_t n = 0;
            if (!readU32(n))
                return false;
            // Each element takes at least one byte, so a count beyond the remaining bytes is a lie.
            if (n > size_ - pos_)
                return fail("strict array of " + std::to_string(n) + " elements in fewer bytes");
            for (uint32_t i = 0; i < n; ++i) {
                Amf0Value e;
                if (!readValue(e, depth + 1))
                    return false;
                v.elements.push_back(std::move(e));
            }
        }
        table_[slot].complete = true;
        table_[slot].weight = made_ - madeBefore + 1;
        table_[slot].value = v;
        out = std::move(v);
        return true;
    }
    default:
        return fail("bad marker " + std::to_string(marker));
    }
}

bool amf0DecodeAll(const uint8_t* data, size_t size, std::vector<Amf0Value>& out, std::string* error) {
    Amf0Decoder d(data, size);
    std::vector<Amf0Value> values;
    while (!d.atEnd()) {
        Amf0Value v;
        if (!d.read(v)) {
            if (error)
                *error = d.error();
            return false;
        }
        values.push_back(std::move(v));
    }
    out = std::move(values);
    return true;
}

} // namespace qltest
