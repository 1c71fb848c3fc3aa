#include "sharedobjects/ZQSharedObjectListener.h"

#include "sharedobjects/ZQSharedObjectRemoteLink.h"

#include <cstring>

namespace {

constexpr uint8_t kAmfString = 2;
constexpr uint8_t kAmfObject = 3;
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

ZQSharedObjectOwnerChannelPtr ZQSharedObjectListener::ownerChannel() {
    return ownerChannelOf(netConnection());
}
