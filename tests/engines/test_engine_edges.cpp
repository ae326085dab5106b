// The engines' edge cases, one table per family, and the faults mended in
// them: unbounded ladders and state-variable filters, non-finite settings,
// cutoff glides that start past half the rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "engine_harness.h"
#include "engines/ts_backends.h"
#include "engines/ts_synth_shared.h"
#include "engines/wavetable_bank.h"

namespace {

using namespace tstest;

constexpr double kRate = 48000.0;

double levelAt(const Signal& x, double hz, double rate, std::size_t from) {
    return toDb(windowedMagnitude(hann(x, from, x.size()), hz, rate) + 1e-20);
}

// ------------------------------------------------------------ subtractive
TEST(SubtractiveEdges, AcidAccentNeedsAVelocityAboveOne) {
    Engine plain(TS_ENG_ACID, kRate), accented(TS_ENG_ACID, kRate);
    plain.set(TS_P_ACCENT, 0.0);
    accented.set(TS_P_ACCENT, 1.0);
    plain.noteOn(110.0, 1.0);
    accented.noteOn(110.0, 1.0);
    EXPECT_EQ(plain.render(0.2), accented.render(0.2));

    // Velocity 2, ACCENT 1, filter wide open and the envelope out of the cutoff:
    // the output gain factor is 1 + 0.6 = 1.6 against velocity 1.
    auto quiet = [](double velocity) {
        Engine e(TS_ENG_ACID, kRate);
        e.set(TS_P_ACCENT, 1.0);
        e.set(TS_P_CUTOFF, 1.0);
        e.set(TS_P_ENVMOD, 0.0);
        e.set(TS_P_DRIVE, 0.0);
        e.set(TS_P_RES, 0.0);
        e.set(TS_P_LEVEL, 0.01);
        e->cutoffSm = e->p[TS_P_CUTOFF];
        e.noteOn(110.0, velocity);
        return e;
    };
    Engine one = quiet(1.0), two = quiet(2.0);
    const Signal a = one.render(0.2), b = two.render(0.2);
    EXPECT_NEAR(rmsDb(b) - rmsDb(a), toDb(1.6), 0.3);  // the cutoff moves a little with the accent
}

TEST(SubtractiveEdges, PwmOctaveSwitchPulseWidthAndLowNoteGain) {
    const double notes[][2] = {{0.2, 0.5}, {0.5, 1.0}, {0.9, 2.0}};
    for (const auto& c : notes) {
        Engine e(TS_ENG_PWM, kRate);
        e.set(TS_P_BODY, c[0]);
        e.set(TS_P_SUB, 0.0);
        e.set(TS_P_SUSTAIN, 1.0);
        e.set(TS_P_GATE, 1.0);
        e.noteOn(220.0);
        const Signal x = e.render(0.6);
        const Peak p = peakNear(x, kRate, 220.0 * c[1], 9600, x.size());
        EXPECT_NEAR(cents(p.hz, 220.0 * c[1]), 0.0, 3.0) << c[0];
    }
    Engine narrow(TS_ENG_PWM, kRate), wide(TS_ENG_PWM, kRate);
    ts_synth_set_param(narrow.get(), TS_P_DETUNE, -3.0);
    ts_synth_set_param(wide.get(), TS_P_DETUNE, 4.0);
    for (Engine* e : {&narrow, &wide}) {
        e->set(TS_P_WAVE, 1.0);
        e->set(TS_P_SUB, 0.0);
        e->set(TS_P_CUTOFF, 1.0);
        e->noteOn(200.0);
    }
    // Pulse widths held at 0.05 and 0.95: the same spectrum, mirrored.
    const Signal n = narrow.render(0.3), w = wide.render(0.3);
    EXPECT_NEAR(levelAt(n, 200.0, kRate, 4800), levelAt(w, 200.0, kRate, 4800), 1.0);
    EXPECT_NEAR(levelAt(n, 200.0, kRate, 4800) - levelAt(n, 400.0, kRate, 4800), toDb(std::sin(M_PI * 0.05) / (std::sin(M_PI * 0.1) / 2.0)), 1.0);

    // At 50 Hz the main oscillator is at half level: 6 dB under a 100 Hz note's.
    auto fundamental = [](double hz) {
        Engine e(TS_ENG_PWM, kRate);
        e.set(TS_P_SUB, 0.0);
        e.set(TS_P_CUTOFF, 1.0);
        e.set(TS_P_ENVAMT, 0.0);
        e.set(TS_P_SUSTAIN, 1.0);
        e.set(TS_P_DRIVE, 0.0);
        e.set(TS_P_RES, 0.0);
        e.set(TS_P_GATE, 1.0);
        e.noteOn(hz);
        const Signal x = e.render(1.0);
        return levelAt(x, hz, kRate, 24000);
    };
    EXPECT_NEAR(fundamental(50.0) - fundamental(100.0), -6.02, 0.5);
}

TEST(SubtractiveEdges, BassSubIsASquareAnOctaveDown) {
    Engine e(TS_ENG_BASS, kRate);
    e.set(TS_P_SUB, 0.5);
    e.set(TS_P_WAVE, 0.0);
    e.set(TS_P_SUSTAIN, 1.0);
    e.set(TS_P_GATE, 1.0);
    e.noteOn(100.0);
    const Signal x = e.render(1.0);
    EXPECT_GT(levelAt(x, 50.0, kRate, 24000), levelAt(x, 100.0, kRate, 24000) - 12.0);
    EXPECT_GT(levelAt(x, 150.0, kRate, 24000), levelAt(x, 125.0, kRate, 24000) + 40.0);  // odd harmonics of 50 Hz
}

// -------------------------------------------------------- FM and additive
TEST(FmEdges, DepthTableCountsStepsToTheNearestCarrier) {
    struct Case {
        int algorithm, op, depth;
    };
    const Case cases[] = {{0, 0, 0}, {0, 1, 1}, {0, 3, 1}, {0, 4, 2}, {0, 5, 3}, {15, 3, 2}, {17, 5, 3},
                          {27, 1, 1}, {31, 5, 0}, {18, 5, 1}, {5, 5, 1}};
    for (const Case& c : cases) EXPECT_EQ(ts_engine::fm6Depth(c.algorithm, c.op), c.depth) << c.algorithm << "/" << c.op;
}

TEST(FmEdges, SixOperatorAlgorithmsIndexAndFeedback) {
    // Algorithm 31 with INDEX 0: six carriers at the note, summed over sqrt(6).
    auto voice = [](double wave, double res, double index) {
        Engine e(TS_ENG_FM6, kRate);
        e.set(TS_P_WAVE, wave);
        e.set(TS_P_RES, res);
        e.set(TS_P_INDEX, index);
        e.set(TS_P_DETUNE, 0.0);
        e.set(TS_P_SUSTAIN, 1.0);
        e.set(TS_P_ATTACK, 0.0);
        e.set(TS_P_GATE, 1.0);
        e.noteOn(440.0);
        return e.render(0.5);
    };
    const Signal all = voice(1.0, 0.0, 0.0);
    // Six in-phase-free sines of equal frequency: only the fundamental, no harmonics.
    EXPECT_LT(levelAt(all, 880.0, kRate, 4800) - levelAt(all, 440.0, kRate, 4800), -80.0);
    const Signal modulated = voice(0.0, 0.0, 0.5);  // modulators at twice the note: odd sidebands
    EXPECT_GT(levelAt(modulated, 1320.0, kRate, 4800) - levelAt(modulated, 440.0, kRate, 4800), -40.0);
    const Signal feedback = voice(1.0, 1.0, 0.0);  // operator 6 on itself at level 7
    EXPECT_TRUE(allFinite(feedback));
    EXPECT_GT(levelAt(feedback, 880.0, kRate, 4800) - levelAt(feedback, 440.0, kRate, 4800), -60.0);
}

TEST(FmEdges, AdditiveAndPhaseDistortionExtremes) {
    auto render = [](int id, std::initializer_list<std::pair<int, double>> params, double hz) {
        Engine e(id, kRate);
        e.set(TS_P_SUSTAIN, 1.0);
        e.set(TS_P_GATE, 1.0);
        e.set(TS_P_DETUNE, 0.0);
        for (auto [slot, v] : params) e.set(slot, v);
        e.noteOn(hz);
        return e.render(0.5);
    };
    const double h2 = 880.0;
    // Engine 20: RES 0 and SUB 0, or WAVE 0, or a note near Nyquist: one partial.
    for (const Signal& x : {render(20, {{TS_P_RES, 0.0}, {TS_P_SUB, 0.0}}, 440.0),
                            render(20, {{TS_P_WAVE, 0.0}, {TS_P_RES, 0.9}}, 440.0)})
        EXPECT_LT(levelAt(x, h2, kRate, 4800) - levelAt(x, 440.0, kRate, 4800), -80.0);
    const Signal high = render(20, {{TS_P_RES, 0.9}}, 12000.0);
    EXPECT_TRUE(allFinite(high));
    // Engine 17 with ENVAMT 0: two undistorted cosines.
    const Signal pd = render(17, {{TS_P_ENVAMT, 0.0}}, 440.0);
    EXPECT_LT(levelAt(pd, h2, kRate, 4800) - levelAt(pd, 440.0, kRate, 4800), -80.0);
    // Engine 23 with WAVE 0 folds nothing: silence.
    EXPECT_EQ(peakAbs(render(23, {{TS_P_WAVE, 0.0}}, 440.0)), 0.0);
}

TEST(FmEdges, FoldGateAtTwentyHertzStaysClosed) {
    Engine e(TS_ENG_FOLD, kRate);
    ts_synth_set_param(e.get(), TS_P_CUTOFF, 0.0);  // 40 Hz stored; the gate reads max(20, CUTOFF)
    e->p[TS_P_CUTOFF] = 20.0;
    e.noteOn(440.0);
    e.render(0.1);
    EXPECT_EQ(e->stageMem[0], 0.0);
}

// ------------------------------------------------------------- wavetable
TEST(WavetableEdges, ReadsFramesAndLevels) {
    using ts_engine::wt_scan_read;
    for (int mip = 0; mip < ts_engine::kWtMips; ++mip)
        for (double phase : {0.0, 0.125, 0.25, 0.6})
            EXPECT_NEAR(wt_scan_read(mip, 0.0, phase), std::sin(2.0 * M_PI * phase), 1e-4) << mip;
    // Across the frame's end: samples 2046, 2047, 0, 1.
    EXPECT_NEAR(wt_scan_read(0, 0.0, 0.9999), std::sin(2.0 * M_PI * 0.9999), 1e-4);
    // Position 31 reads frames 30, 31, 31, 31: the last frame itself.
    const auto& bank = ts_engine::wavetableBank();
    EXPECT_NEAR(wt_scan_read(0, 31.0, 0.25), bank.samples[0][31][512], 1e-6);
    EXPECT_NEAR(wt_scan_read(0, 99.0, 0.25), bank.samples[0][31][512], 1e-6);
    EXPECT_NEAR(wt_scan_read(0, -5.0, 0.25), bank.samples[0][0][512], 1e-6);
    // Frame 7 of level 0: the soft triangle, fundamental 8/pi^2 against odd 8/(pi^2 k^3).
    const float* tri = bank.samples[0][7];
    double c1 = 0.0, c3 = 0.0;
    for (int j = 0; j < ts_engine::kWtFrameLen; ++j) {
        c1 += tri[j] * std::sin(2.0 * M_PI * j / 2048.0);
        c3 += tri[j] * std::sin(2.0 * M_PI * 3.0 * j / 2048.0);
    }
    EXPECT_NEAR(c3 / c1, 1.0 / 27.0, 1e-3);

    struct Mip {
        double rate, hz;
        int level;
    };
    const Mip mips[] = {{48000, 1000, 2}, {48000, 100, 0}, {48000, 374, 0}, {48000, 375, 1},
                        {48000, 20000, 6}, {44100, 0.0, 0}, {96000, 5000, 3}, {96000, 6000, 4}};
    for (const Mip& m : mips) EXPECT_EQ(ts_engine::wt_mip_for(m.rate, m.hz), m.level) << m.hz;
}

TEST(WavetableEdges, MorphBalancesWavetableAgainstTheSampleLayer) {
    auto level = [](double sub) {
        Engine e(TS_ENG_MORPH, kRate);
        e.set(TS_P_SUB, sub);
        e.set(TS_P_SUSTAIN, 1.0);
        e.set(TS_P_GATE, 1.0);
        e.set(TS_P_DRIVE, -0.2375);  // input gain 0.05: the ladder's tanh stays linear
        e.noteOn(220.0);
        return rmsDb(e.render(1.0), 24000);
    };
    EXPECT_NEAR(level(0.5) - level(1.0), toDb(std::sin(M_PI / 4.0)), 0.05);
    EXPECT_LT(level(0.0), -200.0);  // no zone: silent

    // A zone written after the note start plays at SUB 0 until its end.
    std::vector<float> zone(4800);
    for (std::size_t i = 0; i < zone.size(); ++i) zone[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 300.0 * i / kRate));
    Engine e(TS_ENG_MORPH, kRate);
    e.set(TS_P_SUB, 0.0);
    e.set(TS_P_SUSTAIN, 1.0);
    e.noteOn(220.0);
    e->zoneBuf = zone.data();
    e->zoneLen = static_cast<int64_t>(zone.size());
    e->zoneChannels = 1;
    e->zoneRate = 1.0;
    const Signal x = e.render(0.2);
    EXPECT_GT(rmsDb(x, 1000, 4000), -40.0);
    EXPECT_LT(rmsDb(x, 7000, 9600), -100.0);  // past the zone's end, only the ladder's ring-out
}

// ------------------------------------------------------- physical models
TEST(PhysicalEdges, StringLoopLengthsAndLosses) {
    const double loops[][2] = {{5.0, 8190}, {30000.0, 2}, {480.0, 100}, {48000.0 / 2.4, 2}};
    for (const auto& c : loops) {
        Engine e(TS_ENG_PLUCK, kRate);
        e.noteOn(c[0]);
        EXPECT_EQ(e->stringLen, c[1]) << c[0];
        EXPECT_TRUE(allFinite(e.render(0.1)));
    }
    // Loss per pass of the loop's fundamental: 0.999 - 0.06 DAMP while held, 0.85 once released.
    for (double damp : {0.0, 1.0}) {
        for (bool released : {false, true}) {
            Engine e(TS_ENG_PLUCK, kRate);
            e.set(TS_P_DAMP, damp);
            e.set(TS_P_BODY, 1.0);
            e.noteOn(midiHz(48));
            e.render(0.1);
            if (released) e.noteOff();
            const int n = e->stringLen;
            const double period = n - 0.5;  // the averaging takes half a sample
            const Signal x = e.renderSamples(20 * n);
            auto fundamental = [&](int pass) {
                Signal window(x.begin() + pass * n, x.begin() + pass * n + 4 * n - 2);
                return windowedMagnitude(std::vector<double>(window.begin(), window.end()), kRate / period, kRate);
            };
            const double perPass = std::pow(fundamental(12) / fundamental(2), 1.0 / (10.0 * n / period));
            EXPECT_NEAR(perPass, released ? 0.85 : 0.999 - 0.06 * damp, 0.003) << damp << released;
        }
    }
}

TEST(PhysicalEdges, BarStrikeLengthAndPosition) {
    for (const auto& c : {std::pair{1.0, 128}, std::pair{0.0001, 32}, std::pair{0.5, 80}}) {
        Engine e(TS_ENG_BAR, kRate);
        e.noteOn(220.0, c.first);
        EXPECT_EQ(e->rampLeft, c.second);
        e.renderSamples(c.second);
        EXPECT_EQ(e->rampLeft, 0);
    }
    // Struck in the middle (ACCENT 1), harmonic modes (WAVE 0): even modes stay silent.
    Engine e(TS_ENG_BAR, kRate);
    e.set(TS_P_ACCENT, 1.0);
    e.set(TS_P_WAVE, 0.0);
    e.set(TS_P_LEVEL, 0.01);
    e.noteOn(midiHz(84), 0.05);
    const Signal x = e.render(0.5);
    const double f = midiHz(84);
    EXPECT_LT(levelAt(x, 2.0 * f, kRate, 4800) - levelAt(x, f, kRate, 4800), -40.0);
}

TEST(PhysicalEdges, VoiceFormantsAndBreath) {
    // WAVE 0, SUB 0.5, no LFO: the first vowel's formants 700 / 1220 / 2600 Hz
    // shape a breath-only source (RES 1 mixes 0.35 noise and 0.3 saw).
    auto spectrumAt = [](double sub, std::initializer_list<double> hz) {  // harmonics of 100 Hz
        Engine e(TS_ENG_VOICE, kRate);
        e.set(TS_P_WAVE, 0.0);
        e.set(TS_P_SUB, sub);
        e.set(TS_P_ENVMOD, 0.0);
        e.set(TS_P_RES, 1.0);
        e.set(TS_P_SUSTAIN, 1.0);
        e.set(TS_P_GATE, 1.0);
        e.set(TS_P_LEVEL, 0.1);
        e.noteOn(100.0);
        const Signal x = e.render(1.0);
        std::vector<double> db;
        for (double f : hz) db.push_back(levelAt(x, f, kRate, 4800));
        return db;
    };
    const auto plain = spectrumAt(0.5, {700.0, 400.0, 1000.0});
    EXPECT_GT(plain[0] - plain[1], 3.0);  // the first formant lifts the seventh harmonic over the fourth
    const auto shifted = spectrumAt(1.0, {700.0, 400.0, 1000.0});
    EXPECT_GT((shifted[2] - shifted[0]) - (plain[2] - plain[0]), 6.0);  // SUB 1 moves it up to 990 Hz
}

// ---------------------------------------------------------------- Korg-35
TEST(Korg35Edges, CutoffMapResonanceLimitsAndSettings) {
    EXPECT_NEAR(kelm::ops::korg35CutoffHz(0.0), 20.2, 0.05);
    EXPECT_NEAR(kelm::ops::korg35CutoffHz(0.5), 572.8, 0.1);
    EXPECT_NEAR(kelm::ops::korg35CutoffHz(1.0), 16300.0, 50.0);

    ts_k35 k;
    ts_k35_init(&k, kRate);
    EXPECT_EQ(k.hp.resonance(), 2.0);
    EXPECT_NEAR(k.hp.damping(), 1.3154838709677419, 1e-12);
    ts_k35_set(&k, 0.1, 0.4, 0.5);
    EXPECT_EQ(k.lp.resonance(), 0.7);
    ts_k35_tick(&k, 0.1f);
    EXPECT_EQ(k.lp.resonanceAmount(), 0.0);
    EXPECT_TRUE(k.lp.coefficientsValid());
    ts_k35_set(&k, 0.1, 0.4, 0.5);  // the same three values: nothing changes
    EXPECT_TRUE(k.lp.coefficientsValid());
    EXPECT_TRUE(k.hp.coefficientsValid());
    ts_k35_set(&k, 0.1, 0.4, 12.0);
    EXPECT_EQ(k.lp.resonance(), 10.0);
    ts_k35_tick(&k, 0.1f);
    EXPECT_NEAR(k.lp.resonanceAmount(), 1.85, 1e-12);

    // A NaN is remembered but not applied; the previous finite value applies again.
    ts_k35_set(&k, 0.1, std::nan(""), 10.0);
    EXPECT_EQ(k.lp.cutoff(), 0.4);
    EXPECT_TRUE(std::isnan(k.lastLpCutoff));
    ts_k35_set(&k, 0.1, 0.4, 10.0);
    EXPECT_FALSE(k.lp.coefficientsValid());
    EXPECT_EQ(k.lp.cutoff(), 0.4);

    float out[4] = {1, 1, 1, 1};
    k.hp.process(nullptr, out, 4);
    k.lp.process(nullptr, out + 2, 2);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    const float in[2] = {0.5f, 0.5f};
    k.lp.process(in, nullptr, 2);  // nothing to write: no effect, no crash
}

TEST(Korg35Edges, EngineIsATwelveDecibelLowPassWhoseResonanceStaysBounded) {
    Engine e(TS_ENG_K35, kRate);
    e.set(TS_P_RES, 1.0);
    e.set(TS_P_SUSTAIN, 1.0);
    e.set(TS_P_GATE, 1.0);
    e.noteOn(55.0);
    const Signal x = e.render(5.0);
    EXPECT_TRUE(allFinite(x));
    EXPECT_LT(peakAbs(x), 4.0);
}

// ------------------------------------------------------- block renderers
// The premise of the Korg-35 low-pass follower skipping its tanh from 20 on:
// there tanh is 1 exactly.
TEST(BlockRendererEdges, TanhIsOneFromTwentyOn) {
    for (double x = 20.0; x < 40.0; x += 0.001) ASSERT_EQ(std::tanh(x), 1.0) << x;
}

// A note held into its sustain, a cutoff and resonance move while it holds,
// and its release, rendered in spans of 64 and of 7 samples. The block
// renderers split a span into held and moving runs and step their slow sines
// from each span's start: however the spans fall, the sound is the same, and
// the filter follows a move that comes while the envelope holds.
class BlockSplit : public ::testing::TestWithParam<int> {};

TEST_P(BlockSplit, SpansOfAnyLengthRenderTheSameNote) {
    const int id = GetParam();
    // The filter's cutoff as the engine keeps it: the low-pass stage's (0..1)
    // for engine 13, the smoothed cutoff in Hz for the ladder engines.
    auto cutoff = [id](Engine& e) { return id == TS_ENG_K35 ? e->k35.lp.cutoff() : e->cutoffSm; };
    auto perform = [&](int span, double* before, double* after) {
        Engine e(id, kRate);
        if (id == TS_ENG_GRAINX) e.set(TS_P_SUB, 0.5);
        e.set(TS_P_SUSTAIN, 0.7);
        e.set(TS_P_GATE, 1.0);
        e.noteOn(220.0, 0.9);
        Signal out(static_cast<std::size_t>(1.5 * kRate));
        auto render = [&](double from, double to) {
            const int end = static_cast<int>(to * kRate);
            for (int at = static_cast<int>(from * kRate); at < end; at += span)
                ts_synth_render(e.get(), out.data() + at, std::min(span, end - at));
        };
        render(0.0, 0.8);
        *before = cutoff(e);
        e.set(TS_P_CUTOFF, 0.3);
        e.set(TS_P_RES, 0.8);
        render(0.8, 1.2);
        *after = cutoff(e);
        e.noteOff();
        render(1.2, 1.5);
        return out;
    };
    double before = 0.0, after = 0.0, unused = 0.0;
    const Signal a = perform(64, &before, &after), b = perform(7, &unused, &unused);
    ASSERT_TRUE(allFinite(a));
    EXPECT_GT(peakAbs(a), 0.05);
    double error = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) error = std::max(error, std::fabs(double(a[i]) - double(b[i])));
    EXPECT_LT(toDb(error / peakAbs(a)), -120.0);
    if (id == TS_ENG_K35)
        EXPECT_LT(after, before - 0.2);
    else
        EXPECT_LT(after, 0.5 * before);
}

INSTANTIATE_TEST_SUITE_P(Engines, BlockSplit, ::testing::Values(13, 18, 22, 26, 27),
                         [](const ::testing::TestParamInfo<int>& p) { return "Engine" + std::to_string(p.param); });

// ------------------------------------------------------ grains and hooks
TEST(GrainEdges, StubHooksGiveTheirFixedAnswers) {
    int64_t frames = 7;
    int channels = 7, rate = 7;
    EXPECT_EQ(ts_sfz_nzones(), 0);
    EXPECT_EQ(ts_sfz_zone(0, 60, 1.0f), -1);
    EXPECT_EQ(ts_sfz_zone_buf(0, 0, &frames, &channels, &rate), nullptr);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(channels, 0);
    EXPECT_EQ(rate, 0);
    EXPECT_EQ(ts_sfz_zone_buf(0, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(ts_sfz_zone_keycenter(0, 0), 60);
    EXPECT_EQ(ts_sfz_zone_gain(0, 0), 1.0f);
    EXPECT_STREQ(ts_sfz_name(0), "");
    EXPECT_EQ(ts_sfz_load("x"), -1);
    EXPECT_EQ(ts_gx_claim(0), 16);
    float l = 5.0f, r = 5.0f;
    ts_gx_render2(16, &l, &r);
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 0.0f);
    EXPECT_EQ(ts_gx_render1(16), 0.0f);
    EXPECT_EQ(ts_jch_owner_of(0), -2);
    EXPECT_EQ(ts_jch_acquire(0), -1);
}

TEST(GrainEdges, ZoneKeysCountSemitonesFromMiddleC) {
    const std::pair<double, int> keys[] = {{261.6256, 60}, {523.2512, 72}, {440.0, 69}, {8.0, 0},
                                           {1.0, 0},       {20000.0, 127}, {12543.85, 127}};
    for (const auto& [hz, key] : keys) EXPECT_EQ(ts_engine::sampleZoneKey(hz), key) << hz;
}

TEST(GrainEdges, PoolVoiceArmsPlaysItsSubAndGivesTheSlotBack) {
    Engine e(TS_ENG_GRAINX, kRate);
    float l = 3.0f, r = 3.0f;
    Engine drum(TS_ENG_DRUM_FIRST, kRate);
    EXPECT_EQ(ts_synth_render2(drum.get(), &l, &r), 0);
    EXPECT_EQ(l, 3.0f);

    e.noteOn(440.0);
    ts_synth_gx_arm(e.get());
    EXPECT_EQ(e->poolClaim, 17);
    EXPECT_EQ(e->pendingFreq, 0.0);
    EXPECT_EQ(ts_synth_render2(e.get(), &l, &r), 1);
    const Signal presetSilence = e.render(0.2);
    EXPECT_EQ(peakAbs(presetSilence), 0.0);
    EXPECT_TRUE(e.active());

    for (const auto& c : {std::pair{0.2, 220.0}, std::pair{0.8, 110.0}}) {
        Engine sub(TS_ENG_GRAINX, kRate);
        sub.set(TS_P_SUB, 0.5);
        sub.set(TS_P_DETUNE, c.first);
        sub.set(TS_P_SUSTAIN, 1.0);
        sub.set(TS_P_GATE, 1.0);
        sub.noteOn(440.0);
        Signal left(24000), right(24000);
        for (int i = 0; i < 24000; ++i) ts_synth_render2(sub.get(), &left[i], &right[i]);
        EXPECT_EQ(left, right);
        EXPECT_NEAR(cents(peakNear(left, kRate, c.second, 4800, left.size()).hz, c.second), 0.0, 3.0);
    }
    e.noteOff();
    e.render(1.0);
    EXPECT_FALSE(e.active());
    EXPECT_EQ(e->poolClaim, 0);
}

TEST(GrainEdges, CloudSchedulesGrainsFromAZoneWrittenAfterNoteStart) {
    std::vector<float> zone(2 * 48000);
    for (std::size_t i = 0; i < zone.size(); ++i) zone[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 200.0 * (i / 2) / kRate));
    for (double accent : {0.0, 1.0}) {
        Engine e(TS_ENG_GRAIN, kRate);
        e.set(TS_P_ACCENT, accent);
        e.set(TS_P_SUSTAIN, 1.0);
        e.set(TS_P_GATE, 1.0);
        e.noteOn(220.0);
        e->zoneBuf = zone.data();
        e->zoneLen = 48000;
        e->zoneChannels = 2;
        std::vector<int> starts;
        for (int i = 0; i < 48000; ++i) {
            const double before = e->phase3;
            ts_synth_render1(e.get());
            if (e->phase3 > before) starts.push_back(i);
        }
        ASSERT_GE(starts.size(), 3u);
        EXPECT_EQ(starts[2] - starts[1], accent == 0.0 ? 24000 : 1600) << accent;  // sr/2 .. sr/30
    }
    Engine e(TS_ENG_GRAIN, kRate);
    e.set(TS_P_SUSTAIN, 1.0);
    e.noteOn(220.0);
    e->zoneBuf = zone.data();
    e->zoneLen = 48000;
    e->zoneChannels = 2;
    const Signal x = e.render(1.0);
    EXPECT_TRUE(allFinite(x));
    EXPECT_GT(rmsDb(x, 4800), -40.0);
    // Grains restart at random places of the 200 Hz zone: its line, broadened.
    EXPECT_GT(levelAt(x, 200.0, kRate, 4800) - levelAt(x, 300.0, kRate, 4800), 20.0);
}

// ------------------------------------------------------------------ faults
// A four-pole ladder with feedback 4 and above self-oscillates at a bounded
// level instead of growing without bound.
TEST(EngineFaults, LadderAboveItsOscillationThresholdStaysBounded) {
    // The limited feedback 2 tanh(S/2) keeps the solve's input below (c + 2k) / (1 + k G^4).
    for (double k : {4.0, 4.1, 7.6, 20.0}) {
        double st[4] = {};
        double early = 0.0, late = 0.0, phase = 0.0;
        for (int i = 0; i < 10 * 48000; ++i) {
            phase += 110.0 / kRate;
            if (phase >= 1.0) phase -= 1.0;
            const double y = std::fabs(ts_engine::ladder4(st, 2.0 * phase - 1.0, 1000.0, kRate, k, 0.85));
            (i < 2 * 48000 ? early : late) = std::max(i < 2 * 48000 ? early : late, y);
        }
        EXPECT_LT(late, 0.85 + 2.0 * k) << k;
        EXPECT_LT(late, 1.1 * early) << k;  // self-oscillation at a steady level, no growth
        EXPECT_GT(late, 0.1) << k;
    }
    // Engines from documents with RES above their range: sustained ten seconds.
    for (int id : {TS_ENG_BASS, TS_ENG_PAD, TS_ENG_ACID, TS_ENG_WAVETABLE, TS_ENG_VECTOR}) {
        Engine e(id, kRate);
        e.set(TS_P_RES, 2.0);
        e.set(TS_P_SUSTAIN, 1.0);
        e.set(TS_P_GATE, 1.0);
        e.set(TS_P_DECAY, 1.0);
        e.noteOn(110.0);
        const Signal x = e.render(10.0);
        EXPECT_TRUE(allFinite(x)) << id;
        EXPECT_LT(peakAbs(x), 50.0) << id;
        if (id != TS_ENG_ACID) {  // the acid line decays by itself
            EXPECT_LT(peakAbs(x, x.size() - 48000), 1.1 * peakAbs(x, 48000, 96000)) << id;
        }
    }
}

TEST(EngineFaults, StateVariableEngineAtFullResonanceStaysBounded) {
    Engine e(TS_ENG_SVF, kRate);
    e.set(TS_P_RES, 1.0);
    e.set(TS_P_ENVAMT, 0.0);
    e.set(TS_P_CUTOFF, std::log(440.0 / 40.0) / std::log(450.0));  // on the note's fourth harmonic
    e.set(TS_P_SUSTAIN, 1.0);
    e.set(TS_P_GATE, 1.0);
    e.noteOn(110.0);
    const Signal x = e.render(10.0);
    EXPECT_TRUE(allFinite(x));
    EXPECT_LT(peakAbs(x), 60.0);  // about 25 at a damping of 0.02; without the floor it grows to thousands
}

TEST(EngineFaults, NonFiniteSettingsAreIgnored) {
    for (int id : {0, 2, 13, 19, 27}) {
        Engine e(id, kRate);
        const double sustain = e->p[TS_P_SUSTAIN], cutoff = e->k35Cutoff;
        for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
            e.set(TS_P_SUSTAIN, bad);
            e.set(TS_P_CUTOFF, bad);
        }
        EXPECT_EQ(e->p[TS_P_SUSTAIN], sustain) << id;
        if (id == TS_ENG_K35) {
            EXPECT_EQ(e->k35Cutoff, cutoff);
        }
        e.noteOn(220.0);
        e.render(0.1);
        e.noteOff();
        e.render(4.0);
        EXPECT_FALSE(e.active()) << id;  // a NaN sustain would have held the voice forever
    }
}

TEST(EngineFaults, AnOutputPastTheFloatRangeIsSilencedAndTheEnginePlaysOnAfterwards) {
    // A level far outside its range makes a finite double that no float holds:
    // that span is silenced rather than handing on an infinity.
    for (int id : {0, 3, 24, 25}) {
        Engine e(id, kRate);
        const double level = e->p[TS_P_LEVEL];
        e.set(TS_P_SUSTAIN, 1.0);
        e.set(TS_P_LEVEL, 1e300);
        e.noteOn(220.0);
        const Signal loud = e.render(0.05);
        EXPECT_TRUE(allFinite(loud)) << id;
        e.set(TS_P_LEVEL, level);
        e.noteOn(220.0);
        const Signal after = e.render(0.05);
        EXPECT_TRUE(allFinite(after)) << id;
        EXPECT_GT(peakAbs(after), 0.01) << id;
    }
}

// Engine 27 with its sub playing (at 0.01 and at 1) and CUTOFF at 1, 18 kHz,
// a note of 220 Hz held 0.5 s: at every rate its cutoff glide starts where it
// moves, 30 Hz .. 0.45 of the rate (a start above half the rate turns the
// ladder's g negative and the filter runs away), so the note peaks where it
// does at 44.1 kHz.
TEST(EngineFaults, GrainVoiceAtItsTopCutoffPlaysAtItsLevelAtEveryRate) {
    auto peakAt = [](double rate, double sub) {
        Engine e(TS_ENG_GRAINX, rate);
        e.set(TS_P_SUB, sub);
        e.set(TS_P_CUTOFF, 1.0);
        e.noteOn(220.0, 0.8);
        return peakAbs(e.render(0.5));
    };
    for (double sub : {0.01, 1.0}) {
        const double reference = peakAt(44100.0, sub);
        for (double rate : {22050.0, 24000.0, 32000.0, 96000.0, 192000.0}) {
            EXPECT_NEAR(toDb(peakAt(rate, sub) / reference), 0.0, 0.1) << "sub " << sub << " at " << rate << " Hz";
        }
    }
}

// Every engine with the smoothed ladder, its cutoff at the top, at 22.05 kHz:
// a span that turns non-finite (a level far outside its range) clears the
// signal state and restarts the cutoff glide within its range, so the voice
// plays on at the level of one that never met it.
TEST(EngineFaults, ALadderEngineRestartsItsCutoffWithinItsRangeAfterANonFiniteSpan) {
    constexpr double kLowRate = 22050.0;
    for (int id : {TS_ENG_BASS, TS_ENG_PAD, TS_ENG_ACID, TS_ENG_WAVETABLE, TS_ENG_VECTOR, TS_ENG_MORPH, TS_ENG_GRAIN,
                   TS_ENG_GRAINX}) {
        Engine hit(id, kLowRate), untouched(id, kLowRate);
        for (Engine* e : {&hit, &untouched}) {
            e->set(TS_P_CUTOFF, 1.0);
            e->set(TS_P_SUB, 1.0);
            e->set(TS_P_SUSTAIN, 1.0);
            e->set(TS_P_GATE, 1.0);
            e->noteOn(220.0, 0.8);
            e->render(0.1);
        }
        const double level = hit->p[TS_P_LEVEL];
        hit.set(TS_P_LEVEL, 1e300);
        hit.render(0.01);
        hit.set(TS_P_LEVEL, level);
        untouched.render(0.01);
        const Signal after = hit.render(0.3), reference = untouched.render(0.3);
        const std::size_t settled = static_cast<std::size_t>(0.1 * kLowRate);
        EXPECT_NEAR(toDb(peakAbs(after, settled) / peakAbs(reference, settled)), 0.0, 0.1) << id;
    }
}

}  // namespace
