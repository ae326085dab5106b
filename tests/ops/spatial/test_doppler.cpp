/*
 * Drives the two doppler ops through an OpDriver and compares rendered impulses, tones and noise
 * with delays, levels and pitches worked out from geometry and the speed of sound. A case prepares
 * its own instance, since an op keeps its delay line and angle between renders. The last test
 * widens to the spatial ops named in its list: an unusable sample rate must give the same latency
 * and the same samples as 48 kHz.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Index of the largest magnitude, so an inverted click counts too. The first of equal peaks wins,
// and an empty signal gives 0.
int argmaxAbs(const Signal& s) {
    return static_cast<int>(std::max_element(s.begin(), s.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
                            s.begin());
}

// ------------------------------------------------------------------ dopplerField

TEST(DopplerField, AtRestIsAFixedDelayAndOneOverDistance) {
    // Speed 0 holds the angle at 0: the source sits listener - radius away.
    struct Case {
        double rate, radius, listener;
    };
    // The delay is distance / 343 x rate: 2.5 m at 48 kHz is 349.9 samples, 40 m at 192 kHz is
    // 22390.7. The long cases show that the delay memory grows with the rate.
    for (Case c : {Case{48000, 0.5, 3}, Case{96000, 10, 50}, Case{192000, 10, 50}, Case{22050, 0.5, 3},
                   Case{32000, 1, 10}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.listener - c.radius << " m");
        const double distance = c.listener - c.radius;
        const double delay = distance / 343.0 * c.rate;
        ParamList params{{"speedHz", 0}, {"radiusM", c.radius}, {"listenerDistM", c.listener}, {"airAbsorption", 0}};
        // The 2000 samples past the delay leave the click room to arrive and the tone a steady
        // stretch of 1900 samples to measure.
        const int length = static_cast<int>(delay) + 2000;
        OpDriver clicked = preparedOp("dopplerField", c.rate, params);
        Signal out = clicked.render(length, {impulse(length).data()});
        EXPECT_NEAR(argmaxAbs(out), delay, 2.0);
        OpDriver toned = preparedOp("dopplerField", c.rate, params);
        Signal tone = toned.render(length, {sine(length, 200, c.rate).data()});
        // Measuring starts 100 samples after the arrival, so the silence before it does not pull
        // the level down. A full-scale sine has an RMS of -3.01 dB; at 2.5 m the distance takes
        // another 7.96 dB, giving -10.97 dB.
        EXPECT_NEAR(rmsDb(tone, static_cast<std::size_t>(delay) + 100), toDb(1.0 / distance) - 3.01, 0.1);
    }
}

TEST(DopplerField, ACirclingSourceSwingsTheToneByItsSpeedOverSoundSpeed) {
    // Radius 1 m at 1 revolution per second: 2 pi m/s, +-1.83 % at the extremes.
    const double rate = 48000, swing = 2.0 * M_PI / 343.0;
    OpDriver op = preparedOp("dopplerField", rate, {{"speedHz", 1}, {"radiusM", 1}, {"listenerDistM", 3}});
    const int length = 48000 * 2;
    Signal out = op.render(length, {sine(length, 1000, rate).data()});
    double lowest = 1e9, highest = 0;
    // The first second is skipped, and the second one holds a full revolution, so both extremes
    // occur in it. Windows of 960 samples hold about 20 cycles of the tone, short enough for the
    // pitch to stand almost still.
    for (std::size_t at = 48000; at + 960 <= out.size(); at += 480) {
        const double hz = zeroCrossingHz(out, rate, at, at + 960);
        lowest = std::min(lowest, hz);
        highest = std::max(highest, hz);
    }
    // With a swing of 0.0183 the extremes are about 1018.3 and 981.7 Hz.
    EXPECT_NEAR(highest, 1000 * (1 + swing), 3.0);
    EXPECT_NEAR(lowest, 1000 * (1 - swing), 3.0);
}

TEST(DopplerField, OutputGainIsCleanedAtTheBlock) {
    struct Case {
        double asked, expectedDb;
    };
    Signal in = sine(9600, 200, 48000);
    OpDriver reference = preparedOp("dopplerField", 48000, {{"speedHz", 0}});
    // The level at the default gain, taken from the second half. Subtracting it below cancels the
    // distance loss and leaves only the gain of "output".
    const double base = rmsDb(reference.render(9600, {in.data()}), 4800);
    // NaN must play as 0 dB, 20 dB is held at 12, and -6 dB lies in range and passes unchanged.
    for (Case c : {Case{kNaN, 0}, Case{20, 12}, Case{-6, -6}}) {
        SCOPED_TRACE(c.asked);
        OpDriver op = preparedOp("dopplerField", 48000, {{"speedHz", 0}, {"output", c.asked}});
        EXPECT_NEAR(rmsDb(op.render(9600, {in.data()}), 4800) - base, c.expectedDb, 0.05);
    }
}

// ------------------------------------------------------------------ dopplerRotor

TEST(DopplerRotor, ReportsTheHornDelayRoundedUp) {
    struct Case {
        double rate;
        int latency;
    };
    // The delay is 2 samples plus a part that scales with the rate: 27.19 at 48 kHz becomes 28, 2
    // + 23.14 at 44.1 kHz becomes 26, 2 + 50.38 at 96 kHz becomes 53. Rate 0 reports the 48 kHz
    // figure.
    for (Case c : {Case{48000, 28}, Case{44100, 26}, Case{96000, 53}, Case{0, 28}}) {
        OpDriver op = preparedOp("dopplerRotor", c.rate);
        EXPECT_EQ(op.latency(), c.latency) << c.rate;
    }
}

TEST(DopplerRotor, WithoutDepthTheHornIsAPlainDelay) {
    // Horn delay 2 + 25.19 samples at 48 kHz; a crossover of 100 Hz sends a
    // click almost wholly to the horn.
    OpDriver op = preparedOp("dopplerRotor", 48000, {{"depth", 0}, {"crossover", 100}});
    Signal out = op.render(200, {impulse(200).data()});
    const int peak = argmaxAbs(out);
    // 27.19 lies between two whole samples, so either neighbour may hold the peak.
    EXPECT_TRUE(peak == 27 || peak == 28) << peak;
}

TEST(DopplerRotor, MixZeroIsTheInputAndNonFiniteValuesPlayTheDefaults) {
    Signal in = noise(4000);
    OpDriver dry = preparedOp("dopplerRotor", 48000, {{"mix", 0}});
    // Compared sample for sample: at mix 0 the op may neither delay nor rescale its input.
    EXPECT_EQ(dry.render(4000, {in.data()}), in);
    OpDriver defaults = preparedOp("dopplerRotor");
    OpDriver poked = preparedOp("dopplerRotor", 48000,
                                {{"hornRate", kNaN}, {"bassRate", INFINITY}, {"depth", kNaN}, {"crossover", -INFINITY}});
    EXPECT_EQ(poked.render(4000, {in.data()}), defaults.render(4000, {in.data()}));
}

// ------------------------------------------------------------------ every op here

TEST(SpatialRates, ARateThatIsNotFiniteAndPositivePlaysAt48kHz) {
    Signal l = noise(3000, 1.0f, 9), r = noise(3000, 1.0f, 10);
    for (const char* key : {"ER", "diffuser", "allpassChain", "haas", "dimensionWidth", "crossfeed", "dopplerField",
                            "dopplerRotor", "modulatedFDN", "spring", "springTank", "tapeEcho3",
                            "oilCanDelay", "gravityDelay", "granularEchoCloud", "SDN", "spatialPlacer",
                            "roomSim"}) {
        for (double rate : {0.0, -44100.0, kNaN, std::numeric_limits<double>::infinity()}) {
            SCOPED_TRACE(testing::Message() << key << " at " << rate);
            OpDriver odd = preparedOp(key, rate), plain = preparedOp(key, 48000);
            std::vector<const float*> in{l.data(), r.data()};
            // Cuts the list to one pointer for a mono op, and would pad with null pointers for an
            // op with more than two inputs.
            in.resize(static_cast<std::size_t>(plain.inputCount()));
            EXPECT_EQ(odd.latency(), plain.latency());
            EXPECT_EQ(odd.renderAll(3000, in), plain.renderAll(3000, in));
        }
    }
}

}  // namespace
