// The voice rack's cost: 1, 8 and 32 held notes of a small voice graph of
// library ops ("sineOsc" into "gain", both cheap, so the rack's fixed cost is
// not hidden behind the voice), at 48 kHz in 256-sample blocks, against the
// same graphs run directly by their runtimes and summed. Compare the perSample
// counters of the VoiceRack and VoiceDirect rows for the rack's own overhead
// (voice allocation, fades, limiter).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "voice_rack_bench.h"

namespace {

using tsbench::kRackBlock;

void VoiceRack(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    auto rack = tsbench::makeRack();
    std::vector<int> keys;
    for (int k = 0; k < notes; ++k) keys.push_back(40 + k);
    tsbench::startKeys(*rack, keys);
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
// Rack and direct rows side by side for each note count.
BENCHMARK(VoiceRack)->Arg(1);
BENCHMARK(VoiceDirect)->Arg(1);
BENCHMARK(VoiceRack)->Arg(8);
BENCHMARK(VoiceDirect)->Arg(8);
BENCHMARK(VoiceRack)->Arg(32);
BENCHMARK(VoiceDirect)->Arg(32);

}  // namespace
