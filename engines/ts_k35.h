#pragma once
// Korg-35 style filter pair of engine 13: a resonant high-pass stage followed
// by a resonant low-pass stage whose resonance backs off as its output grows.
// Both stages are trapezoidal (zero-delay) second-order sections; each keeps
// its coefficients until a setting changes and recomputes them in the next
// `process` call (or run). Plain data, so the pair lives by value inside
// `ts_synth`.

#include <algorithm>
#include <cmath>

#include "ops/common/helpers.h"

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

    // The stage over a run of samples with its coefficients (brought up to
    // date first) and states in locals: one `tick` per sample, then `store`.
    class Run {
    public:
        explicit Run(Korg35hpOp_n_hp& op);
        double tick(double x) {
            const double bp = a1_ * ic1_ + ga1_ * (x - ic2_);
            const double lp = ic2_ + g_ * bp;
            ic1_ = 2.0 * bp - ic1_;
            ic2_ = 2.0 * lp - ic2_;
            // The high-pass plus twice the band-pass.
            return dsp::flushDenormal(x - k_ * bp - lp + 2.0 * bp) * gain_;
        }
        // The states back into the stage; a non-finite one restarts at 0.
        void store();

    private:
        Korg35hpOp_n_hp& op_;
        double g_, k_, gain_, a1_, ga1_;
        double ic1_, ic2_;
    };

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

    // The stage over a run of samples, as Korg35hpOp_n_hp::Run. `retune`
    // takes up a cutoff or resonance set on the stage during the run.
    class Run {
    public:
        explicit Run(Korg35Op_n_lp& op);
        void retune();
        double tick(double x) {
            m_ += c_ * (std::fabs(last_) - m_);
            // tanh rounds to 1 from 19.1 on: a loud output skips the call.
            const double u = 114.0 * m_ >= 20.0 ? 1.0 : std::tanh(114.0 * m_);
            // Three times the resonance at low level, falling toward a as the output grows.
            const double q = std::min(2.3323333333333336, a_ * std::min(3.0, 57.0 * (1.0 - u * u) + 1.0));
            const double v = ((1.0 / 3.0 - q) * G_ * b_ * s2_ + G_ * x + s1_) * onePlusG_ /
                             (denomBase_ + (2.3333333333333335 - q) * G_);
            const double o = (G_ * v + s2_) * b_;
            s1_ = 2.0 * v - s1_;
            s2_ = 2.0 * o - s2_;
            last_ = o;
            return o * gain_;
        }
        // The states and the follower back into the stage; a non-finite one restarts at 0.
        void store();

    private:
        Korg35Op_n_lp& op_;
        double G_, b_, a_, c_, gain_, onePlusG_, denomBase_;
        double s1_, s2_, last_, m_;
    };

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

// Both stages over a run of samples (see the stages' Run): `tick` takes the
// pair's input and gives its output, each rounded to a float as between the
// stages of ts_k35_tick.
class ts_k35_run {
public:
    explicit ts_k35_run(ts_k35* k) : hp_(k->hp), lp_(k->lp) {}
    float tick(float in) { return static_cast<float>(lp_.tick(static_cast<float>(hp_.tick(in)))); }
    void retuneLowpass() { lp_.retune(); }
    void store() {
        hp_.store();
        lp_.store();
    }

private:
    kelm::ops::Korg35hpOp_n_hp::Run hp_;
    kelm::ops::Korg35Op_n_lp::Run lp_;
};
