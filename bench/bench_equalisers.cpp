// Cost of the equaliser and crossover ops: ns per sample in 128-sample blocks
// at 48 kHz, each op through its registry entry beside a hand-written loop of
// its own arithmetic (the limit) and the Faust peer doing the same work
// (chains of fi.tf21 sections, fi.crossover2LR4, the tone stack function).
// Rows are interleaved op, limit, peer. "Glide" rows move a smoothed control
// every block, so the op redesigns its sections per sample.
//
// What the op and its peer share, and where their work differs:
// - The same number of second-order sections, run in double with float ports,
//   on the same noise (the same generator and seed), in 128-sample blocks,
//   CPU time.
// - The op is called through its registry entry (one indirect call and the
//   adapter's unpacking of the pointer arrays), the peer's compute() directly.
//   An empty call costs the op 20 to 50 ns of block setup and hygiene against
//   about 1 ns for the peer: 0.2 to 0.4 ns of the op's 3.5 to 20 ns per
//   sample.
// - The peers' sections are cookbook peaks, whose b1 equals a1: the Faust
//   compiler folds such a pair into one product, a1 (y1 - x1), so a peer
//   section costs four products and four sums. graphicEQ and limitedActionEQ
//   run peaks too but do not fold (five products and four sums per section);
//   the shelves of pultecEQ and voxTopBoostToneStack have five distinct
//   coefficients, which those ops run as four products per section with the
//   sections' b0 applied once at the output (one product per sample more).
// - Work the op does and the peer does not: the output flush below 1e-30 and
//   the end-of-block state hygiene (all four); the trim gain and a scan of
//   the input for NaN and infinities (voxTopBoostToneStack); the dry/wet mix
//   with the output gain (graphicEQ); the rounding of every history to float
//   (two conversions per section and side), the per-sample output-gain glide
//   and the mix (limitedActionEQ).

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "faust/eq_crossover2lr4.h"
#include "faust/eq_tf21x10.h"
#include "faust/eq_tf21x2.h"
#include "faust/eq_tf21x3.h"
#include "faust/eq_tf21x4.h"
#include "faust/eq_tf21x7_stereo.h"
#include "faust/eq_tonestack.h"
#include "faust/filter_tf21.h"
#include "faust_peer.h"
#include "op_bench.h"
#include "ops/common/filter_design.h"

namespace {

using namespace kelm::dsp;
using tsbench::kBlock;
using tsbench::kRate;
using tsbench::OpSetup;

void EqOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// An op whose control `name` flips between two values every block, so its
// smoothed values never settle.
void EqGlide(benchmark::State& state, OpSetup setup, const char* name, double a, double b) {
    tsbench::RegisteredOp op(setup);
    bool flip = false;
    for (auto _ : state) {
        op.setParam(name, (flip = !flip) ? a : b);
        op.process();
        benchmark::DoNotOptimize(op.output());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

template <class Loop>
void runLimit(benchmark::State& state, Loop loop) {
    const std::vector<float> in = tsbench::benchNoise(kBlock, 1.0f, 1);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        loop(in.data(), out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// N cookbook peaking sections in series, transposed direct form II (or direct form I).
template <int N, bool DirectFormI>
void Limit_sections(benchmark::State& state) {
    std::array<BiquadCoeffs, N> k;
    for (int i = 0; i < N; ++i) k[i] = cookbookPeaking(cookbookW0(31.25 * std::exp2(i), kRate), 1.4, 6.0);
    std::array<BiquadTDF2, N> t{};
    std::array<BiquadDF1, N> d{};
    runLimit(state, [&](const float* in, float* out, int n) {
        for (int i = 0; i < n; ++i) {
            double y = in[i];
            for (int s = 0; s < N; ++s) y = DirectFormI ? d[s].step(k[s], y) : t[s].step(k[s], y);
            out[i] = static_cast<float>(y);
        }
    });
}

template <class Peer>
void Faust(benchmark::State& state) {
    runFaustPeer<Peer>(state, {});
}

// The dilated half-band tree of "linearPhaseEQ" written out: nine 19-tap stages
// with taps 2^r apart, products in float summed in double, ten weighted bands.
void Limit_linearPhaseTree(benchmark::State& state) {
    constexpr int kStages = 9, kTaps = 19, kLatency = 4599;
    std::array<float, kTaps> h{};
    for (int k = -9; k <= 9; ++k) h[k + 9] = k == 0 ? 0.5f : static_cast<float>(std::sin(kPi * k / 2.0) / (kPi * k) * 0.5);
    std::array<std::vector<float>, kStages> line;
    std::array<int, kStages> at{};
    for (int r = 0; r < kStages; ++r) line[r].assign(18 * (1 << r) + 1, 0.0f);
    std::array<std::vector<float>, kStages - 1> align;
    std::array<int, kStages - 1> alignAt{};
    for (int r = 0; r < kStages - 1; ++r) align[r].assign(kLatency - 9 * ((2 << r) - 1), 0.0f);
    const std::array<double, 10> gain{1, 1.1, 0.9, 1, 1.2, 1, 0.8, 1, 1, 1.05};
    runLimit(state, [&](const float* in, float* out, int n) {
        for (int i = 0; i < n; ++i) {
            float band[10], x = in[i];
            for (int r = 0; r < kStages; ++r) {
                std::vector<float>& l = line[r];
                const int size = static_cast<int>(l.size()), spread = 1 << r;
                l[at[r]] = x;
                double acc = 0.0;
                for (int k = 0, j = at[r]; k < kTaps; ++k) {
                    acc += static_cast<double>(h[k] * l[j]);
                    j -= spread;
                    if (j < 0) j += size;
                }
                int mid = at[r] - 9 * spread;
                if (mid < 0) mid += size;
                band[r] = l[mid] - static_cast<float>(acc);
                x = static_cast<float>(acc);
                at[r] = at[r] + 1 == size ? 0 : at[r] + 1;
            }
            band[9] = x;
            for (int r = 0; r < kStages - 1; ++r) {
                float& slot = align[r][alignAt[r]];
                const float y = slot;
                slot = band[r];
                band[r] = y;
                alignAt[r] = alignAt[r] + 1 == static_cast<int>(align[r].size()) ? 0 : alignAt[r] + 1;
            }
            double sum = 0.0;
            for (int b = 0; b < 10; ++b) sum += gain[b] * band[9 - b];
            out[i] = static_cast<float>(sum);
        }
    });
}

// ------------------------------------------------------ one section

BENCHMARK_CAPTURE(EqOp, abbey500HzBass, OpSetup{"abbey500HzBass", {{"gainDb", 6}}});
BENCHMARK_TEMPLATE(Limit_sections, 1, true);
BENCHMARK_TEMPLATE(Faust, Faust_filter_tf21);
BENCHMARK_CAPTURE(EqOp, abbeyPresenceEQ, OpSetup{"abbeyPresenceEQ", {{"gainDb", 6}}});
BENCHMARK_CAPTURE(EqOp, inductorEQ, OpSetup{"inductorEQ", {{"gainDb", 6}}});
BENCHMARK_CAPTURE(EqOp, be740BassCut, OpSetup{"be740BassCut", {{"position", 3}}});
BENCHMARK_TEMPLATE(Limit_sections, 1, false);
BENCHMARK_CAPTURE(EqOp, proportionalQ, OpSetup{"proportionalQ", {{"gainDb", 6}}});
BENCHMARK_CAPTURE(EqOp, headBumpEQ, OpSetup{"headBumpEQ", {}});
BENCHMARK_CAPTURE(EqOp, bootstrapLF, OpSetup{"bootstrapLF", {}});
BENCHMARK_TEMPLATE(Faust, Faust_filter_tf21);

// ------------------------------------------------------ two and three sections

BENCHMARK_CAPTURE(EqOp, neveBA182HPF, OpSetup{"neveBA182HPF", {}});
BENCHMARK_CAPTURE(EqOp, neveBA205EQ, OpSetup{"neveBA205EQ", {{"lfGainDb", 6}, {"hfGainDb", 6}}});
BENCHMARK_CAPTURE(EqOp, presenceShelf, OpSetup{"presenceShelf", {{"peakDb", 6}, {"shelfDb", 3}}});
BENCHMARK_TEMPLATE(Limit_sections, 2, true);
BENCHMARK_TEMPLATE(Faust, Faust_eq_tf21x2);
BENCHMARK_CAPTURE(EqOp, baxandallTone, OpSetup{"baxandallTone", {{"bass", 6}, {"treble", 6}}});
BENCHMARK_CAPTURE(EqOp, porterTone, OpSetup{"porterTone", {{"bass", 6}, {"treble", 6}}});
BENCHMARK_TEMPLATE(Limit_sections, 2, false);
BENCHMARK_TEMPLATE(Faust, Faust_eq_tf21x2);
BENCHMARK_CAPTURE(EqOp, robinsonTone, OpSetup{"robinsonTone", {{"bass", 6}, {"mid", 6}, {"treble", 6}}});
BENCHMARK_TEMPLATE(Limit_sections, 3, false);
BENCHMARK_CAPTURE(EqOp, voxTopBoostToneStack, OpSetup{"voxTopBoostToneStack", {}});
BENCHMARK_TEMPLATE(Limit_sections, 3, true);
BENCHMARK_TEMPLATE(Faust, Faust_eq_tf21x3);

// ------------------------------------------------------ four and more

BENCHMARK_CAPTURE(EqOp, pultecEQ, OpSetup{"pultecEQ", {{"lfBoostDb", 6}, {"hfBoostDb", 6}, {"hfAttenDb", 3}}});
BENCHMARK_TEMPLATE(Limit_sections, 4, true);
BENCHMARK_TEMPLATE(Faust, Faust_eq_tf21x4);
BENCHMARK_CAPTURE(EqOp, abbeyChannelBPF, OpSetup{"abbeyChannelBPF", {{"bassAot", 6}}});
BENCHMARK_TEMPLATE(Limit_sections, 4, false);
BENCHMARK_TEMPLATE(Faust, Faust_eq_tf21x4);
// Stereo: one call-sample is a left/right pair of seven sections each.
BENCHMARK_CAPTURE(EqOp, limitedActionEQ,
                  OpSetup{"limitedActionEQ", {{"gainBand0", 3}, {"gainBand1", 3}, {"gainBand2", 3}, {"gainBand3", 3},
                                              {"gainBand4", 3}, {"gainBand5", 3}, {"gainBand6", 3}}});
BENCHMARK_TEMPLATE(Faust, Faust_eq_tf21x7_stereo);
BENCHMARK_CAPTURE(EqOp, graphicEQ,
                  OpSetup{"graphicEQ", {{"gainBand0", 3}, {"gainBand1", 3}, {"gainBand2", 3}, {"gainBand3", 3},
                                        {"gainBand4", 3}, {"gainBand5", 3}, {"gainBand6", 3}, {"gainBand7", 3},
                                        {"gainBand8", 3}, {"gainBand9", 3}}});
BENCHMARK_TEMPLATE(Limit_sections, 10, false);
BENCHMARK_TEMPLATE(Faust, Faust_eq_tf21x10);

// ------------------------------------------------------ tone stack, crossovers, linear phase

BENCHMARK_CAPTURE(EqOp, guitarToneStack, OpSetup{"guitarToneStack", {}});
BENCHMARK_TEMPLATE(Faust, Faust_eq_tonestack);
BENCHMARK_CAPTURE(EqOp, lrXover, OpSetup{"lrXover", {}});
BENCHMARK_TEMPLATE(Limit_sections, 4, true);
BENCHMARK_TEMPLATE(Faust, Faust_eq_crossover2lr4);
BENCHMARK_CAPTURE(EqOp, bandSplit, OpSetup{"bandSplit", {}});
BENCHMARK_CAPTURE(EqOp, linearPhaseEQ, OpSetup{"linearPhaseEQ", {{"band3Db", 4}}});
BENCHMARK(Limit_linearPhaseTree);

// ------------------------------------------------------ gliding controls (per-sample redesigns)

BENCHMARK_CAPTURE(EqGlide, abbeyChannelBPF_bass, OpSetup{"abbeyChannelBPF", {}}, "bassAot", -12.0, 12.0);
BENCHMARK_CAPTURE(EqGlide, baxandallTone_bass, OpSetup{"baxandallTone", {}}, "bass", -20.0, 20.0);
BENCHMARK_CAPTURE(EqGlide, porterTone_bassFreq, OpSetup{"porterTone", {{"bass", 6}}}, "bassFreq", 20.0, 500.0);
BENCHMARK_CAPTURE(EqGlide, robinsonTone_mid, OpSetup{"robinsonTone", {}}, "mid", -12.0, 12.0);
BENCHMARK_CAPTURE(EqGlide, guitarToneStack_treble, OpSetup{"guitarToneStack", {}}, "treble", 0.0, 1.0);
BENCHMARK_CAPTURE(EqGlide, voxTopBoostToneStack_bass, OpSetup{"voxTopBoostToneStack", {}}, "bass", 0.0, 1.0);
BENCHMARK_CAPTURE(EqGlide, headBumpEQ_freq, OpSetup{"headBumpEQ", {}}, "freq", 20.0, 500.0);
BENCHMARK_CAPTURE(EqGlide, bootstrapLF_freq, OpSetup{"bootstrapLF", {}}, "freq", 1.0, 50.0);

}  // namespace
