// "grainEngine" cost per output sample at 8, 32 and 128 sounding grains, in
// live mode (per-sample rendering) and in sample mode (block-wise rendering),
// and the cost of one meter tap per stereo frame: a graph of one "gain" node
// (cheap, so the difference is not lost in its noise) rendered with 16 taps and
// with none, the difference divided by 16.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "runtime/graph_runtime.h"
#include "runtime/op_interface.h"

namespace {

constexpr int kBlock = 256;
constexpr double kRate = 48000.0;

const tshost::OpInfo& grainInfo() {
    static const tshost::Registry registry = [] {
        tshost::Registry r;
        tshost::ts_register_all(r);
        return r;
    }();
    return *registry.find("grainEngine");
}

void grains(benchmark::State& state, bool sampleMode) {
    const auto& info = grainInfo();
    void* op = info.k_create(kRate);
    // 200 ms grains at unit speed; "density" is the number of grains sounding at once.
    info.k_setParam(op, "sizeMs", 200.0);
    info.k_setParam(op, "density", static_cast<double>(state.range(0)));
    std::vector<float> sample(96000);
    for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<float>((i * 7919u) % 1000u) / 1000.0f - 0.5f;
    if (sampleMode) info.k_setSample(op, sample.data(), nullptr, static_cast<int64_t>(sample.size()));
    std::vector<float> in(sample.begin(), sample.begin() + kBlock), outL(kBlock), outR(kBlock);
    std::array<const float*, 14> inPtrs{};
    inPtrs[0] = in.data();
    float* outPtrs[2] = {outL.data(), outR.data()};
    for (int warm = 0; warm < 200; ++warm) info.k_call(op, inPtrs.data(), outPtrs, kBlock);
    for (auto _ : state) {
        info.k_call(op, inPtrs.data(), outPtrs, kBlock);
        benchmark::DoNotOptimize(outL.data());
    }
    std::array<float, 520> telemetry{};
    info.k_telemetry(op, telemetry.data(), 520);
    state.counters["grains"] = telemetry[0];
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    info.k_destroy(op);
}

void BM_GrainEngineLive(benchmark::State& state) { grains(state, false); }
void BM_GrainEngineSample(benchmark::State& state) { grains(state, true); }
BENCHMARK(BM_GrainEngineLive)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrainEngineSample)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);

// A graph of one "gain" node whose output carries `taps` meter taps.
void meteredGraph(benchmark::State& state) {
    const int taps = static_cast<int>(state.range(0));
    std::string tapList;
    for (int t = 0; t < taps; ++t) {
        if (t) tapList += ',';
        tapList.append(R"({"key":"t)").append(std::to_string(t)).append(R"(","node":"g"})");
    }
    tshost::GraphRuntime rt;
    std::string error;
    rt.loadPcofText(R"({"buffers":[0,1],"nodes":[
      {"id":"g","op":"gain","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],
       "outputs":[{"port":"out","bufferIdx":1}],"params":{"gainDb":-3}}],
      "terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]},
      "meterTaps":[)" + tapList + "]}",
                    error);
    rt.prepare(kRate, kBlock, error);
    std::vector<float> in(kBlock, 0.25f), outL(kBlock), outR(kBlock);
    std::vector<tshost::GraphRuntime::MeterOut> readings;
    for (auto _ : state) {
        rt.process(in.data(), in.data(), outL.data(), outR.data(), kBlock);
        benchmark::DoNotOptimize(outL.data());
    }
    rt.drainMeters(readings);
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_MeterTaps(benchmark::State& state) { meteredGraph(state); }
BENCHMARK(BM_MeterTaps)->Arg(0)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace
