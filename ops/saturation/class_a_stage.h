#pragma once
// The inverting single-transistor stage shared by "bjtSingleStage" and
// "discreteClassAStage": a biased rational soft clip s(g x + be), the bias
// point's output sb removed, a soft limit at the supply rail, normalised by the
// small-signal slope k g (at least 0.1) so small signals see a gain of about -1.

#include <algorithm>
#include <cmath>

#include "ops/common/helpers.h"

namespace kelm::sat {

// Rational soft clip limited to +-1 beyond |u| = 3.
inline double softClip3(double u) {
    if (u < -3.0) return -1.0;
    if (u > 3.0) return 1.0;
    return dsp::rationalTanh(u);
}

struct ClassAStage {
    double bias = 0.5;  // bias point be
    double sb = softClip3(0.5);
    double slope = 1.0 - sb * sb;  // k

    void setBias(double b) {
        bias = b;
        sb = softClip3(b);
        slope = 1.0 - sb * sb;
    }

    // Runs n samples at input gain g, rail and trim; null input writes zeros.
    void run(const float* in, float* out, int n, double g, double rail, double trim) const {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        double invRail = 1.0 / rail;
        double scale = -rail * trim / std::max(0.1, slope * g);
        for (int i = 0; i < n; ++i) {
            double o = softClip3(g * in[i] + bias);
            double y = softClip3((o - sb) * invRail) * scale;
            out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
        }
    }
};

}  // namespace kelm::sat
