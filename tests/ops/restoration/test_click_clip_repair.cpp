// "deClick" and "deClip": the 256-sample delay, repairs of real damage measured
// against the clean signal, sound after digital silence left alone, repairs
// held within the signal around them, the run lengths "deClip" repairs, and
// the click width held so that no repair reaches a sample already output.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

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

// `x` followed by the delay's length of silence, so that the output holds all of it.
Signal paddedForDelay(Signal x) {
    x.resize(x.size() + kDelay, 0.0f);
    return x;
}

// `count` bursts of noise at `peak` decaying over `decayS`, each `lengthS` long
// after `gapS` of digital silence; a high-passed burst takes the noise's first
// difference.
Signal decayingBursts(double fs, int count, double gapS, double lengthS, double peak, double decayS, bool highpassed) {
    const int gap = static_cast<int>(gapS * fs), length = static_cast<int>(lengthS * fs);
    const Signal white = noise(count * length + 1, 1.0f, 5);
    Signal x;
    for (int b = 0; b < count; ++b) {
        x.insert(x.end(), static_cast<std::size_t>(gap), 0.0f);
        for (int k = 0; k < length; ++k) {
            const std::size_t at = static_cast<std::size_t>(b * length + k);
            const double v = highpassed ? 0.5 * (white[at + 1] - white[at]) : white[at];
            x.push_back(static_cast<float>(peak * std::exp(-k / (decayS * fs)) * v));
        }
    }
    return x;
}

// Sounds that start after digital silence: steady noise, a snare (noise
// decaying over 30 ms) and a hat (high-passed noise decaying over 10 ms).
struct SoundAfterSilence {
    const char* name;
    Signal (*make)(double fs);
};

const SoundAfterSilence kSoundsAfterSilence[] = {
    {"noise of 0.3 after 0.1 s", [](double fs) { return decayingBursts(fs, 1, 0.1, 0.5, 0.3, HUGE_VAL, false); }},
    {"snare bursts", [](double fs) { return decayingBursts(fs, 5, 0.1, 0.15, 0.5, 0.03, false); }},
    {"hat bursts", [](double fs) { return decayingBursts(fs, 10, 0.06, 0.04, 0.4, 0.01, true); }},
};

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

// What the op made of input `x`, aligned with it: the output of a mix of 1, or
// the input less what "listen" output.
Signal repairedOf(const Signal& x, const Signal& y, bool listening) {
    Signal r(x.size() - kDelay);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = listening ? x[i] - y[i + kDelay] : y[i + kDelay];
    return r;
}

// The runs of samples a repair changed, [first, last].
std::vector<std::pair<std::size_t, std::size_t>> changedRuns(const Signal& x, const Signal& repaired) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < repaired.size(); ++i) {
        if (repaired[i] == x[i]) continue;
        if (!runs.empty() && runs.back().second + 1 == i) runs.back().second = i;
        else runs.push_back({i, i});
    }
    return runs;
}

// How far the farthest repaired sample lies outside the range of the input
// around its run: the 25 ms before it and the 3 ms after it.
double reachBeyondSignalAround(const Signal& x, const Signal& repaired, double fs) {
    const std::size_t before = static_cast<std::size_t>(0.025 * fs), after = static_cast<std::size_t>(0.003 * fs);
    double reach = 0.0;
    for (const auto& [first, last] : changedRuns(x, repaired)) {
        float lo = x[last + 1], hi = x[last + 1];
        for (std::size_t k = first > before ? first - before : 0; k < std::min(x.size(), last + 1 + after); ++k) {
            if (k >= first && k <= last) continue;
            lo = std::min(lo, x[k]);
            hi = std::max(hi, x[k]);
        }
        for (std::size_t k = first; k <= last; ++k)
            reach = std::max({reach, static_cast<double>(repaired[k] - hi), static_cast<double>(lo - repaired[k])});
    }
    return reach;
}

// At every rate and at each end of every parameter, sound after digital
// silence is not taken for clicks and nothing output rises above the input.
// (At the most sensitive setting plain noise has a click or two just past
// the warm-up, after silence or a reset alike; those repairs stay within the
// signal around them.)
TEST(Repair, DeClickLeavesSoundAfterDigitalSilenceAlone) {
    struct Setting {
        const char* name;
        ParamList params;
        bool mayRepair;
    };
    const Setting settings[] = {{"defaults", {}, false},
                                {"sensitivity 2", {{"sensitivity", 2.0}}, true},
                                {"sensitivity 20", {{"sensitivity", 20.0}}, false},
                                {"widthMs 0.05", {{"widthMs", 0.05}}, false},
                                {"widthMs 3", {{"widthMs", 3.0}}, false},
                                {"skew -1", {{"skew", -1.0}}, false},
                                {"skew 1", {{"skew", 1.0}}, false},
                                {"mix 0", {{"mix", 0.0}}, false},
                                {"listen", {{"listen", 1.0}}, false}};
    for (double fs : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(fs);
        for (const SoundAfterSilence& sound : kSoundsAfterSilence) {
            SCOPED_TRACE(sound.name);
            const Signal x = paddedForDelay(sound.make(fs));
            for (const Setting& setting : settings) {
                SCOPED_TRACE(setting.name);
                OpDriver op = preparedOp("deClick", fs, setting.params);
                const Signal y = op.render(static_cast<int>(x.size()), {x.data()}, 512);
                EXPECT_LE(peakAbs(y), peakAbs(x));
                const Signal repaired = repairedOf(x, y, std::string(setting.name) == "listen");
                EXPECT_EQ(reachBeyondSignalAround(x, repaired, fs), 0.0);
                const std::size_t runs = changedRuns(x, repaired).size();
                if (setting.mayRepair) EXPECT_LE(runs, 3u);
                else EXPECT_EQ(runs, 0u);
            }
        }
    }
}

// Clicks of 0.8 in noise and in sines: the residual against the clean signal
// (in dB of the clicks' energy) stays below its bound at 44.1, 48 and 96 kHz,
// no repair leaves the range of the signal around it, and "listen" outputs
// exactly what the repairs took away. The sines' bounds are what a curve left
// unbounded achieves: holding it in range must cost a smooth wave nothing.
TEST(Repair, DeClickRepairsClicksWithinTheSignalAroundThem) {
    struct Case {
        const char* name;
        Signal (*clean)(int n, double fs);
        double residualDb[3];
    };
    const Case cases[] = {
        {"noise of 0.03", [](int n, double) { return noise(n, 0.03f, 11); }, {-15.0, -15.0, -13.0}},
        {"noise of 0.1", [](int n, double) { return noise(n, 0.1f, 11); }, {-4.0, -4.0, -2.5}},
        {"sine of 100 Hz", [](int n, double fs) { return sine(n, 100.0, fs, 0.3); }, {-74.1, -73.6, -78.6}},
        {"sine of 1 kHz", [](int n, double fs) { return sine(n, 1000.0, fs, 0.3); }, {-44.9, -41.7, -46.3}},
    };
    const double rates[] = {44100.0, 48000.0, 96000.0};
    for (int r = 0; r < 3; ++r) {
        const double fs = rates[r];
        SCOPED_TRACE(fs);
        const int n = static_cast<int>(fs);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Signal clean = paddedForDelay(c.clean(n, fs));
            Signal damaged(clean);
            // Clicks of either sign, 62.5 ms apart, from past the warm-up on.
            const int first = static_cast<int>(0.08 * fs), spacing = static_cast<int>(0.0625 * fs) + 1;
            for (int at = first, k = 0; at + 300 < n; at += spacing, ++k)
                damaged[static_cast<std::size_t>(at)] += k % 3 == 1 ? -0.8f : 0.8f;

            OpDriver op = preparedOp("deClick", fs);
            const Signal y = op.render(static_cast<int>(damaged.size()), {damaged.data()}, 512);
            // (The signal's abrupt end at the padding is a click of its own.)
            const std::size_t from = static_cast<std::size_t>(first - 1000), to = static_cast<std::size_t>(n - 300);
            double clickEnergy = 0.0;
            for (std::size_t i = from; i < to; ++i) clickEnergy += (damaged[i] - clean[i]) * (damaged[i] - clean[i]);
            const double residualDb = 10.0 * std::log10(errorEnergy(y, clean, from, to) / clickEnergy);
            EXPECT_LT(residualDb, c.residualDb[r]);
            const Signal repaired = repairedOf(damaged, y, false);
            EXPECT_EQ(reachBeyondSignalAround(damaged, repaired, fs), 0.0);

            OpDriver listening = preparedOp("deClick", fs, {{"listen", 1.0}});
            const Signal removed = listening.render(static_cast<int>(damaged.size()), {damaged.data()}, 512);
            for (int i = 0; i < n; ++i) {
                const std::size_t at = static_cast<std::size_t>(i);
                ASSERT_NEAR(removed[at + kDelay], damaged[at] - repaired[at], 1e-6) << i;
            }
            EXPECT_GT(peakAbs(removed), 0.6);
        }
    }
}

// Digital silence is a run of exact zeros longer than the widest click (48
// samples at 1 ms and 48 kHz): a click after it waits out the 50 ms warm-up,
// while a click after a shorter dropout in the sound is still repaired.
TEST(Repair, DeClickWarmsUpAfterDigitalSilenceButNotAfterADropout) {
    struct Case {
        const char* name;
        int zeros;
        double clickAfterMs;
        bool repaired;
    };
    const Case cases[] = {{"dropout of 10 samples", 10, 20.0, true},
                          {"dropout of 48 samples", 48, 20.0, true},
                          {"silence of 49 samples", 49, 20.0, false},
                          {"silence of 0.1 s", 4800, 20.0, false},
                          {"silence of 0.1 s, click past the warm-up", 4800, 60.0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int soundAt = 7200 + c.zeros, clickAt = soundAt + static_cast<int>(c.clickAfterMs * 0.001 * kFs);
        Signal x = paddedForDelay(noise(clickAt + 2400, 0.03f, 3));
        std::fill(x.begin() + 7200, x.begin() + soundAt, 0.0f);
        x[static_cast<std::size_t>(clickAt)] += 0.8f;
        OpDriver op = preparedOp("deClick", kFs);
        const float out = op.render(static_cast<int>(x.size()), {x.data()}, 512)[static_cast<std::size_t>(clickAt + kDelay)];
        if (c.repaired)
            EXPECT_LT(std::fabs(out), 0.05f);
        else
            EXPECT_EQ(out, x[static_cast<std::size_t>(clickAt)]);
    }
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
