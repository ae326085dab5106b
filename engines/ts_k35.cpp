// Engine 13: a PolyBLEP oscillator through the Korg-35 style pair, and the
// pair itself (`ts_k35`, its two stages).

#include "engines/ts_k35.h"

#include <algorithm>
#include <cmath>

#include "engines/ts_synth_shared.h"

namespace kelm::ops {

namespace {

constexpr double kMaxWarp = 1.5706963267948966;  // just below pi/2: tan stays finite

double validRate(double sampleRate) { return sampleRate > 0.0 ? sampleRate : 48000.0; }

double warpedTan(double cutoff, double sampleRate) {
    return std::tan(std::min(kMaxWarp, dsp::kPi * korg35CutoffHz(cutoff) / sampleRate));
}

}  // namespace

double korg35CutoffHz(double normalised) { return 87.0 * std::exp((8.7 * normalised - 1.9) / 1.3); }

// ------------------------------------------------------------ high-pass stage
void Korg35hpOp_n_hp::prepare(double sampleRate, double cutoff, double resonanceK) {
    sampleRate_ = validRate(sampleRate);
    cutoff_ = cutoff;
    resonanceK_ = resonanceK;
    gainDb_ = 0.0;
    ic1_ = ic2_ = 0.0;
    updateCoefficients();
}

void Korg35hpOp_n_hp::setCutoff(double normalised) {
    cutoff_ = std::clamp(normalised, 0.0, 1.0);
    valid_ = false;
}

void Korg35hpOp_n_hp::updateCoefficients() {
    g_ = warpedTan(cutoff_, sampleRate_);
    k_ = std::clamp(1.5 - 1.32 * (resonanceK_ - 0.7) / 9.3, 0.15, 1.6);
    gain_ = std::pow(10.0, gainDb_ / 20.0);
    valid_ = true;
}

void Korg35hpOp_n_hp::process(const float* in, float* out, int n) {
    if (!out) return;
    if (!in) {
        std::fill(out, out + std::max(0, n), 0.0f);
        return;
    }
    if (!valid_) updateCoefficients();
    const double g = g_, k = k_, gain = gain_;
    const double a1 = 1.0 / (1.0 + g * (g + k));
    double ic1 = ic1_, ic2 = ic2_;
    for (int i = 0; i < n; ++i) {
        const double x = in[i];
        const double bp = a1 * ic1 + g * a1 * (x - ic2);
        const double lp = ic2 + g * bp;
        ic1 = 2.0 * bp - ic1;
        ic2 = 2.0 * lp - ic2;
        // The high-pass plus twice the band-pass.
        const double y = dsp::flushDenormal(x - k * bp - lp + 2.0 * bp);
        out[i] = static_cast<float>(y * gain);
    }
    ic1_ = std::isfinite(ic1) ? ic1 : 0.0;
    ic2_ = std::isfinite(ic2) ? ic2 : 0.0;
}

// ------------------------------------------------------------- low-pass stage
void Korg35Op_n_lp::prepare(double sampleRate, double cutoff, double resonanceK) {
    followerCoeff_ = sampleRate > 0.0 ? 1.0 - std::exp(-1.0 / (0.0025 * sampleRate)) : 1.0 - std::exp(-1.0 / 120.0);
    sampleRate_ = validRate(sampleRate);
    cutoff_ = cutoff;
    resonanceK_ = resonanceK;
    gainDb_ = 0.0;
    s1_ = s2_ = 0.0;
    lastOut_ = level_ = 0.0;
    updateCoefficients();
}

void Korg35Op_n_lp::setCutoff(double normalised) {
    cutoff_ = std::clamp(normalised, 0.0, 1.0);
    valid_ = false;
}

void Korg35Op_n_lp::setResonance(double k) {
    resonanceK_ = std::clamp(k, 0.7, 10.0);
    valid_ = false;
}

void Korg35Op_n_lp::updateCoefficients() {
    const double t = warpedTan(cutoff_, sampleRate_);
    G_ = t / (1.0 + t);
    b_ = 1.0 / (1.0 + G_);
    a_ = std::clamp((resonanceK_ - 0.7071067811865475) * 2.3333333333333335 / 9.292893218813452, 0.0, 1.85);
    gain_ = std::pow(10.0, gainDb_ / 20.0);
    valid_ = true;
}

void Korg35Op_n_lp::process(const float* in, float* out, int n) {
    if (!out) return;
    if (!in) {
        std::fill(out, out + std::max(0, n), 0.0f);
        return;
    }
    if (!valid_) updateCoefficients();
    const double G = G_, b = b_, a = a_, c = followerCoeff_, gain = gain_;
    const double denomBase = G * G + 1.0;
    double s1 = s1_, s2 = s2_, last = lastOut_, m = level_;
    for (int i = 0; i < n; ++i) {
        const double x = in[i];
        m += c * (std::fabs(last) - m);
        const double u = std::tanh(114.0 * m);
        // Three times the resonance at low level, falling toward a as the output grows.
        const double q = std::min(2.3323333333333336, a * std::min(3.0, 57.0 * (1.0 - u * u) + 1.0));
        const double v = ((1.0 / 3.0 - q) * G * b * s2 + G * x + s1) * (1.0 + G) / (denomBase + (2.3333333333333335 - q) * G);
        const double o = (G * v + s2) * b;
        out[i] = static_cast<float>(o * gain);
        s1 = 2.0 * v - s1;
        s2 = 2.0 * o - s2;
        last = o;
    }
    s1_ = std::isfinite(s1) ? s1 : 0.0;
    s2_ = std::isfinite(s2) ? s2 : 0.0;
    lastOut_ = std::isfinite(last) ? last : 0.0;
    level_ = std::isfinite(m) ? m : 0.0;
}

}  // namespace kelm::ops

// ------------------------------------------------------------------ the pair
void ts_k35_init(ts_k35* k, double sampleRate) {
    k->hp.prepare(sampleRate, 0.3, 2.0);
    k->lp.prepare(sampleRate, 0.5, 3.5);
    k->lastHpCutoff = k->lastLpCutoff = k->lastLpK = -1.0;
}

void ts_k35_set(ts_k35* k, double hpCutoff, double lpCutoff, double lpK) {
    // A value that differs from the last one given (a NaN always does) is
    // applied when finite and remembered either way.
    auto changed = [](double v, double& last) {
        const bool differs = !(v == last);
        last = v;
        return differs && std::isfinite(v);
    };
    if (changed(hpCutoff, k->lastHpCutoff)) k->hp.setCutoff(hpCutoff);
    if (changed(lpCutoff, k->lastLpCutoff)) k->lp.setCutoff(lpCutoff);
    if (changed(lpK, k->lastLpK)) k->lp.setResonance(lpK);
}

float ts_k35_tick(ts_k35* k, float in) {
    float y = 0.0f;
    k->hp.process(&in, &y, 1);
    k->lp.process(&y, &y, 1);
    return y;
}

namespace ts_engine {

double renderK35(ts_synth* s) {
    if (adsrTick(s) == 0) return 0.0;
    const double dt = std::min(0.45, s->freq / s->sampleRate);
    const double osc = blepSawPulse(advancePhase(s->phase2, dt), dt, s->p[TS_P_WAVE]);
    const double e = (0.4 * s->velocity + 0.6) * s->envLevel;
    ts_k35_set(&s->k35, s->k35HpCutoff, clamp01(s->k35Cutoff + s->p[TS_P_ENVAMT] * e), 0.7 + 9.3 * s->p[TS_P_RES]);
    const float y = ts_k35_tick(&s->k35, static_cast<float>(std::tanh((6.0 * s->p[TS_P_DRIVE] + 1.0) * osc) * 0.9));
    return y * e * s->p[TS_P_LEVEL];
}

}  // namespace ts_engine
