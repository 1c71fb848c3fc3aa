#include "sharedobjects/ZQSharedObjectListener.h"

#include "sharedobjects/ZQSharedObjectRemoteLink.h"

#include <cstring>

namespace {

constexpr uint8_t kAmfNumber = 0;
constexpr uint8_t kAmfString = 2;
constexpr uint8_t kAmfObject = 3;
constexpr uint8_t kAmfNull = 5;
constexpr uint8_t kAmfUndefined = 6;
constexpr uint8_t kAmfObjectEnd = 9;

} // namespace

void ZQSharedObjectSyncList::writeKey(const char* key) {
    uint32_t n = uint32_t(std::strlen(key));
    records_.writeU16(uint16_t(n));
    records_.writeBytes(key, n);
}

void ZQSharedObjectSyncList::writeStringValue(const char* key, const char* text, uint32_t length) {
    writeKey(key);
    records_.writeU8(kAmfString);
    records_.writeU16(uint16_t(length));
    records_.writeBytes(text, length);
}

void ZQSharedObjectSyncList::writeRecord(const char* code, const ZQMBString* name, bool withOld, const uint8_t* oldBody,
                                         uint32_t oldBodySize) {
    records_.writeU8(kAmfObject);
    writeStringValue("code", code, uint32_t(std::strlen(code)));
    if (name)
        writeStringValue("name", name->c_str(), uint32_t(name->length()));
    if (withOld) {
        writeKey("oldValue");
        // The value part of a body: behind its u32 length, u16 name length and the name.
        uint32_t skip = 0;
        if (oldBody && oldBodySize >= 6)
            skip = 6 + ((uint32_t(oldBody[4]) << 8) | oldBody[5]);
        if (skip && skip < oldBodySize)
            records_.writeBytes(oldBody + skip, oldBodySize - skip);
        else
            records_.writeU8(kAmfUndefined);
    }
    records_.writeU16(0);
    records_.writeU8(kAmfObjectEnd);
    ++count_;
}

void ZQSharedObjectSyncList::addSuccess(const ZQMBString& name) {
    writeRecord("success", &name, false, nullptr, 0);
}

void ZQSharedObjectSyncList::addClear() {
    writeRecord("clear", nullptr, false, nullptr, 0);
}

void ZQSharedObjectSyncList::addChange(const ZQMBString& name, const uint8_t* oldBody, uint32_t oldBodySize) {
    writeRecord("change", &name, true, oldBody, oldBodySize);
}

void ZQSharedObjectSyncList::addDelete(const ZQMBString& name, const uint8_t* oldBody, uint32_t oldBodySize) {
    writeRecord("delete", &name, true, oldBody, oldBodySize);
}

void ZQSharedObjectSyncList::addRaw(const uint8_t* bytes, uint32_t size) {
    records_.writeBytes(bytes, size);
    ++count_;
}

bool ZQSharedObjectSyncList::addStatus(const uint8_t* payload, uint32_t size) {
    // The owner wrote the payload: both strings are checked against its end before anything is copied.
    if (!payload || size < 2)
        return false;
    uint32_t codeLength = (uint32_t(payload[0]) << 8) | payload[1];
    if (size < 2 + codeLength + 2)
        return false;
    const uint8_t* level = payload + 2 + codeLength;
    uint32_t levelLength = (uint32_t(level[0]) << 8) | level[1];
    if (size - (2 + codeLength + 2) < levelLength)
        return false;
    static constexpr char kResult[] = "_result";
    records_.writeU8(kAmfString);
    records_.writeU16(uint16_t(sizeof kResult - 1));
    records_.writeBytes(kResult, sizeof kResult - 1);
    records_.writeU8(kAmfNumber);
    records_.writeDouble(0);
    records_.writeU8(kAmfNull);
    records_.writeU8(kAmfObject);
    writeStringValue("level", reinterpret_cast<const char*>(level + 2), levelLength);
    writeStringValue("code", reinterpret_cast<const char*>(payload + 2), codeLength);
    records_.writeU16(0);
    records_.writeU8(kAmfObjectEnd);
    ++count_;
    return true;
}

ZQSharedObjectOwnerChannelPtr ZQSharedObjectListener::ownerChannel() {
    return ownerChannelOf(netConnection());
}
