#pragma once
// Shared pieces of the table-reading oscillators: the frequency screen of a
// phase-accumulator oscillator, one-cycle table reads (linear with a guard
// point, four-point cubic with wrapped indices) and the phase step.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ops/common/helpers.h"

namespace kelm::ops::tables {

// 0.01 Hz up to one Hz below Nyquist; a value that is not above 0.01 (NaN included) plays 0.01 Hz.
inline double oscHz(double hz, double sampleRate) {
    return hz > 0.01 ? std::min(hz, 0.5 * sampleRate - 1.0) : 0.01;
}

// Linear read of a table of `size` points plus one guard point, phase in [0, 1).
inline double readLinear(const float* table, int size, double phase) {
    const double x = phase * size;
    const int n = static_cast<int>(dsp::truncToInt(x, 0, size - 1, 0));
    const double u = x - n;
    return table[n] + u * (static_cast<double>(table[n + 1]) - table[n]);
}

// Four-point cubic read of one cycle of `size` points (a power of two), indices wrapped.
inline double readCubic(const float* frame, int size, double phase) {
    const double x = phase * size;
    const int64_t n = dsp::floorToInt(x, -1, size, 0);
    const double w = x - static_cast<double>(n);
    const int64_t mask = size - 1;
    return dsp::catmullRom(frame[(n - 1) & mask], frame[n & mask], frame[(n + 1) & mask], frame[(n + 2) & mask], w);
}

// One step forward in cycles: one wrap either way, as the phase steps are below one cycle.
inline double stepPhase(double phase, double increment) {
    phase += increment;
    if (phase >= 1.0) phase -= 1.0;
    if (phase < 0.0) phase += 1.0;
    return phase;
}

// Whole wrap of a phase in radians into [0, 2 pi): a step of many cycles keeps the precision.
inline double wrapRadians(double phase) {
    if (phase >= 0.0 && phase < dsp::kTwoPi) return phase;
    double wrapped = std::fmod(phase, dsp::kTwoPi);
    if (wrapped < 0.0) wrapped += dsp::kTwoPi;
    return wrapped >= dsp::kTwoPi ? 0.0 : wrapped;
}

inline double flushTiny(double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; }

}  // namespace kelm::ops::tables
