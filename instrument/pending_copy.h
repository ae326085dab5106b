#pragma once
// A whole value handed from the message thread to the audio thread: the writer
// stores a complete copy under a spin lock and counts a generation; the audio
// thread, at its next block start, only tries the lock and takes the copy when
// the generation moved. A reader therefore never sees a half-written value,
// and a busy lock only delays the value by one block.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "runtime/spin_lock.h"

namespace tshost {

template <typename T>
class PendingCopy {
    static_assert(std::is_trivially_copyable_v<T>, "the audio thread copies without allocating");

public:
    // Message thread.
    void publish(const T& value) {
        std::lock_guard<SpinLock> hold(lock_);
        value_ = value;
        generation_.fetch_add(1, std::memory_order_release);
    }
    // Audio thread (or any thread while nothing renders): true with the newest
    // value when one arrived since the last take.
    bool take(T& out) {
        if (generation_.load(std::memory_order_acquire) == taken_) return false;
        if (!lock_.try_lock()) return false;
        out = value_;
        taken_ = generation_.load(std::memory_order_relaxed);
        lock_.unlock();
        return true;
    }

private:
    SpinLock lock_;
    T value_{};
    std::atomic<uint64_t> generation_{0};
    uint64_t taken_ = 0;
};

}  // namespace tshost
