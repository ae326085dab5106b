// Every engine under settings far outside their ranges, extreme and bent
// notes at every host rate from 22.05 to 192 kHz: finite output that never
// runs away toward the float range, without subnormal samples, and a voice
// that ends after its note-off. Then every engine in all 34 voices of the
// rack under a random MIDI sequence.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "engine_harness.h"
#include "instrument/graph_voice_rack.h"
#include "support/allocation_counter.h"
#include "support/host_rates.h"
#include "support/voice_test_ops.h"

namespace {

using namespace tstest;

constexpr double kValues[] = {-1.0, 0.0, 1.0, 2.0, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
constexpr int kPairSlots[] = {TS_P_CUTOFF, TS_P_RES, TS_P_DRIVE, TS_P_ENVAMT, TS_P_SUB};
// A filter running away reaches the float range, where the engine silences
// only what passes it; the loudest of these settings peak near 2e6.
constexpr float kRunawayLevel = 1e30f;

struct Lcg {
    uint32_t x = 0x2545F491u;
    uint32_t next(uint32_t range) {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) % range;
    }
};

bool isDrumId(int id) { return id >= TS_ENG_DRUM_FIRST && id <= TS_ENG_DRUM_LAST; }

class EngineSweep : public ::testing::TestWithParam<int> {};

TEST_P(EngineSweep, TwentySecondsOfExtremeSettingsAtEachRateStayFiniteAndEndAfterNoteOff) {
    const int id = GetParam();
    constexpr double kSecondsPerRate = 20.0;
    Lcg rng;
    int combo = 0;
    long nonFinite = 0, runaways = 0, subnormals = 0;
    for (double rate : kHostRates) {
        Engine e(id, rate);
        const int held = static_cast<int>(0.04 * rate), tail = static_cast<int>(0.02 * rate);
        const int notes = static_cast<int>(kSecondsPerRate * rate) / (held + tail);
        auto play = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const float y = ts_synth_render1(e.get());
                nonFinite += std::isfinite(y) ? 0 : 1;
                runaways += std::fabs(y) > kRunawayLevel ? 1 : 0;
                subnormals += subnormal(y) ? 1 : 0;
            }
        };
        for (int k = 0; k < notes; ++k, ++combo) {
            // All pairs over the five main settings, every value of the set for the rest.
            const int pair = (combo / 16) % 10, values = combo % 16;
            int a = 0, b = 1;
            for (int p = 0, i = 0; i < 5; ++i)
                for (int j = i + 1; j < 5; ++j, ++p)
                    if (p == pair) a = i, b = j;
            for (int slot = 0; slot < TS_P_COUNT; ++slot) e.set(slot, kValues[rng.next(7)]);
            e.set(kPairSlots[a], kValues[values / 4]);
            e.set(kPairSlots[b], kValues[values % 4]);
            const int note = static_cast<int>(rng.next(128));
            const double bend = 24.0 * (static_cast<double>(rng.next(5)) - 2.0);  // -48 .. +48 semitones
            e.noteOn(midiHz(note), 0.01 * rng.next(121));
            play(held / 4);
            if (!isDrumId(id)) e->freq = midiHz(note + bend);  // bent while sounding, as a voice retunes
            play(held - held / 4);
            e.noteOff();
            play(tail);
        }
        // Ends after its note-off: the longest release, drum or pad tail lasts under 45 s.
        const int limit = static_cast<int>(45.0 * rate);
        int n = 0;
        while (e.active() && n < limit) {
            play(1);
            ++n;
        }
        EXPECT_FALSE(e.active()) << "rate " << rate;
    }
    EXPECT_EQ(nonFinite, 0);
    EXPECT_EQ(runaways, 0);
    EXPECT_EQ(subnormals, 0);
}

INSTANTIATE_TEST_SUITE_P(AllEngines, EngineSweep, ::testing::Range(0, int(TS_ENG_COUNT)),
                         [](const auto& info) { return "Engine" + std::to_string(info.param); });

// The rack's render path with an engine document in every voice.
class EngineRack : public ::testing::TestWithParam<int> {};

TEST_P(EngineRack, RandomMidiRendersWithoutAllocationNanOrDenormalsAndEveryVoiceEnds) {
    using tshost::MidiEvent;
    constexpr int kBlock = 256;
    constexpr double kRate = 48000.0;
    auto rack = std::make_unique<tshost::GraphVoiceRack>();
    std::string err;
    for (auto& v : rack->voices) ASSERT_TRUE(v->load(engineDoc(GetParam()), err)) << err;
    ASSERT_TRUE(rack->prepare(kRate, kBlock, err)) << err;
    rack->setParam("perform", "glideMs", 20.0, -1);
    tshost::AudioBuffer out(2, kBlock);
    tshost::MidiEventList midi;

    Lcg rng;
    long nonFinite = 0, denormal = 0;
    auto renderBlock = [&] {
        auto block = out.block(kBlock);
        {
            CountAllocations counting;
            rack->render(block, midi);
        }
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kBlock; ++i) {
                nonFinite += std::isfinite(block.channels[c][i]) ? 0 : 1;
                denormal += subnormal(block.channels[c][i]) ? 1 : 0;
            }
    };
    resetCountedAllocations();
    for (int blockIndex = 0; blockIndex < 400; ++blockIndex) {
        midi.clear();
        for (int e = 0; e < 6; ++e) {
            const int t = static_cast<int>(rng.next(kBlock));
            const int key = 30 + static_cast<int>(rng.next(60));
            const int channel = static_cast<int>(rng.next(2));
            switch (rng.next(6)) {
                case 0:
                case 1: midi.add(MidiEvent::make(t, 0x90, channel, key, 1 + static_cast<int>(rng.next(127)))); break;
                case 2: midi.add(MidiEvent::make(t, 0x80, channel, key, 0)); break;
                case 3: midi.add(MidiEvent::pitchWheel(t, channel, static_cast<int>(rng.next(16384)))); break;
                case 4: midi.add(MidiEvent::channelPressure(t, 0, static_cast<int>(rng.next(128)))); break;
                case 5: midi.add(MidiEvent::controller(t, 0, 64, rng.next(2) ? 127 : 0)); break;
            }
        }
        if (blockIndex == 200) rack->unisonVoices = 4;
        renderBlock();
    }
    EXPECT_EQ(countedAllocations(), 0);
    EXPECT_GT(rack->voiceManager->details.totalUsedVoices, 8);

    midi.clear();
    for (int channel = 0; channel < 2; ++channel) {
        midi.add(MidiEvent::controller(0, channel, 64, 0));
        midi.add(MidiEvent::controller(0, channel, 123, 0));
    }
    renderBlock();
    midi.clear();
    // The longest default tail: the cymbal's level falls to 1e-6 in 1.5 s x ln(1e6), 21 s.
    auto sounding = [&] {
        int n = 0;
        for (auto& v : rack->voices) n += v->active.load() ? 1 : 0;
        return n;
    };
    for (int b = 0; b < static_cast<int>(25.0 * kRate / kBlock) && sounding() > 0; ++b) renderBlock();
    EXPECT_EQ(sounding(), 0);
    EXPECT_EQ(nonFinite, 0);
    EXPECT_EQ(denormal, 0);
}

INSTANTIATE_TEST_SUITE_P(AllEngines, EngineRack, ::testing::Range(0, int(TS_ENG_COUNT)),
                         [](const auto& info) { return "Engine" + std::to_string(info.param); });

}  // namespace
