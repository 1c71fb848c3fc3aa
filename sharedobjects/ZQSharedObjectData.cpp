#include "sharedobjects/ZQSharedObjectData.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "ZQMessageIds.h"
#include "foundation/ZQDurableFile.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQTime.h"
#include "net/ZQAmfArchive.h"
#include "net/ZQAmfValue.h"

namespace {

uint16_t u16At(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t u32At(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// True when bytes hold exactly one well-formed AMF0 value within the network bounds.
bool isOneAmfValue(const uint8_t* bytes, uint32_t size) {
    if (size == 0)
        return false;
    try {
        ZQAmfArchive archive(bytes, size);
        ZQAmfValue value;
        archive.serialize(value, true);
        return !archive.failed() && archive.position() == size;
    } catch (const ZQBreakConnection&) {
        return false;
    }
}

// A slot body: u32 payload length, u16 name length, the name, one AMF0 value. True when it is well formed
// and names the given slot.
bool isSlotBody(const uint8_t* body, uint32_t size, const char* name, uint32_t nameLength) {
    if (size < 6 || u32At(body) != size - 4)
        return false;
    uint32_t n = u16At(body + 4);
    if (n != nameLength || uint64_t(6) + n > size || std::memcmp(body + 6, name, n) != 0)
        return false;
    return isOneAmfValue(body + 6 + n, size - 6 - n);
}

std::string utf8Path(const ZQString& path) {
    return std::string(path.toUtf8().c_str());
}

} // namespace

ZQSharedObjectData::ZQSharedObjectData(const ZQMBString& name, ZQSharedObjStore* store, uint32_t flags)
    : flags_(flags), name_(name), wideName_(name.c_str()), store_(store) {}

ZQSharedObjectData::~ZQSharedObjectData() {
    if (lockCount_ != 0) {
        logWarning(ZQEventMessage(ZQSeverityError, ZQ_CAT_STORAGE, ZQ_MSG_MISSING_SHARED_OBJECT_UNLOCK, wideName_,
                                  ZQString::fromUnsigned(lockCount_))
                       .getText());
    }
    save();
}

void ZQSharedObjectData::report(uint32_t messageId, const ZQString& path) const {
    ZQString logName = store_ ? store_->logStreamName() : ZQString();
    ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_STORAGE, messageId, path),
                                 logName.length() ? logName.c_str() : nullptr);
}

void ZQSharedObjectData::logWarning(const ZQString& text) const {
    ZQString logName = store_ ? store_->logStreamName() : ZQString();
    ZQLogger::instance()->write(logName, text, ZQSeverityWarning);
}

// ---- file ----

bool ZQSharedObjectData::save() {
    if (!isPersistent() || isServerCopy() || filePath_.length() == 0)
        return false;
    if (version_ == savedVersion_ && !fileSetAside_)
        return true;
    if (slots_.empty())
        return true;

    ZQByteStream out;
    out.writeU16(kFileFormat);
    out.writeU32(version_);
    out.writeU16(uint16_t(name_.length()));
    out.writeBytes(name_.c_str(), uint32_t(name_.length()));
    uint32_t countAt = out.position();
    out.writeU32(0);
    uint32_t count = 0;
    for (auto it = slots_.begin(); it != slots_.end();) {
        const ZQSharedObjectSlot& slot = it->second;
        if (slot.isDeleted() && outsideWindow(slot.version)) {
            it = slots_.erase(it);
            continue;
        }
        out.writeU32(slot.version);
        out.writeU16(uint16_t(it->first.length()));
        out.writeBytes(it->first.c_str(), uint32_t(it->first.length()));
        out.writeU32(slot.bodyLength());
        if (!slot.isDeleted())
            out.writeBytes(slot.body.data(), slot.bodyLength());
        ++count;
        ++it;
    }
    ZQString path = filePath_ + ZQString(u".qso");
    if (out.failed()) {
        report(ZQ_MSG_FAILED_FLUSH_SHARED_OBJECT, path);
        return false;
    }
    std::string bytes(reinterpret_cast<const char*>(out.data()), out.length());
    for (int i = 0; i < 4; ++i)
        bytes[countAt + i] = char(count >> (24 - 8 * i));

    std::string target = utf8Path(path);
    bool existed = fileExists(path);
    ZQDurableFile file(target);
    if (!file.ok()) {
        report(ZQ_MSG_FAILED_OPEN_SHARED_OBJECT_WRITE, path);
        return false;
    }
    if (!file.write(bytes) || !file.commit()) {
        report(ZQ_MSG_FAILED_FLUSH_SHARED_OBJECT, path);
        return false;
    }
    // Objects may hold what users would not share with other accounts on the machine.
    if (!existed)
        ::chmod(target.c_str(), 0600);
    // Only a write that reached the disk counts as saved, so a failed one is retried next time.
    savedVersion_ = version_;
    fileSetAside_ = false;
    return true;
}

void ZQSharedObjectData::setAside(const ZQString& path) const {
    // A file that cannot be read is kept under another name, so the next save does not destroy its bytes.
    std::string from = utf8Path(path);
    std::string to = from + ".bad";
    std::rename(from.c_str(), to.c_str());
}

bool ZQSharedObjectData::load() {
    if (store_)
        filePath_ = store_->filePath(wideName_);
    if (!isPersistent())
        return true;
    if (filePath_.length() == 0)
        return false;
    createParentDirectories(filePath_);
    ZQString path = filePath_ + ZQString(u".qso");
    if (!fileExists(path))
        return true;
    FILE* file = openFileStream(path, "rb");
    if (!file) {
        report(ZQ_MSG_FAILED_OPEN_SHARED_OBJECT_READ, path);
        return false;
    }
    ZQFileStat st{};
    if (statFile(path, &st) != 0) {
        std::fclose(file);
        report(ZQ_MSG_FAILED_INITIALIZE_SHARED_OBJECT, path);
        return false;
    }
    uint64_t size = uint64_t(st.size);
    if (size == 0) {
        std::fclose(file);
        report(ZQ_MSG_INVALID_SHARED_OBJECT_FILE, path);
        return false;
    }
    // Every slot of an object must also fit in one message; a bigger file cannot be ours.
    if (size > 0xFFFFFFFFull) {
        std::fclose(file);
        report(ZQ_MSG_INVALID_SHARED_OBJECT_FILE, path);
        setAside(path);
        fileSetAside_ = true;
        return false;
    }
    std::vector<uint8_t> bytes(size);
    size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    if (got != bytes.size()) {
        report(ZQ_MSG_FAILED_INITIALIZE_SHARED_OBJECT, path);
        return false;
    }
    uint16_t format = bytes.size() >= 2 ? u16At(bytes.data()) : 0;
    if (bytes.size() >= 2 && (format < 2 || format > 3)) {
        // An unknown format loads as an empty object, but its bytes are kept.
        setAside(path);
        fileSetAside_ = true;
        return true;
    }
    if (!parseFile(bytes)) {
        report(ZQ_MSG_INVALID_SHARED_OBJECT_FILE, path);
        setAside(path);
        fileSetAside_ = true;
        return false;
    }
    return true;
}

bool ZQSharedObjectData::parseFile(const std::vector<uint8_t>& bytes) {
    const uint8_t* p = bytes.data();
    uint64_t size = bytes.size();
    uint64_t at = 2;
    if (at + 6 > size)
        return false;
    uint32_t version = u32At(p + at);
    uint32_t nameLength = u16At(p + at + 4);
    at += 6 + nameLength;
    if (at + 4 > size)
        return false;
    uint32_t records = u32At(p + at);
    at += 4;
    // Each record takes at least 10 bytes, so a count beyond that is corrupt before anything is allocated.
    if (uint64_t(records) * 10 > size - at)
        return false;
    std::map<ZQMBString, ZQSharedObjectSlot> slots;
    for (uint32_t i = 0; i < records; ++i) {
        if (at + 6 > size)
            return false;
        uint32_t slotVersion = u32At(p + at);
        uint32_t n = u16At(p + at + 4);
        at += 6;
        if (at + n + 4 > size)
            return false;
        const char* slotName = reinterpret_cast<const char*>(p + at);
        if (std::memchr(slotName, 0, n))
            return false;
        at += n;
        uint32_t b = u32At(p + at);
        at += 4;
        if (at + b > size)
            return false;
        if (b != 0 && !isSlotBody(p + at, b, slotName, n))
            return false;
        ZQSharedObjectSlot& slot = slots[ZQMBString(slotName, int(n))];
        slot.version = slotVersion;
        slot.body.assign(p + at, p + at + b);
        at += b;
    }
    // The requested name stays: it is the key under which the object was found, and the file only
    // repeats it.
    version_ = version;
    savedVersion_ = version;
    slots_.swap(slots);
    return true;
}

// ---- script side ----

int32_t ZQSharedObjectData::propertyCount() {
    ZQLockGuard guard(lock_);
    int32_t count = 0;
    for (const auto& entry : slots_)
        if (!entry.second.isDeleted())
            ++count;
    return count;
}

bool ZQSharedObjectData::getPropertyNames(std::vector<ZQMBString>& names) const {
    for (const auto& entry : slots_)
        if (!entry.second.isDeleted())
            names.push_back(entry.first);
    return !slots_.empty();
}

bool ZQSharedObjectData::getProperty(const ZQMBString& name, ZQByteStream& out) const {
    auto it = slots_.find(name);
    if (it == slots_.end())
        return false;
    if (!it->second.isDeleted())
        out.writeBytes(it->second.body.data(), it->second.bodyLength());
    return true;
}

void ZQSharedObjectData::makeSlot(ZQSharedObjectSlot& slot, const uint8_t* body, uint32_t bodySize) {
    slot.version = version_ + 1;
    slot.body.assign(body, body + bodySize);
}

bool ZQSharedObjectData::setProperty(const ZQMBString& name, const uint8_t* body, uint32_t bodySize,
                                     ZQByteStream& pending) {
    if (isServerCopy()) {
        writeBodyEvent(pending, ZQSOEventRequestChange, body, bodySize);
        return true;
    }
    makeSlot(slots_[name], body, bodySize);
    writeBodyEvent(pending, ZQSOEventChange, body, bodySize);
    return true;
}

bool ZQSharedObjectData::deleteProperty(const ZQMBString& name, ZQByteStream& pending) {
    if (isServerCopy()) {
        writeNameEvent(pending, ZQSOEventRequestRemove, name);
        return true;
    }
    auto it = slots_.find(name);
    if (it == slots_.end())
        return false;
    if (isPersistent()) {
        it->second.version = version_ + 1;
        it->second.body.clear();
        it->second.body.shrink_to_fit();
    } else {
        slots_.erase(it);
    }
    writeNameEvent(pending, ZQSOEventRemove, name);
    return true;
}

bool ZQSharedObjectData::clear(ZQByteStream& pending) {
    if (isServerCopy()) {
        writeEmptyEvent(pending, ZQSOEventRequestClear);
        return true;
    }
    clearAll(&pending, nullptr, nullptr);
    return true;
}

bool ZQSharedObjectData::purge() {
    for (auto it = slots_.begin(); it != slots_.end();) {
        if (it->second.isDeleted() && outsideWindow(it->second.version))
            it = slots_.erase(it);
        else
            ++it;
    }
    return true;
}

uint16_t ZQSharedObjectData::lock() {
    ++lockCount_;
    lockTick_ = currentTickMs();
    return lockCount_;
}

int32_t ZQSharedObjectData::unlock() {
    if (lockCount_ == 0) {
        logWarning(ZQEventMessage(ZQSeverityError, ZQ_CAT_STORAGE, ZQ_MSG_UNMATCHED_SHARED_OBJECT_UNLOCK, wideName_)
                       .getText());
        return -1;
    }
    if (--lockCount_ == 0)
        lockTick_ = 0;
    return lockCount_;
}

void ZQSharedObjectData::resetLock() {
    lockCount_ = 0;
}

// ---- answers ----

void ZQSharedObjectData::writeFullState(ZQByteStream& out, bool withVersions) const {
    writeEmptyEvent(out, ZQSOEventClear);
    for (const auto& entry : slots_) {
        const ZQSharedObjectSlot& slot = entry.second;
        if (slot.isDeleted())
            continue;
        writeBodyEvent(out, ZQSOEventChange, slot.body.data(), slot.bodyLength());
        if (withVersions && slot.version != version_)
            writeSlotVersionEvent(out, entry.first, slot.version);
    }
}

void ZQSharedObjectData::writeUseAnswer(const ZQSharedObjectMessage& request, ZQByteStream& out,
                                        bool withVersions) const {
    writeEmptyEvent(out, ZQSOEventUseSuccess);
    uint32_t held = request.version();
    bool delta = isPersistent() && held <= version_ && version_ - held <= window_ && held >= clearVersion_;
    if (!delta) {
        writeFullState(out, withVersions);
        return;
    }
    for (const auto& entry : slots_) {
        const ZQSharedObjectSlot& slot = entry.second;
        if (slot.version <= held)
            continue;
        if (slot.isDeleted())
            writeNameEvent(out, ZQSOEventRemove, entry.first);
        else
            writeBodyEvent(out, ZQSOEventChange, slot.body.data(), slot.bodyLength());
        if (withVersions && slot.version != version_)
            writeSlotVersionEvent(out, entry.first, slot.version);
    }
}

void ZQSharedObjectData::checkSlotEvent(const ZQSharedObjectMessage& message) {
    ZQMBString name;
    message.eventName(name);
    uint32_t skip = 2 + uint32_t(name.length());
    if (!isOneAmfValue(message.eventPayload() + skip, message.eventPayloadSize() - skip))
        ZQSharedObjectMessage::badData();
}

void ZQSharedObjectData::checkEvents(ZQSharedObjectMessage& message) {
    ZQMBString name;
    for (uint8_t type = message.first(); type != ZQSharedObjectMessage::kEnd; type = message.next()) {
        switch (type) {
        case ZQSOEventRequestChange:
        case ZQSOEventChange:
        case ZQSOEventChangeAccepted:
            checkSlotEvent(message);
            break;
        case ZQSOEventSuccess:
        case ZQSOEventRemove:
        case ZQSOEventRequestRemove:
            message.eventName(name);
            break;
        case ZQSOEventSlotVersion:
            message.eventSlotVersion();
            break;
        default:
            break;
        }
    }
    message.first();
}

bool ZQSharedObjectData::requestChange(const ZQSharedObjectMessage& request, ZQByteStream& answer,
                                       ZQByteStream& broadcast, ZQSharedObjectSyncList* changes, bool serverCopy) {
    checkSlotEvent(request);
    ZQMBString name;
    request.eventName(name);
    const uint8_t* body = request.eventBody();
    uint32_t bodySize = request.eventBodySize();
    auto it = slots_.find(name);
    if (it != slots_.end() && request.version() < it->second.version) {
        // Stale: the requester's copy is behind; it gets the slot's current state.
        if (it->second.isDeleted())
            writeNameEvent(answer, ZQSOEventRemove, name);
        else
            writeBodyEvent(answer, ZQSOEventChange, it->second.body.data(), it->second.bodyLength());
        return false;
    }
    ZQSharedObjectSlot& slot = slots_[name];
    if (changes) {
        if (slot.isDeleted())
            changes->addChange(name, nullptr, 0);
        else
            changes->addChange(name, slot.body.data(), slot.bodyLength());
    }
    makeSlot(slot, body, bodySize);
    if (serverCopy)
        writeBodyEvent(answer, ZQSOEventChangeAccepted, body, bodySize);
    else
        writeNameEvent(answer, ZQSOEventSuccess, name);
    writeBodyEvent(broadcast, ZQSOEventChange, body, bodySize);
    return true;
}

bool ZQSharedObjectData::requestRemove(const ZQSharedObjectMessage& request, ZQByteStream& answer,
                                       ZQByteStream& broadcast, ZQSharedObjectSyncList* changes, bool serverCopy) {
    ZQMBString name;
    request.eventName(name);
    auto it = slots_.find(name);
    if (it == slots_.end()) {
        writeNameEvent(answer, ZQSOEventRemove, name);
        return false;
    }
    ZQSharedObjectSlot& slot = it->second;
    if (request.version() < slot.version) {
        if (slot.isDeleted()) {
            writeNameEvent(answer, ZQSOEventRemove, name);
        } else {
            writeBodyEvent(answer, ZQSOEventChange, slot.body.data(), slot.bodyLength());
        }
        if (serverCopy && slot.version != version_)
            writeSlotVersionEvent(answer, name, slot.version);
        return false;
    }
    if (changes) {
        if (slot.isDeleted())
            changes->addDelete(name, nullptr, 0);
        else
            changes->addDelete(name, slot.body.data(), slot.bodyLength());
    }
    slot.version = version_ + 1;
    slot.body.clear();
    slot.body.shrink_to_fit();
    writeNameEvent(answer, ZQSOEventRemove, name);
    writeNameEvent(broadcast, ZQSOEventRemove, name);
    return true;
}

bool ZQSharedObjectData::requestClear(const ZQSharedObjectMessage& request, ZQByteStream& answer,
                                      ZQByteStream& broadcast, ZQSharedObjectSyncList* changes, bool serverCopy) {
    if (request.version() >= version_) {
        clearAll(&answer, &broadcast, changes);
        return true;
    }
    writeFullState(answer, serverCopy);
    return false;
}

void ZQSharedObjectData::clearAll(ZQByteStream* first, ZQByteStream* second, ZQSharedObjectSyncList* changes) {
    slots_.clear();
    clearVersion_ = version_ + 1;
    // A proxy copy's content belongs to its owning server: the local file of the same name is left alone.
    if (isPersistent() && !isServerCopy() && filePath_.length()) {
        ZQString path = filePath_ + ZQString(u".qso");
        if (fileExists(path) && !isReadOnly(path))
            deleteFile(path);
    }
    if (first)
        writeFullState(*first, false);
    if (second)
        writeFullState(*second, false);
    if (changes)
        changes->addClear();
}

// ---- proxy copies ----

void ZQSharedObjectData::applyChange(const ZQSharedObjectMessage& message, ZQByteStream* first, ZQByteStream* second,
                                     ZQSharedObjectSyncList* changes) {
    checkSlotEvent(message);
    ZQMBString name;
    message.eventName(name);
    ZQSharedObjectSlot& slot = slots_[name];
    if (changes) {
        if (slot.isDeleted())
            changes->addChange(name, nullptr, 0);
        else
            changes->addChange(name, slot.body.data(), slot.bodyLength());
    }
    slot.version = message.version();
    slot.body.assign(message.eventBody(), message.eventBody() + message.eventBodySize());
    if (first)
        writeBodyEvent(*first, ZQSOEventChange, message.eventBody(), message.eventBodySize());
    if (second)
        writeBodyEvent(*second, ZQSOEventChange, message.eventBody(), message.eventBodySize());
}

void ZQSharedObjectData::applyChangeAccepted(const ZQSharedObjectMessage& message, ZQByteStream* answer,
                                             bool withVersions, ZQByteStream* broadcast,
                                             ZQSharedObjectSyncList* changes) {
    checkSlotEvent(message);
    ZQMBString name;
    message.eventName(name);
    ZQSharedObjectSlot& slot = slots_[name];
    slot.version = message.version();
    slot.body.assign(message.eventBody(), message.eventBody() + message.eventBodySize());
    if (answer) {
        if (withVersions)
            writeBodyEvent(*answer, ZQSOEventChangeAccepted, message.eventBody(), message.eventBodySize());
        else
            writeNameEvent(*answer, ZQSOEventSuccess, name);
    }
    if (broadcast)
        writeBodyEvent(*broadcast, ZQSOEventChange, message.eventBody(), message.eventBodySize());
    if (changes)
        changes->addSuccess(name);
}

void ZQSharedObjectData::applyRemove(const ZQSharedObjectMessage& message, ZQByteStream* answer,
                                     ZQByteStream* broadcast, ZQSharedObjectSyncList* changes) {
    ZQMBString name;
    message.eventName(name);
    auto it = slots_.find(name);
    if (it != slots_.end()) {
        if (changes) {
            if (it->second.isDeleted())
                changes->addDelete(name, nullptr, 0);
            else
                changes->addDelete(name, it->second.body.data(), it->second.bodyLength());
        }
        if (broadcast)
            writeNameEvent(*broadcast, ZQSOEventRemove, name);
        slots_.erase(it);
    }
    if (answer)
        writeNameEvent(*answer, ZQSOEventRemove, name);
}

void ZQSharedObjectData::applySlotVersion(const ZQSharedObjectMessage& message, ZQByteStream* answer,
                                          bool withVersions) {
    ZQMBString name;
    message.eventName(name);
    uint32_t slotVersion = message.eventSlotVersion();
    auto it = slots_.find(name);
    if (it == slots_.end())
        return;
    it->second.version = slotVersion;
    if (answer && withVersions)
        writeSlotVersionEvent(*answer, name, slotVersion);
}
