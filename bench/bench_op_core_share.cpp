// The share of one core a stereo node of one op needs to play in real time,
// for the ops whose solvers and searches cost the most: each op alone on a
// stereo node of a graph runtime, fed stereo noise at +-0.5 (each channel its
// own), in 128-sample blocks at 48 and 96 kHz, at its defaults and at the
// setting that costs it most. The counter "core" is CPU seconds per second of
// audio: 0.05 is 5% of a core. "slowBlock" is the same share within the
// blocks that cost most: the 99th percentile of the blocks' CPU times over a
// block's duration, where a search or a frame that falls into some blocks
// shows (the slowest block of all is mostly a block the machine slowed).

#include <benchmark/benchmark.h>

#include <ctime>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "op_bench.h"
#include "runtime/graph_runtime.h"
#include "support/pcof_builder.h"

namespace {

using namespace tstest::pcof;

constexpr int kBlock = 128;
constexpr float kNoiseLevel = 0.5f;
// Noise that repeats only after this many samples, so a search or a solver
// meets no block it has seen just before.
constexpr int kNoiseLength = 1 << 16;

// A setting's parameters as JSON members, which may depend on the rate.
using Setting = std::function<std::string(double rate)>;

std::string number(double value) { return std::to_string(value); }

// This thread's CPU time in seconds: a block the thread is not running in
// does not count.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Row {
    const char* name;
    const char* op;
    Setting params;
    // Every output port, each to a buffer of its own; the first is heard.
    std::vector<const char*> outputs = {"out"};
};

std::string oneNode(const Row& row, const std::string& params) {
    std::string outputs;
    for (std::size_t i = 0; i < row.outputs.size(); ++i) {
        if (i > 0) outputs += ",";
        outputs += out(row.outputs[i], static_cast<int>(i) + 1);
    }
    return graph(static_cast<int>(row.outputs.size()) + 1,
                 node("op", row.op, in("in", src(0)), outputs, "{" + params + "}"), src(1));
}

void OpCoreShare(benchmark::State& state, const Row& row) {
    const double rate = static_cast<double>(state.range(0));
    tshost::GraphRuntime runtime;
    std::string error;
    if (!runtime.loadPcofText(oneNode(row, row.params(rate)), error) || !runtime.prepare(rate, kBlock, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    runtime.settleParams();
    const std::vector<float> left = tsbench::benchNoise(kNoiseLength, kNoiseLevel, 1);
    const std::vector<float> right = tsbench::benchNoise(kNoiseLength, kNoiseLevel, 2);
    std::vector<float> outL(kBlock), outR(kBlock);
    int at = 0;
    std::vector<double> blockSeconds;
    blockSeconds.reserve(1 << 20);
    for (auto _ : state) {
        const double start = threadSeconds();
        runtime.process(left.data() + at, right.data() + at, outL.data(), outR.data(), kBlock);
        blockSeconds.push_back(threadSeconds() - start);
        benchmark::DoNotOptimize(outL.data());
        at = (at + kBlock) % kNoiseLength;
    }
    state.counters["core"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / rate,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const auto percentile99 = blockSeconds.begin() + static_cast<std::ptrdiff_t>(blockSeconds.size() * 99 / 100);
    std::nth_element(blockSeconds.begin(), percentile99, blockSeconds.end());
    state.counters["slowBlock"] = *percentile99 * rate / kBlock;
}

std::string defaults(double) { return ""; }

const std::vector<const char*> kPyinOutputs = {"f0", "voicedProb", "voicedFlag"};

void registerRows() {
    static const std::vector<Row> rows = {
        {"tapeHysteresis/defaults", "tapeHysteresis", defaults},
        {"tapeHysteresis/top", "tapeHysteresis",
         [](double rate) {
             return R"("drive":10,"bias":10,"width":3,"trim":4,"tone":)" + number(0.49 * rate);
         }},
        {"tapeMachine/defaults", "tapeMachine", defaults},
        {"tapeMachine/hysteresis", "tapeMachine", [](double) { return std::string(R"("mode":1)"); }},
        {"tapeMachine/hysteresisTop", "tapeMachine",
         [](double rate) {
             return R"("mode":1,"drive":10,"bias":10,"width":2,"bumpDb":12,"bumpQ":10,"trim":4,"bumpHz":)" +
                    number(0.49 * rate) + R"(,"hfHz":)" + number(0.49 * rate);
         }},
        {"wsolaPitchShift/defaults", "wsolaPitchShift", defaults},
        {"wsolaPitchShift/pitch24", "wsolaPitchShift", [](double) { return std::string(R"("pitch":24,"mix":1)"); }},
        {"pyin/defaults", "pyin", defaults, kPyinOutputs},
        // Every parameter that sizes no memory at the top of its range.
        {"pyin/top", "pyin", [](double) { return std::string(R"("hopMs":50,"prior":4,"yinTrust":1,"selfTrans":1)"); },
         kPyinOutputs},
        // The most analysis a second: the longest window and lag at the shortest hop.
        {"pyin/longestAtShortestHop", "pyin",
         [](double) { return std::string(R"("f0Min":20,"windowMs":200,"hopMs":1,"lagFrames":64)"); }, kPyinOutputs},
        {"pyin/shortestHop", "pyin", [](double) { return std::string(R"("hopMs":1)"); }, kPyinOutputs},
        {"pyin/longestWindow", "pyin", [](double) { return std::string(R"("windowMs":200)"); }, kPyinOutputs},
        {"pyin/lowestF0Min", "pyin", [](double) { return std::string(R"("f0Min":20)"); }, kPyinOutputs},
        {"fuzzFace/defaults", "fuzzFace", defaults},
        {"fuzzFace/top", "fuzzFace", [](double) { return std::string(R"("fuzz":1,"volume":1,"mix":1,"output":12)"); }},
        {"bigMuffFuzz/defaults", "bigMuffFuzz", defaults},
        {"bigMuffFuzz/top", "bigMuffFuzz",
         [](double) { return std::string(R"("sustain":1,"volume":1,"inputGain":12,"outputGain":12,"mix":1)"); }},
    };
    for (const Row& row : rows)
        benchmark::RegisterBenchmark((std::string("OpCoreShare/") + row.name).c_str(), OpCoreShare, row)
            ->Arg(48000)
            ->Arg(96000);
}

const bool kRegistered = (registerRows(), true);

}  // namespace
