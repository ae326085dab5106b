#include <gtest/gtest.h>

#include <limits>

#include "ops/common/helpers.h"

#include "ops/common/delay_line.h"

namespace {

using kelm::dsp::DelayLine;
using kelm::dsp::delayLineLength;

TEST(DelayLineLength, RoundsUpAndAddsTheGuardSamples) {
    EXPECT_EQ(delayLineLength(5.0, 48000.0, 4), 240004);
    EXPECT_EQ(delayLineLength(4.5, 44100.0, 0), 198450);
    EXPECT_EQ(delayLineLength(1.0, 44100.5, 4), 44105);
    EXPECT_EQ(delayLineLength(5.0, 1e300, 4), std::numeric_limits<int>::max());  // capped, no overflow
}

TEST(DelayLine, ReadsExactStoredSamplesAtWholeDelaysAcrossTheWrap) {
    DelayLine<float> line(8);
    for (int i = 1; i <= 13; ++i) line.push(static_cast<float>(i));  // wraps once
    for (int delay = 1; delay <= 8; ++delay) {
        SCOPED_TRACE(delay);
        double expected = 14 - delay;
        EXPECT_EQ(line.tap(delay), expected);
        EXPECT_EQ(line.readLinear(delay), expected);
        EXPECT_EQ(line.readCubic(delay), expected);
    }
}

TEST(DelayLine, InterpolatesAStraightLineExactlyBetweenSamples) {
    DelayLine<double> line(64);
    for (int i = 1; i <= 100; ++i) line.push(i);
    for (double delay : {1.25, 2.5, 17.75, 62.9}) {
        SCOPED_TRACE(delay);
        EXPECT_NEAR(line.readLinear(delay), 101 - delay, 1e-9);
    }
    // The cubic's four taps span delays floor(d) - 1 .. floor(d) + 2: all history from 2 to length - 2.
    for (double delay : {2.0, 2.5, 17.75, 61.9}) {
        SCOPED_TRACE(delay);
        EXPECT_NEAR(line.readCubic(delay), 101 - delay, 1e-9);
    }
}

TEST(DelayLine, ClearEmptiesTheLine) {
    DelayLine<float> line(16);
    for (int i = 0; i < 20; ++i) line.push(1.0f);
    line.clear();
    for (int delay = 1; delay <= 16; ++delay) EXPECT_EQ(line.readCubic(delay + 0.5), 0.0);
}

TEST(DelayLine, AnyDelayReadsInsideTheLine) {
    DelayLine<float> line(4);
    line.push(1.0f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double delay : {-1e12, -3.5, 0.0, 7.25, 1e12, 1e300, nan}) {
        SCOPED_TRACE(delay);
        EXPECT_TRUE(std::isfinite(line.readCubic(delay)));
        EXPECT_TRUE(std::isfinite(line.readLinear(delay)));
    }
}

// The block reads at a held delay against readCubic after each push: the same
// bits for whole and fractional delays, from the shortest a block allows to the
// longest, and wherever the write position and the taps wrap. Delays a few ulps
// above a whole number are turned away.
TEST(DelayLine, HeldBlockReadsMatchReadCubicToTheLastBit) {
    const int length = 1000;
    const int block = 64;
    struct Case {
        double delay;
        bool served;
    } cases[] = {{67.0, true},          {67.5, true},   {123.456789, true}, {500.0, true},
                 {997.999999, true},   {998.0, true},  {998.5, false},     {66.9, false},
                 {300.0 + 1e-12, false}, {300.0 + 1e-6, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        DelayLine<float> line(length);
        EXPECT_EQ(line.canReadCubicHeld(c.delay, block), c.served);
        if (!c.served) continue;
        kelm::dsp::LcgRng rng{3};
        for (int i = 0; i < 2 * length; ++i) line.push(static_cast<float>(rng.bipolar()));
        // 74 samples a round (a block and 10 more) move the block's start over
        // the whole line and across its wrap several times.
        for (int round = 0; round < 54; ++round) {
            double held[block];
            line.readCubicHeld(c.delay, held, block);
            for (int i = 0; i < block; ++i) {
                ASSERT_EQ(held[i], line.readCubic(c.delay)) << "round " << round << " sample " << i;
                line.push(static_cast<float>(rng.bipolar()));
            }
            for (int i = 0; i < 10; ++i) line.push(static_cast<float>(rng.bipolar()));
        }
    }
}

TEST(DelayLine, PushBlockStoresLikePushAcrossTheWrap) {
    DelayLine<float> one(50), many(50);
    double values[30];
    for (int round = 0; round < 7; ++round) {
        for (int i = 0; i < 30; ++i) {
            values[i] = round * 30 + i + 0.25;
            one.push(static_cast<float>(values[i]));
        }
        many.pushBlock(values, 30);
        for (int delay = 1; delay <= 50; ++delay) ASSERT_EQ(many.tap(delay), one.tap(delay)) << round;
    }
}

}  // namespace
