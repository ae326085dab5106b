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
// builder can weigh the room against what it costs.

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
// the length differs (within a GrowOnlyScope: where it is shorter); returns
// the length usable now: `length`, or what the buffer holds when that is less
// (and then asks for the rest). The contents are the caller's to clear.
template <class Buffer>
std::size_t resizeForParam(Buffer& buffer, std::size_t length) {
    if (!mayResize()) return withinHeld(length, buffer.size());
    if (GrowOnlyScope::active()) {
        if (buffer.size() >= length) return length;
        GrowOnlyScope::added((length - buffer.size()) * sizeof(*buffer.data()));
    }
    if (buffer.size() != length) buffer = Buffer(length);
    return length;
}

}  // namespace kelm::dsp
