// One op called through its registry entry, as the graph runtime calls it, for
// the table-driven op benchmarks: every input connected to a fixed noise
// buffer, ns per sample in blocks of kBlock at kRate. A "sample" is one
// call-sample of one instance: one channel for per-channel ops, a left/right
// pair for the stereo ones.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph_runtime.h"
#include "runtime/op_interface.h"

namespace tsbench {

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

struct OpSetup {
    const char* key;
    std::vector<std::pair<const char*, double>> params;
    float modAmplitude = 1.0f;  // scale of the noise on every input
    std::vector<std::string> unconnected = {};  // input ports left null
};

// Uniform noise in -amplitude..amplitude from a fixed LCG, the same for every run.
inline std::vector<float> benchNoise(int n, float amplitude, unsigned seed = 1) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float& s : v) {
        seed = seed * 1664525u + 1013904223u;
        s = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

// An instance of a registered op with its pointer arrays; its inputs take
// noise seeded from `firstSeed` on, one seed per pointer.
class RegisteredOp {
public:
    explicit RegisteredOp(const OpSetup& setup, unsigned firstSeed = 1) {
        tshost::ts_register_all(registry_);
        info_ = registry_.find(setup.key);
        if (!info_) throw std::runtime_error(std::string("op not registered: ") + setup.key);
        instance_ = info_->k_create(kRate);
        for (const auto& [name, value] : setup.params) info_->k_setParam(instance_, name, value);
        info_->k_reset(instance_);

        const std::size_t pointersPerPort = info_->channelMode == 1 ? 2 : 1;
        unsigned seed = firstSeed;
        for (std::size_t i = 0; i < info_->inPorts.size() * pointersPerPort; ++i)
            inBuffers_.push_back(benchNoise(kBlock, setup.modAmplitude, seed++));
        outBuffers_.assign(info_->outPorts.size() * pointersPerPort, std::vector<float>(kBlock, 0.0f));
        for (std::size_t i = 0; i < inBuffers_.size(); ++i) {
            const std::string& port = info_->inPorts[i / pointersPerPort];
            const bool connected = std::find(setup.unconnected.begin(), setup.unconnected.end(), port) ==
                                   setup.unconnected.end();
            in_.push_back(connected ? inBuffers_[i].data() : nullptr);
        }
        for (auto& b : outBuffers_) out_.push_back(b.data());
    }
    ~RegisteredOp() { info_->k_destroy(instance_); }
    RegisteredOp(const RegisteredOp&) = delete;
    RegisteredOp& operator=(const RegisteredOp&) = delete;

    void process() { info_->k_call(instance_, in_.data(), out_.data(), kBlock); }
    void setParam(const char* name, double value) { info_->k_setParam(instance_, name, value); }
    std::size_t inputCount() const { return in_.size(); }
    // Input pointer i reads `source` instead of its noise.
    void connect(std::size_t i, const float* source) { in_[i] = source; }
    const float* output(int i = 0) const { return out_[static_cast<std::size_t>(i)]; }

    // A per-channel op's left instance (this) and right instance on one stereo
    // node, called as the runtime calls them: in one call where the op steps
    // the two together, else one after the other.
    static void processPair(RegisteredOp& left, RegisteredOp& right, const float* const* in, float* const* out) {
        if (left.info_->k_callPair) {
            left.info_->k_callPair(left.instance_, right.instance_, in, out, kBlock);
        } else {
            left.process();
            right.process();
        }
    }
    // Its pointer arrays, inputs then outputs, appended to those of a pair.
    void appendPointers(std::vector<const float*>& in, std::vector<float*>& out) const {
        in.insert(in.end(), in_.begin(), in_.end());
        out.insert(out.end(), out_.begin(), out_.end());
    }
    bool perChannel() const { return info_->channelMode == static_cast<int>(tshost::ChannelMode::PerChannel); }

private:
    tshost::Registry registry_;
    const tshost::OpInfo* info_ = nullptr;
    void* instance_ = nullptr;
    std::vector<std::vector<float>> inBuffers_, outBuffers_;
    std::vector<const float*> in_;
    std::vector<float*> out_;
};

// The benchmark body every table-driven op benchmark shares.
inline void runOp(benchmark::State& state, const OpSetup& setup) {
    RegisteredOp op(setup);
    for (auto _ : state) {
        op.process();
        benchmark::DoNotOptimize(op.output());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// A per-channel op's left and right instances on a stereo node, each fed
// noise of its own. An item is one channel's sample, so the figure reads
// beside the mono row of the same op; the counter perChannelSample is the
// time per item.
inline void runOpPair(benchmark::State& state, const OpSetup& setup) {
    RegisteredOp left(setup);
    RegisteredOp right(setup, 1 + static_cast<unsigned>(left.inputCount()));
    if (!left.perChannel()) {
        state.SkipWithError("not a per-channel op");
        return;
    }
    std::vector<const float*> in;
    std::vector<float*> out;
    left.appendPointers(in, out);
    right.appendPointers(in, out);
    for (auto _ : state) {
        RegisteredOp::processPair(left, right, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock * 2);
    state.counters["perChannelSample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock * 2,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Two ops in a row, as a graph chains them: the first fed noise, its outputs
// in order on the inputs of the second; the pair's cost per sample.
inline void runChain(benchmark::State& state, const OpSetup& first, const OpSetup& second) {
    RegisteredOp front(first), back(second);
    for (std::size_t i = 0; i < back.inputCount(); ++i) back.connect(i, front.output(static_cast<int>(i)));
    for (auto _ : state) {
        front.process();
        back.process();
        benchmark::DoNotOptimize(back.output());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// A graph document rendered over stereo noise (a seed per side) in blocks of
// `block`; the cost per left/right pair.
inline void runStereoGraph(benchmark::State& state, const std::string& document, float amplitude,
                           int block = kBlock) {
    tshost::GraphRuntime runtime;
    std::string error;
    if (!runtime.loadPcofText(document, error) || !runtime.prepare(kRate, block, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto inL = benchNoise(block, amplitude, 1), inR = benchNoise(block, amplitude, 2);
    std::vector<float> outL(static_cast<std::size_t>(block)), outR(static_cast<std::size_t>(block));
    for (auto _ : state) {
        runtime.process(inL.data(), inR.data(), outL.data(), outR.data(), block, nullptr, nullptr);
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * block);
}

}  // namespace tsbench
