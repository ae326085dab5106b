// "stepSeq", "noteStepSeq", "trigger", "roundRobin" and the three humanizers
// as a player hears them: which step or index each edge lands on, where the
// gate opens and closes, how delays, velocities and detunings are spread,
// whatever the order their settings arrive in, and what a note start through
// the graph runtime repeats.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ops/common/helpers.h"
#include "runtime/graph_runtime.h"
#include "support/op_driver.h"
#include "support/param_orders.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using tstest::OpDriver;
using tstest::preparedOp;
using tstest::Signal;

// One-sample pulses (rising edges) at the given samples.
Signal pulsesAt(int n, const std::vector<int>& at) {
    // Positions must lie below n. Two neighbouring positions merge into one wide pulse with a
    // single rising edge, so edges meant to count separately need a gap of at least one sample.
    Signal s(static_cast<std::size_t>(n), 0.0f);
    for (int i : at) s[static_cast<std::size_t>(i)] = 1.0f;
    return s;
}

// A pulse every `spacing` samples from `first`, `count` of them.
std::vector<int> evenlySpaced(int first, int spacing, int count) {
    // For example (10, 10, 3) gives 10, 20, 30; a count of 0 gives an empty list.
    std::vector<int> at;
    for (int k = 0; k < count; ++k) at.push_back(first + k * spacing);
    return at;
}

// For a gate or pulse output this lists the samples on which it is open.
std::vector<int> onesAt(const Signal& s) { return tstest::samplesAbove(s, 0.5f); }

// The value held just after each edge.
std::vector<float> valuesAfter(const Signal& out, const std::vector<int>& edges) {
    // Reads the edge sample itself, so the ops tested through it must respond on that very sample,
    // without delay.
    std::vector<float> v;
    for (int e : edges) v.push_back(out[static_cast<std::size_t>(e)]);
    return v;
}

// ------------------------------------------------------------------ stepSeq

TEST(StepSeq, EdgesWalkTheStepsOfTheCycle) {
    struct Case {
        double length;
        std::vector<float> expected;  // values after six edges
    };
    // A length of 0 acts as 1, and 3 wraps after the third edge. Length 12 does not wrap within
    // six edges, which is why its limit of 8 is tested separately with nine.
    const Case cases[] = {
        {3, {0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f}},
        {1, {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}},
        {0, {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}},
        {12, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}},
    };
    const auto edges = evenlySpaced(10, 10, 6);
    for (const Case& c : cases) {
        auto op = preparedOp("stepSeq", 48000.0,
                             {{"length", c.length}, {"s0", 0.1}, {"s1", 0.2}, {"s2", 0.3}, {"s3", 0.4}, {"s4", 0.5},
                              {"s5", 0.6}, {"s6", 0.7}, {"s7", 2.0}});
        auto trig = pulsesAt(80, edges);
        auto out = op.render(80, {trig.data()});
        EXPECT_EQ(out[5], 0.0f) << "silent before the first edge";
        EXPECT_EQ(valuesAfter(out, edges), c.expected) << "length " << c.length;
    }
    // Length 12 is 8: the ninth edge is back on step 0; "s7" 2 is clamped to 1.
    auto op = preparedOp("stepSeq", 48000.0, {{"length", 12}, {"s0", 0.1}, {"s7", 2.0}});
    // The eighth edge is at sample 80 and the ninth at 90, so sample 85 reads step 7 and sample 95
    // reads step 0 again.
    const auto nine = evenlySpaced(10, 10, 9);
    auto trig = pulsesAt(100, nine);
    auto out = op.render(100, {trig.data()});
    EXPECT_EQ(out[85], 1.0f);
    EXPECT_EQ(out[95], 0.1f);
}

TEST(StepSeq, AShorterLengthContinuesFromTheCurrentStep) {
    // Steps 0, 2 and 5 get different values so that the result tells where the sequence went: -1
    // would mean a restart at step 0.
    OpDriver op = preparedOp("stepSeq", 48000.0, {{"s2", 0.2}, {"s5", 0.5}, {"s0", -1.0}});
    auto trig = pulsesAt(64, evenlySpaced(1, 10, 6));  // steps 0 .. 5
    EXPECT_EQ(op.render(64, {trig.data()}).back(), 0.5f);
    op.setParam("length", 4);  // next step (5 + 1) mod 4 = 2, not 0
    auto one = pulsesAt(8, {1});
    EXPECT_EQ(op.render(8, {one.data()}).back(), 0.2f);
}

TEST(StepSeq, AStepValueIsLatchedAtItsEdge) {
    OpDriver op = preparedOp("stepSeq", 48000.0, {{"s0", 0.3}, {"length", 2}});
    auto one = pulsesAt(8, {1});
    EXPECT_EQ(op.render(8, {one.data()}).back(), 0.3f);
    // With a length of 2 the change is made while step 0 is still sounding. The first of the two
    // later edges moves to step 1 and the second returns to step 0, which picks up -0.4.
    op.setParam("s0", -0.4);
    EXPECT_EQ(op.render(8, {nullptr}).back(), 0.3f) << "held until the next edge on step 0";
    auto two = pulsesAt(16, {1, 9});
    EXPECT_EQ(op.render(16, {two.data()}).back(), -0.4f);
}

// -------------------------------------------------------------- noteStepSeq

TEST(NoteStepSeq, AGatedStepWithoutSlideOpensWithAOneSampleGap) {
    for (double slide : {0.0, 1.0}) {
        // The outputs are pitch, gate, accent and slide, in that order. Both steps are gated; only
        // the slide of step 1 varies between the two runs.
        auto op = preparedOp("noteStepSeq", 48000.0, {{"g0", 1}, {"g1", 1}, {"s1", slide}, {"p1", 0.25}});
        auto trig = pulsesAt(40, {10, 20});
        auto outs = op.renderAll(40, {trig.data()});
        const Signal& gate = outs[1];
        // The gate opens at sample 10 from a closed state, so no gap is needed there. At sample 20
        // it is already open: without slide it drops for that one sample to make a new rising
        // edge, with slide it stays open.
        Signal expected(40, 1.0f);
        std::fill_n(expected.begin(), 10, 0.0f);
        if (slide == 0.0) expected[20] = 0.0f;
        EXPECT_EQ(gate, expected) << "slide " << slide;
        EXPECT_EQ(outs[0][25], 0.25f) << "pitch of step 1";
        EXPECT_EQ(outs[3][25], static_cast<float>(slide));
    }
}

TEST(NoteStepSeq, ParameterNamesAndValuesFollowTheirRules) {
    auto edge = pulsesAt(8, {1});
    struct Case {
        tstest::ParamList params;
        int port;
        float expected;  // after the first edge (step 0)
    };
    // The first letter of a name picks the field and the number after it the step, so "gate" acts
    // like "g0". Ports 0, 1 and 2 are pitch, gate and accent. Where a name is rejected, the
    // expected value is the untouched default of 0.
    const Case cases[] = {
        {{{"g0", 0.5}}, 1, 0.0f},        // strictly above 0.5
        {{{"g0", 0.51}}, 1, 1.0f},
        {{{"gate", 1.0}}, 1, 1.0f},      // no digits: step 0
        {{{"a 0", 1.0}}, 2, 1.0f},       // leading blank skipped
        {{{"p0", 3.0}}, 0, 1.0f},        // clamped
        {{{"p200", 0.5}}, 0, 0.0f},      // beyond the steps
        {{{"p-1", 0.5}}, 0, 0.0f},       // negative
        {{{"x0", 0.5}}, 0, 0.0f},        // unknown field
        {{{"p0", 0.5}, {"p", 0.7}}, 0, 0.5f},  // a one-character name is ignored
    };
    for (const Case& c : cases) {
        auto op = preparedOp("noteStepSeq", 48000.0, c.params);
        EXPECT_EQ(op.renderAll(8, {edge.data()})[static_cast<std::size_t>(c.port)].back(), c.expected)
            << c.params.front().first;
    }
    // "length" 300 acts as 128: edge 129 lands on step 0 again.
    auto op = preparedOp("noteStepSeq", 48000.0, {{"length", 300}, {"p0", 0.5}, {"p127", -0.5}});
    // Edges fall on samples 1, 3, 5 and so on. The 128th is at 255, so sample 256 reads step 127;
    // the 129th at 257 is back on step 0.
    auto trig = pulsesAt(129 * 2 + 2, evenlySpaced(1, 2, 129));
    auto pitch = op.render(129 * 2 + 2, {trig.data()});
    EXPECT_EQ(pitch[128 * 2], -0.5f);
    EXPECT_EQ(pitch.back(), 0.5f);
}

// ------------------------------------------------------------------ trigger

TEST(Trigger, SwitchesOnAtTheHighAndOffAtTheLowThreshold) {
    // The thresholds compare in double precision: 0.4f lies just above 0.4.
    const float nan = std::nanf("");
    // The defaults are on at 0.5 and off at 0.4. Sample 1 at 0.45 is not enough to switch on,
    // while sample 4 at the same level keeps the gate open. A NaN changes nothing, so the gate
    // stays as it was.
    const Signal in = {0.0f, 0.45f, 0.3f, 0.5f, 0.45f, nan, 0.41f, 0.39f, 0.45f, 0.6f, nan, 0.0f};
    auto gate = preparedOp("trigger").render(12, {in.data()});
    EXPECT_EQ(gate, (Signal{0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0}));
    auto pulse = preparedOp("trigger", 48000.0, {{"mode", 1}}).render(12, {in.data()});
    EXPECT_EQ(pulse, (Signal{0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}));

    // A slow rise with a little ripple above the high threshold: one pulse.
    Signal ramp(2000);
    // The rise is 0.0005 per sample and the ripple swings by 0.02, so the signal crosses 0.5
    // several times but does not fall back to 0.4. Mode -3 must give pulses: an open gate would
    // count about a thousand samples.
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i / 2000.0 + 0.01 * std::sin(i * 0.3));
    auto once = preparedOp("trigger", 48000.0, {{"mode", -3}}).render(2000, {ramp.data()});
    EXPECT_EQ(onesAt(once).size(), 1u);

    // A high threshold below the low one pulls the low one down with it.
    const Signal near = {0.2f, 0.21f, 0.19f, 0.21f};
    // The low threshold becomes 0.2 too. Had it stayed at 0.4, the gate could not hold at 0.21 on
    // the second sample.
    auto low = preparedOp("trigger", 48000.0, {{"threshHi", 0.2}}).render(4, {near.data()});
    EXPECT_EQ(low, (Signal{1, 1, 0, 1}));
}

TEST(Trigger, SwitchesOffAtTheLowThresholdAskedWhicheverThresholdComesFirst) {
    // A rise from 0 to 1 and back over 2000 samples: on from the first sample
    // at 0.9 or above, off from the first one at 0.75 or below after the top.
    Signal tri(2000);
    for (std::size_t i = 0; i < tri.size(); ++i) tri[i] = static_cast<float>(1.0 - std::fabs(i / 1000.0 - 1.0));
    // Index of the first sample at or after `from` that passes the test, or the size of the signal
    // if there is none. Starting at 1000 keeps the search for the switch-off point away from the
    // low values of the rising half.
    const auto first = [&](std::size_t from, auto test) {
        return static_cast<int>(std::find_if(tri.begin() + static_cast<std::ptrdiff_t>(from), tri.end(), test) - tri.begin());
    };
    // Searched for rather than written down because of rounding: 0.9 stored as a float lies just
    // below 0.9, so sample 900 fails and 901 is the first to pass. The value 0.75 is exact, which
    // fixes the other end at 1250.
    const int on = first(0, [](float x) { return x >= 0.9; });
    const int off = first(1000, [](float x) { return x <= 0.75; });
    ASSERT_EQ(off, 1250);
    // In one of the two orders 0.75 arrives while the high threshold is still 0.5 and therefore
    // lies above it. The value asked for must be remembered and take effect once 0.9 follows.
    for (const tstest::ParamList& params : tstest::bothOrders({{"threshHi", 0.9}, {"threshLo", 0.75}})) {
        const auto ones = onesAt(preparedOp("trigger", 48000.0, params).render(2000, {tri.data()}));
        ASSERT_FALSE(ones.empty());
        EXPECT_EQ(ones.front(), on);
        EXPECT_EQ(ones.back(), off - 1);
        // A count equal to the distance between the ends means that the gate had no holes.
        EXPECT_EQ(static_cast<int>(ones.size()), off - on);
    }
}

TEST(Trigger, RaisingTheHighThresholdAgainRestoresTheLowOneAsked) {
    auto op = preparedOp("trigger", 48000.0, {{"threshHi", 0.2}});
    // The first setting pulled the effective low threshold to 0.2. The requested 0.4 must be kept
    // apart from the effective value, or it could not return here.
    op.setParam("threshHi", 0.5);
    const Signal in = {0.6f, 0.45f, 0.39f};
    EXPECT_EQ(op.render(3, {in.data()}), (Signal{1, 1, 0})) << "off at 0.4 again, not at 0.2";
}

// --------------------------------------------------------------- roundRobin

TEST(RoundRobin, CyclesInOrderWithANormalisedIndex) {
    auto op = preparedOp("roundRobin", 48000.0, {{"count", 4}});
    const auto edges = evenlySpaced(2, 4, 5);
    auto trig = pulsesAt(24, edges);
    auto outs = op.renderAll(24, {trig.data(), nullptr});
    EXPECT_EQ(valuesAfter(outs[0], edges), (std::vector<float>{0, 1, 2, 3, 0}));
    // The second output is index / (count - 1), so four indices give 0, 1/3, 2/3 and 1.
    EXPECT_EQ(valuesAfter(outs[1], edges), (std::vector<float>{0, 1.0f / 3, 2.0f / 3, 1, 0}));

    // A count of 0.5 acts as 1. The divisor count - 1 would then be 0, and the norm is expected to
    // be 0 rather than NaN.
    auto single = preparedOp("roundRobin", 48000.0, {{"count", 0.5}});
    auto ones = single.renderAll(24, {trig.data(), nullptr});
    EXPECT_EQ(tstest::peakAbs(ones[0]) + tstest::peakAbs(ones[1]), 0.0) << "count 1: index 0, norm 0";
}

TEST(RoundRobin, AResetEdgeBeforeATriggerOnTheSameSampleGivesIndexZero) {
    auto op = preparedOp("roundRobin");
    // Triggers at 1, 3 and 5 give indices 0, 1 and 2. The fourth would give 3, but the reset on
    // the same sample acts first, so the trigger starts the cycle anew.
    auto trig = pulsesAt(16, {1, 3, 5, 9});
    auto reset = pulsesAt(16, {9});
    auto index = op.render(16, {trig.data(), reset.data()});
    EXPECT_EQ(index[7], 2.0f);
    EXPECT_EQ(index[9], 0.0f);
}

TEST(RoundRobin, RandomModeIsUniformAndRepeatsItsSeed) {
    auto op = preparedOp("roundRobin", 48000.0, {{"mode", 1}, {"seed", 1}});
    constexpr int kTriggers = 4000;
    const auto edges = evenlySpaced(1, 2, kTriggers);
    auto trig = pulsesAt(2 * kTriggers + 2, edges);
    auto index = op.render(2 * kTriggers + 2, {trig.data(), nullptr});
    EXPECT_EQ(index[1], 0.0f) << "first word 1015568748 is below a quarter of 2^32";
    std::vector<int> counts(4, 0);
    for (float v : valuesAfter(index, edges)) ++counts[static_cast<std::size_t>(v)];
    // With the default count of 4 each index should appear about 1000 times in 4000 draws; the
    // tolerance allows 120 either way.
    for (int c : counts) EXPECT_NEAR(c / double(kTriggers), 0.25, 0.03);

    // reset + k_trigger (a note start) draws the same index every time.
    auto fromReset = [&](double seed) {
        // A count of 97 makes it unlikely that two seeds draw the same index by chance. Neither
        // input is connected, so the index comes from the trigger call alone.
        auto o = preparedOp("roundRobin", 48000.0, {{"mode", 1}, {"seed", seed}, {"count", 97}});
        std::vector<float> firsts;
        for (int note = 0; note < 3; ++note) {
            o.reset();
            o.trigger();
            firsts.push_back(o.render(4, {nullptr, nullptr})[0]);
        }
        return firsts;
    };
    // 5.9 floors to 5 and must repeat its index; 5000 is a different seed and must not.
    auto a = fromReset(5), b = fromReset(5.9), c = fromReset(5000);
    EXPECT_EQ(a, b) << "seeds are floored";
    EXPECT_EQ(a[0], a[1]);
    EXPECT_EQ(a[0], a[2]);
    EXPECT_NE(a, c);
}

// ---------------------------------------------------------- timingHumanizer

// Delay of each pulse after its edge (edges far enough apart that pulses keep order).
std::vector<int> pulseDelays(const tstest::ParamList& params, int edgeCount, int spacing, double rate = 48000.0) {
    // Pairs the k-th pulse with the k-th edge, which holds only while the longest delay is shorter
    // than `spacing`. The render runs one spacing past the last edge's slot so that its pulse can
    // still appear.
    auto op = preparedOp("timingHumanizer", rate, params);
    const auto edges = evenlySpaced(1, spacing, edgeCount);
    const int n = edgeCount * spacing + spacing;
    auto trig = pulsesAt(n, edges);
    auto pulses = onesAt(op.render(n, {trig.data()}, 512));
    EXPECT_EQ(pulses.size(), edges.size());
    std::vector<int> delays;
    // The size check above does not stop the function, so the loop is held to the shorter list in
    // case pulses are missing or extra.
    for (std::size_t k = 0; k < std::min(pulses.size(), edges.size()); ++k) delays.push_back(pulses[k] - edges[k]);
    return delays;
}

TEST(TimingHumanizer, UniformDelaysFillTheirRangeEvenly) {
    // 8 ms is 384 samples at 48 kHz, just under the spacing of 400 that keeps the pulses in order.
    auto delays = pulseDelays({{"amountMs", 8}}, 4000, 400);
    EXPECT_GE(*std::min_element(delays.begin(), delays.end()), 0);
    EXPECT_LE(*std::max_element(delays.begin(), delays.end()), 384);
    std::vector<int> quarters(4, 0);
    // Delays from 0 to 384 are 385 values, so d * 4 / 385 sorts them into quarters: 96 gives 0, 97
    // gives 1 and 384 gives 3. The limit of 3 keeps the index valid for a delay beyond the range.
    for (int d : delays) ++quarters[static_cast<std::size_t>(std::min(3, d * 4 / 385))];
    for (int q : quarters) EXPECT_NEAR(q / 4000.0, 0.25, 0.03);

    // The limit of 2 ms is 96 samples, and the longest delay must land on it exactly.
    auto capped = pulseDelays({{"amountMs", 8}, {"maxDelayMs", 2}}, 500, 400);
    EXPECT_EQ(*std::max_element(capped.begin(), capped.end()), 96);
    auto none = pulseDelays({{"amountMs", 0}}, 50, 10);
    EXPECT_EQ(*std::max_element(none.begin(), none.end()), 0) << "amount 0: on the edge sample";
}

TEST(TimingHumanizer, HalfNormalDelaysAverageTheirMean) {
    // Half-normal with scale 2 ms (96 samples): mean sqrt(2 / pi) x 96.
    auto delays = pulseDelays({{"amountMs", 2}, {"distribution", 1}}, 4000, 600);
    double sum = 0.0;
    for (int d : delays) sum += d;
    // The mean should be about 76.6 samples, give or take 3.8. The spacing of 600 is more than six
    // times the scale, so pulses hardly ever overtake the next edge.
    EXPECT_NEAR(sum / delays.size(), 0.798 * 96.0, 0.05 * 0.798 * 96.0);
}

TEST(TimingHumanizer, DropsAnEdgeWhile64PulsesWaitAndRepeatsAfterReset) {
    const tstest::ParamList params = {{"amountMs", 250}, {"maxDelayMs", 250}, {"seed", 3}};
    auto render = [&](int edgeCount) {
        auto op = preparedOp("timingHumanizer", 48000.0, params);
        // The 65 edges fall on samples 1 to 129, and the longest delay of 250 ms is 12000 samples.
        // A render of 14000 therefore has room for every pulse.
        auto trig = pulsesAt(14000, evenlySpaced(1, 2, edgeCount));
        return op.render(14000, {trig.data()});
    };
    auto sixtyFour = render(64), sixtyFive = render(65);
    // The comparison below means something only if no pulse has left the queue when the 65th edge
    // arrives at sample 129. That depends on the seed, so it is asserted here first.
    ASSERT_TRUE(onesAt(Signal(sixtyFour.begin(), sixtyFour.begin() + 132)).empty()) << "all 64 still pending";
    EXPECT_EQ(sixtyFive, sixtyFour) << "the 65th edge makes no pulse and draws nothing";

    auto op = preparedOp("timingHumanizer", 48000.0, params);
    auto trig = pulsesAt(14000, evenlySpaced(1, 2, 10));
    auto first = op.render(14000, {trig.data()});
    // The reset must restart the random sequence as well as the queue, or the second render would
    // have other delays.
    op.reset();
    EXPECT_EQ(op.render(14000, {trig.data()}), first);
}

// -------------------------------------------------------- velocityHumanizer

TEST(VelocityHumanizer, WithoutATriggerPassesTheVelocity) {
    // Values above 1 are read on the 0 to 127 scale and rounded: 126.5 becomes 127 and so 1.0,
    // while 200 is limited to 1. A value up to 1 passes as it is. Zero is raised to 1/127, and NaN
    // counts as full velocity.
    const Signal v = {100.0f, 0.5f, 0.0f, std::nanf(""), 200.0f, 126.5f};
    auto out = preparedOp("velocityHumanizer").render(6, {v.data(), nullptr});
    const Signal expected = {100.0f / 127, 0.5f, 1.0f / 127, 1.0f, 1.0f, 1.0f};
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
}

// Velocity held after each of `count` triggers.
std::vector<float> humanizedVelocities(const tstest::ParamList& params, float velocity, int count) {
    // The velocity is constant and the triggers are two samples apart, so each returned value is
    // one independent draw around the same centre.
    auto op = preparedOp("velocityHumanizer", 48000.0, params);
    const int n = 2 * count + 2;
    Signal v(static_cast<std::size_t>(n), velocity);
    const auto edges = evenlySpaced(1, 2, count);
    auto trig = pulsesAt(n, edges);
    return valuesAfter(op.render(n, {v.data(), trig.data()}), edges);
}

TEST(VelocityHumanizer, OffsetsStayInRangeAndSpreadAsDrawn) {
    // Starting from full velocity, upward offsets are cut off at 1 and downward ones may reach
    // 64/127. The extra 1e-6 allows for float rounding.
    auto loud = humanizedVelocities({{"amountSteps", 64}}, 1.0f, 10000);
    EXPECT_LE(*std::max_element(loud.begin(), loud.end()), 1.0f);
    EXPECT_GE(*std::min_element(loud.begin(), loud.end()), 1.0f - 64.0f / 127 - 1e-6f);

    // Normal: 0.5 x spread x z clamped to +-spread has a deviation of 0.48 spread.
    const double spread = 32.0 / 127;
    // A centre of 0.5 with a spread of about 0.252 stays between 0.248 and 0.752. The limits of
    // the velocity range are not touched, so they cannot narrow the measured deviation.
    auto normal = humanizedVelocities({{"amountSteps", 32}, {"distribution", 1}}, 0.5f, 10000);
    double sum = 0.0, sq = 0.0;
    for (float x : normal) {
        sum += x - 0.5;
        sq += (x - 0.5) * (x - 0.5);
        ASSERT_LE(std::fabs(x - 0.5), spread + 1e-6);
    }
    // The mean is subtracted so that a small shift of the centre does not pass for spread.
    const double mean = sum / normal.size();
    EXPECT_NEAR(std::sqrt(sq / normal.size() - mean * mean), 0.48 * spread, 0.03 * 0.48 * spread);

    EXPECT_EQ(humanizedVelocities({{"seed", 9}}, 0.5f, 20), humanizedVelocities({{"seed", 9}}, 0.5f, 20));
    EXPECT_NE(humanizedVelocities({{"seed", 9}}, 0.5f, 20), humanizedVelocities({{"seed", 10}}, 0.5f, 20));
    auto plain = humanizedVelocities({{"amountSteps", 0}}, 100.0f, 3);
    // With amount 0 the result is exactly 100/127, even though the triggers still arrive.
    EXPECT_EQ(plain, std::vector<float>(3, 100.0f / 127));
}

// ---------------------------------------------------------- tuningHumanizer

TEST(TuningHumanizer, ZeroDepthsGiveNoDetuningAtAll) {
    // The 30 triggers must not matter. The test is exact: 0 cents and a ratio of precisely 1 on
    // each sample.
    auto op = preparedOp("tuningHumanizer", 48000.0, {{"depthCents", 0}, {"staticCents", 0}});
    auto trig = pulsesAt(4096, evenlySpaced(5, 100, 30));
    auto outs = op.renderAll(4096, {trig.data()});
    EXPECT_EQ(outs[0], Signal(4096, 0.0f));
    EXPECT_EQ(outs[1], Signal(4096, 1.0f));
}

TEST(TuningHumanizer, CentsStayWithin100AndTheRatioFollowsThem) {
    for (double rate : {44100.0, 96000.0}) {
        auto op = preparedOp("tuningHumanizer", rate, {{"depthCents", 50}, {"staticCents", 50}, {"rateHz", 20}});
        auto trig = pulsesAt(48000, evenlySpaced(5, 1000, 40));
        auto outs = op.renderAll(48000, {trig.data()});
        // The two depths of 50 add up to the limit of 100 cents. A peak of exactly 100 shows that
        // the sum was held there and also that the drift covers its full range.
        EXPECT_EQ(tstest::peakAbs(outs[0]), 100.0) << "the drift reaches the limit";
        // The ratio is 2^(cents / 1200), so 100 cents give about 1.0595. It is checked on each
        // sample, since the drift moves both outputs together.
        for (std::size_t i = 0; i < outs[0].size(); ++i)
            ASSERT_NEAR(outs[1][i], std::exp2(outs[0][i] / 1200.0), 1e-6) << i;
    }
}

// The cents of the first sample after each note start (reset, then k_trigger).
std::vector<float> staticOffsetsPerNote(double seed) {
    // A drift depth of 0 leaves only the offset drawn at the note start, so the first sample shows
    // it directly.
    auto op = preparedOp("tuningHumanizer", 48000.0, {{"depthCents", 0}, {"staticCents", 30}, {"seed", seed}});
    std::vector<float> offsets;
    for (int note = 0; note < 3; ++note) {
        op.reset();
        op.trigger();
        offsets.push_back(op.renderAll(64, {nullptr})[0][0]);
        // Runs the op on for a while so that the next reset has something to undo.
        op.renderAll(500, {nullptr});
    }
    return offsets;
}

// A new seed and a new "staticCents" written between two blocks, in either
// order: the offset heard next is the new seed's first draw at the new scale.
TEST(TuningHumanizer, ASeedAndAStaticRangeWrittenTogetherDrawTheSameOffsetInEitherOrder) {
    // The expected value comes from the same generator class, seeded alike: its first draw between
    // -1 and 1, scaled by 20 cents.
    kelm::dsp::LcgRng rng{7};
    const float expected = static_cast<float>(20.0 * rng.bipolar());
    for (const tstest::ParamList& params : tstest::bothOrders({{"seed", 7}, {"staticCents", 20}})) {
        auto op = preparedOp("tuningHumanizer", 48000.0, {{"depthCents", 0}});
        // Plays a while with the old settings first, so that the op already holds an offset which
        // the new values have to replace.
        op.renderAll(300, {nullptr});
        for (const auto& [name, value] : params) op.setParam(name, value);
        const auto cents = op.renderAll(64, {nullptr})[0];
        // The first and the last sample of the block are both compared: the new offset applies at
        // once, without a glide and without a trigger.
        EXPECT_EQ(cents.front(), expected);
        EXPECT_EQ(cents.back(), expected);
    }
}

TEST(TuningHumanizer, ANoteStartDrawsTheSameOffsetForAGivenSeed) {
    auto a = staticOffsetsPerNote(4);
    EXPECT_EQ(a[0], a[1]);
    EXPECT_EQ(a[0], a[2]);
    EXPECT_NE(a, staticOffsetsPerNote(5));
    // Equal offsets would also result if nothing were drawn; a nonzero value excludes that.
    EXPECT_NE(a[0], 0.0f);
    EXPECT_LE(std::fabs(a[0]), 30.0f);
}

// ------------------------------------------------------------- graph level

// One node of `op` behind the note hooks; its first output is the graph output.
std::vector<float> noteStart(tshost::GraphRuntime& rt, int n) {
    // The order matters: the reset returns the nodes to their starting state, and the trigger then
    // makes the first draw from it. One call processes n samples, so n must not exceed the block
    // size given to prepare.
    rt.reset();
    rt.triggerNote();
    std::vector<float> l(static_cast<std::size_t>(n)), r(l);
    rt.process(nullptr, nullptr, l.data(), r.data(), n);
    return l;
}

TEST(SequencerGraph, ANoteStartRepeatsIndexOffsetAndVelocityForASeed) {
    namespace p = tstest::pcof;
    // The first output is heard; a second one goes to a spare buffer.
    const struct {
        const char* key;
        const char* params;
        std::string outputs;
    } nodes[] = {
        {"roundRobin", R"({"mode":1,"seed":7,"count":16})", p::out("index", 1) + "," + p::out("norm", 2)},
        {"tuningHumanizer", R"({"depthCents":0,"staticCents":40,"seed":7})", p::out("cents", 1) + "," + p::out("ratio", 2)},
        {"velocityHumanizer", R"({"amountSteps":40,"seed":7})", p::out("out", 1)},
    };
    // The node is listed under "triggerNodes", which is how the note start reaches it. The heard
    // output goes to buffer 1, which the graph also names as its output.
    for (const auto& nd : nodes) {
        SCOPED_TRACE(nd.key);
        const std::string doc = p::graph(3, p::node("n", nd.key, "", nd.outputs, nd.params), p::src(1),
                                         R"(,"instrument":{"triggerNodes":["n"]})");
        tshost::GraphRuntime rt;
        std::string error;
        ASSERT_TRUE(rt.loadPcofText(doc, error)) << error;
        ASSERT_TRUE(rt.prepare(48000.0, 128, error)) << error;
        auto first = noteStart(rt, 64);
        // Seed 7 is expected to give a nonzero first value in all three nodes; a zero could not be
        // told from a node that the trigger did not reach.
        EXPECT_NE(first[0], 0.0f) << "the note start drew a value";
        // Three more starts on the same runtime compare all 64 samples, not just the first.
        for (int note = 0; note < 3; ++note) EXPECT_EQ(noteStart(rt, 64), first);
    }
}

// Follows a gate from the sequencer into an envelope. The one-sample gap of a step without slide
// is what the envelope needs to see a new rising edge; a sliding step leaves the gate open and the
// envelope at its sustain level.
TEST(SequencerGraph, AGatedStepRestartsTheAttackUnlessItSlides) {
    namespace p = tstest::pcof;
    // Steps 0 .. 2 gated; step 2 slides. Edges every 2400 samples.
    const std::string doc = p::graph(
        6,
        p::node("seq", "noteStepSeq", p::in("trig", p::src(0)),
                p::out("pitch", 3) + "," + p::out("gate", 1) + "," + p::out("accent", 4) + "," + p::out("slide", 5),
                R"({"length":3,"g0":1,"g1":1,"g2":1,"s2":1})") +
            "," +
            p::node("env", "adsr", p::in("gate", p::src(1)), p::out("out", 2),
                    R"({"attackMs":10,"decayMs":10,"sustain":0.5,"releaseMs":10})"),
        p::src(2));
    tshost::GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(doc, error)) << error;
    ASSERT_TRUE(rt.prepare(48000.0, 128, error)) << error;
    // Each step lasts 2400 samples, while attack and decay of 10 ms are 480 samples each. The
    // envelope thus has ample time to reach its sustain level before the next edge.
    constexpr int kN = 3 * 2400;
    auto trig = pulsesAt(kN, {0, 2400, 4800});
    std::vector<float> l(kN), r(kN);
    // The runtime was prepared for blocks of 128, so the signal is fed in pieces of that size;
    // 7200 is not a multiple of 128 and the last piece has 32 samples.
    for (int off = 0; off < kN; off += 128)
        rt.process(trig.data() + off, trig.data() + off, l.data() + off, r.data() + off, std::min(128, kN - off));
    // Settled at the sustain level before each later edge; an attack after 2400
    // rises above it again, a slide at 4800 holds it.
    EXPECT_NEAR(l[2399], 0.5f, 1e-3);
    // The sustain level is 0.5, so a peak near 1 within this step can only come from a new attack.
    EXPECT_GT(*std::max_element(l.begin() + 2400, l.begin() + 4800), 0.99f) << "step 1 restarts the attack";
    EXPECT_NEAR(*std::max_element(l.begin() + 4800, l.end()), 0.5f, 1e-3) << "step 2 slides: no new attack";
}

}  // namespace
