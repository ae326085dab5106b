// Cost of the delay-line and panner ops: ns per sample in 128-sample blocks at
// 48 kHz, called through their registry entries with every input connected to
// noise. A "sample" is one call-sample of one instance: one channel for the
// per-channel ops (delay, bbdDelay, msEncode, msDecode), a left/right pair for
// the stereo ones (pingPong, panner, autopan, voicePanSpread).

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/op_interface.h"

namespace {

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

struct OpSetup {
    const char* key;
    std::vector<std::pair<const char*, double>> params;
    float modAmplitude = 1.0f;  // scale of the noise on every input
};

void SpatialOp(benchmark::State& state, OpSetup setup) {
    tshost::Registry registry;
    tshost::ts_register_all(registry);
    const tshost::OpInfo& info = *registry.find(setup.key);
    void* op = info.k_create(kRate);
    for (const auto& [name, value] : setup.params) info.k_setParam(op, name, value);
    info.k_reset(op);

    const int pointersPerPort = info.channelMode == 1 ? 2 : 1;
    const std::size_t inputs = info.inPorts.size() * pointersPerPort;
    const std::size_t outputs = info.outPorts.size() * pointersPerPort;
    std::vector<std::vector<float>> inBuffers(inputs, std::vector<float>(kBlock));
    std::vector<std::vector<float>> outBuffers(outputs, std::vector<float>(kBlock));
    unsigned x = 1;
    for (auto& buffer : inBuffers)
        for (float& v : buffer) {
            x = x * 1664525u + 1013904223u;
            v = setup.modAmplitude * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
        }
    std::vector<const float*> in;
    for (auto& buffer : inBuffers) in.push_back(buffer.data());
    std::vector<float*> out;
    for (auto& buffer : outBuffers) out.push_back(buffer.data());

    for (auto _ : state) {
        info.k_call(op, in.data(), out.data(), kBlock);
        benchmark::DoNotOptimize(out[0]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
    info.k_destroy(op);
}

// "timeMod" carries the noise too: +-10 ms of modulation, so the read moves every sample.
BENCHMARK_CAPTURE(SpatialOp, delay, OpSetup{"delay", {{"time", 250}, {"feedback", 0.5}}, 0.01f});
BENCHMARK_CAPTURE(SpatialOp, pingPong, OpSetup{"pingPong", {{"time", 350}, {"feedback", 0.5}}});
BENCHMARK_CAPTURE(SpatialOp, bbdDelay, OpSetup{"bbdDelay", {{"delayMs", 120}, {"feedback", 0.6}}});
BENCHMARK_CAPTURE(SpatialOp, msEncode, OpSetup{"msEncode", {}});
BENCHMARK_CAPTURE(SpatialOp, msDecode, OpSetup{"msDecode", {}});
BENCHMARK_CAPTURE(SpatialOp, panner, OpSetup{"panner", {{"pan", 0.3}, {"law", 1}}});
BENCHMARK_CAPTURE(SpatialOp, autopan, OpSetup{"autopan", {{"rateHz", 2}, {"shape", 0}}});
BENCHMARK_CAPTURE(SpatialOp, voicePanSpread, OpSetup{"voicePanSpread", {{"voiceIdx", 2}, {"numVoices", 8}}});

}  // namespace
