// "lfoSine" beside JUCE's juce::dsp::Oscillator with a std::sin generator (one
// sin per sample, as the op): ns per sample in 128-sample blocks at 48 kHz. The
// op writes two outputs (unipolar and bipolar) where the oscillator writes one,
// and takes its sine in double precision; the second oscillator row does too.

#include <benchmark/benchmark.h>

#include <juce_dsp/juce_dsp.h>

#include <cmath>

#include "op_bench.h"

namespace {

void LfoSine_Op(benchmark::State& state) { tsbench::runOp(state, {"lfoSine", {{"rateHz", 2}}}); }

template <class Generator>
void runJuceOscillator(benchmark::State& state, Generator generator) {
    juce::dsp::Oscillator<float> osc(generator);
    osc.prepare({tsbench::kRate, static_cast<juce::uint32>(tsbench::kBlock), 1});
    osc.setFrequency(2.0f, true);
    juce::AudioBuffer<float> buffer(1, tsbench::kBlock);
    buffer.clear();
    for (auto _ : state) {
        juce::dsp::AudioBlock<float> block(buffer);
        osc.process(juce::dsp::ProcessContextReplacing<float>(block));
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * tsbench::kBlock);
}

void LfoSine_JuceOscillator(benchmark::State& state) {
    runJuceOscillator(state, [](float x) { return std::sin(x); });
}

void LfoSine_JuceOscillatorDoubleSin(benchmark::State& state) {
    runJuceOscillator(state, [](float x) { return static_cast<float>(std::sin(static_cast<double>(x))); });
}

BENCHMARK(LfoSine_Op);
BENCHMARK(LfoSine_JuceOscillator);
BENCHMARK(LfoSine_JuceOscillatorDoubleSin);

}  // namespace
