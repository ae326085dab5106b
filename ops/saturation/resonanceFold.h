#pragma once
// Resonant two-pole low-pass whose output is fed back through a sine folder
// into its own input, solved without a unit delay: each sample Newton's method
// (at most four updates, warm-started from the previous sample) finds the loop
// value y with y = lp(fold(feedback y + x)). A 10 Hz DC blocker follows, then
// an equal-power dry/wet mix and a trim.

#include <cmath>

#include "ops/saturation/circuit_solver.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class ResonanceFoldOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kMaxNewtonUpdates = 4;
    static constexpr double kLoopTolerance = 1e-9;

    explicit ResonanceFoldOp_Rt(double sampleRate);

    void setParam(const char* name, double value);
    void reset();
    void process(const float* in, float* out, int n);

    // Cutoff in Hz for the current "normFreq" (exponential, about 1.86 Hz .. 4072 Hz).
    double cutoffHz() const;
    double resonance() const { return r_; }
    double damping() const { return 2.3333333333333335 - r_; }
    const sat::SolverStats& solverStats() const { return stats_; }

private:
    void design();

    const double sampleRate_;
    // parameters
    double foldDrive_ = 1.5;
    double normFreq_ = 0.5;
    double q_ = 4.0;
    double feedback_ = 0.4;
    double mix_ = 1.0;
    double trimDb_ = 0.0;
    // coefficients, redesigned at block start when marked
    bool designed_ = false;
    double a_ = 0.0, inv1pa_ = 0.0, r_ = 0.0, d_ = 0.0;
    // state
    double s1_ = 0.0, s2_ = 0.0, y_ = 0.0, lpPrev_ = 0.0, dcOut_ = 0.0;
    sat::SolverStats stats_;
};

}  // namespace kelm::ops
