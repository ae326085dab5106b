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
    // Linearised at rest, each stage is s <- (1 - G d) s + G in and passes
    // d s on, so at fs/2 a stage gains G d / (2 - G d) and the loop, positive
    // feedback there, k (G d / (2 - G d))^4. The ladder holds a tone at fs/2
    // once that reaches 1, or once G d reaches 2 (a lone stage rings on).
    // The gain itself is compared, in products, rather than G against a
    // bound derived through a root, so the line falls where the loop gain
    // crosses 1 to within a few ulps.
    static bool unstableAtNyquist(double G, double k, double d) {
        const double g = G * d, rest = 2.0 - g;
        return g >= 2.0 || k * (g * g) * (g * g) >= (rest * rest) * (rest * rest);
    }
    // The stage coefficient 2% below the one whose loop gain at fs/2 is 1
    // (for d > 0): the loop gain there is then 0.85 to 0.89 for k from 1 to
    // 17.6, and G d is at most 1.96. After the input stops, a tone at fs/2
    // falls 120 dB within about 800 samples (the most at k = 0).
    static double stableCoefficient(double k, double d) { return 1.96 / (std::pow(k, 0.25) + 1.0) / d; }

    bool finite() const {
        for (int i = 0; i < 4; ++i)
            if (!std::isfinite(s[i]) || !std::isfinite(y[i])) return false;
        return true;
    }
};

}  // namespace kelm::dsp
