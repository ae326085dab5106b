#pragma once
// Ballistics shared by the level and stereo meters: the peak hold with an
// instant attack and a release that falls 60 dB over its time, and the
// exponential smoother (a s + (1 - a) v) behind the RMS, correlation and width
// readings. Every smoothed value below 1e-30 is flushed to 0 before it is kept.

#include <algorithm>
#include <cmath>

#include "ops/common/helpers.h"

namespace kelm::dsp {

inline constexpr double kMeterMinMs = 1.0;
inline constexpr double kMeterMaxMs = 30000.0;

// Release factor that lets a held peak fall by 60 dB (to 0.001) in `ms`.
inline double peakReleaseFactor(double ms, double sampleRate) {
    return std::exp(std::log(0.001) / (std::clamp(ms, kMeterMinMs, kMeterMaxMs) * 0.001 * sampleRate));
}

// The 1/e pole of an exponential window of `ms`.
inline double windowPole(double ms, double sampleRate) { return std::exp(-1.0 / (ms * 0.001 * sampleRate)); }

// The same for a level meter's window, clamped to 1 .. 30000 ms.
inline double meterWindowFactor(double ms, double sampleRate) {
    return windowPole(std::clamp(ms, kMeterMinMs, kMeterMaxMs), sampleRate);
}

// Held peak: a louder sample replaces it, any other sample lets it decay.
inline double holdPeak(double held, double x, double release) {
    const double level = std::fabs(x);
    return flushDenormal(level > held ? level : held * release);
}

// Readings kept from block to block: a non-finite input would leave a held
// peak or a smoothed power at NaN or infinity for good, so at the end of a
// block they start again from silence, all together, as they are read against
// each other.
template <class... Reading>
inline void clearIfNotFinite(Reading&... readings) {
    if (!(std::isfinite(readings) && ...)) ((readings = 0.0), ...);
}

// One step of the exponential smoother of a power (or product) v.
inline double smoothPower(double state, double v, double pole, double oneMinusPole) {
    return flushDenormal(pole * state + oneMinusPole * v);
}

}  // namespace kelm::dsp
