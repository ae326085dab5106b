// Layer B's cost:
// - LayerB_Rack and LayerB_Direct: 8 held notes of the rack's small voice
//   graph with a 10-node layer mixed in at balance 0.5, against graph A and
//   the layer graph of each note run directly by their runtimes and mixed by
//   the same four gains (the limit). Goal: at most 10% more; compare with the
//   VoiceRack/VoiceDirect rows of bench_voice_rack for the rack's own part.
// - LayerB_SetLayer34: the message thread's setLayerB of that layer into all
//   34 voices (34 loads and prepares), and collecting the replaced layers.
// - LayerB_BlockWhileLoading and LayerB_BlockIdle: the audio thread's block
//   (8 notes with the layer, started again each block) while another thread
//   loads the layer again and again, against the same block with nothing
//   loading; the counters give the longest and the 99th-percentile block, in
//   wall time and in the audio thread's own CPU time. Goal: no stall, within 10% of an ordinary block.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "voice_rack_bench.h"

namespace {

using tsbench::kRackBlock;
using tshost::MidiEvent;

constexpr int kNotes = 8;
constexpr int kFirstKey = 48;

// A sine through nine gain stages: ten nodes.
std::string tenNodeLayer() {
    std::string nodes =
        R"({"id":"osc","op":"sineOsc","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],"params":{"freq":440}})";
    for (int i = 0; i < 9; ++i)
        nodes += R"(,{"id":"g)" + std::to_string(i) + R"(","op":"gain","inputs":[{"port":"in","sources":[{"bufferIdx":)" +
                 std::to_string(i + 1) + R"(}]}],"outputs":[{"port":"out","bufferIdx":)" + std::to_string(i + 2) +
                 R"(}],"params":{"gainDb":-3}})";
    std::string buffers = "0";
    for (int b = 1; b <= 10; ++b) {
        buffers += ',';
        buffers += std::to_string(b);
    }
    return R"({"buffers":[)" + buffers + R"(],"nodes":[)" + nodes +
           R"(],"terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":10}]}]},)"
           R"("instrument":{"graphHasOwnEnvelope":true,"pitchNodes":[{"nodeId":"osc"}]}})";
}

// A rack with the layer loaded and mixed at balance 0.5, kNotes notes held.
std::unique_ptr<tshost::GraphVoiceRack> layeredRack() {
    auto rack = tsbench::makeRack();
    std::string err;
    if (!rack->setLayerB(tenNodeLayer(), &err)) throw std::runtime_error(err);
    rack->setLayerMix(0.5, 1.0, 1.0, 0.0, 0.0);
    std::vector<int> keys;
    for (int k = 0; k < kNotes; ++k) keys.push_back(kFirstKey + k);
    tsbench::startKeys(*rack, keys);
    return rack;
}

void LayerB_Rack(benchmark::State& state) {
    auto rack = layeredRack();
    tsbench::renderBlocks(state, *rack);
}

void LayerB_Direct(benchmark::State& state) {
    std::vector<std::unique_ptr<tshost::GraphRuntime>> graphsA, layers;
    for (int k = 0; k < kNotes; ++k) {
        graphsA.push_back(tsbench::makeGraph(tsbench::rackVoiceDoc(), kFirstKey + k));
        layers.push_back(tsbench::makeGraph(tenNodeLayer(), kFirstKey + k));
    }
    float gains[4];
    tshost::GraphVoiceRack::layerMixGains(0.5, 1.0, 1.0, 0.0, 0.0, gains);
    std::vector<float> aL(kRackBlock), aR(kRackBlock), bL(kRackBlock), bR(kRackBlock), sumL(kRackBlock),
        sumR(kRackBlock);
    for (auto _ : state) {
        std::fill(sumL.begin(), sumL.end(), 0.0f);
        std::fill(sumR.begin(), sumR.end(), 0.0f);
        for (int k = 0; k < kNotes; ++k) {
            graphsA[static_cast<size_t>(k)]->process(nullptr, nullptr, aL.data(), aR.data(), kRackBlock);
            layers[static_cast<size_t>(k)]->process(nullptr, nullptr, bL.data(), bR.data(), kRackBlock);
            for (int i = 0; i < kRackBlock; ++i) {
                sumL[i] += gains[0] * aL[i] + gains[2] * bL[i];
                sumR[i] += gains[1] * aR[i] + gains[3] * bR[i];
            }
        }
        benchmark::DoNotOptimize(sumL.data());
        benchmark::DoNotOptimize(sumR.data());
    }
    tsbench::countSamples(state);
}
BENCHMARK(LayerB_Rack);
BENCHMARK(LayerB_Direct);

void LayerB_SetLayer34(benchmark::State& state) {
    auto rack = layeredRack();
    tshost::AudioBuffer out(2, kRackBlock);
    tshost::MidiEventList midi;
    const std::string layer = tenNodeLayer();
    std::string err;
    for (auto _ : state) {
        if (!rack->setLayerB(layer, &err)) throw std::runtime_error(err);
        // The swap happens at the next block start; the block is not timed.
        state.PauseTiming();
        midi.clear();
        rack->render(out.block(kRackBlock), midi);
        state.ResumeTiming();
        rack->collectRetiredLayers();
    }
}
BENCHMARK(LayerB_SetLayer34)->Unit(benchmark::kMillisecond);

double threadCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec * 1e-3;
}

// The value below which `fraction` of the values lie (1.0: the largest).
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

void blockWithLoads(benchmark::State& state, bool loading) {
    auto rack = layeredRack();
    tshost::AudioBuffer out(2, kRackBlock);
    tshost::MidiEventList midi;
    std::atomic<bool> stop{false};
    std::thread loader;
    if (loading)
        loader = std::thread([&] {
            const std::string layer = tenNodeLayer();
            std::string err;
            while (!stop.load()) {
                rack->setLayerB(layer, &err);
                rack->collectRetiredLayers();
            }
        });
    std::vector<double> wallUs, cpuUs;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuUs();
        // The notes start again every block: a layer swapped in sounds from a
        // voice's next note, so both rows keep rendering it.
        midi.clear();
        for (int k = 0; k < kNotes; ++k) midi.add(MidiEvent::make(0, 0x90, 0, kFirstKey + k, 100));
        rack->render(out.block(kRackBlock), midi);
        benchmark::DoNotOptimize(out.channel(0));
        cpuUs.push_back(threadCpuUs() - cpuStart);
        wallUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    stop = true;
    if (loader.joinable()) loader.join();
    // The longest block on a busy machine is mostly the scheduler's; the
    // thread's own CPU time per block shows a wait on a lock (a spin) too.
    state.counters["maxWallUs"] = percentile(wallUs, 1.0);
    state.counters["p99WallUs"] = percentile(wallUs, 0.99);
    state.counters["maxCpuUs"] = percentile(cpuUs, 1.0);
    state.counters["p99CpuUs"] = percentile(cpuUs, 0.99);
    tsbench::countSamples(state);
}
void LayerB_BlockWhileLoading(benchmark::State& state) { blockWithLoads(state, true); }
void LayerB_BlockIdle(benchmark::State& state) { blockWithLoads(state, false); }
BENCHMARK(LayerB_BlockWhileLoading)->UseRealTime();
BENCHMARK(LayerB_BlockIdle)->UseRealTime();

}  // namespace
