// "granularBuffer" and "nimbus": where grains start, the dry/wet blend, and the
// per-instance seeding of "nimbus" (checked statistically: any two instances
// scatter differently, each around the set position).

#include <gtest/gtest.h>

#include <cmath>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kFs = 48000.0;

// First output sample above `level`.
int firstAbove(const Signal& y, float level) {
    for (std::size_t i = 0; i < y.size(); ++i)
        if (std::fabs(y[i]) > level) return static_cast<int>(i);
    return -1;
}

TEST(GranularBuffer, GrainsStartTheSetDelayBehindTheInput) {
    struct Case {
        double delayMs;
        int earliest, latest;
    };
    // A constant input from the first sample: the cloud sounds once a grain
    // reads behind the delay into it.
    for (const Case& c : {Case{0.0, 0, 600}, Case{100.0, 4800, 6500}, Case{0.01, 0, 600}}) {
        SCOPED_TRACE(c.delayMs);
        OpDriver op = preparedOp("granularBuffer", kFs, {{"delayMs", c.delayMs}, {"density", 200.0}, {"grainMs", 5.0}});
        const Signal x = filled(9600, 1.0f);
        const int first = firstAbove(op.render(9600, {x.data()}, 128), 0.01f);
        EXPECT_GE(first, c.earliest);
        EXPECT_LE(first, c.latest);
    }
}

TEST(GranularBuffer, BufMsIsIgnoredAndLevelScales) {
    const Signal x = noise(9600, 0.5f, 4);
    OpDriver plain = preparedOp("granularBuffer", kFs), poked = preparedOp("granularBuffer", kFs, {{"bufMs", 50.0}});
    const Signal a = plain.render(9600, {x.data()}, 128);
    EXPECT_EQ(a, poked.render(9600, {x.data()}, 128));
    OpDriver half = preparedOp("granularBuffer", kFs, {{"level", 0.5}});
    const Signal b = half.render(9600, {x.data()}, 128);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_FLOAT_EQ(b[i], a[i] * 0.5f);
}

TEST(Nimbus, MixZeroPassesTheInputAndOneGivesTheCloud) {
    const Signal x = noise(9600, 0.5f, 6);
    OpDriver dry = preparedOp("nimbus", kFs, {{"mix", 0.0}});
    EXPECT_EQ(dry.render(9600, {x.data()}, 128), x);
    // Grains start about half a second back: the wet cloud is silent before.
    OpDriver wet = preparedOp("nimbus", kFs, {{"mix", 1.0}, {"spread", 0.0}});
    const Signal long_ = noise(48000, 0.5f, 7);
    const Signal y = wet.render(48000, {long_.data()}, 128);
    const int first = firstAbove(y, 1e-6f);
    EXPECT_GE(first, 24000 - 10);
    EXPECT_LE(first, 24000 + 6000);
}

TEST(Nimbus, EveryInstanceScattersDifferently) {
    const Signal x = noise(48000, 0.5f, 8);
    OpDriver a = preparedOp("nimbus", kFs, {{"mix", 1.0}, {"spread", 1.0}, {"pitch", 12.0}});
    OpDriver b = preparedOp("nimbus", kFs, {{"mix", 1.0}, {"spread", 1.0}, {"pitch", 12.0}});
    const Signal ya = a.render(48000, {x.data()}, 128), yb = b.render(48000, {x.data()}, 128);
    EXPECT_NE(ya, yb);
    EXPECT_LT(std::fabs(correlation(ya, yb, 0, ya.size())), 0.5);
    // A reset instance keeps its generator running: not a repeat of its first run.
    a.reset();
    EXPECT_NE(a.render(48000, {x.data()}, 128), ya);
}

}  // namespace
