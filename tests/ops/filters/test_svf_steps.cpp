// "svf" and "semStateVariableFilter" across changes of the cutoff. Near fs/2
// the trapezoidal integrators hold tens while the output stays below 1; a
// cutoff that steps down from there must not read that out as a burst. A
// step plays no louder than twice the louder steady level of its two ends, a
// cutoff that does not move plays the plain trapezoidal recursion sample for
// sample, and a smoothly modulated one stays within a hair of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ops/common/filter_design.h"
#include "ops/filters/filter_test_util.h"
#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "support/pcof_builder.h"

namespace {

using namespace tstest;

// "cutoffMod" far enough up to reach the fs/2 - 100 Hz limit from any cutoff.
constexpr float kTopOctaves = 12.0f;

// A square wave between `first` and `second`, `half` samples each.
Signal square(int n, float first, float second, int half) {
    Signal s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) s[i] = (i / half) % 2 == 0 ? first : second;
    return s;
}

double sumSquares(const Signal& x) {
    double e = 0.0;
    for (float v : x) e += double(v) * v;
    return e;
}

// How far `b` is from `a`: the difference's RMS against the RMS of `a`, in dB.
double differenceDb(const Signal& a, const Signal& b) {
    Signal d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return 10.0 * std::log10(sumSquares(d) / sumSquares(a));
}

// ------------------------------------------------------ steps of the cutoff

struct StepCase {
    const char* key;
    ParamList params;
    float lowOctaves = 0.0f;  // the end below the top: the cutoff itself, or the 20 Hz floor
    // A band-pass stepped down to the floor plays what its low-pass
    // integrator held at the top (the capacitor's charge of an analog
    // filter), and a high-pass plays the input less it (at Q 50 and
    // 22.05 kHz, 1.44 three samples after the step, against steady levels
    // of 0.71): their bound takes the steady low-pass level in too.
    bool holdsLowPass = false;
};

void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.key;
    for (const auto& [name, value] : c.params) *os << " " << name << " " << value;
    *os << " low " << c.lowOctaves;
}

class CutoffStep : public testing::TestWithParam<StepCase> {};

// Noise of +-0.5 through a cutoff that holds the top for 0.1 s and the low
// end for 0.1 s, eight times over; the steady levels are those of the same
// noise through a constant "cutoffMod" at each end.
TEST_P(CutoffStep, FromTheTopPlaysNoLouderThanTwiceTheSteadyLevelOfEitherEnd) {
    const StepCase& c = GetParam();
    for (double fs : kHostRates) {
        SCOPED_TRACE(fs);
        const int half = static_cast<int>(fs / 10), n = 16 * half;
        const Signal x = noise(n, 0.5f, 11);
        auto run = [&](const Signal& mod) { return preparedOp(c.key, fs, c.params).render(n, {x.data(), mod.data()}); };
        const Signal stepped = run(square(n, kTopOctaves, c.lowOctaves, half));
        double steady = 0.0;
        for (float octaves : {kTopOctaves, c.lowOctaves}) {
            const Signal held = filled(n, octaves);
            steady = std::max(steady, peakAbs(run(held)));
            if (c.holdsLowPass) {
                ParamList lowPass = c.params;
                lowPass.emplace_back("mode", 0);
                steady = std::max(steady, peakAbs(preparedOp(c.key, fs, lowPass).render(n, {x.data(), held.data()})));
            }
        }
        EXPECT_TRUE(allFinite(stepped));
        EXPECT_LE(peakAbs(stepped), 2.0 * steady);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Svf, CutoffStep,
    testing::Values(StepCase{"svf", {}}, StepCase{"svf", {{"mode", 2}, {"q", 8.54}, {"cutoff", 7200}}},
                    StepCase{"svf", {{"mode", 1}}}, StepCase{"svf", {{"mode", 3}}}, StepCase{"svf", {{"q", 0.05}}},
                    StepCase{"svf", {{"q", 50}}}, StepCase{"svf", {{"mode", 2}, {"q", 50}}},
                    StepCase{"svf", {{"mode", 3}, {"q", 50}}}, StepCase{"svf", {{"cutoff", 20}}},
                    StepCase{"svf", {{"mode", 2}, {"cutoff", 20000}}}, StepCase{"svf", {}, -kTopOctaves},
                    StepCase{"svf", {{"mode", 1}, {"q", 50}}, -kTopOctaves, true},
                    StepCase{"svf", {{"mode", 3}, {"q", 50}}, -kTopOctaves},
                    StepCase{"svf", {{"mode", 2}, {"q", 8.54}, {"cutoff", 7200}}, -kTopOctaves, true},
                    StepCase{"svf", {{"mode", 2}, {"q", 50}}, -kTopOctaves, true},
                    StepCase{"svf", {{"mode", 2}, {"q", 0.05}}, -kTopOctaves, true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Resonance 1 is left out: undamped, it has no steady level under noise.
INSTANTIATE_TEST_SUITE_P(
    Sem, CutoffStep,
    testing::Values(StepCase{"semStateVariableFilter", {}}, StepCase{"semStateVariableFilter", {}, -kTopOctaves},
                    StepCase{"semStateVariableFilter", {{"resonance", 0}}},
                    StepCase{"semStateVariableFilter", {{"resonance", 0.95}}},
                    StepCase{"semStateVariableFilter", {{"morph", 0.5}}},
                    StepCase{"semStateVariableFilter", {{"morph", 1}, {"resonance", 0.95}}},
                    StepCase{"semStateVariableFilter", {{"drive", 4}}}, StepCase{"semStateVariableFilter", {{"drive", 0}}},
                    StepCase{"semStateVariableFilter", {{"cutoff", 20}}},
                    StepCase{"semStateVariableFilter", {{"cutoff", 20000}, {"resonance", 0.95}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SemStateVariableFilterOp, UndampedCutoffStepsStayFinite) {
    for (double fs : kHostRates) {
        const int half = static_cast<int>(fs / 10), n = 16 * half;
        const Signal x = noise(n, 0.5f, 11), mod = square(n, kTopOctaves, 0.0f, half);
        EXPECT_TRUE(allFinite(preparedOp("semStateVariableFilter", fs, {{"resonance", 1}, {"drive", 4}})
                                  .render(n, {x.data(), mod.data()})))
            << fs;
    }
}

// ----------------------------------------------- through the graph runtime

// A filter node fed by the input, its cutoff moved by an "lfo" node (none
// when `lfoParams` is empty) or by a host: "cutoff" written with `fromHz`
// before the first block (so the runtime makes it a ramp) and with `toHz`
// after a second, which the runtime then glides.
struct GraphRender {
    const char* key;
    std::string params;
    std::string lfoParams;
    double fromHz = 0.0, toHz = 0.0;  // no host writes when both are 0
};

Signal renderGraph(const GraphRender& g, double fs, const Signal& x) {
    using namespace tstest::pcof;
    // Appended piece by piece: GCC 12 reads `"," + std::string` as an overlapping copy (-Wrestrict).
    std::string filterInputs = in("in", src(0)), nodes;
    if (!g.lfoParams.empty()) {
        filterInputs += ",";
        filterInputs += in("cutoffMod", src(1));
        nodes = node("lfo", "lfo", "", out("lfo", 1), g.lfoParams);
        nodes += ",";
    }
    nodes += node("f", g.key, filterInputs, out("out", 2), g.params);
    tshost::GraphRuntime rt;
    std::string error;
    constexpr int kHostBlock = 512;
    EXPECT_TRUE(rt.loadPcofText(graph(3, nodes, src(2)), error)) << error;
    EXPECT_TRUE(rt.prepare(fs, kHostBlock, error)) << error;
    const bool written = g.fromHz != 0.0 || g.toHz != 0.0;
    const int n = static_cast<int>(x.size()), second = static_cast<int>(fs) / kHostBlock * kHostBlock;
    Signal y(x.size()), right(kHostBlock);
    tshost::AudioThreadScope audio;
    for (int i = 0; i < n; i += kHostBlock) {
        if (written && (i == 0 || i == second)) rt.setParam("f", "cutoff", i == 0 ? g.fromHz : g.toHz);
        rt.process(x.data() + i, x.data() + i, y.data() + i, right.data(), std::min(kHostBlock, n - i));
    }
    return y;
}

struct GraphStepCase {
    const char* label;
    GraphRender moved, steadyA, steadyB;
};

void PrintTo(const GraphStepCase& c, std::ostream* os) { *os << c.label; }

class CutoffMovedInAGraph : public testing::TestWithParam<GraphStepCase> {};

TEST_P(CutoffMovedInAGraph, PlaysNoLouderThanTwiceTheSteadyLevelOfEitherEnd) {
    const GraphStepCase& c = GetParam();
    for (double fs : kHostRates) {
        SCOPED_TRACE(fs);
        const Signal x = noise(static_cast<int>(3 * fs), 0.5f, 5);
        const Signal moved = renderGraph(c.moved, fs, x);
        const double steady = std::max(peakAbs(renderGraph(c.steadyA, fs, x)), peakAbs(renderGraph(c.steadyB, fs, x)));
        EXPECT_TRUE(allFinite(moved));
        EXPECT_LE(peakAbs(moved), 2.0 * steady);
    }
}

// The cutoff limit is reached from 1 kHz by 5 octaves at any of the rates; a
// "cutoff" write of 1e6 lands on the limit too.
INSTANTIATE_TEST_SUITE_P(
    Graph, CutoffMovedInAGraph,
    testing::Values(
        GraphStepCase{"svf square lfo 1 kHz to the top",
                      {"svf", R"({"cutoff":1000})", R"({"shape":2,"rateHz":2,"amount":2.5,"offset":2.5})"},
                      {"svf", R"({"cutoff":1000})", ""},
                      {"svf", R"({"cutoff":1e6})", ""}},
        GraphStepCase{"svf band-pass square lfo",
                      {"svf", R"({"cutoff":7200,"mode":2,"q":8.54})", R"({"shape":2,"rateHz":0.5,"amount":5,"offset":5})"},
                      {"svf", R"({"cutoff":7200,"mode":2,"q":8.54})", ""},
                      {"svf", R"({"cutoff":1e6,"mode":2,"q":8.54})", ""}},
        GraphStepCase{"sem square lfo",
                      {"semStateVariableFilter", "{}", R"({"shape":2,"rateHz":0.5,"amount":5,"offset":5})"},
                      {"semStateVariableFilter", "{}", ""},
                      {"semStateVariableFilter", "{}", R"({"shape":2,"amount":0,"offset":10})"}},
        GraphStepCase{"svf sine lfo through the top",
                      {"svf", R"({"cutoff":1000})", R"({"shape":0,"rateHz":2,"amount":2.5,"offset":2.5})"},
                      {"svf", R"({"cutoff":1000})", ""},
                      {"svf", R"({"cutoff":1e6})", ""}},
        GraphStepCase{"svf host write from the top to the bottom",
                      {"svf", R"({"cutoff":1e6})", "", 1e6, 0.0},
                      {"svf", R"({"cutoff":1e6})", ""},
                      {"svf", R"({"cutoff":0})", ""}},
        GraphStepCase{"sem host write from the top to the bottom",
                      {"semStateVariableFilter", R"({"cutoff":20000})", "", 20000, 0.0},
                      {"semStateVariableFilter", R"({"cutoff":20000})", ""},
                      {"semStateVariableFilter", R"({"cutoff":0})", ""}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ------------------------------------- the recursion where g does not move

// The plain trapezoidal recursion of "svf", as the shared step runs it,
// with "q" and "mode" changed at `switchAt` (neither moves g).
Signal plainSvf(const Signal& x, double fs, double fc, double q0, int mode0, double q1, int mode1, int switchAt) {
    using namespace kelm::dsp;
    kelm::dsp::TptSvf s;
    Signal y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const bool after = static_cast<int>(i) >= switchAt;
        const TptSvfCoeffs c = TptSvfCoeffs::design(tptGain(fc, fs), 1.0 / (after ? q1 : q0));
        const TptSvfOutputs o = s.step(c, x[i]);
        s.flushStates();
        const double outs[] = {o.lp, o.hp, o.bp, x[i] - c.k * o.bp};
        y[i] = static_cast<float>(outs[after ? mode1 : mode0]);
    }
    return y;
}

TEST(SvfOp, ACutoffThatDoesNotMovePlaysThePlainRecursionSampleForSample) {
    for (double fs : kHostRates)
        for (double fc : {20.0, 1000.0, fs / 2 - 100})
            for (int mode = 0; mode <= 3; ++mode) {
                SCOPED_TRACE(testing::Message() << fs << " Hz, cutoff " << fc << ", mode " << mode);
                const int n = 4096, switchAt = 1600;  // a block boundary at 64 samples
                const Signal x = noise(n, 0.5f, 9);
                OpDriver op = preparedOp("svf", fs, {{"cutoff", fc}, {"mode", mode}, {"q", 5}});
                Signal y = op.render(switchAt, {x.data()}, 64);
                op.setParam("q", 0.3).setParam("mode", 3 - mode);
                const Signal rest = op.render(n - switchAt, {x.data() + switchAt}, 64);
                y.insert(y.end(), rest.begin(), rest.end());
                EXPECT_EQ(y, plainSvf(x, fs, fc, 5, mode, 0.3, 3 - mode, switchAt));

                // A constant "cutoffMod" of one octave, in blocks of any size.
                const Signal up = filled(n, 1.0f);
                for (int block : {1, 7, 512}) {
                    const Signal modulated =
                        preparedOp("svf", fs, {{"cutoff", fc / 2}, {"mode", mode}, {"q", 5}}).render(n, {x.data(), up.data()}, block);
                    EXPECT_EQ(modulated, plainSvf(x, fs, fc, 5, mode, 5, mode, n)) << "block " << block;
                }
            }
}

// The recursion of "semStateVariableFilter": a tanh drive into the trapezoidal
// loop, its low-pass computed from the band-pass.
Signal plainSem(const Signal& x, double fs, double fc, double resonance, double morph, double drive) {
    const double k = 2.0 - 2.0 * resonance, g = kelm::dsp::limitedTptGain(fc, fs);
    const kelm::dsp::TptSvfCoeffs c = kelm::dsp::TptSvfCoeffs::design(g, k);
    double ic1 = 0.0, ic2 = 0.0;
    Signal y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double u = std::tanh(drive * x[i]);
        const double bp = c.a1 * ic1 + c.a2 * (u - ic2), lp = ic2 + g * bp, hp = u - k * bp - lp;
        y[i] = static_cast<float>(lp + morph * (hp - lp));
        ic1 = kelm::dsp::flushDenormal(2.0 * bp - ic1);
        ic2 = kelm::dsp::flushDenormal(2.0 * lp - ic2);
    }
    return y;
}

TEST(SemStateVariableFilterOp, ACutoffThatDoesNotMovePlaysThePlainRecursionSampleForSample) {
    struct Case {
        double cutoff, resonance, morph, drive;
    };
    for (double fs : kHostRates)
        for (Case c : {Case{1000, 0.5, 0, 1}, Case{20, 0, 1, 4}, Case{20000, 0.95, 0.5, 2}, Case{300, 1, 0.3, 0.5}}) {
            SCOPED_TRACE(testing::Message() << fs << " Hz, cutoff " << c.cutoff << ", resonance " << c.resonance);
            const int n = 4096;
            const Signal x = noise(n, 0.5f, 9), down = filled(n, -1.0f);
            const ParamList params{{"cutoff", c.cutoff}, {"resonance", c.resonance}, {"morph", c.morph}, {"drive", c.drive}};
            const Signal expected = plainSem(x, fs, c.cutoff, c.resonance, c.morph, c.drive);
            EXPECT_EQ(preparedOp("semStateVariableFilter", fs, params).render(n, {x.data()}, 64), expected);
            // A constant "cutoffMod" of minus one octave from twice the cutoff.
            ParamList doubled = params;
            doubled[0].second = 2 * c.cutoff;
            if (2 * c.cutoff <= 20000) {
                EXPECT_EQ(preparedOp("semStateVariableFilter", fs, doubled).render(n, {x.data(), down.data()}, 7), expected);
            }
        }
}

// -------------------------------------------------- modulated cutoffs

// Today's modulated "svf" recursion: the trapezoidal loop with its
// coefficients taken per sample and the memories carried as they are.
Signal svfWithMemoriesCarried(const Signal& x, const Signal& mod, double fs, double fc, double q, int mode) {
    using namespace kelm::dsp;
    TptSvf s;
    Signal y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double f = std::min(fs / 2 - 100, std::max(20.0, fc * std::exp2(double(mod[i]))));
        const TptSvfCoeffs c = TptSvfCoeffs::design(tptGain(f, fs), 1.0 / q);
        const TptSvfOutputs o = s.step(c, x[i]);
        s.flushStates();
        const double outs[] = {o.lp, o.hp, o.bp, x[i] - c.k * o.bp};
        y[i] = static_cast<float>(outs[mode]);
    }
    return y;
}

TEST(SvfOp, ASineSweptCutoffBelowTheTopSoundsAsWithTheMemoriesCarried) {
    struct Case {
        int mode;
        double q, lfoHz, octaves;
    };
    for (double fs : kHostRates)
        for (Case c : {Case{0, 0.707, 0.3, 3}, Case{0, 0.707, 5, 1}, Case{2, 8.54, 5, 1}, Case{1, 2, 2, 2}}) {
            SCOPED_TRACE(testing::Message() << fs << " Hz, mode " << c.mode << ", LFO " << c.lfoHz << " Hz");
            const int n = static_cast<int>(fs);
            const Signal x = noise(n, 0.5f, 3);
            Signal mod(n);
            for (int i = 0; i < n; ++i) mod[i] = static_cast<float>(c.octaves * std::sin(2 * M_PI * c.lfoHz * i / fs));
            const Signal y = preparedOp("svf", fs, {{"cutoff", 1000}, {"q", c.q}, {"mode", c.mode}}).render(n, {x.data(), mod.data()});
            EXPECT_LT(differenceDb(svfWithMemoriesCarried(x, mod, fs, 1000, c.q, c.mode), y), -45.0);
        }
}

TEST(SvfOp, AModulatedRenderDoesNotDependOnTheBlockSize) {
    for (const char* key : {"svf", "semStateVariableFilter"}) {
        SCOPED_TRACE(key);
        const int n = 9600;
        const Signal x = noise(n, 0.5f, 4), mod = square(n, kTopOctaves, -1.0f, 700);
        const Signal whole = preparedOp(key, 48000.0).render(n, {x.data(), mod.data()}, n);
        for (int block : {1, 7, 64, 512}) EXPECT_EQ(preparedOp(key, 48000.0).render(n, {x.data(), mod.data()}, block), whole) << block;
    }
}

}  // namespace
