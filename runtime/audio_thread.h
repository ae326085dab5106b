#pragma once
// Marks the current thread as the one rendering audio for the scope's lifetime.
// The graph runtime uses it to tell a parameter write made between renders on
// the audio thread (applied at once) from one made by another thread while the
// audio thread may be inside an op (handed over through a queue instead), and
// ops that size memory from a parameter take none while it is set.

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
