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

inline Signal sine(int length, double freqHz, double sampleRate, double amplitude = 1.0, double phase = 0.0) {
    Signal s(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freqHz * i / sampleRate + phase));
    return s;
}

// Lag in 0 .. maxLag at which `out` best matches `in` (largest cross-correlation).
inline int lagByCorrelation(const Signal& in, const Signal& out, int maxLag) {
    int best = 0;
    double bestSum = -1e300;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i + static_cast<std::size_t>(lag) < out.size() && i < in.size(); ++i)
            sum += static_cast<double>(in[i]) * out[i + static_cast<std::size_t>(lag)];
        if (sum > bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    return best;
}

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
