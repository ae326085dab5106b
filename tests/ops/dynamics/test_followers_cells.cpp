// Detectors, envelope followers and the voltage-controlled gain cells.

#include <gtest/gtest.h>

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

// Each test feeds an op a constant, a sine, noise or a null pointer and compares single output
// samples, an average or a whole buffer with a closed-form value or with a second op's output.
// preparedOp takes a key, a sample rate and a parameter list, and render takes a length and the
// input pointers, audio before control for the gain cells. Ops carry state from sample to sample,
// so comparisons use separately prepared ops and read late samples once the state has settled.
// Suites named Rates repeat a timing check at three sample rates.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------------ detector

TEST(Detector, RectifiesOrSquares) {
    Signal in = filled(4, -0.5f);
    EXPECT_FLOAT_EQ(preparedOp("detector").render(4, {in.data()})[3], 0.5f);
    EXPECT_FLOAT_EQ(preparedOp("detector", 48000, {{"mode", 1}}).render(4, {in.data()})[3], 0.25f);
    EXPECT_EQ(preparedOp("detector", 48000, {{"mode", 1}}).render(4, {nullptr})[3], 0.0f);
}

// ---------------------------------------------------------- envelopeFollower

TEST(EnvelopeFollower, PeakStepReaches99PercentAtTheAttackTime) {
    // The follower closes the gap to 1 by a constant factor per sample, so after n of the 240
    // attack samples it stands at 1 - 0.01^(n/240). Index 239 is the 240th sample and gives 0.99;
    // one sample earlier it is about 0.9898.
    Signal step = filled(480, 1.0f);
    Signal out = preparedOp("envelopeFollower").render(480, {step.data()});
    EXPECT_NEAR(out[239], 0.99, 1e-6);  // 5 ms at 48 kHz: sample 240
    EXPECT_LT(out[238], 0.99);
}

class FollowerTimes : public testing::TestWithParam<double> {};

TEST_P(FollowerTimes, AttackAndReleaseCover99PercentInTheSameSecondsAtEveryRate) {
    const double rate = GetParam();
    auto op = preparedOp("envelopeFollower", rate, {{"attack", 10}, {"release", 100}});
    const int attack = static_cast<int>(std::lround(rate * 0.01));
    const int release = static_cast<int>(std::lround(rate * 0.1));
    Signal in = filled(4 * release, 1.0f);
    // The input is 1 for two release times and 0 for two more. At 48 kHz that is 9600 samples,
    // twenty attack times, so the release starts from practically 1 and must be down to 0.01 at
    // index 14399.
    for (int i = 2 * release; i < 4 * release; ++i) in[static_cast<std::size_t>(i)] = 0.0f;
    Signal out = op.render(4 * release, {in.data()});
    EXPECT_NEAR(out[static_cast<std::size_t>(attack - 1)], 0.99, 1e-5);
    EXPECT_NEAR(out[static_cast<std::size_t>(2 * release + release - 1)], 0.01, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Rates, FollowerTimes, testing::Values(44100.0, 48000.0, 96000.0));

TEST(EnvelopeFollower, RmsModeSettlesAtTheSineRms) {
    const int n = 48000;
    Signal in = sine(n, 1000, 48000);
    Signal out = preparedOp("envelopeFollower", 48000, {{"mode", 1}}).render(n, {in.data()});
    double mean = 0.0;
    // The last 4800 samples hold 100 whole cycles of 48 samples, so averaging them removes the
    // ripple that the smoothed square leaves on each single sample.
    for (int i = n - 4800; i < n; ++i) mean += out[static_cast<std::size_t>(i)];
    EXPECT_NEAR(mean / 4800, 0.70711, 0.005);
}

// Mode 0.9 would select RMS if it were rounded. The second check shows that the two modes differ
// on this input, so the equality means something.
TEST(EnvelopeFollower, ModeTruncatesSoPointNineStaysPeak) {
    Signal in = sine(4800, 1000, 48000);
    Signal peak = preparedOp("envelopeFollower").render(4800, {in.data()});
    EXPECT_EQ(preparedOp("envelopeFollower", 48000, {{"mode", 0.9}}).render(4800, {in.data()}), peak);
    EXPECT_NE(preparedOp("envelopeFollower", 48000, {{"mode", 1}}).render(4800, {in.data()}), peak);
}

// Values outside the range must act like the limits themselves: attack 0 as 0.1 ms and release
// 10000 as 5000 ms. Noise rises and falls throughout, so both times shape the compared samples.
TEST(EnvelopeFollower, TimesClampAndRateZeroRunsAt48k) {
    Signal in = noise(2000);
    auto clamped = preparedOp("envelopeFollower", 48000, {{"attack", 0}, {"release", 10000}});
    auto limits = preparedOp("envelopeFollower", 48000, {{"attack", 0.1}, {"release", 5000}});
    EXPECT_EQ(clamped.render(2000, {in.data()}), limits.render(2000, {in.data()}));
    EXPECT_EQ(preparedOp("envelopeFollower", 0.0).render(2000, {in.data()}),
              preparedOp("envelopeFollower", 48000).render(2000, {in.data()}));
}

// ------------------------------------------------------------ gain cells

struct CellCase {
    const char* key;
    ParamList params;
    float control;
    float input;
    double expected;
};

class GainCell : public testing::TestWithParam<CellCase> {};

TEST_P(GainCell, GivesTheModelledSample) {
    const auto& c = GetParam();
    Signal audio = filled(8, c.input), cv = filled(8, c.control);
    Signal out = preparedOp(c.key, 48000, c.params).render(8, {audio.data(), cv.data()});
    EXPECT_NEAR(out[7], c.expected, 1e-6);
}

// The first three rows sit at half gain plus a distortion term: 0.5 in gives 0.25 + 0.003125 for
// the diode bridge. The blackmerVCA control is in dB, so -6.0206 halves the sample. Its bias of
// 0.5 moves +1 to 1.5 and -1 to -0.5, the same shift for both signs. A NaN control there counts as
// 0 dB, leaving the 6 dB trim.
INSTANTIATE_TEST_SUITE_P(
    Table, GainCell,
    testing::Values(CellCase{"diodeBridgeGR", {}, 8.0f, 0.5f, 0.253125},
                    CellCase{"fetVVR", {}, 5.0f, 0.5f, 0.2640625},
                    CellCase{"varMuTube", {}, 10.0f, 0.01f, 0.005 + 0.1 * 0.5 * 0.005},
                    CellCase{"blackmerVCA", {}, -6.0206f, 1.0f, 0.5},
                    CellCase{"blackmerVCA", {{"bias", 0.5}}, 0.0f, 1.0f, 1.5},
                    CellCase{"blackmerVCA", {{"bias", 0.5}}, 0.0f, -1.0f, -0.5},
                    CellCase{"blackmerVCA", {{"trim", 6}}, std::numeric_limits<float>::quiet_NaN(), 0.5f,
                             0.5 * std::pow(10.0, 6.0 / 20.0)},
                    // Negative and NaN controls leave the cell at unity; only the trim applies.
                    CellCase{"diodeBridgeGR", {{"trim", -6}}, -3.0f, 0.5f, 0.5 * std::pow(10.0, -6.0 / 20.0)},
                    CellCase{"fetVVR", {}, std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5},
                    CellCase{"varMuTube", {}, -std::numeric_limits<float>::infinity(), 0.5f, 0.5}));

TEST(GainCells, HalveTheGainWhereTheControlEqualsTheScaleAndFollowTheLaw) {
    struct Cell {
        const char* key;
        // Parameters that switch the distortion off, so that the output is the input times the
        // gain alone.
        ParamList clean;
    };
    for (const Cell& cell : {Cell{"diodeBridgeGR", {{"distortion", 0}, {"asymmetry", 0}}},
                             Cell{"fetVVR", {{"distortion2H", 0}, {"distortion3H", 0}}},
                             Cell{"varMuTube", {{"distortion", 0}}}}) {
        for (double scale : {2.0, 8.0, 20.0}) {
            for (double exponent : {1.0, 2.0, 3.0}) {
                SCOPED_TRACE(testing::Message() << cell.key << " scale " << scale << " exponent " << exponent);
                ParamList params = cell.clean;
                params.push_back({"cutoffScale", scale});
                params.push_back({"curveExponent", exponent});
                // Where control equals scale the exponent drops out and 0.5 always becomes 0.25.
                // The points on either side pin the exponent: with scale 8 and exponent 2, a
                // control of 4 gives 0.5 / 1.25 = 0.4 and 16 gives 0.5 / 5 = 0.1.
                for (double control : {0.5 * scale, scale, 2.0 * scale}) {
                    Signal audio = filled(4, 0.5f), cv = filled(4, static_cast<float>(control));
                    Signal out = preparedOp(cell.key, 48000, params).render(4, {audio.data(), cv.data()});
                    EXPECT_NEAR(out[3], 0.5 / (1.0 + std::pow(control / scale, exponent)), 1e-6);
                }
            }
        }
    }
}

// The control is connected and non-zero, so silence here comes from the missing audio alone.
TEST(GainCells, NullAudioWritesZeros) {
    for (const char* key : {"blackmerVCA", "diodeBridgeGR", "fetVVR", "varMuTube"}) {
        Signal cv = filled(8, 1.0f);
        Signal out = preparedOp(key).render(8, {nullptr, cv.data()});
        EXPECT_EQ(peakAbs(out), 0.0) << key;
    }
}

// ---------------------------------------------------------------- optoCell

TEST(OptoCell, SettlesAtHalfGainForAUnitControl) {
    // The slow release is cut to 0.5 s so that the 2 s render spans four of them and the cell can
    // settle.
    auto op = preparedOp("optoCell", 48000, {{"releaseSecSlow", 0.5}});
    Signal cv = filled(96000, 1.0f);
    Signal gain = op.render(96000, {cv.data()});
    EXPECT_NEAR(gain.back(), 0.5, 1e-4);
}

class OptoTimes : public testing::TestWithParam<double> {};

TEST_P(OptoTimes, RecoversFastAfterABurstAndSlowlyAfterALongPassage) {
    const double rate = GetParam();
    const int burst = static_cast<int>(rate * 0.05), longPassage = static_cast<int>(rate * 8.0);
    const int after = static_cast<int>(rate * 0.5);
    // Holds a unit control for `loud` samples, then zero for half a second, and returns the final
    // gain. Each call prepares its own op, so charge from the burst can't leak into the long
    // passage.
    auto recoveryAfter = [&](int loud) {
        auto op = preparedOp("optoCell", rate);
        Signal cv = filled(loud + after, 1.0f);
        for (int i = loud; i < loud + after; ++i) cv[static_cast<std::size_t>(i)] = 0.0f;
        return op.render(loud + after, {cv.data()}).back();
    };
    EXPECT_GT(recoveryAfter(burst), 0.97f);       // the fast state has released; the memory barely charged
    EXPECT_LT(recoveryAfter(longPassage), 0.7f);  // the slow memory holds the reduction
}

INSTANTIATE_TEST_SUITE_P(Rates, OptoTimes, testing::Values(44100.0, 48000.0, 96000.0));

TEST(OptoCell, AttackReachesOneMinusOneOverEAtTheAttackTimeAndRateZeroRunsAt48k) {
    // With a 15 s memory the slow state stays far below the fast one during the attack.
    auto op = preparedOp("optoCell", 48000, {{"releaseSecSlow", 15}, {"responsivity", 1}});
    Signal cv = filled(480, 1.0f);
    Signal gain = op.render(480, {cv.data()});
    // After one attack time, 480 samples or 10 ms, the state is 1 - 1/e = 0.632. The gain is 1 /
    // (1 + 0.632 squared), about 0.7145. A NaN rate must then give the same samples as the default
    // rate.
    const double a = 1.0 - std::exp(-1.0);
    EXPECT_NEAR(gain[479], 1.0 / (1.0 + a * a), 1e-3);
    EXPECT_EQ(preparedOp("optoCell", kNaN).render(480, {cv.data()}), preparedOp("optoCell").render(480, {cv.data()}));
}

}  // namespace
