// "ensemble", "unisonStack" and "vibrato" as a listener measures them: delays
// by cross-correlation and impulse position, detunings by DFT peaks, gains in
// dB, the vibrato's onset, fade and rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::OpDriver;
using tstest::preparedOp;
using tstest::Signal;

// ----------------------------------------------------------------- ensemble

TEST(Ensemble, WithoutSweepTheWetSignalIsTheInputTenMillisecondsLate) {
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        // This is a whole number of samples at all three rates (441, 480 and 960), so the output
        // can be compared with the input sample by sample.
        const int delay = static_cast<int>(std::lround(0.01 * rate));
        auto in = tstest::noise(4096, 0.5f);
        auto out = preparedOp("ensemble", rate, {{"depth", 0}, {"mix", 1}}).render(4096, {in.data()});
        EXPECT_EQ(tstest::latencyByCrossCorrelation(in, out, 1500), delay);
        for (int i = delay; i < 4096; ++i) ASSERT_NEAR(out[i], in[i - delay], 1e-6) << i;
        EXPECT_EQ(tstest::peakAbs(out, 0, static_cast<std::size_t>(delay)), 0.0);

        // Full depth at mix 0 shows that the sweep does not reach the dry path.
        auto dry = preparedOp("ensemble", rate, {{"mix", 0}, {"depth", 1}}).render(4096, {in.data()});
        EXPECT_EQ(dry, in) << "mix 0 passes the input";
    }
}

TEST(Ensemble, AMixStepIsSixtyThreePercentThereAfterTwentyMilliseconds) {
    // A square wave of period 960 samples: the 480-sample delay inverts it, so
    // the output is x (1 - 2 mix) while the smoothed mix moves.
    constexpr int kN = 4800;
    Signal square(kN);
    for (int i = 0; i < kN; ++i) square[i] = (i / 480) % 2 ? -0.5f : 0.5f;
    auto op = preparedOp("ensemble", 48000.0, {{"depth", 0}, {"mix", 0}});
    // Fills the delay line first, so the delayed wave is inverted from the first sample after the
    // mix write. 4800 samples are five whole periods, so the second render continues the wave
    // without a jump.
    op.render(kN, {square.data()});
    op.setParam("mix", 1.0);
    auto out = op.render(kN, {square.data()});
    // Sample 959 is the 960th after the write, 20 ms at 48 kHz. Solving out / x = 1 - 2 mix for
    // the mix, a ratio of -0.264 gives 0.632.
    const double mixAfter20ms = (1.0 - out[959] / square[959]) / 2.0;
    EXPECT_NEAR(mixAfter20ms, 1.0 - std::exp(-1.0), 0.005);
}

TEST(Ensemble, AtFullDepthAnImpulseReturnsOnlyBetweenFiveAndFifteenMilliseconds) {
    for (double rate : {44100.0, 96000.0}) {
        for (int preRoll : {0, 7777, 40000}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, impulse after " << preRoll);
            auto op = preparedOp("ensemble", rate, {{"depth", 1}, {"mix", 1}, {"rate", 10}});
            // Silence of different lengths moves the sweep on, so the impulse meets it at
            // different phases.
            op.render(preRoll, {nullptr});
            const int n = static_cast<int>(0.03 * rate);
            auto in = tstest::impulse(n);
            auto out = op.render(n, {in.data()});
            // The margins allow for delays that fall between samples: at 44.1 kHz, 5 ms is 220.5
            // samples and the window opens at 219.
            const auto first = static_cast<std::size_t>(0.005 * rate) - 1;
            const auto last = static_cast<std::size_t>(0.015 * rate) + 2;
            EXPECT_EQ(tstest::peakAbs(out, 0, first), 0.0);
            EXPECT_EQ(tstest::peakAbs(out, last), 0.0);
            EXPECT_GT(tstest::peakAbs(out, first, last), 0.0);
        }
    }
}

// -------------------------------------------------------------- unisonStack

// Frequencies of the spectral peaks nearest each expected frequency (Hann
// window over 2^17 samples, parabolic interpolation between bins).
double peakNear(const std::vector<double>& power, double hz, double rate) {
    // Expects N / 2 + 1 entries, from DC to half the sample rate, so this is rate / N: about 0.37
    // Hz for 2^17 samples at 48 kHz.
    const double binHz = rate / (2.0 * (power.size() - 1));
    const auto centre = static_cast<std::size_t>(hz / binHz);
    // Searches 2.5 cents either way, 16 bins at 4 kHz. Copies 5 cents apart are about 31 bins
    // apart, so a neighbour's peak stays out of range.
    const std::size_t reach = static_cast<std::size_t>(2.5 / 1200.0 * std::log(2.0) * hz / binHz) + 1;
    std::size_t best = centre;
    for (std::size_t k = centre - reach; k <= centre + reach; ++k)
        if (power[k] > power[best]) best = k;
    // A windowed peak is close to a parabola in log power. Its vertex lies a fraction of a bin
    // from the highest bin, and equal neighbours give no shift.
    const double a = std::log(power[best - 1]), b = std::log(power[best]), c = std::log(power[best + 1]);
    return (best + 0.5 * (a - c) / (a - 2.0 * b + c)) * binHz;
}

std::vector<double> hannPower(const Signal& x) {
    Signal w(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        w[i] = static_cast<float>(x[i] * 0.5 * (1.0 - std::cos(2.0 * M_PI * i / x.size())));
    auto p = tstest::powerSpectrum(w);
    // The length matters to peakNear, which derives its bin width from it.
    p.resize(x.size() / 2 + 1);
    return p;
}

TEST(UnisonStack, CopiesSitEvenlyAcrossTheDetune) {
    constexpr int kN = 1 << 17;
    const struct {
        double voices;
        std::vector<double> cents;
    } cases[] = {{2, {-10, 10}}, {5, {-10, -5, 0, 5, 10}}};
    // The 20 cents are the whole width: five copies sit 20 / 4 = 5 cents apart from -10 to 10, and
    // two take the ends.
    for (const auto& c : cases) {
        auto in = tstest::sine(kN + 2048, 4000.0, 48000.0, 0.5);
        auto op = preparedOp("unisonStack", 48000.0, {{"voices", c.voices}, {"detune", 20}, {"drift", 0}});
        auto out = op.render(kN + 2048, {in.data()});
        // Drops the first 2048 samples as start-up, which leaves exactly 2^17 for the transform.
        auto power = hannPower(Signal(out.begin() + 2048, out.end()));
        for (double cents : c.cents) {
            const double expected = 4000.0 * std::exp2(cents / 1200.0);
            const double found = peakNear(power, expected, 48000.0);
            EXPECT_NEAR(1200.0 * std::log2(found / expected), 0.0, 1.0) << c.voices << " copies, " << cents << " cents";
        }
    }
}

TEST(UnisonStack, VoiceCountOutputGainAndMixFollowTheirRules) {
    auto in = tstest::noise(3000, 0.5f);
    // Each call renders the same noise through a new instance, so any difference comes from the
    // parameters alone.
    auto render = [&](const tstest::ParamList& params) {
        return preparedOp("unisonStack", 48000.0, params).render(3000, {in.data()});
    };
    const auto one = render({{"voices", 1}, {"detune", 100}});
    EXPECT_EQ(render({{"voices", 0}, {"detune", 100}}), one);
    EXPECT_EQ(render({{"voices", -3}, {"detune", 100}}), one);
    // Shows that the voice count matters at all, without which the clamping checks around it would
    // prove little.
    EXPECT_NE(render({{"voices", 2}, {"detune", 100}}), one);
    EXPECT_EQ(render({{"voices", 12}, {"detune", 100}}), render({{"voices", 8}, {"detune", 100}}));
    EXPECT_EQ(render({{"output", 20}}), render({{"output", 6}}));

    const auto dry = render({{"mix", 0}, {"output", 20}});
    // "output" stops at 6 dB, so a setting of 20 still gives a factor of 10^(6/20), about 1.995.
    const double gain = std::pow(10.0, 6.0 / 20.0);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(dry[i], static_cast<float>(in[i] * gain)) << i;
    EXPECT_NEAR(tstest::rmsDb(dry) - tstest::rmsDb(in), 6.0, 1e-3);
}

TEST(UnisonStack, ASingleUndriftedCopyIsTheInput511SamplesEarlierHalvedAndSaturated) {
    auto in = tstest::noise(4096, 0.8f);
    auto op = preparedOp("unisonStack", 48000.0, {{"voices", 1}, {"drift", 0}});
    // Leaves old audio in the op, so the comparison below also depends on the reset clearing it.
    op.render(3000, {in.data()});
    op.reset();
    auto out = op.render(4096, {in.data()});
    for (int i = 1100; i < 4096; ++i) {
        // The saturator is s / sqrt(s^2 + 1): a delayed input of 0.8 is halved to 0.4 and comes
        // out as 0.371, added to the undelayed input.
        const double s = 0.5 * in[i - 511];
        ASSERT_NEAR(out[i], in[i] + s / std::sqrt(s * s + 1.0), 2e-5) << i;
    }
}

// ------------------------------------------------------------------ vibrato

TEST(Vibrato, WaitsThenFadesInLinearlyToAFiveHertzSine) {
    // At 48 kHz these are a 200 ms wait and a 500 ms fade, followed by one second at full depth.
    constexpr int kDelay = 9600, kFade = 24000, kN = kDelay + kFade + 48000;
    auto delayed = preparedOp("vibrato").render(kN);
    auto full = preparedOp("vibrato", 48000.0, {{"delayMs", 0}, {"attackMs", 0}}).render(kN);
    EXPECT_EQ(tstest::peakAbs(delayed, 0, kDelay), 0.0);
    for (int i = kDelay; i < kN; ++i) {
        // Near the sine's zero crossings the ratio would magnify rounding errors, so those samples
        // are skipped.
        if (std::fabs(full[i]) < 0.1f) continue;
        // The fade starts at 1 / 24000 on the first sample after the wait and reaches 1 at sample
        // 33599. Dividing equal sample indices also requires the oscillator to run on during the
        // wait.
        const double fade = std::min(1.0, (i - kDelay + 1) / double(kFade));
        ASSERT_NEAR(delayed[i] / full[i], fade, 1e-3) << i;
    }
    const auto steady = static_cast<std::size_t>(kDelay + kFade);
    EXPECT_NEAR(tstest::peakAbs(delayed, steady), 0.5, 1e-3);
    EXPECT_NEAR(tstest::zeroCrossingHz(delayed, 48000.0, steady), 5.0, 1e-3);
}

TEST(Vibrato, NoDelayFadesFromTheSecondSampleAndAResetKeepsTheOscillatorsPhase) {
    const tstest::ParamList params = {{"delayMs", 0}, {"attackMs", 0}, {"rate", 100}, {"depth", 2}};
    auto op = preparedOp("vibrato", 48000.0, params), straight = preparedOp("vibrato", 48000.0, params);
    auto first = op.render(5000);
    EXPECT_EQ(first[0], 0.0f);
    EXPECT_NE(first[1], 0.0f);
    EXPECT_NEAR(tstest::zeroCrossingHz(first, 48000.0), 50.0, 0.1) << "rate clamped to 50 Hz";
    EXPECT_NEAR(tstest::peakAbs(first), 1.0, 1e-3) << "depth clamped to 1";
    op.reset();
    auto after = op.render(100);
    // The second instance never resets, so its samples from 5000 on show where the oscillator
    // would be. Sample 0 is left out of the comparison because the new onset silences it.
    auto through = straight.render(5100);
    EXPECT_EQ(after[0], 0.0f) << "the onset starts again";
    for (int i = 1; i < 100; ++i) ASSERT_EQ(after[i], through[5000 + i]) << i;
}

TEST(Vibrato, ADelaySetAfterTheOnsetWaitsForTheNextReset) {
    auto op = preparedOp("vibrato", 48000.0, {{"delayMs", 10}, {"attackMs", 0}});
    // The 10 ms wait ends after 480 samples, so the vibrato is already sounding when the longer
    // delay is written.
    op.render(1000);
    op.setParam("delayMs", 100);
    EXPECT_GT(tstest::peakAbs(op.render(1000)), 0.0);
    op.reset();
    // 100 ms is 4800 samples, so after the reset the whole render falls inside the new wait.
    EXPECT_EQ(tstest::peakAbs(op.render(4800)), 0.0);
}

}  // namespace
