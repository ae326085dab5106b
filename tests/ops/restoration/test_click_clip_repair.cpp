// "deClick" and "deClip": the 256-sample delay, repairs of real damage measured
// against the clean signal, the run lengths "deClip" repairs, and the click
// width held so that no repair reaches a sample already output.

#include <gtest/gtest.h>

#include <cmath>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kFs = 48000.0;
constexpr int kDelay = 256;

// Energy of (y delayed back by 256) minus `clean` over [from, to).
double errorEnergy(const Signal& y, const Signal& clean, std::size_t from, std::size_t to) {
    double e = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        const double d = y[i + kDelay] - clean[i];
        e += d * d;
    }
    return e;
}

Signal sinePlusNoise(int n) {
    Signal x = sine(n, 440.0, kFs, 0.3);
    const Signal hiss = noise(n, 0.002f, 21);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += hiss[i];
    return x;
}

TEST(Repair, UndamagedSignalPassesDelayedBy256AtAnyMix) {
    const Signal x = sine(8192, 440.0, kFs, 0.3);
    for (const char* key : {"deClick", "deClip"}) {
        for (double mix : {0.0, 0.4, 1.0}) {
            SCOPED_TRACE(key);
            OpDriver op = preparedOp(key, kFs, {{"mix", mix}});
            EXPECT_EQ(op.latency(), kDelay);
            Signal padded(x);
            padded.resize(x.size() + kDelay, 0.0f);
            const Signal y = op.render(static_cast<int>(padded.size()), {padded.data()}, 128);
            EXPECT_EQ(peakAbs(y, 0, kDelay), 0.0);
            // (The sine's abrupt end at the padding is a click of its own.)
            for (std::size_t i = 0; i + 300 < x.size(); ++i) ASSERT_NEAR(y[i + kDelay], x[i], 1e-6) << i;
        }
    }
}

TEST(Repair, DeClickCutsClicksTwentyDbBelowTheirEnergy) {
    const int n = static_cast<int>(kFs);
    const Signal clean = sinePlusNoise(n + kDelay);
    Signal damaged(clean);
    // Spikes and 0.3 ms bursts, after the first 50 ms.
    const int burst = static_cast<int>(0.0003 * kFs);
    for (int at = 4000; at + 100 < n; at += 3001) {
        if ((at / 3001) % 2) {
            damaged[static_cast<std::size_t>(at)] += 0.8f;
        } else {
            for (int k = 0; k < burst; ++k) damaged[static_cast<std::size_t>(at + k)] += (k % 2 ? -0.6f : 0.6f);
        }
    }
    OpDriver op = preparedOp("deClick", kFs);
    const Signal y = op.render(static_cast<int>(damaged.size()), {damaged.data()}, 128);
    double clickEnergy = 0.0;
    for (std::size_t i = 0; i < clean.size(); ++i) clickEnergy += (damaged[i] - clean[i]) * (damaged[i] - clean[i]);
    const double residual = errorEnergy(y, clean, 3000, static_cast<std::size_t>(n));
    EXPECT_LT(10.0 * std::log10(residual / clickEnergy), -20.0);
}

TEST(Repair, DeClickListensToWhatItRemoves) {
    const Signal clean = sine(9600, 440.0, kFs, 0.3);
    OpDriver quiet = preparedOp("deClick", kFs, {{"listen", 1.0}});
    EXPECT_EQ(peakAbs(quiet.render(9600, {clean.data()}, 128)), 0.0);
    Signal damaged(clean);
    damaged[6000] += 0.8f;
    OpDriver op = preparedOp("deClick", kFs, {{"listen", 1.0}});
    const Signal removed = op.render(9600, {damaged.data()}, 128);
    EXPECT_GT(std::fabs(removed[6000 + kDelay]), 0.6f);
}

TEST(Repair, DeClickNeverStartsInTheFirst50Ms) {
    const Signal x = impulse(9600, 1000);
    OpDriver op = preparedOp("deClick", kFs);
    EXPECT_EQ(op.render(9600, {x.data()}, 128)[1000 + kDelay], 1.0f);
}

// At 96 kHz and the widest setting the width is held below what the delay allows.
TEST(Repair, DeClickRepairsNeverReachOutputSamples) {
    for (double fs : {72000.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(fs);
        const int n = static_cast<int>(fs / 2);
        Signal clean = sine(n, 440.0, fs, 0.3);
        Signal damaged(clean);
        // A long burst: the detector follows it to the full width and repairs.
        for (int k = 0; k < 600; ++k) damaged[static_cast<std::size_t>(n / 2 + k)] += (k % 2 ? -0.5f : 0.5f);
        OpDriver op = preparedOp("deClick", fs, {{"widthMs", 3.0}, {"listen", 1.0}});
        const Signal removed = op.render(n, {damaged.data()}, 1);
        // Each output sample equals what the working copy held when it left:
        // rendering in one block or sample by sample gives the same.
        OpDriver whole = preparedOp("deClick", fs, {{"widthMs", 3.0}, {"listen", 1.0}});
        EXPECT_EQ(whole.render(n, {damaged.data()}, 4096), removed);
        // No repaired stretch leaves a hole: every removed sample lies inside
        // the damaged region or its margin.
        for (int i = kDelay; i < n; ++i) {
            if (removed[static_cast<std::size_t>(i)] != 0.0f) {
                ASSERT_GE(i - kDelay, n / 2 - 40) << i;
            }
        }
    }
}

TEST(Repair, DeClipRepairsRunsOfTwoTo248AndLeavesALoneSample) {
    struct Case {
        int run;
        bool repaired;
    };
    for (const Case& c : {Case{1, false}, Case{2, true}, Case{10, true}, Case{248, true}}) {
        SCOPED_TRACE(c.run);
        Signal x = filled(2048, 0.1f);
        for (int k = 0; k < c.run; ++k) x[static_cast<std::size_t>(1000 + k)] = 1.0f;
        OpDriver op = preparedOp("deClip", kFs, {{"limiter", 0.0}});
        const Signal y = op.render(2048, {x.data()}, 128);
        const float middle = y[static_cast<std::size_t>(1000 + c.run / 2 + kDelay)];
        if (c.repaired)
            EXPECT_LT(middle, 0.99f);
        else
            EXPECT_EQ(middle, 1.0f);
    }
    // A longer run is repaired over its first 248 at once; the 249th stays.
    Signal x = filled(2048, 0.1f);
    for (int k = 0; k < 260; ++k) x[static_cast<std::size_t>(1000 + k)] = 1.0f;
    OpDriver op = preparedOp("deClip", kFs, {{"limiter", 0.0}});
    const Signal y = op.render(2048, {x.data()}, 128);
    EXPECT_EQ(y[1000 + 248 + kDelay], 1.0f);
    EXPECT_LT(y[1000 + 100 + kDelay], 0.99f);
}

TEST(Repair, DeClipBringsAClippedSineTenDbCloser) {
    const int n = 9600 + kDelay;
    const Signal clean = sine(n, 220.0, kFs, 1.0);
    Signal clipped(clean);
    for (float& v : clipped) v = std::clamp(v, -0.7f, 0.7f);
    OpDriver op = preparedOp("deClip", kFs, {{"thresholdDb", 20.0 * std::log10(0.699)}, {"limiter", 0.0}});
    const Signal y = op.render(n, {clipped.data()}, 128);
    double before = 0.0;
    for (std::size_t i = 1000; i < 9600; ++i) before += (clipped[i] - clean[i]) * (clipped[i] - clean[i]);
    EXPECT_LT(10.0 * std::log10(errorEnergy(y, clean, 1000, 9600) / before), -10.0);
}

TEST(Repair, DeClipLimiterAndMakeup) {
    const int n = 4800;
    const Signal x = sine(n, 220.0, kFs, 1.0);
    OpDriver limited = preparedOp("deClip", kFs, {{"makeupDb", 12.0}});
    EXPECT_LE(peakAbs(limited.render(n, {x.data()}, 128)), 1.0);
    OpDriver dry = preparedOp("deClip", kFs, {{"makeupDb", 12.0}, {"mix", 0.0}});
    const Signal y = dry.render(n, {x.data()}, 128);
    for (int i = kDelay; i < n; ++i) ASSERT_EQ(y[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i - kDelay)]);
}

TEST(Repair, NaNParametersAreIgnored) {
    const Signal x = sinePlusNoise(4800);
    for (const auto& [key, param] : {std::pair{"deClick", "widthMs"}, std::pair{"deClick", "sensitivity"},
                                     std::pair{"deClip", "thresholdDb"}, std::pair{"deClip", "mix"}}) {
        SCOPED_TRACE(param);
        OpDriver plain = preparedOp(key, kFs), poked = preparedOp(key, kFs, {{param, std::nan("")}});
        EXPECT_EQ(plain.render(4800, {x.data()}), poked.render(4800, {x.data()}));
    }
}

}  // namespace
