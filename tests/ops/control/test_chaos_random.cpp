// "chaos", "chaosModulator", "randomWalk", "drift" and "sampleHold": the
// logistic map's hold, the attractors against GSL's fourth-order Runge-Kutta
// stepper, sync to a driving ramp, walk bounds and seeds, drift's spectrum and
// per-instance sequences, and sample-and-hold edges.

#include <gtest/gtest.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_odeiv2.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::filled;
using tstest::ParamList;
using tstest::preparedOp;
using tstest::Signal;

// ------------------------------------------------------------------- chaos

TEST(Chaos, FirstValueAndHoldLength) {
    auto op = preparedOp("chaos");
    auto out = op.render(2000);
    // The map starts from y0 = 0.5 and the first output is already one iteration on: 3.99 x 0.5 x
    // 0.5 = 0.9975, which the bipolar mapping 2v - 1 turns into 0.995.
    const double first = 3.99f * 0.5 * 0.5;
    EXPECT_FLOAT_EQ(out[0], static_cast<float>(2 * first - 1)) << "0.9975 bipolar";
    EXPECT_NEAR(out[0], 0.995, 1e-6);
    // A value held for 480 samples at 48 kHz means 100 new values a second when "freq" is not set.
    for (int i = 0; i < 480; ++i) ASSERT_EQ(out[i], out[0]);
    EXPECT_NE(out[480], out[0]);
    const double second = 3.99f * first * (1 - first);
    EXPECT_FLOAT_EQ(out[480], static_cast<float>(2 * second - 1));

    // At half the sample rate each value lasts two samples, so the change falls between samples 1
    // and 2.
    auto fast = preparedOp("chaos", 48000.0, {{"freq", 24000}});
    auto f = fast.render(8);
    EXPECT_EQ(f[0], f[1]);
    EXPECT_NE(f[1], f[2]);

    // Mode 1.7 must play as the bipolar default, so the fraction is dropped; rounding would give
    // mode 2, which outputs the map's raw 0..1 value.
    EXPECT_FLOAT_EQ(preparedOp("chaos", 48000.0, {{"mode", 1.7}}).render(1)[0], out[0]);
    EXPECT_FLOAT_EQ(preparedOp("chaos", 48000.0, {{"mode", 2}}).render(1)[0], static_cast<float>(first));
    // Here the map gives 3.99 x 0.25 x 0.75 = 0.748; bipolar that is 0.496, and "level" then
    // halves it to 0.248.
    EXPECT_FLOAT_EQ(preparedOp("chaos", 48000.0, {{"y0", 0.25}, {"level", 0.5}}).render(1)[0],
                    static_cast<float>((2 * (3.99f * 0.25f * 0.75) - 1) * 0.5));
}

// --------------------------------------------------------- chaosModulator

struct Attractor {
    // The cases below fill this struct by position, so {false, 12, 35, 2} sets sigma, rho and beta
    // and keeps the Chua constants. Reordering the fields would silently change the systems under
    // test.
    bool chua;
    double sigma = 10, rho = 28, beta = 8.0 / 3.0;
    double alpha = 9, chuaBeta = 14, m0 = -1.143, m1 = -0.714;
};

// Right-hand side in the form GSL calls it. Neither system depends on time, so that argument is
// unnamed; the constants arrive through params.
int derivatives(double, const double y[], double dydt[], void* params) {
    const auto& a = *static_cast<const Attractor*>(params);
    if (!a.chua) {
        dydt[0] = a.sigma * (y[1] - y[0]);
        dydt[1] = y[0] * (a.rho - y[2]) - y[1];
        dydt[2] = y[0] * y[1] - a.beta * y[2];
    } else {
        // Chua's piecewise-linear term: slope m0 while |y0| < 1 and m1 outside. At y0 = 0.5 the
        // two distances are 1.5 and 0.5, so g = 0.5 x m0 = -0.5715.
        const double g = a.m1 * y[0] + 0.5 * (a.m0 - a.m1) * (std::fabs(y[0] + 1) - std::fabs(y[0] - 1));
        dydt[0] = a.alpha * (y[1] - y[0] - g);
        dydt[1] = y[0] - y[1] + y[2];
        dydt[2] = -a.chuaBeta * y[1];
    }
    return GSL_SUCCESS;
}

TEST(ChaosModulator, MatchesGslRungeKuttaForLorenzAndChua) {
    struct Case {
        Attractor system;
        ParamList params;
        // Applied to each state variable before the tanh, to match the op's output scaling.
        double scale;
    };
    const Case cases[] = {
        {{false}, {{"rate", 20}}, 0.05},
        {{false, 12, 35, 2}, {{"rate", 40}, {"lorenzSigma", 12}, {"lorenzRho", 35}, {"lorenzBeta", 2}}, 0.05},
        {{true}, {{"rate", 30}, {"mode", 1}}, 1.0 / 3.0},
    };
    constexpr double kRate = 48000.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system.chua ? "chua" : "lorenz");
        auto op = preparedOp("chaosModulator", kRate, c.params);
        auto outs = op.renderAll(4800, {nullptr});

        // GSL holds the constants through a non-const pointer, hence a copy of the const case. No
        // Jacobian is given because the explicit rk4 stepper does not use one.
        Attractor system = c.system;
        gsl_odeiv2_system ode{derivatives, nullptr, 3, &system};
        gsl_odeiv2_step* step = gsl_odeiv2_step_alloc(gsl_odeiv2_step_rk4, 3);
        double y[3] = {0.1, 0.0, 0.0}, err[3];
        double t = 0.0;
        // Rate 20 gives a step of 20 / 48000, about 0.00042 time units per sample.
        const double h = c.params.front().second / kRate;  // "rate" first: time units per second
        double reach = 0.0;
        for (int i = 0; i < 4800; ++i) {
            // The reference steps before it is compared, so the op's sample 0 must already be one
            // step away from (0.1, 0, 0).
            ASSERT_EQ(gsl_odeiv2_step_apply(step, t, h, y, err, nullptr, nullptr, &ode), GSL_SUCCESS);
            t += h;
            for (int v = 0; v < 3; ++v) {
                // Two float steps at full scale: the orders of the sums differ, and the orbit amplifies that slowly.
                ASSERT_NEAR(outs[v][i], std::tanh(c.scale * y[v]), std::ldexp(1.0, -22)) << "variable " << v << " sample " << i;
                reach = std::max(reach, std::fabs(y[v]));
            }
        }
        gsl_odeiv2_step_free(step);
        // Two orbits resting near the start would agree trivially; this makes sure the comparison
        // covered real motion.
        EXPECT_GT(reach, 1.0) << "the orbit has left its start";
    }
}

TEST(ChaosModulator, ModeSwitchRestartsAndOtherChangesDoNot) {
    auto op = preparedOp("chaosModulator", 48000.0, {{"rate", 30}});
    // Moves the orbit well away from its start, so a mode switch that kept the old state would
    // show in the comparison below.
    op.renderAll(2000, {nullptr});
    op.setParam("mode", 1);
    auto chua = op.renderAll(500, {nullptr});
    auto fresh = preparedOp("chaosModulator", 48000.0, {{"rate", 30}, {"mode", 1}});
    EXPECT_EQ(chua, fresh.renderAll(500, {nullptr})) << "restarts from (0.1, 0, 0) with cleared smoothers";

    auto steady = preparedOp("chaosModulator", 48000.0, {{"rate", 30}});
    auto a = steady.renderAll(2000, {nullptr});
    steady.setParam("depth", 0.5);
    steady.setParam("mode", 0.4);  // still Lorenz
    auto b = steady.renderAll(10, {nullptr});
    auto ref = preparedOp("chaosModulator", 48000.0, {{"rate", 30}});
    ref.renderAll(2000, {nullptr});
    auto r = ref.renderAll(10, {nullptr});
    // The reference ran the same 2000 samples untouched, so exactly half its next value means
    // "depth" only scales the output and neither write restarted the orbit.
    EXPECT_FLOAT_EQ(b[0][0], 0.5f * r[0][0]) << "the orbit runs on";
}

TEST(ChaosModulator, SyncInputPacesTheSystem) {
    const ParamList sync = {{"bpmSync", 1}, {"rate", 2}};
    auto still = preparedOp("chaosModulator", 48000.0, sync);
    Signal constant = filled(1000, 0.3f);
    auto s = still.renderAll(1000, {constant.data()});
    // The first sample steps 0.05 at most (0.3 from the starting 0); after that nothing moves.
    for (int i = 2; i < 1000; ++i) ASSERT_EQ(s[0][i], s[0][1]) << i;

    // A wrap 0.99 -> 0.01 counts as +0.02, the same as 0.50 -> 0.52.
    auto wrap = preparedOp("chaosModulator", 48000.0, sync);
    auto plain = preparedOp("chaosModulator", 48000.0, sync);
    Signal w = {0.99f, 0.99f, 0.01f}, p = {0.50f, 0.50f, 0.52f};
    auto first = wrap.renderAll(2, {w.data()});
    auto other = plain.renderAll(2, {p.data()});
    // Both clamp their first step to 0.05 from 0, then stand still, then step 0.02.
    EXPECT_EQ(first[0], other[0]);
    // The third sample comes in a separate call, so the previous sync value has to survive between
    // calls: 0.01 - 0.99 = -0.98, and one full turn added gives 0.02.
    auto a = wrap.renderAll(1, {w.data() + 2});
    auto b = plain.renderAll(1, {p.data() + 2});
    EXPECT_NEAR(a[0][0], b[0][0], 1e-6);
    // Without this check, two systems that both stood still would pass the line above.
    EXPECT_NE(a[0][0], first[0][1]);
}

TEST(ChaosModulator, OutputsStayInRange) {
    auto op = preparedOp("chaosModulator", 48000.0, {{"rate", 100}, {"output", 6}, {"bias", 1}, {"smooth", 0}});
    auto outs = op.renderAll(48000, {nullptr});
    for (std::size_t k = 0; k < outs.size(); ++k) EXPECT_TRUE(tstest::allFinite(outs[k])) << k;
    // The fourth output must stay bipolar and the fifth unipolar even with gain and bias pushed
    // up; the others need only be finite.
    for (float v : outs[3]) ASSERT_LE(std::fabs(v), 1.0f);
    for (float v : outs[4]) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
}

// --------------------------------------------------------------- randomWalk

TEST(RandomWalk, StaysWithinLevelAndMirrorsAtTheBounds) {
    for (double level : {1.0, 0.3}) {
        auto op = preparedOp("randomWalk", 48000.0, {{"step", 0.5}, {"level", level}});
        auto out = op.render(48000);
        EXPECT_LE(tstest::peakAbs(out), level + 1e-6);
        // The lower limit rules out a walk that stays in bounds only because it hardly moves: at
        // level 0.3 the peak must pass 0.24.
        EXPECT_GT(tstest::peakAbs(out), 0.8 * level);
    }
    // Mirroring: the first step is B0 x 2^-31 x step with B0 = 0xEFCDAB89 read signed.
    const float b0 = static_cast<float>(static_cast<int32_t>(0xEFCDAB89u)) * (1.0f / 2147483648.0f);
    // Read signed, the word is -271733879, about -0.1265 of full scale, so a walk starting from 0
    // first lands near -0.0633.
    auto op = preparedOp("randomWalk", 48000.0, {{"step", 0.5}});
    EXPECT_FLOAT_EQ(op.render(1)[0], b0 * 0.5f);
}

TEST(RandomWalk, SeedZeroReproducesTheCreationSequenceAndOtherSeedsDiffer) {
    auto created = preparedOp("randomWalk").render(1000);
    auto zero = preparedOp("randomWalk", 48000.0, {{"seed", 0}}).render(1000);
    EXPECT_EQ(created, zero);
    EXPECT_NE(preparedOp("randomWalk", 48000.0, {{"seed", 5}}).render(1000), created);
    auto op = preparedOp("randomWalk", 48000.0, {{"seed", 5}});
    auto first = op.render(1000);
    op.reset();
    EXPECT_EQ(op.render(1000), first) << "reset reseeds from the stored seed";
}

// -------------------------------------------------------------------- drift

TEST(Drift, InstancesDifferAndAResetDoesNotRepeat) {
    auto a = preparedOp("drift"), b = preparedOp("drift");
    auto x = a.render(48000), y = b.render(48000);
    EXPECT_NE(x, y);
    // Unlike "randomWalk", whose reset replays its seed, a reset here must lead to new material.
    a.reset();
    EXPECT_NE(a.render(48000), x);
    EXPECT_LE(tstest::peakAbs(x), 1.0);
}

// Average power per Hz in each octave band above 100 Hz falls by at least 5 dB to the next.
TEST(Drift, SpectrumFallsAboveItsCorner) {
    // The 50 Hz corner lies an octave below the lowest band, so the bands sit on the falling
    // slope, where a one-pole filter loses about 6 dB per octave.
    auto op = preparedOp("drift", 48000.0, {{"rate", 50}, {"depth", 1}});
    op.render(48000);
    constexpr int kN = 65536, kFrames = 8;
    std::vector<double> power(kN / 2, 0.0);
    for (int f = 0; f < kFrames; ++f) {
        auto x = op.render(kN);
        // The Hann window keeps the strong low end from leaking into the quiet upper bands;
        // summing eight frames evens out the noise.
        for (int i = 0; i < kN; ++i) x[i] *= static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / kN));
        auto p = tstest::powerSpectrum(x);
        for (int k = 0; k < kN / 2; ++k) power[k] += p[k];
    }
    double previous = 0.0;
    for (double lo = 100.0; lo < 24000.0 / 2; lo *= 2.0) {
        double sum = 0.0;
        int bins = 0;
        // Each band has twice the bins of the one before, so the sum is divided by their number;
        // otherwise the widening alone would add 3 dB per octave.
        for (int k = static_cast<int>(lo * kN / 48000); k < static_cast<int>(2 * lo * kN / 48000); ++k, ++bins) sum += power[k];
        const double perHzDb = 10 * std::log10(sum / bins);
        if (lo > 100.0) {
            EXPECT_LE(perHzDb, previous - 5.0) << "octave from " << lo << " Hz";
        }
        previous = perHzDb;
    }
}

// --------------------------------------------------------------- sampleHold

TEST(SampleHold, LatchesOnTheFirstSampleAboveZeroOnly) {
    auto op = preparedOp("sampleHold");
    Signal in = {1, 2, 3, 4, 5, 6, 7, 8};
    // Index 1 rises above zero and latches 2; index 2 is still high and changes nothing. The 0 and
    // -1 re-arm it, so 0.1 latches 6 and 0.2 does not latch 7.
    Signal trig = {0, 0.5f, 1, 0, -1, 0.1f, 0.2f, 0};
    auto out = op.render(8, {in.data(), trig.data()});
    EXPECT_EQ(out, (Signal{0, 2, 2, 2, 2, 6, 6, 6}));
    EXPECT_EQ(op.render(3, {in.data(), nullptr}), filled(3, 6.0f)) << "no trigger: holds";
    Signal high = filled(1, 1.0f);
    EXPECT_EQ(op.render(1, {nullptr, high.data()})[0], 0.0f) << "re-armed; a missing input samples 0";
}

}  // namespace
