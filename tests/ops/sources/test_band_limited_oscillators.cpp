// "polyBLEP", "blit", "superSaw", "hardSync" and "minBLEP": how far below the
// fundamental their aliases lie beside a naive saw or impulse train, their
// harmonic levels beside the band-limited series, and the edge cases of each.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <vector>

#include "ops/common/fft.h"
#include "ops/common/helpers.h"
#include "ops/sources/minBLEP.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::aliasToFundamentalDb;
using tstest::harmonicAmplitude;
using tstest::OpDriver;
using tstest::Signal;
using tstest::toDb;

constexpr double kRate = 48000.0;
// The window is a power of two, so cycles / 8192 has an exact binary form and harmonic k of a
// pitch falls exactly on bin k * cycles.
constexpr int kWindow = 8192;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two test pitches whose cycle counts are prime and whose phase step is an
// exact binary fraction, so aliases fall between the harmonics.
struct Pitch {
    std::size_t cycles;
    // 853 cycles give 4998.05 Hz and 389 give 2279.30 Hz, so the names of the two pitches are
    // rounded.
    double hz() const { return double(cycles) * kRate / kWindow; }
};
constexpr Pitch k5kHz{853}, k2kHz{389};

// One window after one window of settling.
Signal settledWindow(OpDriver& op) {
    // The first window is thrown away. It holds a whole number of cycles, so the second starts at
    // the same phase with the start-up behind it.
    op.render(kWindow);
    return op.render(kWindow);
}

Signal renderOsc(const char* key, Pitch pitch) {
    OpDriver op(key, kRate);
    op.setParam("freq", pitch.hz());
    op.reset();
    return settledWindow(op);
}

// Saw 2t - 1 from a bare phase accumulator.
Signal naiveSaw(Pitch pitch) {
    Signal s(kWindow);
    // The step is exact in double, so the phase gathers no rounding error and is back at 0 after
    // the window. What lies between the harmonics is therefore alias and not drift. No settling is
    // needed, as there is no state but the phase.
    double t = 0.0, dt = pitch.hz() / kRate;
    for (float& v : s) {
        v = float(2.0 * t - 1.0);
        t += dt;
        if (t >= 1.0) t -= 1.0;
    }
    return s;
}

// Harmonic k of the saw 2t - 1 has amplitude 2 / (pi k).
double bandLimitedSawHarmonic(int k) { return 2.0 / (kelm::dsp::kPi * k); }

TEST(BandLimitedSaws, AliasAtLeast12dBBelowANaiveSawWithFundamentalsOnTheSeries) {
    for (Pitch pitch : {k5kHz, k2kHz}) {
        const double naiveDb = aliasToFundamentalDb(naiveSaw(pitch), pitch.cycles);
        for (const char* key : {"polyBLEP", "minBLEP"}) {
            SCOPED_TRACE(testing::Message() << key << " at " << pitch.hz() << " Hz");
            Signal out = renderOsc(key, pitch);
            const double aliasDb = aliasToFundamentalDb(out, pitch.cycles);
            std::printf("[alias] %s at %.0f Hz: %.1f dB (naive saw %.1f dB)\n", key, pitch.hz(), aliasDb, naiveDb);
            // The limit is relative to the naive saw at the same pitch, because the alias level
            // itself depends on the pitch.
            EXPECT_LT(aliasDb, naiveDb - 12.0);
            // The fundamental is held to 2 / pi, about 0.637. Without this check an op could lower
            // its aliases simply by dulling or shrinking the whole wave.
            EXPECT_NEAR(toDb(harmonicAmplitude(out, pitch.cycles, 1) / bandLimitedSawHarmonic(1)), 0.0, 0.5);
        }
    }
}

TEST(BandLimitedSaws, MinBlepKeepsItsUpperHarmonicsWherePolyBlepDullsThem) {
    Signal minBlep = renderOsc("minBLEP", k5kHz), polyBlep = renderOsc("polyBLEP", k5kHz);
    // The third harmonic lies near 14994 Hz, still well below Nyquist. Only "minBLEP" is held to
    // the series; the "polyBLEP" figures are printed for comparison.
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const double minDb = toDb(harmonicAmplitude(minBlep, k5kHz.cycles, k) / bandLimitedSawHarmonic(k));
        const double polyDb = toDb(harmonicAmplitude(polyBlep, k5kHz.cycles, k) / bandLimitedSawHarmonic(k));
        std::printf("[harmonic] %d x 4998 Hz: minBLEP %+.2f dB, polyBLEP %+.2f dB\n", k, minDb, polyDb);
        EXPECT_NEAR(minDb, 0.0, 0.5);
    }
}

// ----------------------------------------------------------------- polyBLEP

TEST(PolyBlep, StartsAtZeroAfterCreationAndReset) {
    OpDriver osc("polyBLEP", kRate);
    EXPECT_EQ(osc.render(1)[0], 0.0f);
    // At 440 Hz the 101 samples played so far leave the phase near 0.93, so the reset has
    // something to undo.
    osc.render(100);
    osc.reset();
    EXPECT_EQ(osc.render(1)[0], 0.0f);
}

TEST(PolyBlep, ClampsParametersAndDropsNonFiniteValues) {
    struct Case { const char* name; double given, plays; };
    // A finite value plays the nearest end of its range, so a negative "amp" gives silence and not
    // an inverted wave. NaN leaves the value in force, here the defaults of 440 Hz and 1.
    for (Case c : {Case{"freq", 30000.0, 20000.0}, Case{"freq", 0.0, 0.01}, Case{"freq", kNaN, 440.0},
                   Case{"amp", 9.0, 4.0}, Case{"amp", -1.0, 0.0}, Case{"amp", kNaN, 1.0}}) {
        SCOPED_TRACE(c.name);
        OpDriver given("polyBLEP", kRate), expected("polyBLEP", kRate);
        given.setParam(c.name, c.given);
        expected.setParam(c.name, c.plays);
        EXPECT_EQ(given.render(512), expected.render(512));
    }
}

TEST(PolyBlep, CountsANonFiniteFreqModSampleAsZero) {
    OpDriver modulated("polyBLEP", kRate), plain("polyBLEP", kRate);
    std::vector<float> mod(256, 0.0f);
    mod[10] = std::numeric_limits<float>::quiet_NaN();
    mod[20] = std::numeric_limits<float>::infinity();
    // The match covers the samples after the bad ones too: a NaN that once reached the phase would
    // spoil everything that follows.
    EXPECT_EQ(modulated.render(256, {mod.data()}), plain.render(256));
}

// --------------------------------------------------------------------- blit

TEST(Blit, AliasMoreThan80dBBelowItsFundamentalWithHarmonicsFlatAtTwoOverM) {
    for (Pitch pitch : {k5kHz, k2kHz}) {
        SCOPED_TRACE(pitch.hz());
        Signal out = renderOsc("blit", pitch);
        const double period = kRate / pitch.hz();
        // M is the odd count 2 floor(P / 2) + 1. At 4998 Hz P is 9.60 and M is 9, giving four
        // harmonics up to 19992 Hz; at 2279 Hz P is 21.06 and M is 21, giving ten.
        const int m = 2 * int(std::floor(period / 2.0)) + 1;
        Signal naive(kWindow, 0.0f);  // one unit sample per period, at the nearest sample
        // The modulus keeps an impulse rounded up to the window's end inside the array. At these
        // pitches it does not act: the last impulse at 4998 Hz lands on sample 8182.
        for (std::size_t c = 0; c < pitch.cycles; ++c) naive[std::size_t(std::lround(c * period)) % kWindow] = 1.0f;
        const double aliasDb = aliasToFundamentalDb(out, pitch.cycles);
        std::printf("[alias] blit at %.0f Hz: %.1f dB (naive impulse train %.1f dB)\n", pitch.hz(), aliasDb,
                    aliasToFundamentalDb(naive, pitch.cycles));
        EXPECT_LT(aliasDb, -80.0);
        for (int k = 1; k <= (m - 1) / 2; ++k)
            EXPECT_NEAR(toDb(harmonicAmplitude(out, pitch.cycles, k) / (2.0 / m)), 0.0, 0.1) << "harmonic " << k;
    }
}

TEST(Blit, PeaksAtOneOncePerPeriodWithTheHarmonicCountOfThePart) {
    OpDriver blit("blit", kRate);  // 440 Hz: P = 109.09, M = 109
    Signal out = blit.render(2048);
    EXPECT_EQ(out[0], 1.0f);
    double mean = 0.0;
    // Ten periods are 1090.9 samples, so 1091 come close enough to whole cycles for the harmonics
    // to cancel. What is left is the DC term 1 / M, about 0.0092.
    for (int i = 0; i < 1091; ++i) mean += out[i];  // ten periods
    EXPECT_NEAR(mean / 1091.0, 1.0 / 109.0, 2e-4);
}

TEST(Blit, JustBelowNyquistPlaysThreeHarmonicsWorth) {
    OpDriver blit("blit", kRate);
    blit.setParam("freq", 23999.0);  // P just above 2, M = 3: DC 1/3 and one harmonic at 2/3
    Signal out = blit.render(4096);
    double mean = 0.0;
    for (float v : out) mean += v;
    EXPECT_NEAR(mean / out.size(), 1.0 / 3.0, 0.01);
    // The DC of 1/3 and the harmonic of 2/3 add up to 1 where both peak, as they do at phase 0.
    EXPECT_NEAR(tstest::peakAbs(out), 1.0, 1e-6);
}

// NaN is treated differently here than in "polyBLEP": it plays the lowest rate, 0.01 Hz, and does
// not keep the former value. Infinity plays 1 Hz below Nyquist.
TEST(Blit, NaNFreqTunesToTheLowestRateAndInfinityToTheTop) {
    OpDriver nanFreq("blit", kRate), lowest("blit", kRate), infFreq("blit", kRate), top("blit", kRate);
    nanFreq.setParam("freq", kNaN);
    lowest.setParam("freq", 0.01);
    infFreq.setParam("freq", INFINITY);
    top.setParam("freq", 23999.0);
    EXPECT_EQ(nanFreq.render(256), lowest.render(256));
    EXPECT_EQ(infFreq.render(256), top.render(256));
}

// ----------------------------------------------------------------- superSaw

// Magnitude of a Hann-windowed DFT at one frequency.
double hannMagnitude(const Signal& s, double hz) {
    std::complex<double> acc = 0.0;
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The Hann window makes the leakage of the strong centre voice fall off quickly, so it
        // does not cover the weak side voices about 39 Hz away. The sum is not normalised, so only
        // ratios of two results over equal lengths have a meaning.
        const double w = 0.5 - 0.5 * std::cos(kelm::dsp::kTwoPi * double(i) / double(n));
        acc += w * s[i] * std::polar(1.0, -kelm::dsp::kTwoPi * hz * double(i) / kRate);
    }
    return std::abs(acc);
}

double detuneCurve(double x) {
    const double c[] = {0.0030115596,      0.6717417634,      -24.1878824391,   404.2703938388,
                        -3425.0836591318,  17019.951858008,   -53046.9642751875, 106649.6679158292,
                        -138150.6761080548, 111363.4808729368, -50818.8652045924, 10028.7312891634};
    double y = 0.0, p = 1.0;
    for (double ck : c) {
        // The terms nearly cancel: at 1 they reach 138150 in size, yet their sum is 0.99995.
        // Shortened coefficients or float arithmetic would ruin the result.
        y += ck * p;
        p *= x;
    }
    return y;
}

TEST(SuperSaw, SideAndCentreVoicesStandInTheMixLawsRatio) {
    OpDriver saw("superSaw", kRate);
    saw.setParam("freq", 2000.0);
    saw.setParam("detune", 1.0);
    saw.setParam("mix", 0.0);
    saw.reset();
    saw.render(4800);
    Signal out = saw.render(96000);  // 2 s: bins of 0.5 Hz, voices tens of Hz apart
    const double d = detuneCurve(1.0);
    const double centre = hannMagnitude(out, 2000.0);
    // These are relative offsets at full detune. They put the two voices near 1960.95 Hz and
    // 2039.82 Hz around the centre at 2000 Hz.
    for (double offset : {-0.01952356, 0.01991221}) {
        SCOPED_TRACE(offset);
        const double side = hannMagnitude(out, 2000.0 * (1.0 + offset * d));
        // Even at mix 0 the side voices sound, at 0.044372 against 0.99785 for the centre, which
        // is about -27 dB.
        EXPECT_NEAR(toDb(side / centre), toDb(0.044372 / 0.99785), 0.5);
    }
}

TEST(SuperSaw, AliasFiguresAreRecorded) {
    for (Pitch pitch : {k5kHz, k2kHz}) {
        OpDriver saw("superSaw", kRate);
        saw.setParam("freq", pitch.hz());
        // The curve above gives 0.003 at 0 and not 0. By it a voice of offset 0.0199 lies about
        // 0.3 Hz from a centre of 4998 Hz, well inside one 5.86 Hz bin, so it does not count as
        // alias.
        saw.setParam("detune", 0.0);
        saw.setParam("mix", 0.0);
        saw.reset();
        Signal out = settledWindow(saw);
        std::printf("[alias] superSaw (detune 0, mix 0) at %.0f Hz: %.1f dB off the centre's harmonics\n",
                    pitch.hz(), aliasToFundamentalDb(out, pitch.cycles));
    }
}

// Negative or above-rate frequencies keep the phases in [0, 1) (the output
// stays bounded), and a non-finite frequency sample holds them.
TEST(SuperSaw, PhasesStayInTheirCycleForAnyFrequency) {
    // The larger values move the phase by whole cycles in a single sample, -96000 Hz by two
    // backwards and 1e9 Hz by more than 20000. Adding or taking off 1 once would not bring it back
    // into its cycle.
    for (float mod : {-5000.0f, -96000.0f, 60000.0f, 1e9f}) {
        SCOPED_TRACE(mod);
        OpDriver saw("superSaw", kRate);
        std::vector<float> freqMod(48000, mod);
        Signal out = saw.render(48000, {freqMod.data(), nullptr});
        EXPECT_TRUE(tstest::allFinite(out));
        EXPECT_LT(tstest::peakAbs(out), 4.0);
    }
    OpDriver held("superSaw", kRate);
    std::vector<float> pitchMod(64, 0.0f), freqMod(64, 0.0f);
    pitchMod[5] = std::numeric_limits<float>::quiet_NaN();
    freqMod[9] = std::numeric_limits<float>::infinity();
    Signal a = held.render(64, {freqMod.data(), pitchMod.data()});
    EXPECT_TRUE(tstest::allFinite(a));
    // A second render without inputs shows that the two bad samples left nothing behind in the
    // phases.
    EXPECT_TRUE(tstest::allFinite(held.render(512)));
}

// ----------------------------------------------------------------- hardSync

// Samples at which the output holds `value` exactly.
std::vector<int> samplesAt(const Signal& s, float value) {
    std::vector<int> at;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == value) at.push_back(int(i));
    return at;
}

TEST(HardSync, SlaveRestartsAtZeroOnEveryMasterCycle) {
    OpDriver sync("hardSync", kRate);
    // When the master wraps, the slave is 2.5 cycles in, so each restart is a true jump and not a
    // wrap it would have made anyway.
    sync.setParam("masterFreq", 100.0);
    sync.setParam("slaveFreq", 250.0);
    sync.reset();
    Signal out = sync.render(4900);
    std::vector<int> restarts = samplesAt(out, 0.0f);  // phase 0 plays 2 * 0 - 1 - R(0, dt) = 0
    // A master cycle is 480 samples, so ten whole cycles end within the 4900.
    ASSERT_EQ(restarts.size(), 10u);
    for (std::size_t k = 1; k < restarts.size(); ++k) {
        // Rounding in the summed master phase may move a wrap by one sample. For the same reason
        // the loop below stops at 470, short of the next restart.
        EXPECT_NEAR(restarts[k] - restarts[k - 1], 480, 1);
        for (int j = 0; j < 470 && restarts[k] + j < 4900; j += 7)
            EXPECT_NEAR(out[restarts[k] + j], out[restarts[0] + j], 1e-4) << k << " " << j;
    }
}

TEST(HardSync, SoftnessOneOnlyPausesTheSlave) {
    OpDriver sync("hardSync", kRate);
    sync.setParam("masterFreq", 100.0);
    sync.setParam("slaveFreq", 250.0);
    sync.setParam("softness", 1.0);
    sync.reset();
    Signal out = sync.render(4900);
    int pauses = 0;
    // A running saw changes on every sample, so two equal neighbours mark a sample on which the
    // slave stood still: one for each of the ten master wraps.
    for (std::size_t i = 1; i < out.size(); ++i) pauses += out[i] == out[i - 1];
    EXPECT_EQ(pauses, 10);
    EXPECT_TRUE(samplesAt(out, 0.0f).size() <= 1u);  // never restarted
}

TEST(HardSync, OutputGainIsClampedToPlusMinus24dB) {
    OpDriver quiet("hardSync", kRate), unity("hardSync", kRate);
    quiet.setParam("output", -30.0);
    quiet.reset();
    Signal a = quiet.render(1024), b = unity.render(1024);
    // -30 dB plays as -24 dB, a factor of 0.0631; unlimited it would be 0.0316.
    for (int i = 0; i < 1024; i += 17) EXPECT_NEAR(a[i], b[i] * std::pow(10.0, -24.0 / 20.0), 1e-6);
}

TEST(HardSync, AliasFiguresAreRecorded) {
    for (Pitch pitch : {k5kHz, k2kHz}) {
        OpDriver sync("hardSync", kRate);
        // With the master at half the slave's frequency, every restart coincides with a wrap of
        // the slave. The ideal wave then has energy only on the slave's harmonics, and the rest
        // can be read as alias. The 4000 Hz cap does not act at these two pitches.
        sync.setParam("masterFreq", pitch.hz() / 2.0 < 4000.0 ? pitch.hz() / 2.0 : 4000.0);
        sync.setParam("slaveFreq", pitch.hz());
        sync.reset();
        Signal out = settledWindow(sync);
        std::printf("[alias] hardSync slave %.0f Hz, master %.0f Hz: %.1f dB off the slave's harmonics\n",
                    pitch.hz(), std::min(pitch.hz() / 2.0, 4000.0), aliasToFundamentalDb(out, pitch.cycles));
    }
}

// ------------------------------------------------------------------ minBLEP

TEST(MinBlep, ResidualTableHasItsMinimumPhaseShape) {
    const auto& t = kelm::ops::MinBLEPOp_Rt::residualTable();
    struct Point { int k; float value; };
    // The table starts near -1, which cancels the whole step at the moment it happens, and then
    // dies away. It acts only after the step, so the oscillator needs no look-ahead.
    for (Point p : {Point{0, -0.99994f}, Point{64, -0.6910f}, Point{96, 0.0891f}, Point{128, 0.0254f},
                    Point{255, 0.0140f}})
        EXPECT_NEAR(t[p.k], p.value, 1e-4) << p.k;
}

// At 3000 Hz the phase step is 1/16: a wrap lands exactly on sample 15 with
// offset 0 and its correction reads T[32 a] for eight samples, then stops.
TEST(MinBlep, EachCorrectionSpansEightSamplesFromItsStep) {
    const auto& t = kelm::ops::MinBLEPOp_Rt::residualTable();
    OpDriver osc("minBLEP", kRate);
    osc.setParam("freq", 3000.0);
    osc.reset();
    Signal out = osc.render(32);
    // The phase moves on before the first output, so sample 0 plays phase 1/16 and the wrap comes
    // with the 16th step, on sample 15. There the saw's -1 and the correction -2 T[0] give
    // 0.99988, close to the level before the wrap.
    EXPECT_FLOAT_EQ(out[0], float(2.0 / 16.0 - 1.0));  // no step yet
    for (int a = 0; a < 8; ++a)
        EXPECT_NEAR(out[15 + a], 2.0 * a / 16.0 - 1.0 - 2.0 * t[32 * a], 1e-6) << a;
    // The ninth sample is the bare saw again, here 0. The next wrap comes on sample 31, so no
    // second correction overlaps the ones checked.
    EXPECT_FLOAT_EQ(out[23], float(2.0 * 8 / 16.0 - 1.0));
}

TEST(MinBlep, FreqIsStoredRawAndTunedBelowNyquist) {
    OpDriver high("minBLEP", kRate), top("minBLEP", kRate), nanFreq("minBLEP", kRate), lowest("minBLEP", kRate);
    high.setParam("freq", 30000.0);
    top.setParam("freq", 23999.0);
    nanFreq.setParam("freq", kNaN);
    lowest.setParam("freq", 0.01);
    // 30000 Hz plays as 23999 Hz, 1 Hz below Nyquist, and NaN plays the lowest rate.
    EXPECT_EQ(high.render(512), top.render(512));
    EXPECT_EQ(nanFreq.render(512), lowest.render(512));
}

TEST(MinBlep, LastFreqModIncrementStaysInForce) {
    OpDriver osc("minBLEP", kRate), reference("minBLEP", kRate);
    std::vector<float> mod(64, 560.0f);  // 1000 Hz in all
    osc.render(64, {mod.data()});
    reference.setParam("freq", 1000.0);
    reference.render(64);
    // The input is no longer connected here. Had the op gone back to its own 440 Hz, the two
    // outputs would part at once; equality shows that it goes on at 1000 Hz, from the same phase.
    EXPECT_EQ(osc.render(256), reference.render(256));
}

// At a rate of 400 Hz the creation increment is limited to (200 - 1) / 400 as
// a "freq" write would be: wraps stay two samples apart and every correction
// finds a slot.
TEST(MinBlep, PlaysAtRatesOf440HzAndBelow) {
    // The default of 440 Hz is at or above each of these rates. Limited to 1 Hz below Nyquist, the
    // phase step is 0.4975, 0.4977 and 0.49; since it stays under one half and a correction lasts
    // eight samples, at most four of them run at a time.
    for (double rate : {400.0, 440.0, 100.0}) {
        SCOPED_TRACE(rate);
        OpDriver low("minBLEP", rate), tuned("minBLEP", rate);
        tuned.setParam("freq", rate / 2.0 - 1.0);
        Signal out = low.render(4096);
        EXPECT_TRUE(tstest::allFinite(out));
        EXPECT_LT(tstest::peakAbs(out), 3.0);
        EXPECT_EQ(out, tuned.render(4096));
    }
}

}  // namespace
