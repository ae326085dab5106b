#pragma once
// Four saturating one-pole stages in a global resonance loop, each stage
// updated by a forward-Euler step and followed by its own tanh:
//   u = tanh(d (x - k s4)),  s_i += G (in_i - y_i),  y_i = tanh(d s_i),
// with in_1 = u and in_i = the fresh y_(i-1). The output is the unsaturated
// fourth state. Shared by the OTA ladder and the two four-pole chip filters.

#include <array>
#include <cmath>

#include "ops/common/helpers.h"

namespace kelm::dsp {

struct EulerTanhLadder {
    std::array<double, 4> s{};  // stage states
    std::array<double, 4> y{};  // saturated stage outputs

    // One sample with input x, stage coefficient G, feedback k and drive d;
    // returns the fourth state. States below 1e-30 are stored as 0 after their
    // stage output was taken from them.
    double step(double x, double G, double k, double d) {
        double in = std::tanh(d * (x - k * s[3]));
        for (int i = 0; i < 4; ++i) {
            const double state = s[i] + G * (in - y[i]);
            y[i] = std::tanh(d * state);
            s[i] = flushDenormal(state);
            in = y[i];
        }
        return s[3];
    }
    void reset() {
        s.fill(0.0);
        y.fill(0.0);
    }
    bool finite() const {
        for (int i = 0; i < 4; ++i)
            if (!std::isfinite(s[i]) || !std::isfinite(y[i])) return false;
        return true;
    }
};

}  // namespace kelm::dsp
