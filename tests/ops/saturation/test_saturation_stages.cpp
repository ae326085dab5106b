// Console, transistor and op-amp stages as a listener measures them: the
// square-law FET's exact second harmonic, the amplifier cards' wet ceilings,
// the op-amp's slew limit, the germanium buffer's unequal halves and its DC
// blocker.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::preparedOp;

constexpr double kFs = 48000.0;

double meanOf(const std::vector<float>& x, std::size_t from) {
    return std::accumulate(x.begin() + static_cast<long>(from), x.end(), 0.0) / static_cast<double>(x.size() - from);
}

TEST(FetStage, SquareLawGivesASecondHarmonicOfASixthOfTheAmplitudeAndNoThird) {
    // y = -u - u^2/3: a sine of amplitude A gives H2/H1 = A/6 (-35.6 dB at 0.1).
    for (double amplitude : {0.1, 0.5}) {
        auto in = tstest::sine(48 * 120, 1000.0, kFs, amplitude);
        auto out = preparedOp("fetStage", kFs).render(static_cast<int>(in.size()), {in.data()});
        auto h = tstest::harmonicsDb(out, 1000.0, kFs, 48 * 20, 48 * 120);
        EXPECT_NEAR(h[2], 20.0 * std::log10(amplitude / 6.0), 0.01) << amplitude;
        EXPECT_LT(h[3], -100.0) << amplitude;
    }
}

TEST(AmplifierCards, WetPathStaysUnderItsLastTanhStage) {
    auto in = tstest::noise(4800, 4.0f, 3);
    // The B104A reaches its tanh(0.6); the BA283's cascade settles at 0.650 under tanh(1).
    for (auto [key, ceiling, reached] :
         {std::tuple{"neveB104A", std::tanh(0.6), 0.53}, std::tuple{"neveBA283OpAmp", std::tanh(1.0), 0.64}}) {
        auto out = preparedOp(key, kFs, {{"gain", 66}, {"drive", 24}, {"feedback", 0}})
                       .render(static_cast<int>(in.size()), {in.data()});
        EXPECT_LE(tstest::peakAbs(out), ceiling + 1e-6) << key;
        EXPECT_GT(tstest::peakAbs(out), reached) << key;
    }
}

TEST(Tg12345MicAmp, FullScaleAtTopGainSaturatesTheWetPath) {
    auto in = tstest::sine(4800, 1000.0, kFs, 1.0);
    auto out = preparedOp("tg12345MicAmp", kFs, {{"gain", 58}, {"character", 1}})
                   .render(static_cast<int>(in.size()), {in.data()});
    EXPECT_LE(tstest::peakAbs(out, 480), 1.0);
    EXPECT_GT(tstest::peakAbs(out, 480), 0.7);
}

TEST(Ne5534Stage, CompensationLimitsTheSlewAndCharacterZeroIsClean) {
    // 6 V/us at 22 pF; at 768 kHz that is 7.8 V per sample, under the 32 V swing.
    const double rate = 768000.0;
    std::vector<float> square(7680);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 384) % 2 ? -1.0f : 1.0f;
    auto slewed = preparedOp("ne5534Stage", rate, {{"drive", 36}, {"compPf", 22}})
                      .render(static_cast<int>(square.size()), {square.data()});
    double maxStep = 0.0;
    for (std::size_t i = 1; i < slewed.size(); ++i)
        maxStep = std::max(maxStep, std::fabs(double(slewed[i]) - slewed[i - 1]));
    EXPECT_LE(maxStep, 6e6 / rate * (1.0 + 1e-6));
    EXPECT_GT(maxStep, 6e6 / rate * 0.99);
    auto clean = preparedOp("ne5534Stage", rate, {{"drive", 36}, {"character", 0}})
                     .render(static_cast<int>(square.size()), {square.data()});
    EXPECT_NEAR(tstest::peakAbs(clean), std::pow(10.0, 36.0 / 20.0), 1e-3);
}

TEST(GermaniumBuffer, PositiveHalfSaturatesEarlierThanTheNegativeHalf) {
    // Default knees 0.25 and 0.7 (ratio 2.8): positive knee 1.4 / sqrt(2.8).
    const double rp = 1.4 / std::sqrt(2.8);
    for (float x : {1.0f, -1.0f}) {
        auto in = tstest::impulse(8, 0, x);
        auto out = preparedOp("germaniumBuffer", kFs, {{"drive", 12}}).render(8, {in.data()});
        double e = 3.9810717 * x;
        double expected = (x > 0 ? rp * std::tanh(e / rp) : 1.4 * std::tanh(e / 1.4)) / 1.4;
        EXPECT_NEAR(out[0], expected, 1e-6) << x;
    }
}

TEST(AdaptiveSaturator, OddCurvesKeepEvenHarmonicsBelowMinus100Db) {
    // Measured once the envelope has settled (a second), since its slow rise leaks into every bin.
    for (double curve : {0.0, 1.0, 2.0})
        for (double level : {-20.0, -6.0, 0.0}) {
            auto in = tstest::sine(48000 + 4800, 1000.0, kFs, std::pow(10.0, level / 20.0));
            auto out = preparedOp("adaptiveSaturator", kFs, {{"curve", curve}}).render(static_cast<int>(in.size()), {in.data()});
            auto h = tstest::harmonicsDb(out, 1000.0, kFs, 48000, 48000 + 4800);
            for (int k = 2; k <= 10; k += 2)
                EXPECT_LT(h[static_cast<std::size_t>(k)], -100.0) << "curve " << curve << " " << level << " dBFS H" << k;
        }
}

TEST(GermaniumBuffer, BlockerLeavesNoDcOnAFullScaleSine) {
    auto in = tstest::sine(96000, 1000.0, kFs, 1.0);
    auto out = preparedOp("germaniumBuffer", kFs, {{"drive", 24}}).render(static_cast<int>(in.size()), {in.data()});
    EXPECT_LT(std::fabs(meanOf(out, 48000)), 1e-4);
}

}  // namespace
