#pragma once
// Memory an op sizes from a parameter: a maximum delay, a transform, window,
// lag or ring length. It follows the parameter while the graph is built (any
// thread but the one rendering audio), so an instance holds what its
// document asks for, not what the parameter's range allows. On the audio
// thread nothing is taken or freed: the op keeps the storage it has and works
// within it, and a larger value raises a memory request (audio_thread.h), on
// which the owner builds a new engine that holds it.
//
// A build can also make room ahead for values that automation may reach
// later: within a GrowOnlyScope a buffer only grows (a smaller length uses
// the front of what is held), and the bytes it adds are counted, so the
// builder can weigh the room against what it costs. A measuring scope weighs
// it before taking any: a buffer keeps what it holds, the op works within it
// as on the audio thread (but asks for nothing), and the length asked is
// noted. For the measure to see what each buffer would take, an op asks each
// for the length its values need, never for what another buffer held.
//
// Where several values size memory together (a window and the lags a lowest
// pitch asks for, a transform size and a lag), they reach the op one by one,
// and the first of two can pass through a pair that needs more than the pair
// they end in. Such an op fits its buffers through a DeferredRequest and asks
// for what they miss only where it next uses the values, so whether memory
// is asked never depends on the order the values came in.

#include <algorithm>
#include <cstddef>

#include "runtime/audio_thread.h"

namespace kelm::dsp {

// Whether an op may take or free memory now.
inline bool mayResize() { return !tshost::AudioThreadScope::active(); }

// Where memory cannot be taken now: asks for `length` elements when `held`
// is less, and returns what is usable meanwhile.
inline std::size_t withinHeld(std::size_t length, std::size_t held) {
    if (length > held) tshost::MemoryRequests::raise();
    return std::min(length, held);
}

using tshost::GrowOnlyScope;

// Gives `buffer` (a std::vector, AlignedBuffer or any type with size(), data()
// and a constructor from a length) `length` elements where it may resize and
// the length differs (within a GrowOnlyScope: where it is shorter; within a
// measuring one: never); returns the length usable now: `length`, or what the
// buffer holds when that is less (and then, on the audio thread, asks for the
// rest). The contents are the caller's to clear.
template <class Buffer>
std::size_t resizeForParam(Buffer& buffer, std::size_t length) {
    if (!mayResize()) return withinHeld(length, buffer.size());
    if (GrowOnlyScope::measuring()) {
        constexpr std::size_t element = sizeof(*buffer.data());
        GrowOnlyScope::asked(&buffer, buffer.size() * element, length * element);
        return std::min(length, buffer.size());
    }
    if (GrowOnlyScope::active()) {
        if (buffer.size() >= length) return length;
        GrowOnlyScope::added((length - buffer.size()) * sizeof(*buffer.data()));
    }
    if (buffer.size() != length) buffer = Buffer(length);
    return length;
}

// resizeForParam of each buffer to `length`; returns the length all of them hold now.
template <class... Buffers>
std::size_t resizeEachForParam(std::size_t length, Buffers&... buffers) {
    return std::min({resizeForParam(buffers, length)...});
}

// One fit of the buffers that several values size together. Where memory may
// be taken, fit() is resizeForParam; where it cannot, fit() limits a buffer
// to what it holds and only notes the shortfall, and askIfShort() asks for it
// once, where the op uses the values (a frame's analysis).
class DeferredRequest {
public:
    // A new fit of every buffer the values size begins: what an earlier one missed no longer counts.
    void begin() { short_ = false; }

    template <class Buffer>
    std::size_t fit(Buffer& buffer, std::size_t length) {
        if (mayResize()) return resizeForParam(buffer, length);
        short_ = short_ || length > buffer.size();
        return std::min(length, buffer.size());
    }

    // fit() of each buffer to `length`; returns the length all of them hold now.
    template <class... Buffers>
    std::size_t fitEach(std::size_t length, Buffers&... buffers) {
        return std::min({fit(buffers, length)...});
    }

    void askIfShort() {
        if (!short_) return;
        short_ = false;
        tshost::MemoryRequests::raise();
    }

private:
    bool short_ = false;
};

}  // namespace kelm::dsp
