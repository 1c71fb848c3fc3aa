#include "net/ZQAmfValue.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

#include "foundation/ZQCharset.h"

namespace {

// Numbers from the network are clamped before they are narrowed: an out-of-range cast is undefined.
int clampToInt(double v) {
    if (std::isnan(v))
        return 0;
    if (v >= double(INT_MAX))
        return INT_MAX;
    if (v <= double(INT_MIN))
        return INT_MIN;
    return int(v);
}

} // namespace

ZQAmfValue::ZQAmfValue(ZQAmfObject* object, uint16_t type) {
    setObject(object, type);
}

ZQAmfValue::ZQAmfValue(ZQTime time) {
    setDate(time.seconds() * 1000.0, 0);
}

ZQAmfValue::ZQAmfValue(const ZQAmfValue& other) {
    assign(other);
}

ZQAmfValue& ZQAmfValue::operator=(const ZQAmfValue& other) {
    assign(other);
    return *this;
}

ZQAmfValue::~ZQAmfValue() = default;

bool ZQAmfValue::isObjectLike() const {
    return type_ == Object || type_ == EcmaArray || type_ == StrictArray || type_ == TypedObject;
}

void ZQAmfValue::clear() {
    string_ = ZQMBString();
    object_ = ZQRefPtr<ZQAmfObject>();
    number_ = 0;
    boolean_ = 0;
    zone_ = 0;
    type_ = Undefined;
}

void ZQAmfValue::setNumber(double v) {
    clear();
    type_ = Number;
    number_ = v;
}

void ZQAmfValue::setBoolean(uint8_t v) {
    clear();
    type_ = Boolean;
    boolean_ = v;
}

void ZQAmfValue::setString(const char* text) {
    setString(text, text ? std::strlen(text) : 0);
}

void ZQAmfValue::setString(const char* text, size_t n) {
    clear();
    type_ = String;
    if (!text || n == 0)
        return;
    const void* nul = std::memchr(text, 0, n);
    if (nul)
        n = size_t(static_cast<const char*>(nul) - text);
    if (n > INT_MAX)
        n = INT_MAX;
    string_ = ZQMBString(text, int(n));
}

void ZQAmfValue::setWideString(const char16_t* text) {
    clear();
    type_ = String;
    if (!text || !*text)
        return;
    std::string utf8 = utf16ToUtf8(text);
    setString(utf8.data(), utf8.size());
}

void ZQAmfValue::adoptString(char* text) {
    setString(text);
    std::free(text);
}

void ZQAmfValue::setDate(double ms, uint16_t zone) {
    clear();
    type_ = Date;
    number_ = ms;
    zone_ = zone;
}

void ZQAmfValue::setEcmaArray(ZQAmfObject* object) {
    setObject(object, EcmaArray);
}

void ZQAmfValue::setObject(ZQAmfObject* object, uint16_t type) {
    ZQRefPtr<ZQAmfObject> hold(object); // the object may be the one this value holds now
    clear();
    object_ = hold;
    type_ = type;
}

void ZQAmfValue::setNull() {
    clear();
    type_ = Null;
}

void ZQAmfValue::assign(const ZQAmfValue& other) {
    if (this == &other)
        return;
    ZQMBString s = other.string_;
    ZQRefPtr<ZQAmfObject> o = other.object_;
    type_ = other.type_;
    number_ = other.number_;
    boolean_ = other.boolean_;
    zone_ = other.zone_;
    string_ = std::move(s);
    object_ = std::move(o);
}

int ZQAmfValue::toInt() const {
    switch (type_) {
    case Number:
        return clampToInt(number_);
    case Boolean:
        return boolean_ ? 1 : 0;
    case String: {
        long v = std::atol(string_.c_str());
        return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
    }
    default:
        return 0;
    }
}

double ZQAmfValue::toNumber() const {
    switch (type_) {
    case Number:
        return number_;
    case Boolean:
        return boolean_ ? 1 : 0;
    case String:
        return std::atof(string_.c_str());
    default:
        return 0;
    }
}

const char* ZQAmfValue::getString() const {
    return type_ == String ? string_.c_str() : "";
}

int ZQAmfValue::stringLength() const {
    if (type_ != String)
        return -1;
    return int(std::strlen(string_.c_str()));
}

const ZQAmfValue& ZQAmfObject::get(const char* name) const {
    if (!name)
        return missing_;
    for (size_t i = 0; i < names_.size(); ++i)
        if (strcasecmp(names_[i].c_str(), name) == 0)
            return values_[i];
    return missing_;
}

void ZQAmfObject::growTo(size_t index) {
    if (index >= values_.size()) {
        names_.resize(index + 1);
        values_.resize(index + 1);
    }
}

ZQAmfValue& ZQAmfObject::valueAt(size_t index) {
    growTo(index);
    return values_[index];
}

ZQMBString& ZQAmfObject::nameAt(size_t index) {
    growTo(index);
    return names_[index];
}

void ZQAmfObject::place(size_t index, ZQMBString&& name, ZQAmfValue&& value) {
    growTo(index);
    names_[index] = std::move(name);
    values_[index] = std::move(value);
}

void ZQAmfObject::setAt(size_t index, const ZQMBString& name, const ZQAmfValue& value) {
    // Copies first: the name and the value may live inside this object's own storage.
    place(index, ZQMBString(name), ZQAmfValue(value));
}

void ZQAmfObject::setAt(size_t index, const char* name, const ZQAmfValue& value) {
    place(index, ZQMBString(name), ZQAmfValue(value));
}

void ZQAmfObject::copyFrom(const ZQAmfObject& other) {
    if (&other == this)
        return;
    for (size_t i = 0; i < other.count(); ++i)
        setAt(i, other.names_[i], other.values_[i]);
}

void ZQAmfObject::reserve(size_t n) {
    names_.reserve(n);
    values_.reserve(n);
}
