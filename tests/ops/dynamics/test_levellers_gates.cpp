// Leveller and compander cells, gate and expander: static curves from stepped
// DC and sine levels, the stated times, and the mended faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dynamics_measure.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;
using namespace tstest::dyn;

// Measured gains are compared in dB with reference curves written out here, so a curve and its op
// must agree on thresholds, ratios and limits. dcGainDb and sineGainDb prepare a new op for each
// level, run it long enough to settle and read the end of the render. levellerReductionDb,
// companderGainDb and expanderQ give the expected static values, while keyFallsBelow re-runs the
// gate's key follower to predict when the hold starts. Other tests compare whole renders for exact
// equality, to show that out-of-range, fractional or NaN parameters fall back to a known setting.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gain in dB at the last sample of a constant input of `levelDb` held for `seconds`.
double dcGainDb(const char* key, const ParamList& params, double levelDb, double seconds, double rate = 48000) {
    // `seconds` must cover the op's settling time and give at least one sample, as back() needs a
    // non-empty buffer. Dividing by the stored float input, not by the ideal level, keeps its
    // rounding out of the result.
    const int n = static_cast<int>(seconds * rate);
    Signal in = filled(n, static_cast<float>(fromDb(levelDb)));
    Signal out = preparedOp(key, rate, params).render(n, {in.data()});
    return dbOf(out.back() / in.back());
}

// RMS gain in dB over the last 100 ms of a 1 kHz sine at `levelDb` (peak) held for `seconds`.
double sineGainDb(const char* key, const ParamList& params, double levelDb, double seconds, double rate = 48000) {
    const int n = static_cast<int>(seconds * rate);
    Signal in = sine(n, 1000, rate, fromDb(levelDb));
    Signal out = preparedOp(key, rate, params).render(n, {in.data()});
    // The window is 100 whole cycles at 1 kHz. `seconds` must be at least 0.1, because this
    // unsigned subtraction would wrap for a shorter render. Input and output share the window, so
    // the 3 dB between peak and RMS cancels.
    const std::size_t from = static_cast<std::size_t>(n) - static_cast<std::size_t>(rate / 10);
    return rmsDb(out, from) - rmsDb(in, from);
}

// ---------------------------------------------------------------- staLevelGR

// Reduction the leveller settles at for a peak level: (level - threshold)(1 - 1/ratio) above the threshold.
double levellerReductionDb(double levelDb, double thresholdDb, double ratio) {
    // The result is positive, and callers negate it to match the op's negative dB output. For 0
    // dB, threshold -24 and ratio 3.3 it is 24 * (1 - 1/3.3) = 16.7273; at or below the threshold
    // it is 0.
    return std::max(0.0, levelDb - thresholdDb) * (1.0 - 1.0 / ratio);
}

TEST(StaLevelGR, ConstantFullScaleSettlesAtTheCurvesReduction) {
    auto op = preparedOp("staLevelGR", 48000, {{"mode", 0}});
    const int n = 96000;
    Signal in = filled(n, 1.0f);
    // Output 0 is the audio and output 1 the gain change in dB. With an input of 1.0 the audio
    // equals the gain, so both must show the same -16.7273.
    auto outs = op.renderAll(n, {in.data()});
    EXPECT_NEAR(outs[1].back(), -16.7273, 1e-3);
    EXPECT_NEAR(dbOf(outs[0].back()), -16.7273, 1e-3);
}

TEST(StaLevelGR, TwoStageMemoryApproachesTheSameReductionMoreSlowly) {
    auto op = preparedOp("staLevelGR");
    const int n = 96000;
    Signal in = filled(n, 1.0f);
    Signal gr = op.renderAll(n, {in.data()})[1];
    // Reduction is negative, so a greater value means less of it: after 2 s the default mode has
    // passed 16 dB but not yet reached the full 16.7273.
    EXPECT_GT(gr.back(), -16.7273);
    EXPECT_LT(gr.back(), -16.0);
}

TEST(StaLevelGR, StaticCurveMapsEveryStepBothWaysIncludingPast40Db) {
    // Threshold -60 dB and ratio 6 reach 55 dB of reduction at +6 dBFS, past the curve's last point.
    const ParamList params{{"mode", 0}, {"thresholdDb", -60}, {"ratio", 6}};
    for (double levelDb : sweepLevelsDb()) {
        SCOPED_TRACE(levelDb);
        const int n = 48000;
        Signal in = filled(n, static_cast<float>(fromDb(levelDb)));
        // A new op per level means that each one is reached from rest, with no memory of the step
        // before.
        Signal gr = preparedOp("staLevelGR", 48000, params).renderAll(n, {in.data()})[1];
        EXPECT_NEAR(gr.back(), -levellerReductionDb(levelDb, -60, 6), 2e-3);
    }
}

TEST(StaLevelGR, SineStepsFollowTheCurveWithinThePeakHoldRipple) {
    const ParamList params{{"mode", 0}};
    for (double levelDb : {-30.0, -20.0, -10.0, 0.0, 6.0}) {
        SCOPED_TRACE(levelDb);
        // The curve is entered with the sine's peak level, not its RMS. At -30 dB the peak is
        // under the -24 dB threshold and no reduction is expected; at 6 dB it is 30 * 0.697 = 20.9
        // dB.
        EXPECT_NEAR(sineGainDb("staLevelGR", params, levelDb, 1.0), -levellerReductionDb(levelDb, -24, 3.3), 0.3);
    }
}

TEST(StaLevelGR, QuietInputPassesTimesTheTrimWithNoReduction) {
    auto op = preparedOp("staLevelGR", 48000, {{"trim", 6}});
    // 0.01 is -40 dB, 16 dB under the threshold. The trim raises the audio to about 0.01995 but
    // must not show in the reduction output, which is exactly 0.
    Signal in = filled(4800, 0.01f);
    auto outs = op.renderAll(4800, {in.data()});
    EXPECT_EQ(outs[1].back(), 0.0f);
    EXPECT_NEAR(outs[0].back(), 0.01 * fromDb(6), 1e-6);
}

TEST(StaLevelGR, NonFiniteValuesPutTheDefaultsInPlace) {
    Signal in = noise(4800);
    auto reference = preparedOp("staLevelGR").renderAll(4800, {in.data()});
    // The threshold is set twice: the NaN must bring back the default, not leave the earlier -10
    // in force. Mode 0.3 must match the default mode.
    auto screened = preparedOp("staLevelGR", 48000,
                               {{"thresholdDb", -10}, {"thresholdDb", kNaN}, {"ratio", kNaN}, {"mode", 0.3}, {"trim", kNaN}})
                        .renderAll(4800, {in.data()});
    EXPECT_EQ(screened, reference);
    // A ratio of 10 is held to 6, so the two renders are identical sample for sample.
    auto ratioTen = preparedOp("staLevelGR", 48000, {{"ratio", 10}}).renderAll(4800, {in.data()});
    auto ratioSix = preparedOp("staLevelGR", 48000, {{"ratio", 6}}).renderAll(4800, {in.data()});
    EXPECT_EQ(ratioTen, ratioSix);
}

// ------------------------------------------------------------- companderCell

double companderGainDb(double levelDb, bool expand, double ratio, double thresholdDb, double onsetDb) {
    // Levels under the threshold count as the threshold, which stops the gain from changing
    // further down. The gain is 0 at the onset and changes sign across it. With ratio 2 and onset
    // 0, -20 dB compresses with -20 * -0.5 = +10 dB and expands with -20 * 1 = -20 dB; with
    // threshold -60, -80 dB gives the same +30 as -60. Only boost is capped, at 144 dB.
    const double factor = expand ? ratio - 1.0 : 1.0 / ratio - 1.0;
    return std::min((std::max(thresholdDb, levelDb) - onsetDb) * factor, 144.0);
}

TEST(CompanderCell, DefaultsPivotAroundTheOnset) {
    EXPECT_NEAR(dcGainDb("companderCell", {}, -20, 0.5), 10.0, 1e-4);
    EXPECT_NEAR(dcGainDb("companderCell", {}, 0, 0.5), 0.0, 1e-4);
    EXPECT_NEAR(dcGainDb("companderCell", {}, -80, 0.5), 30.0, 1e-4);
    EXPECT_NEAR(dcGainDb("companderCell", {}, 6, 0.5), -3.0, 1e-4);
    EXPECT_NEAR(dcGainDb("companderCell", {{"mode", 1}}, -20, 0.5), -20.0, 1e-4);
}

TEST(CompanderCell, DcStepsMatchTheCurveExactlyInEveryModeAndDetector) {
    struct Setting {
        bool expand;
        double ratio, thresholdDb, onsetDb, detector;
    };
    // A constant input has equal peak and RMS levels, so one reference curve serves all the
    // detector settings.
    for (const Setting& s : {Setting{false, 2, -60, 0, 1}, Setting{false, 4, -40, -10, 0}, Setting{true, 2, -60, 0, 1},
                             Setting{true, 1.5, -80, -20, 2}}) {
        const ParamList params{{"mode", s.expand ? 1.0 : 0.0}, {"ratio", s.ratio}, {"thresholdDb", s.thresholdDb},
                               {"onsetDb", s.onsetDb}, {"detector", s.detector}};
        for (double levelDb : sweepLevelsDb()) {
            SCOPED_TRACE(testing::Message() << "expand " << s.expand << " ratio " << s.ratio << " level " << levelDb);
            EXPECT_NEAR(dcGainDb("companderCell", params, levelDb, 0.25),
                        companderGainDb(levelDb, s.expand, s.ratio, s.thresholdDb, s.onsetDb), 1e-3);
        }
    }
}

TEST(CompanderCell, SineStepsFollowTheCurveOnTheirRmsLevel) {
    // Equal detector times: the smoothed square is the mean square, not biased toward the peaks.
    const ParamList params{{"attackMs", 50}, {"releaseMs", 50}};
    for (double levelDb = -50; levelDb <= 6; levelDb += 8) {
        SCOPED_TRACE(levelDb);
        // A sine's RMS lies 3.0103 dB under its peak. The lowest step is thus -53.01 dB, still
        // above the -60 dB threshold, so the level clamp plays no part.
        const double rms = levelDb - 3.0103;
        EXPECT_NEAR(sineGainDb("companderCell", params, levelDb, 0.5), companderGainDb(rms, false, 2, -60, 0), 0.3);
    }
}

TEST(CompanderCell, ModeTwoCompressesAndDetectorTwoIsPeak) {
    EXPECT_NEAR(dcGainDb("companderCell", {{"mode", 2}}, -20, 0.5), 10.0, 1e-4);
    Signal in = noise(4800);
    EXPECT_EQ(preparedOp("companderCell", 48000, {{"detector", 2}}).render(4800, {in.data()}),
              preparedOp("companderCell", 48000, {{"detector", 0}}).render(4800, {in.data()}));
}

TEST(CompanderCell, ExpandModeGainStopsAt144DbInsteadOfOverflowing) {
    // 0.5 is about 54 dB above the onset, and a factor of 999999 would ask for some 54 million dB,
    // which is infinite as a linear gain. At the 144 dB cap the output is about 7.9 million and
    // stays finite.
    auto op = preparedOp("companderCell", 48000, {{"mode", 1}, {"ratio", 1e6}, {"onsetDb", -60}});
    Signal in = filled(4800, 0.5f);
    Signal out = op.render(4800, {in.data()});
    ASSERT_TRUE(allFinite(out));
    EXPECT_NEAR(dbOf(out.back() / 0.5), 144.0, 1e-3);
}

// ---------------------------------------------------------------------- gate

// The gate's fixed 1 ms / 10 ms key follower on a constant level that drops at `drop`;
// returns the first sample at which the key lies below `close`.
int keyFallsBelow(double rate, double before, double after, int drop, double close) {
    const double attack = std::exp(-1.0 / (rate * 0.001)), release = std::exp(-1.0 / (rate * 0.01));
    // The envelope starts at 0, below `close`, so the test below waits for `drop`. `after` must be
    // less than `close`, or the loop has no exit. From 0.2 to 0.05 with close at 0.0708 the fall
    // takes 10 ms * ln(0.15 / 0.0208), about 19.8 ms or 949 samples at 48 kHz.
    double e = 0.0;
    for (int i = 0;; ++i) {
        const double key = i < drop ? before : after;
        const double c = key > e ? attack : release;
        e = c * e + (1.0 - c) * key;
        if (i >= drop && e < close) return i;
    }
}

class GateTimes : public testing::TestWithParam<double> {};

TEST_P(GateTimes, HoldsTwentyMillisecondsThenReleasesOverAHundred) {
    const double rate = GetParam();
    const int drop = static_cast<int>(rate * 0.2), n = static_cast<int>(rate * 0.6);
    Signal in = filled(n, 0.2f);
    for (int i = drop; i < n; ++i) in[static_cast<std::size_t>(i)] = 0.05f;
    Signal out = preparedOp("gate", rate).render(n, {in.data(), nullptr});
    EXPECT_EQ(out[static_cast<std::size_t>(drop - 1)], 0.2f);  // fully open before the drop

    // The gate opens at 0.1 and closes 3 dB lower, at about 0.0708, so the drop to 0.05 does close
    // it.
    const int closeAt = keyFallsBelow(rate, 0.2, 0.05, drop, 0.1 * 0.7079457843841379);
    const int hold = static_cast<int>(std::lround(rate * 0.02));
    int firstFall = -1;
    // An open gate passes 0.05f unchanged, so the first sample below it marks the end of the hold.
    // If none is found, firstFall stays -1 and the next check fails.
    for (int i = drop; i < n && firstFall < 0; ++i)
        if (out[static_cast<std::size_t>(i)] < 0.05f) firstFall = i;
    EXPECT_NEAR(firstFall, closeAt + hold, 1);
    const int afterRelease = firstFall + static_cast<int>(std::lround(rate * 0.1));
    // The hold is over at firstFall, so one release time later the gain itself, output over input,
    // has fallen to 1/e, about 0.368.
    EXPECT_NEAR(out[static_cast<std::size_t>(afterRelease)] / 0.05, std::exp(-1.0), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Rates, GateTimes, testing::Values(44100.0, 48000.0, 96000.0));

TEST(Gate, OpensOnASteadyLevelAndStaysOpenBetweenTheThresholds) {
    const int n = 24000;
    Signal in = filled(n, 0.2f);
    // 0.08 is too low to open the gate at 0.1 but above the closing level of about 0.0708, so it
    // tests the gap between the two.
    for (int i = 9600; i < n; ++i) in[static_cast<std::size_t>(i)] = 0.08f;
    Signal out = preparedOp("gate").render(n, {in.data(), nullptr});
    EXPECT_GT(out[48], 0.0f);                          // opening within about 1 ms
    EXPECT_GT(out[480], 0.199f);
    EXPECT_EQ(out[4800], 0.2f);                        // open: unchanged
    EXPECT_EQ(out[static_cast<std::size_t>(n - 1)], 0.08f);  // between the thresholds: still open
}

TEST(Gate, FloorMixAndThresholdBelowZero) {
    Signal quiet = filled(48000, 0.01f);
    Signal openThenQuiet = quiet;
    std::fill_n(openThenQuiet.begin(), 4800, 0.2f);
    Signal floored = preparedOp("gate", 48000, {{"floor", 0.5}}).render(48000, {openThenQuiet.data(), nullptr});
    // The loud start opens the gate, and the check begins at 2400, after the opening. It then
    // follows the whole release, where the gain may sink to 0.5 but no lower; the factor 0.99999
    // allows for float rounding.
    for (std::size_t i = 2400; i < floored.size(); ++i) ASSERT_GE(floored[i] / openThenQuiet[i], 0.5f * 0.99999f) << i;
    Signal mixed = preparedOp("gate", 48000, {{"mix", 0.5}}).render(4800, {quiet.data(), nullptr});
    // 0.01 never opens the gate, so what remains is the dry share. At mix 0.5 its weight is the
    // square root of 0.5, not 0.5.
    EXPECT_NEAR(mixed.back(), 0.01 * 0.70711, 1e-6);
    Signal tiny = filled(4800, 1e-6f);
    // With a threshold below zero even a level of 1e-6 opens the gate, and it passes unchanged.
    Signal open = preparedOp("gate", 48000, {{"threshold", -10}}).render(4800, {tiny.data(), nullptr});
    EXPECT_EQ(open.back(), 1e-6f);
}

TEST(Gate, SidechainKeysAnUnconnectedInputWithoutSound) {
    // The key is loud enough to open the gate, so the zeros come from the null audio input.
    Signal key = filled(4800, 0.5f);
    Signal out = preparedOp("gate").render(4800, {nullptr, key.data()});
    EXPECT_EQ(peakAbs(out), 0.0);
}

TEST(Gate, AHugeHoldIsHeldToTheLargestCountInsteadOfOverflowing) {
    const int n = 96000;
    Signal in = filled(n, 0.2f);
    for (int i = 4800; i < n; ++i) in[static_cast<std::size_t>(i)] = 0.01f;
    // At 48 samples per ms, 1e12 ms is 4.8e13 samples, too many for a 32-bit count, and 1e30 ms is
    // too many for 64 bits as well. A wrapped count could end the hold early and cut the 0.01.
    for (double holdMs : {1e12, 1e30}) {
        Signal out = preparedOp("gate", 48000, {{"holdMs", holdMs}}).render(n, {in.data(), nullptr});
        EXPECT_EQ(out.back(), 0.01f) << holdMs;  // still holding two seconds later
    }
}

// ------------------------------------------------------------------ expander

double expanderQ(double level, double threshold, double ratio, double knee) {
    // Returns the output level in dB, so the gain is the result minus `level`. The knee joins both
    // straight parts without a step: for -40, ratio 2, knee 6, an input of -43 gives -43 - 36/12 =
    // -46, the same as -40 + 2 * -3. At -40 it gives -40.75. A knee of 0 never reaches the
    // division.
    if (level >= threshold + knee / 2) return level;
    if (knee > 0 && level > threshold - knee / 2) {
        const double d = level - threshold - knee / 2;
        return level - (ratio - 1) * d * d / (2 * knee);
    }
    return threshold + ratio * (level - threshold);
}

TEST(Expander, DefaultsGiveTheStatedLevels) {
    // The short release lets the gain fall to its final value within the 0.3 s render.
    const ParamList fast{{"releaseMs", 5}};
    EXPECT_NEAR(dcGainDb("expander", fast, -60, 0.3), -20.0, 1e-3);
    EXPECT_NEAR(dcGainDb("expander", fast, -35, 0.3), 0.0, 1e-6);
    EXPECT_NEAR(dcGainDb("expander", fast, -40, 0.3), -0.75, 1e-3);
}

TEST(Expander, DcStepsMatchTheCurveWithRatioKneeAndFloor) {
    struct Setting {
        double thresholdDb, ratio, kneeDb, floor;
    };
    for (const Setting& s : {Setting{-40, 2, 6, 0}, Setting{-30, 4, 0, 0}, Setting{-20, 3, 12, 0.25}}) {
        const ParamList params{{"thresholdDb", s.thresholdDb}, {"ratio", s.ratio}, {"kneeDb", s.kneeDb},
                               {"floor", s.floor}, {"releaseMs", 5}};
        for (double levelDb : sweepLevelsDb()) {
            SCOPED_TRACE(testing::Message() << "threshold " << s.thresholdDb << " level " << levelDb);
            // The floor is a linear gain and limits the cut. In the last setting a level of -40
            // maps to -80, a gain of 0.01, which the floor raises to 0.25.
            const double wanted = std::clamp(fromDb(expanderQ(levelDb, s.thresholdDb, s.ratio, s.kneeDb) - levelDb),
                                             s.floor, 1.0);
            EXPECT_NEAR(dcGainDb("expander", params, levelDb, 0.3), dbOf(wanted), 1e-3);
        }
    }
}

TEST(Expander, SineStepsFollowTheCurveOnTheirPeakLevel) {
    for (double levelDb = -60; levelDb <= 0; levelDb += 10) {
        SCOPED_TRACE(levelDb);
        const double wanted = std::min(1.0, fromDb(expanderQ(levelDb, -40, 2, 6) - levelDb));
        // The key's 10 ms release lets it sag between the peaks, by up to about 1 dB at 1 kHz.
        EXPECT_NEAR(sineGainDb("expander", {}, levelDb, 0.5), dbOf(wanted), 1.0);
    }
}

TEST(Expander, FloorLimitsTheCutAndALoudSidechainPassesAQuietInput) {
    // The curve alone would cut -80 dB by a further 40 dB; the floor of 0.25 stops it at -12.04
    // dB.
    EXPECT_NEAR(dcGainDb("expander", {{"floor", 0.25}, {"releaseMs", 5}}, -80, 0.3), -12.04, 0.01);
    // On its own level of -60 dB the input would lose 20 dB. The key at about -6 dB is above the
    // knee, so the gain is exactly 1.
    Signal quiet = filled(4800, 0.001f), key = filled(4800, 0.5f);
    Signal out = preparedOp("expander").render(4800, {quiet.data(), key.data()});
    EXPECT_EQ(out.back(), 0.001f);
}

}  // namespace
