#pragma once
// Signals and readings the dynamics tests share: sines and level steps, the
// delay of an op found by cross-correlating a noise burst, and the static
// curve read from a stepped level.

#include <cmath>
#include <cstddef>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace tstest::dyn {

// A noise burst of `length` samples followed by silence, at `amplitude`.
inline Signal noiseBurst(int total, int length, float amplitude, unsigned seed = 7) {
    Signal s = noise(total, amplitude, seed);
    for (std::size_t i = static_cast<std::size_t>(length); i < s.size(); ++i) s[i] = 0.0f;
    return s;
}

inline double dbOf(double linear) { return 20.0 * std::log10(linear); }
inline double fromDb(double db) { return std::pow(10.0, db / 20.0); }

// Levels -80 .. +6 dB in 2 dB steps, the static-curve sweep.
inline std::vector<double> sweepLevelsDb() {
    std::vector<double> levels;
    for (int db = -80; db <= 6; db += 2) levels.push_back(db);
    return levels;
}

}  // namespace tstest::dyn
