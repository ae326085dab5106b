// "srcResampler": the resting delay, the quality of a varispeed stretch against
// the ideal reading of a sine, and the delay held within its range so that a
// long slow stretch does not make a later speed-up wait.

#include <gtest/gtest.h>

#include <cmath>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kFs = 48000.0;
constexpr double kPi = 3.14159265358979323846;

TEST(SrcResampler, SpeedOneDelaysByEight) {
    OpDriver op = preparedOp("srcResampler", kFs);
    EXPECT_EQ(op.latency(), 8);
    const Signal x = noise(1024, 0.5f, 3);
    const Signal y = op.render(1024, {x.data()}, 128);
    for (std::size_t i = 8; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - 8], 1e-6) << i;
}

// SNR of a slowed-down sine against its ideal reading x(n - r(n)), r(n) = 8 + (1 - speed) n.
TEST(SrcResampler, VarispeedStretchKeepsASineClean) {
    for (double speed : {0.5, 0.8}) {
        for (double hz : {440.0, 3000.0, 12000.0}) {
            SCOPED_TRACE(speed);
            SCOPED_TRACE(hz);
            OpDriver op = preparedOp("srcResampler", kFs, {{"speed", speed}});
            const int n = static_cast<int>(4000 / (1.0 - speed));  // while the delay still moves
            const Signal x = sine(n, hz, kFs, 0.5);
            const Signal y = op.render(n, {x.data()}, 128);
            double signal = 0.0, error = 0.0;
            for (int i = 64; i < n; ++i) {
                const double r = 8.0 + (1.0 - speed) * i;
                const double ideal = 0.5 * std::sin(2.0 * kPi * hz * (i - r) / kFs);
                signal += ideal * ideal;
                error += (y[static_cast<std::size_t>(i)] - ideal) * (y[static_cast<std::size_t>(i)] - ideal);
            }
            EXPECT_GT(10.0 * std::log10(signal / error), hz < 10000.0 ? 70.0 : 40.0);
        }
    }
}

TEST(SrcResampler, DelayNeverWindsUpBeyondTheRing) {
    OpDriver op = preparedOp("srcResampler", kFs, {{"speed", 0.25}});
    const int slow = static_cast<int>(kFs);  // the delay reaches 4087 after 5439 samples
    const Signal x = sine(slow + 4800, 1000.0, kFs, 0.5);
    op.render(slow, {x.data()}, 128);
    op.setParam("speed", 2.0);
    const Signal fast = op.render(4800, {x.data() + slow}, 128);
    // At once twice the pitch: the delay falls from 4087 by one sample per sample.
    EXPECT_NEAR(zeroCrossingHz(fast, kFs, 100, 4000), 2000.0, 20.0);
}

TEST(SrcResampler, FastFromRestStaysAtTheShortestDelay) {
    OpDriver op = preparedOp("srcResampler", kFs, {{"speed", 4.0}});
    const Signal x = noise(2048, 0.5f, 5);
    const Signal y = op.render(2048, {x.data()}, 128);
    for (std::size_t i = 8; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - 8], 1e-6) << i;
}

}  // namespace
