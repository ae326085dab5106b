#pragma once
// Thread marks. AudioThreadScope marks the current thread as the one
// rendering audio: the graph runtime uses it to tell a parameter write made
// between renders on the audio thread (applied at once) from one made by
// another thread while the audio thread may be inside an op (handed over
// through a queue instead), and ops that size memory from a parameter take
// none while it is set. GraphBuildScope marks the current thread as building
// engines that no other thread renders yet: a parameter written to such an
// engine's graph also reaches its ops at once, so an op can take the memory
// the value asks for.

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tshost {

// Marks the current thread for the scope's lifetime; scopes nest.
template <class Tag>
class ThreadMark {
public:
    ThreadMark() { ++depth(); }
    ~ThreadMark() { --depth(); }
    ThreadMark(const ThreadMark&) = delete;
    ThreadMark& operator=(const ThreadMark&) = delete;

    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        thread_local int d = 0;
        return d;
    }
};

using AudioThreadScope = ThreadMark<struct RenderingAudio>;
using GraphBuildScope = ThreadMark<struct BuildingUnpublishedEngines>;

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
