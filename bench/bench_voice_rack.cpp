// The voice rack's cost: 1, 8 and 32 held notes of a small voice graph of
// library ops ("sineOsc" into "gain", both cheap, so the rack's fixed cost is
// not hidden behind the voice), at 48 kHz in 256-sample blocks, against the
// same graphs run directly by their runtimes and summed. Compare the perSample
// counters of the VoiceRack and VoiceDirect rows for the rack's own overhead
// (voice allocation, fades, limiter). VoiceRackCapture is what the processor
// adds after every block (the held performance copied out), against a
// VoiceRack block of 256 samples (perSample x 256).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "instrument/held_performance.h"
#include "voice_rack_bench.h"

namespace {

using tsbench::kRackBlock;

// A prepared rack holding `notes` keys from 40 up.
std::unique_ptr<tshost::GraphVoiceRack> rackHolding(int notes) {
    auto rack = tsbench::makeRack();
    std::vector<int> keys;
    for (int k = 0; k < notes; ++k) keys.push_back(40 + k);
    tsbench::startKeys(*rack, keys);
    return rack;
}

void VoiceRack(benchmark::State& state) {
    auto rack = rackHolding(static_cast<int>(state.range(0)));
    tsbench::renderBlocks(state, *rack);
}

void VoiceDirect(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<tshost::GraphRuntime>> graphs;
    for (int k = 0; k < notes; ++k) graphs.push_back(tsbench::makeGraph(tsbench::rackVoiceDoc(), 40 + k));
    std::vector<float> l(kRackBlock), r(kRackBlock), sumL(kRackBlock), sumR(kRackBlock);
    for (auto _ : state) {
        std::fill(sumL.begin(), sumL.end(), 0.0f);
        std::fill(sumR.begin(), sumR.end(), 0.0f);
        for (auto& g : graphs) {
            g->process(nullptr, nullptr, l.data(), r.data(), kRackBlock);
            for (int i = 0; i < kRackBlock; ++i) {
                sumL[i] += l[i];
                sumR[i] += r[i];
            }
        }
        benchmark::DoNotOptimize(sumL.data());
    }
    tsbench::countSamples(state);
}
void VoiceRackCapture(benchmark::State& state) {
    auto rack = rackHolding(static_cast<int>(state.range(0)));
    auto held = std::make_unique<tshost::HeldPerformance>();
    for (auto _ : state) {
        rack->capturePerformance(*held);
        benchmark::DoNotOptimize(held.get());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(sizeof(tshost::HeldPerformance));
}

// Rack and direct rows side by side for each note count.
BENCHMARK(VoiceRack)->Arg(1);
BENCHMARK(VoiceDirect)->Arg(1);
BENCHMARK(VoiceRack)->Arg(8);
BENCHMARK(VoiceDirect)->Arg(8);
BENCHMARK(VoiceRack)->Arg(32);
BENCHMARK(VoiceDirect)->Arg(32);
BENCHMARK(VoiceRackCapture)->Arg(1);
BENCHMARK(VoiceRackCapture)->Arg(32);

}  // namespace
