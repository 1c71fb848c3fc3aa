#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/ZQMBString.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQTime.h"

class ZQAmfObject;

// One AMF0 value of any type. The type is the marker of the kind it holds; what is read under the markers
// 4, 7, 9, 12 and 13 is stored under another type.
class ZQAmfValue {
public:
    enum : uint16_t {
        Number = 0,
        Boolean = 1,
        String = 2,
        Object = 3,
        Null = 5,
        Undefined = 6,
        EcmaArray = 8,
        StrictArray = 10,
        Date = 11,
        TypedObject = 16,
    };

    ZQAmfValue() = default;
    ZQAmfValue(ZQAmfObject* object, uint16_t type);
    // A date: the time's seconds x 1000 as milliseconds, time zone 0.
    explicit ZQAmfValue(ZQTime time);
    ZQAmfValue(const ZQAmfValue& other);
    ZQAmfValue(ZQAmfValue&& other) noexcept = default;
    ZQAmfValue& operator=(const ZQAmfValue& other);
    ZQAmfValue& operator=(ZQAmfValue&& other) noexcept = default;
    ~ZQAmfValue();

    void setNumber(double v);
    void setBoolean(uint8_t v);
    void setString(const char* text);
    // n bytes; the text ends at the first zero byte among them, as strings are held NUL-terminated.
    void setString(const char* text, size_t n);
    void setWideString(const char16_t* text);
    // Interns a malloc'd text and frees it.
    void adoptString(char* text);
    void setDate(double ms, uint16_t zone);
    void setEcmaArray(ZQAmfObject* object);
    void setObject(ZQAmfObject* object, uint16_t type);
    void setNull();
    // Changes the kind tag only (an ECMA array that callers want as an object).
    void setType(uint16_t type) { type_ = type; }

    void assign(const ZQAmfValue& other);
    void clear();

    uint16_t type() const { return type_; }
    bool isObjectLike() const;
    double number() const { return number_; }
    uint8_t boolean() const { return boolean_; }
    double dateMs() const { return number_; }
    uint16_t zone() const { return zone_; }
    ZQAmfObject* object() const { return object_.get(); }

    int toInt() const;
    double toNumber() const;
    const char* getString() const;
    int stringLength() const;

private:
    uint16_t type_ = Undefined;
    uint8_t boolean_ = 0;
    uint16_t zone_ = 0;
    double number_ = 0;
    ZQMBString string_;
    ZQRefPtr<ZQAmfObject> object_;
};

// Named properties in order. ECMA arrays and strict arrays are objects too (a strict array's properties are
// named by their indexes); a typed object keeps its class name as its first property "constructor".
class ZQAmfObject : public ZQRefObject {
public:
    ZQAmfObject() = default;

    // The first property whose name matches ignoring ASCII case; the missing value when none does.
    const ZQAmfValue& get(const char* name) const;
    ZQAmfValue& valueAt(size_t index);
    ZQMBString& nameAt(size_t index);
    void setAt(size_t index, const ZQMBString& name, const ZQAmfValue& value);
    void setAt(size_t index, const char* name, const ZQAmfValue& value);
    void append(const ZQMBString& name, const ZQAmfValue& value) { setAt(values_.size(), name, value); }
    void append(const char* name, const ZQAmfValue& value) { setAt(values_.size(), name, value); }
    void copyFrom(const ZQAmfObject& other);
    void reserve(size_t n);

    size_t count() const { return values_.size(); }
    const ZQMBString& nameAt(size_t index) const { return names_[index]; }
    const ZQAmfValue& valueAt(size_t index) const { return values_[index]; }

private:
    void growTo(size_t index);
    void place(size_t index, ZQMBString&& name, ZQAmfValue&& value);

    std::vector<ZQMBString> names_;
    std::vector<ZQAmfValue> values_;
    ZQAmfValue missing_;
};
