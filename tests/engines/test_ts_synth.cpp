// The engine interface: parameter storage, presets, note start and release,
// the shared envelope, oscillator, ladder and cutoff smoothing, the noise
// generator and the process-wide wavetable bank.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "engines/ts_synth.h"
#include "engines/ts_synth_shared.h"
#include "engines/wavetable_bank.h"

namespace {

// Sample counts written as literals below follow from this rate: 72 samples are 1.5 ms, 1440 are
// 30 ms, 36000 are 750 ms and one second is 48000. Changing the rate means recomputing them.
constexpr double kRate = 48000.0;

// Owns one engine record on the heap, already initialised with its preset, so nothing carries over
// between tests. The arrow reads and writes record fields directly; calls to the C interface take
// get(). The unique_ptr makes the wrapper move-only.
struct Synth {
    std::unique_ptr<ts_synth> s = std::make_unique<ts_synth>();
    explicit Synth(int id, double rate = kRate) { ts_synth_init(s.get(), id, rate); }
    ts_synth* operator->() { return s.get(); }
    ts_synth* get() { return s.get(); }
};

// Reads an amplitude as a ratio to full scale: 0.25 gives -12.04 dB, and zero gives minus
// infinity.
double sineDb(double amplitude) { return 20.0 * std::log10(amplitude); }

// One setter call and the place where its result must land. Some engines keep a slot's value in a
// named field, so the member pointer says where to look.
struct ParamCase {
    int engine;
    int slot;
    double value;
    double ts_synth::*field;  // null: the parameter slot itself
    double expected;
};

// The setter takes 0 to 1 and converts by slot and by engine. CUTOFF runs from 40 to 18000 Hz, and
// inputs of -3 and 7 end at those limits. The same DETUNE slot holds 25 for an input of 0.5 in
// engine 0, stays 0.5 in engine 27, and goes to pulseWidth in engine 12.
TEST(TsSynth, SetParamStoresEngineUnits) {
    const ParamCase cases[] = {
        {0, TS_P_CUTOFF, 0.0, nullptr, 40.0},       {0, TS_P_CUTOFF, 1.0, nullptr, 18000.0},
        {0, TS_P_CUTOFF, -3.0, nullptr, 40.0},      {0, TS_P_CUTOFF, 7.0, nullptr, 18000.0},
        {4, TS_P_RATIO, 0.0, nullptr, 0.25},        {4, TS_P_RATIO, 1.0, nullptr, 8.0},
        {4, TS_P_INDEX, 1.0, nullptr, 12.0},        {0, TS_P_DETUNE, 0.5, nullptr, 25.0},
        {27, TS_P_DETUNE, 0.5, nullptr, 0.5},       {12, TS_P_DETUNE, 0.3, &ts_synth::pulseWidth, 0.3},
        {13, TS_P_SUB, 1.0, &ts_synth::k35HpCutoff, 0.7}, {14, TS_P_SUB, 0.4, &ts_synth::svfMix, 0.4},
        {16, TS_P_SUB, 0.2, &ts_synth::ladderBoost, 0.2}, {13, TS_P_CUTOFF, 0.3, &ts_synth::k35Cutoff, 0.3},
        {15, TS_P_DRIVE, 1.0, nullptr, 2.0},        {12, TS_P_DRIVE, 1.0, nullptr, 1.3},
        {0, TS_P_DRIVE, 0.7, nullptr, 0.7},         {0, TS_P_LEVEL, 0.42, nullptr, 0.42},
    };
    for (const auto& c : cases) {
        Synth s(c.engine);
        ts_synth_set_param(s.get(), c.slot, c.value);
        double stored = c.field ? s.get()->*c.field : s->p[c.slot];
        EXPECT_NEAR(stored, c.expected, 1e-9) << "engine " << c.engine << " slot " << c.slot;
    }
}

// The block renderers hold their settings over runs of samples (a sustain
// level, a cutoff that stopped gliding): where a run ends must not depend on
// where a block ends. A note held until its cutoff settles, a cutoff move that
// starts a glide, the gate timer running out and the release, rendered in
// blocks of different sizes, sample for sample the same, and so are the
// filter states (in double precision, where the sound rounds them away).
TEST(TsSynth, SubtractiveEnginesRenderTheSameWhateverTheBlockSize) {
    // Returns the four filter states at the end of each of the three segments, 12 doubles,
    // followed by the 57600 samples. The segment ends are the same for every block size, so states
    // are compared at equal times.
    auto perform = [](int id, int block) {
        Synth s(id);
        std::vector<float> out(static_cast<std::size_t>(1.2 * kRate));
        std::vector<double> states;
        auto render = [&](std::size_t from, std::size_t to) {
            // The last block of a segment is cut short, so the cutoff move falls on the same
            // sample for every size: 24011 is 375 blocks of 64 and one of 11.
            for (std::size_t at = from; at < to; at += block)
                ts_synth_render(s.get(), out.data() + at, static_cast<int>(std::min<std::size_t>(block, to - at)));
            states.insert(states.end(), s->flt, s->flt + 4);
        };
        ts_synth_note_on(s.get(), 98.0, 0.8);
        // This is 38413 samples. It lies 2413 into the last segment, which is no multiple of 64,
        // 37 or 100, so for those sizes the gate runs out inside a block.
        s->gateLen = static_cast<int64_t>(0.8 * kRate) + 13;
        render(0, 24011);
        ts_synth_set_param(s.get(), TS_P_CUTOFF, 0.3);
        render(24011, 36000);
        render(36000, out.size());
        for (float x : out) states.push_back(x);
        return states;
    };
    for (int id : {TS_ENG_BASS, TS_ENG_PAD, TS_ENG_ACID, TS_ENG_PWM, TS_ENG_SVF, TS_ENG_LADDER, TS_ENG_LADDER2}) {
        // Equality is exact, without a tolerance. In blocks of 1 no run can be longer than a
        // sample, which makes that case the plain sample-by-sample rendering.
        const std::vector<double> reference = perform(id, 64);
        for (int block : {1, 37, 100}) EXPECT_EQ(perform(id, block), reference) << "engine " << id << " in blocks of " << block;
    }
}

// Two voices rendered side by side come out exactly as each renders alone:
// different notes, velocities and settings, both held (the lanes), then one
// released while the other holds, and a pair of different engines (each alone).
TEST(TsSynth, PairedVoicesRenderExactlyAsAlone) {
    // Keeps an engine together with all it has rendered, so whole performances can be compared at
    // the end.
    struct Voice {
        Synth s;
        std::vector<float> out;
    };
    // The largest gate length keeps the note held until an explicit note-off, so the moment of
    // release is chosen by the test alone.
    auto start = [](Voice& v, double hz, double velocity, double cutoff) {
        ts_synth_set_param(v.s.get(), TS_P_CUTOFF, cutoff);
        ts_synth_note_on(v.s.get(), hz, velocity);
        v.s->gateLen = std::numeric_limits<int64_t>::max();
    };
    for (auto [idA, idB] : {std::pair{TS_ENG_PWM, TS_ENG_PWM}, std::pair{TS_ENG_LADDER, TS_ENG_LADDER},
                            std::pair{TS_ENG_LADDER2, TS_ENG_LADDER2}, std::pair{TS_ENG_LADDER, TS_ENG_LADDER2}}) {
        // Each paired voice has a twin that renders alone. Twins begin identical because the
        // starting phases and noise depend on engine and rate only, and from here on each change
        // to one must also be made to the other.
        Voice pairA{Synth(idA), {}}, pairB{Synth(idB), {}}, aloneA{Synth(idA), {}}, aloneB{Synth(idB), {}};
        for (Voice* v : {&pairA, &aloneA}) start(*v, 110.0, 1.0, 0.5);
        for (Voice* v : {&pairB, &aloneB}) start(*v, 164.8, 0.4, 0.7);
        ts_synth_set_param(pairB.s.get(), TS_P_DRIVE, 0.9);
        ts_synth_set_param(aloneB.s.get(), TS_P_DRIVE, 0.9);
        auto render = [&](int n) {
            std::vector<float> a(n), b(n);
            ts_synth_render_pair(pairA.s.get(), pairB.s.get(), a.data(), b.data(), n);
            pairA.out.insert(pairA.out.end(), a.begin(), a.end());
            pairB.out.insert(pairB.out.end(), b.begin(), b.end());
            for (Voice* v : {&aloneA, &aloneB}) {
                std::vector<float> x(n);
                ts_synth_render(v->s.get(), x.data(), n);
                v->out.insert(v->out.end(), x.begin(), x.end());
            }
        };
        // Gives 34 blocks of 37 and 66 of 128, 9706 samples with both notes held. The odd size
        // makes the pair stop and resume at points that are not multiples of 128.
        for (int block = 0; block < 100; ++block) render(block % 3 ? 128 : 37);
        ts_synth_note_off(pairB.s.get());
        ts_synth_note_off(aloneB.s.get());
        for (int block = 0; block < 50; ++block) render(128);
        EXPECT_EQ(pairA.out, aloneA.out) << "engines " << idA << ", " << idB;
        EXPECT_EQ(pairB.out, aloneB.out) << "engines " << idA << ", " << idB;
        // The states are doubles while the output is float, so a difference too small to show in
        // the samples would still be found here.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(pairA.s->flt[i], aloneA.s->flt[i]);
            EXPECT_EQ(pairA.s->stageMem[i], aloneA.s->stageMem[i]);
            EXPECT_EQ(pairB.s->flt[i], aloneB.s->flt[i]);
        }
    }
}

// For engine 15 SUB is kept elsewhere, so the entry in p must still hold its preset afterwards.
// BODY on engine 12 selects one of three octaves by thirds: 0.33 x 3 = 0.99 gives 0, 0.34 x 3 =
// 1.02 gives 1, 0.67 x 3 = 2.01 gives 2, and 1.0 stays at 2 rather than reaching 3.
TEST(TsSynth, SetParamSpecialSlotsLeaveTheirParameterSlotAlone) {
    Synth ladder(15);
    double before = ladder->p[TS_P_SUB];
    ts_synth_set_param(ladder.get(), TS_P_SUB, 0.9);
    EXPECT_EQ(ladder->p[TS_P_SUB], before);

    Synth pwm(12);
    const int octaves[][2] = {{0, 0}, {33, 0}, {34, 1}, {66, 1}, {67, 2}, {100, 2}};
    for (const auto& o : octaves) {
        ts_synth_set_param(pwm.get(), TS_P_BODY, o[0] / 100.0);
        EXPECT_EQ(pwm->octaveSel, o[1]) << o[0];
    }
}

// Tries the first index beyond each end of the parameter array. The whole record is compared,
// since a write past the array would land in a neighbouring field and leave p itself unchanged.
TEST(TsSynth, OutOfRangeParameterIndexChangesNothing) {
    Synth s(0);
    auto before = std::make_unique<ts_synth>(*s.get());
    ts_synth_set_param(s.get(), -1, 0.5);
    ts_synth_set_param(s.get(), TS_P_COUNT, 0.5);
    EXPECT_EQ(std::memcmp(before.get(), s.get(), sizeof(ts_synth)), 0);
}

TEST(TsSynth, InitLoadsTheEnginePreset) {
    Synth bass(TS_ENG_BASS);
    EXPECT_EQ(bass->p[TS_P_CUTOFF], 900.0);
    // The smoothed cutoff starts at the preset's target, so the first note does not begin with a
    // glide.
    EXPECT_EQ(bass->cutoffSm, 900.0);
    EXPECT_EQ(bass->p[TS_P_DETUNE], 12.0);
    EXPECT_EQ(bass->p[TS_P_WAVE], 0.0);
    EXPECT_EQ(bass->velocity, 1.0);
    EXPECT_EQ(bass->subSign, 1.0);

    Synth fm2(TS_ENG_FM2);
    EXPECT_EQ(fm2->p[TS_P_INDEX], 4.0);  // a set_param value of 1/3
    // RATIO is linear from 0.25 to 8: 0.25 + 7.75 x 7/31 = 2.
    EXPECT_EQ(fm2->p[TS_P_RATIO], 2.0);  // a set_param value of 7/31

    Synth fm6(TS_ENG_FM6);
    // WAVE picks one of 32 operator routings as the rounded value of 31 times the setting, so 4/31
    // selects index 4.
    EXPECT_DOUBLE_EQ(fm6->p[TS_P_WAVE], 4.0 / 31.0);
    // Before a note the detune factors are neutral; the note start computes them from DETUNE.
    for (int k = 0; k < TS_FM6_OPS; ++k) EXPECT_EQ(fm6->work[k * TS_FM6_OP_STRIDE + TS_FM6_DETUNE], 1.0);

    Synth pluck(TS_ENG_PLUCK);
    EXPECT_EQ(pluck->stringLen, 337);
    Synth pwm(TS_ENG_PWM);
    EXPECT_EQ(pwm->pulseWidth, 0.5);
    EXPECT_EQ(pwm->octaveSel, 1);
}

// The starting values are a function of engine id and sample rate, which makes renders repeatable
// and lets other tests compare two fresh records exactly. Phases are counted in cycles, hence the
// range from 0 up to but not including 1.
TEST(TsSynth, RandomPhasesDependOnEngineAndRateOnly) {
    Synth a(0), b(0), otherId(1), otherRate(0, 44100.0);
    EXPECT_EQ(std::memcmp(a->phase, b->phase, sizeof a->phase), 0);
    EXPECT_EQ(a->noise, b->noise);
    EXPECT_NE(a->phase[0], otherId->phase[0]);
    EXPECT_NE(a->phase[0], otherRate->phase[0]);
    for (double ph : {a->phase[0], a->phase[5], a->phase2, a->phase3, a->lfoPhase}) {
        EXPECT_GE(ph, 0.0);
        EXPECT_LT(ph, 1.0);
    }
}

// Id 28 is the first past the last engine, 27. Each call must accept such a record: the note never
// becomes active, and the release afterwards must cause no trouble either.
TEST(TsSynth, UnknownEngineIdIsSilentAndInactive) {
    for (int id : {40, -3, 28}) {
        Synth s(id);
        ts_synth_note_on(s.get(), 220.0, 1.0);
        // The value 7 is a marker: when the stereo call returns 0 it must leave its output
        // untouched, not write silence to it.
        float l = 7.0f, r = 7.0f;
        EXPECT_EQ(ts_synth_render1(s.get()), 0.0f);
        EXPECT_EQ(ts_synth_render2(s.get(), &l, &r), 0);
        EXPECT_EQ(l, 7.0f);
        EXPECT_EQ(ts_synth_active(s.get()), 0) << id;
        ts_synth_note_off(s.get());
    }
}

// Zero and negative velocities are raised to 0.0001 and the attack still begins, so a velocity of
// zero does not act as a note-off here. Values above 1 pass through unchanged.
TEST(TsSynth, VelocityIsKeptAboveZeroWithoutUpperClamp) {
    const double cases[][2] = {{0.0, 0.0001}, {-2.0, 0.0001}, {1.5, 1.5}, {0.5, 0.5}};
    for (const auto& c : cases) {
        Synth s(0);
        ts_synth_note_on(s.get(), 110.0, c[0], 99.0);
        EXPECT_EQ(s->velocity, c[1]);
        EXPECT_EQ(s->envStage, TS_ENV_ATTACK);
    }
}

// A NaN or infinite frequency would spread into the phases, so the note is refused before anything
// is stored: the envelope stays idle and freq keeps its zero.
TEST(TsSynth, NoteWithoutAPositiveFiniteFrequencyDoesNotStart) {
    for (double f : {0.0, -440.0, double(NAN), double(INFINITY)}) {
        Synth s(0);
        ts_synth_note_on(s.get(), f, 1.0);
        EXPECT_EQ(s->envStage, TS_ENV_IDLE) << f;
        EXPECT_EQ(s->freq, 0.0);
    }
}

TEST(TsSynth, NoteStartSetsEngineSpecificState) {
    Synth acid(TS_ENG_ACID);
    ts_synth_note_on(acid.get(), 110.0, 1.0);
    // The ramp covers 0.0015 x 48000 = 72 samples, and a step of 1/72 adds up to exactly one unit
    // over them.
    EXPECT_EQ(acid->rampLeft, 72);  // 1.5 ms at 48 kHz
    EXPECT_DOUBLE_EQ(acid->rampStep[0], 1.0 / 72.0);
    EXPECT_EQ(acid->playing, 1);
    ts_synth_note_off(acid.get());
    EXPECT_EQ(acid->env2, 0.0);

    Synth fm6(TS_ENG_FM6);
    ts_synth_note_on(fm6.get(), 110.0, 1.0);
    // DETUNE 4 cents: operator 2 sits 4/3 cent up, operator 6 a whole 4 cents up.
    EXPECT_NEAR(fm6->work[1 * TS_FM6_OP_STRIDE + TS_FM6_DETUNE], std::exp2(4.0 / 3.0 / 1200.0), 1e-12);
    EXPECT_NEAR(fm6->work[5 * TS_FM6_OP_STRIDE + TS_FM6_DETUNE], std::exp2(4.0 / 1200.0), 1e-12);
    // The modulation envelope starts full at each note; its decay is applied while rendering.
    EXPECT_EQ(fm6->modEnv, 1.0);

    Synth bar(TS_ENG_BAR);
    ts_synth_note_on(bar.get(), 110.0, 0.5);
    EXPECT_EQ(bar->rampLeft, 80);

    Synth grainx(TS_ENG_GRAINX);
    ts_synth_note_on(grainx.get(), 330.0, 1.0);
    EXPECT_EQ(grainx->pendingFreq, 330.0);
    EXPECT_EQ(grainx->cutoffSm, 7200.0);
}

// Counts envelope ticks until the stage differs from `stage`.
int ticksIn(ts_synth* s, int stage, int limit = 1 << 22) {
    int n = 0;
    // The tick that leaves the stage is counted as well. The limit, about 87 seconds at 48 kHz,
    // turns a stage that never ends into a failed comparison instead of a hang.
    while (s->envStage == stage && n < limit) {
        ts_engine::adsrTick(s);
        ++n;
    }
    return n;
}

// The shortest gate is 0.03 x 48000 = 1440 samples. The loop counts through attack and decay too,
// so the gate is timed from the note start and not from the sustain stage.
TEST(TsSynthEnvelope, GateZeroReleasesAHeldNoteAfterThirtyMilliseconds) {
    Synth s(TS_ENG_SVF);
    ts_synth_set_param(s.get(), TS_P_GATE, 0.0);
    ts_synth_set_param(s.get(), TS_P_ATTACK, 0.0);
    ts_synth_note_on(s.get(), 220.0, 1.0);
    EXPECT_EQ(s->gateLen, 1440);
    int held = 0;
    while (s->envStage != TS_ENV_RELEASE && held < 100000) {
        ts_engine::adsrTick(s.get());
        ++held;
    }
    EXPECT_EQ(held, 1440);
}

TEST(TsSynthEnvelope, AttackDecayAndReleaseTimes) {
    Synth s(TS_ENG_LADDER);
    // A time setting of 0 means the shortest time, not none: the attack still takes 0.0005 x 48000
    // = 24 samples.
    ts_synth_set_param(s.get(), TS_P_ATTACK, 0.0);   // 0.5 ms
    ts_synth_set_param(s.get(), TS_P_DECAY, 1.0);    // tau 750 ms
    ts_synth_set_param(s.get(), TS_P_SUSTAIN, 0.5);
    ts_synth_set_param(s.get(), TS_P_RELEASE, 0.0);  // tau 1.25 ms
    // With the gate fully up the note has to stay held through the attack and the 36000 ticks
    // after it, until the explicit note-off.
    ts_synth_set_param(s.get(), TS_P_GATE, 1.0);
    ts_synth_note_on(s.get(), 220.0, 1.0);
    EXPECT_NEAR(ticksIn(s.get(), TS_ENV_ATTACK), 24, 1);
    // After one time constant the level has come down 63 % of the way to sustain.
    for (int i = 0; i < 36000; ++i) ts_engine::adsrTick(s.get());
    EXPECT_NEAR(s->envLevel, 0.5 + 0.5 * std::exp(-1.0), 0.002);
    ts_synth_note_off(s.get());
    EXPECT_EQ(s->envStage, TS_ENV_RELEASE);
    // From about 0.68 down to 1e-4 with tau = 60 samples: ln(6800) x 60 = 530 samples.
    const int release = ticksIn(s.get(), TS_ENV_RELEASE);
    EXPECT_NEAR(release, 530, 3);
    EXPECT_EQ(s->envLevel, 0.0);
    // Once the release has ended the tick returns 0, which is how a renderer learns that the note
    // is over.
    EXPECT_EQ(ts_engine::adsrTick(s.get()), 0);
}

// An idle engine must not enter the release stage, and a second note-off must not restart a
// release under way. The single tick between the two moves the level off its starting point, so a
// restart would show.
TEST(TsSynthEnvelope, NoteOffInReleaseOrIdleChangesNothing) {
    Synth s(TS_ENG_PD);
    ts_synth_note_off(s.get());
    EXPECT_EQ(s->envStage, TS_ENV_IDLE);
    ts_synth_note_on(s.get(), 220.0, 1.0);
    for (int i = 0; i < 500; ++i) ts_engine::adsrTick(s.get());
    ts_synth_note_off(s.get());
    ts_engine::adsrTick(s.get());
    double level = s->envLevel;
    ts_synth_note_off(s.get());
    EXPECT_EQ(s->envStage, TS_ENV_RELEASE);
    EXPECT_EQ(s->envLevel, level);
}

// The generator advances the state it is passed, and the fixed seed makes the draws repeatable.
// The mean of 100000 uniform draws has a standard deviation of about 0.0018, so 0.01 leaves over
// five of them. The lower end -1 may occur, the upper end 1 may not.
TEST(TsSynthShared, NoiseIsUniformAndBipolar) {
    uint32_t x = 0x1234567u;
    double sum = 0.0, lo = 1.0, hi = -1.0;
    constexpr int kDraws = 100000;
    for (int i = 0; i < kDraws; ++i) {
        double v = ts_engine::noiseBipolar(x);
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_NEAR(sum / kDraws, 0.0, 0.01);
    EXPECT_GE(lo, -1.0);
    EXPECT_LT(hi, 1.0);
    EXPECT_LT(lo, -0.999);
    EXPECT_GT(hi, 0.999);
}

// With no detune and equal phases the two oscillators run as one, so the rising zero crossings in
// one second equal the frequency in Hz, give or take one for the starting phase.
TEST(TsSynthShared, DetunedPairSoundsAtTheNoteFrequency) {
    Synth s(TS_ENG_SVF);
    ts_synth_set_param(s.get(), TS_P_DETUNE, 0.0);
    s->freq = 440.0;
    // Initialisation gives each oscillator its own random phase; the copy lines them up and has to
    // come before the pair is built.
    s->phase[1] = s->phase[0];
    ts_engine::DetunedPair pair(s.get());
    int crossings = 0;
    double prev = pair.next(), peak = 0.0;
    for (int i = 1; i < 48000; ++i) {
        double v = pair.next();
        if (prev < 0.0 && v >= 0.0) ++crossings;
        peak = std::max(peak, std::fabs(v));
        prev = v;
    }
    EXPECT_NEAR(crossings, 440, 1);
    EXPECT_LT(peak, 1.2);
}

// Measures the gain for one sine without feedback. The input of 0.001 is small enough that the
// tanh at the ladder's input is practically linear. The first half second is left out so that the
// starting transient does not count towards the peak.
double ladderGainDb(double freqHz, double cutoffHz) {
    double st[4] = {};
    double peak = 0.0;
    for (int i = 0; i < 48000; ++i) {
        double y = ts_engine::ladder4(st, 0.001 * std::sin(2.0 * M_PI * freqHz * i / kRate), cutoffHz, kRate, 0.0, 1.0);
        if (i >= 24000) peak = std::max(peak, std::fabs(y));
    }
    return sineDb(peak / 0.001);
}

TEST(TsSynthShared, LadderIsAFourPoleLowpass) {
    EXPECT_NEAR(ladderGainDb(100.0, 1000.0), 0.0, 0.3);
    EXPECT_NEAR(ladderGainDb(1000.0, 1000.0), -12.0, 0.5);  // four poles at -3 dB each
    // Four ideal poles would give 4 x 10 log10(1 + 64) = 72.5 dB here, so the bound leaves room
    // for the digital filter to differ.
    EXPECT_LT(ladderGainDb(8000.0, 1000.0), -60.0);         // three octaves at 24 dB/oct
}

// At the cutoff the four stages give a quarter of the level at -180 degrees, so a
// feedback of 3 lifts the -12 dB back to unity.
TEST(TsSynthShared, LadderResonanceOfThreeRestoresUnityGainAtCutoff) {
    // With the open-loop gain H = -1/4 at the cutoff, the closed loop gives H / (1 + 3H) = -0.25 /
    // 0.25 = -1, which is unity in level. At a feedback of 4 the denominator would reach zero and
    // the filter would oscillate.
    double st[4] = {};
    double peak = 0.0;
    for (int i = 0; i < 48000; ++i) {
        double y = ts_engine::ladder4(st, 0.001 * std::sin(2.0 * M_PI * 1000.0 * i / kRate), 1000.0, kRate, 3.0, 1.0);
        if (i >= 24000) peak = std::max(peak, std::fabs(y));
        // Needed beside the peak: std::max(peak, NaN) returns peak, so a NaN would otherwise go
        // unnoticed.
        ASSERT_TRUE(std::isfinite(y));
    }
    EXPECT_NEAR(sineDb(peak / 0.001), 0.0, 0.5);
}

// The ladder's matrix step against ladder4 itself on a noisy drive, below
// self-oscillation, at low and high cutoffs: the same filter up to rounding.
TEST(TsSynthShared, LadderMatrixStepsAsTheLadder) {
    uint32_t noise = 0x9e3779b9u;
    for (double g : {0.002, 0.07, 1.5, 6.0})
        for (double k : {0.0, 2.2, 3.99}) {
            // Both filters start from the same nonzero states, so the way the matrix carries its
            // initial state is tested along with its response to input.
            double direct[4] = {0.1, -0.2, 0.3, -0.4}, stepped[4];
            std::copy(direct, direct + 4, stepped);
            double coefficients[ts_engine::LadderMatrix::kSize] = {};
            // The coefficients hold for one g and k, so they are derived anew for each
            // combination. The stepper takes its starting state from the array and writes it back
            // with store.
            ts_engine::LadderMatrix ladder(ts_engine::LadderMatrix::derive(coefficients, g, k), stepped);
            double worst = 0.0, peak = 0.0;
            for (int i = 0; i < 4000; ++i) {
                const double x = 1.5 * ts_engine::noiseBipolar(noise);
                const double y = ts_engine::ladder4(direct, x, g, k, 0.9);
                // The matrix step is linear and expects the drive already shaped, while ladder4
                // applies the tanh and the 0.9 itself. Both must see the same x, so it is drawn
                // once per sample.
                worst = std::max(worst, std::fabs(ladder.step(0.9 * std::tanh(x)) - y));
                peak = std::max(peak, std::fabs(y));
            }
            ladder.store(stepped);
            EXPECT_LT(worst, 1e-12 * peak) << "g " << g << " k " << k;
            for (int i = 0; i < 4; ++i)
                EXPECT_NEAR(stepped[i], direct[i], 1e-10 * (std::fabs(direct[i]) + peak)) << "g " << g << " k " << k;
        }
}

TEST(TsSynthShared, CutoffSmoothingFollowsItsTimeConstant) {
    Synth s(TS_ENG_BASS);
    ts_synth_set_param(s.get(), TS_P_CUTOFF, 1.0);  // 18 kHz target, from 900 Hz
    const int tauSamples = 480;                     // 10 ms
    for (int i = 0; i < tauSamples; ++i) ts_engine::smoothCutoff(s.get(), 0.0, 0.0, 0.01);
    // The limit of 0.45 times the rate is 21600 Hz, so the target stays 18000. After one time
    // constant 17100 x e^-1, about 6291 Hz, remains: the smoothing is exponential in Hz, not in
    // octaves.
    const double target = 0.45 * kRate < 18000.0 ? 0.45 * kRate : 18000.0;
    EXPECT_NEAR(target - s->cutoffSm, (target - 900.0) * std::exp(-1.0), 1.0);
    // The envelope moves the target by depth x ENVAMT octaves.
    Synth e(TS_ENG_BASS);  // CUTOFF 900, ENVAMT 0.55
    for (int i = 0; i < 48000; ++i) ts_engine::smoothCutoff(e.get(), 2.0, 1.0, 0.001);
    // Depth 2 times envelope 1 times ENVAMT 0.55 is 1.1 octaves, so the cutoff settles near 1929
    // Hz. A thousand time constants have passed by then.
    EXPECT_NEAR(e->cutoffSm, 900.0 * std::exp2(1.1), 0.01);
}

// Two engines that use the bank start on four threads at once, and the build must still happen
// once. The counter covers the whole process, so it also reads 1 if an earlier test built the
// bank.
TEST(WavetableBank, IsBuiltOnceWhenEnginesInitialiseConcurrently) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            auto s = std::make_unique<ts_synth>();
            ts_synth_init(s.get(), t % 2 ? TS_ENG_WAVETABLE : TS_ENG_MORPH, kRate);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ts_engine::wavetableBankBuilds(), 1);
    Synth again(TS_ENG_WAVETABLE);
    EXPECT_EQ(ts_engine::wavetableBankBuilds(), 1);

    const auto& bank = ts_engine::wavetableBank();
    // The top level holds one harmonic: a full-scale sine in every frame.
    for (int frame : {0, 13, 31}) {
        const float* f = bank.samples[ts_engine::kWtMips - 1][frame];
        float peak = 0.0f;
        for (int j = 0; j < ts_engine::kWtFrameLen; ++j) peak = std::max(peak, std::fabs(f[j]));
        EXPECT_NEAR(peak, 1.0f, 1e-3f) << frame;
        // Index 512 is the crest of the single sine cycle, a quarter of the way through the frame;
        // index 1024, used below, is halfway, where sine harmonics cross zero.
        EXPECT_NEAR(f[512], 1.0f, 1e-3f);
    }
    // Frame 0 of the full level is a sine; frame 8 a soft triangle with odd harmonics only.
    EXPECT_NEAR(bank.samples[0][0][512], 1.0f, 1e-3f);
    EXPECT_NEAR(bank.samples[0][8][0], 0.0f, 1e-4f);
    EXPECT_NEAR(bank.samples[0][8][1024], 0.0f, 1e-4f);
}

}  // namespace
