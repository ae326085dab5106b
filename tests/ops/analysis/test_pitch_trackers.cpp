// "yin" and "goertzel": readings of tones and noise, their sizes and clamps, and
// libaubio's YIN as the oracle of the tracked pitch on steady tones.

#include <gtest/gtest.h>

#include <aubio/aubio.h>

#include <cmath>
#include <memory>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kFs = 48000.0;

TEST(Goertzel, ReadsTheAmplitudeOfAWholeNumberOfCyclesPerBlock) {
    OpDriver op = preparedOp("goertzel", kFs, {{"freq", 937.5}});
    EXPECT_EQ(op.latency(), 512);
    const Signal x = sine(2048, 937.5, kFs, 0.5);
    const Signal mag = op.render(2048, {x.data()}, 128);
    EXPECT_EQ(peakAbs(mag, 0, 511), 0.0);
    EXPECT_NEAR(mag[511], 0.5, 1e-4);
    EXPECT_NEAR(mag.back(), 0.5, 1e-4);
    // 1000 Hz is 32/3 cycles per block: close to the amplitude, not exact.
    OpDriver leaky = preparedOp("goertzel", kFs);
    const Signal y = sine(2048, 1000.0, kFs, 0.5);
    const float reading = leaky.render(2048, {y.data()}, 128).back();
    EXPECT_NEAR(reading, 0.5, 0.1);
    EXPECT_GT(std::fabs(reading - 0.5), 1e-3);
}

TEST(Goertzel, BlockLengthAndFrequencyClamp) {
    struct Case {
        double blockN;
        int latency;
    };
    for (const Case& c : {Case{10.0, 16}, Case{10000.0, 8192}, Case{100.5, 101}}) {
        OpDriver op = preparedOp("goertzel", kFs, {{"blockN", c.blockN}});
        EXPECT_EQ(op.latency(), c.latency);
    }
    // Above Nyquist reads as Nyquist: an alternating signal of amplitude 0.25
    // gives 2 |sum| / N = 0.5 on a 2-periodic input.
    OpDriver op = preparedOp("goertzel", kFs, {{"freq", 1e6}, {"blockN", 64}});
    Signal alt(128);
    for (std::size_t i = 0; i < alt.size(); ++i) alt[i] = (i % 2 ? -0.25f : 0.25f);
    EXPECT_NEAR(op.render(128, {alt.data()}).back(), 0.5, 1e-3);
}

// aubio's YIN over the same steady tone: its pitch after a second of it.
double aubioYinHz(const Signal& x, double fs) {
    const uint_t window = 2048, hop = 512;
    std::unique_ptr<aubio_pitch_t, void (*)(aubio_pitch_t*)> pitch(
        new_aubio_pitch("yin", window, hop, static_cast<uint_t>(fs)), del_aubio_pitch);
    aubio_pitch_set_unit(pitch.get(), "Hz");
    std::unique_ptr<fvec_t, void (*)(fvec_t*)> in(new_fvec(hop), del_fvec), out(new_fvec(1), del_fvec);
    for (std::size_t from = 0; from + hop <= x.size(); from += hop) {
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(from), hop, in->data);
        aubio_pitch_do(pitch.get(), in.get(), out.get());
    }
    return out->data[0];
}

TEST(Yin, SteadyTonesAgreeWithAubio) {
    for (double hz : {80.0, 110.0, 220.0, 330.0, 440.0, 660.0, 880.0}) {
        SCOPED_TRACE(hz);
        const Signal x = sine(static_cast<int>(kFs), hz, kFs, 0.5);
        const auto outs = preparedOp("yin", kFs).renderAll(static_cast<int>(x.size()), {x.data()}, 128);
        const double aubio = aubioYinHz(x, kFs);
        EXPECT_NEAR(outs[0].back(), aubio, 0.005 * aubio);
        EXPECT_NEAR(outs[0].back(), hz, 0.005 * hz);
        EXPECT_GT(outs[1].back(), 0.9f);
    }
}

TEST(Yin, SilentUntilTheFirstAnalysisAndOnSilence) {
    OpDriver op = preparedOp("yin", kFs);
    EXPECT_EQ(op.latency(), 1200);
    const Signal x = sine(4800, 220.0, kFs, 0.5);
    const auto outs = op.renderAll(4800, {x.data()}, 128);
    // Nothing before the first analysis, on the 1200th sample.
    EXPECT_EQ(peakAbs(outs[0], 0, 1199), 0.0);
    EXPECT_EQ(peakAbs(outs[1], 0, 1199), 0.0);
    EXPECT_NEAR(outs[0][2399], 220.0, 2.0);
    // A silent stretch reads 0 again.
    const Signal silence = filled(4800, 0.0f);
    EXPECT_EQ(op.render(4800, {silence.data()}, 128).back(), 0.0f);
}

TEST(Yin, NoiseHasLowConfidence) {
    const Signal x = noise(static_cast<int>(kFs), 0.5f, 17);
    const auto outs = preparedOp("yin", kFs).renderAll(static_cast<int>(x.size()), {x.data()}, 128);
    EXPECT_LT(outs[1].back(), 0.5f);
}

TEST(Yin, WindowSizes) {
    struct Case {
        double fs, windowMs;
        int latency;
    };
    for (const Case& c : {Case{48000.0, 1.0, 240}, Case{48000.0, 500.0, 9600}, Case{4000.0, 5.0, 32}}) {
        OpDriver op = preparedOp("yin", c.fs, {{"windowMs", c.windowMs}});
        EXPECT_EQ(op.latency(), c.latency);
    }
    // A lowest pitch beyond the window is limited by it, and still tracks a tone.
    OpDriver op = preparedOp("yin", kFs, {{"f0Min", 10.0}, {"windowMs", 5.0}, {"f0Max", 20.0}});
    const Signal x = sine(9600, 300.0, kFs, 0.5);
    const Signal f0 = op.render(9600, {x.data()}, 128);
    EXPECT_TRUE(allFinite(f0));
}

}  // namespace
