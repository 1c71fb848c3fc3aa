#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

// Base of every object that several threads reach. The count starts at 0; the first counted reference
// raises it to 1 and the release that takes it to 0 (or below) destroys the object, on whatever thread
// dropped it.
class ZQRefObject {
public:
    ZQRefObject() : m_count(0) {}
    ZQRefObject(const ZQRefObject&) : m_count(0) {}
    ZQRefObject& operator=(const ZQRefObject&) { return *this; }

    // Drops one reference; destroys the object when no reference is left. Returns the new count
    // (0 once destroyed). Overridable so pooled objects can go back to their cache instead.
    virtual int release() {
        int left = decrementCount();
        if (left > 0) {
            return left;
        }
        delete this;
        return 0;
    }

    virtual ~ZQRefObject() = default;

    virtual bool defaultTrue(void*) { return true; }
    virtual void defaultNoop() {}

    void addRef() { m_count.fetch_add(1, std::memory_order_relaxed); }
    int refCount() const { return m_count.load(std::memory_order_acquire); }

protected:
    // The new count after one atomic decrement; only the caller that sees <= 0 may destroy.
    int decrementCount() { return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    int decrementCount(int n) { return m_count.fetch_sub(n, std::memory_order_acq_rel) - n; }

private:
    std::atomic<int32_t> m_count;
};

// Counted reference to a ZQRefObject subclass. Not safe for concurrent assignment: each reference is
// owned by one thread at a time or guarded by its container's lock.
template <class T> class ZQRefPtr {
public:
    ZQRefPtr() : m_ptr(nullptr) {}
    ZQRefPtr(std::nullptr_t) : m_ptr(nullptr) {}
    ZQRefPtr(T* p) : m_ptr(p) {
        if (m_ptr) {
            m_ptr->addRef();
        }
    }
    ZQRefPtr(const ZQRefPtr& other) : ZQRefPtr(other.m_ptr) {}
    ZQRefPtr(ZQRefPtr&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ZQRefPtr(const ZQRefPtr<U>& other) : ZQRefPtr(static_cast<T*>(other.get())) {}

    virtual ~ZQRefPtr() {
        if (m_ptr) {
            m_ptr->release();
        }
    }

    ZQRefPtr& operator=(const ZQRefPtr& other) {
        if (this != &other) {
            reset(other.m_ptr);
        }
        return *this;
    }
    ZQRefPtr& operator=(ZQRefPtr&& other) noexcept {
        if (this != &other) {
            T* old = m_ptr;
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
            if (old) {
                old->release();
            }
        }
        return *this;
    }
    ZQRefPtr& operator=(T* p) {
        reset(p);
        return *this;
    }
    ZQRefPtr& operator=(std::nullptr_t) {
        reset(nullptr);
        return *this;
    }

    // Holds p instead of the current pointee; the new reference is taken before the old one is dropped,
    // so resetting to the object already held is harmless.
    void reset(T* p = nullptr) {
        if (p) {
            p->addRef();
        }
        T* old = m_ptr;
        m_ptr = p;
        if (old) {
            old->release();
        }
    }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    bool isNull() const { return m_ptr == nullptr; }

    friend bool operator==(const ZQRefPtr& a, const ZQRefPtr& b) { return a.m_ptr == b.m_ptr; }
    friend bool operator==(const ZQRefPtr& a, std::nullptr_t) { return a.m_ptr == nullptr; }
    friend bool operator<(const ZQRefPtr& a, const ZQRefPtr& b) { return std::less<T*>()(a.m_ptr, b.m_ptr); }

protected:
    T* m_ptr;
};

using ZQRefObjectPtr = ZQRefPtr<ZQRefObject>;
