// "deHum": notches on the mains harmonics cut by "depthDb", tones between them
// untouched, the mix, listen and DC paths, and the harmonic count's rounding.

#include <gtest/gtest.h>

#include <cmath>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kFs = 48000.0;

// Level change in dB of a steady sine through the op, measured after it settles.
double gainDb(const ParamList& params, double hz, double fs = kFs) {
    OpDriver op = preparedOp("deHum", fs, params);
    // Long enough for the narrowest notch (about 1.7 Hz wide) to settle.
    const int n = std::max(static_cast<int>(fs * 2), 20000);
    const Signal x = sine(n, hz, fs, 0.5);
    const Signal y = op.render(n, {x.data()}, 128);
    return rmsDb(y, static_cast<std::size_t>(n / 2)) - rmsDb(x, static_cast<std::size_t>(n / 2));
}

TEST(DeHum, HarmonicsCutByTheirDepthAndTonesBetweenPass) {
    struct Case {
        ParamList params;
        double hz, expectedDb, toleranceDb;
    };
    const Case cases[] = {
        {{}, 60.0, -40.0, 1.0},
        {{}, 180.0, -40.0, 1.0},
        {{}, 480.0, -40.0, 1.0},
        {{{"freq", 50.0}, {"depthDb", 20.0}}, 150.0, -20.0, 1.0},
        {{{"harmonics", 4.0}, {"slope", 1.0}}, 120.0, -40.0 * (1.0 - 1.0 / 3.0), 1.0},
        {{{"harmonics", 4.0}, {"slope", 1.0}}, 240.0, 0.0, 0.05},
        {{{"harmonics", 1.0}, {"slope", 1.0}}, 60.0, -40.0, 1.0},
        {{}, 90.0, 0.0, 0.5},
        {{}, 330.0, 0.0, 0.5},
        {{}, 1000.0, 0.0, 0.5},
        {{{"depthDb", 0.0}}, 60.0, 0.0, 1e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        EXPECT_NEAR(gainDb(c.params, c.hz), c.expectedDb, c.toleranceDb);
    }
}

TEST(DeHum, StagesStopBelowPoint45OfTheRate) {
    // At 1 kHz and 50 Hz mains: 450 Hz is notched; nothing is designed above it.
    EXPECT_NEAR(gainDb({{"freq", 50.0}, {"harmonics", 16.0}}, 450.0, 1000.0), -40.0, 1.5);
    EXPECT_NEAR(gainDb({{"harmonics", 2.5}}, 180.0), -40.0, 1.0);
    EXPECT_NEAR(gainDb({{"harmonics", 0.0}}, 120.0), 0.0, 0.5);
    EXPECT_NEAR(gainDb({{"harmonics", 40.0}}, 960.0), -40.0, 1.0);
}

TEST(DeHum, MixZeroPassesAndListenGivesTheRemovedPart) {
    const Signal x = sine(96000, 60.0, kFs, 0.5);
    OpDriver dry = preparedOp("deHum", kFs, {{"mix", 0.0}});
    EXPECT_EQ(dry.render(96000, {x.data()}, 128), x);
    OpDriver listen = preparedOp("deHum", kFs, {{"listen", 1.0}, {"mix", 0.0}});
    const Signal removed = listen.render(96000, {x.data()}, 128);
    // Once the notch has settled the hum itself is what is removed.
    EXPECT_NEAR(rmsDb(removed, 48000), rmsDb(x, 48000), 0.1);
    OpDriver dc = preparedOp("deHum", kFs, {{"dc", 1.0}, {"depthDb", 0.0}});
    const Signal offset = filled(48000, 0.5f);
    EXPECT_LT(std::fabs(dc.render(48000, {offset.data()}, 128).back()), 1e-3);
}

TEST(DeHum, NonFiniteValuesAreIgnored) {
    const Signal x = sine(4800, 60.0, kFs, 0.5);
    for (const char* param : {"freq", "harmonics", "q", "depthDb", "mix"}) {
        SCOPED_TRACE(param);
        OpDriver plain = preparedOp("deHum", kFs), poked = preparedOp("deHum", kFs, {{param, std::nan("")}});
        EXPECT_EQ(plain.render(4800, {x.data()}), poked.render(4800, {x.data()}));
    }
    OpDriver noRate = preparedOp("deHum", std::nan(""));
    EXPECT_TRUE(allFinite(noRate.render(4800, {x.data()})));
}

}  // namespace
