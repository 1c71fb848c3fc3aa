#include "foundation/ZQStringPool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <vector>

#include "foundation/ZQLock.h"

namespace {

// One zero-filled static serves every empty value of both widths; it is told by its address.
alignas(4) unsigned char gEmpty[4] = {0, 0, 0, 0};

constexpr unsigned char kKindInterned = 0;
constexpr unsigned char kKindPrivate = 1;
constexpr int kBuckets = ZQStringPool::kMaxInterned + 1;

unsigned char* bytesOf(const void* chars) {
    return static_cast<unsigned char*>(const_cast<void*>(chars));
}

bool isEmptyValue(const void* chars) {
    return chars == gEmpty;
}

int headerLength(const void* chars) {
    if (isEmptyValue(chars))
        return 0;
    const unsigned char* b = bytesOf(chars);
    if (b[-1] == kKindInterned)
        return b[-2];
    return (int(b[-4]) << 16) | (int(b[-3]) << 8) | int(b[-2]);
}

bool isPrivate(const void* chars) {
    return !isEmptyValue(chars) && bytesOf(chars)[-1] == kKindPrivate;
}

void writePrivateLength(void* chars, int length) {
    unsigned char* b = bytesOf(chars);
    b[-4] = static_cast<unsigned char>(length >> 16);
    b[-3] = static_cast<unsigned char>(length >> 8);
    b[-2] = static_cast<unsigned char>(length);
}

void* checkedAlloc(size_t bytes) {
    void* p = std::malloc(bytes);
    if (!p)
        std::abort(); // strings have no failure path: running out of memory ends the process
    return p;
}

template <typename C> size_t textLength(const C* text) {
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

// Resolves the (text, n) convention: a null text is empty, n = -1 runs to the NUL, lengths past the
// header's range are cut to it.
template <typename C> int resolveLength(const C* text, int n) {
    if (!text)
        return 0;
    size_t len = n < 0 ? textLength(text) : size_t(n);
    if (len > size_t(ZQStringPool::kMaxLength))
        len = size_t(ZQStringPool::kMaxLength);
    return int(len);
}

// A new private block of the capacity for total characters, holding the first `have` characters of
// `first` (may be null when have is 0); the length is set to `have`.
template <typename C> C* newPrivate(int total, const C* first, int have) {
    int capacity = ZQStringPool::privateCapacity(total);
    unsigned char* block = static_cast<unsigned char*>(checkedAlloc(4 + size_t(capacity) * sizeof(C)));
    block[3] = kKindPrivate;
    C* chars = reinterpret_cast<C*>(block + 4);
    if (have)
        std::memcpy(chars, first, size_t(have) * sizeof(C));
    writePrivateLength(chars, have);
    chars[have] = 0;
    return chars;
}

template <typename C> void freePrivate(C* chars) {
    std::free(bytesOf(chars) - 4);
}
// An interned block: [count, 4 bytes][2 unused][length, 1 byte][kind 0] and then the characters. The count
// lives in the block, so that copying and releasing a held value need neither its bucket's lock nor a
// lookup: only making a value from text, and the sweep, take the lock.
constexpr size_t kInternedHeader = 8;
std::atomic<uint32_t>& countIn(const void* chars) {
    return *std::launder(reinterpret_cast<std::atomic<uint32_t>*>(bytesOf(chars) - kInternedHeader));
}
template <typename C> void freeInterned(const C* chars) {
    countIn(chars).~atomic();
    std::free(bytesOf(chars) - kInternedHeader);
}

// Blocks that clearAll found still held. They are never freed; keeping their addresses here lets leak
// checkers see them as the deliberate keep they are. Guarded by gOrphanLock.
std::vector<const void*>* gOrphans = nullptr;
ZQLock* gOrphanLock = nullptr;

void keepOrphan(const void* block) {
    ZQLockGuard guard(gOrphanLock);
    if (!gOrphans)
        gOrphans = new std::vector<const void*>;
    gOrphans->push_back(block);
}

template <typename C> struct KeyLess {
    int length;
    bool operator()(const C* a, const C* b) const { return std::memcmp(a, b, size_t(length) * sizeof(C)) < 0; }
};

template <typename C> using Map = std::set<const C*, KeyLess<C>>;

template <typename C> struct Pool {
    // Bucket n's lock guards maps[n]: shared to look a value up (many threads make the same few names at
    // once), alone to add or free blocks. The 129 locks are never held two at a time.
    std::shared_mutex locks[kBuckets];
    Map<C>* maps[kBuckets] = {};

    C* intern(const C* text, int n) {
        n = resolveLength(text, n);
        if (n == 0)
            return reinterpret_cast<C*>(gEmpty);
        if (n > ZQStringPool::kMaxInterned)
            return newPrivate<C>(n, text, n);
        {
            std::shared_lock reading(locks[n]);
            if (C* found = find(n, text))
                return found;
        }
        std::unique_lock writing(locks[n]);
        // Another thread may have added the value meanwhile.
        if (C* found = find(n, text))
            return found;
        Map<C>*& map = maps[n];
        if (!map)
            map = new Map<C>(KeyLess<C>{n});
        unsigned char* block = static_cast<unsigned char*>(checkedAlloc(kInternedHeader + size_t(n + 1) * sizeof(C)));
        new (block) std::atomic<uint32_t>(1);
        block[kInternedHeader - 2] = static_cast<unsigned char>(n);
        block[kInternedHeader - 1] = kKindInterned;
        C* chars = reinterpret_cast<C*>(block + kInternedHeader);
        std::memcpy(chars, text, size_t(n) * sizeof(C));
        chars[n] = 0;
        map->insert(chars);
        return chars;
    }

    // The held block of this value, counted once more; null when there is none. Under bucket n's lock (either
    // way), so that a sweep never frees a block found here.
    C* find(int n, const C* text) {
        Map<C>* map = maps[n];
        if (!map)
            return nullptr;
        auto it = map->find(text);
        if (it == map->end())
            return nullptr;
        countIn(*it).fetch_add(1, std::memory_order_relaxed);
        return const_cast<C*>(*it);
    }

    // Another hold on a held value: an interned block only counts one more (its holder keeps it from the
    // sweep meanwhile); a private one is copied.
    C* share(const C* chars) {
        if (!chars || isEmptyValue(chars))
            return reinterpret_cast<C*>(gEmpty);
        if (isPrivate(chars))
            return intern(chars, headerLength(chars));
        countIn(chars).fetch_add(1, std::memory_order_relaxed);
        return const_cast<C*>(chars);
    }

    void release(const C* chars) {
        if (!chars || isEmptyValue(chars))
            return;
        if (isPrivate(chars)) {
            freePrivate(const_cast<C*>(chars));
            return;
        }
        // The last release leaves the block to the next sweep, which reads the count under the lock. An
        // orphan left by clearAll counts down in its own block and is never freed.
        std::atomic<uint32_t>& count = countIn(chars);
        uint32_t held = count.load(std::memory_order_relaxed);
        while (held > 0 && !count.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel))
            ;
    }

    int64_t countOf(const C* chars) {
        if (!chars || isEmptyValue(chars) || isPrivate(chars))
            return -1;
        int n = headerLength(chars);
        std::shared_lock reading(locks[n]);
        Map<C>* map = maps[n];
        if (!map)
            return -1;
        auto it = map->find(chars);
        return it != map->end() && *it == chars ? int64_t(countIn(chars).load(std::memory_order_acquire)) : -1;
    }

    C* assign(C* old, const C* text, int n) {
        n = resolveLength(text, n);
        if (isPrivate(old) && ZQStringPool::privateCapacity(headerLength(old)) > n + 1) {
            if (n)
                std::memmove(old, text, size_t(n) * sizeof(C));
            writePrivateLength(old, n);
            old[n] = 0;
            return old;
        }
        // The text may live in old, so the new value is taken before old is given back.
        C* fresh = intern(text, n);
        release(old);
        return fresh;
    }

    C* append(C* old, const C* text, int m) {
        m = resolveLength(text, m);
        if (m == 0)
            return old;
        int length = headerLength(old);
        if (m > ZQStringPool::kMaxLength - length)
            m = ZQStringPool::kMaxLength - length;
        int total = length + m;
        if (isPrivate(old) && ZQStringPool::privateCapacity(length) > total + 1) {
            std::memmove(old + length, text, size_t(m) * sizeof(C));
            writePrivateLength(old, total);
            old[total] = 0;
            return old;
        }
        C* fresh = newPrivate<C>(total, old, length);
        std::memcpy(fresh + length, text, size_t(m) * sizeof(C));
        writePrivateLength(fresh, total);
        fresh[total] = 0;
        release(old);
        return fresh;
    }

    C* makeWritable(C* chars) {
        if (isPrivate(chars))
            return chars;
        int length = headerLength(chars);
        C* fresh = newPrivate<C>(length, chars, length);
        release(chars);
        return fresh;
    }

    uint64_t sweep() {
        uint64_t total = 0;
        std::vector<const C*> dead;
        dead.reserve(100);
        for (int n = 0; n < kBuckets; ++n) {
            std::unique_lock writing(locks[n]);
            Map<C>* map = maps[n];
            if (!map)
                continue;
            dead.clear();
            for (const C* key : *map)
                if (countIn(key).load(std::memory_order_acquire) == 0)
                    dead.push_back(key);
            for (const C* key : dead) {
                map->erase(key);
                freeInterned(key);
            }
            total += uint64_t(dead.size()) * uint64_t(n);
        }
        return total;
    }

    void clear() {
        for (int n = 0; n < kBuckets; ++n) {
            std::unique_lock writing(locks[n]);
            Map<C>* map = maps[n];
            if (!map)
                continue;
            while (!map->empty()) {
                auto it = map->begin();
                const C* key = *it;
                map->erase(it);
                // A block still held stays allocated for its holders; it is never freed after this.
                if (countIn(key).load(std::memory_order_acquire) == 0)
                    freeInterned(key);
                else
                    keepOrphan(bytesOf(key) - kInternedHeader);
            }
            delete map;
            maps[n] = nullptr;
        }
    }
};

std::atomic<ZQStringPool*> gInstance{nullptr};

} // namespace

struct ZQStringPool::Impl {
    Pool<char> narrow;
    Pool<char16_t> wide;
};

ZQStringPool::ZQStringPool() : m_impl(new Impl) {}

ZQStringPool* ZQStringPool::instance() {
    ZQStringPool* pool = gInstance.load(std::memory_order_acquire);
    if (pool)
        return pool;
    // Never destroyed: static strings and late reports use the pool until the process ends.
    static ZQStringPool* made = [] {
        gOrphanLock = new ZQLock;
        ZQStringPool* p = new ZQStringPool;
        gInstance.store(p, std::memory_order_release);
        return p;
    }();
    return made;
}

char16_t* ZQStringPool::intern(const char16_t* text, int n) {
    return m_impl->wide.intern(text, n);
}
char16_t* ZQStringPool::share(const char16_t* chars) {
    return m_impl->wide.share(chars);
}
char* ZQStringPool::shareMB(const char* chars) {
    return m_impl->narrow.share(chars);
}
char* ZQStringPool::internMB(const char* text, int n) {
    return m_impl->narrow.intern(text, n);
}
void ZQStringPool::release(const char16_t* chars) {
    m_impl->wide.release(chars);
}
void ZQStringPool::releaseMB(const char* chars) {
    m_impl->narrow.release(chars);
}

char16_t* ZQStringPool::assign(char16_t* old, const char16_t* text, int n) {
    return m_impl->wide.assign(old, text, n);
}
char* ZQStringPool::assignMB(char* old, const char* text, int n) {
    return m_impl->narrow.assign(old, text, n);
}

char16_t* ZQStringPool::append(char16_t* old, const char16_t* text, int n) {
    return m_impl->wide.append(old, text, n);
}
char* ZQStringPool::appendMB(char* old, const char* text, int n) {
    return m_impl->narrow.append(old, text, n);
}

char16_t* ZQStringPool::makeWritable(char16_t* chars) {
    return m_impl->wide.makeWritable(chars);
}
char* ZQStringPool::makeWritableMB(char* chars) {
    return m_impl->narrow.makeWritable(chars);
}

int ZQStringPool::length(const void* chars) {
    return headerLength(chars);
}

void ZQStringPool::setPrivateLength(char16_t* chars, int length) {
    if (!isPrivate(chars) || length < 0 || length >= capacityOf(chars))
        return;
    writePrivateLength(chars, length);
    chars[length] = 0;
}

void ZQStringPool::setPrivateLengthMB(char* chars, int length) {
    if (!isPrivate(chars) || length < 0 || length >= capacityOf(chars))
        return;
    writePrivateLength(chars, length);
    chars[length] = 0;
}

char16_t* ZQStringPool::emptyValue() {
    return reinterpret_cast<char16_t*>(gEmpty);
}
char* ZQStringPool::emptyValueMB() {
    return reinterpret_cast<char*>(gEmpty);
}

uint64_t ZQStringPool::collectGarbage() {
    ZQStringPool* pool = gInstance.load(std::memory_order_acquire);
    if (!pool)
        return 0;
    uint64_t total = pool->m_impl->narrow.sweep();
    total += pool->m_impl->wide.sweep();
    return total;
}

void ZQStringPool::clearAll() {
    ZQStringPool* pool = gInstance.load(std::memory_order_acquire);
    if (!pool)
        return;
    pool->m_impl->wide.clear();
    pool->m_impl->narrow.clear();
}

ZQStringPool::Kind ZQStringPool::kindOf(const void* chars) {
    if (isEmptyValue(chars))
        return Kind::Empty;
    return isPrivate(chars) ? Kind::Private : Kind::Interned;
}

int ZQStringPool::capacityOf(const void* chars) {
    return isPrivate(chars) ? privateCapacity(headerLength(chars)) : 0;
}

int64_t ZQStringPool::countOf(const char16_t* chars) {
    return m_impl->wide.countOf(chars);
}
int64_t ZQStringPool::countOfMB(const char* chars) {
    return m_impl->narrow.countOf(chars);
}
