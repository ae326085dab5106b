#pragma once
// Pieces shared by the sequencers, trigger logic and humanizers: the step that
// follows an index in a cycle, the rising edge of a trigger input and the
// "seed" rule of the generators.

#include <cmath>
#include <cstdint>

#include "ops/common/helpers.h"

namespace kelm::ops {

// The next step of a cycle of `length` steps after `index` (-1 before the first
// edge): (index + 1) mod length, a negative remainder wrapped up.
inline int32_t nextStep(int32_t index, int32_t length) {
    return static_cast<int32_t>(dsp::positiveMod(static_cast<int64_t>(index) + 1, length));
}

// "length" of a step cycle: truncated toward zero, at most maxSteps; below 2 it
// is 1.
inline int32_t cycleLength(float value, int32_t maxSteps) {
    const auto steps = static_cast<int32_t>(dsp::truncToInt(value, 1, maxSteps, 1));
    return steps < 2 ? 1 : steps;
}

// A rising edge: above 0 now, at or below 0 before (a NaN is never above 0).
inline bool risingEdge(double previous, double current) { return current > 0.0 && previous <= 0.0; }

// A trigger sample as the humanizers and "roundRobin" read it: null or
// non-finite is 0.
inline double triggerAt(const float* trig, int i) {
    if (!trig) return 0.0;
    const double v = trig[i];
    return std::isfinite(v) ? v : 0.0;
}

// "seed": floored, raised to 1, capped at 2^31 - 1 and copied into the running
// word, so the sequence restarts at once. A non-finite value is dropped.
inline bool setGeneratorSeed(uint32_t& seed, dsp::LcgRng& rng, double value) {
    if (!std::isfinite(value)) return false;
    seed = static_cast<uint32_t>(dsp::floorToInt(value, 1, 2147483647, 1));
    rng.state = seed;
    return true;
}

}  // namespace kelm::ops
