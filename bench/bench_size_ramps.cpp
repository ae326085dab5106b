// Blocks of the ops whose memory follows a size while that size moves,
// beside the same graph held: 256-sample blocks at 48 kHz through
// GraphRuntime. A written size reaches its op whole at the next block (it
// does not glide), between values the build holds, so nothing asks for
// memory. "settled" rows render the graph at rest: "medianUs" is a plain
// block's cost, "worstUs" the block that holds a frame's work. "ramp" rows
// write the other size and render the 160 blocks after it (the restart and
// the first frame at the new size), then write back: "worstUs" is the
// slowest of those blocks, "mean40Us" the mean of the first 40. "sweep" rows
// are a host sweeping the size: a new value before every block, between the
// two sizes, rendered beside the same graph held: "sweepUs" and "heldUs" are
// their mean blocks, "ratio" the first over the second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "op_bench.h"
#include "runtime/graph_runtime.h"
#include "support/size_ramp_graphs.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlock = 256;
constexpr int kBlocksAfterWrite = 160;
constexpr int kGlideBlocks = 40;
constexpr double kRate = 48000.0;

using tstest::oneNode;
using tstest::SizeRamp;

// A chain built at 32768 whose size moves to 16384.
SizeRamp streamChain(const char* name, const std::vector<std::pair<const char*, std::vector<const char*>>>& ops,
                     const std::string& settings) {
    return tstest::streamChain(name, ops, settings, 32768, 16384);
}

const std::vector<SizeRamp>& ramps() {
    static const std::vector<const char*> kStream{"real", "imag"};
    static const std::vector<SizeRamp> all = {
        streamChain("onset", {{"fft", kStream}, {"onset", {"strength", "onset"}}}, R"(,"lag":128)"),
        streamChain("chromagram", {{"fft", kStream}, {"chromagram", {"out"}}}, ""),
        streamChain("mfcc", {{"fft", kStream}, {"mfcc", {"out"}}}, ""),
        streamChain("stftIstft", {{"stft", kStream}, {"istft", {"out"}}}, R"(,"hop":8192)"),
        streamChain("phaseVocoder", {{"fft", kStream}, {"phaseVocoder", kStream}, {"ifft", {"out"}}},
                    R"(,"pitchShift":1.5)"),
        oneNode("yin", {"f0", "confidence"}, "windowMs", 200, 100, R"(,"f0Min":20)"),
        oneNode("pyin", {"f0", "voicedProb", "voicedFlag"}, "windowMs", 200, 100, R"(,"f0Min":20)"),
        oneNode("bpm", {"energy", "beat"}, "windowN", 16384, 8192),
        oneNode("SDN", {"out"}, "size", 3, 1.5),
        oneNode("comb", {"out"}, "maxDelayMs", 2000, 100, R"(,"mode":0,"g":1,"delayMs":50)"),
        oneNode("grainEngine", {"out"}, "bufSec", 4, 1, R"(,"position":0.7,"spray":0.2)"),
    };
    return all;
}

struct Rendered {
    tshost::GraphRuntime runtime;
    std::vector<float> inL = tsbench::benchNoise(kBlock, 0.5f, 1), inR = tsbench::benchNoise(kBlock, 0.5f, 2);
    std::vector<float> outL = std::vector<float>(kBlock), outR = outL;

    explicit Rendered(const std::string& document) {
        std::string error;
        if (!runtime.loadPcofText(document, error) || !runtime.prepare(kRate, kBlock, error))
            throw std::runtime_error(error);
    }
    // One block; its time in microseconds.
    double block() {
        const auto t0 = Clock::now();
        runtime.process(inL.data(), inR.data(), outL.data(), outR.data(), kBlock);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(outL.data());
        return us;
    }
};

void Settled(benchmark::State& state, const SizeRamp* ramp) {
    Rendered graph(ramp->document);
    std::vector<double> times;
    for (auto _ : state) times.push_back(graph.block());
    std::sort(times.begin(), times.end());
    state.counters["medianUs"] = times[times.size() / 2];
    state.counters["worstUs"] = times.back();
}

void Ramp(benchmark::State& state, const SizeRamp* ramp) {
    Rendered graph(ramp->document);
    for (int i = 0; i < 8; ++i) graph.block();
    double worst = 0.0, glide = 0.0;
    int glides = 0;
    bool toOther = true;
    for (auto _ : state) {
        const double value = toOther ? ramp->other : ramp->built;
        for (const char* node : ramp->nodes) graph.runtime.setParam(node, ramp->param, value);
        toOther = !toOther;
        for (int i = 0; i < kBlocksAfterWrite; ++i) {
            const double us = graph.block();
            worst = std::max(worst, us);
            if (i < kGlideBlocks) glide += us;
        }
        ++glides;
    }
    state.counters["worstUs"] = worst;
    state.counters["mean40Us"] = glide / (glides * kGlideBlocks);
}

void Sweep(benchmark::State& state, const SizeRamp* ramp) {
    constexpr int kSweepBlocks = 64;  // from one size to the other
    Rendered held(ramp->document), swept(ramp->document);
    double heldUs = 0.0, sweepUs = 0.0;
    int blocks = 0;
    for (auto _ : state) {
        const double at = static_cast<double>(blocks % kSweepBlocks) / (kSweepBlocks - 1);
        const double value = ramp->built + (ramp->other - ramp->built) * at;
        for (const char* node : ramp->nodes) swept.runtime.setParam(node, ramp->param, value);
        sweepUs += swept.block();
        heldUs += held.block();
        ++blocks;
    }
    state.counters["sweepUs"] = sweepUs / blocks;
    state.counters["heldUs"] = heldUs / blocks;
    state.counters["ratio"] = sweepUs / heldUs;
}

const bool kRegistered = [] {
    for (const SizeRamp& ramp : ramps()) {
        const std::string name = std::string("SizeRamp/") + ramp.name;
        benchmark::RegisterBenchmark((name + "/settled").c_str(), Settled, &ramp)
            ->Iterations(4096)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((name + "/ramp").c_str(), Ramp, &ramp)
            ->Iterations(8)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((name + "/sweep").c_str(), Sweep, &ramp)
            ->Iterations(4096)
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace
