// "bpm": the window energies, the beat pulse on the first sample of the next
// window, and the size clamps.

#include <gtest/gtest.h>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

// Sample 100 falls in the fourth 32-sample window, 96 to 127, so both outputs must stay at zero
// until sample 128, where the next window begins.
TEST(Bpm, LoneSampleBeatsOnTheNextWindow) {
    OpDriver op = preparedOp("bpm", 48000.0, {{"windowN", 32.0}, {"histDepth", 2.0}});
    EXPECT_EQ(op.latency(), 32);
    const Signal x = impulse(256, 100);
    const auto outs = op.renderAll(256, {x.data()}, 64);
    const Signal& energy = outs[0];
    const Signal& beat = outs[1];
    EXPECT_EQ(peakAbs(beat, 0, 128), 0.0);
    EXPECT_EQ(beat[128], 1.0f);
    EXPECT_EQ(peakAbs(beat, 129, 256), 0.0);
    EXPECT_EQ(peakAbs(energy, 0, 128), 0.0);
    // The energy is the window's mean square, 1/32 for a lone 1.0, held for the whole following
    // window, while the beat lasts one sample.
    for (std::size_t i = 128; i < 160; ++i) ASSERT_FLOAT_EQ(energy[i], 1.0f / 32.0f) << i;
}

TEST(Bpm, SilenceNeverBeats) {
    OpDriver op = preparedOp("bpm", 48000.0);
    // The temporary signal lives until the end of this full expression, so its pointer stays valid
    // throughout the render.
    const auto outs = op.renderAll(96000, {filled(96000, 0.0f).data()}, 128);
    EXPECT_EQ(peakAbs(outs[0]), 0.0);
    EXPECT_EQ(peakAbs(outs[1]), 0.0);
}

TEST(Bpm, ClickTrackBeatsOnEveryClick) {
    // A click every 24 windows of 1024 after a quiet noise floor.
    const int n = 48 * 1024 * 4;
    Signal x = noise(n, 0.01f, 3);
    for (int at = 60 * 1024; at < n; at += 24 * 1024) x[static_cast<std::size_t>(at)] = 1.0f;
    OpDriver op = preparedOp("bpm", 48000.0);
    const auto outs = op.renderAll(n, {x.data()}, 128);
    int beats = 0;
    // This counts samples, not pulses, so a beat held longer than one sample would break the
    // total.
    for (float b : outs[1]) beats += b > 0.5f;
    // Rounded-up division counts the clicks: 135168 samples remain from the first one, at 24576
    // apiece, giving 6.
    EXPECT_EQ(beats, (n - 60 * 1024 + 24 * 1024 - 1) / (24 * 1024));
}

TEST(Bpm, SizesClamp) {
    struct Case {
        double windowN;
        int latency;
    };
    // The 100.5 case pins rounding to the nearest integer with halves going up.
    for (const Case& c : {Case{10.0, 32}, Case{100000.0, 16384}, Case{100.5, 101}}) {
        OpDriver op = preparedOp("bpm", 48000.0, {{"windowN", c.windowN}, {"histDepth", 1.0}});
        EXPECT_EQ(op.latency(), c.latency);
    }
}

}  // namespace
