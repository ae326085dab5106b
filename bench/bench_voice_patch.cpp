// The classic subtractive voice as the instrument plays it: "vco" (its saw)
// through a four-pole filter into "analogVCA", whose other input is the
// voice's own "adsr", 32 held notes (keys 40 to 71) through the voice rack in
// 128-sample stereo blocks at 44.1 and 96 kHz; one row per filter, "none" with
// the saw straight into the VCA. The counter "core" is the share of one core
// the rack needs to play them in real time: CPU seconds per second of audio.
// Before the timing every voice must sound, so a wrong port name or a silent
// setting shows as an error row rather than a cheap one.
//
// The filters alone, beside their peers (hand-written loops, Faust and JUCE),
// are the ladder rows of bench_filters.cpp and bench/juce/bench_filter_peers.cpp.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/pcof_builder.h"
#include "voice_rack_bench.h"

namespace {

using namespace tstest::pcof;

constexpr int kBlock = 128;
constexpr int kNotes = 32, kLowestKey = 40;
// Rendered before the timing: the envelope is then past its attack and decay.
constexpr double kSettleSeconds = 0.1;
// Every voice's last block must peak above this (-60 dBFS) on both sides.
constexpr float kSounding = 1e-3f;

struct VoiceFilter {
    const char* key;  // nullptr: no filter
    const char* params;
};

// vco -> filter -> analogVCA <- adsr, the envelope started and released by the
// note and the oscillator tuned to it.
std::string voicePatch(const VoiceFilter& filter) {
    const int oscOut = 1, filterOut = 2, envOut = 3, vcaOut = 4;
    std::string nodes = node("osc", "vco", "", out("out", oscOut)) + ",";
    if (filter.key != nullptr)
        nodes += node("flt", filter.key, in("in", src(oscOut)), out("out", filterOut), filter.params) + ",";
    const int vcaIn = filter.key != nullptr ? filterOut : oscOut;
    nodes += node("env", "adsr", "", out("out", envOut)) + "," +
             node("vca", "analogVCA", in("a", src(vcaIn)) + "," + in("b", src(envOut)), out("out", vcaOut));
    return graph(vcaOut + 1, nodes, src(vcaOut),
                 R"(,"instrument":{"graphHasOwnEnvelope":true,"triggerNodes":["env"],"releaseNodes":["env"],)"
                 R"("pitchNodes":[{"nodeId":"osc"}]})");
}

// Empty when all kNotes voices play and each one's last block sounds on both
// sides; else what is wrong.
std::string silentVoices(const tshost::GraphVoiceRack& rack) {
    int playing = 0;
    for (const auto& voice : rack.voices) {
        if (!voice->active) continue;
        ++playing;
        const float* left = voice->scratchA.data();
        const float* right = left + voice->maxBlock;
        for (const float* side : {left, right}) {
            float peak = 0.0f;
            for (int i = 0; i < kBlock; ++i) peak = std::max(peak, std::fabs(side[i]));
            if (!(peak > kSounding)) return "a voice is silent";
        }
    }
    return playing == kNotes ? "" : std::to_string(playing) + " voices play, not " + std::to_string(kNotes);
}

void VoicePatch(benchmark::State& state, VoiceFilter filter) {
    const double rate = static_cast<double>(state.range(0));
    auto rack = tsbench::makeRack(voicePatch(filter), rate, kBlock);
    std::vector<int> keys(kNotes);
    for (int k = 0; k < kNotes; ++k) keys[static_cast<std::size_t>(k)] = kLowestKey + k;
    tsbench::startKeys(*rack, keys, kBlock);
    tshost::AudioBuffer out(2, kBlock);
    tshost::MidiEventList midi;
    for (int done = kBlock; done < kSettleSeconds * rate; done += kBlock) {
        midi.clear();
        rack->render(out.block(kBlock), midi);
    }
    if (const std::string fault = silentVoices(*rack); !fault.empty()) {
        state.SkipWithError(fault.c_str());
        return;
    }
    tsbench::renderBlocks(state, *rack, kBlock);
    // The rate of audio seconds against the CPU time, inverted.
    state.counters["core"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / rate,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Each filter at its defaults, the transistor ladder at a cutoff and
// resonance that a patch would use (its defaults are wide open).
void registerRows() {
    const struct Row {
        const char* name;
        VoiceFilter filter;
    } rows[] = {
        {"none", {nullptr, "{}"}},
        {"ladder", {"ladder", R"({"cutoff":1800,"resonance":0.6})"}},
        {"diodeLadder", {"diodeLadder", "{}"}},
        {"cem3320Filter", {"cem3320Filter", "{}"}},
        {"ssm2040Filter", {"ssm2040Filter", "{}"}},
        {"otaLadder", {"otaLadder", "{}"}},
        {"ms20Filter", {"ms20Filter", "{}"}},
        {"semStateVariableFilter", {"semStateVariableFilter", "{}"}},
        {"svf", {"svf", "{}"}},
    };
    for (const Row& row : rows)
        benchmark::RegisterBenchmark((std::string("VoicePatch/") + row.name).c_str(), VoicePatch, row.filter)
            ->Arg(44100)
            ->Arg(96000);
}

const bool kRegistered = (registerRows(), true);

}  // namespace
