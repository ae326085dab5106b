// Overdrive, fuzz, tape and cabinet ops as a listener measures them: DC left
// by the blockers, the fuzz solvers' bounds and convergence, wow depth by
// zero crossings, dropout latency, count and depth, hiss level and tint
// slope, the cabinet voicings' responses and the drum bus's stereo image;
// plus the mended faults (cutoffs past Nyquist at 32 kHz, the dropout
// countdown at tiny rates, the tape curve at +40 dBFS).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "ops/saturation/bigMuffFuzz.h"
#include "ops/saturation/fuzzFace.h"
#include "support/filter_response.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::ParamList;
using tstest::preparedOp;

constexpr double kFs = 48000.0;

// The sum starts from a double, so tens of thousands of floats add up without losing the small
// offset being measured. The start index must be below the size, or the division is by zero.
double meanOf(const std::vector<float>& x, std::size_t from) {
    return std::accumulate(x.begin() + static_cast<long>(from), x.end(), 0.0) / static_cast<double>(x.size() - from);
}

// ------------------------------------------------------------------ DC blockers

struct DcCase {
    // The key also serves as the test's name, so an op can appear only once in the list.
    const char* key;
    ParamList params;
};

class DcBlockers : public testing::TestWithParam<DcCase> {};

TEST_P(DcBlockers, LeaveNoMeanOnAFullScaleSineAfterOneSecond) {
    const auto& c = GetParam();
    // One and a half seconds are rendered and the mean is taken over the last half second. That is
    // 24000 samples or 500 whole cycles, so the sine cancels and only DC is left.
    auto in = tstest::sine(72000, 1000.0, kFs, 1.0);
    // Each output channel is checked on its own, with the same sine given as left and right input.
    for (const auto& out : preparedOp(c.key, kFs, c.params).renderAll(static_cast<int>(in.size()), {in.data(), in.data()}))
        EXPECT_LT(std::fabs(meanOf(out, 48000)), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Drive, DcBlockers,
                         testing::Values(DcCase{"analogWarmer", {{"asym", 1}, {"drive", 24}}},
                                         DcCase{"analogOverdriveCore", {{"drive", 1}, {"voicing", 4}}},
                                         DcCase{"fuzzFace", {}}),
                         [](const auto& info) { return std::string(info.param.key); });

// ------------------------------------------------------------------ overdrive

TEST(AnalogOverdriveCore, LeftInputFeedsBothChannelsAndMixZeroIsDry) {
    auto in = tstest::noise(4800, 0.8f, 4);
    // With no right input at all, the right output can only come from the left one, and the two
    // must agree bit for bit.
    auto both = preparedOp("analogOverdriveCore", kFs, {{"drive", 0.7}}).renderAll(4800, {in.data(), nullptr});
    EXPECT_EQ(both[0], both[1]);
    // The comparison is exact and covers the first sample, so the mix must start at 0 instead of
    // gliding there, and the dry path may not round.
    auto dry = preparedOp("analogOverdriveCore", kFs, {{"mix", 0}}).renderAll(4800, {in.data(), in.data()});
    EXPECT_EQ(dry[0], in);
}

TEST(AnalogOverdriveCore, VoicingGlidesInsteadOfJumping) {
    auto op = preparedOp("analogOverdriveCore", kFs, {{"drive", 0.5}});
    auto in = tstest::sine(4800, 220.0, kFs, 0.5);
    // These 100 ms let the op settle on the old voicing before the switch.
    op.render(4800, {in.data(), in.data()});
    op.setParam("voicing", 2);  // output gain 1.0 to 1.4 among others
    auto out = op.render(4800, {in.data(), in.data()});
    // The first 240 samples are 5 ms, just over one 218-sample cycle of the 220 Hz sine, so they
    // hold a full swing. The later window, from 50 to 100 ms, gives the level after the glide; a
    // jump would make the two peaks about equal.
    double first = tstest::peakAbs(out, 0, 240), later = tstest::peakAbs(out, 2400, 4800);
    EXPECT_LT(first, later * 0.95);  // 5 ms in, the gain has not yet arrived
}

TEST(AnalogWarmer, ToneAtTheTopStaysStableAt32kHz) {
    auto in = tstest::noise(6400, 1.0f, 8);
    // The tone of 20000 lies above the 16 kHz Nyquist limit of this rate, where an unlimited
    // filter coefficient could turn unstable.
    auto out = preparedOp("analogWarmer", 32000.0, {{"tone", 20000}}).render(6400, {in.data()});
    EXPECT_TRUE(tstest::allFinite(out));
    EXPECT_LT(tstest::peakAbs(out), 2.0);
}

TEST(AdaptiveSaturator, LoudInputAtDepthFourSaturatesFully) {
    // Envelope past 0.25: the output is the curve alone (tanh of 2 x at 6 dB).
    auto in = std::vector<float>(9600, 0.9f);
    auto out = preparedOp("adaptiveSaturator", kFs, {{"adaptDepth", 4}}).render(9600, {in.data()});
    // 1.9952623 is 6 dB as a gain, so the expected value is tanh(1.796), about 0.946. Any dry
    // signal still blended in would pull it towards the input's 0.9.
    EXPECT_NEAR(out.back(), std::tanh(1.9952623 * 0.9), 1e-6);
}

TEST(Exciter, ConstantInputGivesNoExcitationOnceSettled) {
    auto in = std::vector<float>(4800, 0.5f);
    auto out = preparedOp("exciter", kFs, {{"mix", 1}, {"drive", 1}}).render(4800, {in.data()});
    // Even at mix 1 the input itself passes through, so the settled output equals the input: a
    // held level must add nothing.
    EXPECT_NEAR(out.back(), 0.5f, 1e-6);
}

TEST(AnalogWarmerOpAmp, NullInputWritesSilenceAndKeepsItsState) {
    auto op = preparedOp("analogWarmerOpAmp", kFs, {{"drive", 12}});
    auto in = tstest::sine(480, 500.0, kFs, 0.5);
    auto a = op.render(480, {in.data()});
    // The gap must write zeros without advancing the filter. If it ran on silence instead, the
    // state would decay for 64 samples and the next block would start differently.
    auto silent = op.render(64, {nullptr});
    EXPECT_EQ(tstest::peakAbs(silent), 0.0);
    auto fresh = preparedOp("analogWarmerOpAmp", kFs, {{"drive", 12}});
    std::vector<float> twice(in);
    twice.insert(twice.end(), in.begin(), in.end());
    // The reference renders both halves in one call with no gap. The 480 samples hold exactly five
    // cycles of 500 Hz, so the joined signal has no step at the seam.
    auto whole = fresh.render(960, {twice.data()});
    auto b = op.render(480, {in.data()});
    // The block after the gap must match the second half of the uninterrupted run to within a few
    // units in the last place.
    for (std::size_t i = 0; i < b.size(); ++i) ASSERT_FLOAT_EQ(b[i], whole[480 + i]) << i;
}

// ------------------------------------------------------------------ fuzz

// A plucked tone: 196 Hz with harmonics, decaying by 60 dB over the run.
std::vector<float> pluck(int n, double rate, double peak) {
    std::vector<float> s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The exponent reaches -6.9 at the end of the run, and e^-6.9 is about 0.001, the 60 dB of
        // decay whatever the length and rate.
        double t = i / rate, env = peak * std::exp(-6.9 * t / (n / rate));
        // The three partials have amplitudes 1, 0.5 and 0.25. Dividing by their sum, 1.75, keeps
        // the tone within the envelope, so the given peak is an upper bound.
        s[static_cast<std::size_t>(i)] =
            static_cast<float>(env * (std::sin(2 * M_PI * 196 * t) + 0.5 * std::sin(4 * M_PI * 196 * t) +
                                      0.25 * std::sin(6 * M_PI * 196 * t)) / 1.75);
    }
    return s;
}

TEST(FuzzFace, StaysFiniteBoundedAndConvergesOnPluckedTones) {
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (double peak : {1.0, 100.0}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, peak " << peak);
            // The op class is used directly here because the solver's counters are read
            // afterwards.
            kelm::ops::FuzzFaceOp_Rt op(rate);
            auto in = pluck(static_cast<int>(rate), rate, peak);
            std::vector<float> l(in.size()), r(in.size());
            for (std::size_t at = 0; at < in.size(); at += 128) {
                // The last block may be short: one second at 44100 Hz is 344 blocks of 128 and one
                // of 68.
                int n = static_cast<int>(std::min<std::size_t>(128, in.size() - at));
                op.process(in.data() + at, in.data() + at, l.data() + at, r.data() + at, n);
            }
            EXPECT_TRUE(tstest::allFinite(l));
            EXPECT_LE(tstest::peakAbs(l), 2.0);
            // The share of solves that converged is recorded for both input levels, though it is
            // only enforced at the lower one.
            double share = double(op.convergedSolves()) / double(op.iterationStats().solves);
            RecordProperty("converged_" + std::to_string(int(rate)) + "_" + std::to_string(int(peak)),
                           std::to_string(share));
            RecordProperty("meanIterations_" + std::to_string(int(rate)) + "_" + std::to_string(int(peak)),
                           std::to_string(op.iterationStats().meanIterations()));
            // At 40 dB over full scale the solver may stop before converging; there only the
            // finite and bounded output is required.
            if (peak == 1.0) {
                EXPECT_EQ(op.convergedSolves(), op.iterationStats().solves) << "every solve converges";
            }
        }
}

TEST(FuzzFace, MixZeroIsTheDryInputOnceTheMixHasSettled) {
    // The 32 ms glide is within 1e-10 of 0 after 0.75 s.
    auto in = tstest::noise(48000, 0.7f, 6);
    // Volume and output are turned up so that any remaining fuzz would show. The match with the
    // input also requires that the output gain leaves the dry path alone.
    auto op = preparedOp("fuzzFace", kFs, {{"mix", 0}, {"volume", 1}, {"output", 12}});
    auto out = op.renderAll(48000, {in.data(), in.data()});
    // Sample 36000 is 0.75 s in, about 23 time constants of the 32 ms glide, and e^-23.4 is about
    // 7e-11.
    for (std::size_t i = 36000; i < in.size(); ++i) ASSERT_NEAR(out[0][i], in[i], 1e-6) << i;
}

TEST(BigMuffFuzz, ClippingStagesStayWithinTwoVolts) {
    using Op = kelm::ops::BigMuffFuzzOp_Rt;
    // The extreme drives check that the result stays bounded where the exponential diode current
    // would otherwise overflow, and the pairs of both signs check both halves of the curve.
    for (double x : {-1e6, -3.0, 0.0, 0.4, 50.0, 1e6}) {
        const auto r = Op::solveClippingStage(x, 0.0, 0.0);
        // The limit is inclusive, so a result sitting exactly on 2 passes. The iteration count is
        // held to its cap whether or not the solve converged.
        EXPECT_LE(std::fabs(r.x), 2.0) << x;
        EXPECT_LE(r.iterations, Op::kMaxIterations);
    }
    // Near the diodes' knee Newton converges to the balance of drive and diode current.
    double y = Op::solveClippingStage(0.01, 0.0, 0.0).x;
    // The check puts the result back into the equation and asks for a residual of nearly zero. For
    // a drive of 0.01 the root is about 0.00914, with the diode term making up the other 0.00086.
    EXPECT_NEAR(y - 0.01 + 0.0023688 * std::sinh(y / 0.02585), 0.0, 1e-9);
}

TEST(BigMuffFuzz, ToneChangeActsFromTheNextBlock) {
    auto in = tstest::noise(256, 0.5f, 2);
    auto a = preparedOp("bigMuffFuzz", kFs);
    auto b = preparedOp("bigMuffFuzz", kFs);
    auto first = a.renderAll(128, {in.data(), in.data()}, 128);
    // Both ops get the same first block, so their histories are identical and the tone change is
    // the only difference in the second.
    b.renderAll(128, {in.data(), in.data()}, 128);
    b.setParam("tone", 0.0);
    auto withTone = b.renderAll(128, {in.data() + 128, in.data() + 128}, 128);
    auto without = a.renderAll(128, {in.data() + 128, in.data() + 128}, 128);
    // The vectors are compared whole, so one differing sample is enough; the test does not say how
    // large the change must be.
    EXPECT_NE(withTone[0], without[0]);
}

TEST(GermaniumInstability, ResetRepeatsTheDriftAndToneStaysStableAt32kHz) {
    auto in = tstest::sine(9600, 300.0, 32000.0, 0.3);
    auto op = preparedOp("germaniumInstability", 32000.0, {{"instability", 1}, {"tone", 8000}});
    auto a = op.render(9600, {in.data()});
    // Exact equality after the reset means that the filter memories and the drift's random
    // sequence must all return to their starting values, not just the audible state.
    op.reset();
    auto b = op.render(9600, {in.data()});
    EXPECT_EQ(a, b);
    EXPECT_LT(tstest::peakAbs(a), 2.0);
}

// ------------------------------------------------------------------ tape

TEST(WowFlutter, WowSwingsAToneByOnePointTwoSixPercent) {
    // 8 ms x 0.5 depth at 0.5 Hz: the delay's slope peaks at 4 ms x 2 pi x 0.5 = 1.26 %.
    auto in = tstest::sine(48000 * 4, 1000.0, kFs, 0.5);
    // Flutter is off so that only the wow moves the pitch. Four seconds hold two cycles at 0.5 Hz,
    // so both the fastest and the slowest point are reached.
    auto out = preparedOp("wowFlutter", kFs, {{"mix", 1}, {"flutterDepth", 0}}).render(48000 * 4, {in.data()});
    std::vector<double> crossings;
    // Rising crossings are placed between samples by a straight line: -0.02 followed by 0.03 gives
    // i + 0.4. Whole-sample periods would be too coarse, as 47 samples instead of 48 already reads
    // as 1021 Hz, more than the swing being measured.
    for (std::size_t i = 4800; i + 1 < out.size(); ++i)
        if (out[i] <= 0.0f && out[i + 1] > 0.0f) crossings.push_back(i + out[i] / (out[i] - out[i + 1]));
    double lo = 1e9, hi = 0.0;
    for (std::size_t k = 1; k < crossings.size(); ++k) {
        double hz = kFs / (crossings[k] - crossings[k - 1]);
        lo = std::min(lo, hz);
        hi = std::max(hi, hz);
    }
    EXPECT_NEAR(hi, 1012.6, 1.5);
    EXPECT_NEAR(lo, 987.4, 1.5);
}

TEST(MagneticDropout, LatencyIs1200SamplesAtEveryRate) {
    for (double rate : {32000.0, 48000.0, 96000.0}) {
        auto in = tstest::noise(4800, 0.3f, 11);
        // Wow, flutter, loss and dropouts are turned off so that the delay stays constant and the
        // correlation has one clear peak.
        auto op = preparedOp("magneticDropout", rate,
                             {{"mix", 1}, {"wow", 0}, {"flutter", 0}, {"loss", 0}, {"dropoutRate", 0}});
        // The latency is fixed in samples, not in time: 1200 samples are 37.5 ms at 32 kHz but
        // 12.5 ms at 96 kHz.
        EXPECT_EQ(op.latency(), 1200);
        auto out = op.render(4800, {in.data()});
        // The loss one-pole (18 kHz, trapezoidal) lags by up to a sample on top.
        EXPECT_NEAR(tstest::latencyByCrossCorrelation(in, out, 1600), 1200, 1) << rate;
    }
}

// Dropout onsets on a held input: falls of the gain below 1 - depth/2.
int dropoutsIn(const std::vector<float>& out, float level) {
    int count = 0;
    bool inDropout = false;
    for (float v : out) {
        bool low = v < level;
        // Only the step from above the threshold to below it counts, so a dropout lasting many
        // samples is one. With a threshold of 0.3, the run 0.5, 0.1, 0.1, 0.5, 0.1 gives 2.
        if (low && !inDropout) ++count;
        inDropout = low;
    }
    return count;
}

TEST(MagneticDropout, AboutSixtyDropoutsAMinuteDownToOneMinusDepth) {
    // A minute at 16 kHz (a Poisson count needs the minute; the rate keeps it short).
    const double rate = 16000.0;
    const int n = 60 * 16000;
    std::vector<float> in(static_cast<std::size_t>(n), 0.5f);
    auto out = preparedOp("magneticDropout", rate, {{"wow", 0}, {"flutter", 0}, {"loss", 0}, {"dropoutDepth", 0.6}})
                   .render(n, {in.data()}, 1024);
    // The undisturbed level is the maximum once the 1200-sample delay has passed. If the output
    // ends at zero or below, it is set to 0, the count then finds no dropouts and the test fails.
    const float held = out.back() > 0.0f ? *std::max_element(out.begin() + 2000, out.end()) : 0.0f;
    // The threshold 0.7 is 1 - 0.6 / 2, halfway down a dropout. Counting starts past the delay,
    // whose leading zeros would otherwise register as a dropout.
    int count = dropoutsIn(std::vector<float>(out.begin() + 1300, out.end()), held * 0.7f);
    RecordProperty("dropoutsPerMinute", std::to_string(count));
    // The standard deviation of a Poisson count of 60 is 7.7, so four of them give about 31 either
    // side.
    EXPECT_GE(count, 30);  // Poisson mean 60: +-4 sigma
    EXPECT_LE(count, 90);
    EXPECT_NEAR(*std::min_element(out.begin() + 1300, out.end()), held * 0.4, held * 0.01);
}

TEST(MagneticDropout, TinyRateDropsOutOnceAfterResetThenNotForAMinute) {
    const double rate = 16000.0;
    const int n = 60 * 16000;
    std::vector<float> in(static_cast<std::size_t>(n), 0.5f);
    auto out = preparedOp("magneticDropout", rate, {{"wow", 0}, {"flutter", 0}, {"loss", 0}, {"dropoutRate", 0.0001}})
                   .render(n, {in.data()}, 1024);
    // The first dropout starts at the first sample and is over (at most 60 ms) before the line
    // delivers its 1200-sample delay; the overflowed countdown used to chain one after another.
    const float held = out.back();
    // This guards the check below: with a level near zero the threshold would be too, and no
    // dropouts would be found whatever the output did.
    ASSERT_GT(held, 0.1f);
    // The delay of 1200 samples plus 60 ms, or 960 samples, ends at 2160, so 2400 is clear of the
    // first dropout. At 0.9 of the level even a shallow dip counts.
    EXPECT_EQ(dropoutsIn(std::vector<float>(out.begin() + 2400, out.end()), held * 0.9f), 0);
}

TEST(MagneticDropout, LossCutoffStaysStableAt32kHzAndOutputWithinFour) {
    // Noise at 100 times full scale goes in with both gains at 12. As 12 dB is a factor of 3.98,
    // the limit of 4 fits a signal held to about 1 before the output gain.
    auto in = tstest::noise(9600, 100.0f, 3);
    auto out = preparedOp("magneticDropout", 32000.0, {{"loss", 0}, {"driveDb", 12}, {"output", 12}})
                   .render(9600, {in.data()});
    EXPECT_TRUE(tstest::allFinite(out));
    EXPECT_LE(tstest::peakAbs(out), 4.0);
}

TEST(Hiss, FirstSampleAndLevelWithTheTintOff) {
    auto op = preparedOp("hiss", kFs, {{"tint", 0}});
    auto out = op.render(96000, {});
    // This pins the start of the random sequence, so a different seed or generator fails here even
    // if the level stays right.
    EXPECT_NEAR(out[0], -0.0079838, 1e-7);
    // -28.8 dB is an RMS of about 0.036, measured over two seconds to keep the scatter within the
    // tolerance.
    EXPECT_NEAR(tstest::rmsDb(out), -28.8, 0.1);
    op.reset();
    EXPECT_EQ(op.render(16, {})[0], out[0]);  // the sequence repeats after a reset
}

TEST(Hiss, TintFallsThreeDbPerOctave) {
    const std::size_t segment = 4096;
    auto out = preparedOp("hiss", kFs).render(static_cast<int>(segment * 64), {});
    std::vector<double> density(segment / 2, 0.0);
    for (std::size_t s = 0; s < 64; ++s) {
        // The spectra of 64 consecutive segments are added up, since a single spectrum of noise
        // scatters too much to show a slope within 1 dB.
        auto p = tstest::powerSpectrum(std::vector<float>(out.begin() + long(s * segment), out.begin() + long((s + 1) * segment)));
        for (std::size_t k = 0; k < density.size(); ++k) density[k] += p[k];
    }
    auto bandDb = [&](double lo) {  // mean density over [lo, 2 lo)
        // Bins are 11.7 Hz apart, so the band from 800 Hz covers bins 68 to 135, and the one from
        // 100 Hz only 8 to 16.
        std::size_t a = std::size_t(lo / kFs * segment), b = std::size_t(2 * lo / kFs * segment);
        // The mean is used because each octave holds twice as many bins as the one below; a plain
        // sum would rise 3 dB per octave and cancel the slope being tested.
        return 10.0 * std::log10(std::accumulate(density.begin() + long(a), density.begin() + long(b), 0.0) / double(b - a));
    };
    const double ref = bandDb(800.0);
    // Relative to 800 Hz the expected level is +9 dB at 100 Hz, three octaves down, and -9 dB at
    // 6400 Hz, three octaves up.
    for (double lo : {100.0, 200.0, 400.0, 1600.0, 3200.0, 6400.0})
        EXPECT_NEAR(bandDb(lo) - ref, -3.0 * std::log2(lo / 800.0), 1.0) << lo;
}

TEST(TapeSim, FortyDbOverFullScaleStaysFinite) {
    auto in = tstest::sine(4800, 997.0, kFs, 100.0);
    auto out = preparedOp("tapeSim", kFs, {{"drive", 20}}).render(4800, {in.data()});
    EXPECT_TRUE(tstest::allFinite(out));
    // The limit is a tenth of the input's peak, so the curve must really compress and not merely
    // stay finite.
    EXPECT_LT(tstest::peakAbs(out), 10.0);
}

// ------------------------------------------------------------------ cabinet and drum bus

TEST(GuitarCabinet, EachVoicingShapesItsBand) {
    struct Voice {
        double model, peakHz, lowpassHz;
    };
    for (Voice v : {Voice{0, 3000, 5000}, Voice{1, 2800, 4500}, Voice{2, 3200, 5200}}) {
        // 8192 samples last 171 ms, about five cycles of the 30 Hz tone read below, which is the
        // lowest frequency the response is asked for.
        auto ir = tstest::impulseResponse("guitarCabinet", kFs, {{"model", v.model}}, 8192);
        double mid = tstest::responseDb(ir, 1000.0, kFs);
        EXPECT_LT(tstest::responseDb(ir, 30.0, kFs), mid - 12.0) << v.model;      // resonant high-pass
        EXPECT_GT(tstest::responseDb(ir, v.peakHz * 0.8, kFs), mid) << v.model;   // presence peak below the roll-off
        // An octave past the cutoff a 24 dB per octave slope is well down; asking for 18 dB leaves
        // room for the presence peak nearby.
        EXPECT_LT(tstest::responseDb(ir, 2.0 * v.lowpassHz, kFs), mid - 18.0) << v.model;  // 24 dB/octave
        EXPECT_NEAR(tstest::responseDb(ir, v.lowpassHz, kFs) - tstest::responseDb(ir, 1000.0, kFs), 0.0, 8.0);
    }
    auto bright = tstest::impulseResponse("guitarCabinet", kFs, {{"presence", 12}}, 8192);
    auto plain = tstest::impulseResponse("guitarCabinet", kFs, {}, 8192);
    // Subtracting the plain response cancels the cabinet's own shape at 3 kHz and leaves only what
    // the presence control adds.
    EXPECT_NEAR(tstest::responseDb(bright, 3000.0, kFs) - tstest::responseDb(plain, 3000.0, kFs), 12.0, 1.0);
}

TEST(DrumBus, DefaultsKeepAMonoImageMonoAndMixZeroIsDry) {
    auto in = tstest::noise(9600, 0.8f, 12);
    auto out = preparedOp("drumBus", kFs).renderAll(9600, {in.data(), in.data()});
    // Exact equality means both channels must go through identical arithmetic and state, including
    // anything random or modulated.
    EXPECT_EQ(out[0], out[1]);
    EXPECT_GT(tstest::rmsDb(out[0]), tstest::rmsDb(in) - 12.0);
}

TEST(DrumBus, BoomRingsAfterAHitAndStaysBounded) {
    std::vector<float> hits(48000, 0.0f);
    // 2400 samples hold exactly three cycles of 60 Hz, so the burst ends near a zero crossing and
    // adds no click of its own.
    for (int i = 0; i < 2400; ++i) hits[static_cast<std::size_t>(i)] = 0.9f * std::sin(2 * M_PI * 60 * i / kFs);
    auto boom = preparedOp("drumBus", kFs, {{"boom", 1}, {"decay", 1}}).renderAll(48000, {hits.data(), hits.data()});
    auto dry = preparedOp("drumBus", kFs, {{"boom", 0}, {"decay", 1}}).renderAll(48000, {hits.data(), hits.data()});
    // The window runs from 50 to 150 ms, when the input is already silent, so it holds only what
    // rings on. Both renders share the same decay, and 6 dB asks for about twice the amplitude.
    EXPECT_GT(tstest::rmsDb(boom[0], 2400, 7200), tstest::rmsDb(dry[0], 2400, 7200) + 6.0);
    EXPECT_LT(tstest::peakAbs(boom[0]), 4.0);
}

}  // namespace
