// "additiveOscBank" (closed-form partial sums against the direct sum) and
// "padSynth" (the table's spectrum against its Gaussian bands, seeds, pitch,
// and rebuilds made off the write into a second table, at most once per
// 1024 samples, without allocating).

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "ops/sources/padSynth.h"
#include "support/allocation_counter.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::OpDriver;
using tstest::Signal;

constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;

// ----------------------------------------------------------- additiveOscBank

double partialAmplitude(const Signal& x, double hz) { return 2.0 * tstest::magnitudeAt(x, hz, kRate, 0, x.size()) / x.size(); }

TEST(AdditiveOscBank, KeepsThePartialsBelowNyquistNormalisedToUnitWeight) {
    OpDriver bank("additiveOscBank", kRate);
    bank.setParam("freq", 1000);
    const Signal out = bank.render(4800);  // 100 cycles of 1 kHz
    const double r = 0.85, norm = (1 - r) / (1 - std::pow(r, 23));
    for (int k = 1; k <= 23; ++k) {
        SCOPED_TRACE(k);
        const double measured = partialAmplitude(out, 1000.0 * k);
        EXPECT_GT(tstest::toDb(measured), -100.0);
        EXPECT_NEAR(tstest::toDb(measured), tstest::toDb(norm * std::pow(r, k - 1)), 0.01);
    }
    // 12 kHz leaves room for one partial: a pure sine.
    OpDriver high("additiveOscBank", kRate);
    high.setParam("freq", 12000);
    const Signal sine = high.render(256);
    for (int i = 0; i < 256; ++i) ASSERT_NEAR(sine[i], std::sin(kTwoPi * 12000.0 * i / kRate), 1e-6);
}

TEST(AdditiveOscBank, RolloffZeroIsASineAndSpacingTwoKeepsOddPartials) {
    OpDriver pure("additiveOscBank", kRate);
    pure.setParam("freq", 500).setParam("rolloff", 0);
    const Signal sine = pure.render(512);
    for (int i = 0; i < 512; ++i) ASSERT_NEAR(sine[i], std::sin(kTwoPi * 500.0 * i / kRate), 1e-6);

    OpDriver odd("additiveOscBank", kRate);
    odd.setParam("freq", 1000).setParam("spacing", 2).setParam("rolloff", 0.9);
    const Signal out = odd.render(4800);
    const double strongest = partialAmplitude(out, 1000);
    for (int k = 1; k <= 12; ++k) {
        SCOPED_TRACE(k);
        const double level = tstest::toDb(partialAmplitude(out, 1000.0 * k) / strongest);
        if (k % 2 == 1)
            EXPECT_GT(level, -40.0);
        else
            EXPECT_LT(level, -100.0);
    }
}

// The direct sum of the partials, phases advanced as the op advances them.
Signal directSum(double f, double r, double s, int partials, int n) {
    const double top = kRate / 2 - 1;
    const int fit = int(std::floor((top / f - 1) / s)) + 1;
    const int count = std::min(fit, partials);
    double theta = 0, phi = 0, weights = 0;
    for (int k = 0; k < count; ++k) weights += std::pow(r, k);
    Signal out(n);
    for (int i = 0; i < n; ++i) {
        double y = 0;
        for (int k = 0; k < count; ++k) y += std::pow(r, k) * std::sin(theta + k * phi);
        out[i] = float(y / weights);
        theta += kTwoPi * f / kRate;
        phi += kTwoPi * f * s / kRate;
        while (theta >= kTwoPi) theta -= kTwoPi;
        while (phi >= kTwoPi) phi -= kTwoPi;
    }
    return out;
}

TEST(AdditiveOscBank, ClosedFormEqualsTheDirectSumOfItsPartials) {
    struct Case { double f, r, s; int partials; };
    for (Case c : {Case{220, 0.85, 1, 24}, Case{97, 0.6, 0.25, 32}, Case{1500, 0.95, 1.5, 9},
                   Case{300, 1.0, 1, 16}, Case{2000, 1.0, 0.5, 5}}) {
        SCOPED_TRACE(testing::Message() << c.f << " Hz r " << c.r << " s " << c.s);
        OpDriver bank("additiveOscBank", kRate);
        bank.setParam("freq", c.f).setParam("rolloff", c.r).setParam("spacing", c.s).setParam("partials", c.partials);
        const Signal out = bank.render(2048);
        const Signal expected = directSum(c.f, c.r, c.s, c.partials, 2048);
        for (int i = 0; i < 2048; ++i) ASSERT_NEAR(out[i], expected[i], 2e-6) << i;
    }
}

// ------------------------------------------------------------------ padSynth

using kelm::ops::PadSynthOp_Rt;
constexpr int kTable = PadSynthOp_Rt::kSize;

std::vector<std::complex<double>> spectrumOf(const PadSynthOp_Rt::Table& table) {
    std::vector<std::complex<double>> x(table.begin(), table.begin() + kTable), bins(kTable);
    kelm::dsp::FftPlan<double> fft(kTable);
    fft.forward(x.data(), bins.data());
    return bins;
}

// The bands the table is built from, summed over every bin (no cut-off).
std::vector<double> expectedMagnitudes(double tableHz, double bandwidthCents) {
    std::vector<double> m(kTable / 2, 0.0);
    for (int j = 1; j <= 64; ++j) {
        const double h = j * tableHz;
        if (h >= kRate / 2) break;
        const double b = (std::exp2(bandwidthCents / 1200) - 1) * h / (2 * kRate), c = h / kRate;
        for (int k = 0; k < kTable / 2; ++k) {
            const double x = (double(k) / kTable - c) / b;
            m[k] += (1.0 / j) * std::exp(-x * x) / b;
        }
    }
    return m;
}

TEST(PadSynth, DefaultTableHoldsGaussianBandsAtEveryHarmonicOf220Hz) {
    PadSynthOp_Rt pad(kRate);
    const auto bins = spectrumOf(pad.table());
    const auto expected = expectedMagnitudes(220, 40);
    double peak = 0;
    for (double v : expected) peak = std::max(peak, v);
    // One scale for the whole spectrum: fitted at the strongest bin.
    std::size_t top = 0;
    for (std::size_t k = 0; k < expected.size(); ++k)
        if (expected[k] > expected[top]) top = k;
    const double scale = std::abs(bins[top]) / expected[top];
    int checked = 0;
    for (std::size_t k = 1; k < expected.size(); ++k) {
        if (expected[k] < 1e-3 * peak) continue;
        ASSERT_NEAR(std::abs(bins[k]) / scale, expected[k], 1e-4 * peak) << "bin " << k;
        ++checked;
    }
    EXPECT_GT(checked, 64 * 3);
    // Band 64 (14080 Hz) is there; the table's largest magnitude is 1.
    const std::size_t band64 = std::size_t(std::lround(64 * 220.0 / kRate * kTable));
    EXPECT_NEAR(std::abs(bins[band64]) / scale, expected[band64], 0.01 * expected[band64]);
    double tablePeak = 0;
    for (float v : pad.table()) tablePeak = std::max(tablePeak, double(std::fabs(v)));
    EXPECT_FLOAT_EQ(tablePeak, 1.0);
}

TEST(PadSynth, SeedsChangeOnlyThePhases) {
    OpDriver one("padSynth", kRate), zero("padSynth", kRate);
    zero.setParam("seed", 0);
    EXPECT_EQ(one.render(4096), zero.render(4096));

    PadSynthOp_Rt a(kRate), b(kRate);
    b.setParam("seed", 12345);
    std::vector<float> out(64);
    b.process(nullptr, out.data(), 64);
    ASSERT_EQ(b.rebuildCount(), 1);
    const auto sa = spectrumOf(a.table()), sb = spectrumOf(b.table());
    const double scale = std::abs(sb[75]) / std::abs(sa[75]);
    int phasesDiffer = 0;
    for (int k = 1; k < kTable / 2; ++k) {
        if (std::abs(sa[k]) < 1e-3 * std::abs(sa[75])) continue;
        ASSERT_NEAR(std::abs(sb[k]), scale * std::abs(sa[k]), 1e-3 * std::abs(sb[75])) << k;
        phasesDiffer += std::abs(std::arg(sb[k] / sa[k])) > 0.01;
    }
    EXPECT_GT(phasesDiffer, 100);
}

TEST(PadSynth, BandwidthZeroIsSilenceAndOutputNeverExceedsAmp) {
    OpDriver silent("padSynth", kRate);
    silent.setParam("bandwidth", 0);
    EXPECT_EQ(tstest::peakAbs(silent.render(4096)), 0.0);
    OpDriver pad("padSynth", kRate);
    pad.setParam("amp", 0.3).setParam("bandwidth", 200).setParam("shape", 3);
    const Signal out = pad.render(48000, {}, 512);
    EXPECT_LE(tstest::peakAbs(out), 0.3 + 1e-7);
    EXPECT_GT(tstest::peakAbs(out), 0.1);
}

TEST(PadSynth, FrequencyReplaysTheTableMadeForThePitchOfItsBuild) {
    PadSynthOp_Rt pad(kRate);
    pad.setParam("freq", 440);
    std::vector<float> out(4096);
    pad.process(nullptr, out.data(), 4096);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(out[i], pad.table()[2 * i]) << i;
    // A rebuild makes the table for 440 Hz, played one sample per sample.
    pad.setParam("seed", 7);
    pad.reset();
    pad.process(nullptr, out.data(), 4096);
    EXPECT_EQ(pad.tableFreq(), 440.0);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(out[i], pad.table()[i]) << i;
    // A NaN frequency plays 0.01 Hz and stays inside the table.
    OpDriver nan("padSynth", kRate), slow("padSynth", kRate);
    nan.setParam("freq", std::numeric_limits<double>::quiet_NaN());
    slow.setParam("freq", 0.01);
    EXPECT_EQ(nan.render(1024), slow.render(1024));
    Signal nanMod(1024, std::numeric_limits<float>::quiet_NaN());
    OpDriver modded("padSynth", kRate), slowToo("padSynth", kRate);
    slowToo.setParam("freq", 0.01);
    EXPECT_EQ(modded.render(1024, {nanMod.data()}), slowToo.render(1024));
}

// A one-second "bandwidth" ramp written at every 64-sample chunk, as the
// runtime delivers ramps: no allocation, one rebuild per 1024 samples, and
// the last value built once the ramp stops.
TEST(PadSynth, ARampRebuildsAtMostOncePer1024SamplesWithoutAllocating) {
    PadSynthOp_Rt pad(kRate);
    std::vector<float> out(64);
    tstest::resetCountedAllocations();
    {
        tstest::CountAllocations scope;
        for (int chunk = 0; chunk < 750; ++chunk) {
            pad.setParam("bandwidth", 40.0 + chunk * 0.5);
            pad.process(nullptr, out.data(), 64);
        }
        EXPECT_EQ(pad.rebuildCount(), 47);  // at samples 0, 1024, ..., 47104
        for (int chunk = 0; chunk < 32; ++chunk) pad.process(nullptr, out.data(), 64);
    }
    EXPECT_EQ(tstest::countedAllocations(), 0);
    EXPECT_EQ(pad.rebuildCount(), 48);
    PadSynthOp_Rt last(kRate);
    last.setParam("bandwidth", 40.0 + 749 * 0.5);
    last.process(nullptr, out.data(), 64);
    EXPECT_EQ(pad.table(), last.table());
}

// A rebuild that makes the same table again does not disturb the sound: the
// phase carries over into the new table.
TEST(PadSynth, TheSwitchToARebuiltTableKeepsThePhase) {
    OpDriver plain("padSynth", kRate), rebuilt("padSynth", kRate);
    Signal a = plain.render(1000, {}, 100), b = rebuilt.render(1000, {}, 100);
    EXPECT_EQ(a, b);
    rebuilt.setParam("seed", 5).setParam("seed", 1);  // marked, same values: an identical table
    EXPECT_EQ(plain.render(4000, {}, 100), rebuilt.render(4000, {}, 100));
}

// An instance keeps its two tables; the 512 KiB a build works in is not its
// own (a voice graph holds 68 instances of a node).
TEST(PadSynth, AnInstanceKeepsItsTablesButNoBuildScratch) {
    const PadSynthOp_Rt first(kRate);  // the start table exists from here on
    const long long bytes = tstest::bytesKeptBy([] { PadSynthOp_Rt another(kRate); });
    EXPECT_EQ(bytes, 0);  // freed again
    PadSynthOp_Rt* kept = nullptr;
    const long long held = tstest::bytesKeptBy([&] { kept = new PadSynthOp_Rt(kRate); });
    EXPECT_LT(held, static_cast<long long>(2 * sizeof(PadSynthOp_Rt::Table) + sizeof(PadSynthOp_Rt) + 4096));
    delete kept;
}

// Rebuilds on more threads at once than there are scratch sets: one that
// finds them all taken is not lost; it is made at a later block.
TEST(PadSynth, RebuildsOnManyThreadsAtOnceEachMakeTheirOwnTable) {
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<PadSynthOp_Rt>> pads;
    for (int t = 0; t < kThreads; ++t) pads.push_back(std::make_unique<PadSynthOp_Rt>(kRate));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&pad = *pads[t], t] {
            std::vector<float> out(64);
            for (int round = 0; round < 8; ++round) {
                pad.setParam("seed", 2 + t + round);
                for (int chunk = 0; chunk < 32; ++chunk) pad.process(nullptr, out.data(), 64);
            }
        });
    for (std::thread& thread : threads) thread.join();
    std::vector<float> out(64);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        pads[t]->process(nullptr, out.data(), 64);
        PadSynthOp_Rt alone(kRate);
        alone.setParam("seed", 2 + t + 7);
        alone.process(nullptr, out.data(), 64);
        EXPECT_EQ(pads[t]->table(), alone.table());
    }
}

}  // namespace
