// "cem3320Filter", "ssm2040Filter", "korg35", "korg35hp", "ms20Filter" and
// "vactrolFilter": small-signal gains, resonance, the chips' stability at
// fs/2, parameter rules and the vactrol's rise and fall.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "ops/common/helpers.h"
#include "ops/filters/euler_ladder.h"
#include "ops/filters/filter_test_util.h"

namespace {

using namespace tstest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Signal run(const char* key, double fs, const ParamList& p, const Signal& x, const float* mod = nullptr) {
    return preparedOp(key, fs, p).render(static_cast<int>(x.size()), {x.data(), mod});
}

// --------------------------------------------------------- four-pole chips

// Each stage settles to y = u, so a small DC input comes out at output gain /
// (1 + k). At resonance 1 and compensation 1 (k = 17.6) that is 5.4/18.6, but
// the loop oscillates there, so the rule is measured where the loop is stable.
// It holds too at a cutoff of 20 kHz, where the stage coefficient gives way
// to keep the loop stable at fs/2.
TEST(ChipFilters, SmallSignalDcGainIsOutputGainOverOnePlusK) {
    const Signal dc = filled(48000, 1e-4f);
    struct Case {
        const char* key;
        ParamList params;
        double gain;
    };
    const double k = 4.0 * 0.2 * (1.0 + 3.4), kDefault = 4.0 * 0.5 * (1.0 + 3.4 * 0.5);
    for (const Case& c : {Case{"cem3320Filter", {{"resonance", 0.2}, {"compensation", 1}, {"cutoff", 200}},
                               (1.0 + 0.25 * k) / (1.0 + k)},
                          Case{"cem3320Filter", {{"resonance", 0}, {"compensation", 1}}, 1.0},
                          Case{"ssm2040Filter", {{"resonance", 0.5}, {"cutoff", 200}}, 0.9784735812133072 / 3.0},
                          Case{"cem3320Filter", {{"cutoff", 20000}}, (1.0 + 0.25 * 0.5 * kDefault) / (1.0 + kDefault)},
                          Case{"ssm2040Filter", {{"resonance", 0.5}, {"cutoff", 20000}}, 0.9784735812133072 / 3.0}}) {
        SCOPED_TRACE(c.key);
        Signal out = run(c.key, 48000.0, c.params, dc);
        EXPECT_NEAR(toDb(out.back() / 1e-4), toDb(c.gain), 0.01);
    }
    EXPECT_NEAR(toDb(5.4 / 18.6), -10.74, 0.005);
}

TEST(ChipFilters, Cem3320OscillatesBoundedAtFullResonanceAndCompensation) {
    const double fs = 48000.0;
    Signal in = impulse(96000, 0, 0.01f);
    Signal out = run("cem3320Filter", fs, {{"resonance", 1}, {"compensation", 1}, {"cutoff", 800}}, in);
    EXPECT_GT(rmsDb(out, 48000), -30.0);
    EXPECT_LT(peakAbs(out), 100.0);
    EXPECT_GT(zeroCrossingHz(out, fs, 48000), 200.0);
}

// A burst of noise for 0.2 s, then silence up to `seconds`: the chips'
// ringing is read from what follows.
Signal burstThenSilence(double fs, double seconds = 1.0) {
    Signal burst = noise(static_cast<int>(fs) / 5, 1.0f, 11);
    burst.resize(static_cast<std::size_t>(seconds * fs), 0.0f);
    return burst;
}

// At its defaults (k = 5.4) the CEM3320 rings on by itself near 1 kHz from
// 44.1 kHz up (about 0.28 at 48 kHz, 0.37 at 192 kHz); at full resonance and
// compensation (k = 17.6) with the cutoff at the top, where the stage
// coefficient gives way, it still rings on below fs/2 at every rate.
TEST(ChipFilters, Cem3320KeepsItsSelfOscillationBelowNyquist) {
    for (double fs : kHostRates) {
        SCOPED_TRACE(fs);
        const Signal burst = burstThenSilence(fs);
        const std::size_t from = burst.size() / 2;
        if (fs >= 44100.0) {
            Signal atDefaults = run("cem3320Filter", fs, {}, burst);
            EXPECT_NEAR(zeroCrossingHz(atDefaults, fs, from), 1000.0, 60.0);
            EXPECT_NEAR(peakAbs(atDefaults, from), 0.32, 0.06);
        }
        Signal atTop = run("cem3320Filter", fs, {{"cutoff", 20000}, {"resonance", 1}, {"compensation", 1}}, burst);
        EXPECT_GT(rmsDb(atTop, from), -15.0);
        EXPECT_LT(zeroCrossingHz(atTop, fs, from), 0.4 * fs);
    }
}

// The chips step their stages by forward Euler, as their model is written.
// A loop gain k past 4 rings on in the circuit; the Euler steps damp it the
// more, the larger a step G d is, so whether a setting past 4 rings on
// depends on the rate: the larger the rate, the nearer the circuit. A ring at
// 192 kHz that 96 kHz damps is the loop's own, and one at 44.1 kHz that
// 22.05 kHz damps too; a k under 4 rings at no rate. Read over the last
// half second of 2.5 s.
TEST(ChipFilters, Cem3320RingsOnPastALoopGainOfFourWhereItsStepsLetIt) {
    struct Case {
        ParamList params;
        double k;
        bool ringsAt[5];  // at 22.05, 44.1, 48, 96 and 192 kHz
    };
    const Case cases[] = {
        {{}, 5.4, {false, true, true, true, true}},
        {{{"drive", 4}}, 5.4, {false, false, false, false, true}},
        {{{"compensation", 1}, {"cutoff", 3331.52}, {"drive", 2.0623}, {"resonance", 0.314839}},
         5.54, {false, false, false, false, true}},
        {{{"resonance", 0.4}}, 4.32, {false, false, false, true, true}},
        {{{"resonance", 0.35}}, 3.78, {false, false, false, false, false}},
    };
    for (const Case& c : cases)
        for (std::size_t r = 0; r < std::size(kHostRates); ++r) {
            SCOPED_TRACE(testing::Message() << "k " << c.k << " at " << kHostRates[r] << " Hz");
            const Signal burst = burstThenSilence(kHostRates[r], 2.5);
            const double held = peakAbs(run("cem3320Filter", kHostRates[r], c.params, burst), burst.size() * 4 / 5);
            if (c.ringsAt[r])
                EXPECT_GT(held, 0.03);
            else
                EXPECT_LT(held, 1e-5);
        }
}

// A chip at one setting.
struct ChipSetting {
    const char* key;
    double cutoff;
    double resonance;
    double drive;
    double compensation = 0.5;

    bool cem() const { return std::strcmp(key, "cem3320Filter") == 0; }
    double feedback() const { return 4.0 * resonance * (cem() ? 1.0 + 3.4 * compensation : 1.0); }
    ParamList params() const {
        ParamList p{{"cutoff", cutoff}, {"resonance", resonance}, {"drive", drive}};
        if (cem()) p.push_back({"compensation", compensation});
        return p;
    }
};

void PrintTo(const ChipSetting& c, std::ostream* os) {
    *os << c.key << " cutoff " << c.cutoff << " resonance " << c.resonance << " drive " << c.drive;
    if (c.cem()) *os << " compensation " << c.compensation;
}

// The amplitude of a tone at fs/2 in x[from, to): |sum w[n] x[n] (-1)^n| / sum w[n]
// under a Hann window, which keeps a loud tone well below fs/2 out of it.
double nyquistLevel(const Signal& x, std::size_t from, std::size_t to) {
    double sum = 0.0, weights = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        const double w =
            0.5 - 0.5 * std::cos(kelm::dsp::kTwoPi * static_cast<double>(i - from) / static_cast<double>(to - from));
        sum += (i % 2 == 0 ? w : -w) * x[i];
        weights += w;
    }
    return std::fabs(sum) / weights;
}

// Full-scale noise for 0.2 s, then silence: 0.4 s to 0.6 s after it stopped
// no tone at fs/2 is left, at the settings and the parameters' edges,
// unmodulated (the stored cutoff even above fs/2) and with "cutoffMod" pushing
// the cutoff to its modulated limit of fs/2 - 100 Hz.
TEST(ChipFilters, HoldNoToneAtTheNyquistFrequencyOnceTheInputStops) {
    const ChipSetting settings[] = {
        {"ssm2040Filter", 20000, 0.5, 1},       {"ssm2040Filter", 18000, 0.5, 1},
        {"cem3320Filter", 12000, 0.5, 1, 0.5},  {"cem3320Filter", 16000, 0.2, 1, 1},
        {"cem3320Filter", 20000, 1, 1, 1},      {"ssm2040Filter", 6000, 0, 4},
        {"ssm2040Filter", 20000, 0, 4},         {"ssm2040Filter", 20000, 1, 4},
        {"ssm2040Filter", 20000, 1, 0},         {"ssm2040Filter", 20, 1, 4},
        {"cem3320Filter", 20000, 0, 4, 0},      {"cem3320Filter", 20000, 1, 4, 0},
        {"cem3320Filter", 20000, 1, 4, 1},      {"cem3320Filter", 20000, 0, 1, 1},
        {"cem3320Filter", 20000, 1, 0, 1},      {"cem3320Filter", 20, 1, 4, 1},
    };
    for (double fs : kHostRates) {
        const int n = static_cast<int>(0.8 * fs);
        Signal burst = noise(static_cast<int>(0.2 * fs), 1.0f, 5);
        burst.resize(static_cast<std::size_t>(n), 0.0f);
        const Signal toTheTop = filled(n, 10.0f);
        for (const ChipSetting& c : settings)
            for (const float* mod : {static_cast<const float*>(nullptr), toTheTop.data()}) {
                SCOPED_TRACE(testing::Message() << testing::PrintToString(c) << ", fs " << fs
                                                << (mod ? ", modulated" : ""));
                Signal out = run(c.key, fs, c.params(), burst, mod);
                EXPECT_LT(nyquistLevel(out, static_cast<std::size_t>(0.6 * fs), out.size()), 1e-4);
            }
    }
}

// The chips' ladder as the plain formula: G = 1 - exp(-2 pi f / fs) from the
// cutoff (modulated: limited to 20 .. fs/2 - 100), k and the output gain from
// resonance and compensation, and no other limit.
Signal chipByFormula(const ChipSetting& c, double fs, const Signal& x, const float* mod) {
    const double k = c.feedback(), outputGain = c.cem() ? 1.0 + 0.25 * c.compensation * k : 1.0;
    const double inputScale = c.cem() ? 1.0 : 0.9784735812133072;
    kelm::dsp::EulerTanhLadder ladder;
    Signal y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        double f = c.cutoff;
        if (mod) {
            f = c.cutoff * std::exp2(static_cast<double>(mod[i]));
            f = f < 20.0 ? 20.0 : std::min(f, fs / 2.0 - 100.0);
        }
        const double G = 1.0 - std::exp(-kelm::dsp::kTwoPi * f / fs);
        y[i] = static_cast<float>(ladder.step(inputScale * x[i], G, k, c.drive) * outputGain);
    }
    return y;
}

// The cutoff at which the loop gain at fs/2, k (G d / (2 - G d))^4, reaches 1
// (or G d reaches 2), within the cutoff's range.
double boundaryCutoff(const ChipSetting& c, double fs) {
    const double G = 2.0 / (std::pow(c.feedback(), 0.25) + 1.0) / c.drive;
    return G >= 1.0 ? 20000.0 : std::min(20000.0, -fs / kelm::dsp::kTwoPi * std::log(1.0 - G));
}

// Wherever the loop is stable at fs/2 the chips play their formula sample for
// sample, a hair below the line where it stops being so too (a loop gain there
// of 0.9994 to 0.9998, or G d of 1.9999), unmodulated and through "cutoffMod".
TEST(ChipFilters, PlayTheirFormulaWhereTheLoopIsStableAtNyquist) {
    constexpr double kBelowTheLine = -1.0;  // 0.9999 of boundaryCutoff at each rate
    const ChipSetting settings[] = {
        {"ssm2040Filter", kBelowTheLine, 0.5, 1},      {"ssm2040Filter", kBelowTheLine, 1, 1},
        {"ssm2040Filter", kBelowTheLine, 0, 4},        {"cem3320Filter", kBelowTheLine, 0.5, 1, 0.5},
        {"cem3320Filter", kBelowTheLine, 1, 1, 1},     {"cem3320Filter", kBelowTheLine, 0.5, 4, 0.5},
        {"cem3320Filter", 1000, 0.5, 1},               {"cem3320Filter", 5000, 1, 1, 1},
        {"cem3320Filter", 20, 1, 4, 1},                {"ssm2040Filter", 20000, 0, 1},
        {"ssm2040Filter", 20000, 1, 0},                {"ssm2040Filter", 20, 1, 4},
    };
    // Modulation only ever lowers the cutoff here, so it stays on the stable side.
    const Signal x = noise(4096, 1.0f, 9), octaveUp = filled(4096, 1.0f);
    Signal wobble = noise(4096, 0.5f, 10);
    for (float& octaves : wobble) octaves -= 0.5f;
    for (double fs : kHostRates)
        for (ChipSetting c : settings) {
            if (c.cutoff == kBelowTheLine) c.cutoff = 0.9999 * boundaryCutoff(c, fs);
            // A fixed cutoff past the line at this rate meets the limit that keeps the loop stable.
            if (c.cutoff > boundaryCutoff(c, fs)) continue;
            SCOPED_TRACE(testing::Message() << testing::PrintToString(c) << ", fs " << fs);
            EXPECT_EQ(run(c.key, fs, c.params(), x), chipByFormula(c, fs, x, nullptr));
            EXPECT_EQ(run(c.key, fs, c.params(), x, wobble.data()), chipByFormula(c, fs, x, wobble.data()));
            ChipSetting halved = c;
            halved.cutoff = c.cutoff / 2.0;
            if (halved.cutoff >= 20.0 && c.cutoff <= fs / 2.0 - 100.0) {
                EXPECT_EQ(run(c.key, fs, halved.params(), x, octaveUp.data()),
                          chipByFormula(halved, fs, x, octaveUp.data()));
            }
        }
}

TEST(ChipFilters, ParameterRules) {
    const Signal x = noise(4096, 0.5f, 7);
    for (const char* key : {"cem3320Filter", "ssm2040Filter"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(run(key, 48000, {{"cutoff", 5}}, x), run(key, 48000, {{"cutoff", 20}}, x));
        EXPECT_EQ(run(key, 48000, {{"cutoff", 50000}}, x), run(key, 48000, {{"cutoff", 20000}}, x));
        EXPECT_EQ(run(key, 48000, {{"cutoff", 500}, {"cutoff", kNaN}}, x), run(key, 48000, {{"cutoff", 500}}, x));
        EXPECT_EQ(peakAbs(run(key, 48000, {{"drive", 0}}, x)), 0.0);
        const Signal half = filled(4096, -1.0f);
        Signal modulated = run(key, 48000, {{"cutoff", 1000}}, x, half.data());
        Signal plain = run(key, 48000, {{"cutoff", 500}}, x);
        for (int i = 0; i < 4096; ++i) ASSERT_NEAR(modulated[i], plain[i], 1e-6);
    }
    EXPECT_EQ(run("cem3320Filter", 48000, {{"resonance", 0}, {"compensation", 1}}, x),
              run("cem3320Filter", 48000, {{"resonance", 0}, {"compensation", 0}}, x));
}

// -------------------------------------------------------------- Korg-35

TEST(Korg35hpOp, FollowsItsLinearPrototype) {
    // High-pass plus twice the band-pass: (s^2 + 2 s) / (s^2 + d s + 1).
    for (double fs : kHostRates)
        for (double q : {0.7, 10.0}) {
            const double norm = 0.3, fc = 87.0 * std::exp((8.7 * norm - 1.9) / 1.3), d = 1.5 - 1.32 * (q - 0.7) / 9.3;
            Signal ir = impulseResponse("korg35hp", fs, {{"normFreq", norm}, {"Q", q}}, 1 << 16);
            const AnalogPrototype h{{0, 2, 1}, {1, d, 1}};
            expectResponse(ir, fs, [&](double f) { return warpedResponse(h, f, fc, fs); });
        }
}

TEST(Korg35hpOp, AtQ10PeaksWellAboveThePassband) {
    const double fc = 87.0 * std::exp((8.7 * 0.3 - 1.9) / 1.3);
    Signal ir = impulseResponse("korg35hp", 48000.0, {{"normFreq", 0.3}, {"Q", 10}}, 1 << 16);
    EXPECT_GT(responseDb(ir, fc, 48000.0) - responseDb(ir, 10000.0, 48000.0), 15.0);
}

TEST(Korg35Op, LowpassPeaksNearItsCutoffAndStaysBounded) {
    const double fs = 48000.0, fc = 87.0 * std::exp((8.7 * 0.5 - 1.9) / 1.3);
    EXPECT_NEAR(fc, 572.79, 0.01);
    // A quiet input lets the level-dependent feedback rise toward its limit.
    const double atCutoff = steadySineGainDb("korg35", fs, {{"Q", 10}}, fc, 1e-3);
    const double atDc = steadySineGainDb("korg35", fs, {{"Q", 10}}, 30.0, 1e-3);
    EXPECT_GT(atCutoff, atDc + 6.0);
    EXPECT_LT(steadySineGainDb("korg35", fs, {{"Q", 10}}, 8000.0, 1e-3), atDc - 30.0);
    Signal loud = run("korg35", fs, {{"Q", 10}}, noise(48000, 1.0f, 3));
    EXPECT_LT(peakAbs(loud), 100.0);
}

TEST(Korg35Ops, ParameterRules) {
    const Signal x = noise(4096, 0.5f, 7);
    for (const char* key : {"korg35", "korg35hp"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(run(key, 48000, {{"normFreq", 1.5}}, x), run(key, 48000, {{"normFreq", 1}}, x));
        EXPECT_EQ(run(key, 48000, {{"Q", 12}}, x), run(key, 48000, {{"Q", 10}}, x));
        EXPECT_EQ(run(key, 48000, {{"trim", 20}}, x), run(key, 48000, {{"trim", 12}}, x));
        EXPECT_EQ(run(key, 48000, {{"Q", 3}, {"Q", kNaN}}, x), run(key, 48000, {{"Q", 3}}, x));
        EXPECT_EQ(run(key, 0, {}, x), run(key, 48000, {}, x));
        // "cv" moves normFreq within the block only; NaN reads as 0.
        const Signal cv = filled(4096, 0.2f), nanCv = filled(4096, std::numeric_limits<float>::quiet_NaN());
        OpDriver op = preparedOp(key, 48000, {});
        op.render(4096, {x.data(), cv.data()});
        op.reset();
        EXPECT_EQ(op.render(4096, {x.data()}), run(key, 48000, {}, x));
        EXPECT_EQ(run(key, 48000, {}, x, nanCv.data()), run(key, 48000, {}, x));
    }
    EXPECT_EQ(run("korg35", 48000, {{"Q", 9}}, x), run("korg35", 48000, {{"Q", 10}}, x));
}

// ---------------------------------------------------------------- MS-20

TEST(Ms20FilterOp, IsAnInvertedLowpass) {
    const Signal dc = filled(4800, 0.01f);
    Signal out = run("ms20Filter", 48000.0, {}, dc);
    EXPECT_NEAR(out.back(), -0.01f, 1e-4f);
    const double atCutoff = steadySineGainDb("ms20Filter", 48000.0, {{"resonance", 0.9}}, 1000.0, 0.01);
    EXPECT_GT(atCutoff, 10.0);
}

// The loop as written: the path e tanh(drive ic2 / e) from the integrator's
// state, the coefficients solving a return of gain 1 within the sample, and
// `drive` as given.
Signal ms20ByFormula(double cutoff, double resonance, double drive, double fs, const Signal& x) {
    const double k = 2.0 - 1.99 * resonance, e = 2.0;  // diode type 0
    const double g = std::tan(kelm::dsp::kPi * std::min(cutoff, fs / 2.0 - 100.0) / fs);
    const double a1 = 1.0 / ((k + g) * g + 1.0), a2 = g * a1;
    double ic1 = 0.0, ic2 = 0.0;
    Signal y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double bp = a1 * ic1 + a2 * (x[i] - e * std::tanh(drive * ic2 / e));
        const double lp = ic2 + g * bp;
        ic1 = 2.0 * bp - ic1;
        ic2 = 2.0 * lp - ic2;
        if (std::fabs(ic1) < 1e-30) ic1 = 0.0;
        if (std::fabs(ic2) < 1e-30) ic2 = 0.0;
        y[i] = static_cast<float>(-lp);
    }
    return y;
}

// Drive - 1 of the path's return comes back a sample late, so at rest the loop
// decays only while r = g (drive - 1) / k < 1. Under that line the filter
// plays its formula sample for sample at every rate; at it and past it the
// drive is held where r is 1 / r (without, such a loop rings on by itself).
TEST(Ms20FilterOp, PlaysItsFormulaUnderTheLineAndMirrorsItsDriveUnderItPast) {
    struct Case {
        double cutoff, resonance, drive;
    };
    const Case cases[] = {{1000, 0.5, 4},       {5000, 0.5, 2},      {10659.1, 0.459768, 3.73617},
                          {18000, 0.2, 1.5},    {20000, 1, 1},       {300, 1, 4},
                          {7119.1, 0.941837, 1.51921}, {2000, 0.9, 0.5}};
    const Signal x = noise(4096, 0.5f, 3);
    for (double fs : kHostRates)
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.cutoff << " Hz, resonance " << c.resonance << ", drive " << c.drive
                                            << " at " << fs);
            const double k = 2.0 - 1.99 * c.resonance;
            const double g = std::tan(kelm::dsp::kPi * std::min(c.cutoff, fs / 2.0 - 100.0) / fs);
            const double past = g * (c.drive - 1.0);  // r k
            const double held = past < k ? c.drive : 1.0 + k * k / (g * past);
            const ParamList params{{"cutoff", c.cutoff}, {"resonance", c.resonance}, {"drive", c.drive}};
            EXPECT_EQ(run("ms20Filter", fs, params, x), ms20ByFormula(c.cutoff, c.resonance, held, fs, x));
        }
}

TEST(Ms20FilterOp, ParameterRules) {
    const Signal x = noise(4096, 2.0f, 7);
    auto ms20 = [&](const ParamList& p) { return run("ms20Filter", 48000, p, x); };
    EXPECT_EQ(ms20({{"diodeType", 1.9}}), ms20({{"diodeType", 1}}));
    EXPECT_EQ(ms20({{"diodeType", 1}, {"diodeType", -3}}), ms20({{"diodeType", 0}}));
    EXPECT_EQ(ms20({{"diodeType", 7}}), ms20({{"diodeType", 2}}));
    EXPECT_NE(ms20({{"diodeType", 1}}), ms20({{"diodeType", 2}}));
    EXPECT_EQ(ms20({{"cutoff", 5}}), ms20({{"cutoff", 20}}));
    EXPECT_EQ(ms20({{"resonance", 3}}), ms20({{"resonance", 1}}));
    Signal full = ms20({{"resonance", 1}, {"drive", 4}});
    EXPECT_TRUE(allFinite(full));
}

// -------------------------------------------------------------- vactrol

// Stereo op: both channels fed the same signal.
Signal vactrolRun(const ParamList& p, const Signal& x, OpDriver* reuse = nullptr) {
    OpDriver local = preparedOp("vactrolFilter", 48000.0, p);
    OpDriver& op = reuse ? *reuse : local;
    return op.renderAll(static_cast<int>(x.size()), {x.data(), x.data(), nullptr, nullptr})[0];
}

TEST(VactrolFilterOp, StartsAtItsTargetCutoff) {
    // Small-signal low-pass: at 800 Hz the trapezoidal SVF with k = 1.4 gives 1/k.
    const double fs = 48000.0;
    Signal in = sine(4800, 800.0, fs, 1e-3);
    OpDriver op = preparedOp("vactrolFilter", fs, {{"drive", 0}});
    Signal out = op.renderAll(4800, {in.data(), in.data(), nullptr, nullptr})[0];
    EXPECT_NEAR(toDb(magnitudeAt(out, 800.0, fs, 2400, 4800) / magnitudeAt(in, 800.0, fs, 2400, 4800)),
                toDb(1.0 / 1.4), 0.05);
}

// The band-pass of a small 1 kHz tone reveals the cutoff; its level rises
// within milliseconds after a step up and falls over hundreds after a step down.
TEST(VactrolFilterOp, RisesFastAndFallsSlowly) {
    const double fs = 48000.0;
    OpDriver op = preparedOp("vactrolFilter", fs, {{"cutoff", 100}, {"mode", 0}, {"drive", 0}});
    Signal tone = sine(48000, 5000.0, fs, 1e-3);
    auto block = [&](int n) { return op.renderAll(n, {tone.data(), tone.data(), nullptr, nullptr})[0]; };
    block(4800);
    op.setParam("cutoff", 10000);
    Signal up = block(4800);
    // Time constant 2.24 ms: after 15 ms the cutoff is near 10 kHz and 5 kHz passes.
    EXPECT_GT(rmsDb(up, 720, 960), toDb(1e-3 / std::sqrt(2.0)) - 1.0);
    op.setParam("cutoff", 100);
    Signal down = block(48000);
    // Time constant 212.5 ms: 50 ms later 5 kHz still mostly passes, 1 s later it is gone.
    EXPECT_GT(rmsDb(down, 2400, 2640), toDb(1e-3 / std::sqrt(2.0)) - 12.0);
    EXPECT_LT(rmsDb(down, 47000, 48000), toDb(1e-3) - 60.0);
}

TEST(VactrolFilterOp, ParameterRules) {
    const Signal x = noise(2048, 0.5f, 7);
    EXPECT_EQ(vactrolRun({{"mode", 2.5}}, x), vactrolRun({{"mode", 3}}, x));
    EXPECT_EQ(vactrolRun({{"mode", -1}}, x), vactrolRun({{"mode", 0}}, x));
    EXPECT_EQ(vactrolRun({{"mode", 7}}, x), vactrolRun({{"mode", 3}}, x));
    EXPECT_EQ(vactrolRun({{"resonance", 1}}, x), vactrolRun({{"resonance", 0.99}}, x));
    EXPECT_EQ(vactrolRun({{"cutoff", 400}, {"cutoff", kNaN}}, x), vactrolRun({{"cutoff", 400}}, x));
    Signal dry = vactrolRun({{"mix", 0}}, x);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(dry[i], x[i]);
    // The low-pass gate at 20 Hz (V = 0) silences the wet path.
    EXPECT_EQ(peakAbs(vactrolRun({{"cutoff", 20}, {"lpgAmount", 1}}, x)), 0.0);
    EXPECT_EQ(vactrolRun({{"cutoff", 18000}, {"lpgAmount", 1}}, x), vactrolRun({{"cutoff", 18000}}, x));
    OpDriver zeroRate("vactrolFilter", 0.0, 1);
    zeroRate.reset();
    EXPECT_EQ(zeroRate.renderAll(2048, {x.data(), x.data(), nullptr, nullptr})[0], vactrolRun({}, x));
}

TEST(VactrolFilterOp, ClipsOnlyTheNegativeHalfOfTheBandpass) {
    const double fs = 48000.0;
    Signal loud = sine(9600, 800.0, fs, 1.0);
    Signal out = vactrolRun({{"mode", 1}, {"resonance", 0.95}, {"drive", 1}}, loud);
    double top = 0, bottom = 0;
    for (std::size_t i = 4800; i < out.size(); ++i) {
        top = std::max(top, static_cast<double>(out[i]));
        bottom = std::min(bottom, static_cast<double>(out[i]));
    }
    EXPECT_GT(top, 1.3 * -bottom);
}

}  // namespace
