// Cost of the dynamics ops: ns per sample in 128-sample blocks at 48 kHz,
// called through their registry entries with every input connected to noise,
// each beside its peer: a hand-written loop of the same arithmetic (the limit)
// for the closed-form ops, or the Faust standard library's equivalent. The
// JUCE peers are in bench/juce/bench_dynamics_juce.cpp.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "faust/dyn_compressor.h"
#include "faust/dyn_follower.h"
#include "faust/dyn_gate.h"
#include "faust/dyn_limiter.h"
#include "faust/dyn_peakgain.h"
#include "faust/faust_peer.h"
#include "op_bench.h"

namespace {

using tsbench::OpSetup;

void DynamicsOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// A hand-written loop over one block of noise: body(x) gives the output sample.
template <class Body>
void HandLoop(benchmark::State& state, Body body) {
    // HandLoop has one input, so a limit whose op takes several inputs uses x for all of them.
    // Bodies that keep state capture it by reference, which carries it over from sample to sample
    // and from block to block.
    const std::vector<float> in = tsbench::benchNoise(tsbench::kBlock, 1.0f);
    std::vector<float> out(tsbench::kBlock);
    for (auto _ : state) {
        for (int i = 0; i < tsbench::kBlock; ++i) out[static_cast<std::size_t>(i)] = body(in[static_cast<std::size_t>(i)]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * tsbench::kBlock);
}

// ------------------------------------------------------- closed-form, beside their limit

BENCHMARK_CAPTURE(DynamicsOp, detector, OpSetup{"detector", {}});
void Limit_detector(benchmark::State& state) {
    HandLoop(state, [](float x) { return std::fabs(x); });
}
BENCHMARK(Limit_detector);

BENCHMARK_CAPTURE(DynamicsOp, blackmerVCA, OpSetup{"blackmerVCA", {{"bias", 0.1}}});
void Limit_blackmerVCA(benchmark::State& state) {
    HandLoop(state, [](float x) {
        // The constant is ln(10) / 20, so the exponential turns a control in dB into a gain: x = 1
        // gives about 1.122.
        double y = x * std::exp(x * 0.11512925464970228);  // the noise is the control too
        // The 0.1 matches the op row's bias. Adding a share of |y| makes positive and negative
        // halves unequal: 1.122 becomes about 1.234, while -1.122 would become about -1.010.
        return static_cast<float>(y + 0.1 * std::fabs(y));
    });
}
BENCHMARK(Limit_blackmerVCA);

// The level 8 in this row returns in the limit below as the factor on x that makes the control, so
// the two have to change together.
BENCHMARK_CAPTURE(DynamicsOp, diodeBridgeGR, OpSetup{"diodeBridgeGR", {}, 8.0f});
void Limit_diodeBridgeGR(benchmark::State& state) {
    HandLoop(state, [](float x) {
        // The control is the noise itself times 8; negative values count as no control and leave
        // the gain at 1.
        const double c = x > 0.0f ? 8.0 * x : 0.0;
        // Half gain falls at c = 8. For x = 1, c is 8, g is 0.5, and the output is 0.5 + 0.1 * 0.5
        // * 0.5 = 0.525.
        const double g = c > 0.0 ? 1.0 / (1.0 + std::pow(c / 8.0, 1.8)) : 1.0;
        const double u = g * x;
        // The cubic distortion is weighted by g * (1 - g), so it is greatest at half gain and
        // vanishes when there is no reduction.
        return static_cast<float>(u + 0.1 * g * (1.0 - g) * x * x * x);
    });
}
BENCHMARK(Limit_diodeBridgeGR);
BENCHMARK_CAPTURE(DynamicsOp, fetVVR, OpSetup{"fetVVR", {}, 5.0f});
BENCHMARK_CAPTURE(DynamicsOp, varMuTube, OpSetup{"varMuTube", {}, 10.0f});

BENCHMARK_CAPTURE(DynamicsOp, softLimit, OpSetup{"softLimit", {}, 2.0f});
void Limit_softLimit(benchmark::State& state) {
    HandLoop(state, [](float x) {
        // Drive 2 into a ceiling of 0.95. The rational curve on the next line approximates tanh
        // and reaches exactly 1 at v = 3 (3 * 36 / 108), so clamping there joins it to a flat top
        // at 0.95 with no jump.
        const double v = std::fmin(std::fmax(2.0 * x / 0.95, -3.0), 3.0);
        return static_cast<float>((v * v + 27.0) * (0.95 * v) / (9.0 * v * v + 27.0));
    });
}
BENCHMARK(Limit_softLimit);

// -------------------------------------------------------------- followers and cells

BENCHMARK_CAPTURE(DynamicsOp, envelopeFollower, OpSetup{"envelopeFollower", {}});
void Limit_envelopeFollower(benchmark::State& state) {
    // The exponent is ln(0.01), so the times are those in which 99% of a step is covered: 240
    // samples for the 5 ms attack, 5760 for the 120 ms release.
    const double attack = std::exp(-4.605170185988091 / (48000 * 0.005));
    const double release = std::exp(-4.605170185988091 / (48000 * 0.12));
    double e = 0.0;
    HandLoop(state, [&](float x) {
        const double v = std::fabs(x);
        // Same as coeff * e + (1 - coeff) * v with one multiplication less. The attack coefficient
        // applies while the envelope is below the rectified input, the release coefficient
        // otherwise.
        e = (e < v ? attack : release) * (e - v) + v;
        return static_cast<float>(e);
    });
}
BENCHMARK(Limit_envelopeFollower);
void Faust_envelopeFollower(benchmark::State& state) { runFaustPeer<Faust_dyn_follower>(state, {}); }
BENCHMARK(Faust_envelopeFollower);

BENCHMARK_CAPTURE(DynamicsOp, optoCell, OpSetup{"optoCell", {}});
BENCHMARK_CAPTURE(DynamicsOp, staLevelGR, OpSetup{"staLevelGR", {}});
BENCHMARK_CAPTURE(DynamicsOp, companderCell, OpSetup{"companderCell", {}});
BENCHMARK_CAPTURE(DynamicsOp, tg12345CompLim, OpSetup{"tg12345CompLim", {}});
// One Faust compressor serves as the yardstick for the group of gain cells above; it is an
// equivalent in kind, not the same arithmetic.
void Faust_compressor(benchmark::State& state) { runFaustPeer<Faust_dyn_compressor>(state, {}); }
BENCHMARK(Faust_compressor);
void Faust_peakCompressionGain(benchmark::State& state) { runFaustPeer<Faust_dyn_peakgain>(state, {}); }
BENCHMARK(Faust_peakCompressionGain);

// ------------------------------------------------------------------ gates, transients

BENCHMARK_CAPTURE(DynamicsOp, gate, OpSetup{"gate", {}});
BENCHMARK_CAPTURE(DynamicsOp, expander, OpSetup{"expander", {}});
void Faust_gate(benchmark::State& state) { runFaustPeer<Faust_dyn_gate>(state, {}); }
BENCHMARK(Faust_gate);
BENCHMARK_CAPTURE(DynamicsOp, transient, OpSetup{"transient", {{"attackAmount", 0.5}}});
BENCHMARK_CAPTURE(DynamicsOp, transientWarp, OpSetup{"transientWarp", {{"attackBoost", 6}}});
BENCHMARK_CAPTURE(DynamicsOp, differentialEnvelope, OpSetup{"differentialEnvelope", {{"attack", 0.5}}});

// ------------------------------------------------------------------------ limiters

BENCHMARK_CAPTURE(DynamicsOp, lookahead, OpSetup{"lookahead", {}});
BENCHMARK_CAPTURE(DynamicsOp, programLimiter, OpSetup{"programLimiter", {}, 2.0f});
BENCHMARK_CAPTURE(DynamicsOp, adaptiveLimiter, OpSetup{"adaptiveLimiter", {}, 2.0f});
void Faust_limiter(benchmark::State& state) { runFaustPeer<Faust_dyn_limiter>(state, {}); }
BENCHMARK(Faust_limiter);

// ------------------------------------------------------- clipper, de-essers, spectral

BENCHMARK_CAPTURE(DynamicsOp, masterClip_1x, OpSetup{"masterClip", {{"oversampling", 1}}, 2.0f});
BENCHMARK_CAPTURE(DynamicsOp, masterClip_2x, OpSetup{"masterClip", {{"oversampling", 2}}, 2.0f});
BENCHMARK_CAPTURE(DynamicsOp, masterClip_4x, OpSetup{"masterClip", {{"oversampling", 4}}, 2.0f});
BENCHMARK_CAPTURE(DynamicsOp, masterClip_8x, OpSetup{"masterClip", {{"oversampling", 8}}, 2.0f});
BENCHMARK_CAPTURE(DynamicsOp, deEsser, OpSetup{"deEsser", {}});
BENCHMARK_CAPTURE(DynamicsOp, logRatioDeEsser, OpSetup{"logRatioDeEsser", {}});
// Stereo: one "sample" is a left/right pair.
BENCHMARK_CAPTURE(DynamicsOp, spectralSuppressor, OpSetup{"spectralSuppressor", {}});
BENCHMARK_CAPTURE(DynamicsOp, spectralSuppressor_quality, OpSetup{"spectralSuppressor", {{"quality", 1}}});

}  // namespace

// ------------------------------------------- the in-graph compressor's stereo pair, beside their limit
// Both ops work on two channels per frame; their limits run the same
// arithmetic on both channels.

BENCHMARK_CAPTURE(DynamicsOp, envelope, OpSetup{"envelope", {}, 1.0f, {"scIn"}});
void Limit_envelope(benchmark::State& state) {
    // Here the times are 1/e constants: after 240 samples of attack about 37% of the distance
    // remains, not the 1% of the envelope follower above.
    const double attack = std::exp(-1.0 / (48000.0 * 0.005)), release = std::exp(-1.0 / (48000.0 * 0.12));
    double eL = 0.0, eR = 0.0, d = 1e-20;
    HandLoop(state, [&](float x) {
        // HandLoop supplies one signal, so the right channel is the same noise at half level. The
        // two envelopes still choose attack or release separately.
        const double vL = std::fabs(x), vR = std::fabs(0.5f * x);
        const double aL = eL < vL ? attack : release, aR = eR < vR ? attack : release;
        // The added 1e-20 keeps a decaying envelope far above the denormal range, where arithmetic
        // can be slow. Its sign flips every sample, so it does not build up into an offset.
        eL = aL * eL + (1.0 - aL) * vL + d;
        eR = aR * eR + (1.0 - aR) * vR + d;
        d = -d;
        // The sum folds both negated envelopes into HandLoop's single output, so neither channel's
        // work can be optimised away.
        return static_cast<float>(-eL) + static_cast<float>(-eR);
    });
}
BENCHMARK(Limit_envelope);

BENCHMARK_CAPTURE(DynamicsOp, tessaro, OpSetup{"tessaro", {}});
void Limit_tessaro(benchmark::State& state) {
    // Default curve: threshold -18 dB, ratio 4, knee 6 dB.
    const auto gr = [](double x) {
        // The 1e-12 keeps the logarithm finite: a zero input reads as -240 dB.
        const double L = 20.0 * std::log10(std::fabs(x) + 1e-12);
        double Q = L;
        // Quadratic knee from -21 to -15 dB. It starts with no reduction at -21; at -15 it gives
        // -15 - 0.75 * 36 / 12 = -17.25, which is also what the straight 4:1 line gives there, so
        // the curve has no step.
        if (L > -21.0 && L < -15.0) Q = L - 0.75 * (L + 21.0) * (L + 21.0) / 12.0;
        else if (L >= -15.0) Q = -18.0 + 0.25 * (L + 18.0);
        // Returns the gain minus 1, so 0 means no reduction. At 0 dB in, Q is -13.5 dB, the gain
        // about 0.211 and the result about -0.789.
        return std::pow(10.0, (Q - L) / 20.0) - 1.0;
    };
    // The second channel runs at half level, about 6 dB lower, and both results are summed so that
    // both curves have to be computed.
    HandLoop(state, [&](float x) { return static_cast<float>(gr(x)) + static_cast<float>(gr(0.5 * x)); });
}
BENCHMARK(Limit_tessaro);
