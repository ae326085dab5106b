#pragma once
// What the engine peers share: the law by which a peer's filter cutoff follows
// its envelope once per span, and the hand-loop peers of the wavetable engines
// 18 and 22, voices written directly for the job with the same work as the
// engine (the bank's bicubic reads, a sine LFO, the envelope and the
// tanh-input zero-delay four-pole ladder).
//
// The engines remember their filter coefficients and recompute them only when
// the (smoothed) cutoff moves; a voice written for speed does the same by
// setting its cutoff once per span. So every peer whose cutoff follows its
// envelope takes the envelope level at the end of a span, moves the cutoff to
// where the law puts it (smoothed across the span where the engine smooths)
// and derives its coefficients from it once for the next span. What remains
// different from the engine: the cutoff moves per span, not per sample.

#include <algorithm>
#include <cmath>

#include "engines/ts_synth_shared.h"
#include "engines/wavetable_bank.h"
#include "ops/common/helpers.h"

namespace enginepeers {

// A read of the bank as the engines read it: four frames around `frame`, four
// samples around `phase` in each, Catmull-Rom within and across the frames.
inline double bankRead(const ts_engine::WavetableBank& bank, int mip, double frame, double phase) {
    using kelm::dsp::catmullRom;
    using ts_engine::kWtFrameLen;
    using ts_engine::kWtFrames;
    const double p = std::clamp(frame, 0.0, double(kWtFrames - 1));
    const int n = static_cast<int>(p);
    const int frames[4] = {std::max(n - 1, 0), n, std::min(n + 1, kWtFrames - 1), std::min(n + 2, kWtFrames - 1)};
    const double position = phase * kWtFrameLen;
    const int e = static_cast<int>(position);
    const double fs = position - e;
    constexpr int kMask = kWtFrameLen - 1;
    double column[4];
    for (int f = 0; f < 4; ++f) {
        const float* row = bank.samples[mip][frames[f]];
        column[f] = catmullRom(row[(e - 1) & kMask], row[e & kMask], row[(e + 1) & kMask], row[(e + 2) & kMask], fs);
    }
    return std::clamp(catmullRom(column[0], column[1], column[2], column[3], p - n), -1.0, 1.0);
}

// The held voice's envelope: sustain reached, the decay's running multiply
// still applied each sample.
struct HeldEnvelope {
    double level = 1.0, sustain = 1.0, factor = 0.999;
    double tick() { return level = (level - sustain) * factor + sustain; }
};

// The cutoff a peer's envelope sets, as the engine derives it: in Hz, base x
// 2^(depth x env) held to lo .. hi, or (linear) base + depth x env held to
// lo .. hi on a 0..1 scale; smoothed toward that target with a time constant
// of tauSec where the engine smooths it (0: not smoothed).
struct CutoffLaw {
    double base, depth, lo, hi, tauSec = 0.0;
    bool linear = false;

    double target(double env) const {
        return std::clamp(linear ? base + depth * env : base * std::exp2(depth * env), lo, hi);
    }
};

// The value of a law once per span of n samples, starting from its target at
// envelope 0 (where a note starts).
class SpanCutoff {
public:
    SpanCutoff(const CutoffLaw& law, double sampleRate, int n)
        : law_(law), spanFactor_(law.tauSec > 0.0 ? std::exp(-n / (law.tauSec * sampleRate)) : 0.0),
          value_(law.target(0.0)) {}
    // The cutoff for the next span, given the envelope level the last one ended at.
    double follow(double env) {
        const double target = law_.target(env);
        return value_ = target + (value_ - target) * spanFactor_;
    }
    double value() const { return value_; }

private:
    CutoffLaw law_;
    double spanFactor_, value_;
};

// The zero-delay four-pole ladder behind a tanh input (resonance 0 <= k < 4,
// input gain 0.9), its cutoff following the envelope once per span: the
// tangent and the ladder's factors (the engines' own LadderFactors) are
// derived once per span.
class SpanLadder {
public:
    SpanLadder(double sampleRate, double baseHz, double depthOct, double tauSec, double k, int span)
        : rate_(sampleRate), k_(k), cutoff_({baseHz, depthOct, 30.0, 0.45 * sampleRate, tauSec}, sampleRate, span),
          factors_(derive(cutoff_.value())) {}
    void follow(double env) { factors_ = derive(cutoff_.follow(env)); }
    double run(double x) { return factors_.runInput(state_, 0.9 * std::tanh(x)); }

private:
    ts_engine::LadderFactors derive(double hz) const {
        return {std::tan(kelm::dsp::kPi * hz / rate_), k_};
    }

    double rate_, k_;
    SpanCutoff cutoff_;
    ts_engine::LadderFactors factors_;
    double state_[4] = {};
};

// Engine 18's peer: two detuned oscillators reading the bank at frame
// positions a sine LFO sweeps in opposite directions. `Voice` is the
// benchmark's peer interface (a virtual render of n samples, n = span).
// Differences from the engine: the cutoff follows the envelope per span; the
// envelope runs its decay step every sample where the engine's held sustain
// runs a gate timer.
template <class Voice>
class WavetablePeer : public Voice {
public:
    WavetablePeer(double hz, double rate, int span)
        : inc_{hz / rate, hz * std::exp2(7.0 / 1200.0) / rate},
          lfoInc_(0.02 * std::pow(100.0, 0.39) / rate), mip_{ts_engine::wt_mip_for(rate, hz),
                                                          ts_engine::wt_mip_for(rate, hz * std::exp2(7.0 / 1200.0))},
          ladder_(rate, 2400.0, 3.0 * 0.25, 0.006, kResonance, span) {}
    void render(float* out, int n) override {
        const auto& bank = ts_engine::wavetableBank();
        ladder_.follow(envelope_.level);
        for (int i = 0; i < n; ++i) {
            const double env = envelope_.tick();
            const double l = std::sin(kelm::dsp::kTwoPi * ts_engine::advancePhase(lfo_, lfoInc_));
            const double a = bankRead(bank, mip_[0], 31.0 * 0.35 + 8.0 * 0.25 * l, ts_engine::advancePhase(phase_[0], inc_[0]));
            const double b = bankRead(bank, mip_[1], 31.0 * 0.35 - 8.0 * 0.25 * l, ts_engine::advancePhase(phase_[1], inc_[1]));
            out[i] = static_cast<float>(ladder_.run((a + b) / 2.0 * 1.4) * (0.45 * kResonance + 1.0) * env * 0.85 * 0.7);
        }
    }

private:
    static constexpr double kResonance = 3.2 * 0.18;
    double inc_[2], lfoInc_, lfo_ = 0.0, phase_[2] = {0.0, 0.3};
    int mip_[2];
    HeldEnvelope envelope_;
    SpanLadder ladder_;
};

// Engine 22's peer without a sample zone: one oscillator reading the bank at a
// frame position a sine LFO sweeps, weighted by the balance's sine.
// Differences from the engine: as engine 18's peer; the empty sample layer is
// not tested per sample.
template <class Voice>
class MorphPeer : public Voice {
public:
    MorphPeer(double hz, double rate, int span)
        : inc_(hz / rate), lfoInc_(0.12 / rate), mip_(ts_engine::wt_mip_for(rate, hz)),
          ladder_(rate, 2600.0, 3.0 * 0.25, 0.006, kResonance, span) {}
    void render(float* out, int n) override {
        const auto& bank = ts_engine::wavetableBank();
        ladder_.follow(envelope_.level);
        const double balance = std::sin(0.5 * kelm::dsp::kPi / 2.0);
        for (int i = 0; i < n; ++i) {
            const double env = envelope_.tick();
            const double l = std::sin(kelm::dsp::kTwoPi * ts_engine::advancePhase(lfo_, lfoInc_));
            const double w = bankRead(bank, mip_, 31.0 * 0.3 + 6.0 * 0.2 * l, ts_engine::advancePhase(phase_, inc_));
            out[i] = static_cast<float>(ladder_.run(balance * w * 1.32) * (0.45 * kResonance + 1.0) * env * 0.85 * 0.7);
        }
    }

private:
    static constexpr double kResonance = 3.2 * 0.12;
    double inc_, lfoInc_, lfo_ = 0.0, phase_ = 0.0;
    int mip_;
    HeldEnvelope envelope_;
    SpanLadder ladder_;
};

}  // namespace enginepeers
