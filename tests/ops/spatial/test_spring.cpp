/*
 * Checks echo timing, stereo routing, decay and stability of the "spring" and "springTank" ops.
 * The loop lengths of "spring" are read by autocorrelation with echoPeriod, while "springTank" is
 * timed by the first sample above a threshold. Tail tests feed a short burst followed by silence,
 * and consecutive renders on one op continue the same tail, so their input offsets have to follow
 * on from each other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ops/spatial/spatial_measure.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

// The lag in [from, to] at which x best matches itself or its negative: the
// loop's echo period (each pass inverts the echo).
int echoPeriod(const Signal& x, int from, int to) {
    int best = from;
    // Lower than any magnitude, so the first lag is always taken; the strict comparison below then
    // keeps the shortest lag on a tie.
    double bestValue = -1e300;
    for (int lag = from; lag <= to; ++lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i + static_cast<std::size_t>(lag) < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i + lag];
        // Taking the magnitude lets an inverted echo, whose products sum to a negative value, win
        // as readily as an upright one.
        if (std::fabs(sum) > bestValue) {
            bestValue = std::fabs(sum);
            best = lag;
        }
    }
    return best;
}

TEST(Spring, LoopsRecirculateEvery2640And2928SamplesAt48kHz) {
    struct Case {
        double mixLF, mixHF, chirpRate;
        // Expected loop length in samples, which scales with chirpRate: 2640 * 0.3 = 792 and 2928
        // * 0.3 = 878.4, so 878. A rate of 3 would give 7920, but the loop is held at 6553.
        int period;
    };
    // Stages off, so each loop is a plain echo of its length.
    for (Case c : {Case{1, 0, 1, 2640}, Case{0, 1, 1, 2928}, Case{1, 0, 0.3, 792}, Case{0, 1, 0.3, 878},
                   Case{1, 0, 3, 6553}}) {
        SCOPED_TRACE(testing::Message() << c.mixLF << " " << c.mixHF << " chirp " << c.chirpRate);
        OpDriver op = preparedOp("spring", 48000,
                                 {{"numStagesLF", 0}, {"numStagesHF", 0}, {"decay", 0.9}, {"mixLF", c.mixLF},
                                  {"mixHF", c.mixHF}, {"chirpRate", c.chirpRate}});
        // Room for several passes of the loop, so that echoes line up with each other as well as
        // with the first arrival.
        const int length = c.period * 5;
        Signal click = impulse(length);
        Stereo out = renderStereo(op, length, click.data(), click.data());
        // The low loop's low-pass lags each pass by about a sample.
        EXPECT_NEAR(echoPeriod(out.left, c.period - 200, c.period + 200), c.period, 2);
    }
}

TEST(Spring, LowPathIsMidAndHighPathIsSide) {
    Signal in = noise(6000);
    OpDriver midOnly = preparedOp("spring", 48000, {{"mixHF", 0}});
    Stereo mid = renderStereo(midOnly, 6000, in.data(), in.data());
    EXPECT_EQ(mid.left, mid.right);
    OpDriver sideOnly = preparedOp("spring", 48000, {{"mixLF", 0}});
    Stereo side = renderStereo(sideOnly, 6000, in.data(), in.data());
    // One channel is the exact negative of the other, so the high path vanishes in a mono sum.
    for (std::size_t i = 0; i < side.left.size(); ++i) ASSERT_EQ(side.left[i], -side.right[i]);
    // A left-only input is half its level on both sides.
    Signal half(in.size()), silence(in.size(), 0.0f);
    // The mid of (x, 0) is x / 2, and so is the mid of (x / 2, x / 2). Halving a float of ordinary
    // size is exact, which allows the strict comparison of the left outputs below.
    for (std::size_t i = 0; i < in.size(); ++i) half[i] = in[i] * 0.5f;
    OpDriver leftOnly = preparedOp("spring"), both = preparedOp("spring");
    EXPECT_EQ(renderStereo(leftOnly, 6000, in.data(), silence.data()).left,
              renderStereo(both, 6000, half.data(), half.data()).left);
}

TEST(Spring, ChangingTheDispersionKeepsTheTailAndTheTailDiesAway) {
    const int length = 48000 * 4;
    Signal burst = noise(length);
    std::fill(burst.begin() + 4800, burst.end(), 0.0f);
    OpDriver op = preparedOp("spring");
    Stereo head = renderStereo(op, 9600, burst.data(), burst.data());
    // Changed while only the tail is sounding: the noise stopped at sample 4800 and the head ran
    // to 9600.
    op.setParam("dispersion", 0.3).setParam("chirpRate", 1.5).setParam("numStagesLF", 10);
    Stereo next = renderStereo(op, 4800, burst.data() + 9600, burst.data() + 9600);
    // The reference is the silent-input half of the head. A cleared loop would fall far more than
    // 20 dB below it.
    EXPECT_GT(rmsDb(next.left, 0, 480), rmsDb(head.left, 4800) - 20.0);
    Stereo rest = renderStereo(op, length - 14400, burst.data() + 14400, burst.data() + 14400);
    // The last 4800 samples, close to four seconds in, have to be at least 60 dB below that same
    // reference.
    EXPECT_LT(rmsDb(rest.left, rest.left.size() - 4800), rmsDb(head.left, 4800) - 60.0);
}

TEST(Spring, FullScaleNoiseAtTheLongestDecayStaysBounded) {
    const int length = 48000 * 10;
    Signal in = noise(length);
    OpDriver op = preparedOp("spring", 48000, {{"decay", 0.95}, {"mixHF", 1}, {"numStagesLF", 60}, {"numStagesHF", 40}});
    Stereo out = renderStereo(op, length, in.data(), in.data());
    EXPECT_TRUE(allFinite(out.left) && allFinite(out.right));
    EXPECT_LT(peakAbs(out.left), 20.0);
}

}  // namespace

namespace {

using namespace tstest;

TEST(SpringTank, TheClickReachesEachSideAfterItsShortestFirstHalf) {
    // Shape 0 makes each all-pass a two-sample delay: 8 samples over four
    // stages after the first halves of 1158 and 1245 (left), 1186 and 1258 (right).
    OpDriver op = preparedOp("springTank", 48000, {{"shape", 0}, {"mix", 1}});
    Signal click = impulse(2000);
    auto outs = op.renderAll(2000, {click.data(), click.data()});
    // Above the dry leak of the float cos(pi/2), 4.4e-8.
    EXPECT_EQ(samplesAbove(outs[0], 1e-6f).front(), 1166);
    EXPECT_EQ(samplesAbove(outs[1], 1e-6f).front(), 1194);
}

TEST(SpringTank, DecayTimeFollowsTheDecaySetting) {
    for (double decay : {1.0, 3.0}) {
        SCOPED_TRACE(decay);
        // Half as long again as the decay asked for, so the fall can be measured within the
        // render: 72000 samples for 1 s and 216000 for 3 s.
        const int length = static_cast<int>(48000 * decay * 1.5);
        OpDriver op = preparedOp("springTank", 48000, {{"decay", decay}, {"mix", 1}});
        Signal click = impulse(length, 0, 0.5f);
        auto outs = op.renderAll(length, {click.data(), click.data()});
        // The tolerance scales with the setting: 0.8 to 1.2 s for a decay of 1, and 2.4 to 3.6 s
        // for 3.
        EXPECT_NEAR(decayTimeSeconds(outs[0], 48000), decay, 0.2 * decay);
    }
}

TEST(SpringTank, DecorrelatesAMonoInputUnlessTheSpringsAreAlike) {
    const int length = 48000;
    Signal burst = noise(length);
    std::fill(burst.begin() + 2400, burst.end(), 0.0f);
    OpDriver spread = preparedOp("springTank", 48000, {{"mix", 1}});
    auto outs = spread.renderAll(length, {burst.data(), burst.data()});
    // Correlation starts at 4800, after the burst has ended at 2400, so it judges the tail. The
    // magnitude is used because an inverted copy would be just as correlated.
    EXPECT_LT(std::fabs(correlation(outs[0], outs[1], 4800, length)), 0.5);
    // With scatter and drip both at 0 nothing tells the two sides apart, so a mono input has to
    // give bit-identical outputs.
    OpDriver alike = preparedOp("springTank", 48000, {{"mix", 1}, {"scatter", 0}, {"drip", 0}});
    auto same = alike.renderAll(length, {burst.data(), burst.data()});
    EXPECT_EQ(same[0], same[1]);
}

TEST(SpringTank, MixZeroIsTheInputAndTheLongestDecayStaysBounded) {
    // Different seeds for the two sides, so swapped or summed channels could not pass as the
    // input.
    Signal l = noise(4000, 1.0f, 11), r = noise(4000, 1.0f, 12);
    OpDriver dry = preparedOp("springTank", 48000, {{"mix", 0}});
    auto outs = dry.renderAll(4000, {l.data(), r.data()});
    EXPECT_EQ(outs[0], l);
    EXPECT_EQ(outs[1], r);
    const int length = 48000 * 10;
    Signal loud = noise(length);
    OpDriver op = preparedOp("springTank", 48000, {{"decay", 10}, {"length", 0.2}, {"scatter", 1}, {"drip", 1}, {"mix", 1}});
    auto held = op.renderAll(length, {loud.data(), loud.data()});
    EXPECT_TRUE(allFinite(held[0]) && allFinite(held[1]));
    EXPECT_LT(peakAbs(held[0]), 20.0);
}

}  // namespace
