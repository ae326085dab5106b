#pragma once
// A fixed array of floats handed from one writing thread to readers on other
// threads without a lock: the writer never waits, a reader retries until it has
// copied a set that no write overlapped (sequence lock). The floats themselves
// are atomics, so a reader racing a writer reads stale or fresh values, never
// undefined ones; the sequence number tells it to try again. Each float is
// stored with release and loaded with acquire: a reader that sees any value of
// a write in progress then sees that write's odd sequence number when it
// checks again. (No fences: on x86 these are plain moves, and the thread
// sanitizer follows them.)

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace tshost {

template <std::size_t N>
class SeqlockFloats {
public:
    static constexpr std::size_t kSize = N;

    // Writer side (one thread): beginWrite, any number of set calls, endWrite.
    void beginWrite() {
        seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void set(std::size_t i, float value) { data_[i].store(value, std::memory_order_release); }
    void endWrite() { seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    void write(const float* src, std::size_t count) {
        beginWrite();
        for (std::size_t i = 0; i < count && i < N; ++i) set(i, src[i]);
        endWrite();
    }

    // Reader side: copies the first count floats of one complete write.
    void read(float* dst, std::size_t count) const {
        if (count > N) count = N;
        for (;;) {
            const uint32_t before = seq_.load(std::memory_order_acquire);
            if ((before & 1u) == 0) {
                for (std::size_t i = 0; i < count; ++i) dst[i] = data_[i].load(std::memory_order_acquire);
                if (seq_.load(std::memory_order_relaxed) == before) return;
            }
            std::this_thread::yield();
        }
    }

private:
    std::atomic<uint32_t> seq_{0};
    std::atomic<float> data_[N] = {};
};

}  // namespace tshost
