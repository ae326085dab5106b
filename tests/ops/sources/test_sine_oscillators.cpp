#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::OpDriver;
using tstest::peakAbs;
using tstest::rmsDb;
using tstest::zeroCrossingHz;

constexpr double kPi = 3.14159265358979323846;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A sine of amplitude a has an RMS level of a / sqrt(2).
double sineRmsDb(double amp) { return 20.0 * std::log10(amp / std::sqrt(2.0)); }

// ------------------------------------------------------------------ sineOsc

TEST(SineOsc, StartsAtPhaseZeroAfterCreationAndReset) {
    struct Case { double rate, amp; };
    for (Case c : {Case{44100.0, 1.0}, Case{48000.0, 0.5}, Case{96000.0, 2.0}}) {
        SCOPED_TRACE(c.rate);
        OpDriver osc("sineOsc", c.rate);
        osc.setParam("amp", c.amp);
        auto first = osc.render(2);
        EXPECT_NEAR(first[0], 0.0f, 1e-7);
        EXPECT_NEAR(first[1], c.amp * std::sin(2.0 * kPi * 440.0 / c.rate), 1e-6);
        osc.render(1000);
        osc.reset();
        EXPECT_NEAR(osc.render(1)[0], 0.0f, 1e-7);
    }
}

TEST(SineOsc, PlaysItsFrequencyAtTheLevelOfAmp) {
    struct Case { double rate, hz, amp; };
    for (Case c : {Case{48000.0, 440.0, 1.0}, Case{44100.0, 1000.0, 0.5}, Case{48000.0, 55.0, 0.25},
                   Case{96000.0, 12000.0, 1.0}}) {
        SCOPED_TRACE(c.hz);
        OpDriver osc("sineOsc", c.rate);
        osc.setParam("freq", c.hz);
        osc.setParam("amp", c.amp);
        auto out = osc.render(int(c.rate / 4));
        EXPECT_NEAR(zeroCrossingHz(out, c.rate), c.hz, c.hz * 1e-4);
        EXPECT_NEAR(rmsDb(out), sineRmsDb(c.amp), 0.05);
    }
}

// Out-of-range tunings play the nearest allowed frequency: the output equals
// that of the equivalent value sample for sample.
TEST(SineOsc, ClampsItsTuningToAHundredthOfAHertzAndOneHertzBelowNyquist) {
    const double rate = 48000.0;
    struct Case { double given, plays; };
    for (Case c : {Case{0.0, 0.01}, Case{-50.0, 0.01}, Case{kNaN, 0.01}, Case{-kInf, 0.01},
                   Case{30000.0, 23999.0}, Case{kInf, 23999.0}}) {
        SCOPED_TRACE(c.given);
        OpDriver given("sineOsc", rate), expected("sineOsc", rate);
        given.setParam("freq", c.given);
        given.reset();
        expected.setParam("freq", c.plays);
        expected.reset();
        EXPECT_EQ(given.render(512), expected.render(512));
    }
    // 0.01 Hz is a rising sine, not silence: a hundredth of a cycle after one second.
    OpDriver slow("sineOsc", rate);
    slow.setParam("freq", 0.0);
    slow.reset();
    auto out = slow.render(int(rate) + 1);
    EXPECT_NEAR(out.back(), std::sin(2.0 * kPi * 0.01), 1e-4);
}

// The level of a note must not depend on the note before it: the runtime
// resets the voice at the old pitch and then writes the new one.
TEST(SineOsc, NoteAfterResetStartsAtZeroWithLevelAmpWhateverThePreviousNote) {
    const double rate = 48000.0;
    struct Case { double oldHz, newHz; };
    for (Case c : {Case{440.0, 55.0}, Case{55.0, 440.0}, Case{1000.0, 100.0}, Case{20.0, 15000.0}}) {
        SCOPED_TRACE(c.oldHz);
        OpDriver osc("sineOsc", rate);
        osc.setParam("amp", 0.8);
        osc.setParam("freq", c.oldHz);
        osc.render(777);
        osc.reset();
        osc.setParam("freq", c.newHz);
        auto note = osc.render(int(rate / 2));
        EXPECT_NEAR(note[0], 0.0f, 1e-6);
        EXPECT_NEAR(rmsDb(note), sineRmsDb(0.8), 0.05);
        EXPECT_NEAR(peakAbs(note), 0.8, 0.001);
        EXPECT_NEAR(zeroCrossingHz(note, rate), c.newHz, c.newHz * 1e-4);

        OpDriver fresh("sineOsc", rate);
        fresh.setParam("amp", 0.8);
        fresh.setParam("freq", c.newHz);
        fresh.reset();
        auto freshNote = fresh.render(int(rate / 2));
        for (std::size_t i = 0; i < note.size(); i += 997) EXPECT_NEAR(note[i], freshNote[i], 1e-5);
    }
}

TEST(SineOsc, FrequencyChangeMidToneKeepsLevelAndContinuity) {
    const double rate = 48000.0;
    for (double newHz : {55.0, 3000.0}) {
        SCOPED_TRACE(newHz);
        OpDriver osc("sineOsc", rate);
        osc.setParam("freq", 440.0);
        auto before = osc.render(1237);
        osc.setParam("freq", newHz);
        auto after = osc.render(int(rate / 2));
        // No jump larger than one sample's travel at the faster of the two tones.
        double maxStep = 2.0 * kPi * std::max(440.0, newHz) / rate;
        EXPECT_LE(std::fabs(after[0] - before.back()), maxStep * 1.01);
        EXPECT_LE(peakAbs(after), 1.0001);
        EXPECT_NEAR(rmsDb(after), sineRmsDb(1.0), 0.05);
    }
}

TEST(SineOsc, GlidingFrequencyThroughRampsKeepsTheLevel) {
    const double rate = 48000.0;
    OpDriver osc("sineOsc", rate);
    osc.setParam("freq", 1000.0);
    std::vector<float> out;
    // A ramp writes "freq" between 64-sample chunks, here from 1000 Hz down to 100 Hz.
    for (int chunk = 0; chunk < 300; ++chunk) {
        osc.setParam("freq", 1000.0 * std::pow(0.1, chunk / 299.0));
        auto part = osc.render(64);
        out.insert(out.end(), part.begin(), part.end());
    }
    EXPECT_NEAR(peakAbs(out), 1.0, 0.001);
    EXPECT_GT(peakAbs(out, out.size() - 960), 0.999);  // the last cycle at 100 Hz is still at full level
}

TEST(SineOsc, FreqModAddsHertzAndNeverPlaysBelowAHundredthOfAHertz) {
    const double rate = 48000.0;
    const int n = 24000;
    struct Case { float modHz; double plays; };
    for (Case c : {Case{100.0f, 540.0}, Case{-340.0f, 100.0}, Case{-440.0f, 0.01}, Case{-5000.0f, 0.01}}) {
        SCOPED_TRACE(c.modHz);
        std::vector<float> mod(n, c.modHz);
        OpDriver osc("sineOsc", rate);
        auto out = osc.render(n, {mod.data()});
        if (c.plays > 1.0) {
            EXPECT_NEAR(zeroCrossingHz(out, rate), c.plays, c.plays * 1e-4);
            EXPECT_NEAR(rmsDb(out), sineRmsDb(1.0), 0.05);
        } else {
            // Half a second at 0.01 Hz: the sine has barely left zero, upward.
            EXPECT_GT(out.back(), 0.0f);
            EXPECT_NEAR(out.back(), std::sin(2.0 * kPi * 0.01 * (n - 1) / rate), 1e-4);
        }
    }
}

// Audio-rate modulation at twice the carrier excites the bare two-sample
// recursion parametrically (it overflows within a second); the level must hold.
TEST(SineOsc, AudioRateFreqModKeepsTheLevelBounded) {
    const double rate = 48000.0;
    const int n = int(rate);
    struct Case { double carrierHz, modHz, depthHz; };
    for (Case c : {Case{440.0, 880.0, 400.0}, Case{100.0, 200.0, 90.0}, Case{440.0, 5.0, 100.0}}) {
        SCOPED_TRACE(c.modHz);
        std::vector<float> mod(n);
        for (int i = 0; i < n; ++i) mod[i] = float(c.depthHz * std::sin(2.0 * kPi * c.modHz * i / rate));
        OpDriver osc("sineOsc", rate);
        osc.setParam("freq", c.carrierHz);
        auto out = osc.render(n, {mod.data()});
        EXPECT_NEAR(peakAbs(out), 1.0, 0.001);
        // Unplugging the modulation leaves a tone at "freq" and full level.
        auto after = osc.render(4800);
        EXPECT_NEAR(peakAbs(after), 1.0, 0.001);
        EXPECT_NEAR(zeroCrossingHz(after, rate), c.carrierHz, c.carrierHz * 1e-3);
    }
}

TEST(SineOsc, AmpIsTheGainAndNonFiniteAmpPassesThrough) {
    OpDriver osc("sineOsc", 48000.0);
    osc.setParam("amp", 0.0);
    EXPECT_EQ(peakAbs(osc.render(256)), 0.0);
    osc.setParam("amp", kNaN);
    auto out = osc.render(4);
    EXPECT_TRUE(std::isnan(out[1]));
    osc.setParam("amp", 1.0);
    auto recovered = osc.render(256);
    for (float v : recovered) ASSERT_TRUE(std::isfinite(v));
    EXPECT_NEAR(peakAbs(recovered), 1.0, 0.001);
}

TEST(SineOsc, NullOutputLeavesTheStateStill) {
    OpDriver osc("sineOsc", 48000.0);
    osc.call({}, {nullptr}, 100);
    EXPECT_NEAR(osc.render(1)[0], 0.0f, 1e-7);
}

// ------------------------------------------------- digitalStateVariableOscillator

TEST(DigitalStateVariableOscillator, FirstSamplesAfterCreationAndReset) {
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        OpDriver osc("digitalStateVariableOscillator", rate);
        osc.setParam("amp", 0.5);
        double k = 2.0 * std::sin(kPi * 440.0 / rate);
        auto outs = osc.renderAll(1, {}, 1);
        EXPECT_NEAR(outs[0][0], 0.5 * k, 1e-7);
        EXPECT_NEAR(outs[1][0], 0.5 * (1.0 - k * k), 1e-7);
        osc.renderAll(500, {}, 500);
        osc.reset();
        EXPECT_NEAR(osc.renderAll(1, {}, 1)[0][0], 0.5 * k, 1e-7);
    }
}

TEST(DigitalStateVariableOscillator, SineAndCosinePlayTheFrequencyAQuarterCycleApart) {
    const double rate = 48000.0;
    for (double hz : {55.0, 440.0, 5000.0}) {
        SCOPED_TRACE(hz);
        OpDriver osc("digitalStateVariableOscillator", rate);
        osc.setParam("freq", hz);
        auto outs = osc.renderAll(24000, {}, 24000);
        EXPECT_NEAR(zeroCrossingHz(outs[0], rate), hz, hz * 1e-4);
        EXPECT_NEAR(zeroCrossingHz(outs[1], rate), hz, hz * 1e-4);
        // Level within a fraction of a dB of a unit sine; no growth or decay over time.
        EXPECT_NEAR(rmsDb(outs[0]), sineRmsDb(1.0), 0.5);
        EXPECT_NEAR(rmsDb(outs[0], 0, 12000), rmsDb(outs[0], 12000, 24000), 0.01);
        // In quadrature: the two outputs are (nearly) uncorrelated over whole cycles.
        double cross = 0.0, power = 0.0;
        for (int i = 0; i < 24000; ++i) {
            cross += double(outs[0][i]) * outs[1][i];
            power += double(outs[0][i]) * outs[0][i];
        }
        EXPECT_LT(std::fabs(cross / power), 0.5 * 2.0 * kPi * hz / rate + 0.01);
    }
}

TEST(DigitalStateVariableOscillator, ClampsParametersAndDropsNonFiniteValues) {
    const double rate = 48000.0;
    struct Case { const char* name; double given, plays; };
    for (Case c : {Case{"freq", 30000.0, 20000.0}, Case{"freq", 0.0, 0.01}, Case{"freq", kNaN, 440.0},
                   Case{"freq", kInf, 440.0}, Case{"amp", 10.0, 4.0}, Case{"amp", -1.0, 0.0},
                   Case{"amp", kNaN, 1.0}, Case{"amp", -kInf, 1.0}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.given));
        OpDriver given("digitalStateVariableOscillator", rate), expected("digitalStateVariableOscillator", rate);
        given.setParam(c.name, c.given);
        // A dropped value is no write at all: the op plays as one never set.
        if (std::isfinite(c.given)) expected.setParam(c.name, c.plays);
        EXPECT_EQ(given.renderAll(256, {}, 256), expected.renderAll(256, {}, 256));
    }
}

TEST(DigitalStateVariableOscillator, AdvancesOnlyWhileAnOutputIsConnected) {
    OpDriver none("digitalStateVariableOscillator", 48000.0), cosOnly("digitalStateVariableOscillator", 48000.0),
        fresh("digitalStateVariableOscillator", 48000.0), both("digitalStateVariableOscillator", 48000.0);
    none.call({}, {nullptr, nullptr}, 300);
    EXPECT_EQ(none.renderAll(64, {}, 64), fresh.renderAll(64, {}, 64));

    std::vector<float> cos(300);
    cosOnly.call({}, {nullptr, cos.data()}, 300);
    auto all = both.renderAll(300, {}, 300);
    EXPECT_EQ(cos, all[1]);
    EXPECT_EQ(cosOnly.renderAll(64, {}, 64), both.renderAll(64, {}, 64));
}

// ----------------------------------------------------------------- graph level

// An instrument graph whose oscillator is the pitch target: the note's
// frequency arrives through setNoteFreq after the voice's reset.
std::string instrumentDoc(const std::string& op) {
    return R"({
      "instrument": {"pitchNodes": [{"nodeId": "osc"}]},
      "buffers": [{}],
      "nodes": [{"id": "osc", "op": ")" + op + R"(", "inputs": [],
                 "outputs": [{"port": "out", "bufferIdx": 0}], "params": {"freq": 440, "amp": 0.5}}],
      "terminals": {"inputs": [], "outputs": [{"sources": [{"bufferIdx": 0}]}]}
    })";
}

TEST(OscillatorGraph, NoteFrequencyReachesThePitchNodeOfAnInstrument) {
    const double rate = 48000.0;
    const int block = 256;
    for (const char* op : {"sineOsc", "vco"}) {
        SCOPED_TRACE(op);
        tshost::GraphRuntime rt;
        std::string error;
        ASSERT_TRUE(rt.loadPcofText(instrumentDoc(op), error)) << error;
        ASSERT_TRUE(rt.prepare(rate, block, error)) << error;
        ASSERT_TRUE(rt.isInstrument);
        double firstLevelDb = 0.0;
        for (double hz : {261.63, 55.0, 1760.0}) {
            SCOPED_TRACE(hz);
            {
                tshost::AudioThreadScope audio;  // note start as the voice engine runs it
                rt.reset();
                rt.triggerNote();
                rt.setNoteFreq(hz);
            }
            std::vector<float> left, l(block), r(block);
            for (int done = 0; done < int(rate / 4); done += block) {
                rt.process(nullptr, nullptr, l.data(), r.data(), block);
                left.insert(left.end(), l.begin(), l.end());
                ASSERT_EQ(l, r);
            }
            EXPECT_NEAR(zeroCrossingHz(left, rate), hz, hz * 2e-3);
            if (hz == 261.63) firstLevelDb = rmsDb(left);
            // Every note at the same level (the saw's band limiting trims its top notes a little).
            EXPECT_NEAR(rmsDb(left), firstLevelDb, std::string(op) == "sineOsc" ? 0.05 : 0.5);
        }
    }
}

}  // namespace
