#pragma once
// Marks the current thread as the one rendering audio for the scope's lifetime.
// The graph runtime uses it to tell a parameter write made between renders on
// the audio thread (applied at once) from one made by another thread while the
// audio thread may be inside an op (handed over through a queue instead), and
// ops that size memory from a parameter take none while it is set.
//
// A render the host runs offline (an export or a bounce, faster than real
// time) may wait: where the audio thread would only try a lock another thread
// holds for a moment, and go on without what it guards, an offline render
// takes the lock, so that its sound never depends on the other thread's timing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tshost {

class AudioThreadScope {
public:
    AudioThreadScope() { ++state().depth; }
    // The outermost scope of a block says whether the host renders it offline;
    // nested scopes keep what it said.
    explicit AudioThreadScope(bool offline) : AudioThreadScope() {
        if (state().depth == 1) state().offline = offline;
    }
    ~AudioThreadScope() {
        if (--state().depth == 0) state().offline = false;
    }
    AudioThreadScope(const AudioThreadScope&) = delete;
    AudioThreadScope& operator=(const AudioThreadScope&) = delete;

    static bool active() { return state().depth > 0; }
    // Whether the block being rendered may wait for another thread.
    static bool mayWait() { return state().offline; }

private:
    struct State {
        int depth = 0;
        bool offline = false;
    };
    static State& state() {
        thread_local State s;
        return s;
    }
};

// Takes `lock` for the audio thread: at once offline, otherwise only when it
// is free. The caller skips what the lock guards when this returns false.
template <class Lock>
bool lockForAudio(Lock& lock) {
    if (AudioThreadScope::mayWait()) {
        lock.lock();
        return true;
    }
    return lock.try_lock();
}

// Marks the current thread, for the scope's lifetime, as building runtimes
// that no other thread renders yet (nothing of them is published): their
// parameter writes reach the ops at once, as between blocks on the audio
// thread, instead of waiting in a queue for a block that has not run.
class BuildScope {
public:
    BuildScope() { ++depth(); }
    ~BuildScope() { --depth(); }
    BuildScope(const BuildScope&) = delete;
    BuildScope& operator=(const BuildScope&) = delete;

    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        thread_local int d = 0;
        return d;
    }
};

// An op asked on the audio thread for more memory than it holds (a longer line,
// a larger transform) cannot take it there: it works within what it holds and
// raises a request here. So does a runtime whose write queue is full when
// another thread writes a value: the value is kept only by a new engine. Whoever renders watches its own calls (a processor the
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

// Marks the current thread, for the scope's lifetime, as building room ahead
// for values automation may reach later: memory an op sizes from a parameter
// only grows (a smaller size uses the front of what is held), and the bytes
// added are counted, so the builder can weigh the room against its cost.
//
// A measuring scope weighs the room before any of it is taken: every buffer
// keeps what it holds (an op is given no more of it than that), and the
// largest length asked of each is noted, so that bytesAdded() is what the
// same writes would add within a growing scope.
class GrowOnlyScope {
public:
    enum class Mode { grow, measure };

    explicit GrowOnlyScope(Mode mode = Mode::grow) : mode_(mode), outer_(current()) { current() = this; }
    ~GrowOnlyScope() { current() = outer_; }
    GrowOnlyScope(const GrowOnlyScope&) = delete;
    GrowOnlyScope& operator=(const GrowOnlyScope&) = delete;

    static bool active() { return current() != nullptr; }
    static bool measuring() { return active() && current()->mode_ == Mode::measure; }
    // Growing: a buffer took `bytes` more.
    static void added(std::size_t bytes) { current()->grown_ += bytes; }
    // Measuring: `buffer`, which holds `heldBytes`, was asked for `askedBytes`.
    static void asked(const void* buffer, std::size_t heldBytes, std::size_t askedBytes) {
        std::vector<Asked>& noted = current()->asked_;
        for (Asked& a : noted)
            if (a.buffer == buffer) {
                a.largest = std::max(a.largest, askedBytes);
                return;
            }
        noted.push_back({buffer, heldBytes, askedBytes});
    }

    // Bytes added since the scope began (measuring: the bytes growing would add).
    std::size_t bytesAdded() const {
        std::size_t bytes = grown_;
        for (const Asked& a : asked_) bytes += a.largest > a.held ? a.largest - a.held : 0;
        return bytes;
    }
    // Measuring: the bytes the buffers asked of held when the scope began.
    std::size_t bytesHeld() const {
        std::size_t bytes = 0;
        for (const Asked& a : asked_) bytes += a.held;
        return bytes;
    }

private:
    struct Asked {
        const void* buffer;
        std::size_t held, largest;
    };
    static GrowOnlyScope*& current() {
        thread_local GrowOnlyScope* scope = nullptr;
        return scope;
    }
    const Mode mode_;
    GrowOnlyScope* const outer_;
    std::size_t grown_ = 0;
    std::vector<Asked> asked_;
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
