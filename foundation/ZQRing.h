#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

// A double-ended queue of plain values in one block that keeps its room as entries come and go. A
// std::deque frees a block every few dozen entries taken off its front, and in a play queue that block
// was mostly allocated by another thread, whose allocator arena the free then has to lock. A ring that
// empties after holding more than kKeptCapacity entries gives its block back, so one burst does not
// hold memory for the rest of a connection.
template <typename T> class ZQRing {
    static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>);

public:
    static constexpr size_t kFirstCapacity = 16;
    static constexpr size_t kKeptCapacity = 1024;

    class Iterator {
    public:
        Iterator(ZQRing* ring, size_t index) : ring_(ring), index_(index) {}
        T& operator*() const { return (*ring_)[index_]; }
        T* operator->() const { return &(*ring_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }
        bool operator!=(const Iterator& other) const { return index_ != other.index_; }

    private:
        ZQRing* ring_;
        size_t index_;
    };

    ZQRing() = default;
    ZQRing(const ZQRing&) = delete;
    ZQRing& operator=(const ZQRing&) = delete;
    ZQRing(ZQRing&& other) noexcept { swap(other); }
    ZQRing& operator=(ZQRing&& other) noexcept {
        ZQRing taken(std::move(other));
        swap(taken);
        return *this;
    }

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    T& operator[](size_t i) { return slots_[(head_ + i) & mask_]; }
    const T& operator[](size_t i) const { return slots_[(head_ + i) & mask_]; }
    T& front() { return slots_[head_]; }
    T& back() { return (*this)[size_ - 1]; }
    Iterator begin() { return Iterator(this, 0); }
    Iterator end() { return Iterator(this, size_); }

    void push_back(const T& value) {
        makeRoom();
        slots_[(head_ + size_) & mask_] = value;
        ++size_;
    }
    void push_front(const T& value) {
        makeRoom();
        head_ = (head_ + capacity_ - 1) & mask_;
        slots_[head_] = value;
        ++size_;
    }
    void pop_front() { dropFront(1); }
    // Takes the first n entries off (n at most size()).
    void dropFront(size_t n) {
        head_ = (head_ + n) & mask_;
        size_ -= n;
        if (size_ == 0)
            emptied();
    }
    // Takes entry i out, keeping the order of the rest.
    void eraseAt(size_t i) {
        for (size_t k = i; k + 1 < size_; ++k)
            (*this)[k] = (*this)[k + 1];
        --size_;
        if (size_ == 0)
            emptied();
    }
    void clear() {
        size_ = 0;
        emptied();
    }
    void swap(ZQRing& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(mask_, other.mask_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

private:
    void makeRoom() {
        if (size_ < capacity_)
            return;
        size_t grown = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
        auto slots = std::make_unique<T[]>(grown);
        for (size_t i = 0; i < size_; ++i)
            slots[i] = (*this)[i];
        slots_ = std::move(slots);
        capacity_ = grown;
        mask_ = grown - 1;
        head_ = 0;
    }
    void emptied() {
        head_ = 0;
        if (capacity_ > kKeptCapacity) {
            slots_.reset();
            capacity_ = mask_ = 0;
        }
    }

    std::unique_ptr<T[]> slots_;
    size_t capacity_ = 0; // zero or a power of two
    size_t mask_ = 0;
    size_t head_ = 0;
    size_t size_ = 0;
};
