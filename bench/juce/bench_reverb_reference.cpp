// ns per sample of JUCE's juce::dsp::Reverb (a Freeverb) on 128-sample stereo
// blocks of noise at 48 kHz, beside our stereo reverbs run through the same
// graph runtime path, so their cost can be read as a ratio.

#include <benchmark/benchmark.h>

#include <juce_dsp/juce_dsp.h>

#include <string>
#include <vector>

#include "ops/common/helpers.h"
#include "runtime/graph_runtime.h"

namespace {

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

std::vector<float> noise(uint32_t seed) {
    kelm::dsp::LcgRng rng{seed};
    std::vector<float> v(kBlock);
    for (auto& x : v) x = static_cast<float>(rng.bipolar() * 0.5);
    return v;
}

void JuceReverb(benchmark::State& state) {
    juce::dsp::Reverb reverb;
    reverb.prepare({kRate, static_cast<juce::uint32>(kBlock), 2});
    juce::dsp::Reverb::Parameters params;
    params.roomSize = 0.8f;
    params.wetLevel = 0.5f;
    reverb.setParameters(params);
    auto left = noise(1), right = noise(2);
    juce::AudioBuffer<float> buffer(2, kBlock);
    for (auto _ : state) {
        buffer.copyFrom(0, 0, left.data(), kBlock);
        buffer.copyFrom(1, 0, right.data(), kBlock);
        juce::dsp::AudioBlock<float> block(buffer);
        reverb.process(juce::dsp::ProcessContextReplacing<float>(block));
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(JuceReverb);

// One node of `op` between the input and output terminals. The ports are the
// reverbs' "in" and "out"; the node is skipped when the op is not in the library.
void OurReverb(benchmark::State& state, const char* op) {
    tshost::GraphRuntime runtime;
    const std::string doc = std::string(R"({"buffers":[0,0],"nodes":[{"id":"r","op":")") + op +
                            R"(","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],"outputs":[{"port":"out","bufferIdx":1}]}],)"
                            R"("terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]}})";
    std::string error;
    if (!runtime.loadPcofText(doc, error) || !runtime.prepare(kRate, kBlock, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto inL = noise(1), inR = noise(2);
    std::vector<float> outL(kBlock), outR(kBlock);
    for (auto _ : state) {
        runtime.process(inL.data(), inR.data(), outL.data(), outR.data(), kBlock);
        benchmark::DoNotOptimize(outL.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK_CAPTURE(OurReverb, plate, "plate");
BENCHMARK_CAPTURE(OurReverb, fdnCore, "fdnCore");

}  // namespace
