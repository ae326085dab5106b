/*
 * Checks the echo ops against echo positions, levels and pitches computed by hand. Impulses give
 * the delays in samples, tones give the pitch, a constant input exposes the grain envelope, and
 * noise serves for bounds and for exact comparison of two settings. Modulation, feedback or the
 * dry part is switched off where it would blur the quantity measured. Out-of-range and NaN
 * settings are tested by rendering them beside the setting they should equal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------------ tapeEcho3

TEST(TapeEcho, HeadsEchoAtOneTwoAndThreeSpacingsPlusOneSample) {
    struct Case {
        ParamList params;
        std::vector<int> echoes;
    };
    // Without wow and flutter the heads stand still, without intensity nothing repeats, and at mix
    // 1 the dry click is gone, so the list of loud samples holds the head echoes alone.
    const ParamList steady{{"wow", 0}, {"flutter", 0}, {"intensity", 0}, {"mix", 1}};
    // The default spacing is 8640 samples (180 ms), so three heads sound at 8641, 17281 and 25921.
    // A time of 1000 gives 38400 samples, which is 800 ms: the setting is held there. NaN plays
    // the default.
    for (const Case& c : {Case{{}, {8641}}, Case{{{"h2", 1}, {"h3", 1}}, {8641, 17281, 25921}},
                          Case{{{"time", 1000}}, {38401}}, Case{{{"time", kNaN}}, {8641}}}) {
        ParamList params = steady;
        params.insert(params.end(), c.params.begin(), c.params.end());
        OpDriver op = preparedOp("tapeEcho3", 48000, params);
        const int length = c.echoes.back() + 500;
        Signal out = op.render(length, {impulse(length).data()});
        // Comparing the whole list also proves that no other sample exceeds 1e-3.
        EXPECT_EQ(samplesAbove(out, 1e-3f), c.echoes);
    }
}

TEST(TapeEcho, RepeatsAtFullIntensityStayBoundedBySaturation) {
    const int length = 48000 * 5;
    Signal in = noise(length);
    // Intensity 2 with all heads on is the hardest case for the loop. Five seconds of noise give a
    // runaway many passes in which to show itself.
    OpDriver op = preparedOp("tapeEcho3", 48000, {{"intensity", 2}, {"drive", 1}, {"h2", 1}, {"h3", 1}, {"mix", 1}});
    Signal out = op.render(length, {in.data()});
    EXPECT_TRUE(allFinite(out));
    EXPECT_LT(peakAbs(out), 6.0);
}

// ------------------------------------------------------------------ oilCanDelay

TEST(OilCan, BalanceChoosesBetweenTheNearAndTheFarPickup) {
    struct Case {
        double balance, rate, timing;
        std::vector<int> echoes;
        double level;
    };
    // The far pickup sounds at the full timing, the near one at half of it: 250 ms at 48 kHz is
    // 12000 and 6000 samples. At balance 0 both play at 0.7071, equal power. The 1000 ms cases at
    // 96 and 192 kHz need the longest delay memory, and a NaN timing plays as 250 ms.
    for (Case c : {Case{-1, 48000, 250, {6000}, 1.0}, Case{1, 48000, 250, {12000}, 1.0},
                   Case{0, 48000, 250, {6000, 12000}, 0.7071}, Case{1, 48000, kNaN, {12000}, 1.0},
                   Case{1, 96000, 1000, {96000}, 1.0}, Case{1, 192000, 1000, {192000}, 1.0}}) {
        SCOPED_TRACE(testing::Message() << c.balance << " at " << c.rate << " Hz, " << c.timing << " ms");
        OpDriver op = preparedOp("oilCanDelay", c.rate,
                                 {{"viscosity", 0}, {"reverb", 0}, {"mix", 1}, {"balance", c.balance}, {"timing", c.timing}});
        const int length = c.echoes.back() + 100;
        Signal out = op.render(length, {impulse(length).data()});
        EXPECT_EQ(samplesAbove(out, 1e-3f), c.echoes);
        // Only the first echo's level is measured; the second one at balance 0 is checked by
        // position alone.
        EXPECT_NEAR(out[static_cast<std::size_t>(c.echoes.front())], c.level, 1e-3);
    }
}

// ------------------------------------------------------------------ gravityDelay

TEST(GravityDelay, WithoutGravityIsAPlainDelayThatFitsAtEveryRate) {
    struct Case {
        double rate, delayMs;
        int echo;
    };
    // At 22050 Hz, 250 ms is 5512.5 samples, hence 5513 and a tolerance of one sample.
    for (Case c : {Case{48000, 250, 12000}, Case{96000, 1000, 96000}, Case{192000, 1000, 192000},
                   Case{22050, 250, 5513}}) {
        SCOPED_TRACE(c.rate);
        OpDriver op = preparedOp("gravityDelay", c.rate,
                                 {{"gravity", 0}, {"feedback", 0}, {"delayMs", c.delayMs}, {"cutoff", 20000}});
        const int length = c.echo + 100;
        Signal out = op.render(length, {impulse(length).data()});
        Signal wet(out.begin() + 1, out.end());  // past the dry click's leak
        // The 1 puts back the sample dropped from the front of "wet", so the index counts from the
        // click again.
        EXPECT_NEAR(1 + std::max_element(wet.begin(), wet.end()) - wet.begin(), c.echo, 1);
    }
}

TEST(GravityDelay, PitchFallsByGravityTimesTCentsAndRestartsInFallMode) {
    // The delay grows by gravity (ln 2 / 1200) t samples per sample: the pitch
    // ratio 1 - gravity (ln 2 / 1200) t, about gravity t cents down (-80 at 2 s
    // and gravity 40). Fall mode with fallMax 150 restarts at 2.74 s.
    const double rate = 48000;
    const int length = static_cast<int>(rate * 2.9);
    Signal tone = sine(length, 1000, rate);
    OpDriver falling = preparedOp("gravityDelay", rate, {{"feedback", 0}, {"delayMs", 10}});
    Signal out = falling.render(length, {tone.data()});
    const auto at = [&](double seconds) { return static_cast<std::size_t>(seconds * rate); };
    // Expected pitch of the 1 kHz tone after a fall of that many seconds: 953.8 Hz at 2 s, 939.5
    // Hz at 2.62 s.
    const auto fallen = [](double seconds) { return 1000.0 * (1.0 - 40.0 * std::log(2.0) / 1200.0 * seconds); };
    // The pitch keeps falling inside the 40 ms window, so the window is centred on the time whose
    // pitch is expected.
    EXPECT_NEAR(zeroCrossingHz(out, rate, at(1.98), at(2.02)), fallen(2.0), 2.0);
    OpDriver restarting = preparedOp("gravityDelay", rate, {{"feedback", 0}, {"delayMs", 10}, {"mode", 1}});
    Signal again = restarting.render(length, {tone.data()});
    EXPECT_NEAR(zeroCrossingHz(again, rate, at(2.6), at(2.64)), fallen(2.62), 2.0);
    // The fall restarts at sqrt(2 x 150 / 40) = 2.7386 s, where gravity t^2 / 2 reaches fallMax.
    // At 2.82 s it is only 0.081 s old, so about 998 Hz is expected; without a restart it would be
    // near 935 Hz.
    EXPECT_NEAR(zeroCrossingHz(again, rate, at(2.80), at(2.84)), fallen(2.82 - 2.7386), 2.0);
}

TEST(GravityDelay, ModeRoundsHalvesUpAndTheOutputIsHeld) {
    Signal in = noise(48000);
    // The same formula puts the restart at sqrt(2 x 25 / 200) = 0.5 s, well inside the one-second
    // render, so the mode has time to matter.
    const ParamList fast{{"gravity", 200}, {"fallMax", 25}};
    // Builds a new op for each call, so no delay content or fall carries over between the compared
    // renders.
    auto render = [&](double mode, double output) {
        ParamList params = fast;
        params.push_back({"mode", mode});
        params.push_back({"output", output});
        OpDriver op = preparedOp("gravityDelay", 48000, params);
        return op.render(48000, {in.data()});
    };
    EXPECT_EQ(render(0.5, 0), render(1, 0));
    EXPECT_EQ(render(0.49, 0), render(0, 0));
    EXPECT_EQ(render(kNaN, 0), render(0, 0));
    // An output of 20 dB is held at 12, and even then the next check keeps the peak within 4.
    EXPECT_EQ(render(0, 20), render(0, 12));
    EXPECT_LE(peakAbs(render(0, 12)), 4.0);
}

TEST(GravityDelay, CutOffsAboveHalfTheRateKeepPlaying) {
    // Half of these rates is 11025 and 16000 Hz, both below the 20 kHz cutoff asked for.
    for (double rate : {22050.0, 32000.0}) {
        SCOPED_TRACE(rate);
        const int length = static_cast<int>(rate);
        Signal tone = sine(length, 200, rate);
        OpDriver op = preparedOp("gravityDelay", rate, {{"cutoff", 20000}, {"gravity", 0}});
        Signal out = op.render(length, {tone.data()});
        EXPECT_TRUE(allFinite(out));
        // Taken over the second half, past the start of the echo. The input sine stands at -3 dB,
        // so -12 dB catches a filter that has choked the signal.
        EXPECT_GT(rmsDb(out, static_cast<std::size_t>(length / 2)), -12.0);
    }
}

// ------------------------------------------------------------------ granularEchoCloud

TEST(GranularEchoCloud, SteadyAttemptsStartAParabolicGrainEvery6000Samples) {
    // Density 8 at 48 kHz: one attempt each 6000 samples; 80 ms grains (3840
    // samples) of a steady input trace 4 (m/L)(1 - m/L), then silence.
    const int length = 48000 * 2;
    // A constant input makes the output trace the grain envelope itself.
    Signal dc = filled(length, 1.0f);
    OpDriver op = preparedOp("granularEchoCloud", 48000, {{"asynchronicity", 0}, {"feedback", 0}});
    Signal out = op.render(length, {dc.data()});
    // Ten grains are checked, starting at 36000 to 90000. The middle (m = 1920, L = 3840) gives 4
    // x 0.5 x 0.5 = 1, the quarter point 4 x 0.25 x 0.75 = 0.75.
    for (int start = 36000; start + 6000 <= length; start += 6000) {
        SCOPED_TRACE(start);
        EXPECT_NEAR(out[static_cast<std::size_t>(start + 1920)], 1.0, 1e-3);
        EXPECT_NEAR(out[static_cast<std::size_t>(start + 960)], 0.75, 1e-3);
        EXPECT_LT(peakAbs(out, static_cast<std::size_t>(start + 3841), static_cast<std::size_t>(start + 6000)), 1e-9);
    }
}

TEST(GranularEchoCloud, GrainsPlayAtTheInputPitchWhenUnspread) {
    const int length = 48000 * 2;
    Signal tone = sine(length, 1000, 48000);
    OpDriver op = preparedOp("granularEchoCloud", 48000, {{"asynchronicity", 0}, {"feedback", 0}});
    Signal out = op.render(length, {tone.data()});
    // The middle of the grain that starts at 48000, alone in its interval.
    EXPECT_NEAR(zeroCrossingHz(out, 48000, 48000 + 960, 48000 + 2880), 1000.0, 5.0);
}

TEST(GranularEchoCloud, IntermittencyOneLeavesTheDryPartAndValuesAreCleaned) {
    Signal in = noise(9600);
    OpDriver silent = preparedOp("granularEchoCloud", 48000, {{"intermittency", 1}, {"mix", 0.5}, {"output", 20}});
    Signal out = silent.render(9600, {in.data()});
    // No grain starts at intermittency 1, so only the dry part is left: cos(pi/4) for mix 0.5,
    // times the 12 dB at which an output of 20 is held, about 2.815 in all.
    const double gain = std::pow(10.0, 12.0 / 20.0) * std::cos(M_PI / 4);
    // The clamp mirrors the op's output limit of 4, which this gain reaches only for inputs beyond
    // about 1.42.
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], std::clamp(gain * in[i], -4.0, 4.0), 1e-5);
    OpDriver plain = preparedOp("granularEchoCloud"), poked = preparedOp("granularEchoCloud", 48000, {{"density", kNaN}});
    EXPECT_EQ(poked.render(9600, {in.data()}), plain.render(9600, {in.data()}));
}

}  // namespace
