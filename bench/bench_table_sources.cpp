// Cost of the table, additive, FM and sample sources: ns per sample in
// 128-sample blocks at 48 kHz, called through their registry entries with
// every input connected to noise, each beside its peer: Faust's os.osc for
// "wavetable", and hand-written loops of the same arithmetic for the others
// ("additiveOscBank" beside the direct sum of its 24 sines, which it should
// beat). Also the PADsynth table rebuild and the scanner bank's one-off build.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "faust/tbl_os_osc.h"
#include "faust_peer.h"
#include "op_bench.h"
#include "ops/common/helpers.h"
#include "ops/sources/padSynth.h"
#include "ops/sources/sampleVoice.h"
#include "ops/sources/wavetableMorphScanner.h"

namespace {

using tsbench::kBlock;
using tsbench::kRate;
using tsbench::OpSetup;
namespace dsp = kelm::dsp;

// A value the compiler cannot fold into the loop, as the op's parameters.
double runtimeValue(double v) {
    volatile double source = v;
    return source;
}

template <class Body>
void runLoop(benchmark::State& state, Body body) {
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        body(out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void TableOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// ------------------------------------------------------------------ wavetable

BENCHMARK_CAPTURE(TableOp, wavetable, OpSetup{"wavetable", {{"freq", 440}, {"position", 1.5}}, 0.0f});

void BM_Wavetable_FaustPeer(benchmark::State& state) { runFaustPeer<Faust_tbl_os_osc>(state, {{"freq", 440.f}}); }
BENCHMARK(BM_Wavetable_FaustPeer);

BENCHMARK_CAPTURE(TableOp, wavetableMorph, OpSetup{"wavetableMorph", {{"morph", 3.5}, {"smoothMs", 5}}});

// ------------------------------------------------------ wavetableMorphScanner

BENCHMARK_CAPTURE(TableOp, wavetableMorphScanner, OpSetup{"wavetableMorphScanner", {{"scan", 20.5}}});

// 16 reads and five four-point cubics per sample on the shared bank, the
// frequency input added per sample as the op adds it.
void BM_Scanner_Reference(benchmark::State& state) {
    namespace wt = kelm::ops::wavetableMorphScannerV2;
    const auto& level = wt::getBank()[1];
    const double hz = runtimeValue(440.0), invRate = runtimeValue(1.0 / kRate);
    const double w = runtimeValue(0.5);
    const std::vector<float> freqMod = tsbench::benchNoise(kBlock, 1.0f);
    double phase = 0.0;
    runLoop(state, [&](float* out) {
        for (int i = 0; i < kBlock; ++i) {
            const double inc = (hz + freqMod[i]) * invRate;
            const double p0 = wt::readFrame(level[19], phase), p1 = wt::readFrame(level[20], phase);
            const double p2 = wt::readFrame(level[21], phase), p3 = wt::readFrame(level[22], phase);
            out[i] = static_cast<float>(dsp::catmullRom(p0, p1, p2, p3, w));
            phase += inc;
            if (phase >= 1.0) phase -= 1.0;
        }
    });
}
BENCHMARK(BM_Scanner_Reference);

void BM_ScannerBank_FirstBuild(benchmark::State& state) {
    namespace wt = kelm::ops::wavetableMorphScannerV2;
    auto bank = std::make_unique<wt::Bank>();
    for (auto _ : state) {
        wt::buildBank(*bank);
        benchmark::DoNotOptimize(bank->data());
    }
    state.SetLabel("ms per build = ns / 1e6");
}
BENCHMARK(BM_ScannerBank_FirstBuild)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(TableOp, userSampleWavetable, OpSetup{"userSampleWavetable", {{"framePos", 0.4}}});

// ---------------------------------------------------------- additiveOscBank

BENCHMARK_CAPTURE(TableOp, additiveOscBank, OpSetup{"additiveOscBank", {{"freq", 220}}});

// The direct sum of 24 partials r^k sin(theta + k phi), one sine each.
void BM_Additive_DirectSum24(benchmark::State& state) {
    const double r = runtimeValue(0.85), step = runtimeValue(dsp::kTwoPi * 220.0 / kRate);
    double theta = 0.0;
    runLoop(state, [&](float* out) {
        for (int i = 0; i < kBlock; ++i) {
            double y = 0.0, weight = 1.0;
            for (int k = 0; k < 24; ++k, weight *= r) y += weight * std::sin(theta * (k + 1));
            out[i] = static_cast<float>(y * 0.15);
            theta += step;
            if (theta >= dsp::kTwoPi) theta -= dsp::kTwoPi;
        }
    });
}
BENCHMARK(BM_Additive_DirectSum24);

// ------------------------------------------------------------------ padSynth

BENCHMARK_CAPTURE(TableOp, padSynth, OpSetup{"padSynth", {{"freq", 220}}});

// A marked rebuild and the block that makes it: the cost a moving "bandwidth"
// adds at most once per 1024 samples.
void BM_PadSynth_Rebuild(benchmark::State& state) {
    kelm::ops::PadSynthOp_Rt pad(kRate);
    std::vector<float> out(kBlock);
    int seed = 1;
    for (auto _ : state) {
        pad.reset();
        pad.setParam("seed", ++seed);
        pad.process(nullptr, out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel("one block at 48 kHz = 2667 us");
}
BENCHMARK(BM_PadSynth_Rebuild)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------------------ fm

BENCHMARK_CAPTURE(TableOp, fm, OpSetup{"fm", {{"carrierFreq", 440}, {"modRatio", 2}, {"modIndex", 3}}});

// Two sines a sample, both phases wrapped; frequency and index inputs added per sample.
void BM_Fm_Reference(benchmark::State& state) {
    const double hz = runtimeValue(440.0), ratio = runtimeValue(2.0), radPerHz = runtimeValue(dsp::kTwoPi / kRate);
    const double index = runtimeValue(3.0);
    const std::vector<float> freqMod = tsbench::benchNoise(kBlock, 1.0f, 1), idxMod = tsbench::benchNoise(kBlock, 1.0f, 2);
    double c = 0.0, m = 0.0;
    runLoop(state, [&](float* out) {
        for (int i = 0; i < kBlock; ++i) {
            const double f = hz + freqMod[i];
            out[i] = static_cast<float>(std::sin(c + (index + idxMod[i]) * std::sin(m)));
            c += f * radPerHz;
            m += f * ratio * radPerHz;
            if (c >= dsp::kTwoPi) c -= dsp::kTwoPi;
            if (m >= dsp::kTwoPi) m -= dsp::kTwoPi;
        }
    });
}
BENCHMARK(BM_Fm_Reference);

BENCHMARK_CAPTURE(TableOp, fmOperator, OpSetup{"fmOperator", {{"freq", 440}, {"feedback", 0.5}}});

// One sine with two-sample feedback, phase and level inputs applied per sample.
void BM_FmOperator_Reference(benchmark::State& state) {
    const double w = runtimeValue(dsp::kTwoPi * 440.0 / kRate), k = runtimeValue(0.25);
    const std::vector<float> phaseMod = tsbench::benchNoise(kBlock, 1.0f, 1), levelMod = tsbench::benchNoise(kBlock, 1.0f, 2);
    double phase = 0.0, fb1 = 0.0, fb2 = 0.0;
    runLoop(state, [&](float* out) {
        for (int i = 0; i < kBlock; ++i) {
            const double v = std::sin(phaseMod[i] + phase + k * (fb1 + fb2)) * levelMod[i];
            out[i] = static_cast<float>(v);
            fb2 = fb1;
            fb1 = v;
            phase += w;
            if (phase >= dsp::kTwoPi) phase -= dsp::kTwoPi;
        }
    });
}
BENCHMARK(BM_FmOperator_Reference);

BENCHMARK_CAPTURE(TableOp, sixOpFmAlgorithmRouter,
                  OpSetup{"sixOpFmAlgorithmRouter", {{"algorithm", 5}, {"feedback", 4}, {"op2Level", 0.5},
                                                    {"op4Level", 0.5}, {"op6Level", 0.5}, {"op3Level", 1},
                                                    {"op5Level", 1}}});

// Algorithm 5 written out: three carrier-modulator pairs, feedback on 6, six
// sines; the pitch input added per sample.
void BM_SixOpFm_Reference(benchmark::State& state) {
    std::array<double, 6> w{}, phase{};
    for (int p = 0; p < 6; ++p) w[p] = runtimeValue(dsp::kTwoPi / kRate);
    const double hz = runtimeValue(220.0);
    const std::vector<float> pitchMod = tsbench::benchNoise(kBlock, 1.0f);
    const double fbScale = runtimeValue(4.0 / 7.0 * dsp::kPi * 0.5);
    double prev1 = 0.0, prev2 = 0.0;
    runLoop(state, [&](float* out) {
        for (int i = 0; i < kBlock; ++i) {
            const double o6 = std::sin(phase[5] + (prev1 + prev2) * fbScale) * 0.5;
            const double o5 = std::sin(phase[4] + o6);
            const double o4 = std::sin(phase[3]) * 0.5;
            const double o3 = std::sin(phase[2] + o4);
            const double o2 = std::sin(phase[1]) * 0.5;
            const double o1 = std::sin(phase[0] + o2);
            prev2 = prev1;
            prev1 = o6;
            out[i] = static_cast<float>((o1 + o3 + o5) * 0.5773502691896258);
            const double f0 = hz + pitchMod[i];
            for (int p = 0; p < 6; ++p) {
                phase[p] += f0 * w[p];
                if (phase[p] >= dsp::kTwoPi) phase[p] -= dsp::kTwoPi;
            }
        }
    });
}
BENCHMARK(BM_SixOpFm_Reference);

// --------------------------------------------------------------- sampleVoice

BENCHMARK_CAPTURE(TableOp, sampleVoice, OpSetup{"sampleVoice", {{"freq", 330}}});

// One looping note held, inputs unconnected: the playback work alone (the
// registry row above restarts notes on its noise trigger every few samples).
void BM_SampleVoice_Playing(benchmark::State& state) {
    kelm::ops::SampleVoiceOp_Rt voice(kRate);
    voice.setParam("freq", 330);
    voice.trigger();
    runLoop(state, [&](float* out) { voice.process(nullptr, nullptr, nullptr, out, kBlock); });
}
BENCHMARK(BM_SampleVoice_Playing);

// A looped linear read of a 4800-sample region and its step.
void BM_SampleVoice_Reference(benchmark::State& state) {
    std::vector<double> region(4800);
    for (int j = 0; j < 4800; ++j) region[j] = std::sin(dsp::kTwoPi * 440.0 * j / 48000.0);
    const double step = runtimeValue(330.0 / 440.0), gain = runtimeValue(0.8);
    double position = 0.0;
    runLoop(state, [&](float* out) {
        for (int i = 0; i < kBlock; ++i) {
            const int n = static_cast<int>(position);
            const int next = n + 1 < 4800 ? n + 1 : 0;
            out[i] = static_cast<float>((region[n] + (region[next] - region[n]) * (position - n)) * gain);
            position += step;
            if (position >= 4800.0) position -= 4800.0;
        }
    });
}
BENCHMARK(BM_SampleVoice_Reference);

}  // namespace
