// What a listener hears from the built-in synthesis engines: pitch, level
// against velocity, envelope times, filter slopes and resonance, and silence
// after the release.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine_harness.h"

namespace {

using namespace tstest;

// Renders single notes from freshly built engines and compares measurements of the samples with
// values worked out from formulas. The tests set parameters first, then call noteOn, then render
// and measure a window of the result, and the release tests add a noteOff and a second render.
// Pitch, level and filter tests start from the settings of steadyTone, while most envelope tests
// use the sine of sineVoice and fit a line to its falling level. Filter tests compare a harmonic
// with the same harmonic through the open filter, so the engine's own spectrum cancels out. Where
// a cutoff must stand still from the first sample, cutoffSm is written directly after the cutoff
// is set.
constexpr double kRates[] = {44100.0, 48000.0, 96000.0};

// A steady, undetuned tone: instant attack, full sustain, the longest gate,
// and the engine's modulation held still.
void steadyTone(Engine& e, int id) {
    e.set(TS_P_ATTACK, 0.0);
    e.set(TS_P_SUSTAIN, 1.0);
    e.set(TS_P_GATE, 1.0);
    e.set(TS_P_DETUNE, 0.0);
    e.set(TS_P_INDEX, 0.0);
    // The cases run after the common settings so that they can override them: TS_ENG_GRAINX raises
    // the detune from the 0 set above to 0.2. A caller that needs another value must in turn set
    // it after steadyTone returns.
    switch (id) {
        case TS_ENG_BASS:
        case TS_ENG_PAD:
        case TS_ENG_PWM:
        case TS_ENG_WAVETABLE: e.set(TS_P_SUB, 0.0); break;
        case TS_ENG_ACID: e.set(TS_P_DECAY, 1.0); break;
        case TS_ENG_VECTOR:
            e.set(TS_P_SUB, 0.0);
            e.set(TS_P_ENVMOD, 0.0);
            break;
        case TS_ENG_MORPH:
            e.set(TS_P_SUB, 1.0);
            e.set(TS_P_ENVMOD, 0.0);
            break;
        case TS_ENG_VOICE:
            e.set(TS_P_ENVMOD, 0.0);
            e.set(TS_P_RES, 0.0);
            break;
        case TS_ENG_BAR:
            e.set(TS_P_ENVMOD, 1.0);
            e.set(TS_P_SUB, 1.0);  // the upper modes die first
            e.set(TS_P_WAVE, 0.0);
            break;
        case TS_ENG_GRAINX:
            e.set(TS_P_SUB, 0.5);
            e.set(TS_P_DETUNE, 0.2);  // the sine sub, one octave down
            break;
        case TS_ENG_FOLD:
            e.set(TS_P_WAVE, 0.1);  // folded once: the fundamental leads
            e.set(TS_P_ENVMOD, 1.0);
            e.set(TS_P_CUTOFF, 1.0);
            break;
        default: break;
    }
}

// The parameter is the engine id; the test body loops over rates and notes itself, so a failure
// needs the SCOPED_TRACE text to tell which combination it was.
class TonalEngine : public ::testing::TestWithParam<int> {};

TEST_P(TonalEngine, SoundsAtTheNoteWithinThreeCents) {
    const int id = GetParam();
    for (double rate : kRates)
        for (int note : {36, 60, 84, 96}) {
            // A new engine for each note and rate, so no tail, phase or smoothed value carries
            // over from the note before.
            Engine e(id, rate);
            steadyTone(e, id);
            const double hz = midiHz(note);
            e.noteOn(hz, 1.0);
            // The plucked string and the fold engine's strike fade: they are heard early. The
            // struck bar saturates while its six modes ring; it is heard once the upper ones died.
            const bool early = id == TS_ENG_PLUCK || id == TS_ENG_FOLD;
            const bool late = id == TS_ENG_BAR;
            // The render must outlast the window measured below: 1.0 to 1.5 s for the late engine,
            // 0.02 to 0.27 s for the early ones and 0.25 to 0.75 s for the rest.
            const Signal x = e.render(late ? 1.5 : 0.75);
            ASSERT_TRUE(allFinite(x));
            const auto from = static_cast<std::size_t>((early ? 0.02 : (late ? 1.0 : 0.25)) * rate);
            const auto to = early ? static_cast<std::size_t>(0.27 * rate) : x.size();
            // With the detune of 0.2 chosen in steadyTone this engine sounds its sub, so note 60
            // is looked for near 130.8 Hz rather than 261.6 Hz.
            const double expected = id == TS_ENG_GRAINX ? hz / 2.0 : hz;
            const Peak p = peakNear(x, rate, expected, from, to);
            SCOPED_TRACE("engine " + std::to_string(id) + " note " + std::to_string(note) + " rate " +
                         std::to_string(rate));
            ASSERT_TRUE(p.interior);
            // Both levels come from the same window, so the bound is relative: a fundamental more
            // than 30 dB under the total level fails however loud the engine is.
            EXPECT_GT(toDb(p.magnitude) - rmsDb(x, from, to), -30.0) << "the fundamental is heard";
            // A cents limit cannot hold for a loop of whole samples. Note 96 at 44.1 kHz has a
            // period of about 21.07 samples, where one sample more or less shifts the pitch by
            // some 80 cents, so the period is compared in samples instead.
            if (id == TS_ENG_PLUCK) {
                // The loop is a whole number of samples (less the half sample of its averaging).
                EXPECT_NEAR(rate / p.hz + 0.5, e->stringLen, 1.0);
            } else {
                EXPECT_NEAR(cents(p.hz, expected), 0.0, 3.0);
            }
        }
}

// The ids are listed by hand, so an engine with a new id is not tested here until it is added.
INSTANTIATE_TEST_SUITE_P(Engines, TonalEngine,
                         ::testing::Values(0, 1, 2, 3, 4, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                                           27),
                         [](const auto& info) { return "Engine" + std::to_string(info.param); });

// Engines whose output is linear in the velocity scale 0.4 v + 0.6.
TEST(EngineLevel, FollowsTheVelocityScale) {
    // The slot names one more parameter to set for that engine, on top of steadyTone and SUB at 0.
    struct Case {
        int id, slot;
        double value;
    };
    const Case cases[] = {{TS_ENG_DSF, TS_P_RES, 0.0}, {TS_ENG_FM6, TS_P_INDEX, 0.0}, {TS_ENG_PD, TS_P_ENVAMT, 0.0}};
    for (const Case& c : cases) {
        std::vector<double> db;
        for (double velocity : {0.25, 0.5, 1.0}) {
            Engine e(c.id, 48000.0);
            steadyTone(e, c.id);
            e.set(TS_P_SUB, 0.0);
            e.set(c.slot, c.value);
            e.noteOn(220.0, velocity);
            const Signal x = e.render(0.5);
            // Samples 12000 to 24000 are the second half of the 0.5 s render, which keeps the
            // note's onset out of the level.
            db.push_back(rmsDb(x, 12000, 24000));
        }
        // The scale gives 0.7, 0.8 and 1.0 for the three velocities; 20 log10(0.7) is -3.10 dB and
        // 20 log10(0.8) is -1.94 dB. Taking differences from full velocity removes each engine's
        // own loudness.
        EXPECT_NEAR(db[0] - db[2], -3.10, 0.01) << c.id;
        EXPECT_NEAR(db[1] - db[2], -1.94, 0.01) << c.id;
    }
}

// ------------------------------------------------------------ envelopes

// A pure 1 kHz sine under the common envelope: engine 20 with one partial.
Engine sineVoice(double rate) {
    Engine e(TS_ENG_DSF, rate);
    e.set(TS_P_RES, 0.0);
    e.set(TS_P_SUB, 0.0);
    e.set(TS_P_GATE, 1.0);
    return e;
}

// Slope in dB per second of the 1 ms frames between 3 and 60 dB below the first frame used.
double decaySlopeDbPerSecond(const Signal& x, double rate, std::size_t from) {
    // At 48 kHz a frame is 48 samples, exactly one cycle of the 1 kHz test note, so the frame
    // level follows the envelope without ripple from the waveform.
    const int frame = static_cast<int>(rate / 1000.0);
    const Signal tail(x.begin() + static_cast<std::ptrdiff_t>(from), x.end());
    const auto db = frameDb(tail, frame);
    std::vector<double> t, y;
    for (std::size_t i = 0; i < db.size(); ++i)
        if (db[i] < db[0] - 3.0 && db[i] > db[0] - 60.0) {
            // The time is that of the frame's centre. Skipping the first 3 dB leaves out the
            // rounded top near the peak, and stopping at 60 dB keeps the fit away from the very
            // end of the tail.
            t.push_back((i + 0.5) * frame / rate);
            y.push_back(db[i]);
        }
    return slope(t, y);
}

TEST(EngineEnvelope, AttackReachesThePeakAfterItsTime) {
    const double rate = 48000.0;
    for (double a : {0.0, 0.3, 0.6}) {
        Engine e = sineVoice(rate);
        e.set(TS_P_ATTACK, a);
        // With no sustain the level starts to fall as soon as the attack ends, so the loudest
        // frame marks the end of the attack.
        e.set(TS_P_SUSTAIN, 0.0);
        e.set(TS_P_DECAY, 0.3);
        e.noteOn(1000.0);
        const Signal x = e.render(0.5);
        const auto db = frameDb(x, 48);
        const auto peak = std::max_element(db.begin(), db.end()) - db.begin();
        // The attack lasts 0.5 ms x 3000^a but at least one sample: 0.5 ms at 0, about 5.5 ms at
        // 0.3 and about 61 ms at 0.6. The tolerance is 1.5 ms for the short ones, as frames are 1
        // ms wide, and 5 % for the longest.
        const double expectedMs = std::max(1.0, rate * std::pow(3000.0, a) * 0.0005) / rate * 1000.0;
        EXPECT_NEAR(peak + 0.5, expectedMs, std::max(1.5, 0.05 * expectedMs)) << a;
    }
}

TEST(EngineEnvelope, DecayAndReleaseFallAtTheirTimeConstants) {
    const double rate = 48000.0;
    for (double x : {0.2, 0.5, 0.8}) {
        // Time constant shared by decay and release: about 4.5 ms at 0.2, 31 ms at 0.5 and 209 ms
        // at 0.8.
        const double tau = std::pow(600.0, x) * 0.00125;
        Engine decay = sineVoice(rate);
        decay.set(TS_P_ATTACK, 0.0);
        decay.set(TS_P_SUSTAIN, 0.0);
        decay.set(TS_P_DECAY, x);
        decay.noteOn(1000.0);
        // Twelve time constants are a fall of about 104 dB, enough to cover the whole 60 dB range
        // of the fit.
        const Signal d = decay.render(12.0 * tau + 0.01);
        // An exponential loses 20 / ln(10) = 8.686 dB per time constant, so x = 0.5 should fall at
        // about 284 dB per second, within 5 %.
        EXPECT_NEAR(decaySlopeDbPerSecond(d, rate, 0), -8.686 / tau, 0.05 * 8.686 / tau) << "decay " << x;

        Engine release = sineVoice(rate);
        release.set(TS_P_ATTACK, 0.0);
        release.set(TS_P_SUSTAIN, 1.0);
        release.set(TS_P_RELEASE, x);
        release.noteOn(1000.0);
        // The short hold lets the attack finish at full sustain, so the release starts from a
        // settled level; its samples are discarded.
        release.render(0.05);
        release.noteOff();
        const Signal r = release.render(12.0 * tau + 0.01);
        EXPECT_NEAR(decaySlopeDbPerSecond(r, rate, 0), -8.686 / tau, 0.05 * 8.686 / tau) << "release " << x;
    }
}

TEST(EngineEnvelope, BassAndPadUseTheirOwnRanges) {
    // Attack and release run geometrically from min to max as the setting goes from 0 to 1, and
    // decayBase is the same kind of ratio over a 5 ms minimum. The min and max of attack and
    // release are in seconds.
    struct Range {
        int id;
        double attackMin, attackMax, decayBase, releaseMin, releaseMax;
    };
    const Range ranges[] = {{TS_ENG_BASS, 0.0005, 1.5, 600, 0.005, 3.0}, {TS_ENG_PAD, 0.002, 3.0, 800, 0.01, 5.0}};
    const double rate = 48000.0;
    for (const Range& r : ranges) {
        auto voice = [&] {
            Engine e(r.id, rate);
            e.set(TS_P_SUB, 0.0);
            e.set(TS_P_DETUNE, 0.0);
            e.set(TS_P_ENVAMT, 0.0);
            e.set(TS_P_RES, 0.0);
            e.set(TS_P_CUTOFF, 1.0);
            e.set(TS_P_GATE, 1.0);
            // Starts the smoothed cutoff at its target. Otherwise it would glide there during the
            // note and its change of level would be measured as envelope. It must follow the set
            // of the cutoff.
            e->cutoffSm = e->p[TS_P_CUTOFF];
            return e;
        };
        const double x = 0.4;
        Engine attack = voice();
        attack.set(TS_P_ATTACK, x);
        attack.set(TS_P_SUSTAIN, 0.0);
        attack.set(TS_P_DECAY, 0.0);
        attack.noteOn(1000.0);
        const auto db = frameDb(attack.render(1.0), 48);
        // At 0.4 this gives about 12.3 ms for the bass and 37.3 ms for the pad.
        const double attackMs = r.attackMin * std::pow(r.attackMax / r.attackMin, x) * 1000.0;
        EXPECT_NEAR((std::max_element(db.begin(), db.end()) - db.begin()) + 0.5, attackMs,
                    std::max(1.5, 0.05 * attackMs))
            << r.id;

        // The quarter turns the nominal time into a time constant: at 0.4 about 16 ms for the bass
        // and 18 ms for the pad.
        const double decayTau = 0.005 * std::pow(r.decayBase, x) * 0.25;
        Engine decay = voice();
        decay.set(TS_P_ATTACK, 0.0);
        decay.set(TS_P_SUSTAIN, 0.0);
        decay.set(TS_P_DECAY, x);
        decay.noteOn(1000.0);
        EXPECT_NEAR(decaySlopeDbPerSecond(decay.render(12.0 * decayTau + 0.01), rate, 0), -8.686 / decayTau,
                    0.05 * 8.686 / decayTau)
            << r.id;

        const double releaseTau = r.releaseMin * std::pow(r.releaseMax / r.releaseMin, x) * 0.25;
        Engine release = voice();
        release.set(TS_P_ATTACK, 0.0);
        release.set(TS_P_SUSTAIN, 1.0);
        release.set(TS_P_RELEASE, x);
        release.noteOn(1000.0);
        release.render(0.05);
        release.noteOff();
        EXPECT_NEAR(decaySlopeDbPerSecond(release.render(12.0 * releaseTau + 0.01), rate, 0), -8.686 / releaseTau,
                    0.05 * 8.686 / releaseTau)
            << r.id;
    }
}

// Every ADSR engine: silent and inactive within 9.2 time constants of the
// release (from full level down to 1e-4), and exactly silent afterwards.
TEST(EngineEnvelope, EveryAdsrEngineEndsWithinItsReleaseAndStaysSilent) {
    const double rate = 48000.0;
    for (int id : {0, 1, 4, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27}) {
        Engine e(id, rate);
        e.set(TS_P_RELEASE, 0.3);
        e.set(TS_P_GATE, 1.0);
        if (id == TS_ENG_GRAINX) e.set(TS_P_SUB, 0.5);
        const double tau = id == TS_ENG_PAD ? 0.01 * std::pow(500.0, 0.3) * 0.25 : std::pow(600.0, 0.3) * 0.00125;
        e.noteOn(220.0);
        const Signal held = e.render(0.2);
        EXPECT_GT(peakAbs(held), 0.01) << id;
        e.noteOff();
        // ln(1e4) is 9.21, so 9.22 time constants plus two samples just cover a fall from 1 to
        // 1e-4. For the common release that is about 79 ms, for the pad about 149 ms.
        e.render(9.22 * tau + 2.0 / rate);
        EXPECT_FALSE(e.active()) << id;
        // Compared with exact zero on purpose: an ended voice must write zeros, not a faint
        // residue.
        EXPECT_EQ(peakAbs(e.render(0.05)), 0.0) << id;
    }
}

TEST(EngineEnvelope, AcidAndPluckEndByThemselves) {
    Engine acid(TS_ENG_ACID, 48000.0);
    acid.noteOn(110.0);
    EXPECT_GT(peakAbs(acid.render(0.05)), 0.05);
    acid.noteOff();
    acid.render(3.0);
    EXPECT_FALSE(acid.active());
    EXPECT_EQ(peakAbs(acid.render(0.05)), 0.0);

    Engine pluck(TS_ENG_PLUCK, 48000.0);
    pluck.noteOn(130.0);
    pluck.render(0.05);
    pluck.noteOff();
    pluck.render(0.5);
    EXPECT_FALSE(pluck.active());
    EXPECT_EQ(peakAbs(pluck.render(0.05)), 0.0);
}

TEST(EngineEnvelope, ReleasedPluckLosesFifteenPercentPerPass) {
    Engine e(TS_ENG_PLUCK, 48000.0);
    e.set(TS_P_BODY, 1.0);
    e.noteOn(midiHz(48));
    e.render(0.2);
    e.noteOff();
    // Read after noteOn, since the loop length belongs to the note: about 367 samples for note 48
    // at 48 kHz.
    const int n = e->stringLen;
    const Signal x = e.renderSamples(12 * n);
    for (int pass = 4; pass < 10; ++pass) {
        // Compares the energy of neighbouring passes of the loop; the square root turns the energy
        // ratio into an amplitude ratio. The last pass, 9, reads up to 11 n, inside the 12 n
        // rendered.
        const double ratio = std::sqrt(energy(x, (pass + 1) * n, (pass + 2) * n) / energy(x, pass * n, (pass + 1) * n));
        EXPECT_NEAR(ratio, 0.85, 0.01) << pass;
    }
}

// --------------------------------------------------------------- filters

// Response of the engine's filter at harmonic h of a sustained 55 Hz note, in
// dB against the same note with the filter wide open.
struct FilterProbe {
    int id;
    double cutoffValue;  // set_param value of the cutoff under test
    double openValue;    // set_param value of the open filter
};

std::vector<double> harmonicLevelsDb(int id, double cutoffValue, double res, double sub,
                                     const std::vector<int>& harmonics) {
    const double rate = 48000.0;
    Engine e(id, rate);
    steadyTone(e, id);
    e.set(TS_P_ENVAMT, 0.0);
    // No drive: the saturating ladders at unity stage gain, the others at their minimum.
    e.set(TS_P_DRIVE, id == TS_ENG_PWM ? 0.625 : (id >= TS_ENG_SVF && id <= TS_ENG_LADDER2 ? 1.0 / 3.0 : 0.0));
    e.set(TS_P_RES, res);
    e.set(TS_P_SUB, sub);
    e.set(TS_P_CUTOFF, cutoffValue);
    if (id == TS_ENG_VECTOR) e.set(TS_P_WAVE, 1.0);  // the saw corner alone
    // Puts back the value steadyTone chose, which the line setting SUB from the argument has just
    // overwritten; for this engine the sub argument has no effect.
    if (id == TS_ENG_MORPH) e.set(TS_P_SUB, 1.0);
    e->cutoffSm = e->p[TS_P_CUTOFF];
    e.noteOn(55.0);
    const Signal x = e.render(1.5);
    // Drops the first 0.5 s and analyses the remaining second, which holds 55 whole cycles of the
    // note, so harmonics 55 Hz apart are well separated. The tiny offset below keeps a vanished
    // harmonic from giving the logarithm of zero.
    const auto w = hann(x, 24000, x.size());
    std::vector<double> db;
    for (int h : harmonics) db.push_back(toDb(windowedMagnitude(w, 55.0 * h, rate) + 1e-20));
    return db;
}

// Against the open low-pass without resonance.
double responseDb(int id, double cutoffValue, double res, int h, double sub = 0.0) {
    // The reference is rendered with SUB at 0 whatever sub is, so a high-pass response is also
    // measured against the open low-pass.
    return harmonicLevelsDb(id, cutoffValue, res, sub, {h})[0] - harmonicLevelsDb(id, 1.0, 0.0, 0.0, {h})[0];
}

// Set_param value of a cutoff in Hz: 40 x 450^x, or the Korg-35 map.
double cutoffValue(int id, double hz) {
    // Both branches solve the engine's map for the setting. For 220 Hz the first gives about 0.357
    // and the second about 0.279; the second runs from 40 Hz at 0 to 18 kHz at 1.
    if (id == TS_ENG_K35) return (1.3 * std::log(hz / 87.0) + 1.9) / 8.7;
    return std::log(hz / 40.0) / std::log(450.0);
}

TEST(EngineFilter, FallsTwentyFourOrTwelveDecibelsPerOctaveAboveTheCutoff) {
    struct Case {
        int id;
        double dbPerOctave;
    };
    const Case cases[] = {{0, -24}, {1, -24}, {12, -24}, {15, -24}, {16, -24}, {18, -24},
                          {21, -24}, {22, -24}, {13, -12}, {14, -12}};
    // Harmonics 15 and 31 lie at 825 and 1705 Hz, about 1.9 and 3 octaves above the 220 Hz cutoff,
    // where the slope has nearly settled. They are 1.05 octaves apart, hence the division.
    const double octaves = std::log2(31.0 / 15.0);
    for (const Case& c : cases) {
        const double at = cutoffValue(c.id, 220.0), open = 1.0;
        const auto low = harmonicLevelsDb(c.id, at, 0.0, 0.0, {15, 31});
        const auto ref = harmonicLevelsDb(c.id, open, 0.0, 0.0, {15, 31});
        const double perOctave = ((low[1] - ref[1]) - (low[0] - ref[0])) / octaves;
        EXPECT_NEAR(perOctave, c.dbPerOctave, 3.0) << "engine " << c.id;
    }
}

TEST(EngineFilter, ResonanceRaisesThePeakAtTheCutoff) {
    for (int id : {0, 13, 14, 15, 16, 18}) {
        const double at = cutoffValue(id, 385.0);  // on the seventh harmonic
        const double flat = responseDb(id, at, 0.0, 7);
        const double resonant = responseDb(id, at, 0.7, 7);
        // Both responses share one open reference, so their difference is the gain from resonance
        // alone.
        EXPECT_GT(resonant - flat, 3.0) << "engine " << id;
    }
}

TEST(EngineFilter, StateVariableEngineTurnsHighPassAtSubOne) {
    // 880 Hz is harmonic 16, so harmonic 1 lies four octaves below the cutoff and harmonic 31 just
    // under one octave above it. At 12 dB per octave the low-pass should take roughly 11 dB from
    // harmonic 31, which the -8 dB bound allows for.
    const double at = cutoffValue(TS_ENG_SVF, 880.0);
    EXPECT_LT(responseDb(TS_ENG_SVF, at, 0.0, 1, 1.0), -40.0);  // four octaves below: gone
    EXPECT_NEAR(responseDb(TS_ENG_SVF, at, 0.0, 31, 1.0), 0.0, 3.0);
    EXPECT_LT(responseDb(TS_ENG_SVF, at, 0.0, 31, 0.0), -8.0);  // low-pass at SUB 0
    EXPECT_NEAR(responseDb(TS_ENG_SVF, at, 0.0, 1, 0.0), 0.0, 1.0);
}

TEST(EngineFilter, SmoothedCutoffStaysBetweenThirtyHertzAndItsCeiling) {
    for (int id : {TS_ENG_BASS, TS_ENG_PAD, TS_ENG_ACID}) {
        Engine open(id, 44100.0);
        open.set(TS_P_CUTOFF, 1.0);
        open.set(TS_P_ENVAMT, 1.0);
        open.set(TS_P_ENVMOD, 1.0);
        open.noteOn(110.0);
        open.render(0.1);
        // The ceiling is 0.45 of the sample rate: 0.45 x 44100 = 19845 Hz.
        EXPECT_NEAR(open->cutoffSm, 19845.0, 1.0) << id;

        Engine closed(id, 44100.0);
        closed.set(TS_P_CUTOFF, 0.0);
        closed.set(TS_P_ENVAMT, -1.0);
        closed.set(TS_P_ENVMOD, -1.0);
        // The longest decay keeps the envelope high during the render, so its negative amount
        // still pulls the cutoff down to the floor when it is read.
        closed.set(TS_P_DECAY, 1.0);
        closed.noteOn(110.0);
        closed.render(0.1);
        EXPECT_NEAR(closed->cutoffSm, 30.0, 0.01) << id;
    }
}

}  // namespace
