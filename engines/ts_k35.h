#pragma once
// Korg-35 style filter pair of engine 13: a resonant high-pass stage followed
// by a resonant low-pass stage whose resonance backs off as its output grows.
// Both stages are trapezoidal (zero-delay) second-order sections; each keeps
// its coefficients until a setting changes and recomputes them in the next
// `process` call. Plain data, so the pair lives by value inside `ts_synth`.

namespace kelm::ops {

// Cutoff map of both stages: fc = 87 exp((8.7 c - 1.9) / 1.3) Hz for c in 0..1
// (20.2 Hz at 0, 572.8 Hz at 0.5, 16.3 kHz at 1).
double korg35CutoffHz(double normalised);

// High-pass stage: the state-variable high-pass plus twice its band-pass.
class Korg35hpOp_n_hp {
public:
    void prepare(double sampleRate, double cutoff, double resonanceK);
    void setCutoff(double normalised);
    void process(const float* in, float* out, int n);

    double cutoff() const { return cutoff_; }
    double resonance() const { return resonanceK_; }
    bool coefficientsValid() const { return valid_; }
    double damping() const { return k_; }

private:
    void updateCoefficients();

    double sampleRate_;
    double cutoff_;      // normalised 0..1
    double resonanceK_;  // 2.0 from ts_k35_init
    double gainDb_;
    double ic1_, ic2_;   // integrator states
    bool valid_;
    double g_;           // tan of the warped cutoff
    double k_;           // damping
    double gain_;        // 10^(gain/20)
};

// Low-pass stage with an output-level follower that lowers the resonance as
// the output grows, so the stage self-oscillates at a bounded level.
class Korg35Op_n_lp {
public:
    void prepare(double sampleRate, double cutoff, double resonanceK);
    void setCutoff(double normalised);
    void setResonance(double k);
    void process(const float* in, float* out, int n);

    double cutoff() const { return cutoff_; }
    double resonance() const { return resonanceK_; }
    bool coefficientsValid() const { return valid_; }
    double resonanceAmount() const { return a_; }

private:
    void updateCoefficients();

    double sampleRate_;
    double cutoff_;      // normalised 0..1
    double resonanceK_;  // 0.7 .. 10
    double gainDb_;
    double s1_, s2_;     // integrator states
    double lastOut_, level_;  // last output and its level follower m
    double followerCoeff_;    // 2.5 ms
    bool valid_;
    double G_, b_, a_;   // t / (1 + t), 1 / (1 + G), resonance amount 0..1.85
    double gain_;        // 10^(gain/20)
};

}  // namespace kelm::ops

struct ts_k35 {
    kelm::ops::Korg35hpOp_n_hp hp;
    kelm::ops::Korg35Op_n_lp lp;
    double lastHpCutoff, lastLpCutoff, lastLpK;  // -1 after init; non-finite values are remembered
};

void ts_k35_init(ts_k35* k, double sampleRate);
void ts_k35_set(ts_k35* k, double hpCutoff, double lpCutoff, double lpK);
float ts_k35_tick(ts_k35* k, float in);
