// "svf" and "semStateVariableFilter": responses against the prototypes at the
// warped frequency, the audio-rate cutoff input and the parameter rules.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ops/filters/filter_test_util.h"

namespace {

using namespace tstest;

// Written to a parameter as a value to be ignored: the tests below expect the setting held before
// it to stay.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Coefficients run in ascending powers of s, with s normalised to the cutoff: {0, 0, 1} is s
// squared, the high-pass numerator. Modes other than 0 to 2 get the notch, whose 1 + s^2 vanishes
// at s = j.
AnalogPrototype svfPrototype(int mode, double q) {
    switch (mode) {
        case 0: return {{1}, {1, 1 / q, 1}};
        case 1: return {{0, 0, 1}, {1, 1 / q, 1}};
        case 2: return {{0, 1}, {1, 1 / q, 1}};  // band-pass of gain Q at fc
        default: return {{1, 0, 1}, {1, 1 / q, 1}};
    }
}

TEST(SvfOp, EveryModeFollowsItsPrototypeAtTheWarpedFrequency) {
    for (double fs : kHostRates)
        for (int mode = 0; mode <= 3; ++mode)
            for (double q : {0.707, 5.0}) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " q " << q);
                const double fc = 2000.0;
                Signal ir = impulseResponse("svf", fs, {{"mode", mode}, {"cutoff", fc}, {"q", q}}, 16384);
                const AnalogPrototype h = svfPrototype(mode, q);
                // The bilinear transform bends the frequency axis, so the measured response is
                // held against the analog one at the warped f rather than at f itself.
                expectResponse(ir, fs, [&](double f) { return warpedResponse(h, f, fc, fs); });
            }
}

// At s = j the band-pass is j / (j / q) = q, so a q of 10 must read 10 at 1 kHz, the one frequency
// where warping changes nothing.
TEST(SvfOp, BandpassGainAtTheCutoffIsQ) {
    Signal ir = impulseResponse("svf", 48000.0, {{"mode", 2}, {"cutoff", 1000}, {"q", 10}}, 1 << 15);
    EXPECT_NEAR(std::abs(responseAt(ir, 1000.0, 48000.0)), 10.0, 1e-3);
}

// Both lists are written in order, so a name listed twice tests what a second write does to the
// first.
struct SettingCase {
    ParamList params;
    ParamList equivalent;
};

class SvfDesignsAs : public testing::TestWithParam<SettingCase> {};

TEST_P(SvfDesignsAs, TheEquivalentSetting) {
    const auto& c = GetParam();
    // Exact equality: a limited or ignored value has to lead to the very same design, not a close
    // one.
    EXPECT_EQ(impulseResponse("svf", 48000.0, c.params, 2048), impulseResponse("svf", 48000.0, c.equivalent, 2048));
}

// A fractional mode truncates (3.7 plays 3), while modes outside 0 to 3 and NaN writes leave the
// earlier value. Out-of-range "q" and "cutoff" are clamped instead, the latter at 48 kHz to fs/2 -
// 100 = 23900.
INSTANTIATE_TEST_SUITE_P(
    Table, SvfDesignsAs,
    testing::Values(SettingCase{{{"mode", 3.7}}, {{"mode", 3}}},
                    SettingCase{{{"mode", 2}, {"mode", 4}}, {{"mode", 2}}},
                    SettingCase{{{"mode", 1}, {"mode", -1}}, {{"mode", 1}}},
                    SettingCase{{{"q", 0}}, {{"q", 0.05}}},
                    SettingCase{{{"q", 1000}}, {{"q", 50}}},
                    SettingCase{{{"cutoff", 10}}, {{"cutoff", 20}}},
                    SettingCase{{{"cutoff", 30000}}, {{"cutoff", 23900}}},
                    SettingCase{{{"cutoff", 700}, {"cutoff", kNaN}, {"q", kNaN}}, {{"cutoff", 700}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SvfOp, ConstantCutoffModShiftsTheCutoffByOctavesWithinTheLimits) {
    const Signal x = noise(4096, 0.5f, 2);
    struct Case {
        float mod;
        double cutoff, equivalent;
    };
    // The cutoff is 1000 * 2^mod, then limited: -8 octaves gives 3.9 Hz and lands on 20, +6 gives
    // 64000 and lands on 23900. A NaN sample counts as no shift.
    for (Case c : {Case{1.0f, 1000, 2000}, Case{-1.0f, 1000, 500}, Case{-8.0f, 1000, 20}, Case{6.0f, 1000, 23900},
                   Case{std::numeric_limits<float>::quiet_NaN(), 1000, 1000}}) {
        SCOPED_TRACE(c.mod);
        const Signal mod = filled(4096, c.mod);
        Signal modulated = preparedOp("svf", 48000.0, {{"cutoff", c.cutoff}}).render(4096, {x.data(), mod.data()});
        Signal plain = preparedOp("svf", 48000.0, {{"cutoff", c.equivalent}}).render(4096, {x.data()});
        for (int i = 0; i < 4096; ++i) ASSERT_NEAR(modulated[i], plain[i], 1e-6f) << i;
    }
}

// ------------------------------------------------------------ SEM-style SVF

TEST(SemStateVariableFilterOp, SmallSignalsFollowTheLinearLowAndHighPass) {
    // resonance 0.5 gives k = 1 (Q 1); a small input keeps the tanh linear.
    for (double fs : kHostRates)
        for (double morph : {0.0, 1.0}) {
            const double fc = 1500.0;
            OpDriver op = preparedOp("semStateVariableFilter", fs, {{"cutoff", fc}, {"morph", morph}});
            Signal in = impulse(16384, 0, 1e-3f);
            Signal ir = op.render(16384, {in.data()});
            // Undoes the 1e-3 impulse height, so the result compares with a unit impulse response.
            for (float& v : ir) v *= 1000.0f;
            const AnalogPrototype h = svfPrototype(morph == 0.0 ? 0 : 1, 1.0);
            expectResponse(ir, fs, [&](double f) { return warpedResponse(h, f, fc, fs); }, {.db = 0.02});
        }
}

// Morph blends linearly from low-pass to high-pass, so 0.5 plays (lp + hp) / 2, which cancels at
// the cutoff. The levels are taken from sample 24000 on, once the onset has died away.
TEST(SemStateVariableFilterOp, HalfMorphIsHalfTheNotch) {
    const double fs = 48000.0, fc = 1000.0;
    OpDriver op = preparedOp("semStateVariableFilter", fs, {{"cutoff", fc}, {"morph", 0.5}});
    Signal in = sine(48000, fc, fs, 1e-3);
    Signal out = op.render(48000, {in.data()});
    EXPECT_LT(rmsDb(out, 24000) - rmsDb(in, 24000), -50.0);
}

TEST(SemStateVariableFilterOp, ZeroDriveSilencesTheInput) {
    const Signal x = noise(2048, 0.9f, 1);
    Signal out = preparedOp("semStateVariableFilter", 48000.0, {{"drive", 0.0}}).render(2048, {x.data()});
    // Drive scales the input inside the tanh, and tanh(0) is 0, so a loop starting from rest stays
    // at exactly zero.
    EXPECT_EQ(peakAbs(out), 0.0);
}

TEST(SemStateVariableFilterOp, CutoffIsStoredClampedAndDesignedBelowNyquist) {
    const Signal x = noise(2048, 0.01f, 1);
    auto run = [&](double rate, double cutoff) {
        return preparedOp("semStateVariableFilter", rate, {{"cutoff", cutoff}}).render(2048, {x.data()});
    };
    EXPECT_EQ(run(48000, 5), run(48000, 20));
    EXPECT_EQ(run(48000, 50000), run(48000, 20000));
    // Two limits apply: the stored value stays within 20 to 20000, and the design stays below fs/2
    // - 100. At 32 kHz the second is the lower one, 15900.
    EXPECT_EQ(run(32000, 20000), run(32000, 15900));
    EXPECT_EQ(run(48000, kNaN), run(48000, 1000));
}

// Resonance 1 makes the damping k = 2 - 2 * 1 = 0, and the trapezoidal loop then neither loses nor
// gains energy. The tanh sits ahead of the loop, so it scales the impulse without damping the
// ring.
TEST(SemStateVariableFilterOp, UndampedAtFullResonanceRingsOnWithoutDecay) {
    const double fs = 48000.0;
    Signal in = impulse(48000, 0, 0.1f);
    Signal out = preparedOp("semStateVariableFilter", fs, {{"resonance", 1.0}, {"cutoff", 500}}).render(48000, {in.data()});
    EXPECT_NEAR(ringDecayDbPerSecond(out, fs, 4800, 48000), 0.0, 0.1);
    EXPECT_NEAR(zeroCrossingHz(out, fs, 4800), 500.0, 1.0);
}

}  // namespace
