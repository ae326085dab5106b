// The voice rack's cost: 1, 8 and 32 held notes of a small voice graph of
// library ops ("sineOsc" into "gain", both cheap, so the rack's fixed cost is
// not hidden behind the voice), at 48 kHz in 256-sample blocks, against the
// same graphs run directly by their runtimes and summed. Compare the perSample
// counters of the VoiceRack and VoiceDirect rows for the rack's own overhead
// (voice allocation, fades, limiter).

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "instrument/graph_voice_rack.h"

namespace {

constexpr int kBlock = 256;
constexpr double kRate = 48000.0;

const std::string kVoiceDoc =
    R"({"buffers":[0,1,2],"nodes":[)"
    R"({"id":"osc","op":"sineOsc","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],"params":{"freq":440}},)"
    R"({"id":"amp","op":"gain","inputs":[{"port":"in","sources":[{"bufferIdx":1}]}],"outputs":[{"port":"out","bufferIdx":2}],"params":{"gainDb":-26}}],)"
    R"("terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":2}]}]},)"
    R"("instrument":{"graphHasOwnEnvelope":true,"pitchNodes":[{"nodeId":"osc"}]}})";

void VoiceRack(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    auto rack = std::make_unique<tshost::GraphVoiceRack>();
    std::string err;
    for (auto& v : rack->voices)
        if (!v->load(kVoiceDoc, err)) throw std::runtime_error(err);
    if (!rack->prepare(kRate, kBlock, err)) throw std::runtime_error(err);
    tshost::AudioBuffer out(2, kBlock);
    tshost::MidiEventList midi;
    for (int k = 0; k < notes; ++k) midi.add(tshost::MidiEvent::make(0, 0x90, 0, 40 + k, 100));
    rack->render(out.block(kBlock), midi);
    for (auto _ : state) {
        midi.clear();
        rack->render(out.block(kBlock), midi);
        benchmark::DoNotOptimize(out.channel(0));
    }
    // Seconds per rendered sample, shown with its SI prefix (ns).
    state.counters["perSample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void VoiceDirect(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<tshost::GraphRuntime>> graphs;
    std::string err;
    for (int k = 0; k < notes; ++k) {
        auto g = std::make_unique<tshost::GraphRuntime>();
        if (!g->loadPcofText(kVoiceDoc, err) || !g->prepare(kRate, kBlock, err)) throw std::runtime_error(err);
        g->setNoteFreq(440.0 * std::exp2((40 + k - 69) / 12.0));
        graphs.push_back(std::move(g));
    }
    std::vector<float> l(kBlock), r(kBlock), sumL(kBlock), sumR(kBlock);
    for (auto _ : state) {
        std::fill(sumL.begin(), sumL.end(), 0.0f);
        std::fill(sumR.begin(), sumR.end(), 0.0f);
        for (auto& g : graphs) {
            g->process(nullptr, nullptr, l.data(), r.data(), kBlock);
            for (int i = 0; i < kBlock; ++i) {
                sumL[i] += l[i];
                sumR[i] += r[i];
            }
        }
        benchmark::DoNotOptimize(sumL.data());
    }
    // Seconds per rendered sample, shown with its SI prefix (ns).
    state.counters["perSample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Rack and direct rows side by side for each note count.
BENCHMARK(VoiceRack)->Arg(1);
BENCHMARK(VoiceDirect)->Arg(1);
BENCHMARK(VoiceRack)->Arg(8);
BENCHMARK(VoiceDirect)->Arg(8);
BENCHMARK(VoiceRack)->Arg(32);
BENCHMARK(VoiceDirect)->Arg(32);

}  // namespace
