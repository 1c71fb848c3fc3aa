#include "sharedobjects/ZQSharedObjManager.h"

#include <climits>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQException.h"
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
    ZQString text = ZQEventMessage(ZQSeverityWarning, ZQ_CAT_SHARED_OBJECT, messageId, printable(name)).getText();
    ZQLogger::instance()->write(logStreamName_, text, ZQSeverityWarning);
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
    // The proxy mark comes with a link (connectRemote), never with the object's creation.
    ZQSharedObjectPtr object(
        new ZQSharedObject(std::make_unique<ZQSharedObjectData>(name, this, flags & ~kZQSOServerCopy)));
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
        return kUseInvalidName;
    }
    // Checked before the object is found or made, so a refused use leaves no use counted behind.
    if (client.get() && !client->canRead(wide)) {
        log(ZQ_MSG_READ_ACCESS_DENIED_SHARED_OBJECT, name);
        return kUseNoReadAccess;
    }
    object = getOrCreate(name, flags, mayCreate);
    if (!object.get())
        return kUseCreationFailed;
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
        handleUse(client, reader, message);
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

void ZQSharedObjManager::handleUse(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader,
                                   const ZQMsgPtr& message) {
    ZQLockGuard guard(lock_);
    ZQSharedObjectPtr object;
    int code = subscribe(client, reader.name(), reader.flags() & ~kZQSOServerCopy, object);
    if (code < 0) {
        const char* status = code == kUseNoReadAccess     ? "SharedObject.NoReadAccess"
                             : code == kUseCreationFailed ? "SharedObject.ObjectCreationFailed"
                             : code == kUseInvalidName    ? "SharedObject.InvalidName"
                                                          : "SharedObject.UnknownError";
        sendStatus(client, reader, status);
        return;
    }
    ZQSharedObjectData& data = *object->getData();
    // The answer is built and sent under the data lock, so no broadcast reaches the new user before it.
    ZQLockGuard dataGuard(data.mutex());
    if (!object->waitForSync(client, message))
        return;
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
        if (object->isProxy() && !object->canAnswerLocally(client.get(), reader)) {
            // The owner decides: its requests go there, its releases are done here.
            ZQByteStream forwarded;
            uint32_t forwardedEnd = writeMessageHeader(forwarded, reader.name(), reader.flags(), reader.reserved());
            for (uint8_t type = reader.first(); type != ZQSharedObjectMessage::kEnd; type = reader.next()) {
                if (type == ZQSOEventRelease)
                    ++releases;
                else
                    writeBodyEvent(forwarded, type, reader.eventBody(), reader.eventBodySize());
            }
            ZQMsgPtr request = buildSharedObjectMessage(forwarded, forwardedEnd, reader.version());
            if (request.get())
                object->forwardToOwner(client, request, reader.reserved(), serverCopy);
        } else {
            releases = applyLocally(client, reader, message, *object, answer, answerEnd, others, othersEnd,
                                    listening ? &changes : nullptr, serverCopy);
        }
    }
    object->sendOutbox();
    for (uint32_t i = 0; i < releases; ++i)
        release(client.get(), reader.name(), reader.flags());
}

uint32_t ZQSharedObjManager::applyLocally(const ZQSharedObjectClientPtr& client, ZQSharedObjectMessage& reader,
                                          const ZQMsgPtr& message, ZQSharedObject& target, ZQByteStream& answer,
                                          uint32_t answerEnd, ZQByteStream& others, uint32_t othersEnd,
                                          ZQSharedObjectSyncList* changeList, bool serverCopy) {
    ZQSharedObject* object = &target;
    ZQSharedObjectData& data = *object->getData();
    uint32_t releases = 0;
    {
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
                    changed |= data.requestChange(reader, answer, others, changeList, serverCopy);
                } else if (type == ZQSOEventRequestRemove) {
                    changed |= data.requestRemove(reader, answer, others, changeList, serverCopy);
                } else {
                    changed |= data.requestClear(reader, answer, others, changeList, serverCopy);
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
            object->broadcast(client.get(), update, changeList);
        }
        // Queued last: the lock watch may break the lock and run the queue at once. A client past its bound
        // of waiting requests is dropped as a peer flooding the server.
        if (deferred && !object->queueWaiting(message, client))
            throw ZQBreakConnection(ZQ_MSG_BAD_NETWORK_DATA);
    }
    return releases;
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
            object->dropRemoteRequests(client);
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
    if (object->isProxy())
        cleared_.push_back(object);
}

bool ZQSharedObjManager::clearSharedObjects(const ZQString& path, bool& keepFolders) {
    std::vector<ZQSharedObjectPtr> proxies;
    {
        ZQLockGuard guard(lock_);
        clearSharedObjectsLocked(path, keepFolders);
        proxies.swap(cleared_);
    }
    // A proxy copy's clear is a request to its owner, sent once the locks are left.
    for (const ZQSharedObjectPtr& object : proxies)
        object->sendOutbox();
    return true;
}

bool ZQSharedObjManager::clearSharedObjectsLocked(const ZQString& path, bool& keepFolders) {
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

std::unique_ptr<ZQSharedObjectHandle> ZQSharedObjManager::openForScript(const ZQMBString& name, uint32_t flags,
                                                                        ZQSharedObjectListener* listener) {
    ZQString wide(name.c_str());
    if (!listener || !isValidUriPath(wide, kNameMask) || filePath(wide).length() == 0) {
        log(ZQ_MSG_INVALID_SHARED_OBJECT_NAME, name);
        return nullptr;
    }
    ZQSharedObjectOwnerChannelPtr channel = listener->ownerChannel();
    if (channel.get())
        flags |= kZQSOServerCopy;
    else
        flags &= ~kZQSOServerCopy;
    ZQSharedObject::LinkState oldLink;
    if (channel.get()) {
        ZQSharedObjectPtr existing = find(name, flags);
        ZQSharedObjectOwnerChannelPtr old = existing.get() ? existing->linkChannel() : ZQSharedObjectOwnerChannelPtr();
        if (old.get()) {
            oldLink.identity = old->identity();
            oldLink.connected = old->isConnected();
            oldLink.sameUri = old->uri().equalsIgnoreCase(channel->uri().c_str());
        }
    }
    ZQSharedObjectPtr object;
    {
        ZQLockGuard guard(lock_);
        object = getOrCreate(name, flags, true);
        if (!object.get())
            return nullptr;
        if (channel.get()) {
            ZQLockGuard dataGuard(object->getData()->mutex());
            object->connectRemote(channel, oldLink);
        }
        object->addListener(listener);
    }
    object->sendOutbox();
    return std::make_unique<ZQSharedObjectRef>(this, name, flags, listener);
}

void ZQSharedObjManager::releaseForScript(const ZQMBString& name, uint32_t flags, ZQSharedObjectListener* listener) {
    // Asked before any lock is taken: the connection has locks of its own.
    ZQSharedObjectOwnerChannelPtr channel = listener ? listener->ownerChannel() : ZQSharedObjectOwnerChannelPtr();
    bool connected = channel.get() && channel->isConnected();
    ZQSharedObjectPtr object;
    {
        ZQLockGuard guard(lock_);
        ObjectMap& map = mapFor(flags);
        auto it = map.find(name);
        if (it == map.end())
            return;
        object = it->second;
        if (!object->removeListener(listener))
            return;
        if (connected) {
            ZQLockGuard dataGuard(object->getData()->mutex());
            object->releaseRemote(channel);
        }
        if (object->useCount() < 1)
            removeFromMap(object);
    }
    object->sendOutbox();
}

bool ZQSharedObjManager::handleRemoteMessage(const ZQRefObjectPtr& peer, const ZQMsgPtr& message) {
    if (!peer.get() || !message.get())
        return false;
    try {
        ZQSharedObjectMessage reader(message.get());
        ZQSharedObjectData::checkEvents(reader);
        ZQSharedObjectPtr object = find(reader.name(), reader.flags());
        if (!object.get())
            return false;
        // Only the server this copy is linked to speaks for the object: any other outbound peer could
        // otherwise rewrite a proxy copy or a local object. The connection is asked for its client with no
        // lock of ours held.
        ZQSharedObjectOwnerChannelPtr channel = object->linkChannel();
        if (!channel.get() || channel->peer().get() != peer.get())
            return false;
        {
            ZQLockGuard dataGuard(object->getData()->mutex());
            if (!object->isLinkedOver(channel->identity()))
                return false;
            object->applyRemote(reader, message);
        }
        // The requests that waited for the owner's use success.
        object->sendOutbox();
        return true;
    } catch (const ZQBreakConnection&) {
        // A malformed message of the owner is dropped whole; nothing of it was applied.
        return false;
    }
}

int32_t ZQSharedObjManager::handleOwnerLost(const ZQRefObjectPtr& peer) {
    if (!peer.get())
        return 0;
    std::vector<ZQSharedObjectPtr> all;
    {
        ZQLockGuard guard(lock_);
        for (ObjectMap* map : {&volatile_, &persistent_})
            for (auto& entry : *map)
                all.push_back(entry.second);
    }
    int32_t count = 0;
    for (const ZQSharedObjectPtr& object : all) {
        // The connection is asked for its client before the data lock is taken.
        ZQSharedObjectOwnerChannelPtr channel = object->linkChannel();
        if (!channel.get() || channel->peer().get() != peer.get())
            continue;
        ZQLockGuard dataGuard(object->getData()->mutex());
        if (object->ownerLost(channel->identity()))
            ++count;
    }
    return count;
}
