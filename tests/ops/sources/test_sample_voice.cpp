// "sampleVoice": one-shot length, velocity layers and gain, round robin
// (alternating and seeded random), a held position, the vowel region's
// harmonic levels, and "sampleVoice" and "padSynth" played at a note's pitch
// by a graph voice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ops/sources/sampleVoice.h"
#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "support/op_driver.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using kelm::ops::SampleVoiceOp_Rt;
using tstest::OpDriver;
using tstest::Signal;

constexpr double kRate = 48000.0;

// One note started at sample 0 at velocity v, n samples rendered.
Signal playNote(SampleVoiceOp_Rt& voice, float velocity, int n, const float* freqMod = nullptr) {
    // The trigger is high for one sample while the velocity holds for the whole block. The voice
    // keeps its state between calls, so calling this again on the same voice starts its next note,
    // which the round robin tests rely on.
    Signal trigger(n, 0.0f), vel(n, velocity), out(n);
    trigger[0] = 1.0f;
    voice.process(trigger.data(), vel.data(), freqMod, out.data(), n);
    return out;
}

TEST(SampleVoice, AOneShotAtItsRootLastsExactly4800Samples) {
    SampleVoiceOp_Rt voice(kRate);
    voice.setParam("loopMode", 0);
    const Signal out = playNote(voice, 1.0f, 6000);
    // Sound in the last 100 samples shows that the note does not end early, and exact zeros after
    // 4800 show that it neither loops nor rings on.
    EXPECT_GT(tstest::peakAbs(out, 4700, 4800), 0.01);
    EXPECT_EQ(tstest::peakAbs(out, 4800, 6000), 0.0);
}

TEST(SampleVoice, VelocityPicksTheLayerAndSetsASquareLawGain) {
    // Each note is compared with a note of the same region at a known velocity.
    struct Case { float velocity; int region; float referenceVelocity; };
    // The layers split at 0.5, which itself belongs to the upper one. Gain goes with the square of
    // the velocity: 0.5 against 1.0 gives a ratio of 0.25, and 0.49 against 0.2 gives about 6.
    // Velocity 0 still picks a region but plays silence.
    for (Case c : {Case{0.5f, 2, 1.0f}, Case{0.7f, 2, 1.0f}, Case{0.49f, 0, 0.2f}, Case{0.0f, 0, 0.2f}}) {
        SCOPED_TRACE(c.velocity);
        // Fresh voices for each case: a second note on the same voice would move the round robin
        // on to the other region of the layer.
        SampleVoiceOp_Rt voice(kRate), reference(kRate);
        const Signal out = playNote(voice, c.velocity, 512);
        EXPECT_EQ(voice.currentRegion(), c.region);
        const Signal ref = playNote(reference, c.referenceVelocity, 512);
        ASSERT_EQ(reference.currentRegion(), c.region);
        const double ratio = double(c.velocity) * c.velocity / (double(c.referenceVelocity) * c.referenceVelocity);
        for (int i = 0; i < 512; i += 7) ASSERT_NEAR(out[i], ratio * ref[i], 1e-6) << i;
    }
    // k_trigger plays the upper layer at full velocity.
    SampleVoiceOp_Rt triggered(kRate);
    // With the split raised to 0.9, a trigger at a lesser velocity such as 0.8 would fall into the
    // lower layer and show.
    triggered.setParam("velSplit", 0.9);
    triggered.trigger();
    EXPECT_EQ(triggered.currentRegion(), 2);
}

TEST(SampleVoice, RoundRobinAlternatesFromTheEvenRegionAfterAReset) {
    SampleVoiceOp_Rt voice(kRate);
    // Three notes, an odd number, leave region 3 as the next in turn. Without the reset the list
    // below would start there, whereas after an even number a reset that did nothing would go
    // unnoticed.
    playNote(voice, 1.0f, 64);
    playNote(voice, 1.0f, 64);
    playNote(voice, 1.0f, 64);
    voice.reset();
    std::vector<int> regions;
    for (int n = 0; n < 4; ++n) {
        playNote(voice, 0.8f, 64);
        regions.push_back(voice.currentRegion());
    }
    EXPECT_EQ(regions, (std::vector<int>{2, 3, 2, 3}));
}

TEST(SampleVoice, RandomRoundRobinPicksEachRegionHalfTheTimeRepeatablyPerSeed) {
    auto picks = [](double seed) {
        SampleVoiceOp_Rt voice(kRate);
        voice.setParam("rrMode", 1);
        voice.setParam("seed", seed);
        std::vector<int> regions;
        for (int n = 0; n < 4000; ++n) {
            // The region is chosen when the note starts, so two samples are enough. Velocity 0.2
            // keeps to the lower layer, regions 0 and 1.
            playNote(voice, 0.2f, 2);
            regions.push_back(voice.currentRegion());
        }
        return regions;
    };
    for (double seed : {1.0, 77.0, 2147483647.0}) {
        SCOPED_TRACE(seed);
        const auto regions = picks(seed);
        const long ones = std::count(regions.begin(), regions.end(), 1);
        // The two counts must make up all 4000 notes, so no pick strays into the upper layer.
        EXPECT_EQ(std::count(regions.begin(), regions.end(), 0) + ones, 4000);
        // The share of 4000 even picks has a standard error of about 0.008, so 0.03 is nearly four
        // of them.
        EXPECT_NEAR(ones / 4000.0, 0.5, 0.03);
        EXPECT_EQ(picks(seed), regions);
    }
    EXPECT_NE(picks(1), picks(2));
}

TEST(SampleVoice, FrequencyModulationDownToZeroHoldsOneValue) {
    SampleVoiceOp_Rt voice(kRate);
    // A modulation this deep would take the frequency below zero. It has to stop at zero, so that
    // the reading position neither advances nor runs backwards.
    const Signal down(256, -1000.0f);
    const Signal out = playNote(voice, 1.0f, 256, down.data());
    for (float v : out) EXPECT_EQ(v, out[0]);
}

// The looped vowel A holds 44 periods in 4800 samples: DFT bins 44 k are its harmonics.
TEST(SampleVoice, VowelAHasTheHarmonicLevelsOfItsFormants) {
    SampleVoiceOp_Rt voice(kRate);
    const Signal out = playNote(voice, 0.3f, 4800);  // lower layer, first note: region 0
    ASSERT_EQ(voice.currentRegion(), 0);
    // Indexed by harmonic number, with entry 0 unused. Harmonic 54 is at 23760 Hz, the last one
    // below half the sample rate.
    std::vector<double> measured(55), expected(55);
    double strongest = 0, strongestExpected = 0;
    for (int k = 1; k <= 54; ++k) {
        measured[k] = tstest::magnitudeAt(out, 440.0 * k, kRate, 0, 4800);
        expected[k] = SampleVoiceOp_Rt::vowelHarmonic(SampleVoiceOp_Rt::KLATT_VOWEL_A, k);
        // Each set is measured against its own strongest harmonic, so the velocity gain, 0.09
        // here, and any other constant scale drop out.
        strongest = std::max(strongest, measured[k]);
        strongestExpected = std::max(strongestExpected, expected[k]);
    }
    int checked = 0;
    for (int k = 1; k <= 54; ++k) {
        const double expectedDb = tstest::toDb(expected[k] / strongestExpected);
        if (expectedDb < -60.0) continue;
        EXPECT_NEAR(tstest::toDb(measured[k] / strongest), expectedDb, 0.01) << "harmonic " << k;
        ++checked;
    }
    // Harmonics more than 60 dB down are skipped above; this count keeps the test from passing
    // with hardly any compared.
    EXPECT_GE(checked, 5);
}

// A voice graph sets the note's pitch on "freq": both ops play it.
TEST(TableVoices, PlayTheNotesPitchInAGraphVoice) {
    using namespace tstest::pcof;
    for (const char* key : {"sampleVoice", "padSynth"}) {
        // Node "v" is listed both as a trigger node and as a pitch node, so the note start and the
        // note frequency sent to the runtime both reach it.
        const std::string doc = graph(2, node("v", key, "", out("out", 1)), src(1),
                                      R"(,"instrument":{"triggerNodes":["v"],"pitchNodes":[{"nodeId":"v"}]})");
        tshost::GraphRuntime rt;
        std::string error;
        ASSERT_TRUE(rt.loadPcofText(doc, error)) << error;
        ASSERT_TRUE(rt.prepare(kRate, 128, error)) << error;
        for (double hz : {240.0, 330.0}) {
            SCOPED_TRACE(testing::Message() << key << " " << hz);
            {
                tshost::AudioThreadScope audio;
                // One runtime plays both pitches, so the reset clears the note before. The pitch
                // is set after the trigger but before the first block is processed.
                rt.reset();
                rt.triggerNote();
                rt.setNoteFreq(hz);
            }
            Signal left(9600), right(128);
            // 9600 is exactly 75 blocks of 128. The left channel is collected from end to end,
            // while the right buffer is overwritten by each block and not examined.
            for (int at = 0; at < 9600; at += 128) rt.process(nullptr, nullptr, left.data() + at, right.data(), 128);
            if (std::string(key) == "padSynth") {
                const double atPitch = tstest::magnitudeAt(left, hz, kRate, 0, 9600);
                // Over 9600 samples the bins are 5 Hz wide, so the pitch, its half and its one and
                // a half all fall on whole bins: 48, 24 and 72 at 240 Hz. Neither of the other two
                // is a harmonic of the note.
                EXPECT_GT(atPitch, 10.0 * tstest::magnitudeAt(left, 1.5 * hz, kRate, 0, 9600));
                EXPECT_GT(atPitch, 10.0 * tstest::magnitudeAt(left, 0.5 * hz, kRate, 0, 9600));
            } else {
                // The note start plays the bell of the upper layer, replayed at hz / 440.
                OpDriver direct(key, kRate);
                // At 330 Hz the bell is read at 0.75 of its own speed. The op played alone gets
                // its pitch before the trigger, the graph after it, and both must sound the same.
                direct.setParam("freq", hz);
                direct.trigger();
                const Signal expected = direct.render(9600, {}, 128);
                // Without this, two silent renders would agree and pass.
                EXPECT_GT(tstest::peakAbs(expected), 0.1);
                for (int i = 0; i < 9600; i += 11) ASSERT_NEAR(left[i], expected[i], 1e-5) << i;
            }
        }
    }
}

}  // namespace
