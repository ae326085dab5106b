// The in-graph compressor's detector ("envelope") and gain computer ("tessaro"),
// alone and chained as envelope -> tessaro -> gain in a graph.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dynamics_measure.h"
#include "runtime/graph_runtime.h"
#include "support/op_driver.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;
using namespace tstest::dyn;

// Checks the detector, the gain computer and the compressor built from both against levels and
// curves worked out in the tests. The detector turns each channel into an envelope that is scaled
// by "amount" and shifted by "offset"; the gain computer turns such an envelope into a gain
// change, gain minus one. Detector tests mostly hold a constant level and read the last sample,
// and several keep one instance across renders to show what survives a parameter change or a
// reset. The gain computer is held to exactGainChange, a double-precision statement of its curve,
// and the later tests load both ops into a graph runtime.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Renders "envelope" with in (L, R) and scIn (L, R); returns env left and right.
std::vector<Signal> envelopeOf(OpDriver& op, int n, const float* inL, const float* inR, const float* scL = nullptr,
                               const float* scR = nullptr) {
    // The input order is fixed: main left, main right, sidechain left, sidechain right. A null
    // pointer stands for an unconnected input.
    return op.renderAll(n, {inL, inR, scL, scR});
}

// ------------------------------------------------------------------ envelope

TEST(Envelope, ConstantLevelSettlesAtAmountTimesLevel) {
    Signal half = filled(4800, 0.5f);
    auto negated = preparedOp("envelope");
    auto out = envelopeOf(negated, 4800, half.data(), half.data());
    // With the defaults the envelope comes out negated, so in these tests a more negative output
    // means a higher level.
    EXPECT_NEAR(out[0].back(), -0.5, 1e-6);
    EXPECT_NEAR(out[1].back(), -0.5, 1e-6);
    auto plain = preparedOp("envelope", 48000, {{"amount", 1}, {"offset", 0.25}});
    // Amount 1 and offset 0.25 give 1 * 0.5 + 0.25 = 0.75.
    EXPECT_NEAR(envelopeOf(plain, 4800, half.data(), half.data())[0].back(), 0.75, 1e-6);
}

TEST(Envelope, UnitStepReachesOneMinusOneOverEAtTheAttackTime) {
    Signal step = filled(480, 1.0f);
    auto op = preparedOp("envelope");
    auto out = envelopeOf(op, 480, step.data(), step.data());
    // Index 239 is the 240th sample, and 240 / 48000 is 5 ms, the default attack.
    EXPECT_NEAR(out[0][239], -0.63212, 1e-5);  // 5 ms at 48 kHz
    EXPECT_NEAR(out[1][239], -0.63212, 1e-5);
}

TEST(Envelope, AttackTimesBelowATenthOfAMillisecondActAsOne) {
    Signal step = filled(64, 1.0f);
    // The 0.1 ms render is the reference, and equality is exact: shorter and negative times must
    // end up with the very same coefficient.
    auto reference = preparedOp("envelope", 48000, {{"attack", 0.1}});
    Signal expected = envelopeOf(reference, 64, step.data(), step.data())[0];
    for (double attack : {0.0, -5.0}) {
        auto op = preparedOp("envelope", 48000, {{"attack", attack}});
        EXPECT_EQ(envelopeOf(op, 64, step.data(), step.data())[0], expected) << attack;
    }
}

TEST(Envelope, FixedAttackReleaseModeIgnoresTheTimesUntilItReturnsToZero) {
    Signal step = filled(480, 1.0f);
    auto fixed = preparedOp("envelope", 48000, {{"arMode", 1}});
    auto slowFixed = preparedOp("envelope", 48000, {{"arMode", 1}, {"attack", 100}});
    const Signal fixedOut = envelopeOf(fixed, 480, step.data(), step.data())[0];
    // An attack of 100 ms changes nothing while the fixed mode is on, but the setting is kept and
    // takes effect further down.
    EXPECT_EQ(fixedOut, envelopeOf(slowFixed, 480, step.data(), step.data())[0]);
    EXPECT_NEAR(fixedOut[47], -(1.0 - std::exp(-1.0)), 1e-3);  // 1 ms attack
    slowFixed.setParam("arMode", 0);
    // Without the reset the detector would start from its settled level and the rise could not be
    // timed.
    slowFixed.reset();
    // 480 samples are 10 ms, a tenth of the 100 ms attack set at creation, so the level reaches 1
    // - e^-0.1 = 0.095.
    EXPECT_NEAR(envelopeOf(slowFixed, 480, step.data(), step.data())[0][479], -(1.0 - std::exp(-0.1)), 1e-4);
}

TEST(Envelope, LinkedModeCarriesTheLouderChannelOnBoth) {
    Signal loud = filled(4800, 0.8f), quiet = filled(4800, 0.2f);
    auto op = preparedOp("envelope", 48000, {{"linkMode", 1}});
    auto out = envelopeOf(op, 4800, loud.data(), quiet.data());
    EXPECT_NEAR(out[0].back(), -0.8, 1e-6);
    EXPECT_EQ(out[0], out[1]);
}

TEST(Envelope, MidSideModeSeesNoSideInIdenticalChannels) {
    Signal same = filled(4800, 0.5f);
    auto op = preparedOp("envelope", 48000, {{"linkMode", 2}});
    auto out = envelopeOf(op, 4800, same.data(), same.data());
    // The first output carries the mid and the second the side. Identical channels at 0.5 give a
    // mid of 0.5, so the sum of the two is halved.
    EXPECT_NEAR(out[0].back(), -0.5, 1e-6);
    EXPECT_LT(std::fabs(out[1].back()), 1e-12);
}

TEST(Envelope, SidechainSelectFollowsTheSidechainOnlyWhenConnected) {
    Signal main = filled(4800, 0.5f), side = filled(4800, 0.1f);
    auto op = preparedOp("envelope", 48000, {{"sidechainSelect", 1}});
    // The sidechain is selected but not connected, so the detector has to fall back to the main
    // input and not to silence.
    EXPECT_NEAR(envelopeOf(op, 4800, main.data(), main.data())[0].back(), -0.5, 1e-6);
    op.reset();
    auto out = envelopeOf(op, 4800, main.data(), main.data(), side.data(), side.data());
    EXPECT_NEAR(out[0].back(), -0.1, 1e-6);
    EXPECT_NEAR(out[1].back(), -0.1, 1e-6);
}

TEST(Envelope, DetectorSourceSetOnTheLeftChannelOnly) {
    Signal left = filled(4800, 0.5f), right = filled(4800, 0.25f);
    auto op = preparedOp("envelope");
    // The last argument is the channel, 0 for left and 1 for right; the right detector keeps its
    // own input.
    op.setParamCh("detectorSource", 3, 0);  // left detector listens to the right main input
    auto out = envelopeOf(op, 4800, left.data(), right.data());
    EXPECT_NEAR(out[0].back(), -0.25, 1e-6);
    EXPECT_NEAR(out[1].back(), -0.25, 1e-6);
    op.setParamCh("detectorSource", 2, 1);  // right detector listens to the left main input
    // There is no reset before this render: 4800 samples are 20 attack times, enough for the right
    // detector to climb from 0.25 to 0.5.
    auto swapped = envelopeOf(op, 4800, left.data(), right.data());
    EXPECT_NEAR(swapped[1].back(), -0.5, 1e-6);
}

// Crossed detector sources (left hears the right input, right the left) with
// each output written over its own input's buffer, as the runtime may run the
// op in place: every law and placement gives the bits of separate buffers.
TEST(Envelope, CrossedDetectorSourcesRunInPlaceAsOnSeparateBuffers) {
    constexpr int kFrames = 2048, kBlock = 64;
    const Signal left = noise(kFrames, 0.5f, 3), right = noise(kFrames, 0.2f, 4);
    const ParamList laws[] = {{},
                              {{"detectorMode", 1}},
                              {{"detectorPlacement", 1}},
                              {{"detectorMode", 1}, {"detectorPlacement", 1}},
                              {{"arMode", 2}, {"scHpfHz", 100}, {"scShape", 1}}};
    for (const ParamList& law : laws) {
        SCOPED_TRACE(testing::Message() << "law " << &law - laws);
        // Builds a fresh op for each call, so the separate and the in-place run start from the
        // same state and share nothing.
        auto crossed = [&law] {
            auto op = preparedOp("envelope", 48000, law);
            op.setParamCh("detectorSource", 3, 0);
            op.setParamCh("detectorSource", 2, 1);
            return op;
        };
        auto separate = crossed(), shared = crossed();
        const auto expected = envelopeOf(separate, kFrames, left.data(), right.data());
        // The buffers start as copies of the inputs and are overwritten block by block. An op that
        // wrote the left output before the right detector had read the left input would hear its
        // own result, and the outputs would differ.
        Signal outL = left, outR = right;
        for (int at = 0; at < kFrames; at += kBlock)
            shared.call({outL.data() + at, outR.data() + at}, {outL.data() + at, outR.data() + at}, kBlock);
        EXPECT_EQ(outL, expected[0]);
        EXPECT_EQ(outR, expected[1]);
    }
}

TEST(Envelope, SidechainHighPassRemovesAConstantLevel) {
    Signal dc = filled(48000, 0.5f);
    auto op = preparedOp("envelope", 48000, {{"scHpfHz", 1000}});
    EXPECT_GT(envelopeOf(op, 48000, dc.data(), dc.data())[0].back(), -1e-3);
    op.setParam("scHpfHz", 0);  // off again: the level passes
    // The same instance goes on without a reset, so this also shows that a filter switched off
    // leaves nothing behind once the level has settled.
    EXPECT_NEAR(envelopeOf(op, 48000, dc.data(), dc.data())[0].back(), -0.5, 1e-4);
}

TEST(Envelope, BandShapesPassTheirBandAndCutOutside) {
    struct Case {
        double shape;
        double freqHz;
        double minLevel, maxLevel;
    };
    // Shape 1 passes 1 kHz at about its own level and cuts 20 Hz; shape 2 lifts 1 kHz above its
    // own level and cuts 12 kHz. Amount 1 keeps the envelope positive, so the bounds read as plain
    // levels.
    const Case cases[] = {{1, 1000, 0.6, 1.1}, {1, 20, 0.0, 0.15}, {2, 1000, 1.2, 2.1}, {2, 12000, 0.0, 0.5}};
    for (const Case& c : cases) {
        Signal s = sine(9600, c.freqHz, 48000);
        auto op = preparedOp("envelope", 48000, {{"scShape", c.shape}, {"amount", 1}});
        double level = envelopeOf(op, 9600, s.data(), s.data())[0].back();
        EXPECT_GT(level, c.minLevel) << c.shape << " " << c.freqHz;
        EXPECT_LT(level, c.maxLevel) << c.shape << " " << c.freqHz;
    }
}

TEST(Envelope, LogPlacementFallsTowardTheMinus240DbFloorInSilence) {
    Signal silence = filled(48000, 0.0f);
    auto op = preparedOp("envelope", 48000, {{"detectorPlacement", 1}, {"release", 5}});
    // The minus sign undoes the default negation before the conversion to decibels. One second is
    // 200 release times at 5 ms, long enough to come down to the floor, which is 1e-12 as a linear
    // value.
    double level = -envelopeOf(op, 48000, silence.data(), silence.data())[0].back();
    EXPECT_NEAR(dbOf(level), -240.0, 1.0);
}

// Kept as the law is written: the release stage starts at 0 dB after a reset.
TEST(Envelope, SmoothDecoupledLogLawRisesFirstAfterAReset) {
    Signal silence = filled(24000, 0.0f);
    auto op = preparedOp("envelope", 48000, {{"detectorPlacement", 1}, {"detectorMode", 1}});
    Signal out = envelopeOf(op, 24000, silence.data(), silence.data())[0];
    // The output is the negated level, so a smaller number here means that the level went up.
    EXPECT_LT(out[2400], out[0]);        // the level has risen toward 1.0
    EXPECT_GT(out[23999], out[2400]);    // then falls at the release rate
}

TEST(Envelope, UnconnectedInputWritesTheOffsetAndKeepsTheState) {
    Signal half = filled(4800, 0.5f);
    auto op = preparedOp("envelope", 48000, {{"offset", 0.125}});
    envelopeOf(op, 4800, half.data(), half.data());
    auto idle = envelopeOf(op, 64, nullptr, nullptr);
    EXPECT_FLOAT_EQ(idle[0][0], 0.125f);
    EXPECT_FLOAT_EQ(idle[1][63], 0.125f);
    // A single sample is enough: with the kept state it reads -0.5 + 0.125 = -0.375 at once,
    // whereas a detector starting from zero would have moved by only about 0.002 and read near
    // 0.123.
    EXPECT_NEAR(envelopeOf(op, 1, half.data(), half.data())[0][0], -0.375, 1e-6);
}

TEST(Envelope, NonFiniteInputClearsTheDetectorsAndPlaysOn) {
    for (double linkMode : {0.0, 1.0, 2.0}) {
        Signal bad = filled(64, std::numeric_limits<float>::quiet_NaN());
        Signal half = filled(4800, 0.5f);
        // The NaN attack adds a second case to the bad input: the setting has to be ignored as
        // well, or the later level could not settle at 0.5.
        auto op = preparedOp("envelope", 48000, {{"linkMode", linkMode}, {"attack", kNaN}});
        envelopeOf(op, 64, bad.data(), bad.data());
        auto out = envelopeOf(op, 4800, half.data(), half.data());
        EXPECT_TRUE(allFinite(out[0])) << linkMode;
        EXPECT_NEAR(out[0].back(), -0.5, 1e-6) << linkMode;
    }
}

TEST(Envelope, ARateThatIsNotPositiveFallsBackTo48kHz) {
    Signal step = filled(480, 1.0f);
    // At these rates the 5 ms attack must still last 240 samples, as it does at 48 kHz.
    for (double rate : {0.0, -1.0, kNaN}) {
        auto op = preparedOp("envelope", rate);
        EXPECT_NEAR(envelopeOf(op, 480, step.data(), step.data())[0][239], -0.63212, 1e-5) << rate;
    }
}

// ------------------------------------------------------------------- tessaro

double grOf(const ParamList& params, double input) {
    // Four samples are enough because the settings are given at creation and the input is
    // constant; both channels get the same signal and the last sample of the left output is
    // returned.
    Signal x = filled(4, static_cast<float>(input));
    return preparedOp("tessaro", 48000, params).render(4, {x.data(), x.data()})[3];
}

TEST(Tessaro, StaticCurvePoints) {
    struct Case {
        ParamList params;
        double input;
        double gr;
    };
    const double atThreshold = fromDb(-18), belowKnee = fromDb(-30), quiet = fromDb(-60);
    // With the defaults, full scale is 18 dB over the threshold and ratio 4 leaves 4.5 dB of that:
    // -13.5 dB, a gain of 0.21135 and a change of -0.78865. At the threshold the knee takes off
    // 0.5625 dB. With upRatio 2, -60 dB is raised by 10 dB, and a zero input meets the 30 dB depth
    // limit. Rows that set a value outside its range expect the result of the nearest end.
    const Case cases[] = {
        {{}, 1.0, -0.78865},
        {{}, -1.0, -0.78865},
        {{}, atThreshold, -0.062708},
        {{}, belowKnee, 0.0},
        {{{"curveMode", 1}}, 1.0, -0.87411},
        {{{"curveMode", 2}}, 1.0, 500.187},
        {{{"upRatio", 2}}, quiet, 2.16228},
        {{{"upRatio", 2}}, 0.0, 30.6228},
        {{{"varMuIntensity", 1}}, 1.0, -0.95130},
        {{{"ratio", 100}}, 1.0, fromDb(-17.1) - 1.0},
        {{{"ratio", 0.5}}, 1.0, 0.0},  // ratio 1: no change
        {{{"thresholdDb", -70}}, 1.0, grOf({{"thresholdDb", -60}}, 1.0)},
        {{{"kneeDb", 0}}, fromDb(-18), grOf({{"kneeDb", 0.5}}, fromDb(-18))},
        {{{"thresholdDb", kNaN}}, 1.0, -0.78865},
    };
    for (const Case& c : cases) {
        double gr = grOf(c.params, c.input);
        // The tolerance grows with the result, since the row near 500 could not be met to 1e-5 in
        // float.
        EXPECT_NEAR(gr, c.gr, std::max(1e-5, std::fabs(c.gr) * 1e-5)) << c.input;
    }
}

// The curve's settings, as the op's parameters name them.
struct CurveSettings {
    // These defaults have to match the op's own: the glide test starts an op without setting them
    // and takes them as the starting point.
    double ratio = 4, thresholdDb = -18, kneeDb = 6, curveMode = 0, varMuIntensity = 0, upRatio = 1,
           upThresholdDb = -40, upDepthDb = 30;

    ParamList params() const {
        return {{"ratio", ratio},         {"thresholdDb", thresholdDb},       {"kneeDb", kneeDb},
                {"curveMode", curveMode}, {"varMuIntensity", varMuIntensity}, {"upRatio", upRatio},
                {"upThresholdDb", upThresholdDb}, {"upDepthDb", upDepthDb}};
    }
};

// The curve as written, with the exact log10 and pow in double: the reference
// the op's arithmetic is held to.
double exactGainChange(double x, const CurveSettings& p) {
    // varMuIntensity is applied first and the limits after it: intensity 1 turns the defaults into
    // ratio 8, threshold -30 and knee 1.8.
    const double R = std::clamp(p.ratio * (1.0 + p.varMuIntensity), 1.0, 20.0);
    const double T = std::clamp(p.thresholdDb - 12.0 * p.varMuIntensity, -60.0, 0.0);
    const double K = std::max(p.kneeDb * (1.0 - 0.7 * p.varMuIntensity), 0.5);
    const double c = p.curveMode;
    // S is the change in slope above the threshold. The two forms meet at curve mode 1, where both
    // give -1 and the output stays flat; at mode 2 with ratio 4 it is 3, so each decibel over the
    // threshold adds 3 dB of gain.
    const double S = c <= 1.0 ? (1.0 / R - 1.0) - c / R : R * (c - 1.0) - 1.0;
    // The added 1e-12 keeps the logarithm finite: a zero input reads as -240 dB.
    const double L = 20.0 * std::log10(std::fabs(x) + 1e-12);
    double Q = L;
    // The quadratic meets both straight lines: it adds nothing at the lower edge and S * K / 2 at
    // the upper one. K is at least 0.5, so the division is defined.
    if (L > T - K / 2 && L < T + K / 2)
        Q = L + S * (L - T + K / 2) * (L - T + K / 2) / (2.0 * K);
    else if (L >= T + K / 2)
        Q = T + (1.0 + S) * (L - T);
    // The upward part can only raise the output, because of the outer max, and the inner min
    // limits the lift to upDepthDb. A ratio of 1.001 or less switches it off.
    if (p.upRatio > 1.001) Q = std::max(Q, std::min(p.upThresholdDb + (L - p.upThresholdDb) / p.upRatio, L + p.upDepthDb));
    return std::pow(10.0, (Q - L) / 20.0) - 1.0;
}

// The op's gain change against the exact one: the gain within 1e-9 (-180 dB)
// of the exact gain, give or take the float output's own step; where that step
// is fine enough to show it (gains from -40 dB up), within -100 dB.
void expectOnTheExactCurve(float gr, double exact) {
    const float rounded = static_cast<float>(exact);
    // For a value r above -1, 2r + 1 is greater than r, so this is the distance to the next float
    // above it.
    const double step = std::fabs(std::nextafter(rounded, 2.0f * rounded + 1.0f) - rounded);
    EXPECT_LE(std::fabs(gr - exact), 1e-9 * (1.0 + exact) + step);
    // Close to -1 floats lie about 6e-8 apart. Against a gain of 0.01 that is a relative 6e-6,
    // still under the 1e-5 limit; at smaller gains the spacing alone would break it.
    if (1.0 + exact >= 0.01) {
        EXPECT_LT(std::fabs((1.0 + gr) / (1.0 + exact) - 1.0), 1e-5);
    }
}

// Levels from -250 to +20 dB, both signs, through curves of every kind.
TEST(Tessaro, FollowsTheExactCurveAtEveryLevel) {
    CurveSettings defaults, flat, expanding, varMu, steep, upward, steepExpanding;
    flat.curveMode = 1;
    expanding.curveMode = 2;
    varMu.varMuIntensity = 0.5;
    steep.ratio = 20, steep.thresholdDb = -60, steep.kneeDb = 0;
    upward.upRatio = 3, upward.upThresholdDb = -50, upward.upDepthDb = 20;
    // The largest gain of the set: S is 19, so +20 dB in asks for 380 dB more, a gain of 1e19 that
    // a float can still hold.
    steepExpanding.ratio = 20, steepExpanding.curveMode = 2, steepExpanding.thresholdDb = 0, steepExpanding.kneeDb = 12;
    Signal x;
    // The uneven step of 0.173 dB keeps the levels from landing only on round values, and the sign
    // alternates because the curve depends on magnitude alone.
    for (double db = -250.0; db <= 20.0; db += 0.173) x.push_back(static_cast<float>((x.size() % 2 ? -1 : 1) * fromDb(db)));
    x.push_back(0.0f);
    const int n = static_cast<int>(x.size());
    for (const CurveSettings& curve : {defaults, flat, expanding, varMu, steep, upward, steepExpanding}) {
        const Signal gr = preparedOp("tessaro", 48000, curve.params()).render(n, {x.data(), x.data()}, n);
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(testing::Message() << "curve mode " << curve.curveMode << " ratio " << curve.ratio << " at "
                                            << x[static_cast<std::size_t>(i)]);
            expectOnTheExactCurve(gr[static_cast<std::size_t>(i)], exactGainChange(x[static_cast<std::size_t>(i)], curve));
        }
    }
}

// Every setting changed at once glides across the next call, sample by sample
// on the exact curve of the glided settings; so does the linked mode's.
TEST(Tessaro, GlidesEverySettingOnTheExactCurve) {
    const CurveSettings from;
    CurveSettings to;
    to.ratio = 8, to.thresholdDb = -30, to.kneeDb = 2, to.curveMode = 2, to.varMuIntensity = 0.5, to.upRatio = 4,
    to.upThresholdDb = -60, to.upDepthDb = 10;
    auto glided = [&](int s, int n, bool upwardGlides) {
        // s counts the steps taken out of n, so s = n lands on the new setting, up to rounding.
        auto at = [&](double a, double b) { return a + s * ((b - a) / n); };
        CurveSettings p;
        p.ratio = at(from.ratio, to.ratio), p.thresholdDb = at(from.thresholdDb, to.thresholdDb);
        p.kneeDb = at(from.kneeDb, to.kneeDb), p.curveMode = at(from.curveMode, to.curveMode);
        p.varMuIntensity = at(from.varMuIntensity, to.varMuIntensity);
        // The linked run passes false here: its three upward settings are expected at their new
        // values from the first sample, while the others glide.
        p.upRatio = upwardGlides ? at(from.upRatio, to.upRatio) : to.upRatio;
        p.upThresholdDb = upwardGlides ? at(from.upThresholdDb, to.upThresholdDb) : to.upThresholdDb;
        p.upDepthDb = upwardGlides ? at(from.upDepthDb, to.upDepthDb) : to.upDepthDb;
        return p;
    };
    constexpr int n = 64;
    Signal x(n), quiet(n);
    for (int i = 0; i < n; ++i) {
        // The ramp climbs from -80 to +14.5 dB within the call, so it crosses the thresholds while
        // they are moving. The quiet channel stays at -90 dB.
        x[static_cast<std::size_t>(i)] = static_cast<float>(fromDb(-80.0 + 1.5 * i));
        quiet[static_cast<std::size_t>(i)] = static_cast<float>(fromDb(-90.0));
    }
    for (int linkMode : {0, 1}) {
        SCOPED_TRACE(linkMode);
        auto op = preparedOp("tessaro", 48000, {{"linkMode", linkMode}});
        // A call at the starting settings comes first, so that the writes below are changes the
        // next call has to glide to.
        op.render(n, {x.data(), quiet.data()}, n);
        for (const auto& [name, value] : to.params()) op.setParam(name, value);
        const auto gr = op.renderAll(n, {x.data(), quiet.data()}, n);
        for (int i = 0; i < n; ++i) {
            // Sample i has already taken i + 1 steps, so the first sample is no longer at the old
            // settings.
            const CurveSettings p = glided(i + 1, n, linkMode == 0);
            double exact = exactGainChange(x[static_cast<std::size_t>(i)], p);
            // The linked gain is the lower of the two channels' gain changes, both taken on the
            // same glided curve.
            if (linkMode == 1) exact = std::min(exact, exactGainChange(quiet[static_cast<std::size_t>(i)], p));
            SCOPED_TRACE(i);
            expectOnTheExactCurve(gr[0][static_cast<std::size_t>(i)], exact);
        }
    }
}

TEST(Tessaro, LinkModes) {
    Signal loud = filled(64, 1.0f), quiet = filled(64, static_cast<float>(fromDb(-40)));
    auto linked = preparedOp("tessaro", 48000, {{"linkMode", 1}}).renderAll(64, {loud.data(), quiet.data()});
    EXPECT_NEAR(linked[0][63], -0.78865, 1e-5);
    // The quiet channel at -40 dB lies below the knee and would be left alone by itself; linked,
    // it takes the loud channel's reduction.
    EXPECT_EQ(linked[0], linked[1]);
    auto off = preparedOp("tessaro", 48000, {{"linkMode", 3}}).renderAll(64, {loud.data(), loud.data()});
    // Mode 3 gives no gain change at all, even at full scale on both inputs.
    EXPECT_EQ(off[0], Signal(64, 0.0f));
    EXPECT_EQ(off[1], Signal(64, 0.0f));
    auto own = preparedOp("tessaro", 48000, {{"linkMode", 2}}).renderAll(64, {loud.data(), quiet.data()});
    EXPECT_NEAR(own[0][63], -0.78865, 1e-5);
    EXPECT_EQ(own[1][63], 0.0f);
}

TEST(Tessaro, PerChannelCurves) {
    Signal loud = filled(4, 1.0f);
    auto op = preparedOp("tessaro");
    op.setParamCh("ratio", 1, 1);  // the right channel stops compressing
    auto out = op.renderAll(4, {loud.data(), loud.data()});
    EXPECT_NEAR(out[0][3], -0.78865, 1e-5);
    EXPECT_NEAR(out[1][3], 0.0, 1e-6);
}

TEST(Tessaro, ThresholdGlidesAcrossTheCallAfterAChange) {
    Signal loud = filled(64, 1.0f);
    Signal outL(64), outR(64);
    auto op = preparedOp("tessaro");
    op.call({loud.data(), loud.data()}, {outL.data(), outR.data()}, 64);
    op.setParam("thresholdDb", -30);
    op.call({loud.data(), loud.data()}, {outL.data(), outR.data()}, 64);
    // i counts steps, so the sample read is i - 1. At 32 the threshold stands at -24 and the
    // change is 0.75 * -24 = -18 dB.
    for (int i : {1, 32, 64}) {
        double threshold = -18.0 - 12.0 * i / 64.0;  // above the knee at 0 dB: Q = T + (L - T) / 4
        EXPECT_NEAR(outL[static_cast<std::size_t>(i - 1)], fromDb(0.75 * threshold) - 1.0, 1e-5) << i;
    }
    op.call({loud.data(), loud.data()}, {outL.data(), outR.data()}, 64);
    // The glide is spent after one call, so the first sample of the next one already sits at the
    // new threshold.
    EXPECT_NEAR(outL[0], fromDb(0.75 * -30.0) - 1.0, 1e-5);
}

TEST(Tessaro, UnconnectedInputGivesNoChange) {
    auto out = preparedOp("tessaro").renderAll(64, {nullptr, nullptr});
    EXPECT_EQ(out[0], Signal(64, 0.0f));
}

// ------------------------------------------------- envelope -> tessaro -> gain

// The expected static curve: output level in dB for an input level in dB.
double staticCurveDb(double level, double threshold, double ratio, double knee) {
    // Both sides are doubled so the edges are tested against the whole knee width. At the
    // threshold of the -30/2/12 curve, over is 6 and the output is -30 - 0.5 * 36 / 24 = -30.75
    // dB.
    if (2.0 * (level - threshold) < -knee) return level;
    if (2.0 * (level - threshold) > knee) return threshold + (level - threshold) / ratio;
    double over = level - threshold + knee / 2.0;
    return level + (1.0 / ratio - 1.0) * over * over / (2.0 * knee);
}

TEST(GraphCompressor, SteppedSineLevelsFollowTheSetCurve) {
    struct Curve {
        double threshold, ratio, knee;
    };
    for (const Curve& c : {Curve{-18, 4, 6}, Curve{-30, 2, 12}}) {
        tshost::GraphRuntime rt;
        std::string error;
        // The fastest attack: the detector holds the sine's peak, the level the curve is set in.
        const std::string document = tstest::pcof::compressorGraph({c.threshold, c.ratio, c.knee, 0.1, 200.0});
        ASSERT_TRUE(rt.loadPcofText(document, error)) << error;
        ASSERT_TRUE(rt.prepare(48000.0, 256, error)) << error;
        const int stepLength = 256 * 40;  // ~213 ms per level
        // Levels go up and never down within one runtime, so each step is met at the fast attack
        // and does not have to wait for the 200 ms release.
        for (double levelDb = -48; levelDb <= 0; levelDb += 6) {
            Signal in = sine(stepLength, 997, 48000, fromDb(levelDb));
            Signal outL(in.size()), outR(in.size());
            for (int i = 0; i < stepLength; i += 256)
                rt.process(in.data() + i, in.data() + i, outL.data() + i, outR.data() + i, 256, nullptr, nullptr);
            // The first half of each step is left out, and peaks are compared because the curve is
            // set in peak level.
            double measured = dbOf(peakAbs(outL, in.size() / 2));
            EXPECT_NEAR(measured, staticCurveDb(levelDb, c.threshold, c.ratio, c.knee), 0.5)
                << levelDb << " dB into " << c.threshold << "/" << c.ratio << "/" << c.knee;
        }
    }
}

// ------------------------------------------------------------------ per channel in a graph

// Every setting the two ops keep per channel, written through a graph on the
// right channel alone, changes the right channel and leaves the left as it
// was: the runtime hands such a write to the op's channel, not to the whole op.
TEST(EnvelopeAndTessaro, ASettingKeptPerChannelIsWrittenOnItsChannelAlone) {
    struct Case {
        const char* op;
        const char* params;  // both channels
        const char* name;
        double value;        // the right channel's
        Signal inL, inR;
    };
    constexpr int kN = 4800;
    const Signal loud = filled(kN, 1.0f), quiet = filled(kN, static_cast<float>(fromDb(-60))),
                 atThreshold = filled(kN, static_cast<float>(fromDb(-18))), low = sine(kN, 50.0, 48000.0, 0.5);
    // Each row pairs a setting with an input on which it matters: the knee is tested right at the
    // threshold, and the upward settings at -60 dB. With upRatio 4 that level is raised by 15 dB;
    // an upThresholdDb of -70 takes the lift away and an upDepthDb of 2 cuts it to 2 dB.
    const Case cases[] = {
        {"tessaro", "{}", "thresholdDb", -3.0, loud, loud},
        {"tessaro", "{}", "ratio", 1.0, loud, loud},
        {"tessaro", "{}", "kneeDb", 0.0, atThreshold, atThreshold},
        {"tessaro", "{}", "upRatio", 4.0, quiet, quiet},
        {"tessaro", R"({"upRatio":4})", "upThresholdDb", -70.0, quiet, quiet},
        {"tessaro", R"({"upRatio":4})", "upDepthDb", 2.0, quiet, quiet},
        {"envelope", "{}", "sidechainSelect", 1.0, loud, loud},
        {"envelope", "{}", "detectorSource", 2.0, loud, quiet},
        {"envelope", "{}", "scHpfHz", 1000.0, low, low},
        {"envelope", "{}", "scShape", 1.0, low, low},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.name);
        // Builds a new runtime on every call, so the two renders differ by the one write and not
        // by state carried over.
        const auto render = [&](bool written) {
            using namespace tstest::pcof;
            // The envelope's sidechain reads a buffer nothing writes: silence.
            const bool tessaro = std::string(c.op) == "tessaro";
            const std::string inputs = tessaro ? in("env", src(0)) : in("in", src(0)) + "," + in("scIn", src(2));
            tshost::GraphRuntime rt;
            std::string error;
            // EXPECT is used because GoogleTest's ASSERT macros need a function that returns void.
            // The && keeps prepare from running on a document that failed to load.
            EXPECT_TRUE(rt.loadPcofText(graph(3, node("n", c.op, inputs, out(tessaro ? "gr" : "env", 1), c.params),
                                              src(1)),
                                        error) &&
                        rt.prepare(48000.0, kN, error))
                << error;
            // The write comes after prepare and before the first block, and the final 1 addresses
            // the right channel.
            if (written) rt.setParam("n", c.name, c.value, 1);
            std::vector<Signal> out(2, Signal(kN));
            rt.process(c.inL.data(), c.inR.data(), out[0].data(), out[1].data(), kN);
            return out;
        };
        const std::vector<Signal> before = render(false), after = render(true);
        // The whole left render has to match bit for bit, so even a brief disturbance at the start
        // of the block fails.
        EXPECT_EQ(after[0], before[0]) << "the left channel";
        // The last sample is used so that the detector and the glide have had 100 ms to settle.
        EXPECT_GT(std::fabs(after[1].back() - before[1].back()), 1e-3f) << "the right channel";
    }
}

}  // namespace
