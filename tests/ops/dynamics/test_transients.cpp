// Transient shapers: unity paths, the bounded attack and sustain gains and the
// onset boost at three rates.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "dynamics_measure.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;
using namespace tstest::dyn;

// The tests recover a shaper's gain curve by dividing output by input sample by sample, then check
// its peak, its bounds and where it settles. Steps out of silence separate the fast envelope from
// the slow one and so provoke the attack or sustain gain; noise covers the unity and mix paths.
// Timing is read from the position of the largest gain, which works because the division drops the
// silence before the onset.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Silence, then a constant 0.5 from `onset` on.
Signal stepAt(int n, int onset, float level = 0.5f) {
    Signal s(static_cast<std::size_t>(n), 0.0f);
    std::fill(s.begin() + onset, s.end(), level);
    return s;
}

// out/in sample by sample where the input is not silent.
std::vector<double> gains(const Signal& in, const Signal& out) {
    std::vector<double> g;
    // Silent samples are left out to avoid dividing by zero, so indices in the result do not match
    // the input once there are gaps. For a step, element 0 is the onset.
    for (std::size_t i = 0; i < in.size(); ++i)
        if (in[i] != 0.0f) g.push_back(static_cast<double>(out[i]) / in[i]);
    return g;
}

TEST(Transient, NeutralAmountsPassUnchangedAndHalfMixGivesTheEqualPowerSum) {
    Signal in = noise(4800);
    EXPECT_EQ(preparedOp("transient").render(4800, {in.data()}), in);
    Signal half = preparedOp("transient", 48000, {{"mix", 0.5}}).render(4800, {in.data()});
    // With neutral amounts wet equals dry, and equal-power weights at the midpoint are 0.7071
    // each, so the sum is 1.414 times the input.
    for (std::size_t i = 0; i < in.size(); i += 97) EXPECT_NEAR(half[i], 1.41421356 * in[i], 1e-6);
}

TEST(Transient, AttackAmountPeaksEarlyThenSettlesBackToUnity) {
    const int n = 48000;
    Signal in = stepAt(n, 100);
    auto g = gains(in, preparedOp("transient", 48000, {{"attackAmount", 1}}).render(n, {in.data()}));
    const auto peak = std::max_element(g.begin(), g.end());
    EXPECT_GT(*peak, 1.5);
    // Counted from the onset, since the leading silence is not in g: 480 samples at 48 kHz.
    EXPECT_LT(peak - g.begin(), 48 * 10);  // within the first 10 ms
    EXPECT_NEAR(g.back(), 1.0, 1e-3);
}

TEST(Transient, GainStaysWithinZeroToEight) {
    Signal in = noise(48000, 1.0f);
    for (int i = 0; i < 48000; i += 4000)
        std::fill_n(in.begin() + i, 2000, 0.0f);  // bursts after silence: s near 0, so the relative rise is huge
    for (double attack : {-1.0, 1.0}) {
        for (double sustain : {-1.0, 1.0}) {
            auto g = gains(in, preparedOp("transient", 48000, {{"attackAmount", attack}, {"sustainAmount", sustain}})
                                   .render(48000, {in.data()}));
            // The small allowance covers the float rounding of the output, which the division by
            // the input carries into the gain.
            EXPECT_LE(*std::max_element(g.begin(), g.end()), 8.0 + 1e-5);
            EXPECT_GE(*std::min_element(g.begin(), g.end()), 0.0);
        }
    }
}

TEST(Transient, SustainAmountActsWhereTheFastEnvelopeLiesBelowTheSlowOne) {
    // Equal release poles keep f at or above s unless the "fast" attack is the slower one.
    const int n = 9600;
    Signal in = stepAt(n, 100);
    // With a 20 ms rise against 1 ms, the slow envelope reaches the step first and stays above the
    // fast one until both settle at 0.5, where the gain returns to one.
    auto g = gains(in, preparedOp("transient", 48000, {{"sustainAmount", 1}, {"fastMs", 20}, {"slowMs", 1}})
                           .render(n, {in.data()}));
    EXPECT_GT(*std::max_element(g.begin(), g.end()), 1.5);
    EXPECT_LE(*std::max_element(g.begin(), g.end()), 8.0);
    EXPECT_NEAR(g.back(), 1.0, 1e-3);
}

TEST(TransientWarp, DefaultsPassUnchangedAndBoostsReachTheirDecibels) {
    Signal in = noise(4800);
    Signal out = preparedOp("transientWarp").render(4800, {in.data()});
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-6);

    Signal click = stepAt(4800, 1000, 1.0f);
    auto g = gains(click, preparedOp("transientWarp", 48000, {{"attackBoost", 6}}).render(4800, {click.data()}));
    EXPECT_NEAR(*std::max_element(g.begin(), g.end()), fromDb(6), 1e-3);
}

TEST(TransientWarp, MixBlendsLinearlyAndNonFiniteOrOutOfRangeValuesAreCleaned) {
    Signal in = noise(4800);
    Signal half = preparedOp("transientWarp", 48000, {{"attackBoost", 6}, {"sustainBoost", 6}, {"mix", 0.5}})
                      .render(4800, {in.data()});
    // With both boosts at 6 dB the wet gain is 1.995 in attack and sustain alike, so half mix
    // gives 0.5 + 0.998 = 1.498 throughout.
    for (std::size_t i = 0; i < in.size(); i += 89) EXPECT_NEAR(half[i], in[i] * (0.5 + 0.5 * fromDb(6)), 1e-5);
    // The NaN must act as a fastMs of 5 and the output of 10 must be limited to 6; exact equality
    // shows that nothing else shifts.
    EXPECT_EQ(preparedOp("transientWarp", 48000, {{"fastMs", kNaN}, {"output", 10}}).render(4800, {in.data()}),
              preparedOp("transientWarp", 48000, {{"fastMs", 5}, {"output", 6}}).render(4800, {in.data()}));
}

class OnsetBoost : public testing::TestWithParam<double> {};

TEST_P(OnsetBoost, DifferentialEnvelopeRaisesAnOnsetByUpTo15DbAtTheSameTimeAtEveryRate) {
    const double rate = GetParam();
    const int n = static_cast<int>(rate), onset = static_cast<int>(rate * 0.1);
    Signal in = stepAt(n, onset);
    auto g = gains(in, preparedOp("differentialEnvelope", rate, {{"attack", 1}}).render(n, {in.data()}));
    const auto peak = std::max_element(g.begin(), g.end());
    EXPECT_GT(dbOf(*peak), 12.0);
    EXPECT_LE(dbOf(*peak), 15.0 + 1e-6);
    // Dividing by the rate turns the position into seconds, so one bound serves at each rate.
    EXPECT_LT((peak - g.begin()) / rate, 0.001);  // within the fast envelope's 1 ms rise
    EXPECT_NEAR(dbOf(g.back()), 0.0, 0.01);                  // the slow envelope has caught up
}

INSTANTIATE_TEST_SUITE_P(Rates, OnsetBoost, testing::Values(44100.0, 48000.0, 96000.0));

TEST(DifferentialEnvelope, TrimClampsAndGlidesOverAboutTenMilliseconds) {
    auto op = preparedOp("differentialEnvelope");
    op.setParam("trim", -30);
    Signal in = filled(4800, 0.5f);
    Signal out = op.render(4800, {in.data()});
    // Sample 479 ends the first 10 ms, one time constant of the glide. The gain has covered 63.2%
    // of the way from 1 to 0.0631, the clamped -24 dB, and stands at 0.408, or -7.8 dB.
    EXPECT_NEAR(dbOf(out[479] / 0.5), dbOf(1.0 + (fromDb(-24) - 1.0) * (1.0 - std::exp(-1.0))), 0.05);
    EXPECT_NEAR(dbOf(out.back() / 0.5), -24.0, 0.01);
    EXPECT_EQ(peakAbs(op.render(64, {nullptr})), 0.0);
}

}  // namespace
