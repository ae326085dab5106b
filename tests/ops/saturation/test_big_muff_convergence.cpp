// "bigMuffFuzz" where its clipping stages move fastest: stereo noise at +-1
// (each channel its own) for 1 s, at settings where the drive swings far
// between samples, at 22.05, 44.1, 48, 96 and 192 kHz. Every solve of both
// stages must meet its stop test, so the pedal's level is the same at every
// rate: its peak at each rate within 1.5 times its peak at 96 kHz. (Solves
// that stopped short of their roots gave sparse spikes up to 10 times the
// pedal's level at 22.05 to 48 kHz.) Beside it the solve alone, from starts
// on either side of its root, meets its stop test and lands on the root.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ops/saturation/bigMuffFuzz.h"
#include "support/host_rates.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;
using Op = kelm::ops::BigMuffFuzzOp_Rt;

constexpr double kReferenceRate = 96000.0;
constexpr double kSeconds = 1.0, kWidestPeakRatio = 1.5;
constexpr int kBlock = 512;

struct Case {
    const char* name;
    ParamList params;
};

// Sustain at its top, the defaults, and both drives at their tops.
const Case kCases[] = {
    {"sustain 1", {{"sustain", 1}}},
    {"defaults", {}},
    {"sustain 1, input +12 dB", {{"sustain", 1}, {"inputGain", 12}}},
};

struct Render {
    double peak;
    uint64_t solves, converged;
    double meanIterations;
};

Render renderNoise(const Case& c, double rate) {
    const int length = static_cast<int>(kSeconds * rate);
    const std::array<Signal, 2> in{noise(length, 1.0f, 1), noise(length, 1.0f, 2)};
    Op op(rate);
    for (const auto& [name, value] : c.params) op.setParam(name, value);
    op.reset();
    std::array<Signal, 2> out{Signal(in[0].size()), Signal(in[0].size())};
    for (int at = 0; at < length; at += kBlock)
        op.process(in[0].data() + at, in[1].data() + at, out[0].data() + at, out[1].data() + at,
                   std::min(kBlock, length - at));
    return {std::max(peakAbs(out[0]), peakAbs(out[1])), op.iterationStats().solves, op.convergedSolves(),
            op.iterationStats().meanIterations()};
}

TEST(BigMuffFuzzConvergence, EverySolveConvergesAndThePeakIsAlikeAtEveryRate) {
    for (const Case& c : kCases) {
        const Render reference = renderNoise(c, kReferenceRate);
        std::string peaks;
        for (double rate : kHostRates) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(static_cast<int>(rate)) + " Hz");
            const Render r = rate == kReferenceRate ? reference : renderNoise(c, rate);
            // Two stages on each of two channels.
            EXPECT_EQ(r.solves, 4u * static_cast<uint64_t>(kSeconds * rate));
            EXPECT_EQ(r.converged, r.solves) << "solves that missed the stop test";
            EXPECT_LE(r.peak, kWidestPeakRatio * reference.peak);
            EXPECT_GE(r.peak, reference.peak / kWidestPeakRatio);
            char figure[64];
            std::snprintf(figure, sizeof figure, " %.3f (%.2f iterations)", r.peak, r.meanIterations);
            peaks += figure;
        }
        std::printf("[ peaks ] %s at 22.05, 44.1, 48, 96, 192 kHz:%s\n", c.name, peaks.c_str());
    }
}

// F(y) = y - x + 2 Is R sinh((y - b)/Vt) and its slope, in long double.
long double residual(long double y, long double x, long double b) {
    return y - x + 0.0023688L * std::sinh((y - b) / 0.02585L);
}
long double slope(long double y, long double b) { return 1.0L + 0.0023688L / 0.02585L * std::cosh((y - b) / 0.02585L); }

// Drives from the knee to far past anything the pedal reaches, biases the
// trackers may hold, and starts on either side of the root: a previous output
// of the other polarity is where four Newton steps fell short.
TEST(BigMuffFuzzConvergence, TheSolveMeetsItsStopTestAndLandsOnTheRoot) {
    for (double x : {1e-6, 0.01, 0.05, 0.3, 3.0, 15.0, 300.0, 1e6})
        for (double sign : {-1.0, 1.0})
            for (double bias : {-0.5, 0.0, 0.3})
                for (double start : {-2.0, -0.3, 0.0, 0.3, 2.0}) {
                    const double drive = sign * x;
                    SCOPED_TRACE(testing::Message() << "drive " << drive << ", bias " << bias << ", start " << start);
                    const kelm::sat::RootResult r = Op::solveClippingStage(drive, bias, start);
                    EXPECT_TRUE(r.converged);
                    EXPECT_LE(r.iterations, Op::kMaxIterations);
                    // A Newton step below 1 uV leaves the root within 19 V^-1 times its square.
                    const long double y = r.x;
                    EXPECT_LT(std::fabs(residual(y, drive, bias) / slope(y, bias)), 1e-10L);
                }
}

}  // namespace
