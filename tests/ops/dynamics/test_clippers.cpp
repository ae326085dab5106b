// Soft limiter, master clipper and the half-band oversampling it runs on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <vector>

#include "dynamics_measure.h"
#include "ops/common/halfband_iir.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;
using namespace tstest::dyn;

// Both constants are passed as parameter values, not as audio, to check that a non-finite setting
// leaves the op playing as if it had not been sent.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ----------------------------------------------------------------- softLimit

double softLimitCurve(double x, double t) {
    // The clamp sits where the curve meets the threshold: at v = 3 it gives 36 * 3t / 108 = t
    // exactly. Without it the fraction would go on rising for louder input.
    const double v = std::clamp(x / t, -3.0, 3.0);
    // For small v this reduces to t * v = x, so quiet input passes at unity gain. With x = 0.5 and
    // t = 0.95, v is 0.5263 and the result 0.46243, the figure tested below.
    return (v * v + 27.0) * (t * v) / (9.0 * v * v + 27.0);
}

TEST(SoftLimit, GivesTheStatedSamplesAndReductions) {
    struct Case {
        float in;
        double out, gr;
    };
    // The third number is gain minus one: 0.46243 / 0.5 - 1 = -0.075 and 0.95 / 10 - 1 = -0.905.
    // Zero input must read as no reduction.
    for (const Case& c : {Case{0.0f, 0.0, 0.0}, Case{0.5f, 0.46243, -0.075}, Case{10.0f, 0.95, -0.905}}) {
        Signal in = filled(4, c.in);
        auto outs = preparedOp("softLimit").renderAll(4, {in.data()});
        EXPECT_NEAR(outs[0][0], c.out, 1e-5) << c.in;
        EXPECT_NEAR(outs[1][0], c.gr, 1e-3) << c.in;
    }
    Signal ten = filled(4, 10.0f);
    EXPECT_EQ(preparedOp("softLimit").render(4, {ten.data()})[0], 0.95f);  // exactly the threshold
}

TEST(SoftLimit, StaticCurveFromSteppedLevelsNeverPassesTheThreshold) {
    for (double threshold : {0.95, 0.5, 0.01}) {
        for (double levelDb : sweepLevelsDb()) {
            for (float sign : {1.0f, -1.0f}) {
                Signal in = filled(2, sign * static_cast<float>(fromDb(levelDb)));
                Signal out = preparedOp("softLimit", 48000, {{"threshold", threshold}}).render(2, {in.data()});
                // The reference takes the float sample actually fed in, so rounding in the dB
                // conversion does not count against the 1e-7 tolerance.
                ASSERT_NEAR(out[0], softLimitCurve(in[0], threshold), 1e-7);
                // No tolerance here: the output is float, so the bound is the threshold rounded to
                // float.
                ASSERT_LE(std::fabs(out[0]), static_cast<float>(threshold));
            }
        }
    }
}

TEST(SoftLimit, NeverExceedsTheThresholdOnLoudMaterial) {
    Signal bursts = noise(24000, 4.0f, 3);
    // At a quarter of the sample rate and a phase of 45 degrees, the samples all land at +-4 *
    // 0.707 = +-2.83, about three times the threshold.
    Signal quarter = sine(24000, 12000, 48000, 4.0, M_PI / 4);
    for (const Signal& in : {bursts, quarter}) {
        Signal out = preparedOp("softLimit").render(24000, {in.data()});
        EXPECT_LE(peakAbs(out), 0.95f);
    }
}

TEST(SoftLimit, ThresholdZeroActsAsTheMinimumAndNonFiniteValuesAreIgnored) {
    Signal in = noise(512);
    EXPECT_EQ(preparedOp("softLimit", 48000, {{"threshold", 0}}).render(512, {in.data()}),
              preparedOp("softLimit", 48000, {{"threshold", 0.01}}).render(512, {in.data()}));
    for (double bad : {kNaN, kInf, -kInf}) {
        // Threshold is given twice, so the bad value arrives after a good one. Matching the plain
        // 0.5 render shows it was dropped, rather than clamped or swapped for the default.
        Signal out = preparedOp("softLimit", 48000, {{"threshold", 0.5}, {"threshold", bad}}).render(512, {in.data()});
        EXPECT_EQ(out, preparedOp("softLimit", 48000, {{"threshold", 0.5}}).render(512, {in.data()})) << bad;
    }
}

// ------------------------------------------------------------ half-band design

// Magnitude of the polyphase half-band 0.5 (A0(z^2) + z^-1 A1(z^2)) at a fraction of its (2x) rate.
double halfbandMagnitude(const kelm::dsp::HalfbandDesign& d, double fraction) {
    // Here z1 stands for z^-1 at the doubled rate, so a fraction of 0.5 is that rate's Nyquist and
    // 0.25 the half-band cut-off.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * fraction);
    const std::complex<double> z2 = z1 * z1;
    std::complex<double> a0 = 1.0, a1 = 1.0;
    // Even-numbered coefficients build A0 and odd ones A1. Each factor is an all-pass section of
    // magnitude one, so only the phase between the two branches shapes the response.
    for (int i = 0; i < d.count; ++i) {
        const double c = d.coeffs[static_cast<std::size_t>(i)];
        ((i % 2) ? a1 : a0) *= (c + z2) / (1.0 + c * z2);
    }
    // At fraction 0 both branches and z1 are 1, giving 1. At 0.5 z1 is -1 while the branches are
    // still 1, so they cancel to 0.
    return std::abs(0.5 * (a0 + z1 * a1));
}

TEST(HalfbandDesign, Order25GivesTheTwelveListedCoefficients) {
    const auto d = kelm::dsp::designHalfband();
    EXPECT_EQ(d.order, 25);
    // This must stop the test on failure, since the loop below indexes twelve coefficients.
    ASSERT_EQ(d.count, 12);
    const double listed[] = {0.03668150216, 0.1365476246, 0.2746317594, 0.4231386174, 0.5610986979, 0.67754005,
                             0.7697418339,  0.8398896248, 0.892260818,  0.93154196,   0.9620945484, 0.9878163707};
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(d.coeffs[static_cast<std::size_t>(i)], listed[i], 1e-9) << i;
}

TEST(HalfbandDesign, RejectsAtLeast100DbAboveTheTransitionAndPassesFlat) {
    const auto d = kelm::dsp::designHalfband();
    // The gap from 0.24 to 0.26 around the cut-off is the transition band and is not checked. A
    // magnitude of zero becomes minus infinity dB and still passes.
    for (double f = 0.26; f <= 0.5; f += 0.002) ASSERT_LE(dbOf(halfbandMagnitude(d, f)), -100.0) << f;
    for (double f = 0.0; f <= 0.24; f += 0.002) ASSERT_NEAR(dbOf(halfbandMagnitude(d, f)), 0.0, 1e-6) << f;
    // Thirteen coefficients (the last one repeated) leave only about 14 dB just above the cut-off.
    EXPECT_GT(dbOf(halfbandMagnitude(kelm::dsp::designHalfband(13), 0.26)), -30.0);
}

TEST(HalfbandDesign, TheDownSamplerRunsTheDesignedResponse) {
    const auto d = kelm::dsp::designHalfband();
    for (double fraction : {0.1, 0.3, 0.4}) {
        kelm::dsp::HalfbandDown2 down;
        double sumSquares = 0.0;
        const int n = 8192;
        for (int i = 0; i < n; ++i) {
            // One call takes two consecutive samples at the doubled rate, 2i and 2i + 1, and
            // returns one at the base rate.
            const double pair[2] = {std::sin(2 * M_PI * fraction * 2 * i), std::sin(2 * M_PI * fraction * (2 * i + 1))};
            const double y = down.process(d, pair);
            // The first half is left out so that the filter's start-up transient does not enter
            // the level.
            if (i >= n / 2) sumSquares += y * y;
        }
        // Dividing by 0.5, the mean square of a unit sine, makes 0 dB mean unchanged level. The
        // tiny addend keeps the logarithm finite if the output is exactly zero.
        const double rmsDbOut = 10.0 * std::log10(sumSquares / (n / 2) / 0.5 + 1e-300);
        // Fraction 0.1 lies in the pass band. Left unfiltered, 0.3 and 0.4 would fold to 0.4 and
        // 0.2 of the output rate at full level, so the -100 dB bound measures the rejection.
        if (fraction < 0.25)
            EXPECT_NEAR(rmsDbOut, 0.0, 1e-3);
        else
            EXPECT_LT(rmsDbOut, -100.0) << fraction;
    }
}

// ---------------------------------------------------------------- masterClip

double clipCurve(int mode, double v, double limit, double softness = 0.375, double shape = 4.0) {
    const double a = std::fabs(v), sign = v >= 0 ? 1.0 : -1.0;
    if (mode == 0) return sign * std::min(limit, a);
    if (mode == 1) {
        // With the default softness of 0.375 the knee is at 0.98 - 0.18 = 0.80 of the limit. Below
        // it the signal is untouched.
        const double knee = (0.98 - 0.48 * softness) * limit;
        if (a <= knee) return v;
        if (a >= limit) return sign * limit;
        const double t = (a - knee) / (limit - knee);
        // The cubic runs from 0 to 1 with slope 1 at t = 0 and slope 0 at t = 1, so it joins the
        // straight part and the flat ceiling without a corner.
        return sign * ((t + t * t - t * t * t) * (limit - knee) + knee);
    }
    const double r = a / limit;
    // This curve nears the limit without a knee: at a = limit and shape 4 it gives 2^(-1/4), about
    // 0.841 of the limit.
    return sign * limit * r / std::pow(1.0 + std::pow(r, shape), 1.0 / shape);
}

TEST(MasterClip, HardClipAtOneTimesWithANegativeCeilingScaledByTheAsymmetry) {
    Signal in = filled(4, 1.0f);
    auto outs = preparedOp("masterClip", 48000, {{"oversampling", 1}, {"mode", 0}, {"ceilingDb", -6}}).renderAll(4, {in.data()});
    EXPECT_NEAR(outs[0][0], 0.501187, 1e-5);
    EXPECT_NEAR(outs[1][0], 0.501187 - 1, 1e-5);
    Signal negative = filled(4, -1.0f);
    // Asymmetry scales the ceiling for negative samples only: 0.9 * 0.501187 = 0.451068.
    auto asym = preparedOp("masterClip", 48000, {{"oversampling", 1}, {"mode", 0}, {"ceilingDb", -6}, {"asymmetry", 0.9}})
                    .renderAll(4, {negative.data()});
    EXPECT_NEAR(asym[0][0], -0.451068, 1e-5);  // the DC blocker's first sample passes y0
    EXPECT_GT(asym[0][3], asym[0][0]);          // then the blocker pulls the offset back
}

TEST(MasterClip, ThreeCurvesFromSteppedLevelsAtOneTimes) {
    for (int mode : {0, 1, 2}) {
        for (double levelDb : sweepLevelsDb()) {
            for (float sign : {1.0f, -1.0f}) {
                Signal in = filled(2, sign * static_cast<float>(fromDb(levelDb)));
                // Softness and shape are not set, so the op's defaults must agree with the default
                // arguments of clipCurve.
                Signal out = preparedOp("masterClip", 48000, {{"oversampling", 1}, {"mode", mode}, {"ceilingDb", -3}})
                                 .render(2, {in.data()});
                ASSERT_NEAR(out[0], clipCurve(mode, in[0], fromDb(-3)), 1e-6) << mode << " " << levelDb;
            }
        }
    }
}

// The strict bound is asked at one times only, because filtering back down after the clip can
// overshoot the ceiling.
TEST(MasterClip, OneTimesNeverExceedsTheCeiling) {
    Signal bursts = noise(24000, 4.0f, 3);
    for (int mode : {0, 1, 2}) {
        Signal out = preparedOp("masterClip", 48000, {{"oversampling", 1}, {"mode", mode}, {"ceilingDb", -1}})
                         .render(24000, {bursts.data()});
        EXPECT_LE(peakAbs(out), static_cast<float>(fromDb(-1))) << mode;
    }
}

struct OversamplingCase {
    int factor;
    int latency;
};

class MasterClipOversampling : public testing::TestWithParam<OversamplingCase> {};

TEST_P(MasterClipOversampling, DelayByCorrelationIsWithinOneSampleAboveTheReportedLatency) {
    const auto c = GetParam();
    auto op = preparedOp("masterClip", 48000, {{"oversampling", c.factor}});
    EXPECT_EQ(op.latency(), c.latency);
    Signal in = noiseBurst(4096, 2048, 0.3f);  // below the soft knee: the clipper is linear here
    const int lag = latencyByCrossCorrelation(in, op.render(4096, {in.data()}), 32);
    // The lag is a whole number of samples, while a recursive half-band filter delays by a
    // fraction that varies with frequency, hence the one-sample allowance.
    EXPECT_GE(lag, c.latency);
    EXPECT_LE(lag, c.latency + 1);
}

TEST_P(MasterClipOversampling, ClipsTheOversampledSamplesAndReportsItsTruePeak) {
    const auto c = GetParam();
    // Base-rate samples sit at +-1.414 while the wave between them peaks at 2.0. Against the 0.891
    // ceiling that makes the reduction about -0.37 at one times and towards -0.55 once
    // oversampling finds the crests, so -0.3 suits all factors.
    Signal in = sine(9600, 12000, 48000, 2.0, M_PI / 4);
    auto outs = preparedOp("masterClip", 48000, {{"oversampling", c.factor}, {"mode", 0}, {"ceilingDb", -1}})
                    .renderAll(9600, {in.data()});
    // "gr" is the clipped share of the loudest oversampled sample: ceiling over it, minus one.
    EXPECT_LT(*std::min_element(outs[1].begin() + 100, outs[1].end()), -0.3f);
    EXPECT_GE(*std::min_element(outs[1].begin(), outs[1].end()), -1.0f);
    // True peak of the output by 4x band-limited (windowed-sinc) interpolation, for the record.
    const Signal& out = outs[0];
    double truePeak = 0.0;
    // The margin of 200 skips the start-up and keeps the 32-sample reach of the kernel inside the
    // buffer at both ends.
    for (std::size_t i = 200; i + 200 < out.size(); ++i) {
        for (int phase = 0; phase < 4; ++phase) {
            double acc = 0.0;
            for (int k = -32; k <= 32; ++k) {
                const double t = k - phase / 4.0;
                const double sinc = t == 0.0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
                // The window falls to zero at |t| = 33, just past the largest distance used,
                // 32.75.
                const double window = 0.5 + 0.5 * std::cos(M_PI * t / 33.0);
                // A negative k wraps in the cast and wraps back in the unsigned sum, so the index
                // comes out as i - |k|.
                acc += out[i + static_cast<std::size_t>(k + 0)] * sinc * window;
            }
            truePeak = std::max(truePeak, std::fabs(acc));
        }
    }
    std::printf("masterClip %dx hard clip at -1 dBFS, fs/4 sine at +6 dBFS: sample peak %.2f dBFS, true peak %.2f dBFS\n",
                c.factor, dbOf(peakAbs(out, 200)), dbOf(truePeak));
    EXPECT_TRUE(allFinite(out));
}

INSTANTIATE_TEST_SUITE_P(Factors, MasterClipOversampling,
                         testing::Values(OversamplingCase{1, 0}, OversamplingCase{2, 3}, OversamplingCase{4, 5},
                                         OversamplingCase{8, 6}));

// Power of everything but the 9 kHz fundamental, relative to it, over a whole number of cycles.
double aliasDb(int factor, int mode) {
    const int n = 48000 + 9600;
    // Symmetric clipping adds odd harmonics only, and the lowest, 27 kHz, is already above the 24
    // kHz Nyquist. It folds to 21 kHz, so what remains beside the fundamental is aliasing.
    Signal in = sine(n, 9000, 48000, 1.0);
    Signal out = preparedOp("masterClip", 48000, {{"oversampling", factor}, {"mode", mode}, {"ceilingDb", -3}})
                     .render(n, {in.data()});
    // Skipping 9600 samples lets the filters settle and leaves exactly one second, which holds
    // 9000 whole cycles.
    const std::size_t from = 9600, to = static_cast<std::size_t>(n);
    const double amplitude = 2.0 * magnitudeAt(out, 9000, 48000, from, to) / static_cast<double>(to - from);
    const double total = energy(out, from, to) / static_cast<double>(to - from);
    // The mean square of a sine is half its squared amplitude, which puts it on the same scale as
    // total.
    const double fundamental = amplitude * amplitude / 2.0;
    return 10.0 * std::log10((total - fundamental) / fundamental);
}

TEST(MasterClip, EightTimesAliasesClearlyLessThanFourTimes) {
    for (int mode : {0, 1}) {
        const double four = aliasDb(4, mode), eight = aliasDb(8, mode);
        std::printf("masterClip 9 kHz at -3 dB ceiling, mode %d: aliases %.1f dB at 4x, %.1f dB at 8x\n", mode, four, eight);
        EXPECT_LT(eight, four - 8.0) << mode;
        EXPECT_LT(eight, -55.0) << mode;
    }
}

TEST(MasterClip, ScreensModeAndFactorAndKeepsTheFiltersWhenTheFactorIsUnchanged) {
    // A factor of 3 is not accepted. The latency of 6 is the one the suite above expects at eight
    // times.
    EXPECT_EQ(preparedOp("masterClip", 48000, {{"oversampling", 3}}).latency(), 6);
    Signal in = noise(1024, 2.0f);
    const Signal soft = preparedOp("masterClip").render(1024, {in.data()});
    EXPECT_EQ(preparedOp("masterClip", 48000, {{"mode", 1.5}}).render(1024, {in.data()}), soft);
    EXPECT_EQ(preparedOp("masterClip", 48000, {{"mode", kNaN}}).render(1024, {in.data()}), soft);

    auto op = preparedOp("masterClip");
    Signal first = op.render(512, {in.data()});
    // Sending the factor already in use must not clear the filters. If it did, the second half
    // would start from rest and the joined halves would differ from the single render.
    op.setParam("oversampling", 8);
    Signal second = op.render(512, {in.data() + 512});
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, soft);
}

TEST(MasterClip, SilenceGivesSilenceAndNoReduction) {
    Signal silence = filled(1024, 0.0f);
    // Asymmetry is set so that the unequal ceilings are also shown to add no offset to silence.
    // The reduction must read 0 even though there is no peak to divide by.
    auto outs = preparedOp("masterClip", 48000, {{"asymmetry", 0.9}}).renderAll(1024, {silence.data()});
    EXPECT_EQ(peakAbs(outs[0]), 0.0);
    EXPECT_EQ(peakAbs(outs[1]), 0.0);
}

}  // namespace
