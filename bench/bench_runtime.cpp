// The runtime's cost over the ops it calls: a chain of 32 trivial gain nodes
// rendered by GraphRuntime::process, against the same kernels called directly
// in a loop, at 48 kHz in 128-sample blocks; at rest and while every parameter
// ramps. Compare the ns/block of the Runtime and Direct rows for the overhead.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/graph_runtime.h"
#include "runtime/op_adapter.h"

namespace {

constexpr int kNodes = 32;
constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

class TrivialGain {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    explicit TrivialGain(double) {}
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "gain") == 0) gain_ = static_cast<float>(value);
    }
    void process(const float* in, float* out, int n) {
        for (int i = 0; i < n; ++i) out[i] = (in ? in[i] : 0.0f) * gain_;
    }

private:
    float gain_ = 1.0f;
};

std::string chainDocument() {
    std::string nodes;
    for (int i = 0; i < kNodes; ++i) {
        if (i) nodes += ",";
        int in = i == 0 ? 0 : i;
        nodes += std::string("{\"id\":\"g").append(std::to_string(i)) + "\",\"op\":\"trivialGain\",\"inputs\":[{\"port\":\"in\",\"sources\":[{\"bufferIdx\":" +
                 std::to_string(in) + "}]}],\"outputs\":[{\"port\":\"out\",\"bufferIdx\":" + std::to_string(i + 1) +
                 "}],\"params\":{\"gain\":1.0}}";
    }
    std::string pool = "0";
    for (int i = 0; i < kNodes; ++i) pool += ",0";
    return "{\"buffers\":[" + pool + "],\"nodes\":[" + nodes +
           "],\"terminals\":{\"inputs\":[{\"bufferIdx\":0}],\"outputs\":[{\"sources\":[{\"bufferIdx\":" +
           std::to_string(kNodes) + "}]}]}}";
}

struct Chain {
    tshost::GraphRuntime runtime;
    std::vector<float> inL = std::vector<float>(kBlock, 0.25f), inR = inL, outL = inL, outR = inL;

    Chain() {
        tshost::registerOp<TrivialGain>(runtime.registry, "trivialGain");
        std::string error;
        if (!runtime.loadPcofText(chainDocument(), error) || !runtime.prepare(kRate, kBlock, error))
            throw std::runtime_error(error);
    }
    void render() { runtime.process(inL.data(), inR.data(), outL.data(), outR.data(), kBlock); }
};

void Runtime_AtRest(benchmark::State& state) {
    Chain chain;
    for (auto _ : state) {
        chain.render();
        benchmark::DoNotOptimize(chain.outL.data());
    }
}
BENCHMARK(Runtime_AtRest);

void Runtime_AllRamping(benchmark::State& state) {
    Chain chain;
    std::vector<std::string> ids;
    for (int i = 0; i < kNodes; ++i) ids.push_back(std::string("g").append(std::to_string(i)));
    int block = 0;
    for (auto _ : state) {
        // Every 32 blocks all 32 gains get a new target, so the ramps never settle.
        if (block++ % 32 == 0) {
            double target = (block / 32) % 2 ? 0.5 : 1.0;
            for (const auto& id : ids) chain.runtime.setParam(id.c_str(), "gain", target);
        }
        chain.render();
        benchmark::DoNotOptimize(chain.outL.data());
    }
}
BENCHMARK(Runtime_AllRamping);

// The same 64 kernel calls per block (two channel instances per node), made directly.
struct DirectChain {
    tshost::Registry registry;
    const tshost::OpInfo* info;
    std::vector<void*> instances;
    std::vector<std::vector<float>> buffers = std::vector<std::vector<float>>(2 * (kNodes + 1), std::vector<float>(kBlock, 0.25f));

    DirectChain() {
        tshost::registerOp<TrivialGain>(registry, "trivialGain");
        info = registry.find("trivialGain");
        for (int i = 0; i < 2 * kNodes; ++i) instances.push_back(info->k_create(kRate));
    }
    ~DirectChain() {
        for (void* p : instances) info->k_destroy(p);
    }
    void render(int n, int offset) {
        for (int node = 0; node < kNodes; ++node) {
            for (int c = 0; c < 2; ++c) {
                const float* in[] = {buffers[2 * node + c].data() + offset};
                float* out[] = {buffers[2 * (node + 1) + c].data() + offset};
                info->k_call(instances[2 * node + c], in, out, n);
            }
        }
    }
};

void Direct_AtRest(benchmark::State& state) {
    DirectChain chain;
    for (auto _ : state) {
        chain.render(kBlock, 0);
        benchmark::DoNotOptimize(chain.buffers.back().data());
    }
}
BENCHMARK(Direct_AtRest);

// Ramping done by hand: two 64-sample chunks, each preceded by one parameter write per instance.
void Direct_AllRamping(benchmark::State& state) {
    DirectChain chain;
    double value = 1.0;
    for (auto _ : state) {
        for (int offset = 0; offset < kBlock; offset += 64) {
            value = value * 0.9 + 0.05;
            for (void* p : chain.instances) chain.info->k_setParam(p, "gain", value);
            chain.render(64, offset);
        }
        benchmark::DoNotOptimize(chain.buffers.back().data());
    }
}
BENCHMARK(Direct_AllRamping);

}  // namespace
