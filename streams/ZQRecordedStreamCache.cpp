#include "streams/ZQRecordedStreamCache.h"

#include <vector>

#include "foundation/ZQFileSystem.h"
#include "foundation/ZQTime.h"

ZQRecordedStreamCache& ZQRecordedStreamCache::processCache() {
    static ZQRecordedStreamCache* cache = [] {
        auto* made = new ZQRecordedStreamCache;
        made->open();
        return made;
    }();
    return *cache;
}

ZQRecordedStreamCache::~ZQRecordedStreamCache() {
    ZQLockGuard guard(m_lock);
    m_streams.clear();
}

void ZQRecordedStreamCache::open() {
    ZQLockGuard guard(m_lock);
    m_active = 1;
}

bool ZQRecordedStreamCache::close() {
    ZQLockGuard guard(m_lock);
    m_active = 0;
    m_streams.clear();
    return true;
}

ZQRecordedStreamPtr ZQRecordedStreamCache::getOrOpen(const ZQString& path, bool create) {
    ZQLockGuard guard(m_lock);
    if (!m_active) {
        return nullptr;
    }
    auto it = m_streams.find(path);
    if (it != m_streams.end()) {
        // A stream whose files were deleted under it is opened again rather than handed out closed; its
        // object stays the one its players and recorder hold.
        if (it->second->isOpen() || it->second->open(path, create)) {
            it->second->touch();
            return it->second;
        }
        return nullptr;
    }
    ZQRecordedStreamPtr stream(new ZQRecordedStream());
    if (!stream->open(path, create)) {
        return nullptr;
    }
    m_streams.emplace(path, stream);
    return stream;
}

bool ZQRecordedStreamCache::deleteFiles(const ZQString& path) {
    ZQLockGuard guard(m_lock);
    auto it = m_streams.find(path);
    if (it != m_streams.end()) {
        bool ok = it->second->remove();
        m_streams.erase(it);
        return ok;
    }
    ZQString qmr = path + u".qmr";
    ZQString idx = path + u".idx";
    if (!deleteFile(qmr)) {
        return false;
    }
    // An index that was never written (or already removed) is no failure: the stream is gone either way.
    return deleteFile(idx) || !fileExists(idx);
}

void ZQRecordedStreamCache::trim(bool force) {
    uint32_t now = currentTickMs();
    ZQLockGuard guard(m_lock);
    std::vector<ZQString> idle;
    for (auto& [path, stream] : m_streams) {
        stream->trimCache();
        bool held = stream->refCount() > 1 || stream->isRecording();
        if (!held && (force || tickDifference(now, stream->lastUse()) > kIdleMs)) {
            idle.push_back(path);
        }
    }
    for (const ZQString& path : idle) {
        m_streams.erase(path);
    }
}

size_t ZQRecordedStreamCache::size() {
    ZQLockGuard guard(m_lock);
    return m_streams.size();
}
