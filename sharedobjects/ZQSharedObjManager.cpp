#include "sharedobjects/ZQSharedObjManager.h"

#include <climits>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQStringUtil.h"
#include "platform/PlatformFile.h"

namespace {

constexpr unsigned kNameMask = kZQUriPath | kZQUriNonAscii;

const char* const kLevelError = "error";

// '*' stands for any run of characters; nothing else is special.
bool matches(const char* pattern, const char* text) {
    if (*pattern == 0)
        return *text == 0;
    if (*pattern == '*') {
        for (const char* t = text;; ++t) {
            if (matches(pattern + 1, t))
                return true;
            if (*t == 0)
                return false;
        }
    }
    return *pattern == *text && matches(pattern + 1, text + 1);
}

// Object names go into log lines as text: control characters could forge further lines.
ZQString printable(const ZQMBString& name) {
    ZQMBString safe;
    for (int i = 0; i < name.length(); ++i) {
        char c = name.charAt(i);
        safe += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    }
    return ZQString(safe.c_str());
}

} // namespace

ZQSharedObjManager::ZQSharedObjManager(const ZQXmlElementPtr& config, ZQSharedObjectDirectories* directories,
                                       const ZQString& storageDir, const ZQString& logStreamName,
                                       ZQSharedObjectLimits* limits)
    : config_(config), storageDir_(storageDir), logStreamName_(logStreamName), directories_(directories),
      limits_(limits) {
    if (config_.get()) {
        ZQXmlElementPtr timeout = config_->findChild(ZQString(u"LockTimeout"));
        ZQString text = timeout.get() ? timeout->getText() : ZQString();
        if (text.length()) {
            // Seconds in the configuration; a negative value means no time-out (a negative limit in
            // milliseconds would break every lock the moment a request met it).
            int64_t seconds = text.toInt();
            if (seconds >= 0)
                lockTimeout_ = int32_t(seconds * 1000 > INT32_MAX ? INT32_MAX : seconds * 1000);
        }
    }
}

ZQSharedObjManager::~ZQSharedObjManager() {
    ZQLockGuard guard(lock_);
    volatile_.clear();
    persistent_.clear();
}

void ZQSharedObjManager::log(uint32_t messageId, const ZQMBString& name) {
    ZQString text = ZQEventMessage(2, ZQ_CAT_SHARED_OBJECT, messageId, printable(name)).getText();
    ZQLogger::instance()->write(logStreamName_, text, 2);
}

ZQString ZQSharedObjManager::filePath(const ZQString& name) {
    // The name must be one that may become a path at all, wherever the virtual directories put it.
    ZQString out;
    if (!joinNamePath(storageDir_, name, out, ZQNameKind::kNested))
        return ZQString();
    if (directories_) {
        ZQString mapped = directories_->resolve(name);
        if (mapped.length())
            return mapped;
    }
    return out;
}

ZQSharedObjectPtr ZQSharedObjManager::getOrCreate(const ZQMBString& name, uint32_t flags, bool mayCreate) {
    ObjectMap& map = mapFor(flags);
    auto it = map.find(name);
    if (it != map.end()) {
        it->second->addUse();
        return it->second;
    }
    if (!mayCreate) {
        log(ZQ_MSG_WRITE_ACCESS_DENIED_SHARED_OBJECT, name);
        return nullptr;
    }
    if (limits_) {
        int32_t max = limits_->getMaxSharedObjects();
        if (max != -1 && limits_->getSharedObjectCount() >= max) {
            log(ZQ_MSG_LIMIT_CREATE_SHARED_OBJECT, name);
            return nullptr;
        }
    }
    ZQSharedObjectPtr object(new ZQSharedObject(std::make_unique<ZQSharedObjectData>(name, this, flags)));
    map[name] = object;
    if (limits_)
        limits_->addSharedObject();
    object->addUse();
    {
        ZQLockGuard dataGuard(object->getData()->mutex());
        // A load that fails leaves the object empty; the request still succeeds.
        object->getData()->load();
    }
    return object;
}

int ZQSharedObjManager::subscribe(const ZQSharedObjectClientPtr& client, const ZQMBString& name, uint32_t flags,
                                  ZQSharedObjectPtr& object) {
    ZQString wide(name.c_str());
    bool mayCreate = !client.get() || client->canWrite(wide);
    if (!isValidUriPath(wide, kNameMask) || filePath(wide).length() == 0) {
        log(ZQ_MSG_INVALID_SHARED_OBJECT_NAME, name);
        return -3;
    }
    // Checked before the object is found or made, so a refused use leaves no use counted behind.
    if (client.get() && !client->canRead(wide)) {
        log(ZQ_MSG_READ_ACCESS_DENIED_SHARED_OBJECT, name);
        return -1;
    }
    object = getOrCreate(name, flags, mayCreate);
    if (!object.get())
        return -2;
    if (client.get())
        object->addSubscriber(client);
    return 0;
}

void ZQSharedObjManager::sendStatus(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader,
                                    const char* code) {
    if (!client.get())
        return;
    ZQByteStream out;
    uint32_t end = writeMessageHeader(out, reader.name(), reader.flags(), reader.reserved());
    writeStatusEvent(out, code, kLevelError);
    ZQMsgPtr message = buildSharedObjectMessage(out, end, 0);
    if (message.get())
        client->sendMessage(message);
}

bool ZQSharedObjManager::handleClientMessage(const ZQSharedObjectClientPtr& client, const ZQMsgPtr& message) {
    ZQSharedObjectMessage reader(message.get());
    ZQSharedObjectData::checkEvents(reader);
    switch (reader.first()) {
    case ZQSOEventUse:
        handleUse(client, reader);
        break;
    case ZQSOEventSend:
        handleSend(client, reader);
        break;
    default:
        handleUpdates(client, reader, message);
        break;
    }
    return true;
}

void ZQSharedObjManager::handleUse(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader) {
    ZQLockGuard guard(lock_);
    ZQSharedObjectPtr object;
    int code = subscribe(client, reader.name(), reader.flags() & ~kZQSOServerCopy, object);
    if (code < 0) {
        const char* status = code == -1   ? "SharedObject.NoReadAccess"
                             : code == -2 ? "SharedObject.ObjectCreationFailed"
                             : code == -3 ? "SharedObject.InvalidName"
                                          : "SharedObject.UnknownError";
        sendStatus(client, reader, status);
        return;
    }
    ZQSharedObjectData& data = *object->getData();
    // The answer is built and sent under the data lock, so no broadcast reaches the new user before it.
    ZQLockGuard dataGuard(data.mutex());
    ZQByteStream out;
    uint32_t end = writeMessageHeader(out, reader.name(), reader.flags(), reader.reserved());
    data.writeUseAnswer(reader, out, (reader.flags() & kZQSOServerCopy) != 0);
    ++object->msgIn;
    ZQMsgPtr answer = buildSharedObjectMessage(out, end, data.version());
    if (answer.get() && client.get())
        client->sendMessage(answer);
}

void ZQSharedObjManager::handleSend(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader) {
    ZQSharedObjectPtr object = find(reader.name(), reader.flags());
    if (!object.get())
        return;
    if (client.get() && !client->canWrite(ZQString(reader.name().c_str()))) {
        log(ZQ_MSG_WRITE_ACCESS_DENIED_SHARED_OBJECT, reader.name());
        sendStatus(client, reader, "SharedObject.NoWriteAccess");
        return;
    }
    ZQSharedObjectData& data = *object->getData();
    ZQLockGuard dataGuard(data.mutex());
    // Only the send events are relayed: anything else in the message would reach every copy unchecked.
    ZQByteStream out;
    uint32_t end = writeMessageHeader(out, reader.name(), reader.flags(), reader.reserved());
    for (uint8_t type = reader.first(); type != ZQSharedObjectMessage::kEnd; type = reader.next())
        if (type == ZQSOEventSend)
            writeBodyEvent(out, ZQSOEventSend, reader.eventBody(), reader.eventBodySize());
    ZQMsgPtr relayed = buildSharedObjectMessage(out, end, data.version());
    if (relayed.get())
        object->broadcastSend(nullptr, relayed, data.version());
    ++object->msgIn;
}

void ZQSharedObjManager::handleUpdates(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader,
                                       const ZQMsgPtr& message) {
    ZQSharedObjectPtr object = find(reader.name(), reader.flags());
    if (!object.get()) {
        sendStatus(client, reader, "SharedObject.NoObjectFound");
        return;
    }
    ZQSharedObjectData& data = *object->getData();
    bool serverCopy = (reader.flags() & kZQSOServerCopy) != 0;
    bool listening = object->hasListeners();
    ZQSharedObjectSyncList changes;
    ++object->msgIn;
    ZQByteStream answer;
    uint32_t answerEnd = writeMessageHeader(answer, reader.name(), reader.flags(), reader.reserved());
    ZQByteStream others;
    uint32_t othersEnd = writeMessageHeader(others, data.name(), data.flags(), 0);
    uint32_t releases = 0;
    {
        ZQLockGuard dataGuard(data.mutex());
        bool changed = false;
        bool deferred = false;
        ZQString wide(reader.name().c_str());
        for (uint8_t type = reader.first(); type != ZQSharedObjectMessage::kEnd; type = reader.next()) {
            switch (type) {
            case ZQSOEventRelease:
                ++releases;
                break;
            case ZQSOEventRequestChange:
            case ZQSOEventRequestRemove:
            case ZQSOEventRequestClear:
                if (client.get() && !client->canWrite(wide)) {
                    log(ZQ_MSG_WRITE_ACCESS_DENIED_SHARED_OBJECT, reader.name());
                    writeStatusEvent(answer, "SharedObject.NoWriteAccess", kLevelError);
                } else if (data.lockCount() > 0) {
                    deferred = true;
                } else if (type == ZQSOEventRequestChange) {
                    changed |= data.requestChange(reader, answer, others, listening ? &changes : nullptr, serverCopy);
                } else if (type == ZQSOEventRequestRemove) {
                    changed |= data.requestRemove(reader, answer, others, listening ? &changes : nullptr, serverCopy);
                } else {
                    changed |= data.requestClear(reader, answer, others, listening ? &changes : nullptr, serverCopy);
                }
                break;
            default:
                writeStatusEvent(answer, "SharedObject.UnknownEventType", kLevelError);
                break;
            }
        }
        if (changed)
            data.raiseVersion();
        if (answer.length() > answerEnd && client.get()) {
            ZQMsgPtr reply = buildSharedObjectMessage(answer, answerEnd, data.version());
            if (reply.get())
                client->sendMessage(reply);
        }
        if (others.length() > othersEnd) {
            ZQMsgPtr update = buildSharedObjectMessage(others, othersEnd, data.version());
            object->broadcast(client.get(), update, listening ? &changes : nullptr);
        }
        // Queued last: the lock watch may break the lock and run the queue at once.
        if (deferred)
            object->queueWaiting(message, client);
    }
    for (uint32_t i = 0; i < releases; ++i)
        release(client.get(), reader.name(), reader.flags());
}

void ZQSharedObjManager::removeFromMap(const ZQSharedObjectPtr& object) {
    ObjectMap& map = mapFor(object->getData()->flags());
    auto it = map.find(object->getData()->name());
    if (it == map.end() || it->second.get() != object.get())
        return;
    map.erase(it);
    if (limits_)
        limits_->removeSharedObjects(1);
    // Written now, under the manager lock: a user who opens the name again at once must load this content,
    // not race the old object's final write.
    ZQLockGuard dataGuard(object->getData()->mutex());
    object->getData()->save();
}

void ZQSharedObjManager::release(ZQSharedObjectClient* client, const ZQMBString& name, uint32_t flags) {
    ZQLockGuard guard(lock_);
    ObjectMap& map = mapFor(flags);
    auto it = map.find(name);
    if (it == map.end())
        return;
    ZQSharedObjectPtr object = it->second;
    if (object->removeSubscriber(client, false) > 0 && object->useCount() <= 0)
        removeFromMap(object);
}

bool ZQSharedObjManager::removeClient(ZQSharedObjectClient* client) {
    ZQLockGuard guard(lock_);
    std::vector<ZQSharedObjectPtr> all;
    for (ObjectMap* map : {&volatile_, &persistent_})
        for (auto& entry : *map)
            all.push_back(entry.second);
    for (const ZQSharedObjectPtr& object : all) {
        {
            ZQLockGuard dataGuard(object->getData()->mutex());
            object->dropWaiting(client);
        }
        if (object->removeSubscriber(client, true) > 0 && object->useCount() <= 0)
            removeFromMap(object);
    }
    return true;
}

void ZQSharedObjManager::flushPersistent() {
    std::vector<ZQSharedObjectPtr> objects;
    {
        ZQLockGuard guard(lock_);
        for (auto& entry : persistent_)
            objects.push_back(entry.second);
    }
    for (const ZQSharedObjectPtr& object : objects) {
        ZQLockGuard dataGuard(object->getData()->mutex());
        object->getData()->save();
    }
}

int32_t ZQSharedObjManager::getNames(std::vector<ZQMBString>& names, uint32_t flags) {
    ZQLockGuard guard(lock_);
    names.clear();
    for (auto& entry : mapFor(flags))
        names.push_back(entry.first);
    return int32_t(names.size());
}

ZQSharedObjectPtr ZQSharedObjManager::find(const ZQMBString& name, uint32_t flags) {
    ZQLockGuard guard(lock_);
    ObjectMap& map = mapFor(flags);
    auto it = map.find(name);
    return it == map.end() ? ZQSharedObjectPtr() : it->second;
}

void ZQSharedObjManager::clearObject(const ZQSharedObjectPtr& object) {
    ZQSharedObjectData& data = *object->getData();
    ZQLockGuard dataGuard(data.mutex());
    data.clear(object->pending());
    object->flushPending();
}

bool ZQSharedObjManager::clearSharedObjects(const ZQString& path, bool& keepFolders) {
    ZQLockGuard guard(lock_);
    std::string text = path.toUtf8().c_str();
    for (char& c : text)
        if (c == '\\')
            c = '/';
    if (text == "/") {
        std::vector<ZQSharedObjectPtr> all;
        for (ObjectMap* map : {&volatile_, &persistent_})
            for (auto& entry : *map)
                all.push_back(entry.second);
        for (const ZQSharedObjectPtr& object : all)
            clearObject(object);
    }
    size_t slash = text.rfind('/');
    std::string folder;
    std::string pattern = text;
    if (slash != std::string::npos) {
        size_t start = text.find_first_not_of('/');
        if (start != std::string::npos && start < slash)
            folder.assign(text, start, slash - start);
        pattern.assign(text, slash + 1, std::string::npos);
    }
    if (pattern.empty())
        pattern.assign(1, '*');
    clearFiles(folder, pattern, keepFolders);
    return true;
}

void ZQSharedObjManager::clearFiles(const std::string& folder, const std::string& pattern, bool& keepFolders) {
    // The folder comes from the script: it must name a place below the storage (or a virtual directory),
    // never the storage folder's parents.
    ZQString physical = folder.empty() ? storageDir_ : filePath(ZQString(folder.c_str()));
    if (physical.length() == 0)
        return;
    std::string base = physical.toUtf8().c_str();
    if (!base.empty() && base.back() == '/')
        base.pop_back();
    // No step of the folder may be a link: the walk stays inside the tree it was asked to clear.
    std::string storage = storageDir_.toUtf8().c_str();
    if (!storage.empty() && storage.back() == '/')
        storage.pop_back();
    bool below = base.size() > storage.size() && base.compare(0, storage.size() + 1, storage + "/") == 0;
    for (size_t at = storage.size(); below && at < base.size();) {
        size_t next = base.find('/', at + 1);
        std::string prefix = base.substr(0, next == std::string::npos ? base.size() : next);
        PlatformFileStat st;
        if (platformLstat(prefix.c_str(), &st) != 0 || st.isSymlink || !st.isDirectory)
            return;
        if (next == std::string::npos)
            break;
        at = next;
    }
    std::vector<std::string> subfolders;
    for (const std::string& entry : platformListDirectory(base.c_str())) {
        std::string full = base + "/" + entry;
        PlatformFileStat st;
        if (platformLstat(full.c_str(), &st) != 0 || st.isSymlink)
            continue;
        if (st.isDirectory) {
            subfolders.push_back(entry);
            continue;
        }
        const std::string suffix = ".qso";
        if (!st.isRegular || !st.writable || entry.size() <= suffix.size() ||
            entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string stem = entry.substr(0, entry.size() - suffix.size());
        if (!matches(pattern.c_str(), stem.c_str()))
            continue;
        // Objects directly in the storage folder are opened without a leading '/'; both forms are looked up.
        std::string name = folder.empty() ? stem : folder + "/" + stem;
        ZQMBString plain(name.c_str());
        ZQMBString rooted("/");
        rooted += plain;
        ZQSharedObjectPtr loaded;
        for (const ZQMBString* candidate : {&plain, &rooted}) {
            auto it = persistent_.find(*candidate);
            if (it != persistent_.end()) {
                loaded = it->second;
                break;
            }
        }
        if (loaded.get()) {
            clearObject(loaded);
            keepFolders = false;
        } else {
            platformDeleteFile(full.c_str());
        }
    }
    for (const std::string& sub : subfolders) {
        std::string child = folder.empty() ? sub : folder + "/" + sub;
        clearFiles(child, pattern, keepFolders);
        if (pattern == "*" && keepFolders)
            platformRemoveDirectory((base + "/" + sub).c_str());
    }
}
