// The voice rack as the rack benchmarks drive it: a small voice graph of
// library ops ("sineOsc" into "gain", both cheap, so the rack's own cost is not
// hidden behind the voice), 48 kHz and 256-sample blocks unless a benchmark
// asks for others, and the cost of a rendered sample as a counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "instrument/graph_voice_rack.h"

namespace tsbench {

constexpr int kRackBlock = 256;
constexpr double kRackRate = 48000.0;

// ownEnvelope false: the rack's envelope shapes the voice, and a released
// voice ends after its 100 ms release.
inline std::string rackVoiceDoc(bool ownEnvelope = true) {
    return std::string(R"({"buffers":[0,1,2],"nodes":[)"
                       R"({"id":"osc","op":"sineOsc","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],"params":{"freq":440}},)"
                       R"({"id":"amp","op":"gain","inputs":[{"port":"in","sources":[{"bufferIdx":1}]}],"outputs":[{"port":"out","bufferIdx":2}],"params":{"gainDb":-26}}],)"
                       R"("terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":2}]}]},)"
                       R"("instrument":{"graphHasOwnEnvelope":)") +
           (ownEnvelope ? "true" : "false") + R"(,"pitchNodes":[{"nodeId":"osc"}]}})";
}

// A prepared rack whose 34 voices play `doc`.
inline std::unique_ptr<tshost::GraphVoiceRack> makeRack(const std::string& doc = rackVoiceDoc(),
                                                        double rate = kRackRate, int block = kRackBlock) {
    auto rack = std::make_unique<tshost::GraphVoiceRack>();
    std::string err;
    for (auto& v : rack->voices)
        if (!v->load(doc, err)) throw std::runtime_error(err);
    if (!rack->prepare(rate, block, err)) throw std::runtime_error(err);
    return rack;
}

// A graph run directly by its runtime, tuned to MIDI note `key`.
inline std::unique_ptr<tshost::GraphRuntime> makeGraph(const std::string& doc, int key) {
    auto g = std::make_unique<tshost::GraphRuntime>();
    std::string err;
    if (!g->loadPcofText(doc, err) || !g->prepare(kRackRate, kRackBlock, err)) throw std::runtime_error(err);
    g->setNoteFreq(440.0 * std::exp2((key - 69) / 12.0));
    return g;
}

// Seconds per rendered sample, shown with its SI prefix (ns).
inline void countSamples(benchmark::State& state, int block = kRackBlock) {
    state.counters["perSample"] = benchmark::Counter(static_cast<double>(state.iterations()) * block,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One block that starts `keys` at its first sample (velocity 100).
inline void startKeys(tshost::GraphVoiceRack& rack, const std::vector<int>& keys, int block = kRackBlock) {
    tshost::AudioBuffer out(2, block);
    tshost::MidiEventList midi;
    for (int key : keys) midi.add(tshost::MidiEvent::make(0, 0x90, 0, key, 100));
    rack.render(out.block(block), midi);
}

// The timed loop: blocks with no MIDI in, whatever the rack holds playing on.
inline void renderBlocks(benchmark::State& state, tshost::GraphVoiceRack& rack, int block = kRackBlock) {
    tshost::AudioBuffer out(2, block);
    tshost::MidiEventList midi;
    for (auto _ : state) {
        midi.clear();
        rack.render(out.block(block), midi);
        benchmark::DoNotOptimize(out.channel(0));
    }
    countSamples(state, block);
}

}  // namespace tsbench
