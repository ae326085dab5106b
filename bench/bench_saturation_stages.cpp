// Cost of the console, transistor, fuzz, overdrive, tape, cabinet and drum-bus
// ops: ns per sample in 128-sample blocks at 48 kHz through their registry
// entries (stereo ops count a frame of two channels as one item), beside
// hand-written loops of the same arithmetic and Faust's antiderivative tanh
// and cubic clipper; the hysteresis solver alone, and the tape-hysteresis
// reset once its warm-up is cached.

#include <cmath>
#include <vector>

#include "op_bench.h"  // first: the Faust driver needs Google Benchmark declared

#include "faust/sat_cubicnl.h"
#include "faust/sat_tanh.h"
#include "faust_peer.h"
#include "ops/common/helpers.h"
#include "ops/saturation/shapers.h"
#include "ops/saturation/tape_curve.h"
#include "ops/saturation/tape_hysteresis.h"
#include "runtime/op_interface.h"

namespace {

using tsbench::kBlock;
using tsbench::OpSetup;

// Each measured row is registered by a macro at static initialisation and takes one of four paths.
// Captured rows pass an op name and parameter overrides through this function to the shared op
// runner. Hand-written rows give runHandLoop a per-sample lambda, and Faust rows hand a generated
// class to the peer runner. The two reset rows skip these runners and call the op's create,
// setParam, reset and destroy functions themselves. Comparison rows sit directly after the op they
// are read against.
void StageOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// The body is a template parameter rather than a std::function, so the compiler can inline it into
// the sample loop. State captured by reference carries on from sample to sample and from block to
// block.
template <class Body>
void runHandLoop(benchmark::State& state, Body body, float amplitude = 1.0f) {
    // Noise is made once, before timing starts, so every iteration replays the same 128 samples
    // and generator cost stays out of the result.
    auto in = tsbench::benchNoise(kBlock, amplitude);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) out[static_cast<std::size_t>(i)] = body(in[static_cast<std::size_t>(i)]);
        // Nothing reads the output, so without this pair the optimiser could drop the stores and
        // the arithmetic behind them.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counting samples rather than blocks gives a per-sample rate: 1000 iterations report 128000
    // items.
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// ---- console and transistor stages

BENCHMARK_CAPTURE(StageOp, neveB104A, OpSetup{"neveB104A", {{"gain", 30}}});
void BM_neveB104A_HandLoop(benchmark::State& state) {
    // The gain of 30 set on the op row, taken as decibels, is 10^(30/20) = 31.62. The divisor is
    // 0.035 * 31.62 + 1 = 2.107, so f is about 15.01. Keep this in step with that row's gain.
    const double f = 31.622776601683793 / (0.035 * 31.622776601683793 + 1.0);
    runHandLoop(state, [&](float x) {
        // At x = 1 this gives tanh(0.375), about 0.359. The next stage sees 11.95 and saturates to
        // almost 1, so the output is close to tanh(0.6) = 0.537.
        double t1 = std::tanh(f * x * 0.025);
        return static_cast<float>(std::tanh(std::tanh(t1 * 20.0 / 0.6) * 0.6));
    });
}
BENCHMARK(BM_neveB104A_HandLoop);
BENCHMARK_CAPTURE(StageOp, neveBA283OpAmp, OpSetup{"neveBA283OpAmp", {{"gain", 20}}});
BENCHMARK_CAPTURE(StageOp, tg12345AmpD, OpSetup{"tg12345AmpD", {}});
BENCHMARK_CAPTURE(StageOp, tg12345MicAmp, OpSetup{"tg12345MicAmp", {}});
BENCHMARK_CAPTURE(StageOp, bjtSingleStage, OpSetup{"bjtSingleStage", {{"drive", 2}}});
void BM_bjtSingleStage_HandLoop(benchmark::State& state) {
    // The rational curve is used only from -3 to 3; beyond that the result is pinned, so an input
    // of 4 gives exactly 1.
    auto s = [](double u) { return u < -3.0 ? -1.0 : u > 3.0 ? 1.0 : kelm::dsp::rationalTanh(u); };
    // sb is the curve's value at the 0.5 bias, and 1 - sb * sb is the slope of a tanh there.
    // Dividing by that slope and the drive of 2 brings small signals back to about unity gain,
    // with the sign inverted.
    const double sb = s(0.5), k = 1.0 - sb * sb, scale = -0.95 / (k * 2.0);
    // Subtracting sb removes the offset the bias adds, so silence reaches the second stage as
    // zero.
    runHandLoop(state, [&](float x) { return static_cast<float>(s((s(2.0 * x + 0.5) - sb) / 0.95) * scale); });
}
BENCHMARK(BM_bjtSingleStage_HandLoop);
BENCHMARK_CAPTURE(StageOp, discreteClassAStage, OpSetup{"discreteClassAStage", {{"drive", 4}}});
BENCHMARK_CAPTURE(StageOp, fetStage, OpSetup{"fetStage", {}});
BENCHMARK_CAPTURE(StageOp, ne5534Stage, OpSetup{"ne5534Stage", {{"drive", 24}}});
BENCHMARK_CAPTURE(StageOp, germaniumBuffer, OpSetup{"germaniumBuffer", {{"drive", 12}}});

// ---- fuzz (stereo)

BENCHMARK_CAPTURE(StageOp, fuzzFace, OpSetup{"fuzzFace", {}});
BENCHMARK_CAPTURE(StageOp, bigMuffFuzz, OpSetup{"bigMuffFuzz", {}});
BENCHMARK_CAPTURE(StageOp, germaniumInstability, OpSetup{"germaniumInstability", {}});

// ---- overdrive and warmth

BENCHMARK_CAPTURE(StageOp, analogOverdriveCore, OpSetup{"analogOverdriveCore", {{"drive", 0.7}}});
void BM_analogOverdriveCore_ShaperHandLoop(benchmark::State& state) {
    // Declared outside the lambda because the shaper is stateful: a fresh one per sample would
    // lose its history and measure different work.
    kelm::sat::AntiderivativeTanh shaper;
    runHandLoop(state, [&](float x) { return static_cast<float>(shaper.step(3.98 * x)); });
}
BENCHMARK(BM_analogOverdriveCore_ShaperHandLoop);
void BM_analogOverdriveCore_ShaperFaustPeer(benchmark::State& state) {
    runFaustPeer<Faust_sat_tanh>(state, {{"drive", 12.0f}});
}
BENCHMARK(BM_analogOverdriveCore_ShaperFaustPeer);
BENCHMARK_CAPTURE(StageOp, analogWarmer, OpSetup{"analogWarmer", {}});
BENCHMARK_CAPTURE(StageOp, analogWarmerOpAmp, OpSetup{"analogWarmerOpAmp", {{"drive", 12}}});
BENCHMARK_CAPTURE(StageOp, adaptiveSaturator, OpSetup{"adaptiveSaturator", {}});
// The first capture name only labels the row; the string picks the op. This is the same op as the
// row above with curve set to 2.
BENCHMARK_CAPTURE(StageOp, adaptiveSaturator_cubic, OpSetup{"adaptiveSaturator", {{"curve", 2}}});
void BM_adaptiveSaturator_cubic_FaustPeer(benchmark::State& state) {
    runFaustPeer<Faust_sat_cubicnl>(state, {{"drive", 0.5f}});
}
BENCHMARK(BM_adaptiveSaturator_cubic_FaustPeer);
BENCHMARK_CAPTURE(StageOp, exciter, OpSetup{"exciter", {}});

// ---- tape

BENCHMARK_CAPTURE(StageOp, tapeHysteresis, OpSetup{"tapeHysteresis", {}});
void BM_hysteresisSolver_HandLoop(benchmark::State& state) {
    const kelm::sat::HysteresisSolver solver(48000.0);
    // The solver is const and shared, while this state is passed to each step and persists across
    // blocks.
    kelm::sat::HysteresisState s;
    runHandLoop(state, [&](float x) { return static_cast<float>(solver.step(s, x, 1.0, 5.0, 27000.0)); });
}
BENCHMARK(BM_hysteresisSolver_HandLoop);
void BM_tapeHysteresis_CachedReset(benchmark::State& state) {
    tshost::Registry registry;
    tshost::ts_register_all(registry);
    const tshost::OpInfo* info = registry.find("tapeHysteresis");
    void* op = info->k_create(48000.0);
    // No parameter changes between resets, so each repeats the same settings. Creation and
    // destruction stay outside the timed loop.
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
        // Bias starts at 5, so the passes use 4, 5, 4 and so on. The miss depends on the previous
        // setting not being kept: a cache that remembered both values would turn these resets into
        // hits. The timing also includes the setParam call.
        info->k_setParam(op, "bias", bias = bias == 5.0 ? 4.0 : 5.0);  // a new setting every time
        info->k_reset(op);
    }
    info->k_destroy(op);
}
BENCHMARK(BM_tapeHysteresis_UncachedReset)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StageOp, tapeMachine, OpSetup{"tapeMachine", {}});
// Same op as the row above, with mode 1 as the only override, so the difference between the two is
// the cost of that mode.
BENCHMARK_CAPTURE(StageOp, tapeMachine_hysteresis, OpSetup{"tapeMachine", {{"mode", 1}}});
BENCHMARK_CAPTURE(StageOp, tapeAir9, OpSetup{"tapeAir9", {{"flutterDepth", 0.5}}});
BENCHMARK_CAPTURE(StageOp, tapeSim, OpSetup{"tapeSim", {}});
void BM_tapeSim_HandLoop(benchmark::State& state) {
    runHandLoop(state, [](float x) { return kelm::sat::tapeCurve(0.686306f * x); });
}
BENCHMARK(BM_tapeSim_HandLoop);
BENCHMARK_CAPTURE(StageOp, wowFlutter, OpSetup{"wowFlutter", {}});
BENCHMARK_CAPTURE(StageOp, magneticDropout, OpSetup{"magneticDropout", {}});
BENCHMARK_CAPTURE(StageOp, hiss, OpSetup{"hiss", {}});

// ---- cabinet and drum bus

BENCHMARK_CAPTURE(StageOp, guitarCabinet, OpSetup{"guitarCabinet", {}});
BENCHMARK_CAPTURE(StageOp, drumBus, OpSetup{"drumBus", {{"boom", 0.5}, {"comp", 1}}});

}  // namespace
