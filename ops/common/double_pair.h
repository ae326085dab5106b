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
// Four lanes: two stereo nodes (two voices' left and right instances) stepped
// together. Without 32-byte registers the compiler runs each operation as
// two on pairs, so two chains interleave. A four-lane value is passed only by
// reference, never by value: a value held in a 32-byte register would cross
// a call under two conventions where code built for AVX calls code built
// without it (-Wpsabi warns of any such value, and CI fails on a warning).
using DoubleQuad = double __attribute__((vector_size(32)));
using DoubleQuadMask = int64_t __attribute__((vector_size(32)));

inline DoublePair pairOf(double left, double right) { return DoublePair{left, right}; }

// The lanes where `mask` is set become 0.
inline DoublePair zeroWhere(DoublePairMask mask, DoublePair v) {
    return reinterpret_cast<DoublePair>(reinterpret_cast<DoublePairMask>(v) & ~mask);
}

inline bool anyLane(DoublePairMask mask) { return (mask[0] | mask[1]) != 0; }

// Lane by lane, `a` where `mask` is set, else `b`; for a plain double the mask
// is a bool. NaN lanes pass as they are.
inline double select(bool mask, double a, double b) { return mask ? a : b; }
inline DoublePair select(DoublePairMask mask, DoublePair a, DoublePair b) {
    return reinterpret_cast<DoublePair>((reinterpret_cast<DoublePairMask>(a) & mask) |
                                        (reinterpret_cast<DoublePairMask>(b) & ~mask));
}

// Lane by lane what std::clamp(v, lo, hi) gives (a NaN stays NaN).
inline double clampLanes(double v, double lo, double hi) { return v < lo ? lo : hi < v ? hi : v; }
inline DoublePair clampLanes(DoublePair v, double lo, double hi) {
    return select(v < lo, DoublePair{lo, lo}, select(hi < v, DoublePair{hi, hi}, v));
}

// The value of lane `lane` of v, and of a plain double (which is every lane).
inline double lane(DoublePair v, int lane) { return v[lane]; }
inline double lane(double v, int) { return v; }
// Sets lane `lane` of v; a plain double is its only lane.
inline void setLane(DoublePair& v, int lane, double x) { v[lane] = x; }
inline void setLane(double& v, int, double x) { v = x; }

// The same for four lanes.
inline bool anyLane(const DoubleQuadMask& mask) { return (mask[0] | mask[1] | mask[2] | mask[3]) != 0; }
inline double lane(const DoubleQuad& v, int lane) { return v[lane]; }
inline void setLane(DoubleQuad& v, int lane, double x) { v[lane] = x; }

}  // namespace kelm::dsp
