#pragma once
// Jiles-Atherton magnetic hysteresis of a model tape, integrated with
// fourth-order Runge-Kutta at 16 sub-steps per sample under a bias tone of one
// cycle per output sample, then decimated by a fourth-order Butterworth
// low-pass at 16 kHz (two cookbook sections at the oversampled rate), keeping
// every sixteenth output. The explicit step overshoots when the field goes far
// beyond the model's range; M is held to +-Ms after each step, the model's own
// limit (below it nothing changes).

#include <algorithm>
#include <cmath>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"

namespace kelm::sat {

// Signal state of one channel of the solver.
struct HysteresisState {
    double m = 0.0;          // magnetisation M
    double h = 0.0;          // last applied field H
    double hDot = 0.0;       // last field derivative
    double previousIn = 0.0; // x[n-1]
    double phase = 0.0;      // bias phase, (-pi, pi]
    dsp::BiquadTDF2 decimate1, decimate2;

    // M, H, its derivative, the phase and the decimation states cleared; the
    // previous input stays.
    void clearSolver() {
        m = h = hDot = phase = 0.0;
        decimate1.reset();
        decimate2.reset();
    }
    // Values below 1e-30 stored as 0 (end of block).
    void flush() {
        m = dsp::flushDenormal(m);
        for (auto* s : {&decimate1, &decimate2}) {
            s->s1 = dsp::flushDenormal(s->s1);
            s->s2 = dsp::flushDenormal(s->s2);
        }
    }
    bool finite() const {
        return std::isfinite(m) && std::isfinite(h) && std::isfinite(hDot) && std::isfinite(previousIn) &&
               decimate1.finite() && decimate2.finite();
    }
};

class HysteresisSolver {
public:
    static constexpr double kMs = 350000.0;             // saturation magnetisation
    static constexpr double kA = 22000.0;               // anhysteretic shape
    static constexpr double kAlpha = 0.0016;            // inter-domain coupling
    static constexpr double kOneMinusC = 0.83;          // 1 - c, c = 0.17 reversibility
    static constexpr double kCMsOverA = 2.7045454545454546;
    static constexpr double kCAlphaMsOverA = 0.004327272727272728;
    static constexpr double kPinning = 27000.0;         // k at unit width
    static constexpr double kFieldScale = 2500.0;       // field per unit of signal
    static constexpr int kSubSteps = 16;
    static constexpr double kPhaseStep = 0.39269908169872414;  // pi / 8
    static constexpr double kOutputScale = 1.0 / 13000.0;

    explicit HysteresisSolver(double sampleRate)
        : dt_(1.0 / (kSubSteps * sampleRate)),
          decimate1_(dsp::cookbookLowpass(100530.96491487337 / (kSubSteps * sampleRate), 1.0823922 / 2.0)),
          decimate2_(dsp::cookbookLowpass(100530.96491487337 / (kSubSteps * sampleRate), 2.61312592 / 2.0)) {}

    // One output sample for input x at drive D, bias B and pinning k.
    double step(HysteresisState& s, double x, double drive, double bias, double pinning) const {
        double y = 0.0;
        for (int j = 1; j <= kSubSteps; ++j) {
            s.phase += kPhaseStep;
            if (s.phase > dsp::kPi) s.phase -= dsp::kTwoPi;
            const double share = j / double(kSubSteps);
            const double hn = kFieldScale * (bias * std::cos(s.phase) + drive * (share * x + (1.0 - share) * s.previousIn));
            const double hDotN = 2.0 * (hn - s.h) / dt_ - s.hDot;
            const double hm = 0.5 * (s.h + hn), hDotM = 0.5 * (s.hDot + hDotN);
            const double k1 = slope(s.m, s.h, s.hDot, pinning);
            const double k2 = slope(s.m + k1 / 2.0, hm, hDotM, pinning);
            const double k3 = slope(s.m + k2 / 2.0, hm, hDotM, pinning);
            const double k4 = slope(s.m + k3, hn, hDotN, pinning);
            s.m = std::clamp(s.m + k1 / 6.0 + k2 / 3.0 + k3 / 3.0 + k4 / 6.0, -kMs, kMs);
            y = s.decimate2.step(decimate2_, s.decimate1.step(decimate1_, s.m * kOutputScale));
            s.h = hn;
            s.hDot = hDotN;
        }
        s.previousIn = x;
        return y;
    }

    // dM per sub-step: the Jiles-Atherton slope times dt, with the
    // irreversible part gated to where M moves toward the anhysteretic curve.
    double slope(double m, double h, double hDot, double pinning) const {
        const double q = (h + kAlpha * m) / kA;
        double l, dl;
        if (std::fabs(q) > 1e-4) {
            const double coth = 1.0 / std::tanh(q);
            l = coth - 1.0 / q;
            dl = 1.0 / (q * q) - coth * coth + 1.0;
        } else {
            l = q / 3.0;
            dl = 1.0 / 3.0;
        }
        const double w = kMs * l - m;
        const double direction = hDot < 0.0 ? -1.0 : 1.0;
        const double gate = ((w > 0.0 && direction > 0.0) || (w < 0.0 && hDot < 0.0)) ? kOneMinusC : 0.0;
        return dt_ * (gate * w / (kOneMinusC * direction * pinning - kAlpha * w) * hDot + kCMsOverA * dl * hDot) /
               (1.0 - kCAlphaMsOverA * dl);
    }

private:
    const double dt_;
    const dsp::BiquadCoeffs decimate1_, decimate2_;
};

}  // namespace kelm::sat
