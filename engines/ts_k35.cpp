// Engine 13: a PolyBLEP oscillator through the Korg-35 style pair, and the
// pair itself (`ts_k35`, its two stages).

#include "engines/ts_k35.h"

#include <algorithm>
#include <cmath>

#include "engines/ts_synth_shared.h"

namespace kelm::ops {

namespace {

// At 32 kHz the top cutoff of 16.3 kHz warps to 1.60, past pi/2, where tan would turn negative;
// the cap holds it near 10000 instead.
constexpr double kMaxWarp = 1.5706963267948966;  // just below pi/2: tan stays finite

// Written as a positive test so that a NaN rate also falls back to 48000.
double validRate(double sampleRate) { return sampleRate > 0.0 ? sampleRate : 48000.0; }

double warpedTan(double cutoff, double sampleRate) {
    return std::tan(std::min(kMaxWarp, dsp::kPi * korg35CutoffHz(cutoff) / sampleRate));
}

}  // namespace

// Exponential in the setting: each 0.1 multiplies the frequency by about 1.95, close to an octave.
// No clamp here; the setters keep their input in 0..1.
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

// Only marks the coefficients stale; the next Run derives them, so several changes between runs
// cost one update.
void Korg35hpOp_n_hp::setCutoff(double normalised) {
    cutoff_ = std::clamp(normalised, 0.0, 1.0);
    valid_ = false;
}

void Korg35hpOp_n_hp::updateCoefficients() {
    g_ = warpedTan(cutoff_, sampleRate_);
    // Damping falls as the resonance rises: 1.5 at 0.7, about 1.32 at 2.0, 0.18 at 10. The lower
    // clamp keeps it positive beyond that range.
    k_ = std::clamp(1.5 - 1.32 * (resonanceK_ - 0.7) / 9.3, 0.15, 1.6);
    gain_ = std::pow(10.0, gainDb_ / 20.0);
    valid_ = true;
}

// A missing input gives silence and leaves the integrators as they were. Input and output may be
// the same buffer, since each sample is read before it is written.
void Korg35hpOp_n_hp::process(const float* in, float* out, int n) {
    if (!out) return;
    if (!in) {
        std::fill(out, out + std::max(0, n), 0.0f);
        return;
    }
    Run run(*this);
    for (int i = 0; i < n; ++i) out[i] = static_cast<float>(run.tick(in[i]));
    run.store();
}

Korg35hpOp_n_hp::Run::Run(Korg35hpOp_n_hp& op) : op_(op) {
    if (!op.valid_) op.updateCoefficients();
    g_ = op.g_;
    k_ = op.k_;
    gain_ = op.gain_;
    // Solves the zero-delay feedback loop in closed form, so tick needs no iteration.
    a1_ = 1.0 / (1.0 + g_ * (g_ + k_));
    ga1_ = g_ * a1_;
    ic1_ = op.ic1_;
    ic2_ = op.ic2_;
}

// The reset matters because the integrators feed themselves: a NaN kept here would spoil every
// later sample.
void Korg35hpOp_n_hp::Run::store() {
    op_.ic1_ = std::isfinite(ic1_) ? ic1_ : 0.0;
    op_.ic2_ = std::isfinite(ic2_) ? ic2_ : 0.0;
}

// ------------------------------------------------------------- low-pass stage
void Korg35Op_n_lp::prepare(double sampleRate, double cutoff, double resonanceK) {
    // The fallback matches validRate: 2.5 ms at 48000 Hz is 120 samples.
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
    // 3.5 gives about 0.70; 0.7 falls just below zero and is clamped to 0, and from about 8.08
    // upward the amount stays at 1.85.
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
    Run run(*this);
    for (int i = 0; i < n; ++i) out[i] = static_cast<float>(run.tick(in[i]));
    run.store();
}

Korg35Op_n_lp::Run::Run(Korg35Op_n_lp& op)
    : op_(op), c_(op.followerCoeff_), s1_(op.s1_), s2_(op.s2_), last_(op.lastOut_), m_(op.level_) {
    retune();
}

// Replaces coefficients only. The integrators and the follower carry on, so the cutoff can move
// between samples without restarting the filter.
void Korg35Op_n_lp::Run::retune() {
    if (!op_.valid_) op_.updateCoefficients();
    G_ = op_.G_;
    b_ = op_.b_;
    a_ = op_.a_;
    gain_ = op_.gain_;
    onePlusG_ = 1.0 + G_;
    denomBase_ = G_ * G_ + 1.0;
}

void Korg35Op_n_lp::Run::store() {
    op_.s1_ = std::isfinite(s1_) ? s1_ : 0.0;
    op_.s2_ = std::isfinite(s2_) ? s2_ : 0.0;
    op_.lastOut_ = std::isfinite(last_) ? last_ : 0.0;
    op_.level_ = std::isfinite(m_) ? m_ : 0.0;
}

}  // namespace kelm::ops

// ------------------------------------------------------------------ the pair
void ts_k35_init(ts_k35* k, double sampleRate) {
    k->hp.prepare(sampleRate, 0.3, 2.0);
    k->lp.prepare(sampleRate, 0.5, 3.5);
    // -1 lies outside the setters' ranges, so the first in-range setting counts as changed and is
    // applied.
    k->lastHpCutoff = k->lastLpCutoff = k->lastLpK = -1.0;
}

// A repeated value leaves the coefficients valid, which spares the tan, exp and pow of an update.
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
    // Runs in place on the high-pass output.
    k->lp.process(&y, &y, 1);
    return y;
}

namespace ts_engine {

void renderK35Block(ts_synth* s, double* out, int n) {
    // Keeps the phase step below half a cycle per sample.
    const double dt = std::min(0.45, s->freq / s->sampleRate);
    const double wave = s->p[TS_P_WAVE], drive = 6.0 * s->p[TS_P_DRIVE] + 1.0, level = s->p[TS_P_LEVEL];
    const double vel = velScale(s), cutoff = s->k35Cutoff, envAmount = s->p[TS_P_ENVAMT];
    const double hpCutoff = s->k35HpCutoff, lpK = 0.7 + 9.3 * s->p[TS_P_RES];
    ts_k35* k35 = &s->k35;
    // The low-pass cutoff follows e = vs x env; the pair's other settings hold through the block.
    auto follow = [&](double e) { ts_k35_set(k35, hpCutoff, clamp01(cutoff + envAmount * e), lpK); };
    // Must come before the run is built, because the run copies the coefficients when constructed.
    follow(vel * s->envLevel);
    ts_k35_run pair(k35);
    double phase = s->phase2;
    auto oscillator = [&] { return drive * blepSawPulse(advancePhase(phase, dt), dt, wave); };
    // The input is already through tanh, so the pair sees at most 0.9 in magnitude; envelope and
    // level scale its output, not its input.
    auto filter = [&](double saturated, double e) {
        return pair.tick(static_cast<float>(saturated * 0.9)) * e * level;
    };
    adsrSpans(
        s, out, n, StandardAdsrTimes{},
        [&](double* run, int m) {
            // The level and so the cutoff hold: the oscillator and its tanh
            // first, two samples at a time, then the pair.
            const double e = vel * s->envLevel;
            // The oscillator shares no state with the pair, so running it ahead for the whole span
            // leaves the samples unchanged.
            for (int i = 0; i < m; ++i) run[i] = oscillator();
            tanhBlock(run, m);
            for (int i = 0; i < m; ++i) run[i] = filter(run[i], e);
        },
        [&] {
            const double e = vel * s->envLevel;
            follow(e);
            // The run works on its own copies, so a moved cutoff has no effect until retuned. The
            // high-pass needs no such step, its cutoff being fixed for the block.
            if (!k35->lp.coefficientsValid()) pair.retuneLowpass();
            return filter(tanhOf(oscillator()), e);
        });
    // Until this call the stages in the record still hold the states from the block's start.
    pair.store();
    s->phase2 = phase;
}

}  // namespace ts_engine
