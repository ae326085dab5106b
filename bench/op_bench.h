// One op called through its registry entry, as the graph runtime calls it, for
// the table-driven op benchmarks: every input connected to a fixed noise
// buffer, ns per sample in blocks of kBlock at kRate. A "sample" is one
// call-sample of one instance: one channel for per-channel ops, a left/right
// pair for the stereo ones.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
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
    // Two voices' pairs (left, right, then the other voice's), in one call
    // where the op renders them together, else as two pairs.
    static void processQuad(RegisteredOp* const* ops, const float* const* in, float* const* out) {
        if (ops[0]->info_->k_callQuad) {
            void* instances[4] = {ops[0]->instance_, ops[1]->instance_, ops[2]->instance_, ops[3]->instance_};
            ops[0]->info_->k_callQuad(instances, in, out, kBlock);
        } else {
            const std::size_t ins = ops[0]->in_.size(), outs = ops[0]->out_.size();
            processPair(*ops[0], *ops[1], in, out);
            processPair(*ops[2], *ops[3], in + 2 * ins, out + 2 * outs);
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

// A per-channel op's instances on one stereo node (2), or on the same node of
// two voices (4), each fed noise of its own and called as the runtime calls
// them. An item is one channel's sample, so the figure reads beside the mono
// row of the same op; the counter perChannelSample is the time per item.
inline void runOpInstances(benchmark::State& state, const OpSetup& setup, int count) {
    std::vector<std::unique_ptr<RegisteredOp>> ops;
    ops.push_back(std::make_unique<RegisteredOp>(setup));
    const unsigned seedStep = static_cast<unsigned>(ops.front()->inputCount());
    for (int i = 1; i < count; ++i) ops.push_back(std::make_unique<RegisteredOp>(setup, 1 + i * seedStep));
    std::vector<RegisteredOp*> pointers;
    for (const auto& op : ops) pointers.push_back(op.get());
    if (!ops.front()->perChannel()) {
        state.SkipWithError("not a per-channel op");
        return;
    }
    std::vector<const float*> in;
    std::vector<float*> out;
    for (const auto& op : ops) op->appendPointers(in, out);
    for (auto _ : state) {
        if (count == 4)
            RegisteredOp::processQuad(pointers.data(), in.data(), out.data());
        else
            RegisteredOp::processPair(*ops[0], *ops[1], in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock * count);
    state.counters["perChannelSample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock * count,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

inline void runOpPair(benchmark::State& state, const OpSetup& setup) { runOpInstances(state, setup, 2); }
inline void runOpQuad(benchmark::State& state, const OpSetup& setup) { runOpInstances(state, setup, 4); }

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
