#pragma once
// Shared by the console and program equalisers: the 2 dB gain steps, the
// direct-form-I section loop that writes zeros and clears its history for an
// unconnected input, the switch-index rounding and the per-block mix and
// output gain of the stepped modules.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/filters/eq_common.h"

namespace kelm::ops::console {

using namespace kelm::dsp;

// With stepped on, 2 round(gain/2), halves away from zero (1 dB gives 2, 0.9 gives 0).
inline double steppedGainDb(double gainDb, bool stepped) { return stepped ? 2.0 * std::round(gainDb / 2.0) : gainDb; }

// One section in direct form I with outputs below 1e-30 flushed; a null
// output does nothing, a null input writes zeros and clears the history.
inline void runFlushedDF1(const BiquadCoeffs& k, BiquadDF1& section, const float* in, float* out, int n) {
    if (eq::unconnectedBlock(in, out, n)) {
        if (out) section.reset();
        return;
    }
    BiquadDF1 s = section;
    for (int i = 0; i < n; ++i) out[i] = static_cast<float>(s.stepFlushed(k, in[i]));
    eq::settle(s);
    section = s;
}


// Switch index of the stepped console modules: NaN (or infinity) gives the
// fallback, else rounded (halves away from zero) and clamped to 0 .. last.
inline int switchIndex(double raw, int last, int fallback) {
    return std::isfinite(raw) ? static_cast<int>(roundToInt(raw, 0, last, fallback)) : fallback;
}

// Equal-power mix and output gain of the stepped modules, cleaned per block:
// mix not finite counts as 1, then 0 .. 1; output not finite counts as 0 dB,
// then -12 .. +12 dB. The dry and wet gains carry the output gain.
inline MixGains mixWithOutput(double mix, double outputDb) {
    const double m = std::isfinite(mix) ? std::clamp(mix, 0.0, 1.0) : 1.0;
    const double gain = dbToGain(std::isfinite(outputDb) ? std::clamp(outputDb, -12.0, 12.0) : 0.0);
    const MixGains g = equalPowerMix(m);
    return {g.dry * gain, g.wet * gain};
}

}  // namespace kelm::ops::console
