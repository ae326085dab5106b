// "noise", "velvetNoise" and "crackle": their sequences, distributions and
// seeds as fixed by their generators.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ops/common/helpers.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::OpDriver;
using tstest::Signal;

constexpr double kRate = 48000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using NoiseEngine = std::linear_congruential_engine<uint32_t, 196314165u, 907633515u, 0u>;

TEST(NoiseLcg, StepsAsTheStandardEngineWithTheseConstants) {
    // The standard engine's modulus of 0 means 2^32, the natural wrap of a uint32_t. Both step
    // first and then return the new state, so the seed 22222 itself is not among the values.
    kelm::dsp::NoiseLcg rng{22222u};
    NoiseEngine engine(22222u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(rng.next(), engine());
}

TEST(SetSeed, TruncatesSaturatesAndIgnoresNaN) {
    // The fraction is cut toward zero before the zero rule applies: 0.4 becomes 0 and is then
    // stored as 1. 4294967296.0 is 2^32, which would wrap to 0 in 32 bits, so it tells saturation
    // from wrapping.
    struct Case { double given; int32_t stored; };
    for (Case c : {Case{7.9, 7}, Case{-7.9, -7}, Case{0.0, 1}, Case{0.4, 1}, Case{1e30, INT32_MAX},
                   Case{-INFINITY, INT32_MIN}, Case{4294967296.0, INT32_MAX}}) {
        // 5 is none of the expected values, so a call that leaves the seed untouched fails each
        // case.
        int32_t seed = 5;
        EXPECT_TRUE(kelm::dsp::setSeed(seed, c.given));
        EXPECT_EQ(seed, c.stored) << c.given;
    }
    int32_t seed = 5;
    EXPECT_FALSE(kelm::dsp::setSeed(seed, kNaN));
    EXPECT_EQ(seed, 5);
}

TEST(Noise, IsTheGeneratorsTop24BitsCentredFrom22222) {
    OpDriver noise("noise", kRate, 2);
    auto outs = noise.renderAll(4096);
    // Worked by hand: the first word after 22222 is 4009202705, its top 24 bits are 15660948, less
    // 8388608 that is 7272340, and over 8388608 it gives 0.86693.
    EXPECT_EQ(outs[0][0], 0.8669304847717285f);
    NoiseEngine engine(22222u);
    for (int i = 0; i < 4096; ++i) {
        // The centred value lies within plus or minus 2^23, which a float holds exactly, so the
        // comparison can ask for equality without a tolerance.
        const double expected = (int32_t(engine() >> 8) - 8388608) / 8388608.0;
        ASSERT_EQ(outs[0][i], float(expected)) << i;
    }
    EXPECT_EQ(outs[0], outs[1]);  // both channels start from the same word
}

TEST(Noise, IsZeroMeanWhiteAtMinus4p77dB) {
    OpDriver noise("noise", kRate);
    Signal out = noise.render(1 << 20, {}, 4096);
    double mean = 0.0;
    for (float v : out) mean += v;
    // Uniform values in -1 .. 1 have variance 1/3, hence the level below. The mean of 2^20 of them
    // strays by about 0.0006, so 0.005 leaves ample room.
    EXPECT_NEAR(mean / out.size(), 0.0, 0.005);
    EXPECT_NEAR(tstest::rmsDb(out), 10.0 * std::log10(1.0 / 3.0), 0.05);

    // Power per Hz in octave bands 100 Hz .. 20 kHz, averaged over 256 frames of 4096.
    constexpr int kFrame = 4096;
    // Only the shape of the spectrum counts: the sums stay undivided by the number of frames, as a
    // common factor cancels when the bands are compared.
    std::vector<double> psd(kFrame / 2, 0.0);
    for (std::size_t at = 0; at + kFrame <= out.size(); at += kFrame) {
        auto p = tstest::powerSpectrum(Signal(out.begin() + at, out.begin() + at + kFrame));
        for (int k = 0; k < kFrame / 2; ++k) psd[k] += p[k];
    }
    std::vector<double> bandDensity;
    for (double lo = 100.0; lo < 20000.0; lo *= 2.0) {
        // Bins are 48000 / 4096 = 11.7 Hz wide. Rounding inward keeps neighbouring bands apart:
        // 100 .. 200 Hz takes bins 9 to 17, and the last band, from 12800 Hz, is cut at 20 kHz.
        const int from = int(std::ceil(lo * kFrame / kRate)), to = int(std::floor(std::min(2 * lo, 20000.0) * kFrame / kRate));
        double sum = 0.0;
        for (int k = from; k <= to; ++k) sum += psd[k];
        bandDensity.push_back(10.0 * std::log10(sum / (to - from + 1)));
    }
    // The last band averages the most bins and so is the steadiest reference for the others.
    for (double d : bandDensity) EXPECT_NEAR(d, bandDensity.back(), 0.5);
}

TEST(Noise, SeedRestartsTheSequenceAndZeroActsAsOne) {
    OpDriver zero("noise", kRate), one("noise", kRate);
    zero.setParam("seed", 0.0);
    one.setParam("seed", 1.0);
    EXPECT_EQ(zero.render(512), one.render(512));

    OpDriver noise("noise", kRate);
    noise.setParam("seed", 99.0);
    Signal first = noise.render(256);
    // Writing the same seed again must restart the sequence, so the op may not skip a write whose
    // value is unchanged.
    noise.setParam("seed", 99.0);
    EXPECT_EQ(noise.render(256), first);
    noise.setParam("seed", kNaN);  // ignored: the sequence runs on
    noise.reset();                 // back to seed 99
    EXPECT_EQ(noise.render(256), first);
}

TEST(Noise, AmountAndOffsetScaleAndShift) {
    OpDriver plain("noise", kRate), shaped("noise", kRate);
    shaped.setParam("amount", 0.25);
    shaped.setParam("offset", 0.5);
    Signal a = plain.render(256), b = shaped.render(256);
    // The offset is added after the scaling; the other order would give 0.25 a + 0.125.
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(b[i], 0.25 * a[i] + 0.5, 1e-7);
}

// -------------------------------------------------------------- velvetNoise

TEST(VelvetNoise, OneImpulsePerCellOf32SamplesFirstAtIndex29) {
    OpDriver velvet("velvetNoise", kRate);
    constexpr int kCells = 10000;
    Signal out = velvet.render(32 * kCells, {}, 4096);
    EXPECT_EQ(out[29], 1.0f);
    std::vector<int> positions(32, 0);
    int positive = 0;
    for (int c = 0; c < kCells; ++c) {
        int count = 0;
        for (int i = 0; i < 32; ++i) {
            const float v = out[32 * c + i];
            if (v == 0.0f) continue;
            ASSERT_EQ(std::fabs(v), 1.0f);
            ++count;
            ++positions[i];
            positive += v > 0.0f;
        }
        ASSERT_EQ(count, 1) << "cell " << c;
    }
    // Rounding (cellLength - 1) u places the two end positions half as often.
    const double inner = kCells / 31.0;
    // Rounding 31 u gives 0 only for u below 0.5 / 31, but 1 for a span twice as wide. An inner
    // position expects about 323 hits, and five standard deviations allow 90 either way.
    for (int i = 1; i < 31; ++i) EXPECT_NEAR(positions[i], inner, 5.0 * std::sqrt(inner)) << i;
    for (int i : {0, 31}) EXPECT_NEAR(positions[i], inner / 2.0, 5.0 * std::sqrt(inner / 2.0)) << i;
    EXPECT_NEAR(positive / double(kCells), 0.5, 0.015);
}

TEST(VelvetNoise, DensityChangesTheCellsAfterTheRunningOne) {
    struct Case { double density; int cell; };
    // A cell is the rate over the density, rounded: 48000 / 5000 = 9.6 gives 10 samples. Densities
    // of 1 and 1e6 play the cells of 50 and 5000, the ends of the range.
    for (Case c : {Case{50.0, 960}, Case{5000.0, 10}, Case{1.0, 960}, Case{1e6, 10}}) {
        SCOPED_TRACE(c.density);
        OpDriver velvet("velvetNoise", kRate);
        velvet.setParam("density", c.density);
        Signal out = velvet.render(c.cell * 20);
        for (int cell = 0; cell < 20; ++cell) {
            int count = 0;
            for (int i = 0; i < c.cell; ++i) count += out[cell * c.cell + i] != 0.0f;
            EXPECT_EQ(count, 1) << cell;
        }
    }
    OpDriver velvet("velvetNoise", kRate);
    velvet.render(10);  // inside the first 32-sample cell
    velvet.setParam("density", 5000.0);
    // 22 samples finish the running cell, whose impulse lands at index 19 here. Had the write cut
    // the cell short, cells of 10 samples would put at least two impulses in this span.
    Signal out = velvet.render(22 + 100);
    int firstCell = 0;
    for (int i = 0; i < 22; ++i) firstCell += out[i] != 0.0f;
    EXPECT_EQ(firstCell, 1);  // the running cell keeps its 32 samples (impulse at 29)
}

TEST(VelvetNoise, SeedZeroActsAsOneAndAmpScales) {
    OpDriver zero("velvetNoise", kRate), one("velvetNoise", kRate);
    zero.setParam("seed", 0.0);
    one.setParam("seed", 1.0);
    EXPECT_EQ(zero.render(2048), one.render(2048));
    OpDriver loud("velvetNoise", kRate);
    loud.setParam("amp", 9.0);
    // Impulses are plus or minus 1 times "amp", so the peak reads the amplitude directly: 9 is
    // held to 4.
    EXPECT_EQ(tstest::peakAbs(loud.render(2048)), 4.0);
}

// ------------------------------------------------------------------ crackle

TEST(Crackle, AboutDensityImpulsesPerSecondOfUniformHeight) {
    OpDriver crackle("crackle", kRate);
    Signal out = crackle.render(100 * 48000, {}, 4096);
    std::vector<int> heightBins(10, 0);
    int hits = 0;
    for (float v : out) {
        if (v == 0.0f) continue;
        ++hits;
        ASSERT_LE(std::fabs(v), 1.0f);
        // Heights -1 .. 1 map onto 0 .. 10, so 0.3 goes to bin 6. The minimum keeps a height of
        // exactly 1 out of a bin 10 that does not exist.
        ++heightBins[std::min(9, int((v + 1.0f) * 5.0f))];
    }
    // 100 seconds at about 100 impulses a second; the count has a standard deviation near 100, so
    // 400 is four of them.
    EXPECT_NEAR(hits, 10000, 400);
    for (int b : heightBins) EXPECT_NEAR(b, hits / 10.0, 5.0 * std::sqrt(hits / 10.0));
}

TEST(Crackle, LevelModeAndDensityFollowTheirRules) {
    OpDriver quiet("crackle", kRate);
    quiet.setParam("level", -60.0);
    EXPECT_LE(tstest::peakAbs(quiet.render(480000, {}, 4096)), 0.001 + 1e-9);
    // -60 dB is a factor of 0.001. The second render runs on from the first, and among some
    // thousand impulses of uniform height one surely comes within a tenth of the full level.
    EXPECT_GT(tstest::peakAbs(quiet.render(480000, {}, 4096)), 0.0009);

    OpDriver uni("crackle", kRate);
    uni.setParam("mode", 2.0);
    Signal u = uni.render(480000, {}, 4096);
    for (float v : u) ASSERT_GE(v, 0.0f);
    OpDriver truncated("crackle", kRate), bipolar("crackle", kRate);
    // Truncated, 1.9 plays as the default mode does; rounding would turn it into mode 2, which has
    // no negative impulses.
    truncated.setParam("mode", 1.9);
    EXPECT_EQ(truncated.render(48000), bipolar.render(48000));

    OpDriver dense("crackle", kRate);
    dense.setParam("density", 1e9);
    Signal d = dense.render(48000);
    int hits = 0;
    for (float v : d) hits += v != 0.0f;
    // However high the density, an impulse falls on about half of the samples. The standard
    // deviation is near 110, so 600 is more than five of them.
    EXPECT_NEAR(hits, 24000, 600);
}

}  // namespace
