#pragma once
// Fixed-capacity single-producer single-consumer ring. Storage is taken at
// construction; push and pop never allocate, lock or wait.

#include <atomic>
#include <cstddef>
#include <memory>

namespace tshost {

template <class T>
class SpscQueue {
public:
    explicit SpscQueue(std::size_t capacity)
        : slots_(std::make_unique<T[]>(capacity + 1)), size_(capacity + 1) {}

    // Producer side. False when full (the item is not queued).
    bool push(const T& item) {
        std::size_t tail = tail_.load(std::memory_order_relaxed);
        std::size_t next = (tail + 1) % size_;
        if (next == head_.load(std::memory_order_acquire)) return false;
        slots_[tail] = item;
        tail_.store(next, std::memory_order_release);
        return true;
    }

    // Consumer side. False when empty.
    bool pop(T& item) {
        std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        item = slots_[head];
        head_.store((head + 1) % size_, std::memory_order_release);
        return true;
    }

    // Drops everything; only while neither side is active.
    void clear() {
        head_.store(0, std::memory_order_relaxed);
        tail_.store(0, std::memory_order_relaxed);
    }

private:
    std::unique_ptr<T[]> slots_;
    const std::size_t size_;
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

}  // namespace tshost
