#pragma once
// Tube gain stage run from a precomputed transfer curve: plate voltage against
// grid voltage over -30 .. +20 V in 4096 points for one of 18 tube types
// (Koren constants) with an optional cathode resistor, solved on the plate
// load line. Input and output coupling high-passes, grid-current bias shift,
// and a 30 ms sin^2/cos^2 crossfade from the previous curve on a change.
//
// A change of "tube" or "rk" before the first block builds its curve at once.
// Once audio runs, a change is only recorded; `process` builds the new curve
// into a spare table a slice at a time (kEntriesPerSample per sample
// processed, so a 64-sample call does 256 entries) while the current curve
// plays, then starts the crossfade. A newer change restarts the build. So a
// parameter ramp, which the runtime applies every 64 samples, never costs a
// whole build on the audio thread.

#include <array>
#include <memory>
#include <vector>

#include "ops/common/lookup_table.h"
#include "ops/saturation/circuit_solver.h"
#include "ops/saturation/shapers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class TriodeStageV2Op_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"tube", tshost::WholeNumbers{0, 17}}}};

    struct TubeEntry {
        const char* name;
        sat::KorenTube<double> koren;
        double supplyV;      // Vb
        double loadOhms;     // RL
        double gridBiasV;    // fixed grid bias without a cathode resistor
        double inputGain;
        double outputScale;
        int polarity;
    };
    static constexpr int kTubeCount = 18;
    static const TubeEntry& tubeAt(int index);

    static constexpr std::size_t kTableSize = 4096;
    static constexpr double kGridLoV = -30.0, kGridHiV = 20.0;
    using Table = dsp::UniformTable<kTableSize>;
    static constexpr int kEntriesPerSample = 4;
    static constexpr double kFadeMs = 30.0;
    static constexpr double kMaxRkOhms = 5000.0;

    explicit TriodeStageV2Op_Rt(double sampleRate);

    void setParam(const char* name, double value);
    void reset();
    void process(const float* in, float* out, int n);

    // Fills entries [begin, end) of `table` with the plate voltage of `tube`
    // with cathode resistor rkOhms (already on its 100 ohm grid).
    static void buildSlice(Table& table, const TubeEntry& tube, double rkOhms, std::size_t begin, std::size_t end);
    // The original bisection for one grid voltage (50 steps in current with a
    // cathode resistor, 30 in plate voltage without): the solver's reference.
    static double bisectPlateVoltage(const TubeEntry& tube, double rkOhms, double gridV);

    int currentTube() const { return current_.tube; }
    double currentRk() const { return current_.rkOhms; }
    bool buildPending() const { return buildPending_; }
    int fadeRemaining() const { return fadeCounter_; }
    const Table& currentTable() const { return tables_[current_.table]; }

private:
    // A built curve with its operating point.
    struct Stage {
        int tube = 0;
        double rkOhms = 0.0;
        int table = 0;         // index into tables_
        double biasV = -1.5;   // grid operating point
        double quiescentV = 0.0;
        double cathodeV = 0.0;
    };

    // The whole curve of a tube and cathode resistor, the same at every rate:
    // built once for all instances. An instance keeps every curve it asked for
    // before its first block, so that the other voices of a graph, which ask
    // for the same curves in the same order, find them all.
    const Table& keptCurve(int tube, double rkOhms);
    void settleOperatingPoint(Stage& stage) const;
    void requestCurve(int tube, double rkOhms);
    void startFadeTo(int table, int tube, double rkOhms);
    void advanceBuild(int samples);
    void render(const float* in, float* out, int from, int to);
    static double highpassCoeff(double cornerHz, double sampleRate);

    const double sampleRate_;
    const int fadeLength_;
    // 22 nF coupling into a 1 Mohm grid leak
    const double chargeFactor_;
    const double leakDecay_;
    // parameters
    double drive_ = 1.5;
    double trim_ = 1.0;
    double grid_ = 0.0;
    double inCoeff_ = 0.0, outCoeff_ = 0.0;
    // curves: current, previous (fading out) and a spare the builder fills
    std::array<Table, 3> tables_;
    Stage current_, previous_;
    int spareTable_ = 2;
    bool fading_ = false;
    int fadeCounter_ = 0;
    bool audioStarted_ = false;
    bool buildPending_ = false;
    int buildTube_ = 0;
    double buildRk_ = 0.0;
    std::size_t buildPos_ = 0;
    // state
    double inX1_ = 0.0, inY1_ = 0.0, outX1_ = 0.0, outY1_ = 0.0;
    double gridShift_ = 0.0;
    // the shared curves asked for before the first block
    std::vector<std::shared_ptr<const Table>> keptCurves_;
};

}  // namespace kelm::ops
