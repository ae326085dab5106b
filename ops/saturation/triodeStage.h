#pragma once
// Single triode gain stage on Koren's plate current (12AX7 constants) with a
// resistive plate load and grid-current bias shift. The load line
// I = Ip(max(1, plateV - I R), Vg) is solved to convergence each sample by
// the bracketed Newton solver, warm-started from the previous sample's
// current: I - Ip(...) rises with I, so exactly one root lies between 0 and
// max(plateV / R, Ip(1, Vg)). (A damped fixed-point iteration diverges into a
// limit cycle for many in-range loads.) The output is the plate voltage swing
// around the operating point, inverted, or the plate current swing without a
// load (Rp 0, not inverted).

#include "ops/saturation/circuit_solver.h"
#include "ops/saturation/shapers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class TriodeStageOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr sat::KorenTube<double> kTube{100.0, 1.4, 1060.0, 600.0, 300.0};
    // Newton converges quadratically; the cap only bounds a pathological solve.
    static constexpr double kCurrentTolerance = 1e-14;  // amperes
    static constexpr int kMaxIterations = 60;

    explicit TriodeStageOp_Rt(double sampleRate);

    void setParam(const char* name, double value);
    void reset();
    void process(const float* in, float* out, int n);

    // Plate current on the load line for grid voltage vg, from `guess`.
    sat::RootResult solveLoadLine(double vg, double guess) const;
    // I - Ip(max(1, plateV - I R), vg): zero on the load line.
    double loadLineResidual(double current, double vg) const;

    double quiescentCurrent() const { return iq_; }
    double quiescentPlateVoltage() const { return vq_; }
    double gridBiasShift() const { return gridShift_; }
    const sat::SolverStats& solverStats() const { return stats_; }

private:
    void recompute();

    // coefficients fixed at creation: 22 nF coupling into a 1 Mohm grid leak
    const double chargeFactor_;
    const double leakDecay_;
    // parameters
    double drive_ = 1.5;
    double bias_ = 1.5;
    double plateV_ = 250.0;
    double loadOhms_ = 100000.0;
    double grid_ = 0.0;
    double trim_ = 1.0;
    // operating point
    double iq_ = 0.0, vq_ = 0.0, outputScale_ = 0.0;
    // state
    double prevCurrent_ = 0.0;
    double gridShift_ = 0.0;
    sat::SolverStats stats_;
};

}  // namespace kelm::ops
