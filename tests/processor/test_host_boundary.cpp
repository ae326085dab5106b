// What a host does between renders, through both processors: a re-prepare at
// another rate starts the new engine alone, the same input after every
// prepare gives the same output, a rebuild of the same document keeps its
// level through the swap, and the instrument's crossfade stays under full scale.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/processor/effect_processor.h"
#include "processor/processor_docs.h"
#include "processor/processor_fixture.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest::processor;

constexpr int kBlock = 256;
constexpr int kFade = tshost::kEngineFadeSamples;
// The rack's limit, and the rounding of its gain.
constexpr float kEngineLimit = 0.9f + 1e-6f;

// The FM engine with no modulation: every note a pure sine.
const std::string kPureSine = R"({"tsEngine":1,"engineId":4,"params":{"TS_P_INDEX":0}})";
// The same sound written as another document, so a push of it is a new build.
const std::string kPureSineAgain = R"({"tsEngine":1,"engineId":4,"params":{"TS_P_INDEX":0},"label":"B"})";

std::vector<int> chord(int notes) {
    std::vector<int> keys;
    for (int k = 0; k < notes; ++k) keys.push_back(36 + k);
    return keys;
}

// Renders `total` samples of the left channel, the note-ons at sample 0.
std::vector<float> play(ProcessorRig& rig, const std::vector<int>& keys, int total, int block = kBlock) {
    std::vector<float> out;
    tshost::AudioBuffer buffer(2, block);
    for (int done = 0; done < total; done += block) {
        const int n = std::min(block, total - done);
        const tshost::AudioBlock b = buffer.block(n);
        b.clear();
        rig.midi.clear();
        if (done == 0)
            for (int key : keys) rig.midi.add(tshost::MidiEvent::noteOn(0, 0, key, 0.8f));
        rig.p.processBlock(b, nullptr, nullptr, rig.midi, 0.0);
        out.insert(out.end(), b.channel(0), b.channel(0) + n);
    }
    return out;
}

float peakOf(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
    float peak = 0.0f;
    for (size_t i = from; i < std::min(to, x.size()); ++i) peak = std::max(peak, std::abs(x[i]));
    return peak;
}

// ------------------------------------------------------------------ instrument

struct RatePair {
    double from, to;
};

class InstrumentReprepare : public testing::TestWithParam<RatePair> {};

// The engine that played at the old rate never renders again: A4 after the
// re-prepare is one 440 Hz line, sample for sample what a processor prepared
// only at the new rate plays.
TEST_P(InstrumentReprepare, StartsTheNewEngineAloneAtTheNewRate) {
    const RatePair rates = GetParam();
    ProcessorRig rig;
    ASSERT_TRUE(rig.p.loadPcofText(kPureSine));
    rig.prepare(rates.from, kBlock);
    play(rig, {60, 64, 67}, 8192);  // notes still sounding at the re-prepare
    rig.prepare(rates.to, kBlock);
    EXPECT_EQ(rig.p.fadeSamplesLeft(), 0);
    const std::vector<float> out = play(rig, {69}, 4096);

    const tstest::SpectralLine line = tstest::strongestLine(out, rates.to);
    EXPECT_NEAR(line.hz, 440.0, rates.to / 4096.0);
    EXPECT_LT(line.restDb, -60.0) << "nothing else above -60 dB";

    ProcessorRig fresh;
    ASSERT_TRUE(fresh.p.loadPcofText(kPureSine));
    fresh.prepare(rates.to, kBlock);
    EXPECT_EQ(out, play(fresh, {69}, 4096));
}

INSTANTIATE_TEST_SUITE_P(Rates, InstrumentReprepare,
                         testing::Values(RatePair{44100.0, 96000.0}, RatePair{96000.0, 44100.0},
                                         RatePair{44100.0, 48000.0}, RatePair{48000.0, 48000.0}));

// A host's reset is a re-prepare at the same rate: what sounded before it,
// voices, loop position or fade, leaves no trace.
TEST(InstrumentReset, TheSameMidiAfterEveryResetGivesTheSameSamples) {
    ProcessorRig rig;
    ASSERT_TRUE(rig.p.loadPcofText(R"({"tsEngine":1,"engineId":4})"));
    rig.prepare(48000.0, kBlock);
    const std::vector<float> first = play(rig, {57, 60, 64}, 8192);
    play(rig, {40, 47}, 3000);  // held into the reset
    rig.prepare(48000.0, kBlock);
    const std::vector<float> second = play(rig, {57, 60, 64}, 8192);
    rig.prepare(48000.0, kBlock);
    const std::vector<float> third = play(rig, {57, 60, 64}, 8192);
    EXPECT_GT(peakOf(first), 0.05f);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second, third);
}

TEST(InstrumentReset, ALoadedSampleLoopsFromItsStartAfterEveryPrepare) {
    ProcessorRig rig;
    ASSERT_TRUE(rig.p.loadPcofText(split(inputVoice(false), "")));
    rig.prepare(48000.0, kBlock);
    std::vector<int16_t> ramp;
    for (int i = 0; i < 1000; ++i) ramp.push_back(static_cast<int16_t>(i * 32));
    ASSERT_TRUE(rig.upload(ramp));
    const std::vector<float> first = play(rig, {60}, 4096);
    EXPECT_GT(peakOf(first), 0.1f);
    rig.prepare(48000.0, kBlock);
    EXPECT_EQ(play(rig, {60}, 4096), first);
}

// Two engines at 0.9, the rack's own limit: the sine/cosine law would sum them
// to 1.27. The crossfade's limiter holds the sum at full scale, leaves the law
// alone where it stays under it, and lets go after the fade.
TEST(InstrumentCeiling, ACrossfadeOfTwoEnginesAtTheirLimitStaysUnderFullScale) {
    ProcessorRig rig;
    rig.prepare(48000.0, kBlock);
    ASSERT_TRUE(rig.p.loadPcofText(constEngine("a", 0.9)));
    play(rig, {}, 2 * kFade);
    ASSERT_TRUE(rig.p.loadPcofText(constEngine("b", 0.9)));
    const std::vector<float> out = play(rig, {}, 8 * kFade);
    EXPECT_LE(peakOf(out), 1.0f);
    EXPECT_FLOAT_EQ(out[kFade / 2], 1.0f) << "the law's 1.18 held at full scale";
    for (int m : {0, 50, 100}) {  // 0.9 (sin t + cos t) is still under 1 here
        const double t = m / double(kFade) * M_PI / 2;
        EXPECT_NEAR(out[static_cast<size_t>(m)], 0.9 * (std::sin(t) + std::cos(t)), 1e-5) << m;
    }
    EXPECT_FLOAT_EQ(out.back(), 0.9f);
}

// An engine that outputs infinity (a constant past the float range) or a
// number far past full scale, then a good one: the host never hears a
// non-finite sample or one past full scale while the limiter holds, and the
// good engine plays at its level 35 ms after the fade. The infinite engine is
// silence, so the good one fades in by the law as from silence.
TEST(InstrumentCeiling, AnEngineOutOfRangeNeitherReachesTheHostNorSilencesTheNextOne) {
    for (const double level : {1e39, 1e30}) {
        ProcessorRig rig;
        rig.prepare(48000.0, kBlock);
        ASSERT_TRUE(rig.p.loadPcofText(constEngine("a", level)));
        const std::vector<float> bad = play(rig, {}, 2 * kFade);
        EXPECT_LE(peakOf(bad), 1.0f) << level;
        ASSERT_TRUE(rig.p.loadPcofText(constEngine("b", 0.5)));
        const std::vector<float> out = play(rig, {}, 4 * kFade);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); })) << level;
        EXPECT_LE(peakOf(out), 1.0f) << level;
        EXPECT_FLOAT_EQ(out[kFade + 1680], 0.5f) << level;
        if (level < 1e38) continue;
        EXPECT_EQ(peakOf(bad), 0.0f);
        for (int m : {0, 512, 1024, 2047}) {
            const double t = (1.0 - (kFade - m) / double(kFade)) * M_PI / 2;
            EXPECT_NEAR(out[static_cast<size_t>(m)], 0.5 * std::sin(t), 1e-5) << m;
        }
    }
}

// Engine 27 with its sub playing and CUTOFF at 1, 18 kHz, above half of the
// lower rates: at every rate a host may run, each of three notes (A3 at
// velocity 0.8, 1 s apart, held 0.5 s) peaks where it does at 44.1 kHz. No
// note runs away, and none mutes the ones after it.
TEST(InstrumentCeiling, EveryNoteOfAVoiceWhoseCutoffLiesPastHalfTheRatePlaysAtItsLevel) {
    auto notePeaks = [](double rate) {
        ProcessorRig rig;
        EXPECT_TRUE(rig.p.loadPcofText(R"({"tsEngine":1,"engineId":27,"params":{"TS_P_SUB":1,"TS_P_CUTOFF":1}})"));
        rig.prepare(rate, 512);
        const int noteLength = static_cast<int>(rate), held = noteLength / 2;
        std::vector<float> peaks;
        tshost::AudioBuffer buffer(2, 512);
        for (int note = 0; note < 3; ++note) {
            float peak = 0.0f;
            for (int done = 0; done < noteLength; done += 512) {
                const int n = std::min(512, noteLength - done);
                const tshost::AudioBlock b = buffer.block(n);
                b.clear();
                rig.midi.clear();
                if (done == 0) rig.midi.add(tshost::MidiEvent::noteOn(0, 0, 57, 0.8f));
                if (done <= held && held < done + n)
                    rig.midi.add(tshost::MidiEvent::noteOff(held - done, 0, 57, 0.0f));
                rig.p.processBlock(b, nullptr, nullptr, rig.midi, 0.0);
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < n; ++i) peak = std::max(peak, std::abs(b.channel(ch)[i]));
            }
            peaks.push_back(peak);
        }
        return peaks;
    };
    const float reference = notePeaks(44100.0)[0];
    ASSERT_GT(reference, 0.1f);
    for (const double rate : {22050.0, 24000.0, 32000.0, 44100.0, 96000.0, 192000.0}) {
        const std::vector<float> peaks = notePeaks(rate);
        for (std::size_t note = 0; note < peaks.size(); ++note)
            EXPECT_NEAR(20.0 * std::log10(peaks[note] / reference), 0.0, 0.5) << "note " << note << " at " << rate;
    }
}

// Both engines hear the chord the fade starts with, and limit it themselves.
TEST(InstrumentCeiling, AChordThroughACrossfadeStaysUnderFullScale) {
    ProcessorRig rig;
    rig.prepare(48000.0, kBlock);
    ASSERT_TRUE(rig.p.loadPcofText(kPureSine));
    play(rig, {}, 2 * kFade);
    ASSERT_TRUE(rig.p.loadPcofText(kPureSineAgain));
    ASSERT_EQ(rig.p.fadeSamplesLeft(), kFade);
    const std::vector<float> out = play(rig, chord(32), 4 * kFade);
    EXPECT_LE(peakOf(out), 1.0f);
    EXPECT_LE(peakOf(out, 3 * kFade), kEngineLimit) << "the steady chord";
}

TEST(InstrumentCeiling, AChordAtOnceAfterAReprepareStaysAtTheEngineLimit) {
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        ProcessorRig rig;
        ASSERT_TRUE(rig.p.loadPcofText(kPureSine));
        rig.prepare(48000.0, kBlock);
        play(rig, chord(32), 4096);
        rig.prepare(rate, kBlock);
        const std::vector<float> out = play(rig, chord(32), 8192);
        EXPECT_LE(peakOf(out), kEngineLimit) << rate;
    }
}

// A rebuild of the running document (a restored state holding it, here)
// starts the instrument's voices and effect graph afresh: a held note comes
// back at another phase, so the engines fade by equal power, which keeps the
// level of unrelated signals. Two engines that happen to play the same
// constant sum to sin + cos of it, 3 dB up at the middle, and no more.
TEST(InstrumentSameDocument, ARebuildFadesByEqualPower) {
    ProcessorRig rig;
    rig.prepare(48000.0, kBlock);
    ASSERT_TRUE(rig.p.loadPcofText(constEngine("a", 0.5)));
    play(rig, {}, 2 * kFade);
    ASSERT_TRUE(rig.p.rebuildFromState());
    ASSERT_EQ(rig.p.fadeSamplesLeft(), kFade);
    const std::vector<float> out = play(rig, {}, 2 * kFade);
    for (int m = 0; m < kFade; m += 64) {
        const double t = (1.0 - (kFade - m) / double(kFade)) * M_PI / 2;
        EXPECT_NEAR(out[static_cast<size_t>(m)], 0.5 * (std::sin(t) + std::cos(t)), 1e-4) << "sample " << m;
    }
    EXPECT_FLOAT_EQ(out[kFade], 0.5f);
}

// ------------------------------------------------------------------ effect

struct EffectRig {
    RecordingHostSide host;
    tshost::EffectProcessor p{host};

    EffectRig() { host.pending = &p.pendingSlots(); }

    // Renders the input (both channels the same) in blocks; returns the left output.
    std::vector<float> run(const std::vector<float>& input) {
        std::vector<float> out;
        for (size_t at = 0; at < input.size(); at += kBlock) {
            const size_t n = std::min<size_t>(kBlock, input.size() - at);
            std::vector<float> l(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + n));
            std::vector<float> r = l;
            float* channels[2] = {l.data(), r.data()};
            p.processBlock({channels, 2, 2, nullptr, nullptr, static_cast<int>(n)}, 0.0);
            out.insert(out.end(), l.begin(), l.end());
        }
        return out;
    }
};

std::vector<float> sine(int n, double hz, double rate, int phaseFrom = 0) {
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * (i + phaseFrom) / rate));
    return x;
}

// RMS level in dB of each 256-sample span.
std::vector<double> spanLevels(const std::vector<float>& x) {
    std::vector<double> db;
    for (size_t at = 0; at + 256 <= x.size(); at += 256) {
        double sum = 0.0;
        for (size_t i = at; i < at + 256; ++i) sum += static_cast<double>(x[i]) * x[i];
        db.push_back(10.0 * std::log10(sum / 256.0));
    }
    return db;
}

std::string gainGraph() {
    using namespace tstest::pcof;
    return graph(2, node("g", "gain", in("in", src(0)), out("out", 1), R"({"gainDb":0})"), src(1));
}

// An unchanged 0 dB graph: the level per 256 samples stays where it was
// through a re-prepare and through a rebuild of the same document.
TEST(EffectSameDocument, TheLevelStaysFlatThroughAReprepareAndARebuild) {
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(48000.0, kBlock));
    ASSERT_TRUE(rig.p.loadPcofText(gainGraph()));
    // 750 Hz at 48 kHz: 4 whole cycles in every span, so every span reads the same.
    rig.run(sine(2 * kFade, 750.0, 48000.0));
    ASSERT_TRUE(rig.p.prepare(48000.0, kBlock));
    const std::vector<float> afterPrepare = rig.run(sine(4 * kFade, 750.0, 48000.0));
    ASSERT_TRUE(rig.p.rebuildFromState());
    const std::vector<float> afterRebuild = rig.run(sine(4 * kFade, 750.0, 48000.0));
    const double steady = 20.0 * std::log10(0.5 / std::sqrt(2.0));
    for (const auto* out : {&afterPrepare, &afterRebuild})
        for (double db : spanLevels(*out)) ASSERT_NEAR(db, steady, 0.1);
}

// A graph with state (a 50 ms delay line) after a reset plays the same input
// as it did the first time, whatever came in before the reset.
TEST(EffectReset, TheSameInputAfterEveryResetGivesTheSameSamples) {
    using namespace tstest::pcof;
    EffectRig rig;
    ASSERT_TRUE(rig.p.prepare(48000.0, kBlock));
    ASSERT_TRUE(rig.p.loadPcofText(graph(2, node("d", "delay", in("in", src(0)), out("out", 1), R"({"time":50})"),
                                         src(0) + "," + src(1))));
    const std::vector<float> input = sine(9600, 997.0, 48000.0);
    rig.run(sine(4800, 331.0, 48000.0));
    ASSERT_TRUE(rig.p.prepare(48000.0, kBlock));
    const std::vector<float> first = rig.run(input);
    rig.run(sine(4800, 331.0, 48000.0, 17));
    ASSERT_TRUE(rig.p.prepare(48000.0, kBlock));
    const std::vector<float> second = rig.run(input);
    ASSERT_TRUE(rig.p.prepare(48000.0, kBlock));
    EXPECT_EQ(rig.run(input), second);
    EXPECT_EQ(first, second);
    // The delay line starts empty: for 50 ms the output is the input alone.
    for (size_t i = 0; i < 2400; ++i) ASSERT_EQ(first[i], input[i]) << i;
}

}  // namespace
