/*
 * Renders clicks and noise through three spatial ops, keyed "ER", "diffuser" and "allpassChain",
 * and checks tap positions, gains, latency, energy and parameter limits. A test builds an op with
 * preparedOp, renders through it and measures the returned Signal. The op keeps its state from one
 * render to the next, and the tests with null input depend on that: they send a click first, then
 * listen to what still sounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Searches the half-open range [from, to). The strict comparison keeps the earliest of equal
// peaks, and an empty range returns its start without reading a sample.
int argmaxAbs(const Signal& s, std::size_t from, std::size_t to) {
    std::size_t best = from;
    for (std::size_t i = from; i < to; ++i)
        if (std::fabs(s[i]) > std::fabs(s[best])) best = i;
    return static_cast<int>(best);
}

// ------------------------------------------------------------------ ER

TEST(EarlyReflections, TwelveTapsAtTheRoomTimesWithFallingGains) {
    // At the highest air cut-off the filter barely spreads a click, so each
    // tap's peak sits at its delay and the peaks fall with the tap gains.
    const int taps[] = {254, 418, 629, 907, 1186, 1507, 1834, 2203, 2573, 2947, 3370, 3806};
    OpDriver op = preparedOp("ER", 48000, {{"airHz", 1e9}});
    Signal out = op.render(4000, {impulse(4000).data()});
    EXPECT_EQ(samplesAbove(out, 1e-3f).front(), 254);
    double previous = 1.0;
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        // Seven samples around the tap. The closest two taps are 418 - 254 = 164 samples apart, so
        // no neighbour can fall into the window.
        EXPECT_EQ(argmaxAbs(out, taps[k] - 3, taps[k] + 4), taps[k]);
        const double gain = 0.85 / (1.0 + 0.45 * k);
        // Dividing by the first tap cancels any scale the taps share. For k = 1 the ratio is 1 /
        // 1.45 = 0.69.
        EXPECT_NEAR(out[taps[k]] / out[taps[0]], gain / 0.85, 0.03);
        EXPECT_LT(out[taps[k]], previous);
        previous = out[taps[k]];
    }
}

TEST(EarlyReflections, RoomSizeScalesTheTapTimes) {
    struct Case {
        double roomSize, rate;
        int firstTap;
    };
    // A first tap of 254.4 samples at 48 kHz fits the rows once rounded: x 2 gives 509, x 0.25
    // gives 64, x 44.1/48 gives 234. Size 5 is held at 2.
    for (Case c : {Case{2.0, 48000, 509}, Case{0.25, 48000, 64}, Case{5.0, 48000, 509}, Case{1.0, 96000, 509},
                   Case{1.0, 44100, 234}}) {
        SCOPED_TRACE(testing::Message() << c.roomSize << " at " << c.rate);
        OpDriver op = preparedOp("ER", c.rate, {{"roomSize", c.roomSize}, {"airHz", 1e9}});
        Signal out = op.render(1000, {impulse(1000).data()});
        EXPECT_EQ(samplesAbove(out, 1e-3f).front(), c.firstTap);
    }
}

TEST(EarlyReflections, MixZeroIsTheInputAndMixOneLeaksOnlyTheCosineOfHalfPi) {
    Signal in = noise(2000);
    OpDriver dry = preparedOp("ER", 48000, {{"mix", 0.0}});
    EXPECT_EQ(dry.render(2000, {in.data()}), in);
    OpDriver wet = preparedOp("ER", 48000, {{"mix", 1.0}});
    // The render ends before the first tap at 254, so out[0] holds the dry path alone. The
    // tolerance is below cos(pi/2), about 6e-17, so an exact zero would fail.
    Signal out = wet.render(100, {impulse(100).data()});
    EXPECT_NEAR(out[0], std::cos(M_PI / 2), 1e-18);
}

TEST(EarlyReflections, AirCutOffIsHeldBetween20HzAndJustBelowHalfTheRate) {
    struct Case {
        double asked, held;
    };
    Signal in = noise(6000);
    // 23520 is 0.49 x 48000, and NaN must render like 8000.
    for (Case c : {Case{5, 20}, Case{30000, 23520}, Case{kNaN, 8000}}) {
        SCOPED_TRACE(c.asked);
        OpDriver asked = preparedOp("ER", 48000, {{"airHz", c.asked}});
        OpDriver held = preparedOp("ER", 48000, {{"airHz", c.held}});
        EXPECT_EQ(asked.render(6000, {in.data()}), held.render(6000, {in.data()}));
    }
}

TEST(EarlyReflections, NullOutputLeavesTheStateAndNullInputKeepsTheTapsSounding) {
    OpDriver op = preparedOp("ER");
    Signal click = impulse(64);
    float scratch[64];
    op.call({click.data()}, {nullptr}, 64);  // nothing moves
    op.call({click.data()}, {scratch}, 64);  // the click enters now
    Signal rest = op.render(400, {nullptr});
    // The click sits 64 samples before this render. Had the null-output call advanced the op, its
    // click would put a first tap at 254 - 128 = 126.
    EXPECT_EQ(samplesAbove(rest, 1e-3f).front(), 254 - 64);
}

// ------------------------------------------------------------------ diffuser

TEST(Diffuser, ReportsTheSumOfItsStageDelays) {
    struct Case {
        double rate, size;
        int latency;
    };
    // Size 9 is held at 2 and rate 0 acts as 48000. Size 2 gives 3358, not 2 x 1677 = 3354, so the
    // total cannot simply be scaled.
    for (Case c : {Case{48000, 1, 1677}, Case{48000, 2, 3358}, Case{48000, 9, 3358}, Case{48000, 0.5, 838},
                   Case{44100, 1, 1540}, Case{0, 1, 1677}}) {
        SCOPED_TRACE(testing::Message() << c.size << " at " << c.rate);
        OpDriver op = preparedOp("diffuser", c.rate, {{"size", c.size}});
        EXPECT_EQ(op.latency(), c.latency);
    }
}

TEST(Diffuser, PassesAllEnergyAndRingsOutWithoutInput) {
    for (double g : {0.7, -0.5}) {
        SCOPED_TRACE(g);
        OpDriver op = preparedOp("diffuser", 48000, {{"g", g}});
        Signal head = op.render(64, {impulse(64).data()});
        // The energy sum needs both parts, so the stages must carry over from the head render.
        Signal tail = op.render(48000 * 2, {nullptr});
        EXPECT_NEAR(energy(head) + energy(tail), 1.0, 1e-3);
        // g^4 of the click passes at once.
        EXPECT_NEAR(head[0], std::pow(g, 4), 1e-6);
        EXPECT_GT(peakAbs(tail), 1e-3);
    }
}

// ------------------------------------------------------------------ allpassChain

TEST(AllpassChain, WithoutFeedbackIsADelayOfTheStageSumAndKeepsTheEnergy) {
    // Stage delays 1920 x (1 + 40/47 + 167/47 + 147/47) = 16381.3 samples at 40 ms.
    OpDriver op = preparedOp("allpassChain", 48000, {{"feedback", 0.0}});
    Signal out = op.render(17000, {impulse(17000).data()});
    EXPECT_NEAR(argmaxAbs(out, 0, out.size()), 16381, 1);
    OpDriver ringing = preparedOp("allpassChain", 48000, {{"feedback", 0.6}});
    Signal rung = ringing.render(48000 * 3, {impulse(48000 * 3).data()});
    // Linear reads at fractional delays lose a little treble on every pass.
    EXPECT_NEAR(toDb(std::sqrt(energy(rung))), 0.0, 3.0);
}

TEST(AllpassChain, ResetJumpsToTheTargetsWhileASetGlides) {
    Signal in = noise(4000);
    OpDriver prepared = preparedOp("allpassChain", 48000, {{"delayMs", 80}, {"feedback", 0.3}, {"modDepth", 1}});
    OpDriver gliding = preparedOp("allpassChain");
    gliding.setParam("delayMs", 80).setParam("feedback", 0.3).setParam("modDepth", 1);
    EXPECT_NE(gliding.render(4000, {in.data()}), prepared.render(4000, {in.data()}));
    gliding.reset();
    // Both ops have noise in their lines by now, so both need the reset before their renders can
    // match.
    prepared.reset();
    EXPECT_EQ(gliding.render(4000, {in.data()}), prepared.render(4000, {in.data()}));
}

}  // namespace
