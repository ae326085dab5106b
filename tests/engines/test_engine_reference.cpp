// Every built-in engine against stored renders of one fixed performance at
// 44.1, 48 and 96 kHz: two notes of different velocity, a bend, a settings
// move during the first note and two releases. Speed work on an engine must
// leave this sound in place. The check is the peak error within -80 dB of the
// peak level; an engine listed in kByMeasures may instead keep what a listener
// measures (pitch within 0.1 cent, level within 0.05 dB, decay time within
// 1 %), for rewrites that are exact in arithmetic but round differently.
//
// The stored renders are 16-bit with a scale per file (the quantisation sits
// near -96 dB of the peak). To store renders again after a deliberate change of
// sound, run the test with TS_ENGINE_REFERENCE_WRITE=1 in the environment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine_harness.h"

namespace {

using namespace tstest;

constexpr double kRates[] = {44100.0, 48000.0, 96000.0};
constexpr double kSeconds = 0.25;

// How an engine is held to its stored render.
enum class Rule { PeakError, Measures };

// Engines that keep the listener's measures rather than the waveform.
constexpr int kByMeasures[] = {-1};  // none: every engine keeps its waveform

Rule ruleFor(int id) {
    return std::find(std::begin(kByMeasures), std::end(kByMeasures), id) != std::end(kByMeasures) ? Rule::Measures
                                                                                                : Rule::PeakError;
}

// One event of the performance at a time in seconds (odd sample positions, so
// a block renderer is cut at positions of every kind).
struct Event {
    double at;
    enum Kind { NoteOn, Bend, Settings, NoteOff } kind;
    double note, velocity;
};
constexpr Event kPerformance[] = {
    {0.0, Event::NoteOn, 57, 1.0},  {0.0313, Event::Bend, 59, 0},       {0.0711, Event::Settings, 0, 0},
    {0.1097, Event::NoteOff, 0, 0}, {0.1401, Event::NoteOn, 64, 0.55},  {0.2003, Event::NoteOff, 0, 0},
};

// A drum plays its own tuning at middle C; the performance moves it by the
// same intervals as the other engines.
double noteHz(int id, double note) { return ts_is_drum_engine(id) ? midiHz(note + 3.0) : midiHz(note); }

void apply(Engine& e, int id, const Event& ev) {
    switch (ev.kind) {
        case Event::NoteOn:
            e.noteOn(noteHz(id, ev.note), ev.velocity);
            // As a rack voice holds a note: the engine's own gate timer never ends it.
            e->gateLen = std::numeric_limits<int64_t>::max();
            break;
        case Event::Bend: e->freq = noteHz(id, ev.note); break;
        case Event::Settings:
            e.set(TS_P_CUTOFF, 0.4);
            e.set(TS_P_ENVMOD, 0.3);
            e.set(TS_P_DECAY, 0.3);
            break;
        case Event::NoteOff: e.noteOff(); break;
    }
}

// Renders [from, to) of out as a voice does: blocks of at most 100 samples
// through the block entry, the last one shorter.
void renderSpan(Engine& e, Signal& out, int from, int to) {
    for (int at = from; at < to; at += 100) ts_synth_render(e.get(), out.data() + at, std::min(100, to - at));
}

Signal perform(int id, double rate) {
    Engine e(id, rate);
    if (id == TS_ENG_GRAINX) e.set(TS_P_SUB, 0.5);
    Signal out(static_cast<std::size_t>(std::lround(kSeconds * rate)));
    int done = 0;
    for (const Event& ev : kPerformance) {
        const int at = static_cast<int>(std::lround(ev.at * rate));
        renderSpan(e, out, done, at);
        done = at;
        apply(e, id, ev);
    }
    renderSpan(e, out, done, static_cast<int>(out.size()));
    return out;
}

std::string referencePath(int id, double rate) {
    return std::string(TESSARO_TEST_DIR) + "/engines/reference/engine" + std::to_string(id) + "_" +
           std::to_string(static_cast<int>(rate)) + ".s16";
}

double peakOf(const Signal& x) {
    double peak = 0.0;
    for (float v : x) peak = std::max(peak, std::fabs(double(v)));
    return peak;
}

// File: sample count (int32), scale (float, the value of full scale), then the
// samples as int16, all little-endian.
void store(const std::string& path, const Signal& x) {
    const float scale = static_cast<float>(std::max(peakOf(x), 1e-30));
    std::vector<int16_t> q(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        q[i] = static_cast<int16_t>(std::lround(std::clamp(double(x[i]) / scale, -1.0, 1.0) * 32767.0));
    std::ofstream f(path, std::ios::binary);
    const int32_t n = static_cast<int32_t>(x.size());
    f.write(reinterpret_cast<const char*>(&n), sizeof n);
    f.write(reinterpret_cast<const char*>(&scale), sizeof scale);
    f.write(reinterpret_cast<const char*>(q.data()), static_cast<std::streamsize>(q.size() * sizeof(int16_t)));
    ASSERT_TRUE(f.good()) << path;
}

bool load(const std::string& path, Signal& x) {
    std::ifstream f(path, std::ios::binary);
    int32_t n = 0;
    float scale = 0.0f;
    if (!f.read(reinterpret_cast<char*>(&n), sizeof n) || !f.read(reinterpret_cast<char*>(&scale), sizeof scale) ||
        n < 0)
        return false;
    std::vector<int16_t> q(static_cast<std::size_t>(n));
    if (!f.read(reinterpret_cast<char*>(q.data()), static_cast<std::streamsize>(q.size() * sizeof(int16_t))))
        return false;
    x.resize(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) x[i] = static_cast<float>(q[i] / 32767.0 * scale);
    return true;
}

double peakErrorDb(const Signal& now, const Signal& ref) {
    double err = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) err = std::max(err, std::fabs(double(now[i]) - double(ref[i])));
    return toDb(std::max(err, 1e-30) / std::max(peakOf(ref), 1e-30));
}

// Seconds from the loudest 5 ms frame of [from, to) until the level first lies
// 20 dB below it; -1 when it never falls that far.
double decaySeconds(const Signal& x, double rate, std::size_t from, std::size_t to) {
    const int frame = static_cast<int>(0.005 * rate);
    const Signal part(x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to));
    const std::vector<double> db = frameDb(part, frame);
    const auto top = std::max_element(db.begin(), db.end());
    for (auto it = top; it != db.end(); ++it)
        if (*it < *top - 20.0) return double(it - top) * frame / rate;
    return -1.0;
}

void expectSameMeasures(int id, double rate, const Signal& now, const Signal& ref) {
    const int frame = static_cast<int>(0.005 * rate);
    const std::vector<double> a = frameDb(now, frame), b = frameDb(ref, frame);
    const double top = *std::max_element(b.begin(), b.end());
    for (std::size_t i = 0; i < b.size(); ++i)
        if (b[i] > top - 60.0) {
            EXPECT_NEAR(a[i], b[i], 0.05) << "level of frame " << i;
        }
    // Pitch of each note while held, after its attack.
    const struct {
        double from, to, note;
    } held[] = {{0.04, 0.07, 59}, {0.16, 0.2, 64}};
    for (const auto& h : held) {
        const auto from = static_cast<std::size_t>(h.from * rate), to = static_cast<std::size_t>(h.to * rate);
        const double hz = noteHz(id, h.note);
        const Peak p = peakNear(now, rate, hz, from, to), q = peakNear(ref, rate, hz, from, to);
        if (q.interior && q.magnitude > 1e-3) {
            EXPECT_NEAR(cents(p.hz, q.hz), 0.0, 0.1) << "note " << h.note;
        }
    }
    const auto split = static_cast<std::size_t>(0.1401 * rate);
    const double d[2][2] = {{decaySeconds(now, rate, 0, split), decaySeconds(ref, rate, 0, split)},
                            {decaySeconds(now, rate, split, now.size()), decaySeconds(ref, rate, split, ref.size())}};
    for (const auto& pair : d)
        if (pair[1] > 0.0) {
            EXPECT_NEAR(pair[0], pair[1], 0.01 * pair[1] + 0.5 * frame / rate) << "decay time";
        }
}

class EngineReference : public ::testing::TestWithParam<int> {};

TEST_P(EngineReference, RendersTheStoredPerformance) {
    const int id = GetParam();
    const bool write = std::getenv("TS_ENGINE_REFERENCE_WRITE") != nullptr;
    for (double rate : kRates) {
        SCOPED_TRACE("engine " + std::to_string(id) + " at " + std::to_string(rate));
        const Signal now = perform(id, rate);
        ASSERT_TRUE(allFinite(now));
        ASSERT_GT(peakOf(now), 1e-3) << "the performance is heard";
        const std::string path = referencePath(id, rate);
        if (write) {
            store(path, now);
            continue;
        }
        Signal ref;
        ASSERT_TRUE(load(path, ref)) << "no stored render " << path;
        ASSERT_EQ(ref.size(), now.size());
        if (ruleFor(id) == Rule::PeakError)
            EXPECT_LT(peakErrorDb(now, ref), -80.0);
        else
            expectSameMeasures(id, rate, now, ref);
    }
}

INSTANTIATE_TEST_SUITE_P(AllEngines, EngineReference, ::testing::Range(0, int(TS_ENG_COUNT)));

}  // namespace
