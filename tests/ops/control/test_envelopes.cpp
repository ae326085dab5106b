/*
 * Checks envelope ops sample by sample, first on their own through the op driver and finally
 * inside a voice graph. A typical test prepares a fresh op, drives it with a gate buffer, the note
 * hooks or both, then finds landmarks in the output with firstAtOrAbove and firstEqual. Landmarks
 * are indices while expected lengths count samples, hence the +1 and -1 in the checks. An op
 * carries its state from one render call to the next, so the order of trigger, render and release
 * is part of each hook test. Levels that must hold are compared exactly; stage lengths and curves
 * get a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/graph_runtime.h"
#include "support/op_catalog.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::filled;
using tstest::gateSignal;
using tstest::ParamList;
using tstest::preparedOp;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Keys the shared tests loop over. A key added here has to meet the block size, note hook,
// mid-attack release, parameter and sample rate tests alike, and needs a catalog entry because one
// test reads its parameter names from there.
const char* const kEnvelopes[] = {"adsr", "adsrEnv", "dahdsr", "velocityScaledEnv"};

// Returns an index, or -1 when the level is never reached. A NaN sample compares false and is
// passed over. The from argument is used as an index unchecked, so it has to be 0 or more.
int firstAtOrAbove(const std::vector<float>& x, float level, int from = 0) {
    for (int i = from; i < static_cast<int>(x.size()); ++i)
        if (x[i] >= level) return i;
    return -1;
}

// Compares without tolerance, so it finds a stage end only if the op lands exactly on the target
// instead of creeping towards it.
int firstEqual(const std::vector<float>& x, float value, int from = 0) {
    for (int i = from; i < static_cast<int>(x.size()); ++i)
        if (x[i] == value) return i;
    return -1;
}

// Amplitude ratio in decibels: half the reference gives -6.02, a hundredth gives -40. A level of 0
// gives minus infinity, which fails a near comparison.
double dbRe(double level, double reference) { return 20.0 * std::log10(level / reference); }

// ------------------------------------------------------------------ timings

struct TimingCase {
    const char* key;
    ParamList params;
    double rate;
    int attackSamples;      // gate edge to full level, the edge sample counted
    float sustain;
    // Fractional type because the 1 % tolerance and the gate length are computed from it.
    double decaySamples;    // full level until the sustain level holds
    double releaseSamples;  // gate fall until silence
    // Has to repeat the release time in force for the row, also when params leaves it at the
    // default, because the half-way point is computed from this field and not from params.
    double releaseMs;
    double halfReleaseDb;   // level half-way through the release time, dB re sustain
};

// Each row is one note held long enough to settle on sustain, then released until silent. The -40
// dB rows fall 80 dB over releaseMs in a straight dB line. Their silence comes before the full
// time: 9224 of 9600 samples is 76.9 dB below 0.7, a level of about 0.0001.
TEST(Envelopes, StageTimesAndLevelsFollowTheirSettings) {
    const TimingCase cases[] = {
        {"adsr", {}, 48000, 240, 0.7f, 2396, 9224, 200, -40.0},
        {"adsr", {{"attackMs", 10}, {"decayMs", 100}, {"sustain", 0.5}, {"releaseMs", 100}}, 96000, 960, 0.5f,
         9596, 8873, 100, -40.0},
        {"adsrEnv", {}, 48000, 480, 0.6f, 5756, 11330, 250, -40.0},
        // The default release bends with curve -1: fast first, so -35 dB at half time.
        {"dahdsr", {}, 48000, 240, 0.7f, 2400, 9600, 200, -34.9},
        {"dahdsr", {{"attackMs", 20}, {"decayMs", 100}, {"sustain", 0.5}, {"releaseMs", 50}, {"releaseCurve", 0}},
         44100, 882, 0.5f, 4410, 2205, 50, -6.02},
        {"velocityScaledEnv", {}, 48000, 240, 0.7f, 2400, 9228, 200, -40.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.rate));
        auto op = preparedOp(c.key, c.rate, c.params);
        ASSERT_TRUE(op.registered());
        // Leaves 20 % of the decay plus 500 samples as margin, so the gate falls during sustain.
        // The first row gives 240 + 2875 + 500 = 3615.
        const int gateOff = c.attackSamples + static_cast<int>(c.decaySamples * 1.2) + 500;
        const int total = gateOff + static_cast<int>(c.releaseSamples * 1.05) + 100;
        // The temporary gate vector lives until the end of this full expression, so its pointer
        // stays valid for the whole render call.
        auto out = op.render(total, {gateSignal(total, 0, gateOff).data()});

        const int peak = firstAtOrAbove(out, 1.0f);
        EXPECT_NEAR(peak + 1, c.attackSamples, 1);
        // With 240 attack samples this reads index 119, the 120th step of 1/240, which is 0.5.
        EXPECT_NEAR(out[c.attackSamples / 2 - 1], 0.5f, 0.01f) << "the attack is a straight line";

        // The search starts at the peak because the attack may pass through the sustain value on
        // its way up: 168 steps of 1/240 are also 0.7.
        const int sustained = firstEqual(out, c.sustain, peak);
        ASSERT_GT(sustained, peak);
        EXPECT_NEAR(sustained - peak, c.decaySamples, 0.01 * c.decaySamples);
        EXPECT_EQ(out[gateOff - 1], c.sustain);

        // 0.0005 halves the time and turns milliseconds into seconds: 200 ms at 48 kHz gives 4800,
        // so the sample read is the 4800th of the release. At 44.1 kHz, 50 ms gives 1102.5, cut to
        // 1102, which the 0.2 dB tolerance absorbs.
        const int halfRelease = static_cast<int>(c.releaseMs * 0.0005 * c.rate);
        EXPECT_NEAR(dbRe(out[gateOff + halfRelease - 1], c.sustain), c.halfReleaseDb, 0.2);
        const int silent = firstEqual(out, 0.0f, gateOff);
        ASSERT_GT(silent, gateOff);
        EXPECT_NEAR(silent - gateOff, c.releaseSamples, 0.01 * c.releaseSamples);
        for (int i = silent; i < total; ++i) ASSERT_EQ(out[i], 0.0f) << "silent from sample " << i;
    }
}

// The gate edges at 100 and 3000 fall inside blocks of 7, 64 and 512, so an op that looked at its
// gate only at block starts would differ. Blocks of 1 force all running state to survive between
// calls.
TEST(Envelopes, OutputDoesNotDependOnTheBlockSize) {
    const int total = 12000;
    const auto gate = gateSignal(total, 100, 3000);
    const auto velocity = filled(total, 0.9f);
    for (const char* key : kEnvelopes) {
        SCOPED_TRACE(key);
        auto reference = preparedOp(key);
        // The reference is rendered as one block of the full length; the other sizes must match it
        // bit for bit.
        auto expected = reference.render(total, {gate.data(), velocity.data()}, total);
        for (int block : {1, 7, 64, 512}) {
            auto op = preparedOp(key);
            EXPECT_EQ(op.render(total, {gate.data(), velocity.data()}, block), expected) << "block " << block;
        }
    }
}

// -------------------------------------------------------------- note hooks

TEST(Envelopes, NoteHooksAgreeingWithTheGateStartAndReleaseTheNoteOnce) {
    // At this point "adsr" has settled on sustain, while "adsrEnv" needs about 480 + 5756 samples
    // and is still decaying, so the release is also checked from a moving level.
    const int noteOff = 3072;  // a block boundary, where the runtime calls the hooks
    const int total = 8192;
    const auto gate = gateSignal(total, 0, noteOff);
    // The gate is cut in two so that release can be called between the render calls, exactly where
    // the gate falls.
    const std::vector<float> gateOn(gate.begin(), gate.begin() + noteOff);
    const std::vector<float> gateOff(gate.begin() + noteOff, gate.end());
    for (const char* key : kEnvelopes) {
        SCOPED_TRACE(key);
        auto byGate = preparedOp(key);
        auto expected = byGate.render(total, {gate.data()});

        auto byHooks = preparedOp(key);
        // The hook comes before the block whose first sample is the rising edge, so the op is told
        // of the same note twice. Equality with the gate-only run shows that the second notice
        // changes nothing.
        byHooks.trigger();
        auto out = byHooks.render(noteOff, {gateOn.data()});
        byHooks.release();
        auto rest = byHooks.render(total - noteOff, {gateOff.data()});
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(out, expected);
    }
}

// With no gate connected the hooks alone drive the note. The missing input must not be taken for a
// low gate that releases it, or the level would not hold at sustain.
TEST(Envelopes, TriggerWithoutAGateRunsToSustainAndReleaseEndsInSilence) {
    struct Case {
        const char* key;
        int attackSamples;
        float sustain;
    };
    const Case cases[] = {{"adsr", 240, 0.7f}, {"adsrEnv", 480, 0.6f}, {"dahdsr", 240, 0.7f},
                          {"velocityScaledEnv", 240, 0.7f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto op = preparedOp(c.key);
        EXPECT_EQ(op.render(256).back(), 0.0f) << "silent before the note";
        op.trigger();
        // Long enough for the slowest row, "adsrEnv", whose attack and decay take about 6236
        // samples.
        auto held = op.render(12000);
        EXPECT_NEAR(firstAtOrAbove(held, 1.0f) + 1, c.attackSamples, 1);
        EXPECT_EQ(held.back(), c.sustain);
        op.release();
        // Outlasts the longest default release, about 11330 samples for "adsrEnv".
        auto released = op.render(15000);
        EXPECT_LT(released.front(), c.sustain);
        // A fall of 80 dB over 9600 samples is about 0.1 % per sample, so the first released
        // sample is a little under sustain and well within 1 % of it.
        EXPECT_GT(released.front(), 0.99f * c.sustain) << "the release starts from the sustain level";
        EXPECT_EQ(released.back(), 0.0f);
    }
}

// The gate falls after 120 attack samples, at 120/240 = 0.5, or 120/480 = 0.25 for "adsrEnv". Both
// lie under the sustain level, so a release that began from sustain would jump upwards and fail.
TEST(Envelopes, ReleaseInTheMiddleOfTheAttackStartsFromTheLevelReached) {
    const int total = 400;
    const auto gate = gateSignal(total, 0, 120);
    for (const char* key : kEnvelopes) {
        SCOPED_TRACE(key);
        auto op = preparedOp(key);
        auto out = op.render(total, {gate.data()});
        const float reached = out[119];
        EXPECT_GT(reached, 0.2f);
        EXPECT_LT(reached, 0.6f);
        EXPECT_LT(out[120], reached);
        EXPECT_GT(out[120], 0.99f * reached);
    }
}

// "dahdsr" is left out because its retrigMode setting decides this; it has its own test below.
TEST(Envelopes, GateEdgeContinuesFromTheCurrentLevelWhileTriggerRestartsFromZero) {
    struct Case {
        const char* key;
        float attackStep;  // level added by one attack sample
    };
    const Case cases[] = {{"adsr", 1.0f / 240}, {"adsrEnv", 1.0f / 480}, {"velocityScaledEnv", 1.0f / 240}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const int total = 400;
        auto gate = gateSignal(total, 0, 120);
        // gateSignal is used for a single pulse, so the second note is written in by hand. It
        // starts 80 samples into the release of the first.
        for (int i = 200; i < total; ++i) gate[i] = 1.0f;
        auto byGate = preparedOp(c.key);
        auto out = byGate.render(total, {gate.data()});
        // Makes sure the level is still clearly above 0; otherwise continuing and restarting would
        // look the same.
        EXPECT_GT(out[199], 0.1f);
        // The step has the same size as one from 0. It is not shrunk to the remaining distance as
        // the legato mode of "dahdsr" does.
        EXPECT_NEAR(out[200], out[199] + c.attackStep, 1e-6) << "a rising edge attacks from where it is";

        auto byHook = preparedOp(c.key);
        byHook.trigger();
        byHook.render(128);
        byHook.release();
        EXPECT_GT(byHook.render(64).back(), 0.1f);
        byHook.trigger();
        EXPECT_NEAR(byHook.render(1)[0], c.attackStep, 1e-6) << "k_trigger restarts from 0";
    }
}

// ---------------------------------------------------------- adsr specifics

TEST(Adsr, SustainOneHoldsFullLevelAndSustainZeroSitsSilentUntilRelease) {
    const int total = 6000;
    const auto gate = gateSignal(total, 0, 5000);
    auto full = preparedOp("adsr", 48000, {{"sustain", 1.0}});
    auto out = full.render(total, {gate.data()});
    // Index 239 is the 240th attack sample, the first at full level. With sustain at 1 the decay
    // has no distance to cover, so the level must not dip.
    for (int i = 239; i < 5000; ++i) ASSERT_EQ(out[i], 1.0f) << i;

    auto zero = preparedOp("adsr", 48000, {{"sustain", 0.0}});
    out = zero.render(total, {gate.data()});
    // Starts just after the peak at index 239; the 2400 samples expected are 50 ms at 48 kHz, with
    // 1 % allowed.
    const int silent = firstEqual(out, 0.0f, 240);
    EXPECT_NEAR(silent - 239, 2400, 24) << "the decay to -80 dB takes decayMs";
    // The range runs past the gate fall at 5000, so a release that starts from 0 must not lift the
    // output either.
    for (int i = silent; i < total; ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

// A decay shorter than a few samples once overshot the sustain level with an
// alternating error that grew without bound ("adsr") or rang between 0 and 1
// ("adsrEnv"); it now lands on the sustain level at the first decay step.
TEST(Adsr, DecayShorterThanASampleLandsOnSustainWithoutOvershoot) {
    struct Case {
        const char* key;
        double decayMs;
        double sustain;
    };
    // At 48 kHz 0.05 ms is 2.4 samples and 0.01 ms is 0.48, so the rows cover zero, less than one
    // sample and a few samples.
    const Case cases[] = {{"adsr", 0.0, 0.3}, {"adsr", 0.05, 0.5}, {"adsrEnv", 0.0, 0.5}, {"adsrEnv", 0.01, 0.2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " decayMs " + std::to_string(c.decayMs));
        auto op = preparedOp(c.key, 48000, {{"attackMs", 1.0}, {"decayMs", c.decayMs}, {"sustain", c.sustain}});
        const int total = 4000;
        auto out = op.render(total, {gateSignal(total, 0, total).data()});
        const int peak = firstAtOrAbove(out, 1.0f);
        // Fatal on purpose: with no peak the index would be -1 and the checks below would read the
        // wrong samples.
        ASSERT_GE(peak, 0);
        // The setting is a double but the output is float, and 0.3 differs between the two, so the
        // cast is needed for an exact match.
        EXPECT_EQ(out[peak + 1], static_cast<float>(c.sustain));
        for (int i = peak + 1; i < total; ++i) ASSERT_EQ(out[i], static_cast<float>(c.sustain)) << i;
    }
}

// ---------------------------------------------------------- dahdsr specifics

TEST(Dahdsr, DelayCountsTheEdgeSampleForGateAndTrigger) {
    // 0.0625 ms at 48 kHz is 3 samples.
    const ParamList params{{"delayMs", 0.0625}};
    auto byGate = preparedOp("dahdsr", 48000, params);
    auto out = byGate.render(64, {gateSignal(64, 0, 64).data()});
    auto byHook = preparedOp("dahdsr", 48000, params);
    // A hook has no edge sample of its own; the first sample rendered after it takes that place,
    // so both runs must stay silent for samples 0 to 2.
    byHook.trigger();
    auto hooked = byHook.render(64);
    for (const auto* o : {&out, &hooked}) {
        EXPECT_EQ((*o)[0], 0.0f);
        EXPECT_EQ((*o)[1], 0.0f);
        EXPECT_EQ((*o)[2], 0.0f);
        EXPECT_FLOAT_EQ((*o)[3], 1.0f / 240) << "the fourth sample takes the first attack step";
    }
}

TEST(Dahdsr, HoldKeepsFullLevelForItsTime) {
    // Counts samples at exactly full level. The end of the attack adds to this count even without
    // a hold, so only the difference between two hold times is meaningful.
    auto samplesAtFull = [](double holdMs) {
        auto op = preparedOp("dahdsr", 48000, {{"holdMs", holdMs}});
        auto out = op.render(2000, {gateSignal(2000, 0, 2000).data()});
        int count = 0;
        for (float v : out) count += v == 1.0f;
        return count;
    };
    // 1 ms at 48 kHz is 48 samples.
    EXPECT_EQ(samplesAtFull(1.0) - samplesAtFull(0.0), 48);
}

TEST(Dahdsr, RetrigModeDecidesWhereANoteDuringTheReleaseAttacksFrom) {
    const int total = 4000;
    auto gate = gateSignal(total, 0, 3000);
    // The second note begins 500 samples into a release of 9600, while the level is still high.
    for (int i = 3500; i < total; ++i) gate[i] = 1.0f;

    auto fromZero = preparedOp("dahdsr", 48000, {{"retrigMode", 0}});
    auto out = fromZero.render(total, {gate.data()});
    EXPECT_GT(out[3499], 0.3f);
    EXPECT_FLOAT_EQ(out[3500], 1.0f / 240) << "jumps to 0 and attacks from there";

    auto legato = preparedOp("dahdsr", 48000, {{"retrigMode", 1}});
    out = legato.render(total, {gate.data()});
    const float reached = out[3499];
    // Legato spreads the remaining distance over the full attack time: from 0.4 each step would be
    // 0.6/240 = 0.0025, where a start from 0 takes 1/240, about 0.0042.
    EXPECT_NEAR(out[3500], reached + (1.0f - reached) / 240, 1e-6);
    // Searching from 3500 skips the peak of the first note.
    EXPECT_NEAR(firstAtOrAbove(out, 1.0f, 3500) - 3500 + 1, 240, 1) << "the full attack time";
}

TEST(Dahdsr, StraightReleaseFromPointFourIsALineToZeroOverReleaseTime) {
    auto op = preparedOp("dahdsr", 48000, {{"sustain", 0.4}, {"releaseCurve", 0}});
    const int gateOff = 4000;
    const int total = gateOff + 10000;
    auto out = op.render(total, {gateSignal(total, 0, gateOff).data()});
    ASSERT_EQ(out[gateOff - 1], 0.4f);
    // After 2400 samples 0.3 is left, after 4800 it is 0.2. At 9599 about 0.00004 remains, four
    // times the tolerance, so a release cut to 0 early would be caught.
    for (int k : {1, 2400, 4800, 7200, 9599})
        EXPECT_NEAR(out[gateOff + k - 1], 0.4 * (1.0 - k / 9600.0), 1e-5) << "after " << k << " samples";
    EXPECT_NEAR(firstEqual(out, 0.0f, gateOff) - gateOff + 1, 9600, 1);
}

// The attack is 240 samples long, so index 119 is half time and index 239 the last step, which
// must be exactly 1 whatever the bend. The 0.018 left at half time with curve -1 equals -34.9 dB,
// the figure the default release shows in the timing table.
TEST(Dahdsr, AttackCurveBendsTheRise) {
    struct Case {
        double curve;
        float halfWay;  // level half-way through the attack
    };
    // -1 rises fast (98 % of the way at half time), +1 slowly (2 %), 0 straight.
    const Case cases[] = {{-1.0, 0.9820f}, {0.0, 0.5f}, {1.0, 0.0180f}};
    for (const auto& c : cases) {
        auto op = preparedOp("dahdsr", 48000, {{"attackCurve", c.curve}});
        auto out = op.render(240, {gateSignal(240, 0, 240).data()});
        EXPECT_NEAR(out[119], c.halfWay, 1e-3) << "curve " << c.curve;
        EXPECT_EQ(out[239], 1.0f);
    }
}

// ------------------------------------------------------ velocity scaling

TEST(VelocityScaledEnv, VelocityScalesAttackAndDecayTimes) {
    // Times are multiplied by 2^(amount * (1 - 2 * velocity)). Velocity 0.8 gives 2^-0.6 = 0.66,
    // so 240 becomes about 158 and 2400 becomes 1583; amount 0.5 at velocity 1 gives 0.707, so 170
    // and 1697. Velocity 0.5 gives 1, the same times as an unconnected input.
    struct Case {
        const char* what;
        std::vector<float> velocity;  // empty: unconnected
        double amount;
        double attackSamples;
        double decaySamples;
    };
    // Has to cover the slowest row, 480 + 4800 samples.
    const int total = 8000;
    const Case cases[] = {
        {"velocity 1 halves", filled(total, 1.0f), 1.0, 120, 1200},
        {"velocity 0 doubles", filled(total, 0.0f), 1.0, 480, 4800},
        {"velocity 0.8", filled(total, 0.8f), 1.0, 159, 1583},
        {"unconnected keeps", {}, 1.0, 240, 2400},
        {"NaN reads as the middle", filled(total, NAN), 1.0, 240, 2400},
        {"amount 0 ignores velocity", filled(total, 1.0f), 0.0, 240, 2400},
        {"amount 0.5 at velocity 1", filled(total, 1.0f), 0.5, 170, 1697},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs each row once from a gate edge and once from the trigger hook with the gate
        // unconnected, since both ways of starting must read the velocity.
        for (bool hook : {false, true}) {
            auto op = preparedOp("velocityScaledEnv", 48000, {{"velocityAmount", c.amount}});
            if (hook) op.trigger();
            auto out = hook ? op.render(total, {nullptr, c.velocity.data()}) : op.render(total, {gateSignal(total, 0, total).data(), c.velocity.data()});
            const int peak = firstAtOrAbove(out, 1.0f);
            EXPECT_NEAR(peak + 1, c.attackSamples, 1) << (hook ? "k_trigger" : "gate");
            EXPECT_NEAR(firstEqual(out, 0.7f, peak) - peak, c.decaySamples, 0.01 * c.decaySamples);
        }
    }
}

// --------------------------------------------------- bad input and settings

TEST(Envelopes, NonFiniteGateSamplesFollowEachOpsRule) {
    struct Case {
        const char* key;
        float bad;
        int noteStartsAt;       // -1: no note
        bool heldBadReleases;  // a bad sample inside a held note releases it
    };
    const Case cases[] = {
        // "adsr" compares as it is: a NaN makes no edge, and neither does the sample after it.
        {"adsr", NAN, -1, false},
        {"adsr", INFINITY, 4, false},
        {"adsrEnv", NAN, 5, true},
        {"adsrEnv", INFINITY, 5, true},
        {"dahdsr", NAN, 5, true},
        {"dahdsr", -INFINITY, 5, true},
        {"velocityScaledEnv", NAN, 5, true},
        {"velocityScaledEnv", INFINITY, 5, true},
    };
    const int total = 128;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.bad));
        auto gate = gateSignal(total, 5, total);
        // The bad value sits just before the real edge at 5. A start at 4 means it counted as
        // high, a start at 5 that it counted as low, and -1 that it hid the edge.
        gate[4] = c.bad;
        auto op = preparedOp(c.key);
        auto out = op.render(total, {gate.data()});
        // The threshold lies far below the smallest first step, 1/480, so the sample that starts
        // the note is found and not a later one.
        const int start = firstAtOrAbove(out, 1e-6f);
        EXPECT_EQ(start, c.noteStartsAt);
        for (float v : out) ASSERT_TRUE(std::isfinite(v));

        auto held = gateSignal(total, 0, total);
        held[100] = c.bad;
        auto heldOp = preparedOp(c.key);
        out = heldOp.render(total, {held.data()});
        // Sample 100 is still in the attack for these ops, so the level rises there unless the bad
        // sample started a release. Only this one step is compared, because the gate is high again
        // right after.
        EXPECT_EQ(out[100] < out[99], c.heldBadReleases);
    }
}

TEST(Envelopes, NonFiniteParameterValuesAreDropped) {
    const int total = 4000;
    const auto gate = gateSignal(total, 0, 3000);
    for (const char* key : kEnvelopes) {
        auto fresh = preparedOp(key);
        const auto expected = fresh.render(total, {gate.data()});
        // Names come from the catalog, so a parameter added there is covered without a change
        // here. Dropped means that the default stays in force, hence the comparison with an
        // untouched op.
        for (const auto& name : tstest::findCatalogEntry(key)->params) {
            for (double bad : {kNaN, kInf, -kInf}) {
                auto op = preparedOp(key);
                op.setParam(name.c_str(), bad);
                EXPECT_EQ(op.render(total, {gate.data()}), expected) << key << " " << name << " = " << bad;
            }
        }
    }
}

TEST(Envelopes, OutOfRangeParametersActAsTheNearestAllowedValue) {
    struct Case {
        const char* key;
        const char* name;
        double outside;
        double limit;
    };
    const Case cases[] = {
        {"adsr", "sustain", 3.0, 1.0},           // stored as set, clamped where used
        {"adsr", "attackMs", -5.0, 0.01},        // times floored at 0.01 ms
        {"adsrEnv", "sustain", 5.0, 1.0},
        {"adsrEnv", "attackMs", -3.0, 0.0},
        {"dahdsr", "decayCurve", -7.0, -1.0},
        {"dahdsr", "holdMs", -1.0, 0.0},
        {"dahdsr", "retrigMode", 0.7, 1.0},
        {"velocityScaledEnv", "velocityAmount", 9.0, 1.0},
        {"velocityScaledEnv", "sustain", -2.0, 0.0},
    };
    const int total = 3000;
    // Two notes are needed for the retrigMode row: the second starts during the release of the
    // first, and from silence both modes would attack alike.
    auto gate = gateSignal(total, 0, 1500);
    for (int i = 2000; i < total; ++i) gate[i] = 1.0f;
    // Velocity 1 lets velocityAmount show; at 0.5 the time factor is 1 for any amount.
    const auto velocity = filled(total, 1.0f);
    for (const auto& c : cases) {
        auto outside = preparedOp(c.key, 48000, {{c.name, c.outside}});
        auto limit = preparedOp(c.key, 48000, {{c.name, c.limit}});
        EXPECT_EQ(outside.render(total, {gate.data(), velocity.data()}), limit.render(total, {gate.data(), velocity.data()}))
            << c.key << " " << c.name;
    }
}

TEST(Envelopes, BadSampleRatesFallBackTo48kHz) {
    const int total = 4000;
    const auto gate = gateSignal(total, 0, 3000);
    for (const char* key : kEnvelopes) {
        auto at48k = preparedOp(key, 48000.0);
        const auto expected = at48k.render(total, {gate.data()});
        // NaN belongs in this list because it is not above 0, though it is not below it either.
        for (double rate : {0.0, -1.0, kNaN, -kInf, kInf}) {
            auto op = preparedOp(key, rate);
            auto out = op.render(total, {gate.data()});
            if (std::string(key) == "adsrEnv" && rate == kInf) {
                // Only a rate not above 0 falls back; at an infinite rate no time passes.
                for (float v : out) ASSERT_EQ(v, 0.0f);
            } else {
                EXPECT_EQ(out, expected) << key << " at " << rate;
            }
        }
    }
}

// ------------------------------------------------------------- graph level

// A voice graph whose velocity-scaled envelope is started and released by the
// note hooks and also sees the note gate; velocity reaches it from the MIDI source.
const char* const kVoiceGraph = R"({
  "buffers": [0, 1, 2],
  "nodes": [
    {"id": "vel", "op": "midiVelocitySource", "outputs": [{"port": "out", "bufferIdx": 0}]},
    {"id": "gate", "op": "noteGateSource", "outputs": [{"port": "out", "bufferIdx": 1}]},
    {"id": "env", "op": "velocityScaledEnv",
     "inputs": [{"port": "gate", "sources": [{"bufferIdx": 1}]},
                {"port": "velocity", "sources": [{"bufferIdx": 0}]}],
     "outputs": [{"port": "out", "bufferIdx": 2}]}
  ],
  "terminals": {"outputs": [{"sources": [{"bufferIdx": 2}]}]},
  "instrument": {
    "graphHasOwnEnvelope": true,
    "triggerNodes": ["env"],
    "releaseNodes": ["env"],
    "midiSources": [{"nodeId": "vel", "source": "velocity"}, {"nodeId": "gate", "source": "gate"}]
  }
})";

struct Rendered {
    std::vector<float> left;
    std::vector<float> right;
};

// Renders n samples in blocks of 128 with a shorter last one if needed: 300 would be split into
// 128, 128 and 44. The runtime keeps its state, so consecutive calls continue the same note.
Rendered renderVoice(tshost::GraphRuntime& rt, int n) {
    constexpr int kBlock = 128;
    Rendered r{std::vector<float>(n), std::vector<float>(n)};
    for (int offset = 0; offset < n; offset += kBlock) {
        int m = std::min(kBlock, n - offset);
        rt.process(nullptr, nullptr, r.left.data() + offset, r.right.data() + offset, m);
    }
    return r;
}

TEST(EnvelopeGraph, VelocityFromTheMidiSourceShapesTheEnvelopeOfEachNote) {
    tshost::GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(kVoiceGraph, error)) << error;
    // The block size matches kBlock in renderVoice, so no call there asks for more samples than
    // were prepared.
    ASSERT_TRUE(rt.prepare(48000.0, 128, error)) << error;

    struct Note {
        double velocity;
        double attackSamples;  // 240 at velocity 0.5, scaled by 2^(2v - 1)
        double decaySamples;
    };
    // The times are 240 and 2400 divided by 2^(2v - 1): at 0.8 the divisor is 1.516, giving 158
    // and 1583; at 0.2 it is 0.66, giving 364 and 3638.
    for (const Note& note : {Note{0.8, 159, 1583}, Note{0.2, 364, 3638}}) {
        SCOPED_TRACE(note.velocity);
        // Clears what the previous note left, so the second velocity is measured from silence. The
        // sources are set before triggerNote so that the first block already carries the new
        // velocity and gate.
        rt.reset();
        rt.setMidiSource("velocity", note.velocity);
        rt.setMidiSource("gate", 1.0);
        rt.triggerNote();
        auto held = renderVoice(rt, 6016);
        EXPECT_EQ(held.left, held.right) << "both channels carry the same envelope";
        const int peak = firstAtOrAbove(held.left, 1.0f);
        EXPECT_NEAR(peak + 1, note.attackSamples, 1);
        EXPECT_NEAR(firstEqual(held.left, 0.7f, peak) - peak, note.decaySamples, 0.01 * note.decaySamples);
        EXPECT_EQ(held.left.back(), 0.7f);

        // The envelope hears of the note end twice, through its gate input and as a release node,
        // so both are changed before the next block.
        rt.setMidiSource("gate", 0.0);
        rt.releaseNote();
        auto released = renderVoice(rt, 9600);
        // Index 4799 is half of the 200 ms release, and both velocities must give the same figure
        // there.
        EXPECT_NEAR(dbRe(released.left[4799], 0.7), -40.0, 0.2) << "release is independent of velocity";
        EXPECT_EQ(released.left.back(), 0.0f);
    }
}

}  // namespace
