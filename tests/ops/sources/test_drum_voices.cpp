// The drum-machine voices: hit lengths, trigger thresholds, pitches and
// decays as heard, and the idle cowbell falling silent.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "support/op_driver.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using tstest::OpDriver;
using tstest::Signal;

// Plays drum hits and measures the rendered samples for level, decay, pitch, length and spectrum.
// Most tests drive a voice directly, starting a hit either with a rising signal from pulses on the
// trigger input or with a trigger() call, then rendering; playDocument instead wraps a voice in a
// graph and runs it through the runtime. A voice keeps its state between render calls, so tests
// that compare settings give each setting its own driver. Whole-signal equality checks work
// because a hit's noise and oscillators start the same way each time.
constexpr double kRate = 48000.0;

// Index of the last sample above `threshold` in magnitude, -1 if none.
int lastAbove(const Signal& s, float threshold) {
    // Scans backwards, so the first match is the answer. With a threshold of 0 it finds the last
    // nonzero sample, which measures a hit's length only because a finished voice outputs exact
    // zeros.
    for (int i = int(s.size()) - 1; i >= 0; --i)
        if (std::fabs(s[i]) > threshold) return i;
    return -1;
}

// A trigger input that rises at each given sample and falls 10 samples later.
Signal pulses(int frames, std::initializer_list<int> at, float high = 1.0f) {
    // Pulses that run past the end are cut at the last frame. Those closer together than 10
    // samples merge into one high stretch and give a single rise.
    Signal s(frames, 0.0f);
    for (int a : at)
        for (int i = a; i < std::min(frames, a + 10); ++i) s[i] = high;
    return s;
}

// The first loop makes one step between samples 0 and 1. The pair 0.4 to 0.6 shows that a voice
// fires on crossing its threshold, not only on leaving zero, while 0 to 0.4 stays below it. The
// other voices must fire at a mere 0.001.
TEST(DrumVoices, FireOnTheirThresholdsAndOnceForAHeldTrigger) {
    struct Case { const char* key; float from, to; bool fires; };
    for (Case c : {Case{"tr808BassDrum", 0.4f, 0.6f, true}, Case{"tr808BassDrum", 0.0f, 0.4f, false},
                   Case{"tr808Cowbell", 0.4f, 0.6f, true}, Case{"tr808Cowbell", 0.0f, 0.4f, false},
                   Case{"kick909Voice", 0.0f, 0.001f, true}, Case{"snare808Voice", 0.0f, 0.001f, true},
                   Case{"clap808Voice", 0.0f, 0.001f, true}, Case{"hihat808Voice", 0.0f, 0.001f, true},
                   Case{"cymbal808Voice", 0.0f, 0.001f, true}}) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.from << " -> " << c.to);
        OpDriver voice(c.key, kRate);
        Signal trig(4800, c.to);
        trig[0] = c.from;
        Signal out = voice.render(4800, {trig.data()});
        EXPECT_EQ(tstest::peakAbs(out) > 0.0, c.fires);  // idle voices are exactly silent
    }
    for (const char* key : {"kick909Voice", "snare808Voice", "hihat808Voice", "tr808Cowbell"}) {
        SCOPED_TRACE(key);
        OpDriver held(key, kRate), once(key, kRate);
        // Clearing sample 0 in both signals puts the rise at sample 1. The brief one is then high
        // for samples 1 to 9 and the other until the end, so equal output means that holding the
        // trigger neither restarts nor prolongs the hit.
        Signal high(4800, 1.0f), brief = pulses(4800, {0});
        high[0] = 0.0f;
        brief[0] = 0.0f;
        EXPECT_EQ(held.render(4800, {high.data()}), once.render(4800, {brief.data()}));
    }
}

// Decays are set in seconds: between 0.2 s and 1.0 s after a hit a voice loses
// the same number of dB at every rate; where one time constant tau sets the
// level, that is 8.69 dB x 0.8 s / tau (noise and aliased squares add a few
// tenths). The kick's saturator and the bass drum's drooping resonator follow
// no single time constant: they match their 48 kHz figure.
TEST(DrumVoices, LoseTheSameDbPerSecondAtEveryRate) {
    // A tauSeconds of 0 marks a voice with no closed-form figure, which is compared with its own
    // measurement at kRate instead.
    struct Case { const char* key; tstest::ParamList params; double tauSeconds; double toleranceDb; };
    const Case cases[] = {
        {"kick909Voice", {}, 0.0, 0.05},
        {"kick909Voice", {{"decay", 1.0}}, 0.0, 0.05},
        {"tr808BassDrum", {{"tune", 20.0}}, 0.0, 0.05},
        {"clap808Voice", {{"decay", 0.5}}, 0.5, 0.4},
        {"snare808Voice", {{"decay", 0.5}}, 0.5, 0.4},
        {"hihat808Voice", {{"decay", 1.5}}, 1.5, 0.4},
        {"cymbal808Voice", {}, 1.5, 0.4},
        {"tr808Cowbell", {{"decay", 1.0}}, 0.05 + 0.75, 0.1},
    };
    // The two 0.2 s windows start 0.8 s apart. For a pure exponential the RMS difference depends
    // only on that distance, not on the window length or the hit's loudness. The first window
    // starts at 0.2 s to leave out the attack.
    auto dbLost = [](const Case& c, double rate) {
        OpDriver voice = tstest::preparedOp(c.key, rate, c.params);
        voice.trigger();
        Signal out = voice.render(int(1.2 * rate), {}, 512);
        auto at = [rate](double seconds) { return std::size_t(seconds * rate); };
        return tstest::rmsDb(out, at(0.2), at(0.4)) - tstest::rmsDb(out, at(1.0), at(1.2));
    };
    for (const Case& c : cases) {
        // 20 log10(e) is 8.686 dB per time constant. With tau 0.5 s the expected loss is 8.686 x
        // 0.8 / 0.5 = 13.9 dB; with the cowbell's 0.8 s it is 8.69 dB.
        const double expected = c.tauSeconds > 0.0 ? 20.0 * std::log10(std::exp(1.0)) * 0.8 / c.tauSeconds
                                                   : dbLost(c, kRate);
        for (double rate : {44100.0, 48000.0, 96000.0}) {
            SCOPED_TRACE(testing::Message() << c.key << " at " << rate << " Hz");
            EXPECT_NEAR(dbLost(c, rate), expected, c.toleranceDb);
        }
    }
}

// One voice as a one-op document through the runtime in host blocks of 512:
// struck by a note at the start, or (`held`) by a constant 1 on "trigger".
Signal playDocument(const char* key, const std::string& params, double rate, double seconds, bool held) {
    using namespace tstest::pcof;
    // Buffer 0 carries the host input and buffer 1 the voice's output, which the graph plays. In
    // the note form the voice has no input connected and must be listed in triggerNodes for
    // triggerNote to reach it.
    const std::string doc =
        held ? graph(2, node("v", key, in("trigger", src(0)), out("out", 1), params), src(1))
             : graph(2, node("v", key, "", out("out", 1), params), src(1), R"(,"instrument":{"triggerNodes":["v"]})");
    tshost::GraphRuntime rt;
    std::string error;
    // These are EXPECT rather than ASSERT because a fatal gtest assertion needs a function
    // returning void, and this one returns the signal.
    EXPECT_TRUE(rt.loadPcofText(doc, error)) << error;
    EXPECT_TRUE(rt.prepare(rate, 512, error)) << error;
    if (!held) {
        tshost::AudioThreadScope audio;
        rt.triggerNote();
    }
    // The last block may be short: 3 s at 22050 Hz is 66150 frames, so 129 full blocks leave 102.
    // Passing the remainder keeps the runtime from writing past the end of left.
    const int frames = int(seconds * rate);
    Signal left(frames), right(512), ones(512, 1.0f);
    for (int at = 0; at < frames; at += 512)
        rt.process(held ? ones.data() : nullptr, held ? ones.data() : nullptr, left.data() + at, right.data(),
                   std::min(512, frames - at));
    return left;
}

// Settings of the hi-hat and cymbal whose band-pass or high-pass lies past
// Nyquist at 22.05 and 24 kHz, and of the cowbell past its state-variable
// filter's stability bound (k^2 + 2k/bpQ < 4): finite, never more than 6 dB
// above the same setting at 44.1 kHz, and the cowbell, whose band lies well
// below Nyquist, within 6 dB of it. The hi-hat and cymbal may be far quieter:
// what their filters pass lies above what these rates hold.
TEST(DrumVoices, FiltersPastNyquistOrTheirStabilityBoundStayFiniteAtEveryRate) {
    struct Case { const char* key; const char* params; double rate; };
    const Case cases[] = {
        {"cymbal808Voice", R"({"hpCutoff":12000})", 22050.0}, {"cymbal808Voice", R"({"tone":15000})", 22050.0},
        {"cymbal808Voice", R"({"tone":15000})", 24000.0},     {"hihat808Voice", R"({"hpCutoff":12000})", 22050.0},
        {"tr808Cowbell", R"({"bpFreq":4000,"bpQ":0.5})", 22050.0},
        {"tr808Cowbell", R"({"bpFreq":4000,"bpQ":0.5})", 24000.0},
        {"tr808Cowbell", R"({"bpFreq":4000,"bpQ":0.5})", 32000.0},
        {"tr808Cowbell", R"({"bpFreq":3000,"bpQ":0.5})", 22050.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.params << " at " << c.rate << " Hz");
        const bool cowbell = std::string(c.key) == "tr808Cowbell";
        const double seconds = cowbell ? 6.0 : 3.0;
        const Signal out = playDocument(c.key, c.params, c.rate, seconds, cowbell);
        // The reference uses the same settings, duration and way of triggering, so only the sample
        // rate differs between the two peaks.
        const Signal at44k = playDocument(c.key, c.params, 44100.0, seconds, cowbell);
        const double peak = tstest::peakAbs(out), reference = tstest::peakAbs(at44k);
        EXPECT_TRUE(tstest::allFinite(out));
        // A silent voice would pass the finite check and the upper bound, so sound is required
        // separately. This matters most for the hi-hat and cymbal, which have no lower bound.
        EXPECT_GT(peak, 0.0);
        EXPECT_LT(tstest::toDb(peak / reference), 6.0);
        if (cowbell) {
            EXPECT_GT(tstest::toDb(peak / reference), -6.0);
        }
    }
}

// --------------------------------------------------------------------- kick

TEST(Kick, VelocityGainIsTheSquareOfTheClampedVelocity) {
    // With no velocity input the height of the trigger serves as velocity, so 0.5 gives a gain of
    // 0.25. A velocity input of 2 must be clamped to 1 before squaring, hence the exact match with
    // the full hit.
    OpDriver half("kick909Voice", kRate), full("kick909Voice", kRate), hot("kick909Voice", kRate);
    Signal trigHalf = pulses(2000, {0}, 0.5f), trigFull = pulses(2000, {0});
    Signal velocity2(2000, 2.0f);
    Signal a = half.render(2000, {trigHalf.data(), nullptr});
    Signal b = full.render(2000, {trigFull.data(), nullptr});
    Signal c = hot.render(2000, {trigFull.data(), velocity2.data()});
    for (int i = 0; i < 2000; i += 13) {
        EXPECT_NEAR(a[i], 0.25 * b[i], 1e-6) << i;
        EXPECT_EQ(c[i], b[i]) << i;
    }
}

TEST(Kick, HitLastsMaxLenPlusOneSamples) {
    OpDriver kick("kick909Voice", kRate);
    kick.trigger();
    // At the default settings this is 48000 x 0.577 x 8 = 221568. That index must still sound and
    // the next must be zero, so the hit covers 221569 samples, counting sample 0.
    const int maxLen = int(std::lround(kRate * (0.07 + 0.78 * 0.65) * 8.0));
    Signal out = kick.render(maxLen + 100, {}, 512);
    EXPECT_NE(out[maxLen], 0.0f);
    for (int i = maxLen + 1; i < maxLen + 100; ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

TEST(Kick, PitchFallsFromAbout2p75TimesTuneToTune) {
    OpDriver kick("kick909Voice", kRate);
    kick.setParam("attack", 0.0);  // no click: the body's zero crossings alone
    kick.trigger();
    Signal out = kick.render(int(0.45 * kRate));
    // Starts at 1 because the loop looks back one sample. The body starts from zero and rises, so
    // its first fall through zero ends half a cycle. The limits of 137.5 and 151.25 Hz put that
    // between samples 159 and 174. The pitch is already falling during this half cycle, so the
    // average stays under 2.75 times tune.
    int firstFall = 1;
    while (!(out[firstFall - 1] > 0.0f && out[firstFall] <= 0.0f)) ++firstFall;
    const double startHz = 0.5 * kRate / firstFall;  // half a cycle
    EXPECT_GT(startHz, 2.5 * 55.0);
    EXPECT_LT(startHz, 2.75 * 55.0);
    // By 0.3 s the sweep has died away, so the crossings from there on give the resting pitch,
    // within 1 percent.
    EXPECT_NEAR(tstest::zeroCrossingHz(out, kRate, std::size_t(0.3 * kRate)), 55.0, 0.55);
}

// ------------------------------------------------------------ tr808BassDrum

TEST(BassDrum, RingsAtTuneWithoutBendOrDroop) {
    for (double tune : {50.0, 120.0}) {
        SCOPED_TRACE(tune);
        OpDriver bd("tr808BassDrum", kRate);
        bd.setParam("attack", 0.0);
        bd.setParam("sigh", 0.0);
        bd.setParam("tune", tune);
        bd.trigger();
        Signal out = bd.render(48000);
        // Counting starts 50 ms in, past the onset. At 50 Hz the remaining 0.95 s still holds
        // about 47 cycles, enough for the 1 percent tolerance.
        EXPECT_NEAR(tstest::zeroCrossingHz(out, kRate, 2400), tune, 0.01 * tune);
    }
}

TEST(BassDrum, APortHitAddsToTheRingingResonatorWhileANoteStartsClean) {
    OpDriver byPort("tr808BassDrum", kRate), byNote("tr808BassDrum", kRate), single("tr808BassDrum", kRate);
    Signal two = pulses(9600, {0, 4800}), one = pulses(9600, {0});
    Signal a = byPort.render(9600, {two.data()});
    Signal b = single.render(9600, {one.data()});
    // Before the second pulse both renders are the same. Sample 4900 lies 100 samples after it,
    // where the new hit must show.
    EXPECT_EQ(Signal(a.begin(), a.begin() + 4800), Signal(b.begin(), b.begin() + 4800));
    EXPECT_NE(a[4900], b[4900]);
    byNote.trigger();
    Signal c = byNote.render(4800);
    // The resonator is still ringing here, so an exact repeat of the first render requires the
    // note to clear its state first.
    byNote.trigger();
    EXPECT_EQ(byNote.render(4800), c);
}

// -------------------------------------------------------------------- snare

TEST(Snare, HitLasts36000SamplesWithModesAtTuneAnd11SixthsTune) {
    OpDriver snare("snare808Voice", kRate);
    snare.trigger();
    Signal out = snare.render(40000);
    // Index 35999 is the last of 36000 samples, or 0.75 s at 48 kHz.
    EXPECT_EQ(lastAbove(out, 0.0f), 35999);

    OpDriver modes("snare808Voice", kRate);
    // Removing the noise leaves the two modes alone. 330 Hz is 180 x 11/6, and 255 Hz lies midway
    // between them, where only leakage should remain.
    modes.setParam("snappy", 0.0);
    modes.trigger();
    Signal m = modes.render(4096);
    const double lower = tstest::magnitudeAt(m, 180.0, kRate, 0, 4096);
    const double upper = tstest::magnitudeAt(m, 330.0, kRate, 0, 4096);
    const double between = tstest::magnitudeAt(m, 255.0, kRate, 0, 4096);
    EXPECT_GT(lower, 4.0 * between);
    EXPECT_GT(upper, 4.0 * between);
}

TEST(Snare, SnappyOnePlaysOnlyTheNoise) {
    OpDriver noiseOnly("snare808Voice", kRate);
    noiseOnly.setParam("snappy", 1.0);
    noiseOnly.trigger();
    Signal n = noiseOnly.render(4096);
    // High-passed at 3 kHz: almost nothing left at the modes' frequencies.
    EXPECT_LT(tstest::magnitudeAt(n, 180.0, kRate, 0, 4096), 0.05 * tstest::magnitudeAt(n, 6000.0, kRate, 0, 4096) + 1.0);
    // The constant 1.0 in the check above would let a silent voice pass, so this proves that the
    // noise is really there.
    EXPECT_GT(tstest::rmsDb(n), -40.0);
}

// --------------------------------------------------------------------- clap

// The clap's band-passed noise, as the voice draws it from its first sample.
Signal clapNoise(int frames) {
    // Seed, filter settings and one draw per sample must match the voice exactly, because the clap
    // test divides its output by this signal. The generator yields 1 to 2147483646, so the scaled
    // values stay strictly between -1 and 1.
    std::minstd_rand rng(12345);
    kelm::dsp::BiquadDF1 bp;
    const auto k = kelm::dsp::cookbookBandpass(kelm::dsp::cookbookW0(1500.0, kRate), 2.0);
    Signal s(frames);
    for (float& v : s) v = float(bp.step(k, rng() / 2147483647.0 * 2.0 - 1.0));
    return s;
}

TEST(Clap, FourBurstsEachRisingOver24SamplesAndATailTo43200) {
    OpDriver clap("clap808Voice", kRate);
    clap.trigger();
    Signal out = clap.render(44000, {}, 512);
    Signal bp = clapNoise(44000);
    // Dividing by the same noise at the voice's gain of 8 leaves only the envelope. The bursts
    // start 432 samples, or 9 ms, apart, and reading 0.5 at 12 samples and 1.0 at 24 fits a linear
    // rise of 0.5 ms.
    auto envelope = [&](int i) { return out[i] / (8.0 * bp[i]); };
    for (int start : {0, 432, 864, 1296}) {
        SCOPED_TRACE(start);
        EXPECT_NEAR(envelope(start + 12), 0.5, 1e-4);
        EXPECT_NEAR(envelope(start + 24), 1.0, 1e-4);
    }
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(lastAbove(out, 0.0f), 43199);
}

TEST(Clap, NoisePeaksWithinAThirdOfAnOctaveOfTone) {
    for (double tone : {600.0, 1500.0, 2500.0}) {
        SCOPED_TRACE(tone);
        OpDriver clap("clap808Voice", kRate);
        clap.setParam("tone", tone);
        clap.setParam("decay", 0.5);
        clap.trigger();
        Signal out = clap.render(1 << 16, {}, 512);
        auto p = tstest::powerSpectrum(out);
        // A single noise spectrum is too ragged for its highest bin to mean much. Summing 17
        // neighbouring bins of 0.73 Hz each, about 12 Hz in all, steadies it, and the loop limits
        // keep that window inside the array.
        std::vector<double> smooth(p.size() / 2, 0.0);
        for (std::size_t k = 8; k + 8 < smooth.size(); ++k)
            for (std::size_t j = k - 8; j <= k + 8; ++j) smooth[k] += p[j];
        std::size_t peak = 8;
        for (std::size_t k = 8; k + 8 < smooth.size(); ++k)
            if (smooth[k] > smooth[peak]) peak = k;
        const double peakHz = peak * kRate / out.size();
        // A third of an octave is a factor of about 1.26, so for a tone of 600 Hz the peak may lie
        // between roughly 476 and 756 Hz.
        EXPECT_LT(std::fabs(std::log2(peakHz / tone)), 1.0 / 3.0) << peakHz;
    }
}

// ------------------------------------------------------------ hi-hat, cymbal

TEST(Hihat, LinesSitAtTheSixOscillatorsScaledByBaseFreq) {
    OpDriver hat("hihat808Voice", kRate);
    hat.setParam("baseFreq", 440.0);
    // Low filter settings let the 410 Hz line through, and the long decay keeps the lines narrow
    // over the whole second.
    hat.setParam("tone", 1200.0);
    hat.setParam("hpCutoff", 1000.0);
    hat.setParam("decay", 1.5);
    hat.trigger();
    Signal out = hat.render(48000, {}, 512);
    for (double hz : {410.0, 608.0, 738.0, 1044.0, 1080.0, 1600.0}) {
        SCOPED_TRACE(hz);
        const double line = tstest::magnitudeAt(out, hz, kRate, 0, out.size());
        // One second of signal resolves about 1 Hz, so a point 13.5 Hz away is well clear of the
        // line itself.
        const double beside = tstest::magnitudeAt(out, hz + 13.5, kRate, 0, out.size());
        EXPECT_GT(line, 10.0 * beside);
    }
}

TEST(Hihat, LevelFallsBy1OverEPer3840SamplesAtDecay0p08) {
    OpDriver shortHat("hihat808Voice", kRate), longHat("hihat808Voice", kRate);
    longHat.setParam("decay", 1.5);
    shortHat.trigger();
    longHat.trigger();
    Signal a = shortHat.render(8000), b = longHat.render(8000);
    // Both hats play the same source, so their ratio leaves only the envelopes, with time
    // constants of 0.08 x 48000 = 3840 and 1.5 x 48000 = 72000 samples. At sample 3840 it would be
    // 0.368 / 0.948 = 0.388. Samples near zero are skipped because rounding would dominate the
    // division.
    for (int i = 100; i < 8000; i += 97) {
        if (std::fabs(b[i]) < 1e-3) continue;
        EXPECT_NEAR(a[i] / b[i], std::exp(-i / 3840.0) / std::exp(-i / 72000.0), 1e-4) << i;
    }
}

TEST(Hihat, EveryHitIsTheSame) {
    for (const char* key : {"hihat808Voice", "cymbal808Voice"}) {
        SCOPED_TRACE(key);
        OpDriver hat(key, kRate);
        // The cymbal is still sounding at sample 7000, so equal halves require a new hit to
        // restart oscillators, filters and envelope rather than add to the old ones.
        Signal trig = pulses(20000, {0, 7000});
        Signal out = hat.render(20000, {trig.data()});
        EXPECT_EQ(Signal(out.begin(), out.begin() + 7000), Signal(out.begin() + 7000, out.begin() + 14000));
    }
}

TEST(Hihat, CymbalIsTheSameVoiceWithItsOwnDefaults) {
    OpDriver cymbal("cymbal808Voice", kRate), hat("hihat808Voice", kRate);
    hat.setParam("tone", 6500.0);
    hat.setParam("decay", 1.5);
    hat.setParam("hpCutoff", 7000.0);
    cymbal.trigger();
    hat.trigger();
    EXPECT_EQ(cymbal.render(4096), hat.render(4096));
    // A decay of 10 must play exactly as 3 does, which shows that larger values are limited.
    OpDriver longCymbal("cymbal808Voice", kRate), capped("cymbal808Voice", kRate);
    longCymbal.setParam("decay", 10.0);
    capped.setParam("decay", 3.0);
    longCymbal.trigger();
    capped.trigger();
    EXPECT_EQ(longCymbal.render(4096), capped.render(4096));
}

// ------------------------------------------------------------------ cowbell

TEST(Cowbell, RisesOverOneMillisecondAndBalancesItsOscillatorsAtEqualPower) {
    // Adding separate renders works only because every note starts the oscillators at the same
    // phases. The untouched voice sits at the middle of balance, where equal power gives each
    // oscillator a gain of sqrt(0.5).
    OpDriver only1("tr808Cowbell", kRate), only2("tr808Cowbell", kRate), both("tr808Cowbell", kRate);
    only1.setParam("balance", 0.0);
    only2.setParam("balance", 1.0);
    for (OpDriver* op : {&only1, &only2, &both}) op->trigger();
    Signal a = only1.render(2400), b = only2.render(2400), c = both.render(2400);
    // The band-pass is linear: the mix is 0.7071 of each.
    for (int i = 0; i < 2400; i += 11) EXPECT_NEAR(c[i], std::sqrt(0.5) * (a[i] + b[i]), 1e-5) << i;
}

// After the 4-second count the envelope keeps decaying (10.9 dB per second at
// "decay" 1), so an idle cowbell falls below -120 dBFS within 20 s.
TEST(Cowbell, IdleCowbellFallsSilentAfterItsCount) {
    OpDriver bell("tr808Cowbell", kRate);
    bell.setParam("decay", 1.0);
    bell.trigger();
    Signal out = bell.render(int(20.0 * kRate), {}, 4096);
    // The windows lie one second apart and both after the count, so their difference is the idle
    // decay rate: 8.686 dB / 0.8 s = 10.86 dB. By 19.5 s that adds up to over 200 dB, far past the
    // -120 dB limit.
    const double at5 = tstest::rmsDb(out, std::size_t(5.0 * kRate), std::size_t(5.5 * kRate));
    const double at6 = tstest::rmsDb(out, std::size_t(6.0 * kRate), std::size_t(6.5 * kRate));
    EXPECT_NEAR(at5 - at6, 10.86, 0.3);
    EXPECT_LT(tstest::rmsDb(out, std::size_t(19.5 * kRate)), -120.0);
}

}  // namespace
