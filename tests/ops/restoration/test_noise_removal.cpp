// "deNoise": the 1024-sample delay with no profile or no mix, and a tone's SNR
// in white noise raised once the noise has been learned; the profile survives
// a reset.

#include <gtest/gtest.h>

#include <cmath>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kFs = 48000.0;
constexpr int kDelay = 1024;

TEST(DeNoise, WithoutAProfileOrMixTheInputComesOut1024Late) {
    const Signal x = noise(8192, 0.5f, 8);
    OpDriver unlearned = preparedOp("deNoise", kFs);
    EXPECT_EQ(unlearned.latency(), kDelay);
    const Signal y = unlearned.render(8192, {x.data()}, 128);
    // Once four frames overlap the squared windows sum to 1.5 exactly.
    for (std::size_t i = 3 * 1024; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - kDelay], 1e-5) << i;
    OpDriver dry = preparedOp("deNoise", kFs, {{"mix", 0.0}, {"learn", 1.0}});
    const Signal d = dry.render(8192, {x.data()}, 128);
    EXPECT_EQ(peakAbs(d, 0, kDelay), 0.0);
    for (std::size_t i = kDelay; i < d.size(); ++i) ASSERT_EQ(d[i], x[i - kDelay]) << i;
}

// SNR in dB of the 1 kHz tone in y over [from, to).
double toneSnrDb(const Signal& y, std::size_t from, std::size_t to) {
    const double amplitude = 2.0 * magnitudeAt(y, 1000.0, kFs, from, to) / static_cast<double>(to - from);
    const double total = energy(y, from, to) / static_cast<double>(to - from);
    const double tonePower = amplitude * amplitude / 2.0;
    return 10.0 * std::log10(tonePower / std::max(total - tonePower, 1e-30));
}

TEST(DeNoise, LearnedNoiseRaisesAToneSnr) {
    const int second = static_cast<int>(kFs);
    OpDriver op = preparedOp("deNoise", kFs, {{"learn", 1.0}});
    const Signal hiss = noise(2 * second, 0.1f, 12);
    op.render(second, {hiss.data()}, 128);
    op.setParam("learn", 0.0);
    op.reset();  // the profile stays
    Signal x = sine(second, 1000.0, kFs, 0.1);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += hiss[i + static_cast<std::size_t>(second)];
    const Signal y = op.render(second, {x.data()}, 128);
    const double before = toneSnrDb(x, 4800, static_cast<std::size_t>(second) - kDelay);
    const double after = toneSnrDb(y, 4800 + kDelay, static_cast<std::size_t>(second));
    EXPECT_GT(after, before + 6.0);
}

}  // namespace
