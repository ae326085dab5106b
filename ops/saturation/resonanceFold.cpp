/*
 * Runs a sine folder inside the feedback loop of a resonant low-pass and solves that loop for each
 * sample. Parameter changes are only stored; those that move the filter mark its coefficients
 * stale, and the next block with input rebuilds them once. Per sample, the low-pass output is
 * split into a part fixed by past state and a part that depends on the folder, the loop value is
 * solved from these, and the filter then advances once with the result. The DC blocker and the mix
 * come after the loop, so they do not alter the feedback.
 */
#include "ops/saturation/resonanceFold.h"

#include <algorithm>
#include <cstring>

#include "ops/common/helpers.h"

namespace kelm::ops {

ResonanceFoldOp_Rt::ResonanceFoldOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) { design(); }

void ResonanceFoldOp_Rt::setParam(const char* name, double value) {
    if (!std::isfinite(value)) return;
    if (std::strcmp(name, "foldDrive") == 0) {
        foldDrive_ = std::clamp(value, 0.1, 8.0);
    } else if (std::strcmp(name, "normFreq") == 0) {
        normFreq_ = std::clamp(value, 0.0, 1.0);
        // Until the next block with input redesigns the filter, cutoffHz() already follows the new
        // value, while resonance() and damping() still report the last design.
        designed_ = false;
    } else if (name[0] == 'Q' && name[1] == '\0') {
        q_ = std::clamp(value, 0.7, 10.0);
        designed_ = false;
    } else if (std::strcmp(name, "feedback") == 0) {
        feedback_ = std::clamp(value, 0.0, 0.99);
    } else if (std::strcmp(name, "mix") == 0) {
        mix_ = std::clamp(value, 0.0, 1.0);
    } else if (std::strcmp(name, "trim") == 0) {
        trimDb_ = std::clamp(value, -24.0, 12.0);
    }
}

// Clears the signal memory only; parameters, coefficients and solver statistics stay.
void ResonanceFoldOp_Rt::reset() { s1_ = s2_ = y_ = lpPrev_ = dcOut_ = 0.0; }

// 0.5 gives 87 Hz, and each further step of 0.09 doubles it.
double ResonanceFoldOp_Rt::cutoffHz() const { return 87.0 * std::exp((10.0 * normFreq_ - 5.0) / 1.3); }

// Trapezoidal two-pole with the resonance r mapped from Q onto 0 .. 2.3323
// (damping k = 7/3 - r reaches 0.001 at Q 10).
void ResonanceFoldOp_Rt::design() {
    // The cap keeps the tangent short of its pole at pi / 2, which the top cutoff of 4072 Hz would
    // reach at a sample rate near 8.1 kHz.
    double g = std::tan(std::min(dsp::kPi / 2.0 - 0.0001, dsp::kPi * cutoffHz() / sampleRate_));
    a_ = g / (1.0 + g);
    // The default Q 4 gives r = 3.2929 * 0.2511 = 0.827, so k = 1.507. Q 0.7 lands just below zero
    // and is clamped to 0.
    r_ = std::clamp((q_ - 0.7071067811865475) * 2.3333333333333335 / 9.292893218813452, 0.0, 2.3323333333333336);
    double k = 2.3333333333333335 - r_;
    d_ = (1.0 + a_) / (a_ * a_ + k * a_ + 1.0);
    inv1pa_ = 1.0 / (1.0 + a_);
    designed_ = true;
}

void ResonanceFoldOp_Rt::process(const float* in, float* out, int n) {
    if (!out) return;
    // Filter state, statistics and a pending redesign are left untouched.
    if (!in) {
        std::fill_n(out, std::max(n, 0), 0.0f);
        return;
    }
    if (!designed_) design();
    const double a = a_, I = inv1pa_, D = d_;
    // The low-pass output's gain from the folder. It equals a * a / (a * a + k * a + 1), below 0.5
    // since a is below 1, so with feedback at most 0.99 the loop equation has exactly one
    // solution.
    const double W = I * a * a * D;
    const double P0 = (1.0 / 3.0 - r_) * a;
    const double R = 1.0 - dsp::kTwoPi * 10.0 / sampleRate_;
    const double trim = dsp::dbToGain(trimDb_);
    const auto [dry, wet] = dsp::equalPowerMix(mix_);
    const double fb = feedback_, drive = foldDrive_, invDrive = 1.0 / foldDrive_;
    double s1 = s1_, s2 = s2_, y = y_, lpPrev = lpPrev_, o = dcOut_;
    uint64_t iterations = 0;
    for (int i = 0; i < n; ++i) {
        const double x = in[i];
        const double P = I * s2 * P0;
        // The low-pass output if the folder gave 0, from the old s1 and s2; the solver treats it
        // as a constant.
        const double E = ((P + s1) * D * a + s2) * I;
        // A fixed loop of at most four updates: its stop rule shapes the sound.
        int updates = 0;
        while (updates < kMaxNewtonUpdates) {
            double arg = (fb * y + x) * drive;
            double F = W * std::sin(arg) * invDrive + E;
            if (std::fabs(F - y) < kLoopTolerance) break;
            // Slope of F - y against y; drive and invDrive cancel. At feedback 0 it is -1, and a
            // single update lands on F.
            double J = W * fb * std::cos(arg) - 1.0;
            y = std::fabs(J) < 1e-12 ? F : y - (F - y) / J;
            ++updates;
        }
        iterations += static_cast<uint64_t>(updates);
        // Evaluated again because y may have moved since the last sine; bp and lp must both be
        // formed before s1 and s2 are overwritten.
        const double fold = std::sin((fb * y + x) * drive) * invDrive;
        const double bp = (fold * a + s1 + P) * D;
        const double lp = (a * bp + s2) * I;
        s1 = dsp::flushDenormal(2.0 * bp - s1);
        s2 = dsp::flushDenormal(2.0 * lp - s2);
        o = (lp - lpPrev) + o * R;
        lpPrev = lp;
        out[i] = static_cast<float>((x * dry + o * wet) * trim);
        o = dsp::flushDenormal(o);
    }
    stats_.solves += static_cast<uint64_t>(std::max(n, 0));
    stats_.iterations += iterations;
    // One bad value would circulate in the loop for good, so the state is stored only if all of it
    // is finite.
    if (std::isfinite(s1) && std::isfinite(s2) && std::isfinite(y) && std::isfinite(lpPrev) && std::isfinite(o)) {
        s1_ = s1, s2_ = s2, y_ = y, lpPrev_ = lpPrev, dcOut_ = o;
    } else {
        reset();
    }
}

}  // namespace kelm::ops

namespace tshost {
void ts_register_resonanceFold(Registry& r) { registerOp<kelm::ops::ResonanceFoldOp_Rt>(r, "resonanceFold"); }
}  // namespace tshost
