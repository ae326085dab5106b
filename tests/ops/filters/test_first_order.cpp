// "onePole", "allpass", "dcBlock" and "tilt": responses against their own
// transfer functions (and the all-pass against its prototype), parameter rules,
// flushing to exact zeros and the non-finite settings they now ignore.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ops/filters/filter_test_util.h"

namespace {

using namespace tstest;

// Checks four first-order ops by rendering them and comparing the sound with formulas worked out
// here. The response tests render an impulse, read its spectrum and set it against a lambda
// written from the pole and zero positions. The table-driven tests instead render the same noise
// through two separately prepared ops and require identical samples, which pins down clamps and
// rejected values. The remaining tests drive one op through several renders, so state carried from
// one block to the next matters.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Long enough for slow poles to die away: a 30 Hz pole at 48 kHz decays by a factor e about every
// 255 samples, so 65536 samples leave no tail to cut off.
constexpr int kIrLength = 1 << 16;

// The two modes are complementary: mode 0 is (1-a)/(1 - a z^-1), with gain 1 at DC, and mode 1 is
// whatever that low-pass leaves of the input.
TEST(OnePoleOp, BothModesFollowTheMatchedPoleTransferFunction) {
    for (double fs : kHostRates)
        for (int mode : {0, 1}) {
            SCOPED_TRACE(mode);
            const double fc = 700.0, a = std::exp(-2.0 * M_PI * fc / fs);
            Signal ir = impulseResponse("onePole", fs, {{"mode", mode}, {"cutoff", fc}}, 8192);
            expectResponse(ir, fs, [&](double f) {
                const Complex lp = digitalResponse({1.0 - a}, {-a}, f, fs);
                return mode == 0 ? lp : 1.0 - lp;
            });
        }
}

TEST(AllpassOp, HasUnitGainAndTheWarpedPrototypePhase) {
    for (double fs : kHostRates) {
        const double fc = 2500.0;
        Signal ir = impulseResponse("allpass", fs, {{"freq", fc}}, 8192);
        const AnalogPrototype h{{1, -1}, {1, 1}};  // (1 - s)/(1 + s)
        expectResponse(ir, fs, [&](double f) { return warpedResponse(h, f, fc, fs); });
        // At the corner s = j, and (1-j)/(1+j) = -j, hence a quarter turn of lag. This also
        // catches a sign flip, which a magnitude check could not see.
        EXPECT_NEAR(std::arg(responseAt(ir, fc, fs)), -M_PI / 2, 1e-5);
    }
}

// Here tan(pi fc / fs) = tan(pi/4) = 1, so the coefficient (t-1)/(t+1) vanishes and only z^-1
// remains.
TEST(AllpassOp, AtAQuarterOfTheRateIsAOneSampleDelay) {
    Signal ir = impulseResponse("allpass", 48000.0, {{"freq", 12000.0}}, 8);
    EXPECT_NEAR(ir[0], 0.0f, 1e-7f);
    EXPECT_NEAR(ir[1], 1.0f, 1e-7f);
    EXPECT_LT(peakAbs(ir, 2), 1e-7);
}

TEST(DcBlockOp, FollowsItsTransferFunctionAndRemovesDc) {
    for (double fs : kHostRates) {
        const double fc = 30.0, r = std::exp(-2.0 * M_PI * fc / fs);
        Signal ir = impulseResponse("dcBlock", fs, {{"cutoff", fc}}, kIrLength);
        // The zero sits exactly at z = 1, which is what removes DC; r only sets how quickly a step
        // dies away.
        expectResponse(ir, fs, [&](double f) { return digitalResponse({1.0, -1.0}, {-r}, f, fs); });
    }
    OpDriver op = preparedOp("dcBlock", 48000.0, {});
    // Two seconds of a constant at the default cutoff, so only the settled end of the output is
    // judged, not the initial step.
    Signal dc = filled(96000, 0.5f);
    Signal out = op.render(96000, {dc.data()});
    EXPECT_LT(std::fabs(out.back()), 1e-4);
}

TEST(TiltOp, FollowsItsBandWeightsOverTheOnePoleSplit) {
    for (double fs : kHostRates)
        for (double gain : {6.0, -4.0}) {
            const double f0 = 630.0, m = 5.0, w = 2.0 * M_PI * f0;
            // Since 1 - a = 2w/(3 fs + w) = b, the low band has exactly unit gain at DC and the
            // high band exactly none. Neither f0 nor the factor is passed in, so 630 Hz and 5 also
            // have to be the op's defaults.
            const double b = 2.0 * w / (3.0 * fs + w), a = (3.0 * fs - w) / (3.0 * fs + w);
            // The factor multiplies whichever band is cut. Gain 6 gives low -30 and high 6; gain
            // -4 gives low 4 and high -20.
            const double lowDb = gain > 0 ? -m * gain : -gain, highDb = gain > 0 ? gain : m * gain;
            // Six dB counts as one doubling here, so -30 becomes 2^-5 = 1/32 and 6 becomes exactly
            // 2, or 6.0206 true dB.
            const double lowW = std::exp2(lowDb / 6.0), highW = std::exp2(highDb / 6.0);
            Signal ir = impulseResponse("tilt", fs, {{"gain", gain}}, kIrLength);
            expectResponse(ir, fs, [&](double f) {
                const Complex low = digitalResponse({b}, {-a}, f, fs);
                return lowW * low + highW * (1.0 - low);
            });
        }
}

TEST(TiltOp, PlusSixDbWithFactorFiveHalvesNothingAndCutsDcByTwoToTheFifth) {
    Signal ir = impulseResponse("tilt", 48000.0, {{"gain", 6.0}, {"gfactor", 5.0}}, kIrLength);
    EXPECT_NEAR(responseDb(ir, 0.0, 48000.0), -30.103, 0.001);  // 2^-5
    EXPECT_NEAR(std::abs(responseAt(ir, 0.0, 48000.0)), 1.0 / 32.0, 1e-6);
    // The high band is doubled; +6.02 dB is only approached toward Nyquist.
    EXPECT_GT(responseDb(ir, 20000.0, 48000.0), 5.5);
    EXPECT_LT(responseDb(ir, 20000.0, 48000.0), 6.03);
    // With negative gain the low band takes the plain boost: -6 gives 2^1 at DC, whatever the
    // factor.
    Signal mirrored = impulseResponse("tilt", 48000.0, {{"gain", -6.0}}, kIrLength);
    EXPECT_NEAR(responseDb(mirrored, 0.0, 48000.0), 6.0206, 0.001);
}

TEST(TiltOp, ZeroGainReturnsTheInputUnchanged) {
    const Signal x = noise(1000, 0.9f, 8);
    Signal out = preparedOp("tilt", 48000.0, {{"gain", 0.0}}).render(1000, {x.data()});
    // Equality is exact, so even rounding from splitting the signal and adding it back would fail.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(out[i], x[i]);
}

// One row: params is applied in order and may repeat a key, so a later value can test what happens
// to an earlier one. Both lists must end in the same sound.
struct SettingCase {
    const char* key;
    ParamList params;
    ParamList equivalent;
};

class FirstOrderDesignsAs : public testing::TestWithParam<SettingCase> {};

// Comparing whole renders exactly means the two settings must lead to the same coefficients, not
// merely similar ones.
TEST_P(FirstOrderDesignsAs, TheEquivalentSetting) {
    const auto& c = GetParam();
    const Signal x = noise(2048, 0.8f, 3);
    EXPECT_EQ(preparedOp(c.key, 48000.0, c.params).render(2048, {x.data()}),
              preparedOp(c.key, 48000.0, c.equivalent).render(2048, {x.data()}));
}

// Rows cover rounding down (mode 1.5 acts as 1), out-of-range modes (2 acts as 0), non-finite
// values that keep the previous setting, and clamps. At 48 kHz the dcBlock ceiling of 21600 is
// 0.45 fs and the tilt ceiling of 23520 is 0.49 fs. The index in the generated name keeps rows
// with the same key distinct, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Table, FirstOrderDesignsAs,
    testing::Values(SettingCase{"onePole", {{"mode", 1.5}}, {{"mode", 1}}},
                    SettingCase{"onePole", {{"mode", 1}, {"mode", 2}}, {{"mode", 0}}},
                    SettingCase{"onePole", {{"cutoff", 0.5}}, {{"cutoff", 1}}},
                    SettingCase{"onePole", {{"cutoff", 300}, {"cutoff", kNaN}}, {{"cutoff", 300}}},
                    SettingCase{"onePole", {{"cutoff", 300}, {"cutoff", INFINITY}}, {{"cutoff", 300}}},
                    SettingCase{"allpass", {{"freq", 0.2}}, {{"freq", 1}}},
                    SettingCase{"allpass", {{"freq", 300}, {"freq", kNaN}}, {{"freq", 300}}},
                    SettingCase{"dcBlock", {{"cutoff", 0}}, {{"cutoff", 0.01}}},
                    SettingCase{"dcBlock", {{"cutoff", 30000}}, {{"cutoff", 21600}}},
                    SettingCase{"dcBlock", {{"cutoff", 40}, {"cutoff", kNaN}}, {{"cutoff", 40}}},
                    SettingCase{"dcBlock", {{"cutoff", 40}, {"cutoff", INFINITY}}, {{"cutoff", 40}}},
                    SettingCase{"tilt", {{"gain", 3}, {"f0", 0.5}}, {{"gain", 3}, {"f0", 1}}},
                    SettingCase{"tilt", {{"gain", 3}, {"f0", 30000}}, {{"gain", 3}, {"f0", 23520}}},
                    SettingCase{"tilt", {{"gain", 3}, {"gain", kNaN}}, {{"gain", 3}}},
                    SettingCase{"tilt", {{"gain", 30}, {"gfactor", 1000}}, {{"gain", 24}, {"gfactor", 100}}}),
    [](const auto& info) { return std::string(info.param.key) + std::to_string(info.index); });

TEST(FirstOrderOps, ANanSettingMidRunLeavesTheOutputFinite) {
    for (const char* key : {"onePole", "allpass", "dcBlock", "tilt"}) {
        SCOPED_TRACE(key);
        const Signal x = noise(2048, 0.8f, 3);
        const char* name = std::string(key) == "allpass" ? "freq" : std::string(key) == "tilt" ? "f0" : "cutoff";
        OpDriver op = preparedOp(key, 48000.0, {{name, 500.0}});
        // The first block fills the filter state at a good setting; the NaN then arrives
        // mid-stream, and the last block shows that neither state nor coefficients were left
        // poisoned.
        op.render(512, {x.data()});
        op.setParam(name, kNaN);
        EXPECT_TRUE(allFinite(op.render(512, {x.data() + 512})));
        op.setParam(name, 800.0);
        EXPECT_TRUE(allFinite(op.render(1024, {x.data() + 1024})));
    }
}

TEST(FirstOrderOps, ReachExactZerosOnceTheInputIsSilent) {
    for (const char* key : {"onePole", "allpass", "dcBlock", "tilt"}) {
        SCOPED_TRACE(key);
        Signal in = filled(96000, 0.0f);
        in[0] = 1.0f;
        // All four names go to each op so one list serves the loop. The 50 Hz corners make the
        // decay slow.
        Signal out = preparedOp(key, 48000.0, {{"cutoff", 50.0}, {"freq", 50.0}, {"f0", 50.0}, {"gain", 3.0}})
                         .render(96000, {in.data()});
        // Compared with zero itself, because a state stuck at a tiny denormal value would pass a
        // tolerance.
        EXPECT_EQ(out.back(), 0.0f);
    }
}

TEST(FirstOrderOps, ANullInputIsSilenceButTiltRunsItsStateOn) {
    const Signal x = filled(512, 1.0f);
    for (const char* key : {"onePole", "allpass", "dcBlock"}) {
        OpDriver op = preparedOp(key, 48000.0, {});
        op.render(512, {x.data()});
        // The ones rendered before have left state behind, yet the output must be exactly zero
        // from the first sample.
        EXPECT_EQ(peakAbs(op.render(64, {nullptr})), 0.0) << key;
    }
    OpDriver tilt = preparedOp("tilt", 48000.0, {{"gain", 6.0}});
    tilt.render(512, {x.data()});
    Signal tail = tilt.render(64, {nullptr});
    // With silent input the tilt output is low (1/32 - 2), about -1.97 times the decaying low
    // band, so the tail starts loud and must shrink over the 64 samples.
    EXPECT_GT(peakAbs(tail), 0.0);
    EXPECT_LT(std::fabs(tail[63]), std::fabs(tail[0]));
}

}  // namespace
