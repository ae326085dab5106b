// What the chord performer and the arpeggiator cost, each beside the same
// work done the plain way:
// - ChordExpand_*: one key expanded into its chord, by the manual path (a
//   dominant seventh) and by the style path with voice leading, against a
//   hand loop that adds the same four intervals to the key (the limit). Goal:
//   an expanded note-on under 2 µs.
// - ArpStep_* and PlainStep_*: a block in which the arpeggiator steps once
//   (the previous tone released, the next started) against the same block
//   with the same release and start sent as plain MIDI.
// - RackBlock_*: the rack's block with 8 held keys as triads (24 voices), and
//   with the arpeggiator playing them in chord mode, against the same 24
//   tones held as plain notes. Goal: the performer adds under 1%.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "instrument/chord_perform.h"
#include "voice_rack_bench.h"

namespace {

using tsbench::kRackBlock;
using tshost::MidiEvent;

int soundingVoices(const tshost::GraphVoiceRack& rack) {
    int n = 0;
    for (const auto& v : rack.voices) n += v->active ? 1 : 0;
    return n;
}

int nextKey(int key) { return key >= 84 ? 36 : key + 1; }

// Expands keys 36..84 in turn.
void expandEachKey(benchmark::State& state, tshost::ChordPerform& chord) {
    int tones[tshost::ChordPerform::kMaxTones];
    int key = 36;
    for (auto _ : state) {
        benchmark::DoNotOptimize(chord.expand(key, tones));
        benchmark::DoNotOptimize(tones);
        key = nextKey(key);
    }
}

void ChordExpand_Manual(benchmark::State& state) {
    tshost::ChordPerform chord;
    chord.enabled = true;
    chord.exts[0] = 1;  // the minor seventh
    chord.extCount = 1;
    expandEachKey(state, chord);
}

void ChordExpand_StyleLed(benchmark::State& state) {
    tshost::ChordPerform chord;
    chord.enabled = true;
    chord.keyRoot = 0;
    chord.style = 3;
    chord.tension = 60;
    chord.lead = true;
    expandEachKey(state, chord);
}

// The limit: the dominant seventh's intervals added to the key, clamped to MIDI.
void ChordExpand_HandLoop(benchmark::State& state) {
    static constexpr std::array<int, 4> kIntervals = {0, 4, 7, 10};
    int tones[tshost::ChordPerform::kMaxTones];
    int key = 36;
    for (auto _ : state) {
        benchmark::DoNotOptimize(key);
        for (size_t i = 0; i < kIntervals.size(); ++i) tones[i] = std::min(127, key + kIntervals[i]);
        benchmark::DoNotOptimize(tones);
        key = nextKey(key);
    }
}
BENCHMARK(ChordExpand_Manual);
BENCHMARK(ChordExpand_HandLoop);
BENCHMARK(ChordExpand_StyleLed);

// Free rate 46.875 Hz times 4: one step every 256 samples, one per block.
void ArpStep_Block(benchmark::State& state) {
    auto rack = tsbench::makeRack(tsbench::rackVoiceDoc(false));
    rack->setArpConfig(true, 0, 2, 2, 50, 2, 120.0, 46.875, 4, 0, false);
    tsbench::startKeys(*rack, {48, 52, 55, 59});
    tsbench::renderBlocks(state, *rack);
}

// The same tones in the same order (four keys over two octaves), each block
// releasing the last one and starting the next at the block's first sample.
void PlainStep_Block(benchmark::State& state) {
    auto rack = tsbench::makeRack(tsbench::rackVoiceDoc(false));
    static constexpr std::array<int, 8> kSequence = {48, 52, 55, 59, 60, 64, 67, 71};
    tshost::AudioBuffer out(2, kRackBlock);
    tshost::MidiEventList midi;
    size_t step = 0;
    for (auto _ : state) {
        midi.clear();
        midi.add(MidiEvent::make(0, 0x80, 0, kSequence[step], 0));
        step = (step + 1) % kSequence.size();
        midi.add(MidiEvent::make(0, 0x90, 0, kSequence[step], 114));
        rack->render(out.block(kRackBlock), midi);
        benchmark::DoNotOptimize(out.channel(0));
    }
    tsbench::countSamples(state);
}
BENCHMARK(ArpStep_Block);
BENCHMARK(PlainStep_Block);

const std::vector<int> kHeldKeys = {24, 36, 48, 60, 72, 84, 96, 108};

// 8 keys a chord: the performer strums each into a major triad.
void rackBlockPerformed(benchmark::State& state, bool arpeggio) {
    auto rack = tsbench::makeRack();
    tshost::ChordSettings chords;
    chords.enabled = true;
    rack->setChordSettings(chords);
    // Chord mode at gate 100%: all 24 tones on every step, each step 6000 samples.
    if (arpeggio) rack->setArpConfig(true, 6, 2, 1, 100, 1, 120.0, 8.0, 2, 0, false);
    tsbench::startKeys(*rack, kHeldKeys);
    tsbench::renderBlocks(state, *rack);
    state.counters["voices"] = soundingVoices(*rack);
}
void RackBlock_Chords(benchmark::State& state) { rackBlockPerformed(state, false); }
void RackBlock_ChordsArpeggiated(benchmark::State& state) { rackBlockPerformed(state, true); }

void RackBlock_PlainNotes(benchmark::State& state) {
    auto rack = tsbench::makeRack();
    std::vector<int> tones;
    for (int key : kHeldKeys)
        for (int interval : {0, 4, 7}) tones.push_back(key + interval);
    tsbench::startKeys(*rack, tones);
    tsbench::renderBlocks(state, *rack);
    state.counters["voices"] = soundingVoices(*rack);
}
BENCHMARK(RackBlock_Chords);
BENCHMARK(RackBlock_PlainNotes);
BENCHMARK(RackBlock_ChordsArpeggiated);

}  // namespace
