// "glide", "slew", "smooth" and "ramp": times in samples at 48 kHz, gates and
// triggers, and what they keep across blocks and resets.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::filled;
using tstest::preparedOp;
using tstest::Signal;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Exact match on purpose: it shows that an op lands on its target value and does not merely come
// close. Returns -1 if that never happens.
int firstEqual(const Signal& x, float v, int from = 0) {
    for (int i = from; i < static_cast<int>(x.size()); ++i)
        if (x[i] == v) return i;
    return -1;
}

// Joins runs of constant value, given as count and level: {{2, 0}, {3, 1}} yields 0, 0, 1, 1, 1.
// Counts must not be negative, since the cast to an unsigned size would make them huge.
Signal steps(std::initializer_list<std::pair<int, float>> segments) {
    Signal s;
    for (auto [n, v] : segments) s.insert(s.end(), static_cast<std::size_t>(n), v);
    return s;
}

TEST(Glide, ReachesEachNewValueInTheGlideTime) {
    auto op = preparedOp("glide");
    // The jump is at index 10 and that sample already takes the first step, 12/4800 = 0.0025, so
    // the 4800th step falls on index 10 + 4799.
    Signal in = steps({{10, 60.0f}, {7000, 72.0f}});
    auto out = op.render(static_cast<int>(in.size()), {in.data()});
    EXPECT_EQ(out[0], 60.0f) << "the first sample is taken over at once";
    EXPECT_NEAR(out[10], 60.0 + 12.0 / 4800, 1e-5);
    EXPECT_EQ(firstEqual(out, 72.0f, 10), 10 + 4799) << "lands exactly on 72 after 4800 samples";
    EXPECT_LT(out[10 + 4797], 72.0f);

    // A second change in the middle restarts from the value reached and takes the full time again.
    auto again = preparedOp("glide");
    // Index 2400 is half-way from 60 to 72, at 66. The 18 down to 48 then take another 4800
    // samples from index 2401.
    Signal in2 = steps({{1, 60.0f}, {2400, 72.0f}, {6000, 48.0f}});
    auto out2 = again.render(static_cast<int>(in2.size()), {in2.data()});
    EXPECT_NEAR(out2[2400], 66.0, 0.01);
    EXPECT_EQ(firstEqual(out2, 48.0f, 2401), 2401 + 4799);
}

TEST(Glide, AGateAtOrBelowHalfJumpsAndAHighOneGlides) {
    auto op = preparedOp("glide");
    Signal in = steps({{1, 60.0f}, {10, 72.0f}, {10, 48.0f}});
    // The gate is exactly 0.5 up to index 10 and 1 from index 11, where the input also drops to
    // 48. The first change therefore jumps and the second glides by 0.005 per sample.
    Signal gate = steps({{11, 0.5f}, {10, 1.0f}});
    auto out = op.render(21, {in.data(), gate.data()});
    EXPECT_EQ(out[1], 72.0f);
    EXPECT_NEAR(out[11], 72.0 - 24.0 / 4800, 1e-4);
}

TEST(Glide, NewTimeAppliesToTheRemainingDistanceAndResetTakesTheNextInputAtOnce) {
    auto op = preparedOp("glide");
    Signal in = steps({{1, 0.0f}, {1000, 1.0f}});
    op.render(1001, {in.data()});
    // About a fifth of the way is done at this point; with the time at 0 the rest is covered in a
    // single sample.
    op.setParam("glideMs", 0);
    Signal one = {1.0f};
    EXPECT_EQ(op.render(1, {one.data()})[0], 1.0f);
    op.reset();
    Signal five = {5.0f};
    EXPECT_EQ(op.render(1, {five.data()})[0], 5.0f);
    EXPECT_EQ(op.render(3), (Signal{5.0f, 5.0f, 5.0f})) << "unconnected: holds";

    auto nan = preparedOp("glide");
    Signal bad = {1.0f, kNaNf, 2.0f};
    EXPECT_TRUE(std::isnan(nan.render(3, {bad.data()})[2])) << "NaN stays until reset";
    nan.reset();
    EXPECT_EQ(nan.render(1, {five.data()})[0], 5.0f);
}

TEST(Slew, RisesAndFallsAtItsRates) {
    auto op = preparedOp("slew");
    Signal in = steps({{1000, 1.0f}, {3000, 0.0f}});
    auto out = op.render(4000, {in.data()});
    // Rising by 1/480 per sample, the 480th sample, index 479, reaches 1.
    EXPECT_EQ(firstEqual(out, 1.0f), 479) << "about 480 samples up";
    const int down = firstEqual(out, 0.0f, 1000);
    EXPECT_NEAR(down - 1000, 2400, 1) << "about 2400 samples down";

    auto small = preparedOp("slew");
    // 0.001 is less than the 1/480 allowed per sample, so the output must equal the input and not
    // overshoot it.
    Signal tiny = {0.001f};
    EXPECT_EQ(small.render(1, {tiny.data()})[0], 0.001f) << "a step below one sample's rate is followed";
}

TEST(Smooth, TimeConstantPassThroughAndHold) {
    auto op = preparedOp("smooth");
    Signal one = filled(4800, 1.0f);
    auto out = op.render(4800, {one.data()});
    // 480 samples are 10 ms, where a one-pole smoother has covered 1 - 1/e of the step.
    EXPECT_NEAR(out[479], 1.0 - std::exp(-1.0), 1e-4) << "63% after one time constant (10 ms)";

    auto pass = preparedOp("smooth", 48000.0, {{"time", 0}});
    Signal n = tstest::noise(64);
    EXPECT_EQ(pass.render(64, {n.data()}), n);
    auto nanTime = preparedOp("smooth", 48000.0, {{"time", std::nan("")}});
    EXPECT_EQ(nanTime.render(64, {n.data()}), n);
    // An infinite time never moves away from the starting state of 0.
    auto hold = preparedOp("smooth", 48000.0, {{"time", INFINITY}});
    EXPECT_EQ(hold.render(64, {n.data()}), filled(64, 0.0f));

    // Unconnected: zeros out, the state waits for the input to return.
    op.render(64);
    Signal back = {1.0f};
    // The state was within 0.0001 of 1 before the gap. Had it been cleared, one sample would only
    // bring it to about 0.002.
    EXPECT_GT(op.render(1, {back.data()})[0], 0.99f);
}

TEST(Ramp, FiresOnceWhileHeldAndRearmsBelowHalf) {
    auto op = preparedOp("ramp", 48000.0, {{"timeMs", 1}});  // 48 samples
    // The segments start at indices 0, 2, 102, 107 and 112. The 0.5 stretch tests the threshold
    // itself, 0.4 re-arms, and 0.6 is enough to fire again.
    Signal trig = steps({{2, 0.0f}, {100, 1.0f}, {5, 0.5f}, {5, 0.4f}, {100, 0.6f}});
    auto out = op.render(static_cast<int>(trig.size()), {trig.data()});
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_NEAR(out[2], 1.0 / 48, 1e-6) << "the firing sample outputs the first step";
    // The firing sample is step 1 of 48, so step 48 is 47 samples later.
    EXPECT_EQ(out[2 + 47], 1.0f);
    EXPECT_EQ(out[101], 1.0f) << "held high: one ramp only";
    EXPECT_EQ(out[106], 1.0f) << "exactly 0.5 neither fires nor re-arms";
    EXPECT_NEAR(out[112], 1.0 / 48, 1e-6) << "re-armed below 0.5, fires again";

    auto falling = preparedOp("ramp", 48000.0, {{"startVal", 1}, {"endVal", 0}, {"timeMs", 0}});
    Signal fire = {1.0f};
    EXPECT_EQ(falling.render(1, {fire.data()})[0], 0.0f) << "time 0: the end value at once";
}

}  // namespace
