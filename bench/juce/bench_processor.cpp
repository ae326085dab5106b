// The processor's costs beside the engine's own: building and publishing an
// engine of 34 graph voices, and the per-block work the processor adds around
// the engine's render (MIDI conversion, input copy, automation, crossfade
// bookkeeping).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "instrument/instrument_engine.h"
#include "plugin/tshost_plugin.h"
#include "support/pcof_builder.h"

namespace {

using namespace tstest::pcof;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// A ten-node voice: velocity and note sources, an oscillator through an
// envelope-driven VCA, then a chain of gains. `tag` renames one node so two
// documents always need a full build.
std::string voiceGraph(const std::string& tag) {
    std::string nodes = node("vel", "midiVelocitySource", "", out("out", 1)) + "," +
                        node("osc" + tag, "vco", "", out("out", 2)) + "," +
                        node("env", "adsr", "", out("out", 3), R"({"attackMs":5,"decayMs":50,"sustain":0.5,"releaseMs":30})") +
                        "," + node("vca", "analogVCA", in("a", src(2)) + "," + in("b", src(3)), out("out", 4)) + "," +
                        node("velo", "analogVCA", in("a", src(4)) + "," + in("b", src(1)), out("out", 5));
    for (int i = 0; i < 5; ++i)
        nodes.append(",").append(node(std::string("g").append(std::to_string(i)), "gain", in("in", src(5 + i)),
                                      out("out", 6 + i), R"({"gainDb":-1})"));
    return graph(11, nodes, src(10),
                 R"(,"instrument":{"graphHasOwnEnvelope":true,"triggerNodes":["env"],"releaseNodes":["env"],)"
                 R"("pitchNodes":[{"nodeId":"osc)" + tag + R"("}],"midiSources":[{"nodeId":"vel","source":"velocity"}]})");
}

void renderBlocks(tshost::TshostProcessor& p, int count) {
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    for (int i = 0; i < count; ++i) {
        midi.clear();
        p.processBlock(buffer, midi);
    }
}

void BM_BuildAndPublishEngine(benchmark::State& state) {
    tshost::TshostProcessor p;
    p.prepareToPlay(kRate, kBlock);
    const std::string docs[] = {voiceGraph("A"), voiceGraph("B")};
    int next = 0;
    for (auto _ : state) {
        if (!p.loadPcofText(docs[next++ % 2])) state.SkipWithError(p.lastBuildError().c_str());
        state.PauseTiming();
        renderBlocks(p, 10);  // the fade ends and the old engine may be retired
        p.timerCallback();
        p.timerCallback();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BuildAndPublishEngine)->Unit(benchmark::kMillisecond);

// Eight held notes, rendered through the processor or straight through an
// engine built from the same document.
juce::MidiBuffer chord() {
    juce::MidiBuffer midi;
    for (int i = 0; i < 8; ++i) midi.addEvent(juce::MidiMessage::noteOn(1, 48 + 3 * i, 0.8f), 0);
    return midi;
}

void BM_ProcessorBlock(benchmark::State& state) {
    tshost::TshostProcessor p;
    p.prepareToPlay(kRate, kBlock);
    p.loadPcofText(voiceGraph("A"));
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi = chord();
    p.processBlock(buffer, midi);
    renderBlocks(p, 10);
    for (auto _ : state) {
        midi.clear();
        p.processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0)[0]);
    }
}
BENCHMARK(BM_ProcessorBlock);

void BM_EngineRenderAlone(benchmark::State& state) {
    auto engine = std::make_unique<tshost::InstrumentEngine>();
    std::string error;
    if (!engine->loadPcofText(voiceGraph("A"), error) || !engine->rack.prepare(kRate, kBlock, error))
        state.SkipWithError(error.c_str());
    engine->preparedBlock = kBlock;
    tshost::AudioBuffer buffer(2, kBlock);
    tshost::MidiEventList midi;
    for (int i = 0; i < 8; ++i) midi.add(tshost::MidiEvent::noteOn(0, 0, 48 + 3 * i, 0.8f));
    engine->render(buffer.block(kBlock), midi);
    for (int i = 0; i < 10; ++i) {
        midi.clear();
        engine->render(buffer.block(kBlock), midi);
    }
    for (auto _ : state) {
        midi.clear();
        engine->render(buffer.block(kBlock), midi);
        benchmark::DoNotOptimize(buffer.channel(0)[0]);
    }
}
BENCHMARK(BM_EngineRenderAlone);

}  // namespace

int main(int argc, char** argv) {
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
