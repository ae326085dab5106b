// "oversample2x": the design's coefficients, and its response measured with
// sines against the one its structure gives, 0.5 |A(w)^2 + e^-jw B(w)^2| with A
// and B the two allpass chains.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "ops/common/halfband_iir.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;
using kelm::dsp::designHalfband;
using kelm::dsp::HalfbandDesign;

// Checks a 2x up-and-down round trip through its coefficients, its steady gain and its filter
// memory. structureGain predicts a gain from a design, measuredGain reads the real one by driving
// the op with a sine, and the sweep holds the two together. A prediction is only as good as its
// design, so the coefficients are also pinned to fixed numbers. One op serves a whole sweep, hence
// the reset before each reading.
constexpr double kFs = 48000.0;

// Response of the round trip at `cyclesPerSample` (0 .. 0.5).
double structureGain(const HalfbandDesign& d, double cyclesPerSample) {
    const std::complex<double> zInv = std::polar(1.0, -2.0 * std::acos(-1.0) * cyclesPerSample);
    std::complex<double> a = 1.0, b = 1.0;
    for (int i = 0; i < d.count; ++i) {
        const double c = d.coeffs[static_cast<std::size_t>(i)];
        ((i % 2) ? b : a) *= (c + zInv) / (1.0 + c * zInv);
    }
    // Squares appear because the signal meets each chain twice, once going up and once coming
    // down. At 0.5 cycles per sample zInv is -1, each section gives (c - 1) / (1 - c) = -1, and
    // 0.5 * (1 - 1) = 0.
    return std::abs(0.5 * (a * a + zInv * b * b));
}

double measuredGain(OpDriver& op, double cyclesPerSample) {
    const int n = 8192;
    const Signal x = sine(n, cyclesPerSample * kFs, kFs, 0.5);
    op.reset();
    const Signal y = op.render(n, {x.data()}, 128);
    // The level difference cancels the sine's own amplitude; -6.02 dB becomes a linear gain of
    // 0.5.
    return std::pow(10.0, (rmsDb(y, 4096) - rmsDb(x, 4096)) / 20.0);
}

TEST(Oversample2x, DesignCoefficients) {
    const double defaults[] = {0.036681502164, 0.136547624632, 0.274631759379, 0.423138617437, 0.561098697879,
                               0.677540049974, 0.769741833863, 0.83988962485,  0.892260818004, 0.931541959963,
                               0.962094548378, 0.987816370733, 0.987816370733};
    const HalfbandDesign d = designHalfband(100.0, 0.01, 13);
    // 13 coefficients give order 2 * 13 - 1 = 25, which has only 12 distinct values, so the last
    // one repeats.
    EXPECT_EQ(d.order, 25);
    for (int i = 0; i < 13; ++i) EXPECT_NEAR(d.coeffs[static_cast<std::size_t>(i)], defaults[i], 1e-11) << i;
    const HalfbandDesign wide = designHalfband(20.0, 0.45, 2);
    EXPECT_EQ(wide.order, 3);
    EXPECT_NEAR(wide.coeffs[0], 0.335401198205, 1e-11);
    EXPECT_NEAR(wide.coeffs[1], 0.335401198205, 1e-11);
    // A count of 0 lets attenuation and transition width decide the order.
    EXPECT_EQ(designHalfband(200.0, 0.001, 0).order, 69);
}

TEST(Oversample2x, SweptSinesFollowTheStructure) {
    struct Case {
        ParamList params;
        double attenuationDb, transitionBw;
    };
    // The third case sets the op to 500 and 0.0 but predicts with 200 and 0.001, so it passes only
    // if the op limits its parameters to those ends.
    for (const Case& c : {Case{{}, 100.0, 0.01}, Case{{{"attenuationDb", 40.0}, {"transitionBw", 0.1}}, 40.0, 0.1},
                          Case{{{"attenuationDb", 500.0}, {"transitionBw", 0.0}}, 200.0, 0.001}}) {
        OpDriver op = preparedOp("oversample2x", kFs, c.params);
        const int order = designHalfband(c.attenuationDb, c.transitionBw, 0).order;
        // Order 69 would ask for 35 coefficients; the cap makes that 16.
        const HalfbandDesign d = designHalfband(c.attenuationDb, c.transitionBw, std::min(16, (order + 1) / 2));
        for (double f : {0.01, 0.1, 0.2, 0.3, 0.4, 0.45}) {
            SCOPED_TRACE(f);
            EXPECT_NEAR(measuredGain(op, f), structureGain(d, f), 2e-3);
        }
    }
    const HalfbandDesign d = designHalfband(100.0, 0.01, 13);
    EXPECT_NEAR(structureGain(d, 0.2), 0.99996, 1e-5);
    EXPECT_NEAR(structureGain(d, 0.4), 0.9993, 1e-4);
    EXPECT_NEAR(structureGain(d, 0.0), 1.0, 1e-12);
    EXPECT_NEAR(structureGain(d, 0.5), 0.0, 1e-12);
}

TEST(Oversample2x, DcPassesNyquistVanishesDelayIsOne) {
    OpDriver op = preparedOp("oversample2x", kFs);
    EXPECT_EQ(op.latency(), 1);
    const Signal dc = filled(4096, 0.5f);
    EXPECT_NEAR(op.render(4096, {dc.data()}).back(), 0.5, 1e-6);
    op.reset();
    Signal nyquist(4096);
    for (std::size_t i = 0; i < nyquist.size(); ++i) nyquist[i] = (i % 2) ? -0.5f : 0.5f;
    EXPECT_LT(peakAbs(op.render(4096, {nyquist.data()}), 2048), 1e-6);
}

TEST(Oversample2x, ChangedValuesClearTheStateAndEqualOnesKeepIt) {
    const Signal x = sine(256, 1000.0, kFs, 0.5);
    OpDriver fresh = preparedOp("oversample2x", kFs);
    const Signal expected = fresh.render(256, {x.data()});
    OpDriver op = preparedOp("oversample2x", kFs);
    op.render(256, {x.data()});
    op.setParam("transitionBw", 0.01);  // unchanged: keeps the state
    // Equal output here would mean the first render's memory had been lost.
    EXPECT_NE(op.render(256, {x.data()}), expected);
    op.setParam("transitionBw", 0.02);
    op.setParam("transitionBw", 0.01);  // changed twice: cleared
    EXPECT_EQ(op.render(256, {x.data()}), expected);
    // An unconnected input writes zeros and keeps the memories.
    OpDriver held = preparedOp("oversample2x", kFs);
    held.render(128, {x.data()});
    EXPECT_EQ(peakAbs(held.render(64, {nullptr})), 0.0);
    OpDriver straight = preparedOp("oversample2x", kFs);
    const Signal whole = straight.render(256, {x.data()});
    // Resumes at sample 128, as if the 64 unconnected samples had never run; the exact match fails
    // if they advanced the memories.
    const Signal second = held.render(128, {x.data() + 128});
    EXPECT_EQ(second, Signal(whole.begin() + 128, whole.end()));
}

}  // namespace
