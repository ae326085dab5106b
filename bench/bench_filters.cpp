// Cost of the filter ops: ns per sample in 128-sample blocks at 48 kHz, each
// op through its registry entry beside a hand-written loop of its own
// arithmetic (the limit) and, where Faust's libraries have the same filter,
// the generated Faust peer (double precision). Rows are interleaved op, limit,
// peer. The juce::dsp peers run in filter_juce_bench.

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "faust/filter_dcblocker.h"
#include "faust/filter_diode_ladder.h"
#include "faust/filter_korg35_hpf.h"
#include "faust/filter_korg35_lpf.h"
#include "faust/filter_moog_ladder.h"
#include "faust/filter_svf_lp.h"
#include "faust/filter_svf_lp_mod.h"
#include "faust/filter_tf21.h"
#include "faust_peer.h"
#include "op_bench.h"
#include "peer_ratios.h"
#include "ops/common/filter_design.h"
#include "ops/common/halfband_fir.h"
#include "ops/common/tanh_double.h"
#include "ops/filters/euler_ladder.h"

namespace {

using namespace kelm::dsp;
using tsbench::kBlock;
using tsbench::kRate;
using tsbench::OpSetup;

// The capture name becomes the part after the slash, as in "FilterOp/ladder". The ratio table
// further down finds rows by these full names, so renaming a wrapper or a captured case means
// changing the table as well.
void FilterOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// A per-channel op on a stereo node, its two instances called as the runtime
// calls them.
void FilterOpPair(benchmark::State& state, OpSetup setup) { tsbench::runOpPair(state, setup); }
void FilterOpQuad(benchmark::State& state, OpSetup setup) { tsbench::runOpQuad(state, setup); }

// A hand-written loop over noise input (and noise modulation in octaves).
template <class Loop>
void runLimit(benchmark::State& state, Loop loop) {
    // Both blocks are filled before timing starts and replayed in every iteration. Different seeds
    // keep the modulation from following the input sample for sample.
    const std::vector<float> in = tsbench::benchNoise(kBlock, 1.0f, 1), mod = tsbench::benchNoise(kBlock, 1.0f, 2);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        // Passing the loop as a template parameter lets the compiler inline it here, so a limit
        // row need not pay for an indirect call. Filter history lives in variables the lambda
        // captures by reference, so it runs on from block to block.
        loop(in.data(), mod.data(), out.data(), kBlock);
        // Nothing reads the output, so without this pair the compiler could drop the stores and
        // the arithmetic behind them.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Items are samples, not blocks, so the reported rate is samples per second and its inverse is
    // the time per sample.
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// ------------------------------------------------------------ biquads

const BiquadCoeffs kLowpass1k = cookbookLowpass(cookbookW0(1000.0, kRate), 0.707);

void Limit_biquadDF1(benchmark::State& state) {
    BiquadDF1 s;
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        const BiquadCoeffs k = kLowpass1k;
        // The block works on a local copy of the history, which the compiler can hold in
        // registers, and writes it back once at the end. Without the write-back each block would
        // start from the old history.
        BiquadDF1 v = s;
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(v.step(k, in[i]));
        s = v;
    });
}

void Limit_biquadDF1Flushed(benchmark::State& state) {
    BiquadDF1 s;
    // The third argument is sin(w0) / (2Q) for Q = 0.7071, since 1 / (2 * 0.7071) is again 0.7071.
    // At 200 Hz w0 is about 0.02618, which gives about 0.0185.
    const BiquadCoeffs k = cookbookLowShelf(cookbookW0(200.0, kRate), 6.0, std::sin(cookbookW0(200.0, kRate)) * 0.7071067811865476);
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        BiquadDF1 v = s;
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(v.stepFlushed(k, in[i]));
        s = v;
    });
}

void Limit_floatBiquadPair(benchmark::State& state) {
    BasicBiquadDF1<float> s1, s2;
    // Every argument is a float so that the design and both sections stay in single precision. The
    // two sections share one coefficient set but need a history each, as the second filters the
    // output of the first.
    const auto k = cookbookHighpass(static_cast<float>(kTwoPi) * 100.0f / 48000.0f, 0.707f);
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        for (int i = 0; i < n; ++i) out[i] = s2.stepFlushed(k, s1.stepFlushed(k, in[i]));
    });
}

void Faust_tf21(benchmark::State& state) { runFaustPeer<Faust_filter_tf21>(state, {}); }

// A "q" the host glides: a new value before every block, 0.5 .. 8 and back
// over 64 blocks, at 1 kHz low-pass.
double glidedQ(int block) {
    // A triangle in the exponent, so q moves by equal ratios per block: phase 0 gives 0.5, phase
    // 16 gives 0.5 * 2^2 = 2, phase 32 gives the peak of 8, and phase 48 is back at 2. Phase 63
    // gives about 0.55, so the wrap to 0.5 is one more ordinary step.
    const int phase = block % 64;
    return 0.5 * std::exp2(4.0 * (phase < 32 ? phase : 64 - phase) / 32.0);
}

void FilterOpGlidedQ(benchmark::State& state) {
    // The op is driven by hand here because a parameter must change between blocks. The starting q
    // equals glidedQ(0), so the glide begins without a jump.
    tsbench::RegisteredOp op(OpSetup{"filter", {{"cutoff", 1000}, {"q", 0.5}}});
    int block = 0;
    for (auto _ : state) {
        // Set inside the timed loop on purpose: the cost of taking a new q is what this row adds
        // to the plain filter row.
        op.setParam("q", glidedQ(block++));
        op.process();
        benchmark::DoNotOptimize(op.output());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// The same section designed anew before every block, its history kept as it is.
void Limit_biquadDF1GlidedQ(benchmark::State& state) {
    BiquadDF1 s;
    int block = 0;
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        // The counter is captured by reference, so the glide goes on across calls and follows the
        // same q sequence as the op's row. The design runs once per block, so its cost is shared
        // by all the block's samples.
        const BiquadCoeffs k = cookbookLowpass(cookbookW0(1000.0, kRate), glidedQ(block++));
        BiquadDF1 v = s;
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(v.step(k, in[i]));
        s = v;
    });
}

// Rows run in the order they are registered, which is what puts each op next to its limit and
// peer. The settings match kLowpass1k, so both rows run the same low-pass.
BENCHMARK_CAPTURE(FilterOp, filter, OpSetup{"filter", {{"cutoff", 1000}, {"q", 0.707}}});
BENCHMARK(Limit_biquadDF1);
BENCHMARK(Faust_tf21);
BENCHMARK(FilterOpGlidedQ);
BENCHMARK(Limit_biquadDF1GlidedQ);
BENCHMARK_CAPTURE(FilterOp, shelf, OpSetup{"shelf", {{"gainDb", 6}}});
BENCHMARK(Limit_biquadDF1Flushed);
BENCHMARK_CAPTURE(FilterOp, sidechainHPF, OpSetup{"sidechainHPF", {{"order", 2}}});
BENCHMARK(Limit_floatBiquadPair);

// -------------------------------------------------------- first order

void Limit_onePole(benchmark::State& state) {
    // a is about exp(-0.1309) = 0.877 and b about 0.123. They add up to 1, so a constant input
    // passes at unity gain.
    const double a = std::exp(-kTwoPi * 1000.0 / kRate), b = 1.0 - a;
    double z = 0.0;
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        double v = z;
        // The flushed value is both the output and the next state, so a decaying tail cannot leave
        // a denormal in the feedback path.
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(v = flushDenormal(b * in[i] + a * v));
        z = v;
    });
}

void Limit_allpass(benchmark::State& state) {
    const double k = firstOrderAllpassCoeff(1000.0, kRate);
    double x1 = 0.0, y1 = 0.0;
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        for (int i = 0; i < n; ++i) {
            // One multiply serves both the feedforward and the feedback term. x1 and y1 must still
            // hold the previous sample here, so they are updated only after y is known.
            const double x = in[i], y = flushDenormal(k * (x - y1) + x1);
            x1 = x;
            y1 = y;
            out[i] = static_cast<float>(y);
        }
    });
}

void Limit_tilt(benchmark::State& state) {
    // A one-pole low-pass around 630 Hz with b about 0.0535 and a about 0.9465. As 1 - a equals b,
    // its gain at DC is exactly one, which the weights below rely on.
    const double w = kTwoPi * 630.0, b = 2.0 * w / (3.0 * kRate + w), a = (3.0 * kRate - w) / (3.0 * kRate + w);
    // The weights are offsets from unity for the low and high parts. lowW is 2^-5 - 1 = -0.96875,
    // so at DC, where v equals x, the output is 0.03125x, about -30 dB. Far above the corner v is
    // near zero and the output approaches 2x, about +6 dB.
    const double lowW = std::exp2(-30.0 / 6.0) - 1.0, highW = 1.0;
    double z = 0.0;
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        double v = z;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            v = flushDenormal(b * x + a * v);
            out[i] = static_cast<float>(x + lowW * v + highW * (x - v));
        }
        z = v;
    });
}

void Faust_dcblocker(benchmark::State& state) { runFaustPeer<Faust_filter_dcblocker>(state, {}); }

BENCHMARK_CAPTURE(FilterOp, onePole, OpSetup{"onePole", {{"cutoff", 1000}}});
BENCHMARK(Limit_onePole);
BENCHMARK(Faust_dcblocker);
BENCHMARK_CAPTURE(FilterOp, allpass, OpSetup{"allpass", {{"freq", 1000}}});
BENCHMARK(Limit_allpass);
BENCHMARK_CAPTURE(FilterOp, dcBlock, OpSetup{"dcBlock", {{"cutoff", 10}}});
// Registered a second time so that the peer is also measured right beside "dcBlock". Both rows
// carry the same name.
BENCHMARK(Faust_dcblocker);
BENCHMARK_CAPTURE(FilterOp, tilt, OpSetup{"tilt", {{"gain", 6}}});
BENCHMARK(Limit_tilt);

// ------------------------------------------------------ state variable

void Limit_svf(benchmark::State& state) {
    // The second argument is the damping 1/Q, about 1.414 here, not Q itself.
    const TptSvfCoeffs c = TptSvfCoeffs::design(tptGain(1000.0, kRate), 1.0 / 0.707);
    TptSvf s;
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        TptSvf v = s;
        for (int i = 0; i < n; ++i) {
            const TptSvfOutputs o = v.step(c, in[i]);
            // The outputs were already taken in o, so flushing changes only the state the next
            // sample starts from.
            v.flushStates();
            out[i] = static_cast<float>(o.lp);
        }
        s = v;
    });
}

void Limit_svfModulated(benchmark::State& state) {
    TptSvf s;
    runLimit(state, [&](const float* in, const float* mod, float* out, int n) {
        TptSvf v = s;
        for (int i = 0; i < n; ++i) {
            // Modulation is in octaves: +1 gives 2000 Hz and -1 gives 500 Hz. The upper bound
            // stays 100 Hz below half the sample rate, where the tangent in the gain would run to
            // infinity.
            const double fc = std::min(23900.0, std::max(20.0, 1000.0 * std::exp2(mod[i])));
            // The whole design is repeated for each sample, which is the main extra work compared
            // with Limit_svf.
            const TptSvfOutputs o = v.step(TptSvfCoeffs::design(tptGain(fc, kRate), 1.0 / 0.707), in[i]);
            v.flushStates();
            out[i] = static_cast<float>(o.lp);
        }
        s = v;
    });
}

void Limit_semSvf(benchmark::State& state) {
    // a1 solves the feedback loop in closed form, so no sample of delay is needed inside it. With
    // g about 0.0655 and k = 1 it is 1 / (1 + 0.0698), about 0.935.
    const double k = 1.0, g = tptGain(1000.0, kRate), a1 = 1.0 / (1.0 + g * (g + k));
    double ic1 = 0.0, ic2 = 0.0;
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        for (int i = 0; i < n; ++i) {
            const double u = std::tanh(in[i]);
            // Only the input is saturated, so the rest stays linear and can be solved directly.
            // Both outputs need the old ic1 and ic2, so the state updates come last.
            const double bp = a1 * ic1 + g * a1 * (u - ic2), lp = ic2 + g * bp;
            out[i] = static_cast<float>(lp);
            ic1 = flushDenormal(2.0 * bp - ic1);
            ic2 = flushDenormal(2.0 * lp - ic2);
        }
    });
}

void Faust_svfLp(benchmark::State& state) { runFaustPeer<Faust_filter_svf_lp>(state, {{"freq", 1000.f}, {"q", 0.707f}}); }
void Faust_svfLpModulated(benchmark::State& state) { runFaustPeer<Faust_filter_svf_lp_mod>(state, {}); }

// The trailing list names inputs left unconnected: with "cutoffMod" in it the cutoff is fixed, to
// match Limit_svf. The svfModulated row omits the list, so its cutoff is modulated as in
// Limit_svfModulated.
BENCHMARK_CAPTURE(FilterOp, svf, OpSetup{"svf", {{"cutoff", 1000}}, 1.0f, {"cutoffMod"}});
BENCHMARK(Limit_svf);
BENCHMARK(Faust_svfLp);
BENCHMARK_CAPTURE(FilterOp, svfModulated, OpSetup{"svf", {{"cutoff", 1000}}});
BENCHMARK(Limit_svfModulated);
BENCHMARK(Faust_svfLpModulated);
BENCHMARK_CAPTURE(FilterOp, semStateVariableFilter, OpSetup{"semStateVariableFilter", {}, 1.0f, {"cutoffMod"}});
BENCHMARK(Limit_semSvf);

// ------------------------------------------------------------- ladders

// The same arithmetic as "ladder" (its folded stages, tanhDouble and the
// half-band block sums), one channel.
void Limit_ladder(benchmark::State& state) {
    const HalfbandPhases phases = HalfbandPhases::fromTaps(halfbandKaiserTaps());
    HalfbandChannel channel;
    HalfbandChannel* channels = &channel;
    // The stages run at twice the sample rate, hence 96000 in the tangent: g is about 0.0327 and G
    // about 0.0317.
    const double g = std::tan(kPi * 1000.0 / 96000.0), G = g / (1.0 + g), k = 2.0, gain = 1.0;
    double s[4] = {}, rest = 0.0, saturated3 = 0.0;
    auto step = [&](double v) {
        const double r1 = (1.0 - G) * s[0], r2 = (1.0 - G) * s[1], r3 = (1.0 - G) * s[2], r4 = (1.0 - G) * s[3];
        // rest and saturated3 still hold the previous step's values here. Together they make k *
        // (r4 + G * saturated3), which is k times the previous y4, so the feedback is one step
        // late at the doubled rate. Both must be read before they are overwritten below.
        const double y1 = G * tanhDouble((v - rest) - (k * G) * saturated3) + r1;
        const double y2 = G * tanhDouble(y1) + r2;
        const double y3 = G * tanhDouble(y2) + r3;
        saturated3 = tanhDouble(y3);
        const double y4 = G * saturated3 + r4;
        rest = k * r4;
        // The trapezoidal update 2y - s, written as y plus the change.
        s[0] = y1 + (y1 - s[0]);
        s[1] = y2 + (y2 - s[1]);
        s[2] = y3 + (y3 - s[2]);
        s[3] = y4 + (y4 - s[3]);
        return y4;
    };
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        // Each input sample yields two samples at the doubled rate, and first must be stepped
        // before second because they share the ladder state. The addresses of in, out and gain
        // stand in for one-element channel arrays.
        runOversampled<double>(phases, &channels, &in, &out, &gain, n, [&](int, double& first, double& second) {
            first = step(first);
            second = step(second);
        });
    });
}

void Limit_eulerLadder(benchmark::State& state) {
    EulerTanhLadder ladder;
    const double G = 1.0 - std::exp(-kTwoPi * 1000.0 / kRate);
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(ladder.step(in[i], G, 2.0, 1.0));
    });
}

// The same ladder with its stage coefficient taken per sample from the
// modulation in octaves, as the chips do with "cutoffMod" connected.
void Limit_eulerLadderModulated(benchmark::State& state) {
    EulerTanhLadder ladder;
    runLimit(state, [&](const float* in, const float* mod, float* out, int n) {
        for (int i = 0; i < n; ++i) {
            // The same bounds as in the modulated state variable loop, 20 Hz to 23900 Hz at this
            // rate. The stage coefficient then needs an exp2 and an exp per sample, which the
            // fixed-cutoff row computes only once.
            const double fc = std::min(kRate / 2.0 - 100.0, std::max(20.0, 1000.0 * std::exp2(mod[i])));
            out[i] = static_cast<float>(ladder.step(in[i], 1.0 - std::exp(-kTwoPi * fc / kRate), 2.0, 1.0));
        }
    });
}

// freq is a normalised control in this peer, not Hz as in Faust_svfLp, so the row compares cost
// and not an identical response to the 1000 Hz op.
void Faust_moogLadder(benchmark::State& state) { runFaustPeer<Faust_filter_moog_ladder>(state, {{"freq", 0.4f}, {"Q", 4.f}}); }
void Faust_diodeLadder(benchmark::State& state) { runFaustPeer<Faust_filter_diode_ladder>(state, {{"freq", 0.4f}, {"Q", 4.f}}); }

BENCHMARK_CAPTURE(FilterOp, ladder, OpSetup{"ladder", {{"cutoff", 1000}, {"resonance", 0.6}}});
BENCHMARK_CAPTURE(FilterOpPair, ladder, OpSetup{"ladder", {{"cutoff", 1000}, {"resonance", 0.6}}});
BENCHMARK_CAPTURE(FilterOpQuad, ladder, OpSetup{"ladder", {{"cutoff", 1000}, {"resonance", 0.6}}});
BENCHMARK(Limit_ladder);
BENCHMARK(Faust_moogLadder);
BENCHMARK_CAPTURE(FilterOp, otaLadder, OpSetup{"otaLadder", {{"cutoff", 1000}, {"resonance", 0.5}}, 1.0f, {"cutoffMod"}});
BENCHMARK_CAPTURE(FilterOpPair, otaLadder, OpSetup{"otaLadder", {{"cutoff", 1000}, {"resonance", 0.5}}, 1.0f, {"cutoffMod"}});
BENCHMARK(Limit_eulerLadder);
BENCHMARK_CAPTURE(FilterOp, cem3320Filter, OpSetup{"cem3320Filter", {}, 1.0f, {"cutoffMod"}});
BENCHMARK_CAPTURE(FilterOpPair, cem3320Filter, OpSetup{"cem3320Filter", {}, 1.0f, {"cutoffMod"}});
BENCHMARK_CAPTURE(FilterOp, ssm2040Filter, OpSetup{"ssm2040Filter", {}, 1.0f, {"cutoffMod"}});
BENCHMARK_CAPTURE(FilterOpPair, ssm2040Filter, OpSetup{"ssm2040Filter", {}, 1.0f, {"cutoffMod"}});
// The same op as the rows above without the list of unconnected inputs, so "cutoffMod" is fed. Its
// limit is therefore Limit_eulerLadderModulated.
BENCHMARK_CAPTURE(FilterOp, cem3320FilterModulated, OpSetup{"cem3320Filter", {}});
BENCHMARK_CAPTURE(FilterOpPair, cem3320FilterModulated, OpSetup{"cem3320Filter", {}});
BENCHMARK_CAPTURE(FilterOp, ssm2040FilterModulated, OpSetup{"ssm2040Filter", {}});
BENCHMARK_CAPTURE(FilterOpPair, ssm2040FilterModulated, OpSetup{"ssm2040Filter", {}});
BENCHMARK(Limit_eulerLadderModulated);
BENCHMARK_CAPTURE(FilterOp, diodeLadder, OpSetup{"diodeLadder", {{"Q", 10}}, 1.0f, {"cv"}});
BENCHMARK_CAPTURE(FilterOpPair, diodeLadder, OpSetup{"diodeLadder", {{"Q", 10}}, 1.0f, {"cv"}});
BENCHMARK_CAPTURE(FilterOp, diodeLadderModulated, OpSetup{"diodeLadder", {{"Q", 10}, {"fmDepth", 0.1}}});
BENCHMARK(Faust_diodeLadder);

// Beyond the Faust ladders (single tanh or none per stage in the Moog one, no
// oversampling), the ops run in double precision with an accurate tanh per
// stage; "diodeLadder" also runs at twice the rate between 63-tap half-band
// filters, with 22 coupling sections per step.
const bool kLadderRatios = tsbench::printRatios({
    {"FilterOp/ladder", "Limit_ladder"},
    {"FilterOp/ladder", "Faust_moogLadder"},
    {"FilterOpPair/ladder", "Faust_moogLadder"},
    {"FilterOpQuad/ladder", "Faust_moogLadder"},
    {"FilterOp/otaLadder", "Limit_eulerLadder"},
    {"FilterOp/cem3320Filter", "Limit_eulerLadder"},
    {"FilterOp/ssm2040Filter", "Limit_eulerLadder"},
    {"FilterOpPair/otaLadder", "Faust_diodeLadder"},
    {"FilterOpPair/cem3320Filter", "Faust_diodeLadder"},
    {"FilterOpPair/ssm2040Filter", "Faust_diodeLadder"},
    {"FilterOpPair/otaLadder", "Faust_moogLadder"},
    {"FilterOpPair/cem3320Filter", "Faust_moogLadder"},
    {"FilterOpPair/ssm2040Filter", "Faust_moogLadder"},
    {"FilterOp/cem3320FilterModulated", "Limit_eulerLadderModulated"},
    {"FilterOp/ssm2040FilterModulated", "Limit_eulerLadderModulated"},
    {"FilterOp/diodeLadder", "Faust_diodeLadder"},
    {"FilterOpPair/diodeLadder", "Faust_diodeLadder"},
    {"FilterOpPair/diodeLadder", "Faust_moogLadder"},
});

// ---------------------------------------------- Korg-35, MS-20, vactrol

void Limit_korg35hp(benchmark::State& state) {
    // fc comes to 87 * exp(0.71 / 1.3), about 150 Hz, and the damping d to about 1.315. Both are
    // fixed before timing, so the loop measures only the filter step.
    const double fc = 87.0 * std::exp((8.7 * 0.3 - 1.9) / 1.3), d = 1.5 - 1.32 * 1.3 / 9.3;
    const TptSvfCoeffs c = TptSvfCoeffs::design(tptGain(fc, kRate), d);
    TptSvf s;
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        for (int i = 0; i < n; ++i) {
            const TptSvfOutputs o = s.step(c, in[i]);
            // Twice the band-pass is added to the high-pass output. The flush here covers the
            // output only, and s is stepped in place.
            out[i] = static_cast<float>(flushDenormal(o.hp + 2.0 * o.bp));
        }
    });
}

void Limit_ms20(benchmark::State& state) {
    // k is 1.005, the damping at half resonance, and e is the level at which the feedback
    // saturates. g is kept apart from c because the low-pass line uses it directly.
    const double k = 2.0 - 1.99 * 0.5, e = 2.0, g = tptGain(1000.0, kRate);
    const TptSvfCoeffs c = TptSvfCoeffs::design(g, k);
    double ic1 = 0.0, ic2 = 0.0;
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        for (int i = 0; i < n; ++i) {
            // Near zero this is almost ic2 itself, while large states level off at 2 in size: ic2
            // = 4 gives about 1.93. Only the value fed back into the band-pass is limited; the
            // low-pass below adds the unsaturated ic2.
            const double u = e * std::tanh(ic2 / e);
            const double bp = c.a1 * ic1 + c.a2 * (in[i] - u), lp = ic2 + g * bp;
            ic1 = flushDenormal(2.0 * bp - ic1);
            ic2 = flushDenormal(2.0 * lp - ic2);
            out[i] = static_cast<float>(-lp);
        }
    });
}

void Faust_korg35Lpf(benchmark::State& state) { runFaustPeer<Faust_filter_korg35_lpf>(state, {{"freq", 0.5f}, {"Q", 3.5f}}); }
void Faust_korg35Hpf(benchmark::State& state) { runFaustPeer<Faust_filter_korg35_hpf>(state, {{"freq", 0.3f}, {"Q", 2.f}}); }

BENCHMARK_CAPTURE(FilterOp, korg35, OpSetup{"korg35", {}, 1.0f, {"cv"}});
BENCHMARK(Faust_korg35Lpf);
BENCHMARK_CAPTURE(FilterOp, korg35hp, OpSetup{"korg35hp", {}, 1.0f, {"cv"}});
BENCHMARK(Limit_korg35hp);
BENCHMARK(Faust_korg35Hpf);
BENCHMARK_CAPTURE(FilterOp, ms20Filter, OpSetup{"ms20Filter", {}, 1.0f, {"cutoffMod"}});
BENCHMARK(Limit_ms20);
// Repeated so that the same peer also stands next to the "ms20Filter" rows.
BENCHMARK(Faust_korg35Lpf);
BENCHMARK_CAPTURE(FilterOp, vactrolFilter, OpSetup{"vactrolFilter", {}, 1.0f, {"cutoffMod"}});

// --------------------------------------------------- weighting curves

void Limit_kWeighting(benchmark::State& state) {
    // K-weighting coefficients that hold only at 48 kHz, ordered b0, b1, b2, a1, a2. The shelf has
    // unity gain at DC and about 1.585, or +4 dB, at the top. The second section's numerator sums
    // to zero, so it blocks DC.
    const BiquadCoeffs shelf{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585};
    const BiquadCoeffs hp{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};
    BiquadDF1 s1, s2;
    runLimit(state, [&](const float* in, const float*, float* out, int n) {
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(s2.stepFlushed(hp, s1.stepFlushed(shelf, in[i])));
    });
}

// libebur128 K-weights, squares and sums (its per-block loudness work).
void Libebur128_addFrames(benchmark::State& state) {
    // One channel in momentary mode only, so the library's peak measurements do not add to the
    // time. Creating and destroying the state stays outside the timed loop.
    ebur128_state* st = ebur128_init(1, static_cast<unsigned long>(kRate), EBUR128_MODE_M);
    const std::vector<float> in = tsbench::benchNoise(kBlock, 1.0f, 1);
    for (auto _ : state) {
        ebur128_add_frames_float(st, in.data(), kBlock);
        // The library's results stay in its own state and are never read, so the clobber marks
        // that memory as observed after each block.
        benchmark::ClobberMemory();
    }
    ebur128_destroy(&st);
    state.SetItemsProcessed(state.iterations() * kBlock);
}

BENCHMARK_CAPTURE(FilterOp, kWeighting, OpSetup{"kWeighting", {}});
BENCHMARK(Limit_kWeighting);
BENCHMARK(Libebur128_addFrames);
BENCHMARK_CAPTURE(FilterOp, riaaEQ, OpSetup{"riaaEQ", {{"iecRolloff", 1}}});

}  // namespace
