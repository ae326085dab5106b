#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ops/common/helpers.h"
#include "ops/sources/polyblep_pulse.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::aliasToHarmonicDb;
using tstest::OpDriver;
using tstest::peakAbs;
using tstest::rmsDb;
using tstest::toDb;
using tstest::zeroCrossingHz;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRate = 48000.0;

// RMS levels of the ideal unit waveforms.
const double kSawOrTriangleDb = toDb(1.0 / std::sqrt(3.0));  // -4.77 dB
const double kSquareDb = 0.0;

// Fraction of samples above zero: the duty cycle a pulse is heard with.
double dutyCycle(const std::vector<float>& x) {
    int high = 0;
    for (float v : x) high += v > 0.0f;
    return double(high) / double(x.size());
}

TEST(PolyBlepPulse, IsTheStepCorrectedPulse) {
    EXPECT_DOUBLE_EQ(kelm::dsp::polyBlepPulse(0.3, 0.01, 0.5), 1.0);
    EXPECT_DOUBLE_EQ(kelm::dsp::polyBlepPulse(0.7, 0.01, 0.5), -1.0);
    EXPECT_DOUBLE_EQ(kelm::dsp::polyBlepPulse(0.0, 0.01, 0.5), 0.0);    // rising edge, half way
    EXPECT_DOUBLE_EQ(kelm::dsp::polyBlepPulse(0.5, 0.01, 0.5), 0.0);    // falling edge, half way
    EXPECT_DOUBLE_EQ(kelm::dsp::polyBlepPulse(0.25, 0.01, 0.25), 0.0);  // edge at the width
}

// ---------------------------------------------------------------------- vco

TEST(Vco, SawStartsHalfWayUpItsWrap) {
    OpDriver vco("vco", kRate);
    vco.setParam("freq", 0.01 * kRate);  // one hundredth of a cycle per sample
    EXPECT_NEAR(vco.render(1)[0], 0.0f, 1e-7);
}

TEST(Vco, PlaysEachWaveAtItsPitchAndLevel) {
    struct Case { double wave, expectedDb; };
    for (Case c : {Case{0, kSawOrTriangleDb}, Case{1, kSawOrTriangleDb}, Case{2, kSquareDb}}) {
        SCOPED_TRACE(c.wave);
        OpDriver vco("vco", kRate);
        vco.setParam("wave", c.wave);
        vco.setParam("amp", 0.5);
        auto out = vco.render(24000);
        EXPECT_NEAR(zeroCrossingHz(out, kRate), 440.0, 0.05);
        EXPECT_NEAR(rmsDb(out), c.expectedDb + toDb(0.5), 0.15);
    }
}

TEST(Vco, OctaveTuneAndModulationInputsSetThePitch) {
    struct Case { double octave, tune; float pitchMod, freqMod; double expectedHz; };
    for (Case c : {Case{1, 0, 0, 0, 880.0}, Case{-2, 0, 0, 0, 110.0}, Case{0.5, 0, 0, 0, 622.254},
                   Case{0, -12, 0, 0, 220.0}, Case{0, 7, 0, 0, 659.255}, Case{0, 0, 1, 0, 880.0},
                   Case{0, 0, -0.5f, 0, 311.127}, Case{0, 0, 0, 100, 540.0}, Case{1, 0, 0, -380, 500.0},
                   Case{9, -30, 0, 0, 440.0 * 16 / 4}}) {
        SCOPED_TRACE(c.expectedHz);
        OpDriver vco("vco", kRate);
        vco.setParam("octave", c.octave);
        vco.setParam("tune", c.tune);
        std::vector<float> pitchMod(24000, c.pitchMod), freqMod(24000, c.freqMod);
        auto out = vco.render(24000, {c.freqMod != 0 ? freqMod.data() : nullptr,
                                          c.pitchMod != 0 ? pitchMod.data() : nullptr});
        EXPECT_NEAR(zeroCrossingHz(out, kRate), c.expectedHz, c.expectedHz * 2e-4);
    }
}

// The sum of all offsets never plays above 0.49 of the rate: 440 * 2^8 is held there.
TEST(Vco, HoldsItsFrequencyBelowNyquist) {
    OpDriver held("vco", kRate), top("vco", kRate);
    std::vector<float> up(512, 8.0f), topHz(512, float(0.49 * kRate - 440.0));
    EXPECT_EQ(held.render(512, {nullptr, up.data()}), top.render(512, {topHz.data(), nullptr}));
}

TEST(Vco, WaveIsTheNearestWholeNumberClampedToPulse) {
    struct Case { double given, plays; };
    for (Case c : {Case{1.5, 2}, Case{-0.4, 0}, Case{7, 2}, Case{-3, 0}, Case{0.49, 0}, Case{kNaN, 1}}) {
        SCOPED_TRACE(c.given);
        OpDriver given("vco", kRate), expected("vco", kRate);
        given.setParam("wave", c.given);
        expected.setParam("wave", c.plays);
        EXPECT_EQ(given.render(256), expected.render(256));
    }
}

TEST(Vco, ClampsParametersAndDropsNonFiniteValues) {
    struct Case { const char* name; double given, plays; };
    for (Case c : {Case{"freq", 0.0, 0.01}, Case{"freq", 50000.0, 20000.0}, Case{"freq", kNaN, 440.0},
                   Case{"pw", 0.0, 0.05}, Case{"pw", 1.0, 0.95}, Case{"pw", kInf, 0.5},
                   Case{"octave", 6.0, 4.0}, Case{"octave", -kInf, 0.0}, Case{"tune", -30.0, -24.0},
                   Case{"tune", kNaN, 0.0}, Case{"amp", 9.0, 4.0}, Case{"amp", -1.0, 0.0},
                   Case{"amp", kNaN, 1.0}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.given));
        OpDriver given("vco", kRate), expected("vco", kRate);
        given.setParam("wave", 2);
        expected.setParam("wave", 2);
        given.setParam(c.name, c.given);
        expected.setParam(c.name, c.plays);
        EXPECT_EQ(given.render(1024), expected.render(1024));
    }
}

TEST(Vco, PulseWidthIsTheFractionOfTheCycleAtPlusOne) {
    for (double pw : {0.1, 0.25, 0.5, 0.8}) {
        SCOPED_TRACE(pw);
        OpDriver vco("vco", kRate);
        vco.setParam("wave", 2);
        vco.setParam("pw", pw);
        vco.setParam("freq", 100.0);
        EXPECT_NEAR(dutyCycle(vco.render(48000)), pw, 0.005);
    }
}

TEST(Vco, LargeNegativeFreqModStopsThePhase) {
    OpDriver vco("vco", kRate);
    vco.render(37);
    std::vector<float> down(256, -100000.0f);
    auto out = vco.render(256, {down.data(), nullptr});
    for (float v : out) EXPECT_EQ(v, out[0]);
}

// A non-finite "freqMod" sample adds nothing; a NaN "pitchMod" sample holds the
// phase for that sample instead of leaving it NaN for good.
TEST(Vco, NonFiniteModulationSamplesDoNotDerailThePhase) {
    std::vector<float> freqMod(4800, 0.0f), pitchMod(4800, 0.0f);
    freqMod[100] = float(kNaN);
    freqMod[200] = float(kInf);
    pitchMod[300] = float(kNaN);
    OpDriver vco("vco", kRate);
    auto out = vco.render(4800, {freqMod.data(), pitchMod.data()});
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    EXPECT_NEAR(zeroCrossingHz(out, kRate, 400), 440.0, 0.5);
}

TEST(Vco, FallsBackTo48kHzForAnUnusableRate) {
    for (double rate : {0.0, -44100.0, kNaN, kInf}) {
        SCOPED_TRACE(rate);
        OpDriver vco("vco", rate);
        EXPECT_NEAR(zeroCrossingHz(vco.render(24000), 48000.0), 440.0, 0.05);
    }
}

// A periodic signal with a prime number of cycles in a power-of-two window:
// every alias falls between the harmonics, so they can be told apart.
TEST(Vco, SawAndPulseAliasFarLessThanNaiveWaves) {
    const int n = 8192;
    for (int cycles : {97, 389, 1201}) {  // about 570 Hz, 2.3 kHz and 7 kHz
        SCOPED_TRACE(cycles);
        const double dt = double(cycles) / n;  // exact in binary: the phase repeats exactly
        std::vector<float> naiveSaw(n), naivePulse(n);
        for (int i = 0; i < n; ++i) {
            double t = std::fmod(i * dt, 1.0);
            naiveSaw[i] = float(2.0 * t - 1.0);
            naivePulse[i] = t < 0.5 ? 1.0f : -1.0f;
        }
        for (double wave : {1.0, 2.0}) {
            SCOPED_TRACE(wave);
            OpDriver vco("vco", kRate);
            vco.setParam("wave", wave);
            vco.setParam("freq", dt * kRate);
            auto out = vco.render(n);
            double naiveDb = aliasToHarmonicDb(wave == 1.0 ? naiveSaw : naivePulse, cycles);
            double blepDb = aliasToHarmonicDb(out, cycles);
            EXPECT_LT(blepDb, naiveDb - 12.0) << "naive " << naiveDb << " dB, band-limited " << blepDb << " dB";
        }
    }
}

// ------------------------------------------------------------------- pwmOsc

TEST(PwmOsc, PlaysAPulseOfWidthPwmPlusPwmModAtHalfLevel) {
    struct Case { double pwm; float pwmMod; double width; };
    for (Case c : {Case{0.5, 0.0f, 0.5}, Case{0.5, -0.2f, 0.3}, Case{0.3, 0.4f, 0.7}, Case{0.5, 1.0f, 0.95},
                   Case{0.2, -1.0f, 0.05}, Case{0.0, 0.0f, 0.05}, Case{kNaN, 0.0f, 0.5}}) {
        SCOPED_TRACE(c.width);
        OpDriver osc("pwmOsc", kRate);
        osc.setParam("pwm", c.pwm);
        osc.setParam("freq", 100.0);
        std::vector<float> mod(48000, c.pwmMod);
        auto out = osc.render(48000, {mod.data()});
        EXPECT_NEAR(dutyCycle(out), c.width, 0.005);
        EXPECT_NEAR(zeroCrossingHz(out, kRate), 100.0, 0.01);
        EXPECT_NEAR(peakAbs(out), 0.5, 1e-6);  // default "amp" 0.5
    }
}

TEST(PwmOsc, ClampsFreqAndAmpAndDropsNonFiniteValues) {
    struct Case { const char* name; double given, plays; };
    for (Case c : {Case{"freq", 30000.0, 20000.0}, Case{"freq", -1.0, 0.01}, Case{"freq", kNaN, 440.0},
                   Case{"amp", 5.0, 4.0}, Case{"amp", -kInf, 0.5}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.given));
        OpDriver given("pwmOsc", kRate), expected("pwmOsc", kRate);
        given.setParam(c.name, c.given);
        expected.setParam(c.name, c.plays);
        EXPECT_EQ(given.render(1024), expected.render(1024));
    }
}

// "freq" is not limited to Nyquist; at a low rate a step of more than a cycle
// must still leave the phase within its cycle, so the pulse keeps switching.
TEST(PwmOsc, StepOfMoreThanACycleKeepsThePhaseInItsCycle) {
    OpDriver osc("pwmOsc", 8000.0);
    osc.setParam("freq", 10000.0);  // 1.25 cycles per sample
    auto out = osc.render(4000);
    int positive = 0;
    for (float v : out) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_LE(std::fabs(v), 0.5 * 3.0);
        positive += v > 0.0f;
    }
    EXPECT_GT(positive, 500);
    EXPECT_LT(positive, 3500);
}

// ------------------------------------------------------------------- subOsc

TEST(SubOsc, DividesTheFundamentalByTwoOrFour) {
    struct Case { double divider, expectedHz; };
    for (Case c : {Case{0, 50.0}, Case{1, 25.0}, Case{1.9, 25.0}, Case{2, 50.0}, Case{-1, 50.0},
                   Case{kNaN, 50.0}, Case{kInf, 50.0}}) {
        SCOPED_TRACE(c.divider);
        OpDriver sub("subOsc", kRate);
        sub.setParam("freq", 100.0);
        sub.setParam("divider", c.divider);
        auto out = sub.render(96000);
        EXPECT_GT(out[1], 0.0f);  // the square starts positive
        EXPECT_NEAR(zeroCrossingHz(out, kRate), c.expectedHz, 1e-3);
        EXPECT_NEAR(rmsDb(out), kSquareDb + toDb(0.5), 0.05);  // default "amp" 0.5
        EXPECT_NEAR(dutyCycle(out), 0.5, 0.001);
    }
}

TEST(SubOsc, ClampsFreqToTheFundamentalRangeAndAmpAtZero) {
    struct Case { const char* name; double given, plays; };
    for (Case c : {Case{"freq", 9000.0, 4000.0}, Case{"freq", kInf, 4000.0}, Case{"freq", -kInf, 0.01},
                   Case{"freq", 0.0, 0.01}, Case{"amp", -2.0, 0.0}, Case{"amp", 7.0, 7.0}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.given));
        OpDriver given("subOsc", kRate), expected("subOsc", kRate);
        given.setParam(c.name, c.given);
        expected.setParam(c.name, c.plays);
        EXPECT_EQ(given.render(1024), expected.render(1024));
    }
}

// Non-finite "freq" and "amp" are stored as given: a NaN gain reaches the
// output, a NaN frequency stops the square until a reset at a finite frequency.
TEST(SubOsc, KeepsNonFiniteFreqAndAmpAsGiven) {
    OpDriver gain("subOsc", kRate);
    gain.setParam("amp", kNaN);
    EXPECT_TRUE(std::isnan(gain.render(8)[4]));

    OpDriver sub("subOsc", kRate);
    sub.setParam("freq", kNaN);
    auto stopped = sub.render(4800);
    EXPECT_EQ(zeroCrossingHz(stopped, kRate), 0.0);
    sub.setParam("freq", 100.0);
    sub.reset();
    EXPECT_NEAR(zeroCrossingHz(sub.render(48000), kRate), 50.0, 1e-3);
}

// Changing the division mid-cycle keeps the sounding level and the sub phase
// within its cycle: no sample beyond the square's level, and the new division
// plays from there on at full level.
TEST(SubOsc, DividerChangeMidCycleKeepsTheSquareClean) {
    struct Case { double from, to; int samplesBefore; double expectedHz; };
    // At 100 Hz one fundamental cycle is 480 samples; by four, counts 2 and 3
    // are the second half of the sub cycle; by two, count 1 is.
    for (Case c : {Case{1, 0, 480 * 2 + 100, 50.0}, Case{1, 0, 480 * 3 + 100, 50.0},
                   Case{0, 1, 480 + 100, 25.0}, Case{1, 0, 480 + 100, 50.0}, Case{0, 1, 100, 25.0}}) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + " after " +
                     std::to_string(c.samplesBefore));
        OpDriver sub("subOsc", kRate);
        sub.setParam("freq", 100.0);
        sub.setParam("amp", 1.0);
        sub.setParam("divider", c.from);
        auto before = sub.render(c.samplesBefore);
        sub.setParam("divider", c.to);
        auto after = sub.render(48000);
        EXPECT_EQ(after[0] > 0.0f, before.back() > 0.0f);  // the level goes on
        EXPECT_LE(peakAbs(after), 1.0 + 1e-6);
        EXPECT_NEAR(zeroCrossingHz(after, kRate, 2000), c.expectedHz, 1e-3);
        EXPECT_NEAR(dutyCycle(std::vector<float>(after.begin() + 2400, after.end())), 0.5, 0.01);
    }
}

// -------------------------------------------------------------- jdcOscillator

struct JdcOutputs {
    std::vector<float> saw, pulse, sub;
};

JdcOutputs renderJdc(OpDriver& osc, int n, const std::vector<const float*>& inputs = {}) {
    auto outs = osc.renderAll(n, inputs);
    return {outs[0], outs[1], outs[2]};
}

TEST(JdcOscillator, CompensationScalesSawAndPulseWithFrequencyBelowFMax) {
    struct Case { double freq, compensation, fMax, sawPulseGain; };
    for (Case c : {Case{220, 1, 5000, 220.0 / 5000}, Case{220, 0, 5000, 1.0}, Case{220, 0.5, 5000, 1 - 0.5 * (1 - 0.044)},
                   Case{1000, 1, 2000, 0.5}, Case{1500, 1, 1000, 1.0}, Case{1500, 0.3, 1000, 1.0}}) {
        SCOPED_TRACE(std::to_string(c.freq) + " Hz, compensation " + std::to_string(c.compensation));
        OpDriver osc("jdcOscillator", kRate);
        osc.setParam("freq", c.freq);
        osc.setParam("compensation", c.compensation);
        osc.setParam("fMax", c.fMax);
        osc.reset();  // smoothed values jump to their targets
        auto out = renderJdc(osc, 24000);
        const double amp = 0.5;
        double tol = c.freq > 500 ? 0.3 : 0.1;  // band limiting trims higher notes a little
        EXPECT_NEAR(rmsDb(out.saw), kSawOrTriangleDb + toDb(amp * c.sawPulseGain), tol);
        EXPECT_NEAR(rmsDb(out.pulse), kSquareDb + toDb(amp * c.sawPulseGain), tol);
        EXPECT_NEAR(rmsDb(out.sub), kSquareDb + toDb(amp), tol);  // the sub is not compensated
    }
}

TEST(JdcOscillator, FirstSamplesCarryTheDoubledSawResidualAndASubAtZero) {
    OpDriver osc("jdcOscillator", kRate);
    auto first = osc.renderAll(1, {}, 1);
    const double levelComp = 220.0 / 5000.0;
    EXPECT_NEAR(first[0][0], 0.5 * levelComp, 1e-7);  // (-1 - 2 * (-1)) * amp * D
    EXPECT_NEAR(first[2][0], 0.0f, 1e-7);
}

TEST(JdcOscillator, RangeSetsTheFootageAndTheSubPlaysAnOctaveBelow) {
    struct Case { double range, multiplier; float pitchMod; };
    for (Case c : {Case{0, 0.5, 0}, Case{1, 1, 0}, Case{2, 2, 0}, Case{1.5, 2, 0}, Case{-3, 0.5, 0},
                   Case{kNaN, 1, 0}, Case{1, 2, 1.0f}, Case{0, 0.25, -1.0f}}) {
        SCOPED_TRACE(std::to_string(c.range) + " " + std::to_string(c.pitchMod));
        OpDriver osc("jdcOscillator", kRate);
        osc.setParam("range", c.range);
        osc.setParam("compensation", 0.0);
        osc.reset();
        std::vector<float> pitchMod(48000, c.pitchMod);
        auto out = renderJdc(osc, 48000, {nullptr, pitchMod.data()});
        double hz = 220.0 * c.multiplier;
        EXPECT_NEAR(zeroCrossingHz(out.saw, kRate), hz, hz * 2e-4);
        EXPECT_NEAR(zeroCrossingHz(out.pulse, kRate), hz, hz * 2e-4);
        EXPECT_NEAR(zeroCrossingHz(out.sub, kRate), hz / 2, hz * 1e-4);
    }
}

TEST(JdcOscillator, PulseWidthFollowsPwmAndPwmModWithinItsLimits) {
    struct Case { double pwm; float pwmMod; double width; };
    for (Case c : {Case{0.5, 0.0f, 0.5}, Case{0.2, 0.0f, 0.2}, Case{0.5, 0.3f, 0.8}, Case{0.5, 2.0f, 0.95},
                   Case{0.01, 0.0f, 0.05}}) {
        SCOPED_TRACE(c.width);
        OpDriver osc("jdcOscillator", kRate);
        osc.setParam("pwm", c.pwm);
        osc.setParam("freq", 100.0);
        osc.reset();
        std::vector<float> mod(48000, c.pwmMod);
        EXPECT_NEAR(dutyCycle(renderJdc(osc, 48000, {mod.data(), nullptr}).pulse), c.width, 0.005);
    }
}

// Controls glide with a 20 ms time constant; at a note start (reset, then the
// note's frequency) the pitch glides from the previous note.
TEST(JdcOscillator, ControlsGlideOverTwentyMilliseconds) {
    OpDriver osc("jdcOscillator", kRate);
    osc.setParam("compensation", 0.0);
    osc.reset();
    osc.setParam("freq", 880.0);
    auto out = renderJdc(osc, 24000);
    EXPECT_LT(zeroCrossingHz(std::vector<float>(out.sub.begin(), out.sub.begin() + 960), kRate), 0.5 * 700.0);
    EXPECT_NEAR(zeroCrossingHz(out.saw, kRate, 9600), 880.0, 0.5);  // settled after 200 ms

    osc.setParam("amp", 0.0);
    auto fading = renderJdc(osc, 960);  // one time constant later: 1/e of the way left
    EXPECT_NEAR(peakAbs(fading.sub, 950), 0.5 * std::exp(-951.0 / 960.0), 0.005);
}

TEST(JdcOscillator, ClampsAndDropsNonFiniteControls) {
    struct Case { const char* name; double given, plays; };
    for (Case c : {Case{"freq", 50000.0, 20000.0}, Case{"freq", kNaN, 220.0}, Case{"amp", 8.0, 4.0},
                   Case{"amp", -kInf, 0.5}, Case{"pwm", 1.0, 0.95}, Case{"compensation", 3.0, 1.0},
                   Case{"compensation", -1.0, 0.0}, Case{"fMax", 10.0, 100.0}, Case{"fMax", kInf, 5000.0}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.given));
        OpDriver given("jdcOscillator", kRate), expected("jdcOscillator", kRate);
        given.setParam(c.name, c.given);
        expected.setParam(c.name, c.plays);
        auto a = renderJdc(given, 512), b = renderJdc(expected, 512);
        EXPECT_EQ(a.saw, b.saw);
        EXPECT_EQ(a.pulse, b.pulse);
        EXPECT_EQ(a.sub, b.sub);
    }
}

TEST(JdcOscillator, UnconnectedOutputsFreezeSmoothingAndPhase) {
    OpDriver idle("jdcOscillator", kRate), fresh("jdcOscillator", kRate);
    idle.setParam("freq", 1000.0);
    fresh.setParam("freq", 1000.0);
    idle.call({}, {nullptr, nullptr, nullptr}, 500);
    auto a = renderJdc(idle, 256), b = renderJdc(fresh, 256);
    EXPECT_EQ(a.saw, b.saw);
    EXPECT_EQ(a.sub, b.sub);
}

// Above the sample rate a step passes whole cycles; the phase is wrapped back
// into its cycle (else the saw ramps off without bound), and a non-finite
// "pitchMod" sample holds it for that sample.
TEST(JdcOscillator, StepOfACycleOrMoreKeepsThePhaseInItsCycle) {
    for (float octaves : {7.8f, 9.0f, 12.3f, float(kNaN), float(kInf)}) {
        SCOPED_TRACE(octaves);
        OpDriver osc("jdcOscillator", kRate);
        osc.setParam("compensation", 0.0);
        osc.reset();
        std::vector<float> pitchMod(4800, 0.0f);
        std::fill(pitchMod.begin() + 64, pitchMod.begin() + 2000, octaves);
        auto out = renderJdc(osc, 4800, {nullptr, pitchMod.data()});
        for (const auto* wave : {&out.saw, &out.pulse, &out.sub})
            for (float v : *wave) {
                ASSERT_TRUE(std::isfinite(v));
                ASSERT_LE(std::fabs(v), 0.5 * 3.0);
            }
        // Back at 220 Hz afterwards, at full level.
        EXPECT_NEAR(zeroCrossingHz(out.saw, kRate, 2400), 220.0, 0.5);
        EXPECT_NEAR(rmsDb(out.sub, 2400), toDb(0.5), 0.1);
    }
}


// Only "vco" replaces an unusable rate; the others tune to whatever valid rate
// they are created with (the runtime refuses unusable ones before creation).
TEST(OscillatorSampleRate, OpsTuneToTheRateTheyAreCreatedWith) {
    struct Case { const char* key; double freq, heardHz; };
    for (double rate : {8000.0, 22050.0, 192000.0}) {
        for (Case c : {Case{"sineOsc", 300.0, 300.0}, Case{"digitalStateVariableOscillator", 300.0, 300.0},
                       Case{"vco", 300.0, 300.0}, Case{"pwmOsc", 300.0, 300.0}, Case{"subOsc", 300.0, 150.0},
                       Case{"jdcOscillator", 220.0, 220.0}}) {
            SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(rate));
            OpDriver osc(c.key, rate);
            osc.setParam("freq", c.freq);
            osc.reset();
            auto out = osc.render(int(rate / 4));
            EXPECT_NEAR(zeroCrossingHz(out, rate), c.heardHz, c.heardHz * 1e-3);
        }
    }
}

}  // namespace
