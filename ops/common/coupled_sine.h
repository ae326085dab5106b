#pragma once
// Coupled-form ("magic circle") sine pair: c -= k s; s += k c with
// k = 2 sin(pi f / fs). Two multiply-adds per sample and no sin() call; the pair
// keeps an ellipse-shaped invariant exactly, so rounding drift is slow and is
// taken out every 128 samples.
//
// The Newton step g = 1.5 - 0.5 (c^2 + s^2) pulls c^2 + s^2 toward 1 only while
// the pair stays near the unit circle. At high rates (k near 2) the orbit is a
// long ellipse, c^2 + s^2 strays far from 1 within a cycle and repeated Newton
// factors can drive the pair to infinity; when g would leave 0.5 .. 1.5 the pair
// is scaled by the exact 1 / sqrt(c^2 + s^2) instead, which keeps it bounded at
// every finite rate and leaves the Newton result wherever that converges.

#include <cmath>

#include "ops/common/helpers.h"

namespace kelm::dsp {

struct CoupledSinePair {
    static constexpr int kRenormInterval = 128;

    double coef = 0.0;  // k = 2 sin(pi cyclesPerSample)
    double c = 1.0;
    double s = 0.0;
    int renormCount = 0;

    void setRate(double cyclesPerSample) { coef = 2.0 * std::sin(kPi * cyclesPerSample); }
    // Puts the pair on a phase in cycles.
    void seat(double phase) {
        c = std::cos(kTwoPi * phase);
        s = std::sin(kTwoPi * phase);
    }
    void restart() {
        c = 1.0;
        s = 0.0;
        renormCount = 0;
    }

    // One sample; returns the sine member.
    double step() {
        c -= coef * s;
        s += coef * c;
        if (renormCount >= kRenormInterval - 1) {
            renormalise();
            renormCount = 0;
        } else {
            ++renormCount;
        }
        return s;
    }

    void renormalise() {
        const double r2 = c * c + s * s;
        double g = 1.5 - 0.5 * r2;
        if (!(g >= 0.5 && g <= 1.5)) g = 1.0 / std::sqrt(r2);
        c *= g;
        s *= g;
    }

    // A pair that lost its magnitude (non-finite or collapsed) cannot recover by itself.
    bool healthy() const { return std::isfinite(c) && std::isfinite(s) && (c != 0.0 || s != 0.0); }
};

}  // namespace kelm::dsp
