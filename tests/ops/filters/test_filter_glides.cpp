// "filter" while its "q", "cutoff" and "gainDb" glide. Kept across a change of
// coefficients, the direct-form-I history read as a state the new recursion
// made: a "q" glided from 0.001 to 40 at 10 Hz burst to 400 times the steady
// peak. The section now carries its state-variable state across
// (biquad_svf_state.h) and plays on as the trapezoidal state-variable filter
// plays through the change. Checked here: the carried history against that
// filter, glides through the runtime at 44.1, 48 and 96 kHz within twice the
// loudest steady peak on their way, gains written from next to 0 dB (where
// the history tells almost nothing of the integrators) within twice the
// louder steady peak, settings that do not move as before, bit for bit, and
// neither the block size nor the order of writes heard.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ops/common/biquad_svf_state.h"
#include "ops/common/filter_design.h"
#include "ops/filters/filter_test_util.h"
#include "support/node_moves.h"
#include "support/op_jumps.h"

namespace {

using namespace tstest;
using namespace kelm::dsp;

// ------------------------------------------------------ the carried state

// A cookbook design of "filter" at fc, Q and gain, with its state-variable form.
SvfBiquad cookbookDesign(int mode, double fc, double q, double gainDb, double fs) {
    const double w0 = cookbookW0(fc, fs);
    switch (mode) {
        case 0: return {cookbookLowpass(w0, q), svfLowpass(w0, q)};
        case 1: return {cookbookHighpass(w0, q), svfHighpass(w0, q)};
        case 2: return {cookbookBandpass(w0, q), svfBandpass(w0, q)};
        case 3: return {cookbookNotch(w0, q), svfNotch(w0, q)};
        default: return {cookbookPeaking(w0, q, gainDb), svfPeaking(w0, q, gainDb)};
    }
}

struct Setting {
    double fc, q, gainDb;
};

// From each setting's history, a re-expression for the same design is the
// history itself, to rounding; and the section is not touched at all.
TEST(CarriedFilterState, AnUnchangedDesignGivesBackItsHistory) {
    const double fs = 48000.0;
    const Signal x = noise(4000, 0.5f, 21);
    const Setting settings[] = {{10, 0.707, 6}, {10, 40, -12}, {1000, 0.001, 36}, {1000, 2, 12},
                                {23900, 40, -36}, {23900, 0.1, 6}, {150, 0.05, 3}};
    for (int mode = 0; mode <= 4; ++mode)
        for (const Setting& s : settings) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << s.fc << " Hz, q " << s.q);
            const SvfBiquad d = cookbookDesign(mode, s.fc, s.q, s.gainDb, fs);
            BiquadDF1 section;
            for (float v : x) section.step(d.coeffs, v);
            BiquadDF1 again;
            ASSERT_TRUE(svfHistoryFor(section, d, d, again));
            const double scale = std::max({std::fabs(section.y1), std::fabs(section.y2), 1.0});
            EXPECT_NEAR(again.y1, section.y1, 1e-9 * scale);
            EXPECT_NEAR(again.y2, section.y2, 1e-9 * scale);
            EXPECT_EQ(again.x1, section.x1);
            EXPECT_EQ(again.x2, section.x2);

            BiquadDF1 carried = section;
            carryBiquadHistory(carried, d, d);
            EXPECT_EQ(std::memcmp(&carried, &section, sizeof section), 0);
        }
}

// At Q = sin(w0)/2 the cookbook's alpha is 1 and a2 is 0: one pole sits at
// 0, and the history cannot hold a state its recursion would forget at once.
// Carried into that design, and next to it, the section plays on finite and
// within twice the louder steady peak of the two designs.
TEST(CarriedFilterState, ADesignWithAPoleAtZeroTakesTheStateWithoutABurst) {
    const double fs = 48000.0, w0 = cookbookW0(1000.0, fs);
    const Signal x = noise(8000, 0.5f, 23);
    for (int mode = 0; mode <= 3; ++mode)
        for (double nudge : {1.0, 1.0 + 1e-9, 1.0 + 1e-4}) {
            const double q = std::sin(w0) / 2.0 * nudge;
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", q " << q << ", a2 "
                                            << cookbookDesign(mode, 1000.0, q, 0.0, fs).coeffs.a2);
            OpDriver op = preparedOp("filter", fs, {{"mode", mode}, {"cutoff", 1000}, {"q", 2}});
            op.render(4000, {x.data()});
            op.setParam("q", q);
            const Signal after = op.render(4000, {x.data() + 4000});
            double steady = 0.0;
            for (double at : {2.0, q}) {
                OpDriver fresh = preparedOp("filter", fs, {{"mode", mode}, {"cutoff", 1000}, {"q", at}});
                steady = std::max(steady, peakAbs(fresh.render(8000, {x.data()}), 4000));
            }
            EXPECT_TRUE(allFinite(after));
            EXPECT_LE(peakAbs(after), 2.0 * steady);
        }
}

// The trapezoidal state-variable filter (TptSvf) of "filter", independent of
// the form in biquad_svf_state.h: g = tan(pi fc/fs) with fc at most
// fs/2 - 100 Hz, damping 1/Q (1/(A Q)
// for peaking), the output mixed by mode. Through a change its memories stay
// while g stays, and are formed again from the last outputs with the smaller
// gain when g moves.
class ReferenceSvf {
public:
    ReferenceSvf(int mode, double fs) : mode_(mode), fs_(fs) {}

    void set(const Setting& s) {
        const double a = std::pow(10.0, s.gainDb / 40.0), k = mode_ == 4 ? 1.0 / (a * s.q) : 1.0 / s.q;
        const double g = std::tan(kPi * std::min(s.fc, fs_ / 2.0 - 100.0) / fs_);
        if (started_ && g != g_) {
            const double gain = std::min(g, g_);
            svf_.ic1 = last_.bp + gain * last_.hp;
            svf_.ic2 = last_.lp + gain * last_.bp;
        }
        g_ = g;
        k_ = k;
        bandGain_ = k * (a * a - 1.0);
        c_ = TptSvfCoeffs::design(g, k);
    }

    double step(double x) {
        started_ = true;
        last_ = svf_.step(c_, x);
        switch (mode_) {
            case 0: return last_.lp;
            case 1: return last_.hp;
            case 2: return k_ * last_.bp;
            case 3: return x - k_ * last_.bp;
            default: return x + bandGain_ * last_.bp;
        }
    }

private:
    int mode_;
    double fs_;
    bool started_ = false;
    double g_ = 0.0, k_ = 0.0, bandGain_ = 0.0;
    TptSvfCoeffs c_;
    TptSvf svf_;
    TptSvfOutputs last_{0.0, 0.0, 0.0};
};

// "filter" moved every 97 samples through a walk of settings (Q up and down
// by decades, the cutoff across the range, the gain through 0 dB's
// neighbours) plays what the state-variable filter plays, to rounding.
TEST(CarriedFilterState, FilterPlaysOnAsTheStateVariableFilterThroughEveryChange) {
    const Setting walk[] = {{1000, 0.707, 6},  {1000, 8, 6},     {200, 8, -6},    {200, 0.1, -6},  {15000, 0.1, 12},
                            {15000, 3, 12},    {60, 3, 3},       {60, 40, 3},     {60, 0.001, 36}, {3000, 0.5, -36},
                            {20000, 0.01, 1}, {20000, 0.7, -1}, {500, 0.7, 0.5}, {500, 20, 24},   {5000, 20, 24}};
    const int stretch = 97;
    for (double fs : kHostRates)
        for (int mode = 0; mode <= 4; ++mode) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " at " << fs);
            const Signal x = noise(stretch * static_cast<int>(std::size(walk)), 0.5f, 17);
            OpDriver op = preparedOp("filter", fs, {{"mode", mode}});
            ReferenceSvf reference(mode, fs);
            for (std::size_t i = 0; i < std::size(walk); ++i) {
                const Setting& s = walk[i];
                writeAll(op, {{"cutoff", s.fc}, {"q", s.q}, {"gainDb", s.gainDb}});
                reference.set(s);
                const int first = static_cast<int>(i) * stretch;
                const Signal out = op.render(stretch, {x.data() + first});
                double worst = 0.0, peak = 0.0;
                for (int j = 0; j < stretch; ++j) {
                    const double want = reference.step(x[first + j]);
                    worst = std::max(worst, std::fabs(out[j] - want));
                    peak = std::max(peak, std::fabs(want));
                }
                EXPECT_LT(worst, 1e-6 * std::max(peak, 1.0)) << "after the write of setting " << i << ", peak " << peak;
            }
        }
}

// Gains from 0 dB's neighbours down to the smallest denormal, both signs.
constexpr double kSmallest = std::numeric_limits<double>::denorm_min();
constexpr double kNearZeroDb[] = {kSmallest, -kSmallest, std::numeric_limits<double>::min(), -1e-300, 1e-14, -1e-14,
                                  1e-12, -1e-12, 1e-9, -1e-9, 1e-6, -1e-6, 1e-3, -1e-3};

// A bell next to 0 dB is nearly a wire: its history differs from its input
// by the integrators' tiny share and by the section's own rounding. Read back
// from it, the integrators were off by over a million times their level
// (10 Hz, Q 40, 96 kHz, 1e-14 dB); they are now the state-variable filter's,
// or taken empty (never further off than their own level), and from 1e-3 dB
// on, where the history holds them, read within 1e-3 of it.
TEST(CarriedFilterState, IntegratorsOfABellNextTo0DbAreReadOrTakenEmptyNeverMadeUp) {
    for (double fs : kHostRates)
        for (double fc : {10.0, 1000.0, fs / 2 - 100})
            for (double q : {0.001, 0.707, 40.0})
                for (double gainDb : kNearZeroDb) {
                    SCOPED_TRACE(testing::Message() << gainDb << " dB, " << fc << " Hz, q " << q << " at " << fs);
                    const SvfBiquad d = cookbookDesign(4, fc, q, gainDb, fs);
                    const TptSvfCoeffs c = TptSvfCoeffs::design(d.form.g, d.form.k);
                    const Signal x = noise(static_cast<int>(fs / 2), 0.5f, 29);
                    BiquadDF1 section;
                    TptSvf svf;
                    double level = 0.0, worst = 0.0;
                    for (std::size_t i = 0; i < x.size(); ++i) {
                        section.step(d.coeffs, x[i]);
                        const TptSvfOutputs o = svf.step(c, x[i]);
                        level = std::max({level, std::fabs(o.bp), std::fabs(o.lp)});
                        if (i % 1999 != 1998) continue;
                        const SvfState read = svfStateOf(section, d.form);
                        worst = std::max({worst, std::fabs(read.bp - o.bp), std::fabs(read.lp - o.lp)});
                    }
                    EXPECT_LE(worst, (std::fabs(gainDb) >= 1e-3 ? 1e-3 : 1.0) * level);
                }
}

// --------------------------------------------------- glides, steady peaks

std::vector<MoveCase> qGlides() {
    std::vector<MoveCase> cases;
    const double pairs[][2] = {{0.001, 40}, {40, 0.001}, {0.1, 40}, {40, 0.1}, {0.707, 40}, {40, 0.707}};
    for (int mode = 0; mode <= 4; ++mode)
        for (double fc : {10.0, 100.0, 1000.0})
            for (const auto& q : pairs)
                cases.push_back({{{"mode", mode}, {"cutoff", fc}, {"gainDb", 12}}, "q", q[0], q[1]});
    // The reported settings besides the grid.
    for (const auto& [mode, fc] : {std::pair{3, 30.0}, std::pair{1, 30.0}}) {
        cases.push_back({{{"mode", mode}, {"cutoff", fc}}, "q", 0.001, 40});
        cases.push_back({{{"mode", mode}, {"cutoff", fc}}, "q", 40, 0.001});
    }
    return cases;
}

// Before, a "q" glided up toward 40 at a low cutoff read the old outputs as
// a band-pass state k_old/k_new times too large: at 44.1 kHz, 0.001 -> 40 at
// 10 Hz peaked 410 times the loudest steady peak in high-pass, 488 times in
// band-pass and 213 times in notch at 30 Hz.
TEST(FilterGlides, QStaysWithinTwiceTheLoudestSteadyPeakOnItsWay) {
    expectMovesWithinTwiceTheSteadyPeak("filter", qGlides());
}

// The steady peaks on the way are read at equal steps between the ends, so
// a glide's top end is each rate's own, fs/2 - 100 Hz. A cutoff written far
// past it (1e6 Hz) glides there from the first chunk on: it jumps, and its
// way is the two ends. Before, such a jump from 10 or 300 Hz at q 1 or 40
// peaked up to 140 times the loudest steady peak at 96 kHz (26 at 48 kHz).
TEST(FilterGlides, CutoffStaysWithinTwiceTheLoudestSteadyPeakOnItsWay) {
    constexpr double kTop = -1.0, kFarPastTheTop = 1e6;
    struct Glide {
        ParamList fixed;
        double from, to;
    };
    std::vector<Glide> glides;
    for (int mode = 0; mode <= 4; ++mode) {
        for (double q : {0.001, 0.707, 40.0}) {
            const ParamList fixed{{"mode", mode}, {"q", q}, {"gainDb", -12}};
            glides.push_back({fixed, 10, kTop});
            glides.push_back({fixed, kTop, 10});
            glides.push_back({fixed, 100, 1000});
        }
        for (double q : {1.0, 40.0})
            for (double from : {10.0, 300.0})
                glides.push_back({{{"mode", mode}, {"q", q}, {"gainDb", -12}}, from, kFarPastTheTop});
    }
    for (const Glide& c : glides)
        for (double fs : kMoveRates) {
            const auto hz = [&](double v) { return v == kTop ? fs / 2 - 100 : v; };
            SCOPED_TRACE(testing::Message() << paramsJson(c.fixed) << " cutoff " << hz(c.from) << " -> " << hz(c.to)
                                            << " at " << fs);
            const MovePeaks p = measureMove({"filter", c.fixed}, "cutoff", hz(c.from), hz(c.to), fs);
            EXPECT_TRUE(p.finite);
            EXPECT_LE(p.after, 2.0 * p.steady) << "steady " << p.steady;
        }
}

// The bell rising from 0 dB, where the output shows nothing of the band-pass:
// its integrators are taken empty.
TEST(FilterGlides, PeakingGainStaysWithinTwiceTheLoudestSteadyPeakOnItsWay) {
    std::vector<MoveCase> cases;
    for (double fc : {10.0, 1000.0})
        for (double q : {0.1, 0.707, 40.0})
            for (const auto& [from, to] : {std::pair{0.0, 36.0}, std::pair{36.0, 0.0}, std::pair{0.0, -36.0},
                                           std::pair{-36.0, 36.0}})
                cases.push_back({{{"mode", 4}, {"cutoff", fc}, {"q", q}}, "gainDb", from, to});
    expectMovesWithinTwiceTheSteadyPeak("filter", cases);
}

// One "gainDb" write at 0.5 s of noise, with "q" and "cutoff" (1e6: the
// top, fs/2 - 100 Hz) held.
struct GainWrite {
    double q, cutoff, from, to;
};

// Before, a bell written from next to 0 dB to 36 dB read its history's
// rounding as integrators and rang out: at 10 Hz and Q 40, whose steady
// peaks are 0.5 and 0.52, the glide from 1e-14 dB peaked at 12,500 at
// 44.1 kHz and 72,000 at 96 kHz; at 96 kHz, from -1e-12 dB at 840 and from
// -1e-9 dB at 2.9. Each write here, at 44.1, 48 and 96 kHz, glided by the
// runtime and jumped on the op, plays within twice the louder steady peak of
// its two settings.
TEST(FilterGlides, AGainWrittenFromNextTo0DbStaysWithinTwiceTheLouderSteadyPeak) {
    std::vector<GainWrite> writes;
    // As reported: 1e-14 dB at three centres and two Qs, and other gains next to 0 dB.
    for (double cutoff : {10.0, 100.0, 1000.0})
        for (double q : {40.0, 10.0}) writes.push_back({q, cutoff, 1e-14, 36});
    for (double from : {-1e-12, 1e-9, 0.0, 1e-3, 1e-6}) writes.push_back({40, 10, from, 36});
    // The ends of "q" and "cutoff", the gain from the smallest denormal on, to
    // either end of its range and back.
    for (double q : {0.001, 40.0})
        for (double cutoff : {10.0, 1e6}) {
            for (double from : {kSmallest, -kSmallest, std::numeric_limits<double>::min(), 1e-14, -1e-12, 1e-9, -1e-6})
                for (double to : {36.0, -36.0}) writes.push_back({q, cutoff, from, to});
            writes.push_back({q, cutoff, 36, 1e-14});
            writes.push_back({q, cutoff, -36, -kSmallest});
        }
    for (const GainWrite& w : writes)
        for (double fs : kMoveRates) {
            SCOPED_TRACE(testing::Message() << "q " << w.q << ", cutoff " << w.cutoff << ", gainDb " << w.from
                                            << " -> " << w.to << " at " << fs);
            const ParamList held{{"mode", 4}, {"q", w.q}, {"cutoff", w.cutoff}};
            const int n = static_cast<int>(fs), half = n / 2;
            const Signal x = noise(n, 0.5f, 11);
            auto at = [&](double gainDb) {
                ParamList p = held;
                p.emplace_back("gainDb", gainDb);
                return MovedNode{"filter", p};
            };
            const double steady = std::max(peakOf(renderMovedNode(at(w.from), fs, x), half),
                                           peakOf(renderMovedNode(at(w.to), fs, x), half));
            const StereoSignal glided = renderMovedNode(at(w.from), fs, x, {{half, "gainDb", w.to}});
            EXPECT_TRUE(allFinite(glided));
            EXPECT_LE(peakOf(glided, half), 2.0 * steady) << "glided; steady " << steady;

            const JumpPeaks jumped = measureJump("filter", held, "gainDb", w.from, w.to, fs, x, n, half / 64 * 64);
            EXPECT_TRUE(jumped.finite);
            EXPECT_LE(jumped.after, 2.0 * jumped.louderSteady())
                << "jumped; steady " << jumped.steadyFrom << " and " << jumped.steadyTo;
        }
}

// A glide during a mode crossfade: each slot carries its own state with its
// own mode's design. High-pass at q 0.001 leaving for notch at 10 Hz while
// "q" glides to 40 reaches the leaving section too.
TEST(FilterGlides, BothSectionsOfAModeCrossfadeCarryTheirState) {
    for (double fs : kMoveRates) {
        SCOPED_TRACE(testing::Message() << "at " << fs);
        const int n = static_cast<int>(fs), half = n / 2;
        const Signal x = noise(n, 0.5f, 11);
        double steady = 0.0;
        for (int mode : {1, 3})
            for (int step = 0; step <= 10; ++step) {
                const ParamList at{{"mode", mode}, {"cutoff", 10}, {"q", 0.001 + (40 - 0.001) * step / 10}};
                steady = std::max(steady, peakOf(renderMovedNode({"filter", at}, fs, x), half));
            }
        const StereoSignal moved = renderMovedNode({"filter", {{"mode", 1}, {"cutoff", 10}, {"q", 0.001}}}, fs, x,
                                                   {{half, "mode", 3}, {half, "q", 40}});
        EXPECT_TRUE(allFinite(moved));
        EXPECT_LE(peakOf(moved, half), 2.0 * steady) << "steady " << steady;
    }
}

// Bypassed at mix 0 the section freezes; a "q" glided meanwhile reaches it
// when the mix returns, from the state it froze with.
TEST(FilterGlides, AGlideDuringTheBypassMeetsTheFrozenStateWhenTheMixReturns) {
    for (double fs : kMoveRates) {
        SCOPED_TRACE(testing::Message() << "at " << fs);
        const int n = static_cast<int>(fs), half = n / 2;
        const Signal x = noise(n, 0.5f, 11);
        const auto at = [](double q) { return ParamList{{"mode", 2}, {"cutoff", 10}, {"q", q}, {"mix", 1}}; };
        const double steady = std::max(peakOf(renderMovedNode({"filter", at(0.001)}, fs, x), half),
                                       peakOf(renderMovedNode({"filter", at(40)}, fs, x), half));
        const int back = half + 64 * 50;
        const StereoSignal moved =
            renderMovedNode({"filter", at(0.001)}, fs, x, {{half, "mix", 0}, {half, "q", 40}, {back, "mix", 1}});
        EXPECT_TRUE(allFinite(moved));
        EXPECT_LE(peakOf(moved, back), 2.0 * steady) << "steady " << steady;
    }
}

// ------------------------------------------------- what does not move

// Stored from the op before its history was carried across a change: every
// mode held, the mix moved and bypassed, and writes that leave the design
// as it was ("q" below 0.001, "cutoff" past the top, "gainDb" outside
// peaking, "mode" rounding to the same mode); and bells next to 0 dB held,
// stored before their integrators were taken empty.
TEST(FilterGlides, SettingsThatDoNotMoveTheDesignPlayTheStoredSound) {
    expectStoredRenders(
        "filter",
        {
            {48000.0,
             {{"mode", 0}, {"cutoff", 700}, {"q", 3}},
             {{20000, "mix", 0.3}, {30016, "mix", 0}, {36032, "mix", 1}},
             0x4866e25d724c50adull},
            {48000.0, {{"mode", 1}, {"cutoff", 70}, {"q", 40}}, {}, 0x410b5b57ddf1dc55ull},
            {48000.0, {{"mode", 2}, {"cutoff", 3000}, {"q", 0.001}}, {}, 0xe907e0cc7a5acd9dull},
            {48000.0, {{"mode", 3}, {"cutoff", 10}, {"q", 0.707}}, {}, 0xc82ad02d28c64d49ull},
            {48000.0, {{"mode", 4}, {"cutoff", 20000}, {"q", 8}, {"gainDb", -30}}, {}, 0x009a66e9a8d1704dull},
            {44100.0, {{"mode", 2}, {"cutoff", 1e6}, {"q", 0}, {"gainDb", 5}},
             {{11008, "q", 0.0005}, {22016, "cutoff", 2e6}, {22016, "gainDb", -20}, {33024, "mode", 1.6}},
             0x8d3419c252cd5f25ull},
            {96000.0, {{"mode", 3}, {"cutoff", 5}, {"q", 50}}, {{24000, "cutoff", 8}, {48000, "q", 1e3}},
             0x764218bc7147e779ull},
            {44100.0, {{"mode", 4}, {"cutoff", 10}, {"q", 40}, {"gainDb", 1e-14}}, {{22016, "mix", 0.5}},
             0x7a2d861710ca0779ull},
            {96000.0, {{"mode", 4}, {"cutoff", 10}, {"q", 10}, {"gainDb", -1e-9}}, {}, 0xcaedac0fec265ed9ull},
            {48000.0, {{"mode", 4}, {"cutoff", 23900}, {"q", 0.001}, {"gainDb", 5e-324}}, {}, 0x033f95baace73bddull},
        });
}

TEST(FilterGlides, SoundTheSameInBlocksOf64And512) {
    expectSameInBlocksOf64And512({"filter", {{"mode", 2}, {"cutoff", 10}, {"q", 0.001}}},
                                 {{4096, "q", 40}, {9216, "cutoff", 3000}, {9216, "mode", 1}, {14336, "q", 0.1},
                                  {20480, "mix", 0}, {21504, "q", 20}, {22528, "mix", 1}});
    expectSameInBlocksOf64And512({"filter", {{"mode", 4}, {"cutoff", 100}, {"q", 0.3}}},
                                 {{4096, "gainDb", 30}, {8192, "cutoff", 1e6}, {12288, "q", 40}});
}

TEST(FilterGlides, SoundTheSameWhateverTheOrderOfWrites) {
    expectSameWhateverTheOrderOfWrites("filter", {{"mode", 1}, {"cutoff", 10}, {"q", 0.001}},
                                       {{"q", 40}, {"cutoff", 30}});
    expectSameWhateverTheOrderOfWrites("filter", {{"mode", 4}, {"cutoff", 200}, {"q", 0.5}, {"gainDb", 6}},
                                       {{"gainDb", 30}, {"q", 20}, {"cutoff", 20}, {"mode", 2}});
}

}  // namespace
