// The chorus, unison and phaser ops beside JUCE's juce::dsp::Chorus and
// juce::dsp::Phaser: ns per sample in 128-sample blocks of noise at 48 kHz.
// A sample is one channel for the per-channel ops ("ensemble", "unisonStack",
// "varistorVibrato"), whose JUCE rows run one channel, and a left/right pair
// for the stereo ops ("phaser", "phaseOrbit"), whose JUCE rows run two.
// Compare by the rows' medians over repetitions.
//
// Work done per sample: JUCE's Chorus reads one tap with its own LFO per
// channel and smooths its parameters; "ensemble" reads four. JUCE's Phaser runs
// six TPT stages and recomputes its coefficients every 10 samples; "phaseOrbit"
// runs six stages with a new coefficient every sample, "phaser" four stages
// with a tan and an exp per channel and sample (its sweep law).

#include <benchmark/benchmark.h>

#include <juce_dsp/juce_dsp.h>

#include "op_bench.h"

namespace {

using tsbench::kBlock;
using tsbench::kRate;
using tsbench::OpSetup;

void ModulationOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

template <class Effect, class Setup>
void runJuce(benchmark::State& state, int channels, Setup setup) {
    Effect effect;
    effect.prepare({kRate, static_cast<juce::uint32>(kBlock), static_cast<juce::uint32>(channels)});
    setup(effect);
    juce::AudioBuffer<float> buffer(channels, kBlock);
    const auto noise = tsbench::benchNoise(kBlock, 1.0f);
    for (auto _ : state) {
        for (int c = 0; c < channels; ++c) buffer.copyFrom(c, 0, noise.data(), kBlock);
        juce::dsp::AudioBlock<float> block(buffer);
        effect.process(juce::dsp::ProcessContextReplacing<float>(block));
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void chorusSetup(juce::dsp::Chorus<float>& chorus) {
    chorus.setRate(0.6f);
    chorus.setDepth(0.5f);
    chorus.setCentreDelay(10.0f);
    chorus.setFeedback(0.0f);
    chorus.setMix(0.5f);
}

void phaserSetup(juce::dsp::Phaser<float>& phaser) {
    phaser.setRate(0.5f);
    phaser.setDepth(0.7f);
    phaser.setCentreFrequency(894.0f);
    phaser.setFeedback(0.5f);
    phaser.setMix(0.5f);
}

void Chorus_Juce(benchmark::State& state) { runJuce<juce::dsp::Chorus<float>>(state, 1, chorusSetup); }
void Phaser_JuceStereo(benchmark::State& state) { runJuce<juce::dsp::Phaser<float>>(state, 2, phaserSetup); }
void Phaser_JuceMono(benchmark::State& state) { runJuce<juce::dsp::Phaser<float>>(state, 1, phaserSetup); }

// Interleaved op and peer rows.
BENCHMARK_CAPTURE(ModulationOp, ensemble, OpSetup{"ensemble", {{"rate", 0.6}, {"depth", 0.5}, {"mix", 0.5}}});
BENCHMARK(Chorus_Juce);
BENCHMARK_CAPTURE(ModulationOp, unisonStack4, OpSetup{"unisonStack", {{"voices", 4}}});
BENCHMARK(Chorus_Juce);
BENCHMARK_CAPTURE(ModulationOp, phaseOrbit6, OpSetup{"phaseOrbit", {{"stages", 6}, {"feedback", 0.5}}});
BENCHMARK(Phaser_JuceStereo);
BENCHMARK_CAPTURE(ModulationOp, phaser, OpSetup{"phaser", {{"feedback", 0.5}}});
BENCHMARK(Phaser_JuceStereo);
BENCHMARK_CAPTURE(ModulationOp, varistorVibrato, OpSetup{"varistorVibrato", {{"feedback", 0.5}}});
BENCHMARK(Phaser_JuceMono);

}  // namespace
