#pragma once
// Two-transistor PNP fuzz solved per sample as a five-node network: Ebers-Moll
// transistors with the Early effect, trapezoidal companions for the 2.2 uF
// input and 20 uF emitter capacitors, Newton iteration with each junction's
// step limited as circuit simulators limit it (voltages held to -9.3 .. 0.5 V,
// stop below 1 uV with no junction limited, at most 32 iterations; past them
// the last iterate stands). Then a 5 ms DC blocker and an equal-power mix.
// Both channels are always computed, so their state advances whether or not
// an output is connected; they are solved together as the two lanes of one
// vector, each lane iterating and stopping exactly as its channel's own solve
// would.

#include <array>
#include <limits>

#include "ops/common/helpers.h"
#include "ops/saturation/circuit_solver.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class FuzzFaceOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr int kMaxIterations = 32;

    explicit FuzzFaceOp_Rt(double sampleRate);

    void setParam(const char* name, double value);
    void reset();
    void process(const float* inL, const float* inR, float* outL, float* outR, int n);

    // Newton iterations per solve, and the solves that met the stop test.
    const sat::SolverStats& iterationStats() const { return iterationStats_; }
    uint64_t convergedSolves() const { return convergedSolves_; }

    struct Chan {
        std::array<double, 5> v{-0.1, -0.7, -4.5, -0.5, -0.25};  // V1 .. V5, volts
        double inputHistory = 0.0;      // J1
        double capacitorHistory = 0.0;  // J2
        double highpass = 0.0, highpassPrevIn = 0.0;
    };

private:
    using Pair = sat::DoublePair;  // lane 0 the left channel, lane 1 the right
    using PairMask = sat::DoublePairMask;
    static Pair broadcast(double x) { return Pair{x, x}; }
    // std::clamp(x, lo, hi) lane by lane (NaN passes).
    static Pair clamped(Pair x, double lo, double hi);
    // exp of each x clamped to +-40, both lanes at once: 2^(x log2 e) by
    // dsp::exp2Estrin, within 1.1e-13 of exp, relative (its own 1e-13 and the
    // rounding of x log2 e, |x log2 e| < 58).
    static std::array<Pair, 4> limitedExps(const std::array<Pair, 4>& x);
    // A junction voltage u limited against `previous`, the one its device was
    // last evaluated at (limitedStep), in the lanes still solving; marks in
    // `limited` the lanes where the limit acted.
    static Pair limitedJunction(Pair u, Pair previous, double critical, PairMask solving, PairMask& limited);
    struct PairState {
        std::array<Pair, 5> v;
        Pair inputHistory, capacitorHistory;
    };
    // One sample of both channels' circuits; returns V3 per lane.
    Pair solveSamples(PairState& s, Pair vin, double fuzz);

    const double smoothCoeff_;  // 32 ms
    const double g1_;           // 2 C1 fs, input capacitor
    const double g2_;           // 2 C2 fs, emitter capacitor
    const double highpassCoeff_;
    double fuzzTarget_ = 0.7, volumeTarget_ = 0.7, mixTarget_ = 1.0, outputTarget_ = 0.0;
    double fuzz_ = 0.7, volume_ = 0.7, mix_ = 1.0, output_ = 0.0;
    // Curves of the smoothed output and mix, kept with the value they belong
    // to (NaN: none yet).
    struct {
        double value, gain;
    } gainFor_{std::numeric_limits<double>::quiet_NaN(), 1.0};
    double mixFor_ = std::numeric_limits<double>::quiet_NaN();
    dsp::MixGains mixGains_{1.0, 0.0};
    std::array<Chan, 2> channels_{};
    sat::SolverStats iterationStats_;
    uint64_t convergedSolves_ = 0;
};

}  // namespace kelm::ops
