/*
 * Renders clicks, noise bursts and long noise through the "SDN" op and checks arrival times,
 * decay, tail handling and stability. Each test builds its op with preparedOp, drives it with
 * renderStereo and measures the returned channels. Successive renders on one op carry on from its
 * state, which is how a tail is followed across a parameter change.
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

TEST(SDN, DirectPathsArriveFirstAt503And528Samples) {
    OpDriver op = preparedOp("SDN");
    Signal click = impulse(2000);
    Stereo out = renderStereo(op, 2000, click.data(), click.data());
    EXPECT_EQ(samplesAbove(out.left, 1e-6f).front(), 503);
    EXPECT_EQ(samplesAbove(out.right, 1e-6f).front(), 528);
    EXPECT_NEAR(out.left[503], 0.2774, 1e-4);
    EXPECT_NEAR(out.right[528], 0.2645, 1e-4);
}

TEST(SDN, TailGrowsWithRt60UntilTheWallGainSaturates) {
    auto decay = [](double rt60) {
        const int length = 48000 * 2;
        // A new op for each call, so no tail leaks from one measurement into the next.
        OpDriver op = preparedOp("SDN", 48000, {{"rt60", rt60}});
        Signal click = impulse(length);
        return decayTimeSeconds(renderStereo(op, length, click.data(), click.data()).left, 48000);
    };
    const double shortTail = decay(0.4), defaultTail = decay(1.2), saturated = decay(2.0);
    EXPECT_GT(defaultTail, shortTail * 1.5);
    EXPECT_GT(saturated, defaultTail);
    // 8.0 asks for four times the decay of 2.0 yet must measure the same, because the gain has
    // already reached its ceiling.
    EXPECT_NEAR(decay(8.0), saturated, 1e-6);
}

TEST(SDN, Rt60AndDampingKeepTheTailWhileSizeEmptiesIt) {
    const int length = 9600;
    Signal burst = noise(length);
    // 2400 samples of noise, then 7200 of silence, so the end of the head holds tail alone.
    std::fill(burst.begin() + 2400, burst.end(), 0.0f);
    Signal silence(4800, 0.0f);
    struct Case {
        const char* name;
        double value;
        bool keepsTail;
    };
    for (Case c : {Case{"rt60", 2.0, true}, Case{"damping", 0.8, true}, Case{"rt60", 1.2, true},
                   Case{"size", 1.5, false}, Case{"width", 0.9, false}}) {
        SCOPED_TRACE(c.name);
        OpDriver op = preparedOp("SDN");
        Stereo head = renderStereo(op, length, burst.data(), burst.data());
        op.setParam(c.name, c.value);
        Stereo next = renderStereo(op, 4800, silence.data(), silence.data());
        // Compares the 480 samples on either side of the change: 9120 to 9599 of the head against
        // 0 to 479 of the next render.
        const double drop = rmsDb(next.left, 0, 480) - rmsDb(head.left, length - 480);
        if (c.keepsTail)
            EXPECT_GT(drop, -6.0);
        else  // only the wall low-pass states carry on
            EXPECT_LT(drop, -20.0);
    }
}

TEST(SDN, AnUnchangedValueChangesNothing) {
    Signal in = noise(4800);
    OpDriver plain = preparedOp("SDN"), poked = preparedOp("SDN");
    renderStereo(plain, 2400, in.data(), in.data());
    renderStereo(poked, 2400, in.data(), in.data());
    poked.setParam("rt60", 1.2).setParam("size", 1).setParam("damping", 0.3).setParam("width", 0.3);
    // The match is exact, so a setter that cleared or rebuilt state for an equal value would show
    // up here.
    EXPECT_EQ(renderStereo(plain, 2400, in.data() + 2400, in.data() + 2400).left,
              renderStereo(poked, 2400, in.data() + 2400, in.data() + 2400).left);
}

TEST(SDN, FullScaleNoiseAtTheLongestDecayStaysBounded) {
    const int length = 48000 * 10;
    Signal in = noise(length);
    OpDriver op = preparedOp("SDN", 48000, {{"rt60", 8}, {"size", 0.3}, {"damping", 0}});
    Stereo out = renderStereo(op, length, in.data(), in.data());
    EXPECT_TRUE(allFinite(out.left) && allFinite(out.right));
    EXPECT_LT(peakAbs(out.left), 20.0);
}

}  // namespace
