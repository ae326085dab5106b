// "ladder", "otaLadder" and "diodeLadder": latency, resonance thresholds by the
// ring of a click, the diode ladder's critical-gain table, parameter rules;
// the Euler tanh ladder kernel against its equations, and its lanes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ops/filters/diodeLadder.h"
#include "ops/filters/euler_ladder.h"
#include "ops/filters/filter_test_util.h"

namespace {

using namespace tstest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Output of a small click after `settle` silent samples, two seconds long.
Signal clickResponse(const std::string& key, double fs, const ParamList& params, float level) {
    const int length = static_cast<int>(2 * fs);
    Signal in = impulse(length, 0, level);
    return preparedOp(key, fs, params).render(length, {in.data()});
}

// ------------------------------------------------------------------ ladder

TEST(LadderOp, ReportsAndHasALatencyOf31Samples) {
    for (double fs : {0.0, 44100.0, 96000.0}) {
        OpDriver op = preparedOp("ladder", fs, {{"cutoff", 300}, {"resonance", 1}});
        EXPECT_EQ(op.latency(), 31);
    }
    // With the ladder wide open and the saturation nearly linear, the output is
    // the input 30.5 samples late (the half-band pair), plus a little low-pass delay.
    const Signal x = noise(4096, 0.01f, 3);
    Signal out = preparedOp("ladder", 48000.0, {{"cutoff", 40000}}).render(4096, {x.data()});
    const int lag = latencyByCrossCorrelation(x, out, 64);
    EXPECT_TRUE(lag == 30 || lag == 31) << lag;
}

TEST(LadderOp, SelfOscillatesNearItsCutoffAtFullResonanceBoundedByItsTanh) {
    const double fs = 48000.0;
    Signal out = clickResponse("ladder", fs, {{"cutoff", 1000}, {"resonance", 1.2}}, 0.01f);
    EXPECT_GT(rmsDb(out, 48000), -30.0);
    EXPECT_LT(std::fabs(ringDecayDbPerSecond(out, fs, 48000, 96000)), 1.0);
    EXPECT_LT(peakAbs(out), 1.5);
    EXPECT_NEAR(zeroCrossingHz(out, fs, 48000) / 1000.0, 1.0, 0.15);
}

TEST(LadderOp, RingsDownBelowTheThreshold) {
    const double fs = 48000.0;
    Signal out = clickResponse("ladder", fs, {{"cutoff", 1000}, {"resonance", 0.9}}, 0.01f);
    EXPECT_GT(ringDecayDbPerSecond(out, fs, 2000, 12000), 100.0);
}

TEST(LadderOp, ParameterRules) {
    const Signal x = noise(4096, 0.5f, 4);
    auto run = [&](double fs, const ParamList& p) { return preparedOp("ladder", fs, p).render(4096, {x.data()}); };
    EXPECT_EQ(run(48000, {{"resonance", 1.5}}), run(48000, {{"resonance", 1.2}}));
    EXPECT_EQ(run(48000, {{"resonance", -1}}), run(48000, {{"resonance", 0}}));
    EXPECT_EQ(run(48000, {{"cutoff", 5}}), run(48000, {{"cutoff", 20}}));
    EXPECT_NE(run(48000, {{"cutoff", 30000}}), run(48000, {{"cutoff", 23900}}));
    EXPECT_EQ(run(48000, {{"cutoff", 60000}}), run(48000, {{"cutoff", 47900}}));
    EXPECT_EQ(run(0, {}), run(48000, {}));
    EXPECT_EQ(run(48000, {{"cutoff", 500}, {"cutoff", kNaN}, {"resonance", kNaN}, {"drive", INFINITY}}),
              run(48000, {{"cutoff", 500}}));
    Signal trimmed = run(48000, {{"trim", -6}}), plain = run(48000, {});
    for (int i = 0; i < 4096; ++i) ASSERT_NEAR(trimmed[i], plain[i] * std::pow(10.0, -0.3), 1e-6);
    // A trim whose gain overflows keeps the last finite gain.
    EXPECT_EQ(run(48000, {{"trim", 7000}}), plain);
}

// --------------------------------------------------------------- otaLadder

TEST(OtaLadderOp, ParameterRulesActWhereTheValuesAreUsed) {
    const Signal x = noise(4096, 0.5f, 4);
    auto run = [&](const ParamList& p) { return preparedOp("otaLadder", 48000.0, p).render(4096, {x.data()}); };
    EXPECT_EQ(run({{"resonance", 2}}), run({{"resonance", 1}}));
    EXPECT_EQ(run({{"drive", 0.1}}), run({{"drive", 0.5}}));
    EXPECT_EQ(run({{"trim", 10}}), run({{"trim", 4}}));
    EXPECT_EQ(run({{"cutoff", kNaN}}), run({{"cutoff", 2000}}));
    EXPECT_EQ(run({{"resonance", kNaN}}), run({{"resonance", 0.3}}));
}

// The stage coefficient is limited to 1.96/((4 r)^0.25 + 1)/drive: at
// resonance 1 (0.812) both 0.45 fs and 0.49 fs run at the limit, at
// resonance 0 (1.96) neither does.
TEST(OtaLadderOp, HighCutoffsRunAtTheStageCoefficientLimit) {
    const Signal x = noise(2048, 0.5f, 4);
    auto run = [&](double cutoff, double resonance) {
        return preparedOp("otaLadder", 48000.0, {{"cutoff", cutoff}, {"resonance", resonance}}).render(2048, {x.data()});
    };
    EXPECT_EQ(run(0.45 * 48000, 1.0), run(0.49 * 48000, 1.0));
    EXPECT_NE(run(0.45 * 48000, 0.0), run(0.49 * 48000, 0.0));
}

TEST(OtaLadderOp, ConstantCutoffModDoublesTheCutoffWithinItsLimits) {
    const Signal x = noise(4096, 0.5f, 4);
    for (auto [mod, equivalent] : {std::pair{1.0f, 2000.0}, std::pair{-10.0f, 20.0}, std::pair{5.0f, 23520.0}}) {
        const Signal m = filled(4096, mod);
        Signal a = preparedOp("otaLadder", 48000.0, {{"cutoff", 1000}}).render(4096, {x.data(), m.data()});
        Signal b = preparedOp("otaLadder", 48000.0, {{"cutoff", equivalent}}).render(4096, {x.data()});
        for (int i = 0; i < 4096; ++i) ASSERT_NEAR(a[i], b[i], 1e-6) << mod;
    }
}

TEST(OtaLadderOp, RunsOnZerosWhenTheInputIsUnconnected) {
    OpDriver op = preparedOp("otaLadder", 48000.0, {{"resonance", 0.8}});
    const Signal x = filled(256, 0.5f);
    op.render(256, {x.data()});
    Signal tail = op.render(256, {nullptr});
    EXPECT_GT(peakAbs(tail), 0.0);
}

// ------------------------------------------------------- Euler tanh ladder
// The kernel of "otaLadder", "cem3320Filter" and "ssm2040Filter".

// The ladder written plainly, in the order of its equations, with libm's tanh.
struct PlainEulerLadder {
    double s[4] = {}, y[4] = {};
    double step(double x, double G, double k, double d) {
        double in = std::tanh(d * (x - k * s[3]));
        for (int i = 0; i < 4; ++i) {
            const double state = s[i] + G * (in - y[i]);
            y[i] = std::tanh(d * state);
            s[i] = kelm::dsp::flushDenormal(state);
            in = y[i];
        }
        return s[3];
    }
};

// The step is rearranged for speed (its feedback split in two, the drive
// folded into the coefficients, its own tanh); over noise, with the stage
// coefficient moving every sample, it stays within its tanh's error (1.2e-13)
// of the plain equations on libm's tanh: measured -209 to -262 dB, the least
// where the feedback of 17.6 carries it round the loop, up to full drive and
// feedback and with tanh arguments past 6.
TEST(EulerTanhLadder, StepsAsItsEquationsToWithinRounding) {
    struct Case {
        double k, d, lowestG, highestG, amplitude;
    };
    const Case cases[] = {{0, 1, 0.13, 0.13, 1},   {2, 1, 0.05, 0.3, 1},      {4, 4, 0.02, 0.2, 1},
                          {17.6, 0.5, 0.01, 0.1, 1}, {3, 2, 0.3, 0.6, 4},     {1, 0.5, 0.5, 0.9, 8},
                          {17.6, 1, 0.02, 0.02, 0.5}, {4, 1, 0.4, 0.4, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.k << ", d " << c.d << ", G " << c.lowestG << " .. " << c.highestG);
        kelm::dsp::LcgRng rng{7};
        kelm::dsp::EulerTanhLadder fast;
        PlainEulerLadder plain;
        double difference = 0.0, level = 0.0;
        for (int i = 0; i < 20000; ++i) {
            const double x = c.amplitude * rng.bipolar(), G = c.lowestG + (c.highestG - c.lowestG) * rng.unipolar();
            const double want = plain.step(x, G, c.k, c.d), got = fast.step(x, G, c.k, c.d);
            difference += (got - want) * (got - want);
            level += want * want;
        }
        EXPECT_LT(10.0 * std::log10(difference / level), -190.0);
    }
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Lane by lane the pair's flush is the double's: +0 below 1e-30 in magnitude
// (-0 too), the value itself from 1e-30 on, NaN and infinities kept.
TEST(EulerTanhLadder, APairFlushesEachLaneAsADouble) {
    using kelm::dsp::flushDenormal;
    const double tiny = 1e-30, below = std::nextafter(tiny, 0.0);
    const double values[] = {0.0, -0.0, below, -below, tiny, -tiny, 4.9e-324, 1e-300, 1.0, -1.0, 1e300,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), kNaN};
    for (double left : values)
        for (double right : values) {
            const kelm::dsp::DoublePair flushed = flushDenormal(kelm::dsp::pairOf(left, right));
            EXPECT_TRUE(sameBits(flushed[0], flushDenormal(left))) << left << " beside " << right;
            EXPECT_TRUE(sameBits(flushed[1], flushDenormal(right))) << right << " beside " << left;
        }
}

// A pair of ladders stepped together holds in each lane, after every sample,
// the bits a ladder stepped alone holds: with settings apart, through states
// that fall below the flush, tanh arguments past 6 and a NaN.
TEST(EulerTanhLadder, APairStepsEachLaneAsALadderAlone) {
    using kelm::dsp::pairOf;
    kelm::dsp::EulerTanhLadderOf<kelm::dsp::DoublePair> pair;
    kelm::dsp::EulerTanhLadder left, right;
    kelm::dsp::LcgRng rng{3};
    const double k[2] = {17.6, 0.0}, d[2] = {4.0, 0.5};
    for (int i = 0; i < 6000; ++i) {
        // The left lane: loud noise, then a last 1e-29 and silence, so its
        // states decay through the flush; the right lane the other way round.
        const double loud = 3.0 * rng.bipolar(), quiet = i % 3000 == 0 ? 1e-29 : 0.0;
        double x[2] = {i < 3000 ? loud : quiet, i < 3000 ? quiet : loud};
        if (i == 4500) x[0] = kNaN;
        const double G[2] = {0.05 + 0.4 * rng.unipolar(), 0.3};
        const kelm::dsp::DoublePair out =
            pair.step(pairOf(x[0], x[1]), pairOf(G[0], G[1]), pairOf(k[0], k[1]), pairOf(d[0], d[1]));
        kelm::dsp::EulerTanhLadder* alone[2] = {&left, &right};
        for (int lane = 0; lane < 2; ++lane) {
            kelm::dsp::EulerTanhLadder& l = *alone[lane];
            ASSERT_TRUE(sameBits(out[lane], l.step(x[lane], G[lane], k[lane], d[lane])))
                << "lane " << lane << ", sample " << i;
            for (int stage = 0; stage < 4; ++stage) {
                ASSERT_TRUE(sameBits(pair.s[stage][lane], l.s[stage])) << "lane " << lane << ", sample " << i;
                ASSERT_TRUE(sameBits(pair.y[stage][lane], l.y[stage])) << "lane " << lane << ", sample " << i;
            }
            ASSERT_TRUE(sameBits(pair.feedbackRest[lane], l.feedbackRest));
        }
        // Without the flush the quiet lane would still be near 1e-241.
        if (i == 2999) {
            EXPECT_EQ(right.s[3], 0.0) << "the quiet lane's states were flushed";
        }
    }
}

// ------------------------------------------------------------- diodeLadder

TEST(DiodeLadderOp, CriticalGainsAt48kHz) {
    const kelm::ops::DiodeLadderOp_Rt op(48000.0);
    EXPECT_NEAR(op.criticalGain(0) / 16.3156, 1.0, 1e-4);
    EXPECT_NEAR(op.criticalGain(20) / 1.03355, 1.0, 1e-4);
    EXPECT_NEAR(op.criticalGain(40) / 0.30346, 1.0, 1e-4);
    for (int i = 1; i < 41; ++i) EXPECT_LT(op.criticalGain(i), op.criticalGain(i - 1)) << i;
}

TEST(DiodeLadderOp, QSetsTheFeedbackAsAFractionOfTheCriticalGain) {
    kelm::ops::DiodeLadderOp_Rt op(48000.0);
    op.setParam("normFreq", 0.5);
    op.setParam("Q", 0.5);
    EXPECT_EQ(op.feedbackGain(), 0.0);
    op.setParam("Q", 20.0);
    EXPECT_DOUBLE_EQ(op.feedbackGain(), op.criticalGain(20));
    op.setParam("Q", INFINITY);
    EXPECT_DOUBLE_EQ(op.feedbackGain(), op.criticalGain(20));
    op.setParam("Q", kNaN);  // ignored
    EXPECT_DOUBLE_EQ(op.feedbackGain(), op.criticalGain(20));
}

TEST(DiodeLadderOp, SitsOnTheThresholdAtQ20AndDecaysAtQ15) {
    const double fs = 48000.0;
    Signal threshold = clickResponse("diodeLadder", fs, {{"normFreq", 0.5}, {"Q", 20}}, 1e-4f);
    EXPECT_LT(std::fabs(ringDecayDbPerSecond(threshold, fs, 24000, 96000)), 1.0);
    EXPECT_NEAR(zeroCrossingHz(threshold, fs, 24000) / 632.46, 1.0, 0.3);
    Signal below = clickResponse("diodeLadder", fs, {{"normFreq", 0.5}, {"Q", 15}}, 1e-4f);
    EXPECT_GT(ringDecayDbPerSecond(below, fs, 4800, 24000), 10.0);
}

TEST(DiodeLadderOp, ReportsALatencyOf31Samples) {
    for (double fs : {0.0, 44100.0, 96000.0}) EXPECT_EQ(preparedOp("diodeLadder", fs, {{"Q", 10}}).latency(), 31);
}

TEST(DiodeLadderOp, ParameterRules) {
    const Signal x = noise(4096, 0.5f, 4);
    auto run = [&](double fs, const ParamList& p) { return preparedOp("diodeLadder", fs, p).render(4096, {x.data()}); };
    EXPECT_EQ(run(48000, {{"normFreq", -0.5}}), run(48000, {{"normFreq", 0}}));
    EXPECT_EQ(run(48000, {{"normFreq", 1.7}}), run(48000, {{"normFreq", 1}}));
    EXPECT_EQ(run(48000, {{"trim", 20}}), run(48000, {{"trim", 12}}));
    EXPECT_EQ(run(48000, {{"trim", -30}}), run(48000, {{"trim", -24}}));
    EXPECT_EQ(run(48000, {{"normFreq", 0.6}, {"normFreq", kNaN}}), run(48000, {{"normFreq", 0.6}}));
    EXPECT_EQ(run(0, {}), run(48000, {}));
    EXPECT_EQ(peakAbs(run(48000, {{"drive", 0}})), 0.0);
}

TEST(DiodeLadderOp, TheCutoffStaysAtTheLastModulatedValueWhenModulationStops) {
    const Signal x = noise(2048, 0.5f, 4);
    const Signal cv = filled(2048, 0.3f);
    OpDriver moved = preparedOp("diodeLadder", 48000.0, {{"fmDepth", 1.0}});
    moved.render(64, {x.data(), cv.data()});
    moved.setParam("fmDepth", 0.0);
    moved.reset();
    OpDriver fixed = preparedOp("diodeLadder", 48000.0, {{"normFreq", 0.4 + static_cast<double>(0.3f)}});
    EXPECT_EQ(moved.render(2048, {x.data(), cv.data()}), fixed.render(2048, {x.data()}));
}

}  // namespace
