#pragma once
// The cutoff law of the Korg-35 ops: fc = 87 exp((8.7 normFreq - 1.9)/1.3) Hz
// (20.17 Hz at 0, 16263.5 Hz at 1) and its pre-warped integrator gain.

#include <algorithm>
#include <cmath>

#include "ops/common/helpers.h"

namespace kelm::ops {

// The design rate: the creation rate, or 48 kHz when that is not positive.
inline double korg35DesignRate(double sampleRate) { return sampleRate > 0.0 ? sampleRate : 48000.0; }

inline double korg35CutoffHz(double normFreq) { return 87.0 * std::exp((8.7 * normFreq - 1.9) / 1.3); }

// g = tan(theta), theta limited just short of pi/2.
inline double korg35Gain(double normFreq, double designRate) {
    return std::tan(std::min(dsp::kPi * korg35CutoffHz(normFreq) / designRate, 1.5706963267948966));
}

}  // namespace kelm::ops
