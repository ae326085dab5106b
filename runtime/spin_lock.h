#pragma once
// A minimal spin lock. The audio thread only ever calls try_lock in real time
// (offline it may spin, see lockForAudio); other threads may spin in lock,
// which holders release within a few instructions.

#include <atomic>
#include <thread>

namespace tshost {

class SpinLock {
public:
    bool try_lock() { return !flag_.test_and_set(std::memory_order_acquire); }
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

}  // namespace tshost
