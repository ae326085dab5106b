/*
 * Tests three stereo ops, "haas", "dimensionWidth" and "crossfeed", with clicks, constant levels,
 * sines and noise. The local renderStereo takes the render length from the left signal and returns
 * both outputs as a Stereo pair. The "haas" table runs as a parameterised suite, one op per
 * HaasCase, while the other tests loop over small local tables. Range limits are proved by
 * comparing an excessive setting with the limit itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Stereo {
    Signal left, right;
};

// Both signals are passed on as bare pointers and only l gives the length, so r must be at least
// as long as l.
Stereo renderStereo(OpDriver& op, const Signal& l, const Signal& r) {
    auto outs = op.renderAll(static_cast<int>(l.size()), {l.data(), r.data()});
    return {outs[0], outs[1]};
}

// ------------------------------------------------------------------ haas

struct HaasCase {
    ParamList params;
    // Whole samples, rounded up: 18 ms at 48 kHz comes to slightly more than 864, so the op
    // reports 865, whereas a delay of exactly 2400 reports 2400.
    int latency;
    int delayedAt;        // where the click reaches the delayed side
    double delayedLevel;  // its level there
    // True when side is 0.5 or more; the table tries 0.49 and 0.5 to pin down the switching point.
    bool leftDelayed;
};

class Haas : public testing::TestWithParam<HaasCase> {};

TEST_P(Haas, OneSideCarriesTheFoldedClickLaterAtItsLevel) {
    const HaasCase c = GetParam();
    OpDriver op = preparedOp("haas", 48000, c.params);
    EXPECT_EQ(op.latency(), c.latency);
    Signal click = impulse(3000);  // on both sides: the fold is the same click
    Stereo out = renderStereo(op, click, click);
    const Signal& direct = c.leftDelayed ? out.right : out.left;
    const Signal& delayed = c.leftDelayed ? out.left : out.right;
    // The whole list is compared, so the direct side must hold the click at sample 0 and no trace
    // of the later copy.
    EXPECT_EQ(samplesAbove(direct, 1e-6f), std::vector<int>{0});
    EXPECT_EQ(samplesAbove(delayed, 1e-3f).front(), c.delayedAt);
    // The level is linear: -24 dB gives 10^(-24/20) = 0.0631. The tolerance leaves room for the
    // small share that a fractional delay such as 864.00006 hands to the next sample.
    EXPECT_NEAR(delayed[c.delayedAt], c.delayedLevel, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Haas,
    testing::Values(HaasCase{{}, 865, 864, 1.0, false},                         // 18 ms: 864.00006 samples
                    HaasCase{{{"delayMs", 80}}, 2400, 2400, 1.0, false},       // held at 50 ms
                    HaasCase{{{"levelDb", -24}}, 865, 864, 0.0631, false},      // the copy at -24 dB
                    HaasCase{{{"levelDb", kNaN}}, 865, 864, 1.0, false},        // NaN ignored
                    HaasCase{{{"side", 0.5}}, 865, 864, 1.0, true},             // the left side delayed
                    HaasCase{{{"side", 0.49}}, 865, 864, 1.0, false}));

TEST(HaasEdges, DelayZeroAndMixZeroGiveBothSidesTheFoldedInputAtOnce) {
    Signal l = noise(2000, 1.0f, 1), r = noise(2000, 1.0f, 2);
    struct Case {
        ParamList params;
        int latency;
    };
    // With mix at 0 the sound is undelayed, yet the reported latency stays 865: it follows delayMs
    // and not mix.
    for (const Case& c : {Case{{{"delayMs", 0}}, 0}, Case{{{"mix", 0}}, 865}}) {
        OpDriver op = preparedOp("haas", 48000, c.params);
        EXPECT_EQ(op.latency(), c.latency);
        Stereo out = renderStereo(op, l, r);
        for (std::size_t i = 0; i < l.size(); ++i) {
            // Two different noises go in, so a side that passed its own input, or a sum without
            // the half, would fail.
            ASSERT_FLOAT_EQ(out.left[i], (l[i] + r[i]) * 0.5f);
            ASSERT_NEAR(out.right[i], out.left[i], 1e-6);
        }
    }
}

// ------------------------------------------------------------------ dimensionWidth

TEST(DimensionWidth, WidthZeroReturnsTheInput) {
    Signal l = noise(3000, 1.0f, 3), r = noise(3000, 1.0f, 4);
    OpDriver op = preparedOp("dimensionWidth", 48000, {{"width", 0}});
    Stereo out = renderStereo(op, l, r);
    for (std::size_t i = 0; i < l.size(); ++i) {
        ASSERT_NEAR(out.left[i], l[i], 1e-6);
        ASSERT_NEAR(out.right[i], r[i], 1e-6);
    }
}

TEST(DimensionWidth, AMonoClickReturnsOnTheSideAfterElevenMilliseconds) {
    // Depth 0 holds both taps at 11 ms (528 samples at 48 kHz); width 1 adds
    // 0.7 of their mean to the side, so L - R = 1.4 there.
    for (double rate : {48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        // 528 samples at 48 kHz and 1056 at 96 kHz, so the tap time has to be kept in seconds, not
        // in samples.
        const int at = static_cast<int>(std::lround(0.011 * rate));
        OpDriver op = preparedOp("dimensionWidth", rate, {{"width", 1}, {"depth", 0}});
        Signal click = impulse(at + 100);
        Stereo out = renderStereo(op, click, click);
        Signal difference(out.left.size());
        // Whatever is equal on both sides cancels in the difference, including the dry mono click,
        // leaving twice the side signal.
        for (std::size_t i = 0; i < difference.size(); ++i) difference[i] = out.left[i] - out.right[i];
        EXPECT_EQ(samplesAbove(difference, 1e-3f), std::vector<int>{at});
        EXPECT_NEAR(difference[static_cast<std::size_t>(at)], 1.4, 1e-3);
    }
}

TEST(DimensionWidth, RateIsHeldAtEightHertz) {
    Signal l = noise(6000, 1.0f, 5), r = noise(6000, 1.0f, 6);
    // Depth is at 1 so that the modulation is at work; at depth 0 the taps stand still and the
    // rate could not be heard.
    OpDriver fast = preparedOp("dimensionWidth", 48000, {{"rate", 20}, {"depth", 1}});
    OpDriver held = preparedOp("dimensionWidth", 48000, {{"rate", 8}, {"depth", 1}});
    EXPECT_EQ(renderStereo(fast, l, r).left, renderStereo(held, l, r).left);
}

// ------------------------------------------------------------------ crossfeed

TEST(Crossfeed, ALeftSignalReachesTheRightLowPassedAndAMonoOneStaysLevel) {
    // At 700 Hz and 4.5 dB: gL = 0.4597, gH = 0.2282, output gain 0.8120.
    const double gain = 0.8120;
    // One second of a constant level lets the low-pass settle, so the last sample gives the gain
    // at zero frequency.
    Signal dc = filled(48000, 1.0f), silence = filled(48000, 0.0f);
    OpDriver leftOnly = preparedOp("crossfeed");
    Stereo out = renderStereo(leftOnly, dc, silence);
    EXPECT_NEAR(out.right.back(), 0.4597 * gain, 1e-3);  // -6.75 dB before the output gain
    // The left side loses gH of its own low end: (1 - 0.2282) * 0.8120 = 0.6267. With the 0.3733
    // that crosses over this makes 1.0, which is the mono level checked below.
    EXPECT_NEAR(out.left.back(), (1.0 - 0.2282) * gain, 1e-3);
    EXPECT_NEAR(toDb(out.right.back() / gain), -6.75, 0.01);
    OpDriver mono = preparedOp("crossfeed");
    Stereo both = renderStereo(mono, dc, dc);
    EXPECT_NEAR(both.left.back(), 1.0, 1e-4);
    // Far above the cut-off little crosses over.
    OpDriver high = preparedOp("crossfeed");
    Stereo bright = renderStereo(high, sine(48000, 8000, 48000), silence);
    EXPECT_LT(rmsDb(bright.right, 4800) - rmsDb(bright.left, 4800), -20.0);
}

TEST(Crossfeed, ParametersAreHeldInRangeAndNaNIsIgnored) {
    struct Case {
        ParamList asked, held;
    };
    Signal l = noise(4000, 1.0f, 7), r = noise(4000, 1.0f, 8);
    // The entries run as limits first (100 becomes 300, 20 becomes 15), then NaN. A NaN after fcut
    // 1000 must leave 1000 in place and not restore the default; a lone NaN feed must equal an op
    // with no settings.
    for (const Case& c : {Case{{{"fcut", 100}}, {{"fcut", 300}}}, Case{{{"feed", 20}}, {{"feed", 15}}},
                          Case{{{"fcut", 1000}, {"fcut", kNaN}}, {{"fcut", 1000}}},
                          Case{{{"feed", kNaN}}, {}}}) {
        OpDriver asked = preparedOp("crossfeed", 48000, c.asked);
        OpDriver held = preparedOp("crossfeed", 48000, c.held);
        EXPECT_EQ(renderStereo(asked, l, r).right, renderStereo(held, l, r).right);
    }
}

}  // namespace
