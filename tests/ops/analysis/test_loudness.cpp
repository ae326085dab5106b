// The loudness ops: the readings of known signals, the gates, the frozen store,
// the true-peak filter's step response, and libebur128 as the oracle of
// integrated and momentary loudness, loudness range and true peak, each fed
// through the "kWeighting" op as a graph would.

#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <memory>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kFs = 48000.0;
constexpr double kSilentLufs = -120.691;

Signal kWeighted(const Signal& x, double fs) {
    OpDriver k = preparedOp("kWeighting", fs);
    return k.render(static_cast<int>(x.size()), {x.data()});
}

Signal concat(std::initializer_list<Signal> parts) {
    Signal all;
    for (const Signal& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Ebur128Readings {
    double integrated, momentary, range, truePeak;
};

// libebur128 on one channel, as mono or as dual mono.
Ebur128Readings libebur128(const Signal& x, double fs, bool dualMono) {
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> st(
        ebur128_init(1, static_cast<unsigned long>(fs), EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK),
        [](ebur128_state* s) { ebur128_destroy(&s); });
    if (dualMono) ebur128_set_channel(st.get(), 0, EBUR128_DUAL_MONO);
    ebur128_add_frames_float(st.get(), x.data(), x.size());
    Ebur128Readings r{};
    ebur128_loudness_global(st.get(), &r.integrated);
    ebur128_loudness_momentary(st.get(), &r.momentary);
    ebur128_loudness_range(st.get(), &r.range);
    ebur128_true_peak(st.get(), 0, &r.truePeak);
    return r;
}

Signal run(const char* key, const Signal& x, const ParamList& params = {}, double fs = kFs) {
    OpDriver op = preparedOp(key, fs, params);
    return op.render(static_cast<int>(x.size()), {x.data()}, 128);
}

float lastOf(const char* key, const Signal& x, const ParamList& params = {}) { return run(key, x, params).back(); }

TEST(Loudness, FullScaleSineReadsMinus3701AndWeightTwoAddsThreeDb) {
    const Signal x = sine(static_cast<int>(kFs), 1000.0, kFs);
    const double expected = 10.0 * std::log10(0.5) - 0.691;
    for (const char* key : {"loudnessGate", "lufsIntegrator"}) {
        SCOPED_TRACE(key);
        EXPECT_NEAR(lastOf(key, x), expected, 1e-3);
        EXPECT_NEAR(lastOf(key, x, {{"channelWeight", 2.0}}), expected + 3.0103, 1e-3);
    }
    const Signal gate = run("loudnessGate", x);
    // Nothing before the first 400 ms block closes.
    EXPECT_EQ(gate[19198], static_cast<float>(kSilentLufs));
    EXPECT_NEAR(gate[19199], expected, 1e-3);
}

TEST(Loudness, SilenceConstantsAndTheAbsoluteGate) {
    const Signal silence = filled(48000, 0.0f), ones = filled(48000, 1.0f);
    EXPECT_EQ(lastOf("loudnessGate", silence), static_cast<float>(kSilentLufs));
    EXPECT_EQ(lastOf("lufsIntegrator", silence), static_cast<float>(kSilentLufs));
    EXPECT_EQ(lastOf("lra", silence), 0.0f);
    // A constant 1.0 reads -0.691 from the first sample on.
    EXPECT_NEAR(run("lufsIntegrator", ones).front(), -0.691, 1e-5);
    // A block whose weighted mean square sits exactly at the gate is not stored.
    EXPECT_EQ(lastOf("loudnessGate", ones, {{"channelWeight", 1.1724653045822981e-7}}), static_cast<float>(kSilentLufs));
    EXPECT_EQ(lastOf("loudnessGate", ones, {{"channelWeight", 0.0}}), static_cast<float>(kSilentLufs));
    EXPECT_EQ(lastOf("lufsIntegrator", ones, {{"channelWeight", 0.0}}), static_cast<float>(kSilentLufs));
}

// Quiet blocks more than 10 LU below the mean do not count.
TEST(Loudness, RelativeGateDropsQuietBlocks) {
    const Signal programme = concat({sine(96000, 997.0, kFs, 0.5), sine(96000, 997.0, kFs, 0.005)});
    // Ungated, the two halves would read 3 LU below the loud one; the blocks
    // that straddle the change are all that moves the reading.
    const double loud = 10.0 * std::log10(0.125) - 0.691;
    EXPECT_NEAR(lastOf("loudnessGate", programme), loud, 0.5);
}

TEST(Loudness, LoudnessGateFreezesAfterAnHourOfBlocks) {
    // At 100 Hz a sub-block is 10 samples: an hour of blocks is 360000 samples.
    const double fs = 100.0;
    const int hour = 36000 * 10 + 30;
    OpDriver op = preparedOp("loudnessGate", fs);
    const Signal loud = filled(hour, 0.5f), louder = filled(2000, 1.0f);
    const float before = op.render(hour, {loud.data()}, 128).back();
    EXPECT_NEAR(before, 10.0 * std::log10(0.25) - 0.691, 1e-3);
    EXPECT_EQ(op.render(2000, {louder.data()}, 128).back(), before);
    op.reset();
    EXPECT_NEAR(op.render(2000, {louder.data()}, 128).back(), -0.691, 1e-3);
}

TEST(Loudness, LraOfSteadyAndTwoLevelProgrammes) {
    EXPECT_NEAR(lastOf("lra", sine(static_cast<int>(6 * kFs), 997.0, kFs, 0.3)), 0.0, 1e-6);
    const int stretch = static_cast<int>(10 * kFs);
    const Signal twoLevel = concat({sine(stretch, 997.0, kFs, 0.3), sine(stretch, 997.0, kFs, 0.3 / std::sqrt(10.0)),
                                    sine(stretch, 997.0, kFs, 0.3), sine(stretch, 997.0, kFs, 0.3 / std::sqrt(10.0))});
    EXPECT_NEAR(lastOf("lra", twoLevel), 10.0, 0.2);
}

TEST(Loudness, LufsIntegratorForgetsAnyAmountOfLoudPlay) {
    // Minutes of loud noise at a low rate (many windows), then a window of silence.
    const double fs = 8000.0;
    OpDriver op = preparedOp("lufsIntegrator", fs);
    const Signal loud = noise(static_cast<int>(120 * fs), 1.0f, 9);
    op.render(static_cast<int>(loud.size()), {loud.data()}, 512);
    const Signal silence = filled(static_cast<int>(0.5 * fs), 0.0f);
    EXPECT_EQ(op.render(static_cast<int>(silence.size()), {silence.data()}, 512).back(), static_cast<float>(kSilentLufs));
}

TEST(Loudness, TruePeakStepOvershootsThenSettlesAndReleases) {
    OpDriver op = preparedOp("truePeak", kFs);
    EXPECT_EQ(op.latency(), 6);
    const int second = static_cast<int>(kFs);
    const Signal ones = filled(second, 1.0f);
    const Signal rise = op.render(second, {ones.data()}, 128);
    EXPECT_FLOAT_EQ(rise[6], 1.1158447265625f);
    EXPECT_LE(peakAbs(rise), 1.1158447265625 + 1e-6);
    // Unconnected, the held peak only decays: by e every 1.7 s.
    const int release = static_cast<int>(1.7 * kFs);
    const Signal fall = op.render(release, {nullptr}, 128);
    EXPECT_NEAR(fall.back() / rise.back(), std::exp(-1.0), 1e-4);
    // With a short release the overshoot is gone and the step reads the sum of phase 0.
    EXPECT_FLOAT_EQ(run("truePeak", ones, {{"releaseMs", 10.0}}).back(), 1.0015869140625f);
}

TEST(Loudness, ReleaseMsIsClamped) {
    const int frames = 100;
    Signal x = filled(frames, 0.0f);
    x[0] = 1.0f;
    const Signal fastest = run("truePeak", x, {{"releaseMs", 0.0}});
    const Signal oneMs = run("truePeak", x, {{"releaseMs", 1.0}});
    EXPECT_EQ(fastest, oneMs);
    EXPECT_EQ(run("truePeak", x, {{"releaseMs", 20000.0}}), run("truePeak", x, {{"releaseMs", 10000.0}}));
}

// The ops behind "kWeighting" against libebur128 on the same signal. True
// peak is compared on tones: on noise the two interpolators part by up to
// 0.5 dB (libebur128 does not use the Annex 2 filter).
TEST(Loudness, AgreesWithLibebur128) {
    const int n = static_cast<int>(8 * kFs);
    auto level = [](double dbfs) { return std::pow(10.0, dbfs / 20.0); };
    struct Case {
        const char* name;
        Signal x;
        bool tonal;
    };
    const Case cases[] = {
        {"997 Hz at -20 dBFS", sine(n, 997.0, kFs, level(-20.0)), true},
        {"1 kHz at -23 dBFS", sine(n, 1000.0, kFs, level(-23.0)), true},
        {"1 kHz at -33 dBFS", sine(n, 1000.0, kFs, level(-33.0)), true},
        {"noise", noise(n, 0.3f, 5), false},
        {"level steps", concat({sine(n / 4, 997.0, kFs, level(-20.0)), sine(n / 4, 997.0, kFs, level(-30.0)),
                                sine(n / 4, 997.0, kFs, level(-15.0)), sine(n / 4, 997.0, kFs, level(-40.0))}), true},
        {"two-level programme", concat({noise(n, 0.3f, 6), sine(n, 1000.0, kFs, level(-35.0)), noise(n, 0.05f, 7)}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Signal weighted = kWeighted(c.x, kFs);
        for (bool dual : {false, true}) {
            SCOPED_TRACE(dual ? "dual mono" : "mono");
            const ParamList w = {{"channelWeight", dual ? 2.0 : 1.0}};
            const Ebur128Readings ref = libebur128(c.x, kFs, dual);
            EXPECT_NEAR(run("loudnessGate", weighted, w).back(), ref.integrated, 0.1);
            EXPECT_NEAR(run("lufsIntegrator", weighted, w).back(), ref.momentary, 0.1);
        }
        if (c.tonal) {
            EXPECT_NEAR(toDb(peakAbs(run("truePeak", c.x))), toDb(libebur128(c.x, kFs, false).truePeak), 0.2);
        }
    }
    const Signal ebu = sine(n, 997.0, kFs, level(-20.0));
    EXPECT_NEAR(run("loudnessGate", kWeighted(ebu, kFs), {{"channelWeight", 2.0}}).back(), -20.0, 0.01);
}

// libebur128 takes its 3 s windows once a second, so the range is compared on
// programmes long enough for both to hold many windows of each level (at 16
// kHz to keep the run short).
TEST(Loudness, LraAgreesWithLibebur128) {
    const double fs = 16000.0;
    const int stretch = static_cast<int>(10 * fs);
    auto level = [](double dbfs) { return std::pow(10.0, dbfs / 20.0); };
    struct Case {
        const char* name;
        Signal x;
    };
    const Case cases[] = {
        {"two tones 12 dB apart", concat({sine(stretch, 997.0, fs, level(-20.0)), sine(stretch, 997.0, fs, level(-32.0)),
                                          sine(stretch, 997.0, fs, level(-20.0)), sine(stretch, 997.0, fs, level(-32.0)),
                                          sine(stretch, 997.0, fs, level(-20.0)), sine(stretch, 997.0, fs, level(-32.0))})},
        {"noise at three levels", concat({noise(2 * stretch, 0.3f, 6), noise(2 * stretch, 0.1f, 7),
                                          noise(2 * stretch, 0.03f, 8)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Signal weighted = kWeighted(c.x, fs);
        for (bool dual : {false, true}) {
            const ParamList w = {{"channelWeight", dual ? 2.0 : 1.0}};
            EXPECT_NEAR(run("lra", weighted, w, fs).back(), libebur128(c.x, fs, dual).range, 0.5);
        }
    }
}

TEST(Loudness, TruePeakFindsTheInterSamplePeak) {
    // A quarter-rate sine sampled 45 degrees off its peaks: samples at 0.707, true peak 1.
    const Signal x = sine(4800, kFs / 4.0, kFs, 1.0, std::acos(-1.0) / 4.0);
    EXPECT_NEAR(peakAbs(x), std::sqrt(0.5), 1e-6);
    EXPECT_NEAR(toDb(peakAbs(run("truePeak", x))), 0.0, 0.2);
}

}  // namespace
