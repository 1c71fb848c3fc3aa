#include "net/ZQMsgBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

struct CacheRegistry {
    ZQLock lock;
    std::vector<ZQMsgCache*> caches; // guarded by lock
    void (*hook)(ZQMsgCache*) = nullptr;
};

CacheRegistry& registry() {
    static CacheRegistry* r = new CacheRegistry; // lives to the end of the process, past thread clean-ups
    return *r;
}

uint8_t* allocateBlock(uint32_t capacity) {
    auto* block = static_cast<uint8_t*>(std::malloc(size_t(capacity) + 4));
    if (block)
        std::memset(block + capacity, 0, 4);
    return block;
}

} // namespace

ZQMsgBuffer::ZQMsgBuffer(uint32_t capacity) : capacity_(capacity), data_(allocateBlock(capacity)) {
    if (!data_)
        throw std::bad_alloc();
}

ZQMsgBuffer::~ZQMsgBuffer() {
    std::free(data_);
    // The last touch of the owner: once no buffer names a cache, the sweep may delete it.
    if (owner_)
        owner_->named_.fetch_sub(1, std::memory_order_acq_rel);
}

int ZQMsgBuffer::release() {
    return releaseMany(1);
}

int ZQMsgBuffer::releaseMany(int n) {
    if (n <= 0)
        return refCount();
    ZQMsgCache* owner = owner_;
    int left = decrementCount(n);
    if (left < 1) {
        delete this;
        return 0;
    }
    // Only the step to 1 gives the buffer back, so each use returns it exactly once.
    if (left == 1 && owner)
        owner->giveBack(this);
    return left;
}

namespace {
thread_local ZQMsgReleaseBatch* t_releaseBatch = nullptr;
}

ZQMsgReleaseBatch::ZQMsgReleaseBatch() : previous_(t_releaseBatch) {
    t_releaseBatch = this;
}

ZQMsgReleaseBatch::~ZQMsgReleaseBatch() {
    drop();
    t_releaseBatch = previous_;
}

void ZQMsgReleaseBatch::releaseSoon(ZQMsgBuffer* message) {
    if (!message)
        return;
    if (t_releaseBatch)
        t_releaseBatch->add(message);
    else
        message->release();
}

void ZQMsgReleaseBatch::add(ZQMsgBuffer* message) {
    // Buffers are 64-byte aligned: the low bits of the address carry nothing.
    uintptr_t key = reinterpret_cast<uintptr_t>(message);
    uint32_t slot = uint32_t((key >> 6) ^ (key >> 15)) & (kSlots - 1);
    for (;;) {
        Entry& e = slots_[slot];
        if (e.message == message) {
            ++e.count;
            return;
        }
        if (!e.message)
            break;
        slot = (slot + 1) & (kSlots - 1);
    }
    if (count_ == kSlots / 2) {
        drop();
        add(message);
        return;
    }
    slots_[slot] = Entry{message, 1};
    used_[count_++] = uint16_t(slot);
}

void ZQMsgReleaseBatch::drop() {
    for (int i = 0; i < count_; ++i) {
        Entry& e = slots_[used_[i]];
        e.message->releaseMany(e.count);
        e = Entry{nullptr, 0};
    }
    count_ = 0;
}

bool ZQMsgBuffer::grow(uint32_t newCapacity) {
    uint8_t* block = allocateBlock(newCapacity);
    if (!block)
        return false;
    std::memcpy(block, data_, std::min(capacity_, newCapacity));
    std::free(data_);
    data_ = block;
    capacity_ = newCapacity;
    return true;
}

bool ZQMsgBuffer::resize(uint32_t length) {
    // The header holds 24 bits; a longer body would be announced with a wrong length.
    if (length > 0xFFFFFF)
        return false;
    if (capacity_ < length && !grow(length))
        return false;
    setLength(length);
    return true;
}

bool ZQMsgBuffer::append(const void* bytes, uint32_t n) {
    uint32_t old = length();
    if (uint64_t(old) + n > 0xFFFFFF || !resize(old + n))
        return false;
    if (n)
        std::memcpy(data_ + old, bytes, n);
    return true;
}

void ZQMsgBuffer::setLength(uint32_t length) {
    header_[1] = uint8_t(length >> 16);
    header_[2] = uint8_t(length >> 8);
    header_[3] = uint8_t(length);
}

void ZQMsgBuffer::setTimestamp(uint32_t timestamp) {
    header_[4] = uint8_t(timestamp >> 16);
    header_[5] = uint8_t(timestamp >> 8);
    header_[6] = uint8_t(timestamp);
    header_[7] = uint8_t(timestamp >> 24);
}

void ZQMsgBuffer::setStreamId(uint32_t streamId) {
    header_[8] = uint8_t(streamId >> 16);
    header_[9] = uint8_t(streamId >> 8);
    header_[10] = uint8_t(streamId);
}

int ZQMsgBuffer::mediaKind() const {
    if (type() == ZQMsgAudio)
        return 0;
    if (type() == ZQMsgVideo)
        return 1;
    return 2;
}

ZQMsgBuffer* ZQMsgBuffer::clone() const {
    ZQMsgBuffer* copy = ZQMsgCache::allocate(true);
    if (copy->capacity_ < capacity_ && !copy->grow(capacity_)) {
        copy->release();
        return nullptr;
    }
    std::memcpy(copy->data_, data_, capacity_);
    std::memcpy(copy->header_, header_, kHeaderSize);
    return copy;
}

ZQMsgPtr::ZQMsgPtr() : ZQRefPtr<ZQMsgBuffer>(ZQMsgCache::allocate(true)) {}

ZQMsgPtr ZQMsgPtr::adopt(ZQMsgBuffer* buffer) {
    ZQMsgPtr p(nullptr);
    p.m_ptr = buffer;
    return p;
}

ZQMsgCache::ZQMsgCache(uint32_t ownerThread) : ownerThread_(ownerThread) {}

ZQMsgCache::~ZQMsgCache() {
    freeList(localList_);
    freeList(returnedList_);
}

void ZQMsgCache::registerCache(ZQMsgCache* cache) {
    CacheRegistry& r = registry();
    void (*hook)(ZQMsgCache*);
    {
        ZQLockGuard guard(r.lock);
        r.caches.push_back(cache);
        hook = r.hook;
    }
    if (hook)
        hook(cache);
}

void ZQMsgCache::setRegisterHook(void (*hook)(ZQMsgCache*)) {
    CacheRegistry& r = registry();
    ZQLockGuard guard(r.lock);
    r.hook = hook;
}

ZQMsgBuffer* ZQMsgCache::allocate(bool pooled) {
    // Threads not started by createThread have no storage to keep a cache in.
    if (!pooled || currentThreadId() == 0)
        return new ZQMsgBuffer(ZQMsgBuffer::kDefaultCapacity);
    auto* cache = reinterpret_cast<ZQMsgCache*>(getThreadValue(kZQThreadKeyMsgBufferCache));
    if (!cache) {
        auto fresh = std::make_unique<ZQMsgCache>(currentThreadId());
        if (!setThreadValue(kZQThreadKeyMsgBufferCache, reinterpret_cast<uintptr_t>(fresh.get()),
                            &ZQMsgCache::onThreadEnd))
            return new ZQMsgBuffer(ZQMsgBuffer::kDefaultCapacity);
        cache = fresh.release();
        registerCache(cache);
    }
    return cache->take();
}

ZQMsgBuffer* ZQMsgCache::take() {
    if (!localList_ && returnedCount_.load(std::memory_order_acquire) != 0) {
        ZQLockGuard guard(lock_);
        localList_ = returnedList_;
        localCount_ = returnedCount_.load(std::memory_order_relaxed);
        returnedList_ = nullptr;
        returnedCount_.store(0, std::memory_order_relaxed);
    }
    if (!localList_) {
        auto* buffer = new ZQMsgBuffer(ZQMsgBuffer::kDefaultCapacity);
        buffer->addRef(); // the cache's own reference, for as long as the buffer exists
        buffer->owner_ = this;
        named_.fetch_add(1, std::memory_order_relaxed);
        allocated_.fetch_add(1, std::memory_order_relaxed);
        return buffer;
    }
    ZQMsgBuffer* buffer = localList_;
    localList_ = buffer->next_;
    buffer->next_ = nullptr;
    --localCount_;
    reused_.fetch_add(1, std::memory_order_relaxed);
    std::memset(buffer->header_, 0, ZQMsgBuffer::kHeaderSize);
    return buffer;
}

void ZQMsgCache::giveBack(ZQMsgBuffer* buffer) {
    {
        ZQLockGuard guard(lock_);
        if (ownerThread_ != kEndedThread && buffer->capacity_ <= kMaxCachedCapacity &&
            returnedCount_.load(std::memory_order_relaxed) <= limit_) {
            buffer->next_ = returnedList_;
            returnedList_ = buffer;
            returnedCount_.fetch_add(1, std::memory_order_release);
            return;
        }
    }
    // Deleted outside the lock: the buffer's destructor is the last touch of this cache.
    freed_.fetch_add(1, std::memory_order_relaxed);
    if (buffer->decrementCount() < 1)
        delete buffer;
}

bool ZQMsgCache::isOwnerAlive() {
    ZQLockGuard guard(lock_);
    return ownerThread_ != kEndedThread;
}

uint32_t ZQMsgCache::returnedCount() {
    return returnedCount_.load(std::memory_order_acquire);
}

void ZQMsgCache::onThreadEnd(uintptr_t value) {
    auto* cache = reinterpret_cast<ZQMsgCache*>(value);
    ZQLockGuard guard(cache->lock_);
    cache->ownerThread_ = kEndedThread;
    cache->freeList(cache->localList_);
    cache->localCount_ = 0;
    cache->freeList(cache->returnedList_);
    cache->returnedCount_.store(0, std::memory_order_relaxed);
}

void ZQMsgCache::freeList(ZQMsgBuffer*& head) {
    while (head) {
        ZQMsgBuffer* buffer = head;
        head = buffer->next_;
        buffer->next_ = nullptr;
        buffer->owner_ = nullptr;
        named_.fetch_sub(1, std::memory_order_acq_rel);
        freed_.fetch_add(1, std::memory_order_relaxed);
        buffer->release();
    }
}

ZQMsgCache::Totals ZQMsgCache::totals() {
    CacheRegistry& r = registry();
    ZQLockGuard guard(r.lock);
    Totals t;
    for (ZQMsgCache* c : r.caches) {
        t.allocated += c->allocated();
        t.reused += c->reused();
        t.inUse += c->allocated() - c->freed();
        ++t.caches;
    }
    return t;
}

uint32_t ZQMsgCache::sweepEnded() {
    CacheRegistry& r = registry();
    std::vector<ZQMsgCache*> dead;
    {
        ZQLockGuard guard(r.lock);
        auto keep = std::remove_if(r.caches.begin(), r.caches.end(), [&](ZQMsgCache* c) {
            bool ended;
            {
                ZQLockGuard cacheGuard(c->lock_);
                ended = c->ownerThread_ == kEndedThread && c->named_.load(std::memory_order_acquire) == 0;
            }
            if (ended)
                dead.push_back(c);
            return ended;
        });
        r.caches.erase(keep, r.caches.end());
    }
    for (ZQMsgCache* c : dead)
        delete c;
    return uint32_t(dead.size());
}

ZQMsgBuffer* newMsgBuffer() {
    ZQMsgBuffer* buffer = ZQMsgCache::allocate(true);
    buffer->addRef();
    return buffer;
}

ZQMsgBuffer* cloneMsgBuffer(const ZQMsgBuffer* source) {
    ZQMsgBuffer* copy = source->clone();
    if (copy)
        copy->addRef();
    return copy;
}

void releaseMsgBuffer(ZQMsgBuffer* buffer) {
    if (buffer)
        buffer->release();
}
