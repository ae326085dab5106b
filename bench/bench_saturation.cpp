// Cost of the saturation ops: ns per sample in 128-sample blocks at 48 kHz,
// called through their registry entries, beside a hand-written loop of the
// same arithmetic (the limit) and Faust's antiderivative clippers. Also the
// tube-table stage's table build and its worst 64-sample call while "tube"
// sweeps, and the load-line triode beside the fixed 4-step damped iteration.
// Then the console, transistor, fuzz, overdrive, tape, cabinet and drum-bus
// ops (stereo ops count a frame of two channels as one item), the tape
// solver's ops beside its arithmetic written out with both channels in lanes
// (the limit; the program prints their ratios), the solver alone on one
// channel, and the tape-hysteresis reset once its warm-up is cached.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include "op_bench.h"  // first: the Faust driver needs Google Benchmark declared

#include "faust/sat_cubicnl.h"
#include "faust/sat_hardclip.h"
#include "faust/sat_tanh.h"
#include "faust_peer.h"
#include "ops/common/double_pair.h"
#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/common/log2_exp2.h"
#include "ops/saturation/circuit_solver.h"
#include "ops/saturation/shapers.h"
#include "ops/saturation/tape_curve.h"
#include "ops/saturation/langevin.h"
#include "ops/saturation/tape_hysteresis.h"
#include "ops/saturation/triodeStageV2.h"
#include "peer_ratios.h"
#include "runtime/op_interface.h"

namespace {

using tsbench::kBlock;
using tsbench::OpSetup;

// Google Benchmark names a captured row by function, slash and capture, such as
// "SaturationOp/tapeMachine_hysteresis". kTapeRatios near the end of the file names its rows by
// those strings, so renaming this function or a capture means changing the table too.
void SaturationOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }
void SaturationOpPair(benchmark::State& state, OpSetup setup) { tsbench::runOpPair(state, setup); }

// A hand-written loop over one noise block: `body(x)` returns the output sample.
template <class Body>
void runHandLoop(benchmark::State& state, Body body, float amplitude = 1.0f) {
    // The noise is made once, before timing starts, so every iteration replays the same block and
    // its generation is not part of the measured cost.
    auto in = tsbench::benchNoise(kBlock, amplitude);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        // Body is a template parameter, so the lambda can be inlined here instead of costing a
        // call per sample. Callers with state capture it by reference, and it carries on from
        // sample to sample and from one block into the next.
        for (int i = 0; i < kBlock; ++i) out[static_cast<std::size_t>(i)] = body(in[static_cast<std::size_t>(i)]);
        // The output is not read anywhere else. Handing its address out and then clobbering memory
        // makes the stores count as used; without the two calls the compiler could drop the loop.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// ---- memoryless curves, op then its hand loop

BENCHMARK_CAPTURE(SaturationOp, saturate, OpSetup{"saturate", {{"drive", 2}}});
void BM_saturate_HandLoop(benchmark::State& state) {
    const double c = kelm::dsp::onePoleCoeff(0.02, 48000.0);
    // Both smoothed values start at their targets, so each update adds (2.0 - 2.0) * c = 0 and the
    // gain stays at 2. The updates stay in the loop for the arithmetic they cost.
    double drive = 2.0, trim = 1.0;
    runHandLoop(state, [&](float x) {
        drive += (2.0 - drive) * c;
        trim += (1.0 - trim) * c;
        // The clamp holds the shaper's argument within -3 .. 3. With a drive of 2 an input of 1
        // arrives as 2 and passes unchanged; only inputs beyond 1.5 in size are held.
        return static_cast<float>(trim * kelm::sat::rationalTanh(std::clamp(x * drive, -3.0, 3.0)));
    });
}
BENCHMARK(BM_saturate_HandLoop);

BENCHMARK_CAPTURE(SaturationOp, hardClip, OpSetup{"hardClip", {{"drive", 4}}});
BENCHMARK_CAPTURE(SaturationOp, hardClip_adaa, OpSetup{"hardClip", {{"drive", 4}, {"adaa", 1}}});
void BM_hardClip_adaa_HandLoop(benchmark::State& state) {
    // The previous driven sample and the antiderivative at that sample. They belong together: both
    // are replaced after the output is computed, because the quotient below needs the old pair and
    // the new one at once.
    double vp = 0.0, fp = 0.0;
    runHandLoop(state, [&](float x) {
        double v = x * 4.0, f = kelm::sat::hardClipAntiderivative(v, 1.0);
        // The output is the clip curve's mean between the two samples. Going from 0 to 2, the area
        // under the curve is 0.5 + 1 = 1.5, so the result is 0.75 where plain clipping gives 1.
        // When the samples are closer than 1e-6 the quotient would be 0/0 or mostly rounding
        // error, so the average of the two clipped values stands in for it.
        double y = std::fabs(v - vp) < 1e-6 ? 0.5 * (std::clamp(v, -1.0, 1.0) + std::clamp(vp, -1.0, 1.0)) : (f - fp) / (v - vp);
        vp = v;
        fp = f;
        return static_cast<float>(y);
    });
}
BENCHMARK(BM_hardClip_adaa_HandLoop);
void BM_hardClip_adaa_FaustPeer(benchmark::State& state) { runFaustPeer<Faust_sat_hardclip>(state, {{"drive", 4.0f}}); }
BENCHMARK(BM_hardClip_adaa_FaustPeer);

BENCHMARK_CAPTURE(SaturationOp, aliasShield, OpSetup{"aliasShield", {{"drive", 12}}});
void BM_aliasShield_FaustPeer(benchmark::State& state) { runFaustPeer<Faust_sat_tanh>(state, {{"drive", 12.0f}}); }
BENCHMARK(BM_aliasShield_FaustPeer);

BENCHMARK_CAPTURE(SaturationOp, chow, OpSetup{"chow", {{"mix", 1}}});
void BM_chow_FaustPeer(benchmark::State& state) { runFaustPeer<Faust_sat_cubicnl>(state, {{"drive", 0.3f}}); }
BENCHMARK(BM_chow_FaustPeer);

BENCHMARK_CAPTURE(SaturationOp, chebyshevWS, OpSetup{"chebyshevWS", {{"g2", 0.5}, {"g3", 0.3}}});
BENCHMARK_CAPTURE(SaturationOp, diodeClipper, OpSetup{"diodeClipper", {{"drive", 3}}});
BENCHMARK_CAPTURE(SaturationOp, crossoverDistortion, OpSetup{"crossoverDistortion", {}});
BENCHMARK_CAPTURE(SaturationOp, chamberlinZeroCross, OpSetup{"chamberlinZeroCross", {}});
BENCHMARK_CAPTURE(SaturationOp, wavefolder, OpSetup{"wavefolder", {{"drive", 3}}});
BENCHMARK_CAPTURE(SaturationOp, saturatingWavefolder, OpSetup{"saturatingWavefolder", {}});
BENCHMARK_CAPTURE(SaturationOp, timeFold, OpSetup{"timeFold", {}});
BENCHMARK_CAPTURE(SaturationOp, resonanceFold, OpSetup{"resonanceFold", {}});
BENCHMARK_CAPTURE(SaturationOp, bitcrush, OpSetup{"bitcrush", {{"bits", 8}}});
void BM_bitcrush_HandLoop(benchmark::State& state) {
    // Eight bits give a step of 1/128: 0.3 becomes 38.4, rounds to 38 and returns as 0.296875.
    // Scaling back by a power of two adds no rounding of its own.
    runHandLoop(state, [](float x) { return static_cast<float>(std::round(x * 128.0) * (1.0 / 128.0)); });
}
BENCHMARK(BM_bitcrush_HandLoop);
BENCHMARK_CAPTURE(SaturationOp, aliasingDecimator, OpSetup{"aliasingDecimator", {}});
BENCHMARK_CAPTURE(SaturationOp, companding8bit, OpSetup{"companding8bit", {}});
BENCHMARK_CAPTURE(SaturationOp, fpDacRipple, OpSetup{"fpDacRipple", {}});
BENCHMARK_CAPTURE(SaturationOp, samplerCharacter, OpSetup{"samplerCharacter", {{"filter", 1}}});
BENCHMARK_CAPTURE(SaturationOp, samplerNonlinearity, OpSetup{"samplerNonlinearity", {}});

// ---- tube stages

BENCHMARK_CAPTURE(SaturationOp, triodeStage, OpSetup{"triodeStage", {}});
// The fixed 4-step damped iteration per sample, warm-started: the ceiling's reference.
void BM_triodeStage_FixedIterationHandLoop(benchmark::State& state) {
    const kelm::sat::KorenTube<double> t{100.0, 1.4, 1060.0, 600.0, 300.0};
    // The current lives outside the lambda, so each sample's iteration starts from the previous
    // sample's answer. It begins at the same 0.00063 that the output line subtracts as its rest
    // value.
    double current = 0.00063;
    runHandLoop(state, [&](float x) {
        double vg = x * 1.5 - 1.5;
        // Each step averages the old current with the tube curve's value at the plate voltage
        // which that current leaves: 0.00063 drops 63 from 250, leaving 187. More current lowers
        // the plate, which lowers the current again, so taking the full step could swing back and
        // forth. The floor of 1.0 keeps the plate positive once the current passes 0.00249. There
        // is no convergence test, so each sample makes four curve evaluations whatever the input.
        for (int k = 0; k < 4; ++k)
            current = 0.5 * current + 0.5 * kelm::sat::korenPlateCurrent(t, std::max(1.0, 250.0 - current * 1e5), vg);
        // The stage inverts: a current above the rest value gives a negative output. At 0.00083
        // the result is -0.0002 * 1e5 * 0.02 = -0.4.
        return static_cast<float>((0.00063 - current) * 1e5 * 0.02);
    });
}
BENCHMARK(BM_triodeStage_FixedIterationHandLoop);
BENCHMARK_CAPTURE(SaturationOp, tubeSim, OpSetup{"tubeSim", {}});
void BM_tubeSim_HandLoop(benchmark::State& state) {
    const kelm::sat::KorenTube<float> t{100.0f, 1.4f, 1060.0f, 600.0f, 300.0f};
    // The current at zero input, where x * 1.5 - 1.5 is -1.5. Subtracting it makes silence come
    // out as zero. The plate stays at 250 here whatever the current, so one curve evaluation per
    // sample is enough and nothing has to be iterated.
    const float iq = kelm::sat::korenPlateCurrent(t, 250.0f, -1.5f);
    runHandLoop(state, [&](float x) { return (kelm::sat::korenPlateCurrent(t, 250.0f, x * 1.5f - 1.5f) - iq) * 192.7f; });
}
BENCHMARK(BM_tubeSim_HandLoop);
BENCHMARK_CAPTURE(SaturationOp, pushPullPower, OpSetup{"pushPullPower", {}});
BENCHMARK_CAPTURE(SaturationOp, triodeStageV2, OpSetup{"triodeStageV2", {}});
BENCHMARK_CAPTURE(SaturationOp, triodeStageV2_fadeAndCoupling,
                  OpSetup{"triodeStageV2", {{"cIn", 20}, {"cOut", 10}, {"grid", 0.5}}});

// One whole 4096-point table: the solver build and the bisection it replaces.
void BM_triodeStageV2_TableBuild(benchmark::State& state) {
    using Op = kelm::ops::TriodeStageV2Op_Rt;
    Op::Table table;
    // The grid range is set once, ahead of the timed loop, and must be in place before the table
    // is filled. Only the filling is timed.
    table.setRange(Op::kGridLoV, Op::kGridHiV);
    const double rk = static_cast<double>(state.range(1));
    for (auto _ : state) {
        // The slice runs from 0 to table.size(), so a single call builds the whole table and one
        // iteration is one complete build.
        Op::buildSlice(table, Op::tubeAt(static_cast<int>(state.range(0))), rk, 0, table.size());
        benchmark::DoNotOptimize(table[2048]);
    }
}
// Each pair is the tube index given to Op::tubeAt and the rk given to the solver, in that order.
BENCHMARK(BM_triodeStageV2_TableBuild)->Args({0, 0})->Args({0, 1500})->Args({9, 0})->Args({15, 2700})->Unit(benchmark::kMicrosecond);
void BM_triodeStageV2_TableBuildByBisection(benchmark::State& state) {
    using Op = kelm::ops::TriodeStageV2Op_Rt;
    Op::Table table;
    table.setRange(Op::kGridLoV, Op::kGridHiV);
    const double rk = static_cast<double>(state.range(1));
    for (auto _ : state) {
        const auto& tube = Op::tubeAt(static_cast<int>(state.range(0)));
        // The callback solves one grid voltage by a bisection of its own and takes nothing over
        // from neighbouring entries.
        table.fill([&](double vg) { return Op::bisectPlateVoltage(tube, rk, vg); });
        benchmark::DoNotOptimize(table[2048]);
    }
}
// Tube 0 at rk 0 and 1500 also appears among the rows of the solver build, so these two rows can
// be compared with it directly.
BENCHMARK(BM_triodeStageV2_TableBuildByBisection)->Args({0, 0})->Args({0, 1500})->Unit(benchmark::kMicrosecond);

// 64-sample calls while "tube" sweeps 0 -> 17 -> 0 (a new value every call, as
// a runtime ramp writes it): the worst call is what the audio thread feels.
void BM_triodeStageV2_SweepWorstCall(benchmark::State& state) {
    kelm::ops::TriodeStageV2Op_Rt op(48000.0);
    op.reset();
    auto in = tsbench::benchNoise(64, 0.5f);
    std::vector<float> out(64);
    // One untimed call after the reset, so that work done only on a first call does not show up as
    // the worst call.
    op.process(in.data(), out.data(), 64);
    int step = 0;
    double worstUs = 0.0;
    for (auto _ : state) {
        // A triangle with a period of 34 calls: steps 0 to 16 give 0 to 16, step 17 gives 34 - 17
        // = 17, step 33 gives 1 and step 34 is 0 again. Neighbouring calls therefore differ by
        // exactly one, at the turning points too.
        int tube = step % 34 < 17 ? step % 34 : 34 - step % 34;
        ++step;
        auto t0 = std::chrono::steady_clock::now();
        op.setParam("tube", tube);
        op.process(in.data(), out.data(), 64);
        // The span covers the parameter write as well as the processing, since a change may cost
        // time in either. This is a maximum over all iterations, so one interruption by the
        // scheduler is enough to raise it; compare several runs before reading a rise as a slower
        // op.
        worstUs = std::max(worstUs, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["worst_us"] = worstUs;
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_triodeStageV2_SweepWorstCall);

// ---- support circuits, transformers, variation sources

BENCHMARK_CAPTURE(SaturationOp, cathodeBiasShift, OpSetup{"cathodeBiasShift", {}});
BENCHMARK_CAPTURE(SaturationOp, phaseInverter, OpSetup{"phaseInverter", {}});
BENCHMARK_CAPTURE(SaturationOp, psuRectifierSag, OpSetup{"psuRectifierSag", {}});
BENCHMARK_CAPTURE(SaturationOp, tubeRectifierSag, OpSetup{"tubeRectifierSag", {}});
BENCHMARK_CAPTURE(SaturationOp, transformerSim, OpSetup{"transformerSim", {{"bias", 0.3}}});
void BM_transformerSim_HandLoop(benchmark::State& state) {
    // The curve's value at the bias alone. Subtracting it makes zero input give zero output
    // although the curve is used off centre. The Langevin function coth x - 1/x has a slope of 1/3
    // at zero, so the factor 3 in the loop brings the gain for small signals to about 0.98 at a
    // bias of 0.3.
    const double offset = kelm::sat::langevin(0.3);
    runHandLoop(state, [&](float x) { return static_cast<float>((kelm::sat::langevin(x + 0.3) - offset) * 3.0); });
}
BENCHMARK(BM_transformerSim_HandLoop);
BENCHMARK_CAPTURE(SaturationOp, xformerSat, OpSetup{"xformerSat", {}});
BENCHMARK_CAPTURE(SaturationOp, circuitChaos, OpSetup{"circuitChaos", {{"flutterDepth", 0.5}, {"collapseRate", 5}}});
BENCHMARK_CAPTURE(SaturationOp, componentTolerance, OpSetup{"componentTolerance", {{"profile", 1}}});
BENCHMARK_CAPTURE(SaturationOp, thermalDistortion, OpSetup{"thermalDistortion", {}});

// ---- console and transistor stages

BENCHMARK_CAPTURE(SaturationOp, neveB104A, OpSetup{"neveB104A", {{"gain", 30}}});
void BM_neveB104A_HandLoop(benchmark::State& state) {
    // The row's gain of 30 dB is a factor of 31.62, here reduced by a feedback share of 0.035:
    // 31.62 / (1.107 + 1) is about 15.0. The feedback also bounds the result, which cannot pass 1
    // / 0.035 = 28.6 however large the gain.
    const double f = 31.622776601683793 / (0.035 * 31.622776601683793 + 1.0);
    runHandLoop(state, [&](float x) {
        double t1 = std::tanh(f * x * 0.025);
        // An input of 1 reaches the first tanh as 0.375 and leaves it as 0.358; times 20 / 0.6
        // that is about 12, which the second tanh flattens to 1. The last stage then gives
        // tanh(0.6) = 0.537, the ceiling of the whole chain.
        return static_cast<float>(std::tanh(std::tanh(t1 * 20.0 / 0.6) * 0.6));
    });
}
BENCHMARK(BM_neveB104A_HandLoop);
BENCHMARK_CAPTURE(SaturationOp, neveBA283OpAmp, OpSetup{"neveBA283OpAmp", {{"gain", 20}}});
BENCHMARK_CAPTURE(SaturationOp, tg12345AmpD, OpSetup{"tg12345AmpD", {}});
BENCHMARK_CAPTURE(SaturationOp, tg12345MicAmp, OpSetup{"tg12345MicAmp", {}});
BENCHMARK_CAPTURE(SaturationOp, bjtSingleStage, OpSetup{"bjtSingleStage", {{"drive", 2}}});
void BM_bjtSingleStage_HandLoop(benchmark::State& state) {
    // The rational curve is used only between -3 and 3; outside that span the result is pinned to
    // -1 or 1.
    auto s = [](double u) { return u < -3.0 ? -1.0 : u > 3.0 ? 1.0 : kelm::dsp::rationalTanh(u); };
    // Here sb is the output at the bias of 0.5 and k = 1 - sb * sb is the slope of a tanh at that
    // point. Small signals gain 2 * k / 0.95 through the two curves, and scale is the negative
    // inverse of that, so the loop has a gain of about -1 near silence. Changing the drive of 2 or
    // the 0.95 in the loop means changing them here as well.
    const double sb = s(0.5), k = 1.0 - sb * sb, scale = -0.95 / (k * 2.0);
    runHandLoop(state, [&](float x) { return static_cast<float>(s((s(2.0 * x + 0.5) - sb) / 0.95) * scale); });
}
BENCHMARK(BM_bjtSingleStage_HandLoop);
BENCHMARK_CAPTURE(SaturationOp, discreteClassAStage, OpSetup{"discreteClassAStage", {{"drive", 4}}});
BENCHMARK_CAPTURE(SaturationOp, fetStage, OpSetup{"fetStage", {}});
BENCHMARK_CAPTURE(SaturationOp, ne5534Stage, OpSetup{"ne5534Stage", {{"drive", 24}}});
BENCHMARK_CAPTURE(SaturationOp, germaniumBuffer, OpSetup{"germaniumBuffer", {{"drive", 12}}});

// ---- fuzz (stereo)

// "fuzzFace" solves its five-node circuit by Newton's method every sample; its
// row prints its cost per channel-sample beside the ceiling it is held to
// (1 us), and reads against Limit_fuzzFace.
void FuzzFaceAgainstCeiling(benchmark::State& state) {
    tsbench::runOp(state, OpSetup{"fuzzFace", {}});
    // With kIsRate and kInvert the counter becomes elapsed time divided by this count, in seconds.
    // A block of 128 frames that takes 128 us holds 256 channel-samples and reads 0.5 us.
    state.counters["perChannelSample"] = benchmark::Counter(static_cast<double>(state.iterations() * kBlock * 2),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // In seconds, like perChannelSample, so that the two columns read in the same unit. It is a
    // plain number for comparison and takes no part in the timing.
    state.counters["ceiling"] = 1e-6;
}
BENCHMARK(FuzzFaceAgainstCeiling);

// The same arithmetic as "fuzzFace" at its defaults, written out: both channels
// in the lanes of one vector, per sample Newton steps on the five node
// equations with each junction's step limited, dsp::exp2Estrin and the sparse
// solve, the node voltages held to -9.3 .. 0.5 V, until both lanes take a step
// below 1 uV with no junction limited; then the capacitor histories. Left out
// beside the op: the parameter smoothing, the DC blocker, the mix, the output
// limit and the iteration counts; a lane that has met its test takes further
// steps (below 1 uV) while the other goes on, instead of keeping its voltages;
// no test for a solve the voltage limits hold (the noise never drives one).
void Limit_fuzzFace(benchmark::State& state) {
    using Pair = kelm::sat::DoublePair;
    using Mask = kelm::sat::DoublePairMask;
    constexpr double kVt = 0.02585, kInvVt = 1.0 / kVt, kIs1 = 8.58e-8, kIs2 = 1.208e-7;
    // Each entry is kVt * ln(kVt / (sqrt(2) * kIs)), the critical voltage of the junction limiting
    // known from SPICE: 0.02585 * ln(213039) = 0.3172 for kIs1. The entries must be worked out
    // again when kVt or a saturation current changes. Their order is that of the junction array:
    // two for the first transistor, two for the second.
    constexpr double kCritical[4] = {0.3171595583314437, 0.3171595583314437, 0.30831582666911794,
                                     0.30831582666911794};
    constexpr double kFeedbackG = 1.0 / 100000.0, kLoad1G = 1.0 / 33000.0, kLoad2G = 1.0 / 8670.0;
    constexpr double kInvEarlyV = 1.0 / 102.0, kBase1 = 1.0 / 86.0, kBase2 = 1.0 / 121.0, kReverseBase = 1.0 / 21.0;
    // Each share complements one on the line above: 85/86 + 1/86 = 1, and likewise for 121 and 21.
    // A pair splits one junction's current between two nodes, so changing one value without its
    // partner would create or lose current.
    constexpr double kAlpha1 = 85.0 / 86.0, kAlpha2 = 120.0 / 121.0, kReverseAlpha = 20.0 / 21.0;
    // Companion conductances of the two capacitors under the trapezoidal rule, 2 * C * fs: 4.4e-6
    // is twice 2.2 uF and 4e-5 is twice 20 uF.
    const double g1 = 4.4e-6 * tsbench::kRate, g2 = 4e-5 * tsbench::kRate, p = 0.7;
    // A 1000 ohm resistance split by p = 0.7 into 300 ohms between nodes 3 and 4 and 700 ohms from
    // node 4 to ground.
    const double gUpper = 1.0 / ((1.0 - p) * 1000.0), gLower = 1.0 / (p * 1000.0);
    // The input capacitor and its 10,000 ohm series resistor are folded into one conductance,
    // which spares the network a sixth node. The current out of node 0 is then gInput * v[0] +
    // i1Rest, where i1Rest holds the part that does not change during a sample's iteration.
    const double inputDen = 1.0 + 10000.0 * g1, gInput = g1 / inputDen;
    const Pair zero{};
    auto held = [zero](Pair x, double lo, double hi) { return x < lo ? zero + lo : (hi < x ? zero + hi : x); };
    const auto left = tsbench::benchNoise(kBlock, 1.0f, 1), right = tsbench::benchNoise(kBlock, 1.0f, 2);
    std::vector<float> outLeft(kBlock), outRight(kBlock);
    // Rough starting voltages. Afterwards v is never reset: each sample starts its Newton steps
    // from the solution of the one before, which keeps the number of steps small.
    std::array<Pair, 5> v{zero - 0.1, zero - 0.7, zero - 4.5, zero - 0.5, zero - 0.25};
    Pair inputHistory{}, capacitorHistory{};
    for (auto _ : state) {
        for (std::size_t i = 0; i < left.size(); ++i) {
            const Pair vin = 0.3 * Pair{left[i], right[i]};
            const Pair i1Rest = (inputHistory - g1 * vin) / inputDen;
            // The junction voltages at which the exponentials were last taken. They start at the
            // previous solution, so a sample's first pass sees no movement and limits nothing.
            std::array<Pair, 4> evaluated{-v[0], v[1] - v[0], v[3] - v[1], v[2] - v[1]};
            for (int iteration = 0; iteration < 32; ++iteration) {
                const std::array<Pair, 4> junction{-v[0], v[1] - v[0], v[3] - v[1], v[2] - v[1]};
                Mask limited{};
                std::array<Pair, 4> e;
                for (std::size_t k = 0; k < 4; ++k) {
                    // A junction is limited in a lane only if it lies above its critical voltage
                    // and has moved more than 2 * kVt, or 51.7 mV, since its last evaluation.
                    // Below that the exponential is tame enough for a full Newton step.
                    const Mask limit = (junction[k] > kCritical[k]) &
                                        (kelm::sat::magnitude(junction[k] - evaluated[k]) > 2.0 * kVt);
                    Pair u = junction[k];
                    for (int lane = 0; lane < 2; ++lane) {
                        // The logarithm is taken one lane at a time, and only where it is needed,
                        // because most of its cost would be wasted on a lane that is not limited.
                        if (!limit[lane]) continue;
                        const double previous = evaluated[k][lane], arg = 1.0 + (u[lane] - previous) * kInvVt;
                        // A rise from 0.30 to 0.50 gives arg = 8.74 and is cut to 0.30 + 0.02585 *
                        // ln(8.74) = 0.356. A limited fall exceeds 2 * kVt, so its arg is below -1
                        // and the junction lands on the critical voltage instead. With a previous
                        // voltage of zero or less the log of u / kVt is used; u is above the
                        // critical voltage there, so that log is defined.
                        u[lane] = previous <= 0.0 ? kVt * std::log(u[lane] * kInvVt)
                                                  : (arg > 0.0 ? previous + kVt * std::log(arg) : kCritical[k]);
                    }
                    limited |= limit;
                    evaluated[k] = u;
                    // The factor 1 / ln 2 turns e^x into a power of two for exp2Estrin. Holding
                    // the exponent within -40 .. 40 caps the result near 2.4e17, so a wild
                    // intermediate voltage cannot overflow the matrix.
                    e[k] = kelm::dsp::exp2Estrin(held(u * kInvVt, -40.0, 40.0) * 1.4426950408889634);
                }
                const Pair iF1 = kIs1 * (e[0] - 1.0), iR1 = kIs1 * (e[1] - 1.0);
                const Pair iF2 = kIs2 * (e[2] - 1.0), iR2 = kIs2 * (e[3] - 1.0);
                const Pair gF1 = kIs1 * kInvVt * e[0], gR1 = kIs1 * kInvVt * e[1];
                const Pair gF2 = kIs2 * kInvVt * e[2], gR2 = kIs2 * kInvVt * e[3];
                // Each current is extended in a straight line from the evaluated voltage to the
                // one the nodes really have. Without limiting the two are equal and the correction
                // is zero; with limiting it keeps the equations consistent with v.
                const Pair cF1 = iF1 + gF1 * (junction[0] - evaluated[0]), cR1 = iR1 + gR1 * (junction[1] - evaluated[1]);
                const Pair cF2 = iF2 + gF2 * (junction[2] - evaluated[2]), cR2 = iR2 + gR2 * (junction[3] - evaluated[3]);
                const Pair early1Raw = 1.0 - v[1] * kInvEarlyV, early2Raw = 1.0 + (v[3] - v[2]) * kInvEarlyV;
                // The Early factor is floored at 0.1 so that a transistor's current cannot vanish
                // or change sign through it. The derivatives below go to zero on the floor,
                // matching the constant used there.
                const Pair early1 = 0.1 < early1Raw ? early1Raw : zero + 0.1;
                const Pair early2 = 0.1 < early2Raw ? early2Raw : zero + 0.1;
                const Pair dEarly1 = early1Raw > 0.1 ? zero - kInvEarlyV : zero;
                const Pair dEarly2 = early2Raw > 0.1 ? zero + kInvEarlyV : zero;
                // The negated sum of the currents at each of the five nodes. It goes into the
                // solve as the right-hand side and comes back as the change in the node voltages.
                std::array<Pair, 5> step{
                    -((v[0] - v[3]) * kFeedbackG + gInput * v[0] + i1Rest - cF1 * kBase1 - cR1 * kReverseBase),
                    -((v[1] + 9.0) * kLoad1G - kAlpha1 * cF1 * early1 + cR1 - cF2 * kBase2 - cR2 * kReverseBase),
                    -((v[2] + 9.0) * kLoad2G - kAlpha2 * cF2 * early2 + cR2),
                    -((v[3] - v[0]) * kFeedbackG + (v[3] - v[4]) * gUpper + cF2 * early2 - kReverseAlpha * cR2),
                    -(g2 * v[4] - capacitorHistory + (v[4] - v[3]) * gUpper + v[4] * gLower)};
                // The derivatives of those five sums, one row per equation and one column per
                // node. A term changed in the sums has to be changed here too, or the steps lose
                // their fast convergence.
                std::array<std::array<Pair, 5>, 5> j{};
                j[0] = {kFeedbackG + gInput + gF1 * kBase1 + gR1 * kReverseBase, -gR1 * kReverseBase, zero,
                        zero - kFeedbackG, zero};
                j[1] = {kAlpha1 * gF1 * early1 - gR1,
                        kLoad1G - kAlpha1 * iF1 * dEarly1 + gR1 + gF2 * kBase2 + gR2 * kReverseBase,
                        -gR2 * kReverseBase, -gF2 * kBase2, zero};
                j[2] = {zero, kAlpha2 * gF2 * early2 - gR2, kLoad2G + kAlpha2 * iF2 * dEarly2 + gR2,
                        -kAlpha2 * (gF2 * early2 + iF2 * dEarly2), zero};
                j[3] = {zero - kFeedbackG, -gF2 * early2 + kReverseAlpha * gR2, -iF2 * dEarly2 - kReverseAlpha * gR2,
                        kFeedbackG + gUpper + gF2 * early2 + iF2 * dEarly2, zero - gUpper};
                j[4] = {zero, zero, zero, zero - gUpper, zero + (g2 + gUpper + gLower)};
                kelm::sat::solveFuzzNetwork(j, step);
                Pair largest{};
                for (std::size_t k = 0; k < 5; ++k) {
                    // The new voltage is held to its range, but the size tested below is that of
                    // the raw step, before holding.
                    v[k] = held(v[k] + step[k], -9.3, 0.5);
                    const Pair m = kelm::sat::magnitude(step[k]);
                    largest = largest < m ? m : largest;
                }
                // A lane with a limited junction does not count as settled however small its step,
                // since its exponentials were taken at a voltage other than the node's.
                const Mask settled = ~limited & (largest < 1e-6);
                if (settled[0] & settled[1]) break;
            }
            // The trapezoidal histories for the next sample. They may be updated only after the
            // iteration has ended, because i1Rest and the equation of node 4 use the old values
            // throughout it.
            inputHistory = ((10000.0 * g1 - 1.0) * inputHistory + 2.0 * g1 * (vin - v[0])) / inputDen;
            capacitorHistory = 2.0 * g2 * v[4] - capacitorHistory;
            outLeft[i] = static_cast<float>(v[2][0]);
            outRight[i] = static_cast<float>(v[2][1]);
        }
        benchmark::DoNotOptimize(outLeft.data());
        benchmark::DoNotOptimize(outRight.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(Limit_fuzzFace);

// The initializer runs before main, so the pair is handed over without a call there. Both strings
// must match the registered benchmark names.
const bool kFuzzRatios = tsbench::printRatios({{"FuzzFaceAgainstCeiling", "Limit_fuzzFace"}});

BENCHMARK_CAPTURE(SaturationOp, bigMuffFuzz, OpSetup{"bigMuffFuzz", {}});
BENCHMARK_CAPTURE(SaturationOp, germaniumInstability, OpSetup{"germaniumInstability", {}});

// ---- overdrive and warmth

BENCHMARK_CAPTURE(SaturationOp, analogOverdriveCore, OpSetup{"analogOverdriveCore", {{"drive", 0.7}}});
void BM_analogOverdriveCore_ShaperHandLoop(benchmark::State& state) {
    // Created once outside the timed loop and captured by reference, so whatever the shaper keeps
    // between samples also survives from block to block.
    kelm::sat::AntiderivativeTanh shaper;
    runHandLoop(state, [&](float x) { return static_cast<float>(shaper.step(3.98 * x)); });
}
BENCHMARK(BM_analogOverdriveCore_ShaperHandLoop);
void BM_analogOverdriveCore_ShaperFaustPeer(benchmark::State& state) {
    runFaustPeer<Faust_sat_tanh>(state, {{"drive", 12.0f}});
}
BENCHMARK(BM_analogOverdriveCore_ShaperFaustPeer);
BENCHMARK_CAPTURE(SaturationOp, analogWarmer, OpSetup{"analogWarmer", {}});
BENCHMARK_CAPTURE(SaturationOp, analogWarmerOpAmp, OpSetup{"analogWarmerOpAmp", {{"drive", 12}}});
BENCHMARK_CAPTURE(SaturationOp, adaptiveSaturator, OpSetup{"adaptiveSaturator", {}});
BENCHMARK_CAPTURE(SaturationOp, adaptiveSaturator_cubic, OpSetup{"adaptiveSaturator", {{"curve", 2}}});
void BM_adaptiveSaturator_cubic_FaustPeer(benchmark::State& state) {
    runFaustPeer<Faust_sat_cubicnl>(state, {{"drive", 0.5f}});
}
BENCHMARK(BM_adaptiveSaturator_cubic_FaustPeer);
BENCHMARK_CAPTURE(SaturationOp, exciter, OpSetup{"exciter", {}});

// ---- tape

BENCHMARK_CAPTURE(SaturationOp, tapeHysteresis, OpSetup{"tapeHysteresis", {}});
BENCHMARK_CAPTURE(SaturationOpPair, tapeHysteresis, OpSetup{"tapeHysteresis", {}});
BENCHMARK_CAPTURE(SaturationOpPair, tapeHysteresis_top,
                  OpSetup{"tapeHysteresis", {{"drive", 10}, {"bias", 10}, {"width", 3}, {"tone", 23520}, {"trim", 4}}});

// The limit of the tape solver: its arithmetic written out by hand with both
// channels in the lanes of a DoublePair, at the defaults. Per sample the
// sixteen sub-steps' fields come first, then the Runge-Kutta chain alone (the
// slope folded into one division over the Langevin parts, as the op folds
// it), then the decimation over the sixteen M; then the tone one-pole and the
// DC blocker of "tapeHysteresis". An item is a channel's sample ("pair",
// beside the pair rows) or a frame ("frame", beside the stereo machine, whose
// compressor, head bump and treble loss after the solver are not in the
// limit).
void Limit_tapeSolver(benchmark::State& state, int itemsPerFrame) {
    using kelm::dsp::DoublePair;
    using kelm::dsp::pairOf;
    using Solver = kelm::sat::HysteresisSolver;
    constexpr int kSub = Solver::kSubSteps;
    const double fs = tsbench::kRate, dt = 1.0 / (kSub * fs);
    // The angular frequency is 2 * pi * 16000, taken at the sub-step rate of 16 * 48000 = 768 kHz.
    // The Q values of the two sections, 0.541 and 1.307, are those of a fourth-order Butterworth
    // low-pass, so the pair belongs together.
    const kelm::dsp::BiquadCoeffs c1 = kelm::dsp::cookbookLowpass(100530.96491487337 / (kSub * fs), 1.0823922 / 2.0);
    const kelm::dsp::BiquadCoeffs c2 = kelm::dsp::cookbookLowpass(100530.96491487337 / (kSub * fs), 2.61312592 / 2.0);
    const double drive = 1.0, bias = 5.0, pinning = Solver::kPinning;
    const double toneCoeff = 1.0 - std::exp(-kelm::dsp::kTwoPi * 12000.0 / fs);
    const double dcPole = 1.0 - kelm::dsp::kTwoPi * 8.0 / fs;
    // Different seeds give the two lanes different signals, so their signs and directions need not
    // agree and the selects have to serve both cases.
    const auto left = tsbench::benchNoise(kBlock, 0.5f, 1), right = tsbench::benchNoise(kBlock, 0.5f, 2);
    std::vector<float> outL(kBlock), outR(kBlock);
    DoublePair m{}, h{}, hDot{}, previousIn{}, s11{}, s12{}, s21{}, s22{}, tone{}, dcIn{}, dcOut{};
    // dM for stage input M = mi at Q = q, the rates already weighted.
    auto slope = [](DoublePair q, DoublePair mi, DoublePair direction, DoublePair pin, DoublePair rIrr,
                    DoublePair rRev) {
        const DoublePair t = q * q;
        const auto l = kelm::sat::langevinParts(q, t);
        const DoublePair w = (Solver::kMs * q) * l.a - mi * l.b;
        const DoublePair opposed = (pin + Solver::kAlpha * mi) * l.b - ((Solver::kAlpha * Solver::kMs) * q) * l.a;
        // The irreversible part counts only where w has the sign of the field's direction. Both
        // outcomes are computed and one is selected, because the two lanes can disagree and a
        // branch could not serve them both.
        const DoublePair irr = kelm::dsp::select(w * direction > 0.0, (rIrr * w) * (l.b * l.b), DoublePair{});
        const DoublePair damping = l.b * (l.b - Solver::kCAlphaMsOverA * l.c) +
                                   ((Solver::kCAlphaMsOverA * t) * l.a) * l.a;
        return (irr + (rRev * opposed) * l.slopeNum) / (opposed * damping);
    };
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            const DoublePair x = pairOf(left[static_cast<std::size_t>(i)], right[static_cast<std::size_t>(i)]);
            // What the field alone decides: Q's field part, rate, direction
            // and signed pinning at each sub-step's start (0), middle (1) and end (2).
            DoublePair q[kSub][3], rate[kSub][3], direction[kSub][3], pin[kSub][3];
            for (int j = 0; j < kSub; ++j) {
                // Runs from 1/16 to 1, so the input moves in a straight line from the previous
                // sample and the last sub-step lands exactly on x.
                const double share = (j + 1) / double(kSub);
                const DoublePair hn = Solver::kFieldScale * (bias * Solver::kBiasCos[static_cast<std::size_t>(j)] +
                                                             drive * (share * x + (1.0 - share) * previousIn));
                // The trapezoidal rule solved for the new slope: the mean of the old and new
                // slopes times dt must equal the change of the field. It needs the old h and hDot,
                // which are therefore replaced only at the end of the sub-step.
                const DoublePair hDotN = 2.0 * (hn - h) / dt - hDot;
                const DoublePair fields[3] = {h, 0.5 * (h + hn), hn}, slopes[3] = {hDot, 0.5 * (hDot + hDotN), hDotN};
                for (int p = 0; p < 3; ++p) {
                    // A slope of exactly zero counts as rising, so the direction is always -1 or 1
                    // and the pinning term never drops out.
                    direction[j][p] = kelm::dsp::select(slopes[p] < 0.0, pairOf(-1.0, -1.0), pairOf(1.0, 1.0));
                    q[j][p] = fields[p] * (1.0 / Solver::kA);
                    rate[j][p] = dt * slopes[p];
                    pin[j][p] = Solver::kOneMinusC * direction[j][p] * pinning;
                }
                h = hn;
                hDot = hDotN;
            }
            previousIn = x;
            DoublePair ms[kSub];
            for (int j = 0; j < kSub; ++j) {
                constexpr double kA = Solver::kAlpha / Solver::kA, kG = Solver::kOneMinusC, kR = Solver::kCMsOverA;
                // The step weights are built into the rates. The first two slopes come out as dt/2
                // * f, the third as dt * f and the fourth as dt/6 * f, so k1, k2 and k3 can be
                // added to m directly as the offsets of the next stage.
                const DoublePair r0 = 0.5 * rate[j][0], r1 = 0.5 * rate[j][1], r2 = rate[j][1];
                const DoublePair r3 = rate[j][2] * (1.0 / 6.0);
                const DoublePair qm = kA * m;
                const DoublePair* d = direction[j];
                const DoublePair k1 = slope(q[j][0] + qm, m, d[0], pin[j][0], kG * r0, kR * r0);
                const DoublePair k2 = slope(q[j][1] + qm + kA * k1, m + k1, d[1], pin[j][1], kG * r1, kR * r1);
                const DoublePair k3 = slope(q[j][1] + qm + kA * k2, m + k2, d[1], pin[j][1], kG * r2, kR * r2);
                const DoublePair k4 = slope(q[j][2] + qm + kA * k3, m + k3, d[2], pin[j][2], kG * r3, kR * r3);
                // The weights undo that scaling: k1/3, 2*k2/3, k3/3 and k4 add up to dt/6 * (f1 +
                // 2*f2 + 2*f3 + f4), the usual fourth-order sum. The result is held to -kMs .. kMs
                // before the next sub-step starts from it.
                m = kelm::dsp::clampLanes(((m + k1 * (1.0 / 3.0)) + k2 * (2.0 / 3.0)) + k3 * (1.0 / 3.0) + k4,
                                          -Solver::kMs, Solver::kMs);
                ms[j] = m;
            }
            DoublePair y{};
            // Only the y of the sixteenth value is kept, yet the filters must run on all sixteen:
            // they are recursive, and their state has to advance at the sub-step rate.
            for (const DoublePair& mj : ms) {
                const DoublePair u = mj * Solver::kOutputScale;
                const DoublePair y1 = c1.b0 * u + s11;
                // The order matters: y1 has to be formed from the old s11, and s11 from the old
                // s12, before either is overwritten.
                s11 = c1.b1 * u - c1.a1 * y1 + s12;
                s12 = c1.b2 * u - c1.a2 * y1;
                y = c2.b0 * y1 + s21;
                s21 = c2.b1 * y1 - c2.a1 * y + s22;
                s22 = c2.b2 * y1 - c2.a2 * y;
            }
            tone += (y - tone) * toneCoeff;
            // dcIn still holds the previous sample's tone here; assigning it first would make the
            // difference zero and silence the output.
            dcOut = dcPole * dcOut + (tone - dcIn);
            dcIn = tone;
            outL[static_cast<std::size_t>(i)] = static_cast<float>(dcOut[0]);
            outR[static_cast<std::size_t>(i)] = static_cast<float>(dcOut[1]);
        }
        benchmark::DoNotOptimize(outL.data());
        benchmark::DoNotOptimize(outR.data());
        benchmark::ClobberMemory();
    }
    // The work timed is the same for both rows; only the number of items changes, so "pair" shows
    // half the time per item that "frame" does.
    state.SetItemsProcessed(state.iterations() * kBlock * itemsPerFrame);
}
BENCHMARK_CAPTURE(Limit_tapeSolver, pair, 2);
BENCHMARK_CAPTURE(Limit_tapeSolver, frame, 1);

// The solver alone, one channel, as the op's single-instance call steps it.
void BM_hysteresisSolver_HandLoop(benchmark::State& state) {
    const kelm::sat::HysteresisSolver solver(48000.0);
    kelm::sat::HysteresisState s;
    runHandLoop(state, [&](float x) { return static_cast<float>(solver.step(s, x, 1.0, 5.0, 27000.0)); });
}
BENCHMARK(BM_hysteresisSolver_HandLoop);
void BM_tapeHysteresis_CachedReset(benchmark::State& state) {
    tshost::Registry registry;
    tshost::ts_register_all(registry);
    const tshost::OpInfo* info = registry.find("tapeHysteresis");
    void* op = info->k_create(48000.0);
    // No parameter changes between the resets, so each one asks for the same warm-up again.
    for (auto _ : state) info->k_reset(op);
    info->k_destroy(op);
}
BENCHMARK(BM_tapeHysteresis_CachedReset)->Unit(benchmark::kMicrosecond);
void BM_tapeHysteresis_UncachedReset(benchmark::State& state) {
    tshost::Registry registry;
    tshost::ts_register_all(registry);
    const tshost::OpInfo* info = registry.find("tapeHysteresis");
    void* op = info->k_create(48000.0);
    double bias = 5.0;
    for (auto _ : state) {
        // The inner assignment flips bias and passes on the new value: the first reset runs at 4,
        // the next at 5, then 4 again.
        info->k_setParam(op, "bias", bias = bias == 5.0 ? 4.0 : 5.0);  // a new setting every time
        info->k_reset(op);
    }
    info->k_destroy(op);
}
BENCHMARK(BM_tapeHysteresis_UncachedReset)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SaturationOp, tapeMachine, OpSetup{"tapeMachine", {}});
BENCHMARK_CAPTURE(SaturationOp, tapeMachine_hysteresis, OpSetup{"tapeMachine", {{"mode", 1}}});
BENCHMARK_CAPTURE(SaturationOp, tapeMachine_hysteresisTop,
                  OpSetup{"tapeMachine",
                          {{"mode", 1}, {"drive", 10}, {"bias", 10}, {"width", 2}, {"bumpHz", 23520}, {"bumpDb", 12},
                           {"bumpQ", 10}, {"hfHz", 23520}, {"trim", 4}}});

// A row and its limit must count items alike: pair rows stand against "pair", where an item is a
// channel's sample, and the stereo machine stands against "frame".
const bool kTapeRatios = tsbench::printRatios({
    {"SaturationOpPair/tapeHysteresis", "Limit_tapeSolver/pair"},
    {"SaturationOpPair/tapeHysteresis_top", "Limit_tapeSolver/pair"},
    {"SaturationOp/tapeMachine_hysteresis", "Limit_tapeSolver/frame"},
    {"SaturationOp/tapeMachine_hysteresisTop", "Limit_tapeSolver/frame"},
});
BENCHMARK_CAPTURE(SaturationOp, tapeAir9, OpSetup{"tapeAir9", {{"flutterDepth", 0.5}}});
BENCHMARK_CAPTURE(SaturationOp, tapeSim, OpSetup{"tapeSim", {}});
void BM_tapeSim_HandLoop(benchmark::State& state) {
    // The curve keeps no state and stays in float throughout, so the compiler is free to work on
    // several samples at once.
    runHandLoop(state, [](float x) { return kelm::sat::tapeCurve(0.686306f * x); });
}
BENCHMARK(BM_tapeSim_HandLoop);
BENCHMARK_CAPTURE(SaturationOp, wowFlutter, OpSetup{"wowFlutter", {}});
BENCHMARK_CAPTURE(SaturationOp, magneticDropout, OpSetup{"magneticDropout", {}});
BENCHMARK_CAPTURE(SaturationOp, hiss, OpSetup{"hiss", {}});

// ---- cabinet and drum bus

BENCHMARK_CAPTURE(SaturationOp, guitarCabinet, OpSetup{"guitarCabinet", {}});
BENCHMARK_CAPTURE(SaturationOp, drumBus, OpSetup{"drumBus", {{"boom", 0.5}, {"comp", 1}}});

}  // namespace
