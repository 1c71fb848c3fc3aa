#include "streams/ZQStreamManager.h"

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQFileSystem.h"
#include "foundation/ZQLogger.h"
#include "streams/ZQNetStreamStatus.h"
#include "streams/ZQRecordedStreamCache.h"

#include <algorithm>
#include <string_view>

namespace {

ZQString streamIdText(uint32_t id, int32_t streamId, uint32_t severity = 1) {
    return ZQEventMessage(severity, kStreamCategory, id, ZQString::fromInt(streamId)).getText();
}

// An integer setting: the child's text when it exists and is not empty.
bool readInt(const ZQXmlElementPtr& config, const char16_t* key, int32_t& value, bool onlyChanging) {
    if (!config)
        return false;
    ZQXmlElementPtr child = config->findChild(ZQString(key));
    if (!child)
        return false;
    if (onlyChanging && !child->isChanging())
        return false;
    ZQString text = child->getText();
    if (text.isEmpty())
        return false;
    value = text.toInt();
    return true;
}

// A file-search pattern: '*' stands for any run of characters, '?' for one.
bool matchesPattern(std::u16string_view pattern, std::u16string_view name) {
    size_t p = 0, n = 0, starAt = std::u16string_view::npos, resumeAt = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starAt = p++;
            resumeAt = n;
        } else if (starAt != std::u16string_view::npos) {
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

std::string utf8(const ZQString& text) {
    return std::string(text.toUtf8().c_str());
}

} // namespace

ZQStreamManager::ZQStreamManager(const ZQStreamHostPtr& host, const ZQXmlElementPtr& config)
    : host_(host), config_(config) {
    readSettings(false, false);
    if (config_)
        config_->setChangeCallback(&ZQStreamManager::onConfigChange, this);
}

ZQStreamManager::~ZQStreamManager() {
    if (config_)
        config_->setChangeCallback(nullptr, nullptr);
}

void ZQStreamManager::readSettings(bool runtime, bool onlyChanging) {
    int32_t v = 0;
    ZQXmlElementPtr gcChild = config_ ? config_->findChild(ZQString(u"MaxStreamsBeforeGC")) : ZQXmlElementPtr();
    if (!onlyChanging || (gcChild && gcChild->isChanging())) {
        if (readInt(config_, u"MaxStreamsBeforeGC", v, false))
            maxStreamsBeforeGC_ = v < 1 ? -1 : v;
        else
            maxStreamsBeforeGC_ = -1;
    }
    ZQXmlElementPtr keyChild = config_ ? config_->findChild(ZQString(u"KeyFrameInterval")) : ZQXmlElementPtr();
    if (!onlyChanging || (keyChild && keyChild->isChanging())) {
        if (readInt(config_, u"KeyFrameInterval", v, false)) {
            if (runtime)
                keyFrameInterval_ = v < 1 ? 1000 : v;
            else
                keyFrameInterval_ = (v < 0 || v > 86400000) ? 1000 : v;
        } else {
            keyFrameInterval_ = 1000;
        }
    }
    ZQXmlElementPtr seekChild = config_ ? config_->findChild(ZQString(u"EnhancedSeek")) : ZQXmlElementPtr();
    if (!onlyChanging || (seekChild && seekChild->isChanging()))
        enhancedSeek_ = seekChild && seekChild->getText().equalsIgnoreCase(u"true");
}

void ZQStreamManager::onConfigChange(void* manager) {
    static_cast<ZQStreamManager*>(manager)->readSettings(true, true);
}

ZQStreamHostPtr ZQStreamManager::getHost() {
    ZQLockGuard guard(lock_);
    return host_;
}

int32_t ZQStreamManager::createStream(const ZQStreamClientPtr& client) {
    int32_t id = -1;
    bool overLimit = false;
    ZQNetStreamPtr reused;
    {
        ZQLockGuard guard(lock_);
        if (client) {
            auto mine = owned_.find(client.get());
            overLimit = mine != owned_.end() && mine->second.size() >= size_t(kMaxStreamsPerClient);
        }
        if (!overLimit) {
            if (!freeIds_.empty()) {
                id = *freeIds_.begin();
                freeIds_.erase(freeIds_.begin());
                reused = streams_[size_t(id - 1)];
            } else if (streams_.size() < size_t(kMaxStreamId)) {
                reused = ZQNetStreamPtr(new ZQNetStream(host_, this, enhancedSeek_));
                streams_.push_back(reused);
                id = int32_t(streams_.size());
            }
            if (reused) {
                reused->setOwner(client);
                reused->setStreamId(id);
                if (client)
                    owned_[client.get()].push_back(id);
            }
        }
    }
    if (overLimit) {
        client->dropForBadData();
        return -1;
    }
    if (id > 0 && client)
        client->logInfo(streamIdText(ZQ_MSG_NETSTREAM_CREATED, id));
    return id;
}

void ZQStreamManager::retire(const ZQNetStreamPtr& stream, const ZQStreamClientPtr& client, int32_t id,
                             bool removeQueue) {
    ZQLiveStreamPtr published = stream->getPublishedStream();
    if (published && stream->isPublishing(id))
        published->unpublish(stream->getOwner(), -1);
    else
        stream->stopPlaying(id, false, false, true);
    stream->setState(ZQNetStream::kDeleted);
    stream->detachManager();
    ZQString text = streamIdText(ZQ_MSG_NETSTREAM_DELETED, id, 3);
    if (client) {
        if (removeQueue)
            client->removeStreamQueue(uint32_t(id));
        client->logInfo(text);
    }
}

void ZQStreamManager::replaceSlot(int32_t id) {
    ZQLockGuard guard(lock_);
    if (id < 1 || size_t(id) > streams_.size())
        return;
    if (!host_) {
        streams_[size_t(id - 1)] = nullptr;
        return;
    }
    streams_[size_t(id - 1)] = ZQNetStreamPtr(new ZQNetStream(host_, this, enhancedSeek_));
    freeIds_.insert(id);
}

void ZQStreamManager::forgetOwned(const ZQStreamClient* owner, int32_t id) {
    auto mine = owned_.find(owner);
    if (mine == owned_.end())
        return;
    std::erase(mine->second, id);
    if (mine->second.empty())
        owned_.erase(mine);
}

bool ZQStreamManager::deleteStream(const ZQStreamClientPtr& client, int32_t streamId) {
    if (streamId > 0) {
        ZQNetStreamPtr stream;
        {
            ZQLockGuard guard(lock_);
            if (size_t(streamId) > streams_.size())
                return false;
            ZQNetStreamPtr& slot = streams_[size_t(streamId - 1)];
            if (!slot || slot->getStreamId() == -1)
                return !client ? false : true;
            if (client && !slot->isOwnedBy(client.get()))
                return true;
            // The slot stays out of reach until the old stream has stopped and its queue is gone, so a
            // late stop cannot hit a new stream of the same id.
            stream = slot;
            slot = nullptr;
            if (ZQStreamClientPtr owner = stream->getOwner())
                forgetOwned(owner.get(), streamId);
        }
        retire(stream, client ? client : stream->getOwner(), streamId, true);
        replaceSlot(streamId);
        return true;
    }
    if (!client)
        return true;
    std::vector<std::pair<int32_t, ZQNetStreamPtr>> mine;
    {
        ZQLockGuard guard(lock_);
        auto owned = owned_.find(client.get());
        if (owned == owned_.end())
            return true;
        std::vector<int32_t> ids = std::move(owned->second);
        owned_.erase(owned);
        std::sort(ids.begin(), ids.end());
        for (int32_t id : ids) {
            ZQNetStreamPtr& slot = streams_[size_t(id - 1)];
            if (slot && slot->getStreamId() != -1 && slot->isOwnedBy(client.get())) {
                mine.emplace_back(id, slot);
                slot = nullptr;
            }
        }
    }
    for (auto& [id, stream] : mine) {
        retire(stream, client, id, false);
        replaceSlot(id);
    }
    return true;
}

ZQNetStreamPtr ZQStreamManager::getStream(int32_t streamId) {
    ZQLockGuard guard(lock_);
    if (streamId <= 0 || size_t(streamId) > streams_.size())
        return ZQNetStreamPtr();
    ZQNetStreamPtr stream = streams_[size_t(streamId - 1)];
    if (!stream || stream->getStreamId() == -1)
        return ZQNetStreamPtr();
    return stream;
}

ZQNetStreamPtr ZQStreamManager::ownedStream(const ZQStreamClientPtr& client, int32_t streamId) {
    ZQNetStreamPtr stream = getStream(streamId);
    // A client acts only on its own streams; a script's streams (no owner) are the script's alone.
    if (stream && client && stream->getOwner() != client)
        return ZQNetStreamPtr();
    return stream;
}

ZQLiveStreamPtr ZQStreamManager::getPublishedStream(int32_t streamId) {
    ZQNetStreamPtr stream = getStream(streamId);
    return stream ? stream->getPublishedStream() : ZQLiveStreamPtr();
}

bool ZQStreamManager::deliverPublished(const ZQStreamClientPtr& client, const ZQMsgPtr& message) {
    if (!message)
        return false;
    int32_t id = int32_t(message->streamId());
    ZQNetStreamPtr stream = ownedStream(client, id);
    if (!stream || (client && stream->getOwner() != client))
        return false;
    ZQLiveStreamPtr live = stream->getPublishedStream();
    if (!live || !stream->isPublishing(id))
        return false;
    if (client) {
        ZQStreamSubscriberPtr publisher = live->getPublisher();
        if (!publisher || publisher->client != client)
            return false;
    }
    return live->deliverMessage(client, message, -1);
}

bool ZQStreamManager::getReceiveFilter(const ZQStreamClientPtr& client, int32_t streamId, ZQReceiveFilterPtr& filter) {
    ZQNetStreamPtr stream = ownedStream(client, streamId);
    if (!stream)
        return false;
    filter = stream->getReceiveFilter();
    return bool(filter);
}

bool ZQStreamManager::closeStream(const ZQStreamClientPtr& client, int32_t streamId, int32_t transactionId) {
    ZQNetStreamPtr stream = ownedStream(client, streamId);
    if (!stream)
        return false;
    ZQLiveStreamPtr published = stream->getPublishedStream();
    if (published && stream->isPublishing(streamId)) {
        bool result = published->unpublish(client ? client : stream->getOwner(), transactionId);
        stream->setPublishedStream(nullptr);
        return result;
    }
    if (ZQReceiveFilterPtr filter = stream->getReceiveFilter())
        filter->timestampBase.store(0);
    return stream->stopPlaying(streamId, true, true, true);
}

bool ZQStreamManager::publish(const ZQStreamClientPtr& client, int32_t streamId, int32_t transactionId,
                              const ZQString& name) {
    if (client && !client->canWrite(name)) {
        ZQString text =
            ZQEventMessage(ZQSeverityWarning, kStreamCategory, ZQ_MSG_WRITE_ACCESS_DENIED_STREAM, name).getText();
        client->logInfo(text);
        client->sendError(streamId, transactionId, text, ZQNetStreamStatus::code(ZQNetStreamStatus::kRecordNoAccess),
                          nullptr, -1);
        return false;
    }
    ZQNetStreamPtr stream = getStream(streamId);
    if (!stream) {
        if (client)
            client->sendError(streamId, transactionId,
                              ZQEventMessage(ZQSeverityInfo, kStreamCategory, ZQ_MSG_FAILED_PUBLISH, name).getText(),
                              ZQNetStreamStatus::code(ZQNetStreamStatus::kPublishBadName), nullptr, -1);
        return false;
    }
    if (client && stream->getOwner() != client)
        return false;
    ZQLiveStreamPtr old = stream->getPublishedStream();
    if (old && stream->isPublishing(streamId)) {
        old->unpublish(client, 0);
        stream->setPublishedStream(nullptr);
    }
    // Our reference keeps the new stream from being collected before it has its publisher.
    ZQLiveStreamPtr live = getLiveStream(name, true);
    if (!live)
        return false;
    bool ok = live->publish(client, uint32_t(streamId), transactionId, stream->getReceiveFilter());
    if (ok)
        stream->setPublishedStream(live);
    return ok;
}

bool ZQStreamManager::publish(const ZQStreamClientPtr& client, int32_t streamId, int32_t transactionId,
                              const ZQString& name, const ZQString& type) {
    if (!publish(client, streamId, transactionId, name))
        return false;
    bool append = type.equalsIgnoreCase(u"append");
    if (append || type.equalsIgnoreCase(u"record"))
        return recordStream(name, transactionId, false, append);
    truncateRecording(streamId, name);
    return true;
}

bool ZQStreamManager::recordStream(const ZQString& name, int32_t transactionId, bool quiet, bool append) {
    ZQLiveStreamPtr live = findLiveStream(name);
    bool ok = false;
    if (live) {
        ZQStreamHostPtr host = getHost();
        ZQRecordedStreamCache* cache = host ? host->getRecordedStreamCache() : nullptr;
        ZQString path;
        ZQRecordedStreamPtr stream;
        if (cache && recordedPath(name, path))
            stream = cache->getOrOpen(path, true);
        if (stream) {
            if (stream->isRecording()) {
                live->setRecording(nullptr, false);
                stream->flush();
            }
            if (stream->record(append)) {
                live->setRecording(stream, false);
                ok = true;
            }
        }
    }
    if (ok || quiet)
        return ok;
    ZQString text = ZQEventMessage(ZQSeverityError, kStreamCategory, ZQ_MSG_FAILED_RECORD, name).getText();
    const char* code = ZQNetStreamStatus::code(ZQNetStreamStatus::kRecordNoAccess);
    ZQStreamSubscriberPtr publisher = live ? live->getPublisher() : ZQStreamSubscriberPtr();
    if (publisher && publisher->client)
        publisher->client->sendError(int32_t(publisher->streamId), transactionId, text, code, nullptr, -1);
    else if (live)
        live->sendError(text, code, nullptr, -1);
    return false;
}

bool ZQStreamManager::truncateRecording(int32_t streamId, const ZQString& name) {
    if (streamId == 0)
        return false;
    ZQLiveStreamPtr live = getPublishedStream(streamId);
    if (!live)
        return false;
    // Only a running recording starts afresh: a live publish of a name leaves what was stored before.
    ZQRecordedStreamPtr recording = live->getRecording();
    if (!recording)
        return true;
    recording->flush();
    ZQStreamHostPtr host = getHost();
    ZQRecordedStreamCache* cache = host ? host->getRecordedStreamCache() : nullptr;
    ZQString path;
    if (cache && recordedPath(name, path))
        cache->deleteFiles(path);
    recording->record(true);
    return true;
}

bool ZQStreamManager::play(const ZQStreamClientPtr& client, int32_t streamId, int32_t transactionId,
                           const ZQString& name, int32_t start, int32_t length, bool reset, bool zeroTimestamps) {
    if (client && !client->canRead(name)) {
        ZQString text =
            ZQEventMessage(ZQSeverityWarning, kStreamCategory, ZQ_MSG_READ_ACCESS_DENIED_STREAM, name).getText();
        client->logInfo(text);
        client->sendError(streamId, transactionId, text, ZQNetStreamStatus::code(ZQNetStreamStatus::kPlayFailed),
                          nullptr, -1);
        return false;
    }
    ZQNetStreamPtr stream = ownedStream(client, streamId);
    if (!stream)
        return false;
    return stream->play(name, start, length, reset, zeroTimestamps);
}

bool ZQStreamManager::pause(const ZQStreamClientPtr& client, int32_t streamId, int32_t mode, int32_t time,
                            int32_t transactionId) {
    ZQNetStreamPtr stream = ownedStream(client, streamId);
    if (!stream)
        return false;
    stream->pause(mode, time, transactionId);
    return true;
}

bool ZQStreamManager::seek(const ZQStreamClientPtr& client, int32_t streamId, int32_t time, int32_t transactionId) {
    ZQNetStreamPtr stream = ownedStream(client, streamId);
    if (!stream)
        return false;
    stream->seek(time < 0 ? 0 : time, transactionId);
    return true;
}

bool ZQStreamManager::onRemotePlayStop(const ZQStreamClientPtr& client, int32_t streamId) {
    ZQNetStreamPtr stream = ownedStream(client, streamId);
    if (!stream)
        return false;
    stream->endPlayItem(streamId);
    return true;
}

bool ZQStreamManager::attachClient(const ZQStreamClientPtr& client) {
    if (client)
        client->setRefillCallback(&ZQStreamManager::refillCallback, uintptr_t(this));
    return true;
}

bool ZQStreamManager::removeClient(const ZQStreamClientPtr& client) {
    deleteStream(client, -1);
    if (client)
        client->setRefillCallback(nullptr, 0);
    return true;
}

void ZQStreamManager::refillCallback(uintptr_t context, ZQStreamClient* client, uint32_t streamId) {
    ZQStreamManagerPtr manager(reinterpret_cast<ZQStreamManager*>(context));
    ZQNetStreamPtr stream = manager->getStream(int32_t(streamId));
    // A stream id that is gone or was handed to another client meanwhile still owes the queue its answer,
    // or the queue would wait for a refill for ever.
    if (!stream || (client && !stream->isOwnedBy(client))) {
        if (client)
            client->refillDone(streamId, true);
        return;
    }
    stream->pump();
}

ZQLiveStreamPtr ZQStreamManager::getLiveStream(const ZQString& name, bool create) {
    if (name.isEmpty())
        return ZQLiveStreamPtr();
    ZQStreamHostPtr host;
    {
        ZQLockGuard guard(lock_);
        int32_t limit = maxStreamsBeforeGC_;
        if (limit != -1 && liveStreams_.size() >= size_t(limit))
            removeUnusedStreams();
        auto it = liveStreams_.find(name);
        if (it != liveStreams_.end())
            return it->second;
        if (!create || !host_)
            return ZQLiveStreamPtr();
        host = host_;
        int32_t max = host->getMaxStreams();
        if (max != -1 && host->getStreamCount() >= max) {
            ZQLogger::instance()->report(
                ZQEventMessage(ZQSeverityWarning, kStreamCategory, ZQ_MSG_LIMIT_CREATE_STREAM, name));
            return ZQLiveStreamPtr();
        }
        ZQLiveStreamPtr stream(new ZQLiveStream(name, host));
        liveStreams_[name] = stream;
        host->addStream();
        return stream;
    }
}

ZQLiveStreamPtr ZQStreamManager::findLiveStream(const ZQString& name) {
    ZQLockGuard guard(lock_);
    auto it = liveStreams_.find(name);
    return it != liveStreams_.end() ? it->second : ZQLiveStreamPtr();
}

void ZQStreamManager::removeUnusedStreams() {
    ZQLockGuard guard(lock_);
    int32_t removed = 0;
    for (auto it = liveStreams_.begin(); it != liveStreams_.end();) {
        ZQLiveStream* s = it->second.get();
        // Someone besides the map holding a reference (a publish on its way in, a player's NetStream) keeps it.
        bool held = s->refCount() > 1;
        if (!held && !s->isPublished() && !s->hasSubscribers() && !s->getScriptStream()) {
            it = liveStreams_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed && host_)
        host_->removeStreams(removed);
}

void ZQStreamManager::checkIdlePublishers() {
    std::vector<ZQLiveStreamPtr> streams;
    {
        ZQLockGuard guard(lock_);
        for (auto& [name, stream] : liveStreams_)
            streams.push_back(stream);
    }
    for (auto& stream : streams)
        if (stream->isIdle())
            stream->warnIdle(1);
}

void ZQStreamManager::collectGarbage() {
    removeUnusedStreams();
    checkIdlePublishers();
}

void ZQStreamManager::forEachLiveStream(const std::function<void(const ZQLiveStreamPtr&)>& visitor) {
    std::vector<ZQLiveStreamPtr> streams;
    {
        ZQLockGuard guard(lock_);
        for (auto& [name, stream] : liveStreams_)
            streams.push_back(stream);
    }
    for (auto& stream : streams)
        visitor(stream);
}

void ZQStreamManager::forEachStream(const std::function<void(const ZQNetStreamPtr&)>& visitor) {
    std::vector<ZQNetStreamPtr> streams;
    {
        ZQLockGuard guard(lock_);
        for (auto& stream : streams_)
            if (stream)
                streams.push_back(stream);
    }
    for (auto& stream : streams)
        visitor(stream);
}

size_t ZQStreamManager::liveStreamCount() {
    ZQLockGuard guard(lock_);
    return liveStreams_.size();
}

void ZQStreamManager::shutdown() {
    std::vector<std::pair<int32_t, ZQNetStreamPtr>> streams;
    std::vector<ZQNetStreamPtr> all;
    ZQStreamHostPtr host;
    size_t liveCount = 0;
    std::vector<ZQLiveStreamPtr> lives;
    {
        ZQLockGuard guard(lock_);
        for (size_t i = 0; i < streams_.size(); ++i)
            if (streams_[i] && streams_[i]->getStreamId() != -1)
                streams.emplace_back(int32_t(i + 1), streams_[i]);
        for (auto& slot : streams_)
            if (slot)
                all.push_back(slot);
        streams_.clear();
        freeIds_.clear();
        owned_.clear();
        liveCount = liveStreams_.size();
        for (auto& [name, live] : liveStreams_)
            lives.push_back(live);
        liveStreams_.clear();
        host = host_;
        host_ = nullptr;
    }
    // What is being recorded is written out before the instance goes.
    for (auto& live : lives)
        live->stopRecording(false);
    for (auto& [id, stream] : streams)
        retire(stream, stream->getOwner(), id, false);
    for (auto& stream : all)
        stream->detachManager();
    if (host && liveCount)
        host->removeStreams(int32_t(liveCount));
}

bool ZQStreamManager::isLivePublished(const ZQString& name) {
    ZQLiveStreamPtr stream = findLiveStream(name);
    return stream && stream->isPublished();
}

bool ZQStreamManager::recordedPath(const ZQString& name, ZQString& path) {
    ZQStreamHostPtr host = getHost();
    if (!host)
        return false;
    ZQString folder = host->getStreamsFolder();
    if (folder.isEmpty())
        return false;
    // A client's name may hold sub-folders but never climbs out of the streams folder, nor out of the
    // physical folder that a virtual directory puts it in.
    if (!joinNamePath(folder, name, path, ZQNameKind::kNested))
        return false;
    ZQString mapped = host->resolveVirtualDirectory(name);
    if (!mapped.isEmpty())
        path = mapped;
    return true;
}

ZQRecordedStreamPtr ZQStreamManager::openRecorded(const ZQString& name) {
    ZQStreamHostPtr host = getHost();
    ZQRecordedStreamCache* cache = host ? host->getRecordedStreamCache() : nullptr;
    ZQString path;
    if (!cache || !recordedPath(name, path))
        return ZQRecordedStreamPtr();
    // Playing never makes a file: a name with nothing stored is not found.
    if (!fileExists(path + u".qmr"))
        return ZQRecordedStreamPtr();
    return cache->getOrOpen(path, false);
}

bool ZQStreamManager::hasRecorded(const ZQString& name) {
    ZQStreamHostPtr host = getHost();
    if (host && host->hasRecordedStream(name))
        return true;
    ZQString path;
    return recordedPath(name, path) && fileExists(path + u".qmr");
}

uint32_t ZQStreamManager::recordedDuration(const ZQString& name) {
    ZQRecordedStreamPtr stream = openRecorded(name);
    return stream ? stream->duration() : 0;
}

bool ZQStreamManager::isRecording(const ZQString& name) {
    ZQRecordedStreamPtr stream = openRecorded(name);
    return stream && stream->isRecording();
}

bool ZQStreamManager::folderDirectory(const ZQString& folder, std::string& directory, bool& ownFolder) {
    ZQStreamHostPtr host = getHost();
    if (!host)
        return false;
    std::string root = utf8(host->getStreamsFolder());
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root.empty())
        return false;
    directory = root;
    ownFolder = false;
    if (folder.isEmpty())
        return true;
    // Each step of the name is resolved as a stream name would be, so the folder is exactly where the
    // streams of that folder are stored. A step that lands in a plain sub-folder of the step before must not
    // be a symlink: the clearing stays inside the tree it was asked to clear.
    std::string name = utf8(folder);
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string prefix = name.substr(0, slash);
        ZQString probe;
        if (!recordedPath(ZQString((prefix + "/x").c_str()), probe))
            return false;
        std::string resolved = utf8(probe);
        if (resolved.size() < 2 || resolved.compare(resolved.size() - 2, 2, "/x") != 0)
            return false;
        resolved.resize(resolved.size() - 2);
        std::string step = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        ownFolder = resolved == directory + "/" + step;
        if (ownFolder) {
            PlatformFileStat st;
            if (platformLstat(resolved.c_str(), &st) == 0 && (st.isSymlink || !st.isDirectory))
                return false;
        }
        directory = resolved;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

bool ZQStreamManager::clearFolderStreams(const ZQString& folder, const ZQString& pattern, bool& removeFolders) {
    ZQStreamHostPtr host = getHost();
    ZQRecordedStreamCache* cache = host ? host->getRecordedStreamCache() : nullptr;
    std::string directory;
    bool ownFolder = false;
    ZQString probe;
    if (!cache || pattern.isEmpty() || !recordedPath(folder.isEmpty() ? pattern : folder + u"/" + pattern, probe) ||
        !folderDirectory(folder, directory, ownFolder))
        return false;
    const std::string suffix = ".qmr";
    bool result = true;
    for (const std::string& entry : platformListDirectory(directory.c_str())) {
        if (entry.size() <= suffix.size() || entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        ZQString stem(entry.substr(0, entry.size() - suffix.size()).c_str());
        if (!matchesPattern(pattern.view(), stem.view()))
            continue;
        // Only plain files that may be written are deleted: a read-only recording is kept, and a link is
        // never followed out of the storage.
        PlatformFileStat st;
        std::string full = directory + "/" + entry;
        if (platformLstat(full.c_str(), &st) != 0 || st.isSymlink || !st.isRegular || !st.writable)
            continue;
        // Streams of the streams folder itself go by their bare name, as clients publish them.
        ZQString name = folder.isEmpty() ? stem : folder + u"/" + stem;
        ZQString path;
        if (!recordedPath(name, path) || utf8(path) + suffix != full)
            continue;
        ZQLiveStreamPtr live = findLiveStream(name);
        ZQRecordedStreamPtr recording = live ? live->getRecording() : ZQRecordedStreamPtr();
        if (recording && recording->isRecording()) {
            // A live recording starts again from empty; its folder must stay.
            live->stopRecording(true);
            removeFolders = false;
            result = cache->deleteFiles(path);
            recordStream(name, 0, true, false);
        } else {
            result = cache->deleteFiles(path);
        }
    }
    return result;
}

bool ZQStreamManager::clearStreams(const ZQString& path, bool& removeFolders) {
    if (!getHost())
        return false;
    ZQString text = path;
    toForwardSlashes(text);
    if (text.isEmpty())
        return false;
    ZQString folder;
    ZQString pattern = text;
    int slash = text.reverseFind(u'/');
    if (slash >= 0) {
        folder = text.left(slash);
        if (folder.length() > 0 && folder.c_str()[0] == u'/')
            folder = folder.substring(1);
        pattern = text.substring(slash + 1);
        if (pattern.isEmpty())
            pattern = ZQString(u"*");
    }
    bool result = clearFolderStreams(folder, pattern, removeFolders);
    std::string directory;
    bool ownFolder = false;
    if (!folderDirectory(folder, directory, ownFolder))
        return result;
    bool everything = pattern == ZQString(u"*");
    for (const std::string& entry : platformListDirectory(directory.c_str())) {
        std::string full = directory + "/" + entry;
        PlatformFileStat st;
        if (platformLstat(full.c_str(), &st) != 0 || st.isSymlink || !st.isDirectory)
            continue;
        ZQString sub(entry.c_str());
        ZQString below = folder.isEmpty() ? sub : folder + u"/" + sub;
        clearStreams(below + u"/" + pattern, removeFolders);
        // Not recursive: a folder that still holds anything (other files, kept recordings) stays.
        if (removeFolders && everything)
            platformRemoveDirectory(full.c_str());
    }
    if (removeFolders && everything && !folder.isEmpty() && ownFolder)
        platformRemoveDirectory(directory.c_str());
    return result;
}
