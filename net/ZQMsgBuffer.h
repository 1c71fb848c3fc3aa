#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/ZQLock.h"
#include "foundation/ZQRefObject.h"
#include "foundation/ZQThread.h"

// The message type byte of an RTMP message.
enum ZQMsgType : uint8_t {
    ZQMsgSetChunkSize = 1,
    ZQMsgAbort = 2,
    ZQMsgBytesRead = 3,
    ZQMsgUserControl = 4,
    ZQMsgWindowSize = 5,
    ZQMsgPeerBandwidth = 6,
    ZQMsgAudio = 8,
    ZQMsgVideo = 9,
    ZQMsgData = 18,
    ZQMsgSharedObject = 19,
    ZQMsgCommand = 20,
};

class ZQMsgCache;

// One RTMP message: the 11-byte header in the recorded-file tag layout and a body that grows on demand.
// Pooled buffers go back to the cache of the thread that made them when their last user lets go.
class ZQMsgBuffer : public ZQRefObject {
public:
    static constexpr uint32_t kDefaultCapacity = 1024;
    static constexpr uint32_t kHeaderSize = 11;

    explicit ZQMsgBuffer(uint32_t capacity = kDefaultCapacity);
    ~ZQMsgBuffer() override;
    ZQMsgBuffer(const ZQMsgBuffer&) = delete;
    ZQMsgBuffer& operator=(const ZQMsgBuffer&) = delete;

    int release() override;
    // Drops n references at once, as n releases would.
    int releaseMany(int n);

    bool grow(uint32_t newCapacity);
    bool resize(uint32_t length);
    bool append(const void* bytes, uint32_t n);

    void setType(uint8_t type) { header_[0] = type; }
    void setLength(uint32_t length);
    void setTimestamp(uint32_t timestamp);
    void setStreamId(uint32_t streamId);

    uint8_t type() const { return header_[0]; }
    uint32_t length() const { return (uint32_t(header_[1]) << 16) | (uint32_t(header_[2]) << 8) | header_[3]; }
    uint32_t timestamp() const {
        return (uint32_t(header_[7]) << 24) | (uint32_t(header_[4]) << 16) | (uint32_t(header_[5]) << 8) | header_[6];
    }
    uint32_t streamId() const { return (uint32_t(header_[8]) << 16) | (uint32_t(header_[9]) << 8) | header_[10]; }
    int mediaKind() const;

    uint32_t capacity() const { return capacity_; }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    uint8_t* header() { return header_; }
    const uint8_t* header() const { return header_; }
    ZQMsgCache* owner() const { return owner_; }

    // A pooled copy of the whole storage and header; carries only its cache's reference.
    ZQMsgBuffer* clone() const;

private:
    friend class ZQMsgCache;

    // A live message is read by every player's thread while their references come and go: the fields
    // they read live on a cache line of their own, apart from the count.
    alignas(64) ZQMsgCache* owner_ = nullptr;
    ZQMsgBuffer* next_ = nullptr;
    uint32_t capacity_ = 0;
    uint8_t header_[kHeaderSize] = {};
    uint8_t* data_ = nullptr;
};

// The counted reference to a message. Its default constructor takes a fresh buffer from the thread's cache.
class ZQMsgPtr : public ZQRefPtr<ZQMsgBuffer> {
public:
    ZQMsgPtr();
    ZQMsgPtr(ZQMsgBuffer* buffer) : ZQRefPtr<ZQMsgBuffer>(buffer) {}
    ZQMsgPtr(std::nullptr_t) : ZQRefPtr<ZQMsgBuffer>(nullptr) {}
    ZQMsgPtr(const ZQMsgPtr& other) = default;
    ZQMsgPtr& operator=(const ZQMsgPtr& other) = default;

    // Takes over a reference the caller already owns (from newMsgBuffer, a decoder or a source).
    static ZQMsgPtr adopt(ZQMsgBuffer* buffer);
};

// A message with the time it goes out at, as handed on in batches; the reference stays the caller's.
struct ZQTimedMessage {
    const ZQMsgPtr* message;
    int64_t timestamp;
};

// Buffers made by one thread, kept for reuse. The owner thread alone touches the local list; any thread may
// hand a buffer back through the returned list, under the lock.
class ZQMsgCache {
public:
    static constexpr uint32_t kEndedThread = 0xFFFFFFFFu;
    static constexpr uint32_t kLimit = 500;
    static constexpr uint32_t kMaxCachedCapacity = 65536;

    explicit ZQMsgCache(uint32_t ownerThread);
    ~ZQMsgCache();
    ZQMsgCache(const ZQMsgCache&) = delete;
    ZQMsgCache& operator=(const ZQMsgCache&) = delete;

    // Returns a buffer that holds only its cache's reference (or an unowned one with count 0).
    static ZQMsgBuffer* allocate(bool pooled);

    void giveBack(ZQMsgBuffer* buffer);
    bool isOwnerAlive();
    static void onThreadEnd(uintptr_t cache);

    uint32_t allocated() const { return allocated_.load(std::memory_order_relaxed); }
    uint32_t freed() const { return freed_.load(std::memory_order_relaxed); }
    uint32_t reused() const { return reused_.load(std::memory_order_relaxed); }
    uint32_t returnedCount();
    uint32_t localCount() const { return localCount_; }
    // Buffers that still name this cache as their owner, cached or in use.
    uint32_t liveBuffers() const { return named_.load(std::memory_order_acquire); }

    // Every cache made in the process stays registered until sweepEnded removes it.
    struct Totals {
        uint64_t allocated = 0;
        uint64_t reused = 0;
        uint64_t inUse = 0; // allocated - freed
        uint32_t caches = 0;
    };
    static Totals totals();
    // Deletes the caches whose thread has ended and that no buffer names any more; returns how many.
    static uint32_t sweepEnded();
    // Called with every new cache. The pointer stays valid only until sweepEnded deletes that cache; figures
    // are best taken from totals().
    static void setRegisterHook(void (*hook)(ZQMsgCache*));

private:
    friend class ZQMsgBuffer;

    void freeList(ZQMsgBuffer*& head);
    ZQMsgBuffer* take();
    static void registerCache(ZQMsgCache* cache);

    uint32_t ownerThread_;                   // guarded by lock_
    ZQMsgBuffer* localList_ = nullptr;       // owner thread only
    ZQMsgBuffer* returnedList_ = nullptr;    // guarded by lock_
    uint32_t localCount_ = 0;                // owner thread only
    std::atomic<uint32_t> returnedCount_{0}; // written under lock_, peeked without it by the owner
    uint32_t limit_ = kLimit;
    ZQLock lock_;
    std::atomic<uint32_t> allocated_{0};
    std::atomic<uint32_t> freed_{0};
    std::atomic<uint32_t> reused_{0};
    std::atomic<uint32_t> named_{0};
};

// While one lives on a thread, releaseSoon gathers that thread's releases and the batch drops them when it
// ends, one count change per message however many players' references it held: the threads that write a
// live message to many players would otherwise all change its count, each change contended.
class ZQMsgReleaseBatch {
public:
    ZQMsgReleaseBatch();
    ~ZQMsgReleaseBatch();
    ZQMsgReleaseBatch(const ZQMsgReleaseBatch&) = delete;
    ZQMsgReleaseBatch& operator=(const ZQMsgReleaseBatch&) = delete;

    // Releases now when no batch lives on this thread.
    static void releaseSoon(ZQMsgBuffer* message);

private:
    // An open-addressed table by address; dropped whole when half full.
    static constexpr int kSlots = 512;
    void add(ZQMsgBuffer* message);
    void drop();

    ZQMsgReleaseBatch* previous_;
    struct Entry {
        ZQMsgBuffer* message;
        int count;
    };
    Entry slots_[kSlots] = {};
    uint16_t used_[kSlots / 2];
    int count_ = 0;
};

// A pooled buffer with one reference for the caller.
ZQMsgBuffer* newMsgBuffer();
// A pooled copy of the source with one reference for the caller.
ZQMsgBuffer* cloneMsgBuffer(const ZQMsgBuffer* source);
void releaseMsgBuffer(ZQMsgBuffer* buffer);
