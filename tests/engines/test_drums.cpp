// The drum models, measured from their renders: tuning, decay, length,
// velocity response, the parameter rows and the filters at low host rates.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <cstring>
#include <string>

#include "engine_harness.h"
#include "engines/ts_drum.h"
#include "ops/common/filter_design.h"

namespace {

using namespace tstest;

constexpr double kMiddleC = 261.6256;

// Samples for which the engine reports itself active after a note.
int64_t activeSamples(Engine& e, double hz, double velocity = 1.0, int64_t limit = 10 * 96000) {
    e.noteOn(hz, velocity);
    int64_t n = 0;
    while (e.active() && n < limit) {
        ts_synth_render1(e.get());
        ++n;
    }
    return n;
}

TEST(DrumRows, TablesNamesAndScaling) {
    const int counts[TS_DRUM_MODELS] = {4, 6, 5, 5, 5, 5, 12};
    const char* names[TS_DRUM_MODELS] = {"909K", "808K", "808S", "808C", "808H", "808Y", "FMD"};
    for (int m = 0; m < TS_DRUM_MODELS; ++m) {
        int count = -1;
        ASSERT_NE(ts_drum_pdefs(m, &count), nullptr);
        EXPECT_EQ(count, counts[m]);
        EXPECT_STREQ(ts_drum_name(m), names[m]);
    }
    int count = 5;
    EXPECT_EQ(ts_drum_pdefs(7, &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(ts_drum_name(7), "?");
    EXPECT_STREQ(ts_drum_name(-1), "?");

    struct Case {
        int model, slot;
        double x;
        int row;
        double expected;
    };
    const Case cases[] = {
        {0, TS_P_TUNE, 0.5, 0, 20.0 * std::sqrt(10.0)},  // exponential row: 63.2 Hz
        {2, TS_P_LEVEL, 0.5, 4, -18.0},                 // linear row
        {0, TS_P_TUNE, 7.0, 0, 200.0},                  // clamped to 1
        {0, TS_P_TUNE, -7.0, 0, 20.0},
        {6, TS_P_LEVEL, 1.0, 11, 1.5},
        {4, TS_P_BODY, 0.0, 3, 1000.0},
    };
    for (const Case& c : cases) {
        ts_drum d;
        ts_drum_init(&d, c.model, 48000.0);
        ts_drum_set_param(&d, c.slot, c.x);
        EXPECT_NEAR(d.p[c.row], c.expected, 1e-9) << c.model << " slot " << c.slot;
    }
    ts_drum d, before;
    ts_drum_init(&d, 0, 48000.0);
    before = d;
    ts_drum_set_param(&d, TS_P_RES, 0.9);  // not a row of model 0
    ts_drum_set_param(&d, TS_P_DECAY, std::nan(""));
    ts_drum_set_param(&d, TS_P_TUNE, INFINITY);
    EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
}

TEST(DrumRows, InitAndTriggerRules) {
    ts_drum d;
    ts_drum_init(&d, 9, -1.0);
    EXPECT_EQ(d.model, 0);
    EXPECT_EQ(d.sampleRate, 48000.0);
    EXPECT_EQ(d.pos, -1);
    EXPECT_EQ(ts_drum_active(&d), 0);
    EXPECT_EQ(ts_drum_render1(&d), 0.0f);
    const double triggers[][4] = {{0.0, 0.5, 1.0, 0.25}, {-3.0, 2.0, 1.0, 1.0}, {2.0, -1.0, 2.0, 0.0}};
    for (const auto& t : triggers) {
        ts_drum_trigger(&d, t[0], t[1]);
        EXPECT_EQ(d.pitch, t[2]);
        EXPECT_EQ(d.velGain, t[3]);
        EXPECT_EQ(d.pos, 0);
    }
}

TEST(DrumSound, KickTailSitsAtItsTuneAndFallsFifteenDecibelsPerSecond) {
    const double rate = 48000.0;
    for (int note : {60, 72}) {
        Engine e(TS_ENG_DRUM_FIRST, rate);
        e.noteOn(midiHz(note));
        const Signal x = e.render(4.0);
        const double tune = 55.0 * std::exp2((note - 60) / 12.0);
        const Peak p = peakNear(x, rate, tune, static_cast<std::size_t>(0.5 * rate), static_cast<std::size_t>(1.5 * rate));
        EXPECT_NEAR(cents(p.hz, tune), 0.0, 3.0) << note;
        // Two periods per frame, over the tail where the soft clipper is nearly linear.
        const int frame = static_cast<int>(std::lround(2.0 * rate / tune));
        const Signal tail(x.begin() + static_cast<std::ptrdiff_t>(2.0 * rate), x.end());
        const auto db = frameDb(tail, frame);
        std::vector<double> t;
        for (std::size_t i = 0; i < db.size(); ++i) t.push_back(i * frame / rate);
        EXPECT_NEAR(slope(t, db), -15.05, 0.5) << note;
    }
}

TEST(DrumSound, ModelsEndByTheirOwnLengths) {
    struct Case {
        int model;
        double seconds, tolerance;
    };
    const Case cases[] = {
        {1, 5.0, 1.0 / 48000.0},           // the analog kick: exactly five seconds
        {4, 0.08 * std::log(1e6), 0.01},   // hat: level down to 1e-6
        {2, 0.75, 1.0 / 48000.0},          // snare: five decay times of 0.15 s
        {3, 0.90, 1.0 / 48000.0},          // clap: five decay times of 0.18 s
    };
    for (const Case& c : cases) {
        Engine e(TS_ENG_DRUM_FIRST + c.model, 48000.0);
        const double seconds = activeSamples(e, kMiddleC) / 48000.0;
        EXPECT_NEAR(seconds, c.seconds, c.tolerance + 1.0 / 48000.0) << c.model;
        // The cluster models keep running, scaled by their spent level; the others fall silent.
        if (c.model >= 4)
            EXPECT_LT(peakAbs(e.render(0.1)), 1e-5);
        else
            EXPECT_EQ(peakAbs(e.render(0.1)), 0.0);
    }
}

TEST(DrumSound, LevelFollowsVelocitySquared) {
    for (int model = 0; model < TS_DRUM_MODELS; ++model) {
        Engine soft(TS_ENG_DRUM_FIRST + model, 48000.0), full(TS_ENG_DRUM_FIRST + model, 48000.0);
        soft.noteOn(kMiddleC, 0.5);
        full.noteOn(kMiddleC, 1.0);
        const Signal a = soft.render(0.5), b = full.render(0.5);
        EXPECT_NEAR(rmsDb(a) - rmsDb(b), -12.04, 0.01) << model;
    }
}

TEST(DrumSound, NotesTuneRelativeToMiddleC) {
    Engine e(TS_ENG_DRUM_FIRST + 2, 48000.0);
    e.noteOn(kMiddleC * 2.0);
    EXPECT_DOUBLE_EQ(e->drum.pitch, 2.0);
    e.noteOn(kMiddleC);
    EXPECT_DOUBLE_EQ(e->drum.pitch, 1.0);
}

// Band-pass up to 15 kHz and high-passes up to 12 kHz at a host rate of
// 22.05 kHz: designed at most at 0.49 sr, they stay stable.
TEST(DrumSound, FiltersStayStableAtLowHostRates) {
    for (int model : {2, 3, 4, 5}) {
        Engine e(TS_ENG_DRUM_FIRST + model, 22050.0);
        for (int slot : {TS_P_TUNE, TS_P_CUTOFF, TS_P_BODY}) e.set(slot, 1.0);
        e.noteOn(kMiddleC);
        const Signal x = e.render(2.0);
        EXPECT_TRUE(allFinite(x)) << model;
        EXPECT_LT(peakAbs(x), 20.0) << model;
    }
    // At 44.1 kHz and above the designs are untouched.
    ts_drum d;
    ts_drum_init(&d, 4, 44100.0);
    ts_drum_set_param(&d, TS_P_CUTOFF, 1.0);
    const auto bp = kelm::dsp::cookbookBandpass(2.0 * M_PI * 15000.0 / 44100.0, 2.0);
    EXPECT_DOUBLE_EQ(d.bq1c[0], bp.b0);
    EXPECT_DOUBLE_EQ(d.bq1c[3], bp.a1);
}

}  // namespace
