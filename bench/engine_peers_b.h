#pragma once
// Hand-loop peers of the wavetable engines 18 and 22: a voice written directly
// for the job, with the same work as the engine (the bank's bicubic reads, a
// sine LFO, the envelope, the cutoff smoothed toward its envelope target and
// the tanh-input zero-delay four-pole ladder). Like the Faust peers, they
// derive the ladder's coefficient (an exp2 and a tan) every sample.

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

// Cutoff smoothed toward base x 2^(depth x env), the ladder's tan of it.
struct SmoothedLadder {
    double rate, base, depth, smoothFactor, cutoff, state[4] = {};
    SmoothedLadder(double sampleRate, double baseHz, double depthOct, double tauSec)
        : rate(sampleRate), base(baseHz), depth(depthOct), smoothFactor(std::exp(-1.0 / (tauSec * sampleRate))),
          cutoff(baseHz) {}
    double run(double x, double env, double k) {
        const double target = std::max(30.0, std::min(0.45 * rate, base * std::exp2(depth * env)));
        cutoff = target + (cutoff - target) * smoothFactor;
        return ts_engine::ladder4(state, x, std::tan(kelm::dsp::kPi * cutoff / rate), k, 0.9);
    }
};

// Engine 18's peer: two detuned oscillators reading the bank at frame
// positions a sine LFO sweeps in opposite directions. `Voice` is the
// benchmark's peer interface (a virtual render of n samples).
template <class Voice>
class WavetablePeer : public Voice {
public:
    WavetablePeer(double hz, double rate)
        : inc_{hz / rate, hz * std::exp2(7.0 / 1200.0) / rate},
          lfoInc_(0.02 * std::pow(100.0, 0.39) / rate), mip_{ts_engine::wt_mip_for(rate, hz),
                                                          ts_engine::wt_mip_for(rate, hz * std::exp2(7.0 / 1200.0))},
          ladder_(rate, 2400.0, 3.0 * 0.25, 0.006) {}
    void render(float* out, int n) override {
        const auto& bank = ts_engine::wavetableBank();
        for (int i = 0; i < n; ++i) {
            const double env = envelope_.tick();
            const double l = std::sin(kelm::dsp::kTwoPi * ts_engine::advancePhase(lfo_, lfoInc_));
            const double a = bankRead(bank, mip_[0], 31.0 * 0.35 + 8.0 * 0.25 * l, ts_engine::advancePhase(phase_[0], inc_[0]));
            const double b = bankRead(bank, mip_[1], 31.0 * 0.35 - 8.0 * 0.25 * l, ts_engine::advancePhase(phase_[1], inc_[1]));
            const double k = 3.2 * 0.18;
            out[i] = static_cast<float>(ladder_.run((a + b) / 2.0 * 1.4, env, k) * (0.45 * k + 1.0) * env * 0.85 * 0.7);
        }
    }

private:
    double inc_[2], lfoInc_, lfo_ = 0.0, phase_[2] = {0.0, 0.3};
    int mip_[2];
    HeldEnvelope envelope_;
    SmoothedLadder ladder_;
};

// Engine 22's peer without a sample zone: one oscillator reading the bank at a
// frame position a sine LFO sweeps, weighted by the balance's sine.
template <class Voice>
class MorphPeer : public Voice {
public:
    MorphPeer(double hz, double rate)
        : inc_(hz / rate), lfoInc_(0.12 / rate), mip_(ts_engine::wt_mip_for(rate, hz)),
          ladder_(rate, 2600.0, 3.0 * 0.25, 0.006) {}
    void render(float* out, int n) override {
        const auto& bank = ts_engine::wavetableBank();
        const double balance = std::sin(0.5 * kelm::dsp::kPi / 2.0);
        for (int i = 0; i < n; ++i) {
            const double env = envelope_.tick();
            const double l = std::sin(kelm::dsp::kTwoPi * ts_engine::advancePhase(lfo_, lfoInc_));
            const double w = bankRead(bank, mip_, 31.0 * 0.3 + 6.0 * 0.2 * l, ts_engine::advancePhase(phase_, inc_));
            const double k = 3.2 * 0.12;
            out[i] = static_cast<float>(ladder_.run(balance * w * 1.32, env, k) * (0.45 * k + 1.0) * env * 0.85 * 0.7);
        }
    }

private:
    double inc_, lfoInc_, lfo_ = 0.0, phase_ = 0.0;
    int mip_;
    HeldEnvelope envelope_;
    SmoothedLadder ladder_;
};

}  // namespace enginepeers
