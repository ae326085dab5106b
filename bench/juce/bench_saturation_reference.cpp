// Saturation ops beside JUCE's dsp classes doing the same job, ns per sample
// in 128-sample blocks at 48 kHz: WaveShaper with the same curve as a function
// pointer for the memoryless ops, LookupTableTransform for the tube-table
// stage's per-sample read, three IIR::Filter sections for the sampler's
// sixth-order low-pass, and 2x IIR Oversampling around a WaveShaper beside the
// antiderivative clippers, whose alias level is reported beside the cost.

#include <benchmark/benchmark.h>

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <vector>

#include "op_bench.h"
#include "ops/saturation/shapers.h"
#include "ops/saturation/triodeStageV2.h"
#include "support/signal_measure.h"

namespace {

using tsbench::kBlock;
using tsbench::kRate;
using tsbench::OpSetup;

void SaturationOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

float saturateCurve(float x) { return kelm::sat::rationalTanh(std::clamp(x * 2.0f, -3.0f, 3.0f)); }
float hardClipCurve(float x) { return std::clamp(x * 4.0f, -1.0f, 1.0f); }
float diodeCurve(float x) { return std::asinh(3.0f * x) / std::asinh(3.0f); }
float transformerCurve(float x) { return static_cast<float>(kelm::sat::langevin(x) * 3.0); }
float tanhCurve(float x) { return std::tanh(x * 3.981071705534972f); }

// A WaveShaper run over one noise block in place.
void JuceShaper(benchmark::State& state, float (*curve)(float)) {
    juce::dsp::WaveShaper<float, float (*)(float)> shaper{curve};
    auto in = tsbench::benchNoise(kBlock, 1.0f);
    juce::AudioBuffer<float> buffer(1, kBlock);
    for (auto _ : state) {
        buffer.copyFrom(0, 0, in.data(), kBlock);
        juce::dsp::AudioBlock<float> block(buffer);
        shaper.process(juce::dsp::ProcessContextReplacing<float>(block));
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

BENCHMARK_CAPTURE(SaturationOp, saturate, OpSetup{"saturate", {{"drive", 2}}});
BENCHMARK_CAPTURE(JuceShaper, saturate, &saturateCurve);
BENCHMARK_CAPTURE(SaturationOp, hardClip, OpSetup{"hardClip", {{"drive", 4}}});
BENCHMARK_CAPTURE(JuceShaper, hardClip, &hardClipCurve);
BENCHMARK_CAPTURE(SaturationOp, diodeClipper, OpSetup{"diodeClipper", {{"drive", 3}}});
BENCHMARK_CAPTURE(JuceShaper, diodeClipper, &diodeCurve);
BENCHMARK_CAPTURE(SaturationOp, transformerSim, OpSetup{"transformerSim", {}});
BENCHMARK_CAPTURE(JuceShaper, transformerSim, &transformerCurve);

// The tube-table stage's per-sample path: a linear read of the 12AX7 curve.
BENCHMARK_CAPTURE(SaturationOp, triodeStageV2, OpSetup{"triodeStageV2", {}});
void JuceLookupTable_triodeStageV2(benchmark::State& state) {
    using Op = kelm::ops::TriodeStageV2Op_Rt;
    static Op::Table curve = [] {
        Op::Table t;
        t.setRange(Op::kGridLoV, Op::kGridHiV);
        Op::buildSlice(t, Op::tubeAt(0), 0.0, 0, t.size());
        return t;
    }();
    juce::dsp::LookupTableTransform<float> table;
    table.initialise([](float vg) { return static_cast<float>(curve.read(vg)); }, -30.0f, 20.0f, 4096);
    const float vq = static_cast<float>(curve.read(-1.5));
    auto in = tsbench::benchNoise(kBlock, 1.0f);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i)
            out[static_cast<std::size_t>(i)] = -(table(in[static_cast<std::size_t>(i)] * 1.5f - 1.5f) - vq) * 0.005128f;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(JuceLookupTable_triodeStageV2);

// The sampler's sixth-order Butterworth as three IIR sections (the op also holds and quantises).
BENCHMARK_CAPTURE(SaturationOp, samplerCharacter, OpSetup{"samplerCharacter", {{"filter", 1}}});
void JuceIir_samplerCharacter(benchmark::State& state) {
    const double fc = 0.4 * 26040.0;
    std::array<juce::dsp::IIR::Filter<float>, 3> sections;
    const float qs[] = {0.51763809f, 0.70710678f, 1.93185165f};
    juce::dsp::ProcessSpec processSetup{kRate, static_cast<juce::uint32>(kBlock), 1};
    for (std::size_t k = 0; k < 3; ++k) {
        sections[k].coefficients = juce::dsp::IIR::Coefficients<float>::makeLowPass(kRate, fc, qs[k]);
        sections[k].prepare(processSetup);
    }
    auto in = tsbench::benchNoise(kBlock, 1.0f);
    juce::AudioBuffer<float> buffer(1, kBlock);
    for (auto _ : state) {
        buffer.copyFrom(0, 0, in.data(), kBlock);
        juce::dsp::AudioBlock<float> block(buffer);
        for (auto& s : sections) s.process(juce::dsp::ProcessContextReplacing<float>(block));
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(JuceIir_samplerCharacter);

// 2x IIR oversampling around a WaveShaper; the counter is the alias-to-harmonic
// energy of a 3 kHz sine (257 cycles in 4096 samples) through the same chain.
void JuceOversampledShaper(benchmark::State& state, float (*curve)(float)) {
    juce::dsp::Oversampling<float> oversampling(1, 1, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true);
    oversampling.initProcessing(4096);
    juce::dsp::WaveShaper<float, float (*)(float)> shaper{curve};
    auto run = [&](juce::dsp::AudioBlock<float> block) {
        auto up = oversampling.processSamplesUp(block);
        shaper.process(juce::dsp::ProcessContextReplacing<float>(up));
        oversampling.processSamplesDown(block);
    };
    auto sine = tstest::sine(8192, 257.0 * kRate / 4096.0, kRate, 1.0);
    juce::AudioBuffer<float> measure(1, 4096);
    for (int half = 0; half < 2; ++half) {
        measure.copyFrom(0, 0, sine.data() + half * 4096, 4096);
        juce::dsp::AudioBlock<float> block(measure);
        run(block);
    }
    tstest::Signal settled(measure.getReadPointer(0), measure.getReadPointer(0) + 4096);
    state.counters["alias_dB"] = tstest::aliasToHarmonicDb(settled, 257);

    oversampling.reset();
    auto in = tsbench::benchNoise(kBlock, 1.0f);
    juce::AudioBuffer<float> buffer(1, kBlock);
    for (auto _ : state) {
        buffer.copyFrom(0, 0, in.data(), kBlock);
        run(juce::dsp::AudioBlock<float>(buffer));
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

BENCHMARK_CAPTURE(SaturationOp, hardClip_adaa, OpSetup{"hardClip", {{"drive", 4}, {"adaa", 1}}});
BENCHMARK_CAPTURE(JuceOversampledShaper, hardClip_2x, &hardClipCurve);
BENCHMARK_CAPTURE(SaturationOp, aliasShield, OpSetup{"aliasShield", {{"drive", 12}}});
BENCHMARK_CAPTURE(JuceOversampledShaper, tanh_2x, &tanhCurve);

}  // namespace
