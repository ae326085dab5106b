#pragma once
// Hands a settings record from the message thread to the audio thread whole.
// The writer stores a pending copy under a spin lock and bumps a generation
// count; at the start of its next block the audio thread takes the copy if the
// generation moved and the lock is free (it only ever tries the lock, so it
// never waits: a busy lock leaves the change for the following block). A
// change thus lands at a block start, never half-applied.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "runtime/audio_thread.h"
#include "runtime/spin_lock.h"

namespace tshost {

template <class Settings>
class SettingsHandover {
    // Copying under the lock on the audio thread must not allocate.
    static_assert(std::is_trivially_copyable_v<Settings>);

public:
    // Message thread (any non-audio thread).
    void publish(const Settings& settings) {
        std::lock_guard<SpinLock> hold(lock_);
        pending_ = settings;
        generation_.fetch_add(1, std::memory_order_release);
    }

    // The latest published copy, for the writer's own reads.
    Settings latest() const {
        std::lock_guard<SpinLock> hold(lock_);
        return pending_;
    }

    // Audio thread: true with the newest copy in out when one was published
    // since the last take and the lock was free (offline: once it is free).
    bool take(Settings& out) {
        const uint32_t generation = generation_.load(std::memory_order_acquire);
        if (generation == taken_) return false;
        if (!lockForAudio(lock_)) return false;
        out = pending_;
        taken_ = generation_.load(std::memory_order_relaxed);
        lock_.unlock();
        return true;
    }

    uint32_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    mutable SpinLock lock_;
    Settings pending_{};
    std::atomic<uint32_t> generation_{0};
    uint32_t taken_ = 0;  // audio thread only
};

}  // namespace tshost
