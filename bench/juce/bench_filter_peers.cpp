// The filter ops beside juce::dsp classes doing the same job: ns per sample in
// 128-sample blocks at 48 kHz, op rows (through the registry) interleaved
// with their JUCE peers so each figure reads as a ratio. "convolution" runs
// beside juce::dsp::Convolution at the same kernel length: JUCE's default
// engine, uniformly partitioned without latency, in float; the op sums its
// first 64 taps directly and runs the rest as 64-sample partitions in double.

#include <benchmark/benchmark.h>

#include <juce_dsp/juce_dsp.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "op_bench.h"
#include "peer_ratios.h"

namespace {

using tsbench::kBlock;
using tsbench::kRate;
using tsbench::OpSetup;

void FilterOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }
// A per-channel op's left and right instances, called as a stereo node calls them.
void FilterOpPair(benchmark::State& state, OpSetup setup) { tsbench::runOpPair(state, setup); }
void FilterOpQuad(benchmark::State& state, OpSetup setup) { tsbench::runOpQuad(state, setup); }

// Runs `process(block)` on a mono block of noise, refilled each iteration.
template <class Process>
void runJuce(benchmark::State& state, Process process) {
    const std::vector<float> noise = tsbench::benchNoise(kBlock, 1.0f, 1);
    juce::AudioBuffer<float> buffer(1, kBlock);
    for (auto _ : state) {
        buffer.copyFrom(0, 0, noise.data(), kBlock);
        juce::dsp::AudioBlock<float> block(buffer);
        process(block);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

const juce::dsp::ProcessSpec kSpec{kRate, static_cast<juce::uint32>(kBlock), 1};

void JuceIir(benchmark::State& state) {
    juce::dsp::IIR::Filter<float> filter(juce::dsp::IIR::Coefficients<float>::makeLowPass(kRate, 1000.0f, 0.707f));
    filter.prepare(kSpec);
    runJuce(state, [&](auto& block) { filter.process(juce::dsp::ProcessContextReplacing<float>(block)); });
}

void JuceFirstOrder(benchmark::State& state) {
    juce::dsp::FirstOrderTPTFilter<float> filter;
    filter.prepare(kSpec);
    filter.setCutoffFrequency(1000.0f);
    runJuce(state, [&](auto& block) { filter.process(juce::dsp::ProcessContextReplacing<float>(block)); });
}

void JuceSvf(benchmark::State& state) {
    juce::dsp::StateVariableTPTFilter<float> filter;
    filter.prepare(kSpec);
    filter.setCutoffFrequency(1000.0f);
    filter.setResonance(0.707f);
    runJuce(state, [&](auto& block) { filter.process(juce::dsp::ProcessContextReplacing<float>(block)); });
}

// The cutoff set every sample from a modulation signal in octaves, as "svf"
// reads its "cutoffMod" input.
void JuceSvfModulated(benchmark::State& state) {
    juce::dsp::StateVariableTPTFilter<float> filter;
    filter.prepare(kSpec);
    filter.setResonance(0.707f);
    const std::vector<float> mod = tsbench::benchNoise(kBlock, 1.0f, 2);
    runJuce(state, [&](auto& block) {
        float* x = block.getChannelPointer(0);
        for (int i = 0; i < kBlock; ++i) {
            filter.setCutoffFrequency(std::min(23900.0f, std::max(20.0f, 1000.0f * std::exp2(mod[i]))));
            x[i] = filter.processSample(0, x[i]);
        }
    });
}

// Two state-variable filters (a stereo pair) with their cutoff set per sample.
void JuceSvfPairModulated(benchmark::State& state) {
    juce::dsp::StateVariableTPTFilter<float> filter;
    filter.prepare({kRate, static_cast<juce::uint32>(kBlock), 2});
    filter.setResonance(0.707f);
    const std::vector<float> mod = tsbench::benchNoise(kBlock, 1.0f, 2);
    std::vector<float> right = tsbench::benchNoise(kBlock, 1.0f, 3);
    runJuce(state, [&](auto& block) {
        float* x = block.getChannelPointer(0);
        for (int i = 0; i < kBlock; ++i) {
            filter.setCutoffFrequency(std::min(18000.0f, std::max(20.0f, 800.0f * std::exp2(mod[i]))));
            x[i] = filter.processSample(0, x[i]);
            right[static_cast<std::size_t>(i)] = filter.processSample(1, right[static_cast<std::size_t>(i)]);
        }
    });
}

void JuceLadder(benchmark::State& state) {
    juce::dsp::LadderFilter<float> ladder;
    ladder.prepare(kSpec);
    ladder.setMode(juce::dsp::LadderFilterMode::LPF24);
    ladder.setCutoffFrequencyHz(1000.0f);
    ladder.setResonance(0.5f);
    runJuce(state, [&](auto& block) { ladder.process(juce::dsp::ProcessContextReplacing<float>(block)); });
}

// The ladder at twice the rate between JUCE's FIR half-band filters.
void JuceOversampledLadder(benchmark::State& state) {
    juce::dsp::Oversampling<float> oversampling(1, 1, juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple, true);
    oversampling.initProcessing(kBlock);
    juce::dsp::LadderFilter<float> ladder;
    ladder.prepare({2.0 * kRate, static_cast<juce::uint32>(2 * kBlock), 1});
    ladder.setMode(juce::dsp::LadderFilterMode::LPF24);
    ladder.setCutoffFrequencyHz(1000.0f);
    ladder.setResonance(0.5f);
    runJuce(state, [&](auto& block) {
        auto up = oversampling.processSamplesUp(block);
        ladder.process(juce::dsp::ProcessContextReplacing<float>(up));
        oversampling.processSamplesDown(block);
    });
}

BENCHMARK_CAPTURE(FilterOp, filter, OpSetup{"filter", {{"cutoff", 1000}, {"q", 0.707}}});
BENCHMARK(JuceIir);
BENCHMARK_CAPTURE(FilterOp, shelf, OpSetup{"shelf", {{"gainDb", 6}}});
BENCHMARK(JuceIir);
BENCHMARK_CAPTURE(FilterOp, sidechainHPF, OpSetup{"sidechainHPF", {}});
BENCHMARK(JuceIir);
BENCHMARK_CAPTURE(FilterOp, onePole, OpSetup{"onePole", {{"cutoff", 1000}}});
BENCHMARK(JuceFirstOrder);
BENCHMARK_CAPTURE(FilterOp, allpass, OpSetup{"allpass", {{"freq", 1000}}});
BENCHMARK(JuceFirstOrder);
BENCHMARK_CAPTURE(FilterOp, dcBlock, OpSetup{"dcBlock", {}});
BENCHMARK(JuceFirstOrder);
BENCHMARK_CAPTURE(FilterOp, tilt, OpSetup{"tilt", {{"gain", 6}}});
BENCHMARK(JuceFirstOrder);
BENCHMARK_CAPTURE(FilterOp, svf, OpSetup{"svf", {{"cutoff", 1000}}, 1.0f, {"cutoffMod"}});
BENCHMARK(JuceSvf);
BENCHMARK_CAPTURE(FilterOp, svfModulated, OpSetup{"svf", {{"cutoff", 1000}}});
BENCHMARK(JuceSvfModulated);
BENCHMARK_CAPTURE(FilterOp, semStateVariableFilter, OpSetup{"semStateVariableFilter", {}, 1.0f, {"cutoffMod"}});
BENCHMARK(JuceSvf);
BENCHMARK_CAPTURE(FilterOp, ladder, OpSetup{"ladder", {{"cutoff", 1000}, {"resonance", 0.6}}});
BENCHMARK_CAPTURE(FilterOpPair, ladder, OpSetup{"ladder", {{"cutoff", 1000}, {"resonance", 0.6}}});
BENCHMARK_CAPTURE(FilterOpQuad, ladder, OpSetup{"ladder", {{"cutoff", 1000}, {"resonance", 0.6}}});
BENCHMARK(JuceOversampledLadder);
BENCHMARK_CAPTURE(FilterOp, otaLadder, OpSetup{"otaLadder", {{"cutoff", 1000}, {"resonance", 0.5}}, 1.0f, {"cutoffMod"}});
BENCHMARK_CAPTURE(FilterOpPair, otaLadder, OpSetup{"otaLadder", {{"cutoff", 1000}, {"resonance", 0.5}}, 1.0f, {"cutoffMod"}});
BENCHMARK(JuceLadder);
BENCHMARK_CAPTURE(FilterOp, cem3320Filter, OpSetup{"cem3320Filter", {}, 1.0f, {"cutoffMod"}});
BENCHMARK_CAPTURE(FilterOpPair, cem3320Filter, OpSetup{"cem3320Filter", {}, 1.0f, {"cutoffMod"}});
BENCHMARK(JuceLadder);
BENCHMARK_CAPTURE(FilterOp, ssm2040Filter, OpSetup{"ssm2040Filter", {}, 1.0f, {"cutoffMod"}});
BENCHMARK_CAPTURE(FilterOpPair, ssm2040Filter, OpSetup{"ssm2040Filter", {}, 1.0f, {"cutoffMod"}});
BENCHMARK(JuceLadder);
BENCHMARK_CAPTURE(FilterOp, vactrolFilter, OpSetup{"vactrolFilter", {}});
BENCHMARK(JuceSvfPairModulated);
BENCHMARK_CAPTURE(FilterOp, diodeLadder, OpSetup{"diodeLadder", {{"Q", 10}}, 1.0f, {"cv"}});
BENCHMARK_CAPTURE(FilterOpPair, diodeLadder, OpSetup{"diodeLadder", {{"Q", 10}}, 1.0f, {"cv"}});
BENCHMARK(JuceOversampledLadder);
BENCHMARK_CAPTURE(FilterOp, diodeLadderModulated, OpSetup{"diodeLadder", {{"Q", 10}, {"fmDepth", 0.1}}});
BENCHMARK(JuceOversampledLadder);

// JUCE's ladder runs in float with linear stages and two tanh a sample, each
// read from a 128-point table (the input's and the feedback's). Beyond it,
// the ops run in double precision with an accurate tanh on every stage: five
// a step, four of them in series; "ladder" at twice the rate like the
// oversampled peer, "diodeLadder" with 22 coupling sections a step.
const bool kLadderRatios = tsbench::printRatios({
    {"FilterOp/ladder", "JuceOversampledLadder"},
    {"FilterOpPair/ladder", "JuceOversampledLadder"},
    {"FilterOpQuad/ladder", "JuceOversampledLadder"},
    {"FilterOp/otaLadder", "JuceLadder"},
    {"FilterOpPair/otaLadder", "JuceLadder"},
    {"FilterOp/cem3320Filter", "JuceLadder"},
    {"FilterOpPair/cem3320Filter", "JuceLadder"},
    {"FilterOp/ssm2040Filter", "JuceLadder"},
    {"FilterOpPair/ssm2040Filter", "JuceLadder"},
    {"FilterOp/diodeLadder", "JuceLadder"},
    {"FilterOpPair/diodeLadder", "JuceLadder"},
    {"FilterOp/diodeLadder", "JuceOversampledLadder"},
    {"FilterOpPair/diodeLadder", "JuceOversampledLadder"},
});
// Convolution once its kernel is recorded (the setup renders past it).
void ConvolutionOp(benchmark::State& state) {
    const int taps = static_cast<int>(state.range(0));
    tsbench::RegisteredOp op(OpSetup{"convolution", {{"length", static_cast<double>(taps)}}});
    for (int done = 0; done <= taps; done += kBlock) op.process();
    for (auto _ : state) {
        op.process();
        benchmark::DoNotOptimize(op.output());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// JUCE loads an impulse response on its own thread and swaps it in on a later
// process call, crossfading from the old engine: the setup renders until the
// kernel is in and the crossfade (50 ms) is over.
void JuceConvolution(benchmark::State& state) {
    const int taps = static_cast<int>(state.range(0));
    const std::vector<float> kernel = tsbench::benchNoise(taps, 1.0f, 2);
    juce::AudioBuffer<float> ir(1, taps);
    ir.copyFrom(0, 0, kernel.data(), taps);
    juce::dsp::Convolution convolution;
    convolution.prepare(kSpec);
    convolution.loadImpulseResponse(std::move(ir), kRate, juce::dsp::Convolution::Stereo::no,
                                    juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
    juce::AudioBuffer<float> warmup(1, kBlock);
    juce::dsp::AudioBlock<float> warmupBlock(warmup);
    for (int tries = 0; convolution.getCurrentIRSize() != taps && tries < 1000; ++tries) {
        convolution.process(juce::dsp::ProcessContextReplacing<float>(warmupBlock));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (convolution.getCurrentIRSize() != taps) {
        state.SkipWithError("juce::dsp::Convolution did not load its kernel");
        return;
    }
    for (int done = 0; done < static_cast<int>(kRate / 10); done += kBlock)
        convolution.process(juce::dsp::ProcessContextReplacing<float>(warmupBlock));
    runJuce(state, [&](auto& block) { convolution.process(juce::dsp::ProcessContextReplacing<float>(block)); });
}

BENCHMARK(ConvolutionOp)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(JuceConvolution)->Arg(64)->Arg(512)->Arg(4096);

}  // namespace
