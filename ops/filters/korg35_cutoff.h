#pragma once
// The cutoff law of the Korg-35 ops: fc = 87 exp((8.7 normFreq - 1.9)/1.3) Hz
// (20.17 Hz at 0, 16263.5 Hz at 1), held below 0.49 of the rate, and its
// pre-warped integrator gain; and the parameters the two ops share.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"

namespace kelm::ops {

// The design rate: the creation rate, or 48 kHz when that is not positive.
inline double korg35DesignRate(double sampleRate) { return sampleRate > 0.0 ? sampleRate : 48000.0; }

inline double korg35CutoffHz(double normFreq) { return 87.0 * std::exp((8.7 * normFreq - 1.9) / 1.3); }

// g = tan(theta), theta at most 0.49 pi. As theta nears pi/2 (the cutoff
// nearing fs/2, at rates below 33.2 kHz) the poles close on z = -1: at Q 10
// and 22.05 kHz the high-pass rang at fs/2 for seconds. Above 33.2 kHz the
// limit is never reached.
inline double korg35Gain(double normFreq, double designRate) {
    return std::tan(std::min(dsp::kPi * korg35CutoffHz(normFreq) / designRate, 0.49 * dsp::kPi));
}

// "normFreq" (0 .. 1), "Q" (0.7 .. 10) and "trim" (-24 .. 12 dB), stored
// clamped; a non-finite value is ignored.
struct Korg35Params {
    double normFreq;
    double q;
    double trimDb = 0.0;

    // True when the setting changed what the filter coefficients depend on.
    bool set(const char* name, double value) {
        if (std::strcmp(name, "normFreq") == 0) return dsp::setIfFinite(normFreq, value, 0.0, 1.0);
        if (std::strcmp(name, "Q") == 0) return dsp::setIfFinite(q, value, 0.7, 10.0);
        if (std::strcmp(name, "trim") == 0) dsp::setIfFinite(trimDb, value, -24.0, 12.0);
        return false;
    }
};

}  // namespace kelm::ops
