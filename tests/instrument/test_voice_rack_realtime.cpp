// The rack's render path under a long 32-voice MIDI sequence: no allocation,
// no NaN and no denormal output. Allocations are counted only around render.
// Then seven-note chords and the arpeggiator over the same rack: the voices
// stay within 34 and stolen voices fade out and end.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "instrument/graph_voice_rack.h"
#include "support/allocation_counter.h"
#include "support/voice_test_ops.h"

namespace {

using tshost::MidiEvent;

TEST(VoiceRackRealtime, ALong32VoiceSequenceRendersWithoutAllocationNanOrDenormals) {
    constexpr int kBlock = 256;
    tstest::resetCountedAllocations();
    {
        tstest::CountAllocations counting;  // the counter itself sees an allocation
        // Called directly: a new-expression's allocation may be left out by the compiler.
        ::operator delete(::operator new(sizeof(int)));
    }
    ASSERT_EQ(tstest::countedAllocations(), 1);
    tstest::resetCountedAllocations();
    auto rack = std::make_unique<tshost::GraphVoiceRack>();
    std::string err;
    for (auto& v : rack->voices) {
        tstest::registerVoiceTestOps(v->graphA.registry);
        ASSERT_TRUE(v->load(tstest::voiceGraphDoc(true, "velocity"), err)) << err;
    }
    ASSERT_TRUE(rack->prepare(48000.0, kBlock, err)) << err;
    rack->setParam("perform", "glideMs", 20.0, -1);
    tshost::AudioBuffer out(2, kBlock);
    tshost::MidiEventList midi;

    uint32_t rng = 12345;
    auto next = [&rng](int range) {
        rng = rng * 1664525u + 1013904223u;
        return static_cast<int>((rng >> 8) % static_cast<uint32_t>(range));
    };
    long nonFinite = 0, denormal = 0;
    for (int blockIndex = 0; blockIndex < 400; ++blockIndex) {
        midi.clear();
        for (int e = 0; e < 6; ++e) {
            const int t = next(kBlock);
            const int key = 30 + next(60);
            switch (next(6)) {
                case 0:
                case 1: midi.add(MidiEvent::make(t, 0x90, next(2), key, 1 + next(127))); break;
                case 2: midi.add(MidiEvent::make(t, 0x80, next(2), key, 0)); break;
                case 3: midi.add(MidiEvent::pitchWheel(t, next(2), next(16384))); break;
                case 4: midi.add(MidiEvent::channelPressure(t, 0, next(128))); break;
                case 5: midi.add(MidiEvent::controller(t, 0, 64, next(2) ? 127 : 0)); break;
            }
        }
        if (blockIndex == 200) rack->unisonVoices = 4;
        auto block = out.block(kBlock);
        {
            tstest::CountAllocations counting;
            rack->render(block, midi);
        }
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kBlock; ++i) {
                const float s = block.channels[c][i];
                nonFinite += std::isfinite(s) ? 0 : 1;
                denormal += (s != 0.0f && std::fabs(s) < 1e-30f) ? 1 : 0;
            }
    }
    EXPECT_EQ(tstest::countedAllocations(), 0);
    EXPECT_EQ(nonFinite, 0);
    EXPECT_EQ(denormal, 0);
    EXPECT_GT(rack->voiceManager->details.totalUsedVoices, 8);
}

// Seven-note chords (a major triad with four extensions) over up to a dozen
// held keys ask for far more than 34 voices: the rack stays within its 34,
// every voice the manager counts is sounding and every sounding voice is
// counted (a stolen voice gives its place back when its fade ends), nothing
// allocates, and after an all-notes-off every voice ends and every echoed
// note-on has its note-off.
TEST(VoiceRackRealtime, SevenNoteChordsAndTheArpeggiatorStayWithin34VoicesAndStolenVoicesEnd) {
    constexpr int kBlock = 256;
    auto rack = std::make_unique<tshost::GraphVoiceRack>();
    std::string err;
    for (auto& v : rack->voices) {
        tstest::registerVoiceTestOps(v->graphA.registry);
        ASSERT_TRUE(v->load(tstest::voiceGraphDoc(false), err)) << err;
    }
    ASSERT_TRUE(rack->prepare(48000.0, kBlock, err)) << err;
    tshost::ChordSettings chords;
    chords.enabled = true;
    chords.exts[0] = 0;
    chords.exts[1] = 1;
    chords.exts[2] = 2;
    chords.exts[3] = 3;
    chords.extCount = 4;
    {
        tshost::ChordPerform probe;
        static_cast<tshost::ChordSettings&>(probe) = chords;
        int tones[tshost::ChordPerform::kMaxTones];
        ASSERT_EQ(probe.expand(60, tones), 7);
    }
    rack->setChordSettings(chords);
    tshost::AudioBuffer out(2, kBlock);
    tshost::MidiEventList midi;
    std::array<std::array<int, 128>, 16> echoBalance{};
    auto render = [&] {
        auto block = out.block(kBlock);
        {
            tstest::CountAllocations counting;
            rack->render(block, midi);
        }
        for (const MidiEvent& e : midi) {
            if (e.isNoteOn()) ++echoBalance[e.channel()][e.key()];
            else if (e.isNoteOff()) --echoBalance[e.channel()][e.key()];
        }
        long nonFinite = 0;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kBlock; ++i) nonFinite += std::isfinite(block.channels[c][i]) ? 0 : 1;
        return nonFinite;
    };

    uint32_t rng = 4242;
    auto next = [&rng](int range) {
        rng = rng * 1664525u + 1013904223u;
        return static_cast<int>((rng >> 8) % static_cast<uint32_t>(range));
    };
    tstest::resetCountedAllocations();
    long nonFinite = 0;
    int mostUsed = 0, killing = 0;
    for (int blockIndex = 0; blockIndex < 400; ++blockIndex) {
        // Chords first, then the arpeggiator in chord mode (every tone on
        // every step), then in up-and-down order over two octaves.
        if (blockIndex == 130) rack->setArpConfig(true, 6, 2, 1, 90, 1, 240, 8, 3, 0, false);
        if (blockIndex == 260) rack->setArpConfig(true, 2, 2, 2, 60, 2, 120, 30, 2, 3, false);
        midi.clear();
        for (int e = 0; e < 4; ++e) {
            const int t = next(kBlock), key = 36 + next(48);
            if (next(3) < 2) midi.add(MidiEvent::make(t, 0x90, 0, key, 1 + next(127)));
            else midi.add(MidiEvent::make(t, 0x80, 0, key, 0));
        }
        nonFinite += render();
        int active = 0;
        for (const auto& v : rack->voices) {
            active += v->active ? 1 : 0;
            killing += v->active && v->killing ? 1 : 0;
        }
        const int used = rack->voiceManager->details.totalUsedVoices;
        ASSERT_LE(used, tshost::GraphVoiceRack::kVoices) << "block " << blockIndex;
        ASSERT_EQ(used, active) << "block " << blockIndex;
        mostUsed = std::max(mostUsed, used);
    }
    EXPECT_EQ(tstest::countedAllocations(), 0);
    EXPECT_EQ(nonFinite, 0);
    EXPECT_GE(mostUsed, 32);  // the chords did fill the rack
    EXPECT_GT(killing, 0);    // and voices were stolen

    midi.clear();
    midi.add(MidiEvent::controller(0, 0, 123, 0));
    render();
    for (int b = 0; b < 40; ++b) {
        midi.clear();
        render();
    }
    for (const auto& v : rack->voices) EXPECT_FALSE(v->active);
    int open = 0;
    for (const auto& channel : echoBalance)
        for (int balance : channel) open += balance != 0 ? 1 : 0;
    EXPECT_EQ(open, 0);
}

}  // namespace
