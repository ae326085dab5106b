// The runtime's cost over the library ops it calls, at 48 kHz in 128-sample
// blocks: a chain of 32 "gain" nodes (at rest, and while every gain ramps) and
// a voice graph "vco" -> "adsr" -> "analogVCA" -> "gain" -> "plate", each
// rendered by GraphRuntime::process beside the same kernels called directly in
// a loop, and the chain under host automation. Compare the ns/block of each
// Runtime row with the Direct row after it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "runtime/op_interface.h"

namespace {

constexpr int kNodes = 32;
constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

// The library, registered once, for the direct rows.
const tshost::Registry& library() {
    static const tshost::Registry registry = [] {
        tshost::Registry r;
        tshost::ts_register_all(r);
        return r;
    }();
    return registry;
}

std::string pool(int buffers) {
    std::string list = "0";
    for (int i = 1; i < buffers; ++i) list += ",0";
    return "[" + list + "]";
}

// One runtime on a document, prepared, with stereo buffers of a constant input.
struct Rendered {
    tshost::GraphRuntime runtime;
    std::vector<float> inL = std::vector<float>(kBlock, 0.25f), inR = inL, outL = inL, outR = inL;

    explicit Rendered(const std::string& document) {
        std::string error;
        if (!runtime.loadPcofText(document, error) || !runtime.prepare(kRate, kBlock, error))
            throw std::runtime_error(error);
    }
    void render() {
        runtime.process(inL.data(), inR.data(), outL.data(), outR.data(), kBlock);
        benchmark::DoNotOptimize(outL.data());
    }
};

// One kernel instance of a library op.
struct Kernel {
    const tshost::OpInfo* info;
    void* instance;

    explicit Kernel(const char* key) : info(library().find(key)) {
        if (!info) throw std::runtime_error(std::string("op not registered: ") + key);
        instance = info->k_create(kRate);
    }
    ~Kernel() { info->k_destroy(instance); }
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    void set(const char* name, double value) { info->k_setParam(instance, name, value); }
    void call(std::initializer_list<const float*> in, std::initializer_list<float*> out, int n) {
        info->k_call(instance, in.begin(), out.begin(), n);
    }
};

// ---------------------------------------------------------------- gain chain

std::string chainDocument() {
    std::string nodes;
    for (int i = 0; i < kNodes; ++i) {
        if (i) nodes += ",";
        nodes.append(R"({"id":"g)").append(std::to_string(i));
        nodes.append(R"(","op":"gain","inputs":[{"port":"in","sources":[{"bufferIdx":)").append(std::to_string(i));
        nodes.append(R"(}]}],"outputs":[{"port":"out","bufferIdx":)").append(std::to_string(i + 1));
        nodes.append(R"(}],"params":{"gainDb":0}})");
    }
    return std::string(R"({"buffers":)") + pool(kNodes + 1) + R"(,"nodes":[)" + nodes +
           R"(],"terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":)" +
           std::to_string(kNodes) + "}]}]}}";
}

// Every 32 blocks all 32 gains get a new target, so the ramps never settle.
double rampTarget(int block) { return (block / 32) % 2 ? -6.0 : 0.0; }

void GainChain_Runtime_AtRest(benchmark::State& state) {
    Rendered chain(chainDocument());
    for (auto _ : state) chain.render();
}

void GainChain_Runtime_AllRamping(benchmark::State& state) {
    Rendered chain(chainDocument());
    std::vector<std::string> ids;
    for (int i = 0; i < kNodes; ++i) ids.push_back(std::string("g").append(std::to_string(i)));
    int block = 0;
    for (auto _ : state) {
        if (block++ % 32 == 0)
            for (const auto& id : ids) chain.runtime.setParam(id.c_str(), "gainDb", rampTarget(block));
        chain.render();
    }
}

// The same 64 kernel calls per block (two channel instances per node), made directly.
struct DirectChain {
    std::vector<std::unique_ptr<Kernel>> kernels;
    std::vector<std::vector<float>> buffers =
        std::vector<std::vector<float>>(2 * (kNodes + 1), std::vector<float>(kBlock, 0.25f));

    DirectChain() {
        for (int i = 0; i < 2 * kNodes; ++i) kernels.push_back(std::make_unique<Kernel>("gain"));
    }
    void render() {
        for (int node = 0; node < kNodes; ++node)
            for (int c = 0; c < 2; ++c)
                kernels[2 * node + c]->call({buffers[2 * node + c].data(), nullptr},
                                            {buffers[2 * (node + 1) + c].data()}, kBlock);
        benchmark::DoNotOptimize(buffers.back().data());
    }
};

void GainChain_Direct_AtRest(benchmark::State& state) {
    DirectChain chain;
    for (auto _ : state) chain.render();
}

// The op glides to a new gain by itself: one write per instance when the target changes.
void GainChain_Direct_AllRamping(benchmark::State& state) {
    DirectChain chain;
    int block = 0;
    for (auto _ : state) {
        if (block++ % 32 == 0)
            for (auto& k : chain.kernels) k->set("gainDb", rampTarget(block));
        chain.render();
    }
}

// Host automation: before every block the audio thread writes each gain, with
// 0 or 1,500 other parameters (names no op reads) in the ramp table; the
// lookups cost the same however many there are.
void GainChain_Runtime_HostMoves(benchmark::State& state) {
    Rendered chain(chainDocument());
    for (int i = 0; i < state.range(0); ++i) chain.runtime.setParam("g0", std::string("x").append(std::to_string(i)).c_str(), i);
    std::vector<std::string> ids;
    for (int i = 0; i < kNodes; ++i) ids.push_back(std::string("g").append(std::to_string(i)));
    int block = 0;
    for (auto _ : state) {
        {
            const tshost::AudioThreadScope audioThread;
            for (const auto& id : ids) chain.runtime.setParam(id.c_str(), "gainDb", rampTarget(block));
        }
        ++block;
        chain.render();
    }
}

// The same writes made to the kernels directly, every block.
void GainChain_Direct_HostMoves(benchmark::State& state) {
    DirectChain chain;
    int block = 0;
    for (auto _ : state) {
        for (auto& k : chain.kernels) k->set("gainDb", rampTarget(block));
        ++block;
        chain.render();
    }
}

BENCHMARK(GainChain_Runtime_AtRest);
BENCHMARK(GainChain_Direct_AtRest);
BENCHMARK(GainChain_Runtime_AllRamping);
BENCHMARK(GainChain_Direct_AllRamping);
BENCHMARK(GainChain_Runtime_HostMoves)->Arg(0)->Arg(1500);
BENCHMARK(GainChain_Direct_HostMoves);

// ---------------------------------------------------------------- voice graph

// The input terminal carries the gate: a note of 250 ms and a pause of 250 ms.
constexpr int kNoteCycle = 24000 / kBlock * kBlock;

float gateAt(int64_t sample) { return sample % kNoteCycle < kNoteCycle / 2 ? 1.0f : 0.0f; }

const std::string kVoiceDocument = R"({"buffers":[0,0,0,0,0,0],"nodes":[
  {"id":"osc","op":"vco","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],"params":{"freq":220}},
  {"id":"env","op":"adsr","inputs":[{"port":"gate","sources":[{"bufferIdx":0}]}],
   "outputs":[{"port":"out","bufferIdx":2}]},
  {"id":"vca","op":"analogVCA","inputs":[{"port":"a","sources":[{"bufferIdx":1}]},{"port":"b","sources":[{"bufferIdx":2}]}],
   "outputs":[{"port":"out","bufferIdx":3}]},
  {"id":"amp","op":"gain","inputs":[{"port":"in","sources":[{"bufferIdx":3}]}],
   "outputs":[{"port":"out","bufferIdx":4}],"params":{"gainDb":-6}},
  {"id":"rev","op":"plate","inputs":[{"port":"in","sources":[{"bufferIdx":4}]}],
   "outputs":[{"port":"out","bufferIdx":5}]}],
  "terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":5}]}]}})";

void Voice_Runtime(benchmark::State& state) {
    Rendered voice(kVoiceDocument);
    int64_t sample = 0;
    for (auto _ : state) {
        std::fill(voice.inL.begin(), voice.inL.end(), gateAt(sample));
        std::fill(voice.inR.begin(), voice.inR.end(), gateAt(sample));
        voice.render();
        sample += kBlock;
    }
}

// The five ops' kernels in graph order: one instance per channel of each
// per-channel op, one plate.
void Voice_Direct(benchmark::State& state) {
    struct Channel {
        Kernel osc{"vco"}, env{"adsr"}, vca{"analogVCA"}, amp{"gain"};
        std::vector<float> gate = std::vector<float>(kBlock), tone = gate, level = gate, shaped = gate, out = gate;
    } channels[2];
    Kernel plate("plate");
    std::vector<float> outL(kBlock), outR(kBlock);
    for (Channel& c : channels) {
        c.osc.set("freq", 220);
        c.amp.set("gainDb", -6);
    }
    int64_t sample = 0;
    for (auto _ : state) {
        for (Channel& c : channels) {
            std::fill(c.gate.begin(), c.gate.end(), gateAt(sample));
            c.osc.call({nullptr, nullptr}, {c.tone.data()}, kBlock);
            c.env.call({c.gate.data()}, {c.level.data()}, kBlock);
            c.vca.call({c.tone.data(), c.level.data()}, {c.shaped.data()}, kBlock);
            c.amp.call({c.shaped.data(), nullptr}, {c.out.data()}, kBlock);
        }
        plate.call({channels[0].out.data(), channels[1].out.data()}, {outL.data(), outR.data()}, kBlock);
        benchmark::DoNotOptimize(outL.data());
        sample += kBlock;
    }
}

BENCHMARK(Voice_Runtime);
BENCHMARK(Voice_Direct);

}  // namespace
