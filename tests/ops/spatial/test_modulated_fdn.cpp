/*
 * Measures the modulated feedback delay network by its tail: decay time, stereo spread,
 * near-freeze and boundedness at the longest decay. Most tests render a click or noise through an
 * OpDriver and compare levels of time windows. One test holds the float loop against a stored
 * table of samples, so its input, block size and order of writes must stay as they were when the
 * table was made. The last test runs the reverb behind two other ops in a real graph.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph_runtime.h"
#include "ops/spatial/spatial_measure.h"
#include "support/op_driver.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

// One-pole low-pass at 500 Hz: keeps the mid band below the upper crossover.
Signal lowPassed(const Signal& x, double rate) {
    // At 48 kHz the pole is about 0.937. The weights 1 - a and a add up to 1, so a constant passes
    // at unity gain. The state stays in double; only the stored sample is rounded to float.
    const double a = std::exp(-2.0 * M_PI * 500.0 / rate);
    Signal y(x.size());
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(s = (1.0 - a) * x[i] + a * s);
    return y;
}

TEST(ModulatedFDN, MidBandDecayFollowsTheDecaySetting) {
    // T = 0.3 s x 100^decay: 0.75 s at 0.2, 3 s at 0.5.
    for (double decay : {0.2, 0.5}) {
        SCOPED_TRACE(decay);
        const double expected = 0.3 * std::pow(100.0, decay);
        // One and a half times the expected decay time, 1.13 s and 4.5 s, so the tail has room to
        // fall well past the range measured.
        const int length = static_cast<int>(48000 * expected * 1.5);
        // Early reflections and modulation are off, as both would bend the decay curve of the
        // loop.
        OpDriver op = preparedOp("modulatedFDN", 48000, {{"decay", decay}, {"early", 0}, {"modDepth", 0}});
        Signal click = impulse(length);
        Stereo out = renderStereo(op, length, click.data(), click.data());
        EXPECT_NEAR(decayTimeSeconds(lowPassed(out.left, 48000), 48000), expected, 0.2 * expected);
    }
}

TEST(ModulatedFDN, TailDiesBelowTheFreezeAndDecorrelatesAMonoInput) {
    const int length = 48000 * 4;
    Signal burst = noise(length);
    // Leaves 0.1 s of noise; whatever sounds after sample 4800 is tail.
    std::fill(burst.begin() + 4800, burst.end(), 0.0f);
    OpDriver op = preparedOp("modulatedFDN");
    // The null right input makes the source mono, so a difference between the two outputs has to
    // come from the network.
    Stereo out = renderStereo(op, length, burst.data(), nullptr);
    // Compares the last 0.1 s with the 0.1 s just after the burst: the tail must lose more than 40
    // dB.
    EXPECT_LT(rmsDb(out.left, length - 4800) - rmsDb(out.left, 4800, 9600), -40.0);
    EXPECT_LT(std::fabs(correlation(out.left, out.right, 9600, 48000)), 0.5);
    OpDriver frozen = preparedOp("modulatedFDN", 48000, {{"decay", 0.99}});
    Stereo held = renderStereo(frozen, length, burst.data(), nullptr);
    // The mid band holds (the high band still fades with "hf").
    const Signal heldLow = lowPassed(held.left, 48000);
    // At decay 0.99 the same two windows may differ by less than 10 dB, measured after the
    // low-pass.
    EXPECT_GT(rmsDb(heldLow, length - 4800) - rmsDb(heldLow, 4800, 9600), -10.0);
}

TEST(ModulatedFDN, FullScaleNoiseAtTheFrozenDecayStaysBounded) {
    const int length = 48000 * 10;
    Signal in = noise(length);
    // With decay, bass and hf all at 1 the loop loses the least, and ten seconds of full-scale
    // noise keep feeding it.
    OpDriver op = preparedOp("modulatedFDN", 48000, {{"decay", 1}, {"bass", 1}, {"hf", 1}});
    Stereo out = renderStereo(op, length, in.data(), in.data());
    EXPECT_TRUE(allFinite(out.left) && allFinite(out.right));
    EXPECT_LT(peakAbs(out.left), 10.0);
}

TEST(ModulatedFDN, ANullOutputMovesNothing) {
    Signal in = noise(2048);
    OpDriver plain = preparedOp("modulatedFDN"), poked = preparedOp("modulatedFDN");
    Signal scratch(512);
    // One output is null, so the call must return without taking in the noise or advancing the
    // modulation. Any state it moved would make the next render differ from the fresh instance.
    poked.call({in.data(), in.data()}, {scratch.data(), nullptr}, 512);
    EXPECT_EQ(poked.renderAll(2048, {in.data(), in.data()}), plain.renderAll(2048, {in.data(), in.data()}));
}

// The loop runs in float where it ran in double. Against the double render
// stored from before, on noise from creation (the second setting glides its
// size and shape and runs three bands), every sample stays within a bound far
// below the render's level: about -114 dB of its RMS at the defaults, -87 dB
// at the second setting, where the glides meet float's rounding.
TEST(ModulatedFDN, FloatLoopStaysCloseToTheDoublePrecisionLoop) {
    // Samples 4096 to 16320 in steps of 64 are compared: 192 per channel, 384 per setting.
    // Changing one of these numbers requires a new table.
    static constexpr int kFrames = 16384, kFirst = 4096, kStep = 64, kPerChannel = (kFrames - kFirst) / kStep;
    static constexpr float kDoubleRender[2][2 * kPerChannel] = {
#include "modulated_fdn_double_render.inc"
    };
    struct Setting {
        std::vector<std::pair<const char*, double>> params;
        double boundDb;  // of the largest difference, relative to the RMS
    };
    // The bounds leave about 9 and 7 dB of room above the differences named above.
    const Setting settings[2] = {
        {{}, -105.0},
        {{{"decay", 0.35}, {"bass", 0.8}, {"modShape", 0.5}, {"early", 0.8}, {"size", 1.2}, {"modDepth", 1.0}}, -80.0}};
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        OpDriver op("modulatedFDN", 48000, 2);
        // Written after creation with no reset in between, so the glides run during the render as
        // they did in the stored one.
        for (const auto& [name, value] : settings[s].params) op.setParam(name, value);
        const Signal l = noise(kFrames, 0.5f, 1), r = noise(kFrames, 0.5f, 2);
        const auto outs = op.renderAll(kFrames, {l.data(), r.data()}, 128);
        double largest = 0.0, squares = 0.0;
        for (int c = 0; c < 2; ++c)
            for (int j = 0; j < kPerChannel; ++j) {
                // A setting's row holds the 192 left samples first, then the 192 right ones.
                const double stored = kDoubleRender[s][c * kPerChannel + j];
                largest = std::max(largest, std::fabs(outs[c][kFirst + j * kStep] - stored));
                squares += stored * stored;
            }
        const double rms = std::sqrt(squares / (2 * kPerChannel));
        // A silent or empty table would make the ratio below meaningless, so the stored render
        // must have a real level.
        EXPECT_GT(rms, 0.01);
        EXPECT_LT(toDb(largest / rms), settings[s].boundDb);
    }
}

TEST(ReflectionsIntoReverb, AGraphOfEarlyReflectionsDiffuserAndFdnReportsTheDiffuserLatencyAndRingsOut) {
    using namespace tstest::pcof;
    // A chain: wire 0 carries the input, and each node reads the wire that the node before it
    // wrote, up to wire 3, which is the graph's output.
    const std::string text =
        graph(4,
              node("er", "ER", in("in", src(0)), out("out", 1)) + "," +
                  node("diffuse", "diffuser", in("in", src(1)), out("out", 2)) + "," +
                  node("fdn", "modulatedFDN", in("in", src(2)), out("out", 3)),
              src(3));
    tshost::GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(text, error)) << error;
    ASSERT_TRUE(rt.prepare(48000.0, 64, error)) << error;
    EXPECT_EQ(rt.latency, 1677);
    const int length = 48000 * 2;
    Signal click = impulse(length), left(length), right(length);
    // 96000 samples are exactly 1500 blocks of 64, the size given to prepare, so the last block
    // does not run past the buffers.
    for (int at = 0; at < length; at += 64)
        rt.process(click.data() + at, click.data() + at, left.data() + at, right.data() + at, 64);
    EXPECT_TRUE(allFinite(left) && allFinite(right));
    // The tail must be audible between 0.1 and 0.2 s and at least 10 dB lower in the last 0.1 s.
    EXPECT_GT(rmsDb(left, 4800, 9600), -60.0);
    EXPECT_LT(rmsDb(left, length - 4800), rmsDb(left, 4800, 9600) - 10.0);
}

}  // namespace
