// What a voice graph costs to build, as the instrument builds it on a state
// restore or a page's push: an instrument engine loads the document into its
// 34 voices and prepares them (every node created twice per voice), then plays
// one note. The graphs hold 1 or 4 nodes of an op whose creation computes a
// warm-up or a table; a second row per op sets the document values that
// decide that result to something other than the defaults. The time per
// iteration is one whole build, the old engine gone before the next starts.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "instrument/instrument_engine.h"
#include "runtime/op_adapter.h"
#include "support/pcof_builder.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// `count` nodes of `op` with `params`, after a sine source: a node with an
// "in" port hears the node before it; the output sums every node.
std::string voiceGraph(const std::string& op, int count, const std::string& params) {
    using namespace tstest::pcof;
    tshost::Registry registry;
    tshost::ts_register_all(registry);
    const tshost::OpInfo* info = registry.find(op);
    if (!info) throw std::runtime_error("no op " + op);
    bool hasIn = false;
    for (const auto& port : info->inPorts) hasIn |= port == "in";
    std::string nodes = node("osc", "sineOsc", "", out("out", 1), R"({"freq":220})"), sum;
    for (int i = 0; i < count; ++i) {
        const int buffer = i + 2;
        std::string id = "n";
        id += std::to_string(i);
        nodes += ',';
        nodes += node(id, op, hasIn ? in("in", src(buffer - 1)) : "", out("out", buffer), params);
        if (i > 0) sum += ',';
        sum += src(buffer);
    }
    return graph(count + 2, nodes, sum, R"(,"instrument":{"graphHasOwnEnvelope":false})");
}

void VoiceGraphBuild(benchmark::State& state, const std::string& op, const std::string& params) {
    const std::string doc = voiceGraph(op, static_cast<int>(state.range(0)), params);
    tshost::AudioBuffer out(2, kBlock);
    for (auto _ : state) {
        auto engine = std::make_unique<tshost::InstrumentEngine>();
        std::string err;
        if (!engine->loadPcofText(doc, err) || !engine->rack.prepare(kRate, kBlock, err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        tshost::MidiEventList midi;
        midi.add(tshost::MidiEvent::make(0, 0x90, 0, 60, 100));
        engine->render(out.block(kBlock), midi);
        benchmark::DoNotOptimize(out.channel(0));
        state.PauseTiming();
        engine.reset();
        state.ResumeTiming();
    }
}

void registerBuilds() {
    struct Row {
        const char* op;
        const char* settings;  // document values other than the defaults
    };
    const Row rows[] = {
        {"tapeHysteresis", R"({"bias":3,"width":0.5,"tone":9000})"},
        {"userSampleWavetable", R"({"frameCount":32})"},
        {"sampleVoice", R"({"loopMode":0})"},
        {"diodeLadder", R"({"Q":12})"},
        {"triodeStageV2", R"({"tube":4,"rk":1500})"},
        {"padSynth", R"({"bandwidth":80})"},
    };
    for (const Row& row : rows)
        for (const char* params : {"{}", row.settings}) {
            const std::string name = std::string("VoiceGraphBuild/") + row.op + (params[1] == '}' ? "/defaults" : "/set");
            benchmark::RegisterBenchmark(name.c_str(), VoiceGraphBuild, std::string(row.op), std::string(params))
                ->Arg(1)
                ->Arg(4)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
}

const bool kRegistered = (registerBuilds(), true);

}  // namespace
