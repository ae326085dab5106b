// ns per stereo sample of JUCE's juce::dsp::Reverb (a Freeverb) on 128-sample
// blocks of noise at 48 kHz, beside our stereo reverbs ("plate", "fdnCore",
// "modulatedFDN", "SDN", "spring", "springTank") run through the graph runtime. The cases are interleaved: every iteration renders one block of
// each, timed one by one, so a change of machine load falls on all of them
// alike; five repetitions are reported by their medians. The counters give ns
// per sample of each case and each of ours as a ratio of JUCE's.

#include <benchmark/benchmark.h>

#include <juce_dsp/juce_dsp.h>

#include <chrono>
#include <memory>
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

const std::vector<float> kLeft = noise(1), kRight = noise(2);

class JuceCase {
public:
    JuceCase() : buffer_(2, kBlock) {
        reverb_.prepare({kRate, static_cast<juce::uint32>(kBlock), 2});
        juce::dsp::Reverb::Parameters params;
        params.roomSize = 0.8f;
        params.wetLevel = 0.5f;
        reverb_.setParameters(params);
    }
    void render() {
        buffer_.copyFrom(0, 0, kLeft.data(), kBlock);
        buffer_.copyFrom(1, 0, kRight.data(), kBlock);
        juce::dsp::AudioBlock<float> block(buffer_);
        reverb_.process(juce::dsp::ProcessContextReplacing<float>(block));
        benchmark::DoNotOptimize(buffer_.getReadPointer(0));
    }

private:
    juce::dsp::Reverb reverb_;
    juce::AudioBuffer<float> buffer_;
};

// One node of `op` between the input and output terminals (the reverbs' ports
// are "in" and "out").
class OurCase {
public:
    explicit OurCase(const char* op) {
        const std::string doc = std::string(R"({"buffers":[0,0],"nodes":[{"id":"r","op":")") + op +
                                R"(","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],"outputs":[{"port":"out","bufferIdx":1}]}],)"
                                R"("terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]}})";
        if (!runtime_.loadPcofText(doc, error_) || !runtime_.prepare(kRate, kBlock, error_)) ok_ = false;
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    void render() {
        runtime_.process(kLeft.data(), kRight.data(), outL_.data(), outR_.data(), kBlock);
        benchmark::DoNotOptimize(outL_.data());
    }

private:
    tshost::GraphRuntime runtime_;
    std::vector<float> outL_ = std::vector<float>(kBlock), outR_ = std::vector<float>(kBlock);
    std::string error_;
    bool ok_ = true;
};

// Seconds one render takes.
template <class Case>
double timed(Case& c) {
    const auto start = std::chrono::steady_clock::now();
    c.render();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ReverbsInterleaved(benchmark::State& state) {
    JuceCase juce;
    const std::vector<const char*> keys{"plate", "fdnCore", "modulatedFDN", "SDN", "spring", "springTank"};
    std::vector<std::unique_ptr<OurCase>> ours;
    for (const char* key : keys) {
        ours.push_back(std::make_unique<OurCase>(key));
        if (!ours.back()->ok()) {
            state.SkipWithError(ours.back()->error().c_str());
            return;
        }
    }
    double juceSeconds = 0.0;
    std::vector<double> ourSeconds(keys.size(), 0.0);
    for (auto _ : state) {
        juceSeconds += timed(juce);
        for (std::size_t k = 0; k < keys.size(); ++k) ourSeconds[k] += timed(*ours[k]);
    }
    const double samples = static_cast<double>(state.iterations()) * kBlock;
    state.counters["juce_ns"] = juceSeconds / samples * 1e9;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        state.counters[std::string(keys[k]) + "_ns"] = ourSeconds[k] / samples * 1e9;
        state.counters[std::string(keys[k]) + "_x_juce"] = ourSeconds[k] / juceSeconds;
    }
}
BENCHMARK(ReverbsInterleaved)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
