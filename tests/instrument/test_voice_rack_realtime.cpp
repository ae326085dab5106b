// The rack's render path under a long 32-voice MIDI sequence: no allocation,
// no NaN and no denormal output. Allocations are counted only around render.

#include <gtest/gtest.h>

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
        auto probe = std::make_unique<int>(1);
        ASSERT_NE(probe.get(), nullptr);  // the pointer escapes, so the allocation is not elided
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

}  // namespace
