/*
 * Measures level and timing of the "spatialPlacer" and "roomSim" ops from rendered signals. Three
 * placer tests go through monoGainDb, which turns a settled sine into a gain in dB; the room tests
 * use a ramp, a click and noise. Where a setting must be held, ignored or have no effect, a second
 * op renders the same input and the outputs must match exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

// Gain in dB of the left output for a mono sine, once the filters have settled.
double monoGainDb(OpDriver& op, double hz, double rate) {
    // Half a second of tone, of which the second half is measured: at 48 kHz that is 24000
    // samples, with the RMS taken from 12000 on.
    const int length = static_cast<int>(rate / 2);
    Signal tone = sine(length, hz, rate);
    auto outs = op.renderAll(length, {tone.data(), tone.data()});
    return rmsDb(outs[0], static_cast<std::size_t>(length / 2)) - rmsDb(tone, static_cast<std::size_t>(length / 2));
}

TEST(SpatialPlacer, TheDefaultBandSumIsFlat) {
    for (double hz : {40.0, 90.0, 170.0, 250.0, 800.0, 1900.0, 3000.0, 9000.0, 15000.0}) {
        SCOPED_TRACE(hz);
        OpDriver op = preparedOp("spatialPlacer");
        EXPECT_NEAR(monoGainDb(op, hz, 48000), 0.0, 0.1);
    }
}

TEST(SpatialPlacer, DistanceSetsTheLevelWithAirAbsorption) {
    struct Case {
        const char* param;
        double dist, hz, rate, expectedDb, tolerance;
    };
    // The neighbouring band gets the same distance, so its crossover leak
    // (an LR4 slope) changes the level by far less than the tolerance.
    for (Case c : {Case{"sub", 1, 30, 48000, -15.564, 0.02}, Case{"sub", -1, 30, 48000, 15.14, 0.02},
                   Case{"air", 1, 60000, 192000, -18.110, 0.05}, Case{"loMid", 0, 525, 48000, 0.0, 0.05}}) {
        SCOPED_TRACE(testing::Message() << c.param << " " << c.dist);
        const std::string band(c.param), neighbour(band == "sub" ? "low" : band == "air" ? "high" : "hiMid");
        // The joined names are temporaries that live until this declaration is complete, so the
        // pointers stay valid throughout the preparedOp call.
        OpDriver op = preparedOp("spatialPlacer", c.rate, {{(band + "Dist").c_str(), c.dist}, {(neighbour + "Dist").c_str(), c.dist}});
        EXPECT_NEAR(monoGainDb(op, c.hz, c.rate), c.expectedDb, c.tolerance);
    }
}

TEST(SpatialPlacer, CrossoversStayBelowHalfTheRateAtLowRates) {
    struct Case {
        double rate;
        ParamList params;
    };
    // At 8000 Hz the default crossovers have to fit below 4000. At 22050 Hz the half rate is
    // 11025, so the 16000 asked for airXover lies above it and hiXover's 8000 below.
    for (const Case& c : {Case{8000, {}}, Case{22050, {{"hiXover", 8000}, {"airXover", 16000}}}}) {
        SCOPED_TRACE(c.rate);
        OpDriver op = preparedOp("spatialPlacer", c.rate, c.params);
        EXPECT_NEAR(monoGainDb(op, 1000, c.rate), 0.0, 0.5);
    }
}

TEST(SpatialPlacer, MixZeroIsTheInputAndAnUnknownSuffixChangesNothing) {
    Signal l = noise(4800, 1.0f, 3), r = noise(4800, 1.0f, 4);
    OpDriver dry = preparedOp("spatialPlacer", 48000, {{"mix", 0}, {"lowPan", 1}});
    auto outs = dry.renderAll(4800, {l.data(), r.data()});
    EXPECT_EQ(outs[0], l);
    EXPECT_EQ(outs[1], r);
    // "lowFoo" has a known band with an unknown suffix, and "airpan" has "pan" in lower case, so
    // names have to match case as well.
    OpDriver plain = preparedOp("spatialPlacer"), poked = preparedOp("spatialPlacer", 48000, {{"lowFoo", 1}, {"airpan", 1}});
    EXPECT_EQ(plain.renderAll(4800, {l.data(), r.data()}), poked.renderAll(4800, {l.data(), r.data()}));
}

}  // namespace

namespace {

using namespace tstest;

// ------------------------------------------------------------------ roomSim

TEST(RoomSim, MixZeroIsTheInputDelayedByTheDirectPath) {
    // Defaults at 48 kHz: the direct path is 1.7212 m, 240.87 samples.
    const int length = 2000;
    Signal ramp(length);
    // Sample n holds (n + 1) / 1000, so at unity gain a delay of d samples makes the last output
    // (2000 - d) / 1000. An end value of 1.75913 therefore reads back as 240.87, fraction
    // included.
    for (int i = 0; i < length; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<float>(i + 1) * 1e-3f;
    OpDriver op = preparedOp("roomSim", 48000, {{"mix", 0}});
    auto outs = op.renderAll(length, {ramp.data(), ramp.data()});
    EXPECT_NEAR((length - outs[0].back() * 1e3f), 240.87, 0.05);
    EXPECT_EQ(outs[0], outs[1]);
}

TEST(RoomSim, ReflectionsFollowTheDirectSoundAndErGainZeroRemovesThem) {
    const int length = 4000;
    Signal click = impulse(length);
    OpDriver full = preparedOp("roomSim"), direct = preparedOp("roomSim", 48000, {{"erGain", 0}});
    Signal withRoom = full.renderAll(length, {click.data(), click.data()})[0];
    Signal alone = direct.renderAll(length, {click.data(), click.data()})[0];
    EXPECT_EQ(samplesAbove(withRoom, 1e-3f).front(), samplesAbove(alone, 1e-3f).front());
    // The window opens at sample 400, well past the direct sound near 241, so it compares
    // reflections with what is left without them.
    EXPECT_GT(rmsDb(withRoom, 400, 1600) - rmsDb(alone, 400, 1600), 20.0);
}

TEST(RoomSim, NonFiniteValuesAreIgnoredAndHugeRoomsAreHeldInsideTheHistory) {
    Signal in = noise(9600);
    OpDriver plain = preparedOp("roomSim");
    OpDriver poked = preparedOp("roomSim", 48000,
                                {{"roomW", NAN}, {"micType", INFINITY}, {"material", -INFINITY}, {"micPattern", NAN}});
    EXPECT_EQ(plain.renderAll(9600, {in.data(), in.data()}), poked.renderAll(9600, {in.data(), in.data()}));
    for (double rate : {48000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        // 1000 and 500 must render alike, so sizes are held at 500 or less. The same distance
        // needs four times as many samples of history at 192 kHz as at 48 kHz, hence the two
        // rates.
        OpDriver huge = preparedOp("roomSim", rate, {{"roomW", 1000}, {"roomL", 1000}, {"roomH", 1000}});
        OpDriver held = preparedOp("roomSim", rate, {{"roomW", 500}, {"roomL", 500}, {"roomH", 500}});
        auto a = huge.renderAll(9600, {in.data(), in.data()});
        EXPECT_TRUE(allFinite(a[0]));
        EXPECT_EQ(a, held.renderAll(9600, {in.data(), in.data()}));
    }
}

}  // namespace
