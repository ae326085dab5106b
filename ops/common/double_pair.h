#pragma once
// Two doubles processed as one value: the left and right instances of a
// per-channel op stepped in lockstep, so the two channels' recursions share
// each instruction's latency. Every operation acts on each lane as the same
// IEEE operation on a double, so a lane gives bit for bit what the same
// expression gives on a double, with any compiler (a kernel written once as a
// template on double or DoublePair serves both). GCC and clang vector
// extensions: a double operand is broadcast to both lanes.

#include <cstdint>

namespace kelm::dsp {

using DoublePair = double __attribute__((vector_size(16)));
using DoublePairMask = int64_t __attribute__((vector_size(16)));

inline DoublePair pairOf(double left, double right) { return DoublePair{left, right}; }

// The lanes where `mask` is set become 0.
inline DoublePair zeroWhere(DoublePairMask mask, DoublePair v) {
    return reinterpret_cast<DoublePair>(reinterpret_cast<DoublePairMask>(v) & ~mask);
}

inline bool anyLane(DoublePairMask mask) { return (mask[0] | mask[1]) != 0; }

// The value of lane `lane` of v, and of a plain double (which is both lanes).
inline double lane(DoublePair v, int lane) { return v[lane]; }
inline double lane(double v, int) { return v; }

}  // namespace kelm::dsp
