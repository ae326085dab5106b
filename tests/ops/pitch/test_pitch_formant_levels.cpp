// "pitchFormant" levels where its overlap-add is thin: the frames after a
// reset, which have no earlier frames to overlap, and shifts above an octave,
// whose frames barely overlap at all. Neither raises the frames' tapered edges
// into a burst: a start comes in at the level of what follows it, and a large
// shift runs no louder than its input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ops/common/helpers.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::ParamList;
using tstest::preparedOp;
using Signal = std::vector<float>;

enum class Source { Noise, Sine };

// Noise of +-0.5, or a sine of 0.5 at 220 Hz.
Signal source(Source kind, int n, double fs) {
    if (kind == Source::Noise) return tstest::noise(n, 0.5f, 21);
    Signal s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) s[i] = static_cast<float>(0.5 * std::sin(kelm::dsp::kTwoPi * 220.0 * i / fs));
    return s;
}

struct StartCase {
    const char* what;
    ParamList params;
    Source source;
};

// Fed from the first sample after a reset, in blocks of 512: the peak of the
// first 0.2 s of sound at most 1.5 dB above the peak of what follows (at
// least 0.8 s). Before the start was normalised as after silence, the first
// frames' edges reached 30 to 170 times the level that followed.
TEST(PitchFormantLevels, AStartComesInAtTheLevelThatFollows) {
    const StartCase cases[] = {
        {"pitch -12, noise", {{"pitch", -12}}, Source::Noise},
        {"pitch 6, noise", {{"pitch", 6}}, Source::Noise},
        {"pitch 12, sine", {{"pitch", 12}}, Source::Sine},
        {"formant -24, sine", {{"formant", -24}}, Source::Sine},
        {"pitch -24, noise", {{"pitch", -24}}, Source::Noise},
        {"pitch 24, noise", {{"pitch", 24}}, Source::Noise},
        {"pitch 24, sine", {{"pitch", 24}}, Source::Sine},
        {"formant -24, noise", {{"formant", -24}}, Source::Noise},
        {"formant 24, sine", {{"formant", 24}}, Source::Sine},
        {"smooth 0, pitch 7", {{"smooth", 0}, {"pitch", 7}}, Source::Noise},
        {"smooth 1, formant 12", {{"smooth", 1}, {"formant", 12}}, Source::Sine},
        {"mix 0, pitch -12", {{"mix", 0}, {"pitch", -12}}, Source::Noise},
        {"mix 1, pitch 5", {{"mix", 1}, {"pitch", 5}}, Source::Noise},
    };
    for (double fs : {44100.0, 48000.0, 96000.0}) {
        // The wet path starts 3583 samples late at pitch 0 and up to 0.22 s at -24.
        const int total = static_cast<int>(1.25 * fs);
        for (const StartCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << " at " << fs);
            auto op = preparedOp("pitchFormant", fs, c.params);
            const Signal in = source(c.source, total, fs);
            const Signal out = op.render(total, {in.data()}, 512);
            const auto sound = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; }) - out.begin();
            const auto after = static_cast<std::size_t>(sound + static_cast<int>(0.2 * fs));
            ASSERT_LT(after, static_cast<std::size_t>(0.45 * fs)) << "silent for too long";
            const double rest = tstest::peakAbs(out, after);
            EXPECT_GT(rest, 0.25) << "the shifted signal plays";
            EXPECT_LE(tstest::toDb(tstest::peakAbs(out, 0, after) / rest), 1.5);
        }
    }
}

// The first frame's first 21 output samples, whose window squares are at most
// 1e-6, stay silent; the 22nd plays.
TEST(PitchFormantLevels, NoFrameYetMeansSilence) {
    auto op = preparedOp("pitchFormant", 48000);
    const Signal in = tstest::filled(6000, 0.5f);
    const Signal out = op.render(6000, {in.data()}, 512);
    constexpr int kWetLag = 3583;
    EXPECT_EQ(tstest::peakAbs(out, 0, kWetLag + 21), 0.0);
    EXPECT_GT(out[kWetLag + 21], 0.0f);
}

struct SteadyCase {
    double semitones;
    double sineLossDb;  // how far below its input the sine may settle
};

// Past the first half second: a 220 Hz sine's peak no higher than its input's and
// its level within the row's loss; noise no louder than its input. Up to an
// octave the frames overlap fully and the sine keeps its level; above it,
// where they barely overlap, dividing a lone frame's edge by its own window
// square made the sine peak at 70 times its input at +24.
TEST(PitchFormantLevels, ShiftsAboveAnOctaveRunNoLouderThanTheirInput) {
    const double fs = 48000;
    const int from = 24000, total = 72000;
    const SteadyCase cases[] = {{7, 0.2}, {12, 0.2}, {13, 0.6}, {16, 1.8}, {20, 3.0}, {22, 3.5}, {23, 3.7}, {24, 4.0}};
    for (const SteadyCase& c : cases) {
        SCOPED_TRACE(c.semitones);
        for (Source kind : {Source::Sine, Source::Noise}) {
            auto op = preparedOp("pitchFormant", fs, {{"pitch", c.semitones}});
            const Signal in = source(kind, total, fs);
            const Signal out = op.render(total, {in.data()}, 512);
            const double gainDb = tstest::rmsDb(out, from) - tstest::rmsDb(in, from);
            EXPECT_LE(gainDb, 0.1);
            if (kind == Source::Sine) {
                EXPECT_GE(gainDb, -c.sineLossDb);
                EXPECT_LE(tstest::toDb(tstest::peakAbs(out, from) / 0.5), 0.1);
            }
        }
    }
}

}  // namespace
