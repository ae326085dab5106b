#pragma once
// Marks the current thread as the one rendering audio for the scope's lifetime.
// The graph runtime uses it to tell a parameter write made between renders on
// the audio thread (applied at once) from one made by another thread while the
// audio thread may be inside an op (handed over through a queue instead), and
// ops that size memory from a parameter take none while it is set.

#include <cstdint>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tshost {

class AudioThreadScope {
public:
    AudioThreadScope() { ++depth(); }
    ~AudioThreadScope() { --depth(); }
    AudioThreadScope(const AudioThreadScope&) = delete;
    AudioThreadScope& operator=(const AudioThreadScope&) = delete;

    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        thread_local int d = 0;
        return d;
    }
};

// An op asked on the audio thread for more memory than it holds (a longer line,
// a larger transform) cannot take it there: it works within what it holds and
// raises a request here. Whoever renders watches its own calls (a processor the
// running engine's block) and has a new engine built off the audio thread,
// from the same values, which holds what was asked. Per thread, so nothing is
// shared with the audio thread.
class MemoryRequests {
public:
    static void raise() { ++count(); }

    // Whether an op raised a request on this thread since the watch began.
    class Watch {
    public:
        Watch() : start_(count()) {}
        bool raised() const { return count() != start_; }

    private:
        uint64_t start_;
    };

private:
    static uint64_t& count() {
        thread_local uint64_t raised = 0;
        return raised;
    }
};

// Flushes denormal results and operands to zero for the scope's lifetime
// (FTZ and DAZ on x86), so decaying recursions never stall on denormals, and
// restores the caller's setting afterwards.
class ScopedFlushDenormals {
public:
#if defined(__SSE__)
    ScopedFlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
    ~ScopedFlushDenormals() { _mm_setcsr(saved_); }

private:
    static constexpr unsigned kFlushToZero = 0x8000;
    static constexpr unsigned kDenormalsAreZero = 0x0040;
    unsigned saved_;
#else
    ScopedFlushDenormals() = default;
#endif
    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;
};

}  // namespace tshost
