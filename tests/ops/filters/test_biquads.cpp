// "filter", "shelf" and "sidechainHPF": responses against the analog
// prototypes at the warped frequency, parameter rules, settings in either
// order and edge cases.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ops/common/filter_design.h"
#include "ops/filters/filter_test_util.h"
#include "support/param_orders.h"

namespace {

using namespace tstest;

// Most tests take an op's impulse response and compare it either with an analog prototype
// evaluated at the warped frequency or, bit for bit, with the response of an equivalent setting.
// The first kind proves the design formulas, the second the clamping, rounding and rejection of
// parameters. The rest stream noise through an op while parameters or inputs change, then compare
// it with a reference op or a hand-written model, which shows what happens to the filter state.
// Such comparisons need both sides to receive the same samples in the same order.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The response is computed from these samples alone, so the filters measured with this length must
// have died away by its end, or the cut tail would show up as an error.
constexpr int kIrLength = 16384;

// Cookbook prototypes normalised to the design frequency.
AnalogPrototype filterPrototype(int mode, double q, double gainDb) {
    // The exponent is over 40 because the peak gain is a squared: the s terms in the peaking case
    // divide to (a/q) / (1/(a q)) = a^2. For 9 dB, a is 1.679 and a^2 is 2.818.
    const double a = std::pow(10.0, gainDb / 40.0);
    switch (mode) {
        // Coefficients are listed in ascending powers of s, so {1} is the constant 1 and {0, 0, 1}
        // is s^2.
        case 0: return {{1}, {1, 1 / q, 1}};
        case 1: return {{0, 0, 1}, {1, 1 / q, 1}};
        case 2: return {{0, 1 / q}, {1, 1 / q, 1}};
        case 3: return {{1, 0, 1}, {1, 1 / q, 1}};
        default: return {{1, a / q, 1}, {1, 1 / (a * q), 1}};
    }
}

AnalogPrototype shelfPrototype(bool high, double gainDb) {
    const double a = std::pow(10.0, gainDb / 40.0), r = std::sqrt(a) * std::sqrt(2.0);  // sqrt(A)/Q, Q = 1/sqrt 2
    // The high shelf goes from a/a = 1 at zero frequency to a^2 at infinity, and the low shelf is
    // its mirror image. For 6 dB, a^2 is 1.995.
    if (high) return {{a, a * r, a * a}, {a, r, 1}};
    return {{a * a, a * r, a}, {1, r, a}};
}

TEST(FilterOp, EveryModeFollowsItsCookbookPrototypeAtEveryRate) {
    for (double fs : kHostRates)
        for (int mode = 0; mode <= 4; ++mode)
            for (double q : {0.707, 4.0}) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " q " << q);
                // Gain matters for peaking alone, so the other modes are run at 0 dB.
                const double fc = 1500.0, gainDb = mode == 4 ? 9.0 : 0.0;
                Signal ir = impulseResponse("filter", fs, {{"mode", mode}, {"cutoff", fc}, {"q", q}, {"gainDb", gainDb}},
                                            kIrLength);
                const AnalogPrototype h = filterPrototype(mode, q, gainDb);
                expectResponse(ir, fs, [&](double f) { return warpedResponse(h, f, fc, fs); });
            }
}

TEST(FilterOp, LowpassAt1kHzHasTheComputedLevels) {
    Signal ir = impulseResponse("filter", 48000.0, {{"cutoff", 1000.0}, {"q", 0.707}}, kIrLength);
    EXPECT_NEAR(responseDb(ir, 0.0, 48000.0), 0.0, 0.001);
    // At the cutoff a second-order low-pass has a magnitude equal to its q, and 0.707 is -3.012
    // dB. At 10 kHz the warped ratio is tan(37.5 deg) / tan(3.75 deg) = 11.71, whose square, 137,
    // gives the -42.74 dB below.
    EXPECT_NEAR(responseDb(ir, 1000.0, 48000.0), -3.012, 0.001);
    EXPECT_NEAR(responseDb(ir, 10000.0, 48000.0), -42.74, 0.005);
}

TEST(FilterOp, BandpassHasUnityGainAtItsCentre) {
    Signal ir = impulseResponse("filter", 48000.0, {{"mode", 2}, {"cutoff", 3000.0}, {"q", 8.0}}, kIrLength);
    // At the centre the s^2 and constant terms of the denominator cancel, leaving (1/q) / (1/q) =
    // 1 whatever the q.
    EXPECT_NEAR(responseDb(ir, 3000.0, 48000.0), 0.0, 0.001);
}

// The lists may name a parameter twice, and the values are set in order. Setting mode 1 before
// mode -0.4 makes sure that a low-pass result comes from the second value and is not just the
// default left in place.
struct DesignCase {
    const char* what;
    ParamList params;
    ParamList equivalent;
};

// Settings that must design exactly as another setting (clamps, rounding).
class FilterDesignsAs : public testing::TestWithParam<DesignCase> {};

TEST_P(FilterDesignsAs, TheEquivalentSetting) {
    const auto& c = GetParam();
    // Compared exactly, so even a last-bit difference between the two designs fails the test.
    EXPECT_EQ(impulseResponse("filter", 48000.0, c.params, 2048), impulseResponse("filter", 48000.0, c.equivalent, 2048));
}

// The filter rounds its mode to the nearest number: 4.4 becomes 4, while 4.6 becomes 5, which is
// out of range and falls back to low-pass. A cutoff above the limit is held 100 Hz below Nyquist,
// at 23900 for 48 kHz. A non-finite value leaves the earlier setting in force.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterDesignsAs,
    testing::Values(DesignCase{"mode 4.4 is peaking", {{"mode", 4.4}, {"gainDb", 6}}, {{"mode", 4}, {"gainDb", 6}}},
                    DesignCase{"mode 4.6 is low-pass", {{"mode", 4.6}}, {{"mode", 0}}},
                    DesignCase{"mode -0.4 is low-pass", {{"mode", 1}, {"mode", -0.4}}, {{"mode", 0}}},
                    DesignCase{"mode -1.6 is low-pass", {{"mode", 1}, {"mode", -1.6}}, {{"mode", 0}}},
                    DesignCase{"cutoff 5 designs at 10 Hz", {{"mode", 1}, {"cutoff", 5}}, {{"mode", 1}, {"cutoff", 10}}},
                    DesignCase{"cutoff 30000 at 48 kHz designs at 23900", {{"cutoff", 30000}}, {{"cutoff", 23900}}},
                    DesignCase{"q 0 designs with 0.001", {{"q", 0}}, {{"q", 0.001}}},
                    DesignCase{"gainDb 50 designs with 36", {{"mode", 4}, {"gainDb", 50}}, {{"mode", 4}, {"gainDb", 36}}},
                    DesignCase{"gainDb ignored outside peaking", {{"mode", 3}, {"gainDb", 12}}, {{"mode", 3}}},
                    DesignCase{"non-finite values ignored", {{"cutoff", 500}, {"cutoff", kNaN}, {"q", INFINITY}},
                               {{"cutoff", 500}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(FilterOp, PeakingAtZeroGainPassesTheSignal) {
    // At 0 dB the numerator and denominator are the same, so they cancel whatever the q, and what
    // remains after the first sample is rounding.
    Signal ir = impulseResponse("filter", 48000.0, {{"mode", 4}, {"gainDb", 0}, {"q", 3}}, 64);
    EXPECT_NEAR(ir[0], 1.0f, 1e-6f);
    EXPECT_LT(peakAbs(ir, 1), 1e-6);
}

TEST(FilterOp, MixZeroPassesTheInputBitForBitAndFreezesTheState) {
    const Signal x = noise(3000, 0.8f, 4);
    OpDriver op = preparedOp("filter", 48000.0, {{"cutoff", 300.0}, {"q", 2.0}});
    Signal first = op.render(1000, {x.data()});
    op.setParam("mix", 0.0);
    Signal bypass = op.render(1000, {x.data() + 1000});
    // Comparing bits is stricter than comparing values, since it also tells 0.0 from -0.0.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(bitsOf(bypass[i]), bitsOf(x[1000 + i]));
    op.setParam("mix", 1.0);
    Signal resumed = op.render(1000, {x.data() + 2000});

    // The same as a filter that never saw the bypassed stretch.
    OpDriver ref = preparedOp("filter", 48000.0, {{"cutoff", 300.0}, {"q", 2.0}});
    // The reference skips samples 1000 to 1999 altogether. Equality therefore means that the
    // bypassed op neither fed them into its state nor cleared that state.
    ref.render(1000, {x.data()});
    EXPECT_EQ(resumed, ref.render(1000, {x.data() + 2000}));
}

TEST(FilterOp, HalfMixIsTheLinearBlend) {
    Signal ir = impulseResponse("filter", 48000.0, {{"cutoff", 2000.0}}, 256);
    Signal half = impulseResponse("filter", 48000.0, {{"cutoff", 2000.0}, {"mix", 0.5}}, 256);
    // The dry impulse adds its 0.5 to the first sample alone; from the second one on the dry part
    // is zero and half the wet response remains.
    EXPECT_NEAR(half[0], 0.5f * ir[0] + 0.5f, 1e-6f);
    for (int i = 1; i < 256; ++i) EXPECT_NEAR(half[i], 0.5f * ir[i], 1e-7f);
}

TEST(ShelfOp, ADecayingInputEndsInExactZeros) {
    Signal in = filled(48000, 0.0f);
    in[0] = 1.0f;
    // A recursive filter's tail need not reach zero by itself, because rounding among the tiniest
    // floats can keep it going. This demands that the op flushes the tail to true zeros.
    Signal shelf = preparedOp("shelf", 48000.0, {{"freq", 50.0}, {"gainDb", 12.0}}).render(48000, {in.data()});
    EXPECT_EQ(shelf[47000], 0.0f);
    EXPECT_EQ(shelf.back(), 0.0f);
}

// ------------------------------------------------------------------ shelf

TEST(ShelfOp, BothShelvesFollowTheirSlopeOnePrototypes) {
    for (double fs : kHostRates)
        for (int mode : {0, 1})
            for (double gainDb : {-12.0, 6.0}) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " gain " << gainDb);
                const double f0 = 800.0;
                Signal ir = impulseResponse("shelf", fs, {{"mode", mode}, {"freq", f0}, {"gainDb", gainDb}}, kIrLength);
                const AnalogPrototype h = shelfPrototype(mode == 1, gainDb);
                expectResponse(ir, fs, [&](double f) { return warpedResponse(h, f, f0, fs); });
            }
}

class ShelfDesignsAs : public testing::TestWithParam<DesignCase> {};

TEST_P(ShelfDesignsAs, TheEquivalentSetting) {
    const auto& c = GetParam();
    EXPECT_EQ(impulseResponse("shelf", 48000.0, c.params, 4096), impulseResponse("shelf", 48000.0, c.equivalent, 4096));
}

// Unlike the filter, the shelf drops the fraction of its mode: 1.5 counts as 1 and is high, while
// 2 is out of range and gives low. A gain of 7000 dB would need a^2 = 10^350, beyond the largest
// double of about 1.8e308, so the 6 dB design stays.
INSTANTIATE_TEST_SUITE_P(
    Table, ShelfDesignsAs,
    testing::Values(DesignCase{"mode 1.5 is high", {{"gainDb", 6}, {"mode", 1.5}}, {{"gainDb", 6}, {"mode", 1}}},
                    DesignCase{"mode 2 is low", {{"gainDb", 6}, {"mode", 2}}, {{"gainDb", 6}, {"mode", 0}}},
                    DesignCase{"mode -1 is low", {{"gainDb", 6}, {"mode", -1}}, {{"gainDb", 6}}},
                    DesignCase{"freq 5 designs at 10", {{"gainDb", 6}, {"freq", 5}}, {{"gainDb", 6}, {"freq", 10}}},
                    DesignCase{"NaN ignored", {{"gainDb", 6}, {"gainDb", kNaN}, {"freq", kNaN}}, {{"gainDb", 6}}},
                    DesignCase{"an overflowing gain keeps the last coefficients",
                               {{"gainDb", 6}, {"gainDb", 7000}}, {{"gainDb", 6}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ShelfOp, ZeroGainPassesTheSignal) {
    Signal ir = impulseResponse("shelf", 48000.0, {{"mode", 1}, {"freq", 3000}}, 64);
    EXPECT_NEAR(ir[0], 1.0f, 1e-6f);
    EXPECT_LT(peakAbs(ir, 1), 1e-6);
}

// A 12 dB low shelf at 1 kHz; then a gain the design cannot take and a new
// frequency, in either order: the shelf moves to 4 kHz and keeps its 12 dB.
TEST(ShelfOp, AGainTooLargeToDesignLeavesTheShelfFollowingItsFrequencyInEitherOrder) {
    const double fs = 48000.0;
    for (const ParamList& change : bothOrders({{"gainDb", 7000.0}, {"freq", 4000.0}})) {
        ParamList params = {{"gainDb", 12.0}, {"freq", 1000.0}};
        // The changes are added after the valid settings, so there is a finite gain to fall back
        // on when 7000 dB arrives.
        params.insert(params.end(), change.begin(), change.end());
        const Signal ir = impulseResponse("shelf", fs, params, kIrLength);
        const AnalogPrototype h = shelfPrototype(false, 12.0);
        expectResponse(ir, fs, [&](double f) { return warpedResponse(h, f, 4000.0, fs); });
    }
}

// The shelf takes gains up to 6000 dB: designs there stay finite at every
// frequency from 0 to Nyquist (they overflow from about 6160 dB).
TEST(ShelfOp, TheLargestGainsItTakesDesignFiniteCoefficients) {
    // Alpha is sin(w0) / (2 Q), and with Q = 1/sqrt 2 the factor 1 / (2 Q) is 0.7071.
    const double alphaPerSine = 0.7071067811865476;
    for (double gainDb : {-6000.0, 6000.0})
        for (double w0 = 1e-6; w0 < M_PI; w0 += 1e-3) {
            const double alpha = std::sin(w0) * alphaPerSine;
            ASSERT_TRUE(kelm::dsp::cookbookLowShelf(w0, gainDb, alpha).finite()) << gainDb << " dB at w0 " << w0;
            ASSERT_TRUE(kelm::dsp::cookbookHighShelf(w0, gainDb, alpha).finite()) << gainDb << " dB at w0 " << w0;
        }
    // Shows that finite() does report an overflow: 6200 dB means a^2 = 10^310, too large for a
    // double, while the 10^300 of 6000 dB still fits.
    EXPECT_FALSE(kelm::dsp::cookbookLowShelf(M_PI - 1e-3, 6200.0, std::sin(M_PI - 1e-3) * alphaPerSine).finite());
}

TEST(ShelfOp, AnOverflowingGainIsForgottenOnceAFiniteOneIsSet) {
    OpDriver op = preparedOp("shelf", 48000.0, {{"gainDb", 1e300}});
    // After the impossible gain, a normal one must give the same output as an op that was set to
    // -6 dB from the start.
    op.setParam("gainDb", -6.0);
    OpDriver ref = preparedOp("shelf", 48000.0, {{"gainDb", -6.0}});
    Signal in = noise(512, 0.5f, 2);
    EXPECT_EQ(op.render(512, {in.data()}), ref.render(512, {in.data()}));
}

// ----------------------------------------------------------- sidechainHPF

TEST(SidechainHPFOp, OneAndTwoSectionsFollowTheHighpassPrototype) {
    // Order 2 runs the same section twice, so the expected response is the prototype squared and
    // its decibels double.
    for (double fs : kHostRates)
        for (int order : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "order " << order);
            const double fc = 150.0, q = 0.9;
            Signal ir = impulseResponse("sidechainHPF", fs, {{"cutoff", fc}, {"q", q}, {"order", order}}, kIrLength);
            const AnalogPrototype h{{0, 0, 1}, {1, 1 / q, 1}};
            // Single-precision coefficients move the response by up to 0.04 dB
            // above -20 dB and the deep stop band by up to 2 dB (1.3e-3 of full
            // scale); at 192 kHz, where the poles' angle (0.0042 rad) rests on
            // a1^2 - 4 a2 = -7e-5 and the float roundings of a1 and a2 move it
            // by about 1%, by up to 0.13 dB.
            expectResponse(ir, fs, [&](double f) { return std::pow(warpedResponse(h, f, fc, fs), order); },
                           {.db = fs > 96000.0 ? 0.15 : 0.05, .floorDb = -20.0, .belowFloor = 2e-3});
        }
}

class SidechainDesignsAs : public testing::TestWithParam<DesignCase> {};

TEST_P(SidechainDesignsAs, TheEquivalentSetting) {
    const auto& c = GetParam();
    EXPECT_EQ(impulseResponse("sidechainHPF", 48000.0, c.params, 2048),
              impulseResponse("sidechainHPF", 48000.0, c.equivalent, 2048));
}

// The order also loses its fraction, so 2.7 is two sections, and 3 falls back to one. Setting 2
// first proves that the fallback replaces the earlier order. The cutoff of 1e300 exceeds the float
// range, which ends near 3.4e38, and the 500 before it is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, SidechainDesignsAs,
    testing::Values(DesignCase{"order 2.7 is two sections", {{"order", 2.7}}, {{"order", 2}}},
                    DesignCase{"order 3 is one section", {{"order", 2}, {"order", 3}}, {{"order", 1}}},
                    DesignCase{"q 100 designs as 40", {{"q", 100}}, {{"q", 40}}},
                    DesignCase{"cutoff 1 designs at 10", {{"cutoff", 1}}, {{"cutoff", 10}}},
                    DesignCase{"a value too large for a float is ignored", {{"cutoff", 500}, {"cutoff", 1e300}},
                               {{"cutoff", 500}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SidechainHPFOp, SecondSectionKeepsItsStateWhileOneSectionRuns) {
    const Signal x = noise(1536, 0.7f, 5);
    OpDriver op = preparedOp("sidechainHPF", 48000.0, {{"order", 2}, {"cutoff", 400}});
    Signal out = op.render(512, {x.data()});
    op.setParam("order", 1);
    Signal one = op.render(512, {x.data() + 512});
    op.setParam("order", 2);
    Signal resumed = op.render(512, {x.data() + 1024});
    out.insert(out.end(), one.begin(), one.end());
    out.insert(out.end(), resumed.begin(), resumed.end());

    // Model: section 1 runs throughout, section 2 only while the order is 2.
    const float w0 = static_cast<float>(2.0 * M_PI) * 400.0f / 48000.0f;
    // The model uses single precision throughout because the comparison below is exact; designing
    // in double could change the last bits of the coefficients.
    const auto k = kelm::dsp::cookbookHighpass(w0, 0.707f);
    kelm::dsp::BasicBiquadDF1<float> s1, s2;
    for (int i = 0; i < 1536; ++i) {
        float y = s1.stepFlushed(k, x[i]);
        // The second section sits out the middle 512 samples and resumes at 1024 with the state it
        // had after sample 511. Clearing it, or letting it run along unheard, would give different
        // output.
        if (i < 512 || i >= 1024) y = s2.stepFlushed(k, y);
        ASSERT_EQ(out[i], y) << i;
    }
}

// --------------------------------------------------------------- all three

TEST(BiquadOps, ANullInputWritesZerosAndLeavesTheStateAlone) {
    for (const char* key : {"filter", "shelf", "sidechainHPF"}) {
        SCOPED_TRACE(key);
        const Signal x = noise(1024, 0.5f, 6);
        // A shelf at its default 0 dB passes the signal whatever its state, so the 6 dB gives it a
        // state that the comparison can see.
        OpDriver op = preparedOp(key, 48000.0, {{"gainDb", 6}});
        op.render(512, {x.data()});
        Signal silent = op.render(256, {nullptr});
        EXPECT_EQ(peakAbs(silent), 0.0);
        Signal after = op.render(512, {x.data() + 512});

        OpDriver ref = preparedOp(key, 48000.0, {{"gainDb", 6}});
        ref.render(512, {x.data()});
        // The reference plays the two halves back to back, so the 256 samples without input must
        // not have advanced or decayed the op's state.
        EXPECT_EQ(after, ref.render(512, {x.data() + 512}));
    }
}

}  // namespace
