// The documented edge cases of the saturation ops, one table per op group:
// a value in gives a value out, or two settings render identically (a value
// outside its range acts as the range end).

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ops/saturation/resonanceFold.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::ParamList;
using tstest::preparedOp;

// Last output sample for a constant input held `frames` samples.
float heldOutput(const std::string& key, const ParamList& params, float x, int frames = 64, int port = 0) {
    // The buffer must outlive renderAll, which receives only its raw pointer. renderAll returns
    // one vector per output port, so `port` picks the vector and back() takes its last sample, by
    // which time start-up effects have had `frames` samples to fade. `frames` must be at least 1,
    // since back() on an empty vector is undefined.
    std::vector<float> in(static_cast<std::size_t>(frames), x);
    auto op = preparedOp(key, 48000.0, params);
    return op.renderAll(frames, {in.data()})[static_cast<std::size_t>(port)].back();
}

// Rows are filled by position, so the field order matters to the tables below. `params` lists just
// the settings that differ from the op's defaults; an empty list tests the defaults themselves.
struct ValueCase {
    const char* key;
    ParamList params;
    float in;
    double expected;
    // Absolute, not relative. The check passes when the difference is at most this value, so 0.0
    // demands an exact match, as for silence in giving silence out.
    double tolerance;
    // Last and defaulted so that rows for the first output can leave it out. The hardClip and
    // phaseInverter rows that end in 1 read the second output.
    int port = 0;
};

// Holds no state of its own. Three tables feed it, and each needs its own prefix (Edges, Stages,
// DriveAndTape) because the test names are built from prefix, op key and row index, and the index
// restarts at 0 in each table.
class SaturationValues : public testing::TestWithParam<ValueCase> {};

TEST_P(SaturationValues, ConstantInputGivesTheDocumentedOutput) {
    const auto& c = GetParam();
    // The float output is widened to double before the comparison, so a tolerance near 1e-7 is
    // about one float step for outputs around 1.
    EXPECT_NEAR(heldOutput(c.key, c.params, c.in, 64, c.port), c.expected, c.tolerance);
}

// Equals 2.75. The chow rows expect 1.5 * 0.2 / 2.75 = 0.10909 for an input of just 1e-6, with the
// sign of the input, while exactly 0 must stay 0: the curve jumps at zero.
const double kChowR = 0.5 + 7.5 * 0.3;

// Where the numbers come from: 0.46581 is x(x^2 + 27) / (9x^2 + 27) at x = 0.5, and the same curve
// reaches exactly 1 at x = 3, so -7 gives -1. The chebyshevWS rows follow 2x^2 - 1, with an input
// of 3 acting as 1. For fpDacRipple, 0.3 * 2048 = 614.4 rounds to 614 steps; with expBits 4 the
// grid is 16 times finer at 0.01, where 327.68 rounds to 328. The lambda appends the row index
// because keys repeat and test names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Edges, SaturationValues,
    testing::Values(
        ValueCase{"saturate", {}, 0.5f, 0.46581, 1e-5}, ValueCase{"saturate", {}, 3.0f, 1.0, 1e-7},
        ValueCase{"saturate", {}, -7.0f, -1.0, 1e-7},
        ValueCase{"hardClip", {{"threshold", 0.5}}, 0.8f, 0.5, 1e-7},
        ValueCase{"hardClip", {{"threshold", 0.5}}, 0.8f, -0.375, 1e-7, 1},
        ValueCase{"hardClip", {{"threshold", 0.5}, {"adaa", 1}}, 0.8f, 0.5, 0.0},
        ValueCase{"hardClip", {{"threshold", 0.0}}, 0.5f, 1e-6, 1e-12},
        ValueCase{"chow", {{"dropoutWidth", 0.4}, {"mix", 1}}, 1e-6f, 1.5 * 0.2 / kChowR, 1e-6},
        ValueCase{"chow", {{"dropoutWidth", 0.4}, {"mix", 1}}, -1e-6f, -1.5 * 0.2 / kChowR, 1e-6},
        ValueCase{"chow", {{"dropoutWidth", 0.4}, {"mix", 1}}, 0.0f, 0.0, 0.0},
        ValueCase{"chebyshevWS", {{"g1", 0}, {"g2", 1}}, 0.0f, -1.0, 1e-7},
        ValueCase{"chebyshevWS", {{"g1", 0}, {"g2", 1}}, 0.5f, -0.5, 1e-7},
        ValueCase{"chebyshevWS", {{"g1", 0}, {"g2", 1}}, 3.0f, 1.0, 1e-7},
        ValueCase{"aliasShield", {{"amount", 0}, {"drive", 24}, {"output", 6}}, 0.3f, 0.3 * 1.9952623, 1e-6},
        ValueCase{"crossoverDistortion", {}, 0.0f, 0.0, 0.0},
        ValueCase{"crossoverDistortion", {}, 0.01f, 0.00701, 2e-5},
        ValueCase{"crossoverDistortion", {}, 1.0f, 1.0, 1e-7},
        ValueCase{"crossoverDistortion", {{"bias", 0}, {"trim", 6}}, 0.01f, 0.01 * 1.9952623, 1e-8},
        ValueCase{"crossoverDistortion", {{"mix", 0}}, 0.01f, 0.01, 1e-9},
        ValueCase{"timeFold", {{"drive", 3}}, 0.1f, 0.3, 1e-4},  // linear below 0.6: 5 drive x times 0.2
        ValueCase{"saturatingWavefolder", {{"mix", 0}, {"output", 1.5}}, 0.4f, 0.6, 1e-6},
        ValueCase{"companding8bit", {}, 1.0f, 0.95744, 1e-5}, ValueCase{"companding8bit", {}, 0.0f, 0.0, 0.0},
        ValueCase{"fpDacRipple", {{"expBits", 0}, {"noise", 0}}, 0.3f, std::round(0.3f * 2048.0f) / 2048.0, 1e-7},
        ValueCase{"fpDacRipple", {{"expBits", 4}, {"noise", 0}}, 0.01f, std::round(0.01f * 16.0f * 2048.0f) / (2048.0 * 16.0), 1e-9},
        ValueCase{"aliasingDecimator", {{"factor", 1}, {"output", -6}}, 0.5f, 0.5 * 0.50118723, 1e-7},
        ValueCase{"samplerCharacter", {{"rate", 48000}}, 0.3f, std::floor(0.3f * 2048.0f + 0.5f) / 2048.0, 1e-7},
        ValueCase{"cathodeBiasShift", {{"asymmetry", 1}, {"trim", 2}}, -0.5f, -1.0, 1e-7},
        ValueCase{"cathodeBiasShift", {{"amount", 0}}, 0.5f, 0.5, 1e-7},
        ValueCase{"phaseInverter", {{"imbalance", 0.5}}, 0.4f, 0.3, 1e-7},
        ValueCase{"phaseInverter", {{"imbalance", 0.5}}, 0.4f, -0.5, 1e-7, 1},
        ValueCase{"psuRectifierSag", {{"amount", 0}, {"trim", 2}}, 0.5f, 1.0, 1e-7},
        ValueCase{"transformerSim", {}, 0.001f, 0.001, 1e-6}, ValueCase{"transformerSim", {}, 1e6f, 3.0, 1e-5},
        ValueCase{"transformerSim", {}, -1e6f, -3.0, 1e-5},
        ValueCase{"circuitChaos", {{"driftDepth", 0}, {"flutterDepth", 0}, {"collapseDepth", 0}}, 0.0f, 0.0, 0.0},
        ValueCase{"componentTolerance", {{"profile", 0}, {"amount", 1}}, 0.0f, 0.0, 0.0},
        ValueCase{"thermalDistortion", {{"drift", 0}, {"output", 6}}, 0.3f, 0.3 * 1.9952623, 1e-6}),
    [](const auto& info) { return std::string(info.param.key) + std::to_string(info.index); });

// Two settings render the same: out-of-range and odd values act as what they map to.
struct SameCase {
    // One key serves both sides, so a row compares two settings of the same op and never two ops.
    const char* key;
    // An empty list stands for the defaults, as in the transformerSim row, where a NAN bias must
    // match an op with nothing set.
    ParamList a, b;
};

// Also fed by three tables. It needs no expected samples: the second setting acts as the reference
// for the first.
class SaturationSameAs : public testing::TestWithParam<SameCase> {};

TEST_P(SaturationSameAs, SettingsRenderIdentically) {
    const auto& c = GetParam();
    // Noise reaches many input levels in one run, where a constant would test a single point of
    // the curve. Both renders read this same buffer, so a difference can come only from the
    // settings.
    auto in = tstest::noise(1024, 0.9f, 7);
    // Each side gets a newly prepared op, so no filter or envelope state carries over from one
    // render to the other.
    auto a = preparedOp(c.key, 48000.0, c.a).renderAll(1024, {in.data()});
    auto b = preparedOp(c.key, 48000.0, c.b).renderAll(1024, {in.data()});
    // Compares each sample of each port exactly. A NaN in the output also fails here, since NaN is
    // not equal to itself, so the NAN rows also show that the bad value does not reach the audio.
    EXPECT_EQ(a, b);
}

// Several rules are mixed here. Selectors round to the nearest whole number with halves going up
// (samplerCharacter bits 4.4 to 4, 4.5 to 5). Ranges stop at their ends (aliasingDecimator factor
// 100 to 32). NAN falls back to a particular value, not always an end: factor 4, glitch 0.05, bits
// 12. Bitcrush differs: 17, -1 and NAN must all render as bits 0. The timeFold rows set drive 12
// because a signal left in the linear region might not show the mode at all.
INSTANTIATE_TEST_SUITE_P(
    Edges, SaturationSameAs,
    testing::Values(SameCase{"diodeClipper", {{"material", 1.6}}, {{"material", 2}}},
                    SameCase{"diodeClipper", {{"material", -3}}, {{"material", 0}}},
                    SameCase{"wavefolder", {{"drive", 0}}, {{"drive", 0.01}}},
                    SameCase{"wavefolder", {{"trim", NAN}}, {{"trim", 0}}},
                    SameCase{"timeFold", {{"drive", 12}, {"mode", 0.4}}, {{"drive", 12}, {"mode", 0}}},
                    SameCase{"timeFold", {{"drive", 12}, {"mode", 0.5}}, {{"drive", 12}, {"mode", 1}}},
                    SameCase{"chamberlinZeroCross", {{"glitch", NAN}}, {{"glitch", 0.05}}},
                    SameCase{"bitcrush", {{"bits", 17}}, {{"bits", 0}}},
                    SameCase{"bitcrush", {{"bits", -1}}, {{"bits", 0}}},
                    SameCase{"bitcrush", {{"bits", NAN}}, {{"bits", 0}}},
                    SameCase{"aliasingDecimator", {{"factor", NAN}}, {{"factor", 4}}},
                    SameCase{"aliasingDecimator", {{"factor", 100}}, {{"factor", 32}}},
                    SameCase{"companding8bit", {{"bits", 3}}, {{"bits", 4}}},
                    SameCase{"companding8bit", {{"bits", 13}}, {{"bits", 12}}},
                    SameCase{"fpDacRipple", {{"seed", 0.3}}, {{"seed", 1}}},
                    SameCase{"samplerCharacter", {{"rate", 26043}}, {{"rate", 26045}}},
                    SameCase{"samplerCharacter", {{"rate", 100000}}, {{"rate", 48000}}},
                    SameCase{"samplerCharacter", {{"bits", 4.4}}, {{"bits", 4}}},
                    SameCase{"samplerCharacter", {{"bits", 4.5}}, {{"bits", 5}}},
                    SameCase{"samplerCharacter", {{"bits", NAN}}, {{"bits", 12}}},
                    SameCase{"psuRectifierSag", {{"UN", 5}}, {{"UN", 10}}},
                    SameCase{"psuRectifierSag", {{"RD", 0}}, {{"RD", 1}}},
                    SameCase{"tubeRectifierSag", {{"trim", 60}}, {{"trim", 48}}},
                    SameCase{"transformerSim", {{"bias", NAN}}, {}},
                    SameCase{"xformerSat", {{"loss", NAN}}, {{"loss", 0.3}}},
                    SameCase{"xformerSat", {{"air", 20}}, {{"air", 8}}},
                    SameCase{"componentTolerance", {{"profile", 2}, {"numVoices", 0}}, {{"profile", 2}, {"numVoices", 1}}},
                    SameCase{"componentTolerance", {{"profile", 2}, {"numVoices", 100}}, {{"profile", 2}, {"numVoices", 64}}},
                    SameCase{"componentTolerance", {{"profile", 2}, {"voiceIdx", -3}}, {{"profile", 2}, {"voiceIdx", 0}}},
                    SameCase{"thermalDistortion", {{"tau", 10}}, {{"tau", 50}}}),
    [](const auto& info) { return std::string(info.param.key) + std::to_string(info.index); });

// A step of 0.05 is added in the direction of the new sign: 0.1 then -0.1 gives -0.15.
TEST(ChamberlinZeroCross, StepsOnlyBetweenNonZeroSamplesOfOppositeSign) {
    struct Case {
        // Both vectors must have the same length, because the loop below indexes `out` by the size
        // of the render.
        std::vector<float> in, out;
    };
    // The second case shows that 0.001 comes out as 0 but still counts as a sign: -0.001 gives
    // exactly -0.05, not -0.051. In the third case the zero in the middle breaks the crossing, so
    // -0.1 passes unchanged.
    for (const Case& c : {Case{{0.1f, -0.1f}, {0.1f, -0.15f}}, Case{{0.001f, -0.001f}, {0.0f, -0.05f}},
                          Case{{0.1f, 0.0f, -0.1f}, {0.1f, 0.0f, -0.1f}}}) {
        // A new op for each case, because the step depends on the previous sample and one left
        // from the last case could cause a false crossing.
        auto op = preparedOp("chamberlinZeroCross");
        // The final 1 renders one sample per block, so the previous sample has to be remembered
        // between calls for the step to appear.
        auto out = op.render(static_cast<int>(c.in.size()), {c.in.data()}, 1);
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]) << i;
    }
}

// A ramp serves as the input so that the output traces the transfer curve, and a period in input
// level becomes a fixed distance in samples.
TEST(Wavefolder, FullWidthRipplesWithAPeriodOfPointEight) {
    auto op = preparedOp("wavefolder", 48000.0, {{"width", 1.0}});
    std::vector<float> in;
    // 101 samples from 0.2 to 1.2 in steps of 0.01, so a period of 0.8 is 80 samples.
    for (int i = 0; i <= 100; ++i) in.push_back(0.2f + 0.01f * i);
    auto out = op.render(static_cast<int>(in.size()), {in.data()});
    // Compares 21 pairs, from 0.2 against 1.0 up to 0.4 against 1.2. The bound is written as i +
    // 80 < size because size - 80 would wrap round for a short unsigned size.
    for (std::size_t i = 0; i + 80 < out.size(); ++i) EXPECT_NEAR(out[i], out[i + 80], 1e-5) << in[i];
    for (float y : out) {
        EXPECT_GE(y, 0.0f);
        EXPECT_LE(y, 1.0f + 1e-6f);
    }
}

TEST(SaturatingWavefolder, WithoutFoldItIsTheNormalisedRationalSaturator) {
    std::vector<float> in(64, 0.4f);
    auto out = preparedOp("saturatingWavefolder", 48000.0, {{"foldGain", 0}, {"mix", 1}}).render(64, {in.data()});
    // k = 2.15 and a = 0.86, so the curve gives 0.70881; dividing by k and scaling by 1.2 expects
    // about 0.3956.
    double k = 0.3 * 5.5 + 0.5, a = k * 0.4;
    EXPECT_NEAR(out.back(), a * (a * a + 27) / (9 * a * a + 27) / k * 1.2, 1e-5);
}

// Builds the op class directly instead of going through the driver, because the checks read its
// own accessors: cutoff, resonance, damping and solver statistics.
TEST(ResonanceFold, CoefficientsAndTheOneStepSolveWithoutFeedback) {
    kelm::ops::ResonanceFoldOp_Rt op(48000.0);
    op.setParam("normFreq", 1.0);
    op.setParam("Q", 10.0);
    // Read before any audio is processed, so the cutoff must already follow setParam. Resonance
    // and damping are read after process().
    EXPECT_NEAR(op.cutoffHz(), 4072.0, 1.0);
    auto in = tstest::sine(480, 300.0, 48000.0, 0.5);
    std::vector<float> out(480);
    op.process(in.data(), out.data(), 480);
    EXPECT_DOUBLE_EQ(op.resonance(), 2.3323333333333336);
    EXPECT_NEAR(op.damping(), 0.001, 1e-12);

    // A second instance keeps the solver statistics free of the counts gathered by the first op's
    // feedback run.
    kelm::ops::ResonanceFoldOp_Rt plain(48000.0);
    plain.setParam("feedback", 0.0);
    plain.process(in.data(), out.data(), 480);
    // One update a sample (none where the loop already sits on its value).
    EXPECT_LE(plain.solverStats().meanIterations(), 1.0);
    // The two bounds together pin the mean to just under or at one update per sample. The lower
    // one guards against a solver that skips its work, which would pass the upper bound alone.
    EXPECT_GT(plain.solverStats().meanIterations(), 0.99);
}

// The noise goes beyond 1 so that inputs which round to something other than 0 and 1 can occur
// too. The comparison is exact, with no tolerance for values close to a whole number.
TEST(Bitcrush, OneBitGivesWholeNumbers) {
    auto in = tstest::noise(512, 1.5f, 3);
    auto out = preparedOp("bitcrush", 48000.0, {{"bits", 1}}).render(512, {in.data()});
    for (float y : out) EXPECT_EQ(y, std::round(y));
}

// Linearity is tested by level: a tone four times larger must come out 20 log10(4) = 12.04 dB
// louder. A cutoff that moved with the signal level would change the loss at 5 kHz and break that
// difference.
TEST(SamplerNonlinearity, NoBodyIsALinearLowpassAndLoudInputKeepsA200HzFloor) {
    auto quiet = tstest::sine(4800, 5000.0, 48000.0, 0.1);
    auto loud = tstest::sine(4800, 5000.0, 48000.0, 0.4);
    // Two separate ways to reach the linear case, body 0 and boot 1, each checked against its own
    // pair of renders.
    for (const ParamList& p : {ParamList{{"body", 0}}, ParamList{{"boot", 1}}}) {
        auto a = preparedOp("samplerNonlinearity", 48000.0, p).render(4800, {quiet.data()});
        auto b = preparedOp("samplerNonlinearity", 48000.0, p).render(4800, {loud.data()});
        EXPECT_NEAR(tstest::rmsDb(b, 2400) - tstest::rmsDb(a, 2400), 20 * std::log10(4.0), 0.01);
    }
    // Loud input at full body: the cutoff stops at 200 Hz, so a 100 Hz tone still passes.
    auto bass = tstest::sine(9600, 100.0, 48000.0, 50.0);
    // An amplitude of 50 drives the level-dependent cutoff far down. Without the floor it could
    // sink well below 100 Hz and take the tone with it.
    auto out = preparedOp("samplerNonlinearity", 48000.0, {{"body", 100}, {"mix", 1}}).render(9600, {bass.data()});
    EXPECT_GT(tstest::rmsDb(out, 4800), -30.0);
}

// drawScale 0 removes the sag, which leaves the fade as the only gain on the constant 0.5.
TEST(TubeRectifierSag, HeaterFadesInOverItsTime) {
    // One second of ramp plus 64 samples, so that index 48010 exists and lies past the end of the
    // fade.
    std::vector<float> in(48000 + 64, 0.5f);
    auto out = preparedOp("tubeRectifierSag", 48000.0, {{"heaterSec", 1.0}, {"drawScale", 0}}).render(48064, {in.data()});
    EXPECT_EQ(out[0], 0.0f);
    // Halfway through the second the gain is 0.5, so 0.5 * 0.5 = 0.25. One ramp step is only about
    // 1e-5, so the tolerance does not depend on which sample the ramp starts counting from.
    EXPECT_NEAR(out[24000], 0.25f, 1e-3);
    EXPECT_NEAR(out[48010], 0.5f, 1e-6);
}

TEST(PsuRectifierSag, ConstantDrawSettlesWhereRechargeMeetsIt) {
    // (UN - V) / RD = |x| drawScale: V = 450 - 500 * 0.5 * 0.5 = 325 V; gain = 0.5 + 0.5 * 325 / 450.
    std::vector<float> in(48000, 0.5f);
    // Uses the default settings and a full second of input, so the last sample shows the settled
    // supply: 0.5 * 0.86111 = 0.43056.
    auto out = preparedOp("psuRectifierSag").render(48000, {in.data()});
    EXPECT_NEAR(out.back(), 0.5 * (0.5 + 0.5 * 325.0 / 450.0), 1e-5);
}

TEST(XformerSat, LowCornerFollowsTheSourceImpedance) {
    // 6000 ohms puts the high-pass corner at 250 Hz (a1 = 0.0327 at 48 kHz).
    const ParamList p{{"sourceZ", 6000}, {"loss", 0}, {"air", 8}};
    // The level is kept at 0.001 so that the saturation stays close to linear and the ratio of
    // output to input measures the filter alone.
    auto corner = tstest::sine(9600, 250.0, 48000.0, 0.001);
    // 4 kHz is 16 times the corner, where a first-order high-pass loses only about 0.02 dB.
    auto above = tstest::sine(9600, 4000.0, 48000.0, 0.001);
    // Output level minus input level over the same window gives the gain in dB. A first-order
    // corner is 3.01 dB down.
    double atCorner = tstest::rmsDb(preparedOp("xformerSat", 48000.0, p).render(9600, {corner.data()}), 4800) -
                      tstest::rmsDb(corner, 4800);
    double well = tstest::rmsDb(preparedOp("xformerSat", 48000.0, p).render(9600, {above.data()}), 4800) -
                  tstest::rmsDb(above, 4800);
    EXPECT_NEAR(atCorner, -3.0, 0.5);
    EXPECT_NEAR(well, 0.0, 0.5);
}

// Steps through voices 0, 7, 14 up to 63, each with 1, 8 and 64 voices, so it includes voice
// indices at or beyond the voice count.
TEST(ComponentTolerance, LargestProfileStaysWithinItsSpread) {
    for (int voice = 0; voice < 64; voice += 7)
        for (int voices : {1, 8, 64}) {
            auto out = preparedOp("componentTolerance", 48000.0,
                                  {{"profile", 3}, {"amount", 1}, {"aging", 1}, {"voiceIdx", double(voice)}, {"numVoices", double(voices)}})
                           .render(16);
            // The op renders without an input here, and its value must be a constant offset: the
            // first and last samples must match exactly. A NaN would fail both checks.
            EXPECT_LE(std::fabs(out[0]), 900.0f);
            EXPECT_EQ(out[0], out[15]);
        }
}

}  // namespace

namespace {

// A glide ends exactly on its target (where a bare one-pole would stall a few
// ulps short), so a moved control ends up rendering like a fresh op.
TEST(SmoothedControls, AGlideEndsExactlyOnItsTarget) {
    auto in = tstest::noise(512, 0.8f, 5);
    for (const char* key : {"saturate", "hardClip", "chow"}) {
        SCOPED_TRACE(key);
        // The key is wrapped in std::string so that the text is compared and not the pointer. chow
        // moves its drive to 0.9; the other two move trim to -5.
        const char* name = std::string(key) == "chow" ? "drive" : "trim";
        const double value = std::string(key) == "chow" ? 0.9 : -5.0;
        // Starts on the defaults, so the later setParam has a distance to glide. `fresh` is
        // prepared with the value and starts on the target.
        auto moved = preparedOp(key);
        std::vector<float> hold(48000, 0.1f);
        moved.setParam(name, value);
        // One second of audio gives the glide time to finish before anything is compared. Its
        // output is thrown away.
        moved.render(48000, {hold.data()}, 512);
        auto fresh = preparedOp(key, 48000.0, {{name, value}});
        // Exact equality is the point: a control resting a few ulps off its target could change
        // some samples, which a tolerance would hide.
        EXPECT_EQ(moved.render(512, {in.data()}), fresh.render(512, {in.data()}));
    }
}

}  // namespace

namespace {

// At imbalance 0.5 the gains are 0.75 and -1.25. If the second output were computed after the
// first had overwritten the shared buffer, it would read 0.3 and give -0.375 instead of -0.5.
TEST(PhaseInverter, BothOutputsComeFromTheInputWhenOneSharesItsBuffer) {
    auto op = preparedOp("phaseInverter", 48000.0, {{"imbalance", 0.5}});
    std::vector<float> shared(64, 0.4f), neg(64);
    // Passes the buffers directly, so the first output really overwrites the input.
    op.call({shared.data()}, {shared.data(), neg.data()}, 64);
    EXPECT_FLOAT_EQ(shared.back(), 0.3f);
    EXPECT_FLOAT_EQ(neg.back(), -0.5f);
}

}  // namespace

namespace {

TEST(XformerSat, DriveChangeRampsAcrossTheNextBlockAndArrivesOnItsLastSample) {
    // Lowest corner and widest air: the output follows the driven input u closely.
    auto op = preparedOp("xformerSat", 48000.0, {{"sourceZ", 1}, {"loss", 0}, {"air", 8}});
    std::vector<float> ones(64, 1.0f);
    // This block lets the op settle at its starting gain of 1, from which the ramp begins.
    op.render(64, {ones.data()}, 64);
    op.setParam("drive", 36.0);
    auto ramp = op.render(64, {ones.data()}, 64);
    // 36 dB is a factor of 63.1, so the middle of the block, after 32 of 64 steps, should be near
    // 1 + 62.1 / 2 = 32.05.
    const double full = std::pow(10.0, 36.0 / 20.0);
    EXPECT_NEAR(ramp[63], full, full * 0.01);
    EXPECT_NEAR(ramp[31], 1.0 + (full - 1.0) * 32.0 / 64.0, full * 0.01);
    // The output is still rising into the last sample, so the ramp did not arrive early and then
    // hold.
    EXPECT_LT(ramp[62], ramp[63]);
}

}  // namespace

// Console, transistor and op-amp stages.
const double kPlus6Db = 1.9952623149688795;

// The tg12345AmpD factors are 25 dB (17.78), 26.5 dB (21.13) and 20 dB (10): fineGainDb 1.26 acts
// as 1.5 and -7 as -5, matching the settings table below. For fetStage at the defaults the resting
// term is 0.25 and the scale 3, so cut-off leaves 0.25 * 3 = 0.75, while gate conduction stops the
// other side at (0.25 - 1.3611) * 3 = -3.333. Rows with mix 0 and an output or trim setting check
// that this gain also reaches the dry signal.
INSTANTIATE_TEST_SUITE_P(
    Stages, SaturationValues,
    testing::Values(
        // Closed-loop gain 1/1.035 = 0.966 at the defaults; small-signal gain 0.966 * 0.025 * (20/0.6) * 0.6.
        ValueCase{"neveB104A", {}, 1e-4f, 1e-4f * 0.96618357 * 0.5, 1e-10},
        // A non-finite "gain" means 30 dB: f = 31.62 / 2.107 = 15.01.
        ValueCase{"neveB104A", {{"gain", NAN}}, 1e-5f, 1e-5f * 15.009 * 0.5, 1e-8},
        ValueCase{"neveB104A", {{"gain", 66}, {"drive", 24}}, 1.0f, std::tanh(0.6), 1e-6},
        ValueCase{"neveB104A", {{"mix", 0}, {"output", 6}}, 0.3f, 0.3f * kPlus6Db, 1e-6},
        ValueCase{"neveBA283OpAmp", {{"mix", 0}, {"output", -6}}, 0.3f, 0.3f / kPlus6Db, 1e-6},
        ValueCase{"tg12345AmpD", {{"character", 0}}, 0.01f, 0.01f * 17.7827941, 1e-6},
        ValueCase{"tg12345AmpD", {{"character", 0}, {"fineGainDb", 1.26}}, 0.01f, 0.01f * 21.1348904, 1e-6},
        ValueCase{"tg12345AmpD", {{"character", 0}, {"fineGainDb", -7}}, 0.01f, 0.01f * 10.0, 1e-6},
        // The clipper's ceilings: 14.142 up, 0.88 of it down.
        ValueCase{"tg12345AmpD", {{"drive", 24}}, 1.0f, 14.142, 0.02},
        ValueCase{"tg12345AmpD", {{"drive", 24}}, -1.0f, -12.445, 0.02},
        ValueCase{"tg12345MicAmp", {{"character", 0}, {"gain", 58}, {"trim", 6}}, 0.3f, 0.3f * kPlus6Db, 1e-6},
        ValueCase{"bjtSingleStage", {{"drive", 0}}, 0.5f, 0.0, 0.0},
        // Small signals see a gain of about -trim (the rational curve's slope at the
        // bias point over the tanh slope 1 - sb^2 normalising it: 1.03 .. 1.04).
        ValueCase{"bjtSingleStage", {}, 1e-3f, -1e-3, 6e-5},
        ValueCase{"bjtSingleStage", {{"trim", 2}}, 1e-3f, -2e-3, 1.2e-4},
        ValueCase{"discreteClassAStage", {}, 1e-3f, -1e-3, 6e-5},
        ValueCase{"discreteClassAStage", {{"topology", 3}}, 1e-3f, -1e-3, 6e-5},
        // y = -u - u^2/3 at the defaults.
        ValueCase{"fetStage", {}, 0.1f, -0.1f - 0.1f * 0.1f / 3.0, 1e-6},
        ValueCase{"fetStage", {}, -0.1f, 0.1f - 0.1f * 0.1f / 3.0, 1e-6},
        // Zero gate bias: c = 1, gm = 2/3.
        ValueCase{"fetStage", {{"bias", 0}}, 0.1f, (1.0 - std::pow(1.0 + 0.1f / 3.0, 2)) * 1.5, 1e-6},
        // Gate conduction at vgs = 0.5 V and cut-off at vp.
        ValueCase{"fetStage", {}, 5.0f, (0.25 - std::pow(1.0 + 0.5 / 3.0, 2)) * 3.0, 1e-6},
        ValueCase{"fetStage", {}, -5.0f, 0.75, 1e-6},
        ValueCase{"ne5534Stage", {{"character", 0}, {"drive", 6}}, 0.5f, 0.5f * kPlus6Db, 1e-6},
        ValueCase{"germaniumBuffer", {{"mix", 0}, {"output", 6}}, 0.3f, 0.3f * kPlus6Db, 1e-6}),
    [](const auto& info) { return std::string(info.param.key) + std::to_string(info.index); });

// Covers range ends (gain 60 to 40, bias 7 to 5), a half rounding up (topology 2.5 to 3), and NAN
// fallbacks that differ by op even for the same name: gain becomes 20 in one and 30 in another.
INSTANTIATE_TEST_SUITE_P(
    Stages, SaturationSameAs,
    testing::Values(SameCase{"neveBA283OpAmp", {{"gain", 60}}, {{"gain", 40}}},
                    SameCase{"neveBA283OpAmp", {{"feedback", 2}}, {{"feedback", 1}}},
                    SameCase{"neveBA283OpAmp", {{"gain", NAN}}, {{"gain", 20}}},
                    SameCase{"tg12345AmpD", {{"fineGainDb", 1.26}}, {{"fineGainDb", 1.5}}},
                    SameCase{"tg12345AmpD", {{"fineGainDb", -7}}, {{"fineGainDb", -5}}},
                    SameCase{"tg12345MicAmp", {{"gain", NAN}}, {{"gain", 30}}},
                    SameCase{"discreteClassAStage", {{"topology", 2.5}}, {{"topology", 3}}},
                    SameCase{"fetStage", {{"bias", 7}}, {{"bias", 5}}},
                    SameCase{"germaniumBuffer", {{"drive", NAN}}, {{"drive", 6}}}),
    [](const auto& info) { return std::string(info.param.key) + std::to_string(info.index); });

// Overdrive, fuzz, tape, cabinet and drum-bus ops.
const double kMinus6Db = 0.50118723362727224;

// The dry path is not the same for each op. With mix 0, analogWarmer and germaniumInstability
// still apply a default of -6 dB, so 0.3 becomes 0.1504. guitarCabinet applies trim as a plain
// factor of 2, while drumBus ignores its trim of 12 and must return the input bit for bit. A
// tapeSim drive of 0 gives silence, so there drive acts as a multiplier and not as decibels.
INSTANTIATE_TEST_SUITE_P(
    DriveAndTape, SaturationValues,
    testing::Values(
        ValueCase{"analogWarmer", {{"mix", 0}}, 0.3f, 0.3f * kMinus6Db, 1e-6},
        ValueCase{"analogWarmer", {}, 0.0f, 0.0, 0.0},
        ValueCase{"adaptiveSaturator", {{"mix", 0}, {"output", 6}}, 0.3f, 0.3f * kPlus6Db, 1e-6},
        ValueCase{"adaptiveSaturator", {{"adaptDepth", 0}, {"drive", 24}, {"output", -6}}, 0.8f, 0.8f * kMinus6Db, 1e-6},
        ValueCase{"exciter", {{"mix", 0}}, 0.3f, 0.3f, 0.0},
        ValueCase{"germaniumInstability", {{"mix", 0}}, 0.3f, 0.3f * kMinus6Db, 1e-6},
        ValueCase{"germaniumInstability", {}, 0.0f, 0.0, 0.0},
        ValueCase{"bigMuffFuzz", {{"mix", 0}}, 0.3f, 0.3f, 0.0},
        ValueCase{"bigMuffFuzz", {{"sustain", 0}, {"mix", 1}}, 0.3f, 0.0, 1e-9},
        ValueCase{"tapeSim", {{"drive", 0}}, 0.5f, 0.0, 0.0},
        ValueCase{"wowFlutter", {{"mix", 0}}, 0.3f, 0.3f, 0.0},
        ValueCase{"magneticDropout", {{"mix", 0}, {"output", 6}}, 0.3f, 0.3f * kPlus6Db, 1e-6},
        ValueCase{"guitarCabinet", {{"mix", 0}, {"trim", 2}}, 0.3f, 0.6, 1e-6},
        ValueCase{"drumBus", {{"mix", 0}, {"trim", 12}}, 0.3f, 0.3f, 0.0}),
    [](const auto& info) { return std::string(info.param.key) + std::to_string(info.index); });

// The tapeSim limit of 23520 Hz is 0.49 times the 48 kHz used by the test, so a change of rate
// there may need a new number here. The guitarCabinet rows check rounding (1.5 to 2) and the upper
// end (9 to 2) separately. drumBus comp behaves like a switch in this row: 0.6 must render the
// same as 100.
INSTANTIATE_TEST_SUITE_P(
    DriveAndTape, SaturationSameAs,
    testing::Values(SameCase{"analogOverdriveCore", {{"voicing", 7}}, {{"voicing", 4}}},
                    SameCase{"analogOverdriveCore", {{"drive", 3}}, {{"drive", 1}}},
                    SameCase{"analogWarmer", {{"tone", NAN}}, {{"tone", 8000}}},
                    SameCase{"analogWarmer", {{"asym", 5}}, {{"asym", 1}}},
                    SameCase{"adaptiveSaturator", {{"curve", 7}}, {{"curve", 2}}},
                    SameCase{"adaptiveSaturator", {{"curve", -3}}, {{"curve", 0}}},
                    SameCase{"adaptiveSaturator", {{"release", NAN}}, {{"release", 120}}},
                    SameCase{"exciter", {{"tune", 1e6}}, {{"tune", 15000}}},
                    SameCase{"germaniumInstability", {{"tempC", NAN}}, {{"tempC", 25}}},
                    SameCase{"bigMuffFuzz", {{"tone", 3}}, {{"tone", 1}}},
                    SameCase{"tapeSim", {{"hfHz", 1e6}}, {{"hfHz", 23520}}},
                    SameCase{"magneticDropout", {{"driveDb", NAN}}, {{"driveDb", 0}}},
                    SameCase{"guitarCabinet", {{"model", 1.5}}, {{"model", 2}}},
                    SameCase{"guitarCabinet", {{"model", 9}}, {{"model", 2}}},
                    SameCase{"drumBus", {{"comp", 0.6}}, {{"comp", 100}}},
                    SameCase{"drumBus", {{"driveMode", 1.6}}, {{"driveMode", 2}}}),
    [](const auto& info) { return std::string(info.param.key) + std::to_string(info.index); });
