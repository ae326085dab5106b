// "chordCloudCore" and "chordArp": the chord's pitches in the spectrum, the
// dry paths, the step clock and its sync, silence, and a creation rate that
// is not a number (which used to hang the op).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ops/filters/filter_test_util.h"

namespace {

using namespace tstest;

constexpr double kFs = 48000.0;

// Index of the first sample where two signals differ, or -1.
int firstDifference(const Signal& a, const Signal& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return static_cast<int>(i);
    return -1;
}

TEST(ChordCloudCore, DefaultChordSoundsItsSixVoices) {
    const Signal x = noise(96000, 0.005f, 7);  // quiet enough that the saturator stays linear
    Signal out = preparedOp("chordCloudCore", kFs, {{"drift", 0}, {"motionStrength", 0}, {"q", 50}, {"depth", 2}})
                     .render(96000, {x.data()});
    for (double hz : {261.63, 329.63, 392.00, 523.25, 659.26, 783.99}) {
        SCOPED_TRACE(hz);
        const double quarterTone = std::exp2(0.5 / 12.0);
        // The loop's averaging filter adds 0.2 samples to each period: the peak sits a few cents flat.
        double peak = 0.0;
        for (int cents = -30; cents <= 10; ++cents)
            peak = std::max(peak, magnitudeAt(out, hz * std::exp2(cents / 1200.0), kFs, 48000, 96000));
        EXPECT_GT(toDb(peak / magnitudeAt(out, hz * quarterTone, kFs, 48000, 96000)), 10.0);
        EXPECT_GT(toDb(peak / magnitudeAt(out, hz / quarterTone, kFs, 48000, 96000)), 10.0);
    }
}

TEST(ChordCloudCore, SilenceDryPathAndNoRingingAtQOne) {
    const Signal zeros = filled(48000, 0.0f);
    for (const char* key : {"chordCloudCore", "chordArp"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(peakAbs(preparedOp(key, kFs, {{"arpRate", 20}}).render(48000, {zeros.data()})), 0.0);
        // "depth" 0: the dry input times the output gain.
        const Signal x = noise(4096, 0.5f, 8);
        Signal out = preparedOp(key, kFs, {{"depth", 0}, {"output", -6}}).render(4096, {x.data()});
        for (int i = 0; i < 4096; ++i) ASSERT_FLOAT_EQ(out[i], static_cast<float>(x[i] * std::pow(10.0, -6.0 / 20.0)));
    }
    // "q" 1: loop feedback 0, so an impulse dies at once instead of ringing.
    auto tailDb = [](double q) {
        Signal out = preparedOp("chordCloudCore", kFs, {{"q", q}}).render(24000, {impulse(24000).data()});
        return rmsDb(out, 2400) - rmsDb(out, 0, 2400);
    };
    EXPECT_LT(tailDb(1), -80.0);
    EXPECT_GT(tailDb(20), -40.0);
}

TEST(ChordCloudCore, ANonNumberRateFallsBackInsteadOfHanging) {
    const Signal x = noise(1024, 0.5f, 9);
    for (const char* key : {"chordCloudCore", "chordArp"}) {
        for (double rate : {std::numeric_limits<double>::quiet_NaN(), 0.0, -44100.0, double(INFINITY)}) {
            SCOPED_TRACE(testing::Message() << key << " at " << rate);
            Signal out = preparedOp(key, rate, {}).render(1024, {x.data()});
            EXPECT_TRUE(allFinite(out));
            EXPECT_EQ(out, preparedOp(key, 48000.0, {}).render(1024, {x.data()}));
        }
    }
}

// The wet part starts on the first step that fires; before it the output is
// the dry input exactly.
int firstStep(const ParamList& params, const float* sync, int frames) {
    const Signal x = noise(frames, 0.5f, 10);
    Signal out = preparedOp("chordArp", kFs, params).render(frames, {x.data(), sync}, 64);
    return firstDifference(out, x);
}

TEST(ChordArp, TheFirstFreeRunningStepReadsPatternPositionOne) {
    // 10 steps per second: a step every 4800 samples, the first after 1/arpRate.
    const int step = 4800;
    const int slotOne = firstStep({{"arpRate", 10}, {"arpSteps", 2}}, nullptr, 2 * step);
    EXPECT_NEAR(slotOne, step, 1);
    // Slot 0 of the up pattern comes round on the eighth step.
    EXPECT_NEAR(firstStep({{"arpRate", 10}, {"arpSteps", 1}}, nullptr, 9 * step), 8 * step, 1);
    // "arpSteps" 0: nothing fires in any pattern.
    for (int pattern = 0; pattern <= 5; ++pattern)
        EXPECT_EQ(firstStep({{"arpRate", 20}, {"arpSteps", 0}, {"arpPattern", pattern}}, nullptr, 9600), -1) << pattern;
}

TEST(ChordArp, BpmSyncStepsOncePerRampCycle) {
    const int period = 1000, frames = 5000;
    Signal ramp(frames);
    for (int i = 0; i < frames; ++i) ramp[i] = static_cast<float>((i % period) / double(period));
    // The ramp wraps at 1000, 2000, ...: slot k of the up pattern fires on step k.
    for (int slot = 1; slot <= 4; ++slot)
        EXPECT_EQ(firstStep({{"bpmSync", 1}, {"arpRate", 0.1}, {"arpSteps", 1 << slot}}, ramp.data(), frames),
                  slot * period)
            << slot;
    // Without "syncTo" the clock runs at "arpRate".
    EXPECT_NEAR(firstStep({{"bpmSync", 1}, {"arpRate", 10}, {"arpSteps", 2}}, nullptr, 9600), 4800, 1);
    // With "bpmSync" off the ramp is ignored.
    EXPECT_EQ(firstStep({{"arpRate", 0.1}, {"arpSteps", 2}}, ramp.data(), frames), -1);
}

TEST(ChordArp, PerVoiceStepsPluckOneVoiceAtATime) {
    // One voice, then the whole chord: the first step's voice alone is quieter.
    const Signal x = noise(9600, 0.5f, 11);
    auto wetDb = [&](double pattern) {
        Signal out = preparedOp("chordArp", kFs, {{"arpRate", 10}, {"arpMode", 1}, {"arpPattern", pattern}})
                         .render(9600, {x.data()});
        for (int i = 0; i < 9600; ++i) out[i] -= x[i];
        return rmsDb(out, 4800, 9600);
    };
    EXPECT_LT(wetDb(0), wetDb(5) - 3.0);
}

}  // namespace
