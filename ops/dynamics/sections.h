#pragma once
// Transposed-direct-form-II runner for the cookbook sections of
// ops/common/filter_design.h, the form the de-essers run their crossovers in.

#include <cmath>

#include "ops/common/filter_design.h"

namespace kelm::dsp {

struct BiquadTdf2 {
    double s1 = 0.0, s2 = 0.0;

    double step(const BiquadCoeffs& k, double x) {
        double y = k.b0 * x + s1;
        s1 = s2 + k.b1 * x - k.a1 * y;
        s2 = k.b2 * x - k.a2 * y;
        return y;
    }
    void reset() { s1 = s2 = 0.0; }
    // Tiny values flushed; a non-finite state cleared.
    void tidy() {
        if (!std::isfinite(s1) || !std::isfinite(s2)) reset();
        s1 = flushDenormal(s1);
        s2 = flushDenormal(s2);
    }
};

// The mix of a block glides linearly from the previous block's mix to the current one,
// reaching it at the last sample; a previous mix below 0 means none.
struct MixGlide {
    double start, step;
    MixGlide(double previous, double current, int n)
        : start(previous < 0.0 ? current : previous), step((current - start) / (n > 1 ? n : 1)) {}
    double at(int i) const { return start + (i + 1) * step; }
};

}  // namespace kelm::dsp
