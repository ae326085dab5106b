// "velocityCurve", "keyTrackCurve" and "envToDb": the response tables and
// breakpoints a player feels, latching on triggers, and the dB mapping.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::filled;
using tstest::ParamList;
using tstest::preparedOp;
using tstest::Signal;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// Each value is one sample into a fresh op. The trigger input stays unconnected, so nothing
// latches and every sample is mapped by itself.
Signal mapEach(const char* key, const ParamList& params, const Signal& in) {
    auto op = preparedOp(key, 48000.0, params);
    return op.render(static_cast<int>(in.size()), {in.data()});
}

TEST(VelocityCurve, DefaultTableMapsVelocitiesOnBothScales) {
    const Signal in = {0.5f, 100.0f, 1.0f, 127.0f, 0.0f, kNaNf, -kInff, kInff, 1e30f, -1e30f, 1.5f};
    // Inputs up to 1 are scaled by 127 and rounded, so 0.5 becomes 64; larger ones count as MIDI
    // velocities, so 1.5 becomes 2. The result is kept within 1 to 127, and anything non-finite,
    // even minus infinity, plays as the hardest velocity.
    const Signal expected = {64 / 127.f, 100 / 127.f, 1.0f, 1.0f, 1 / 127.f, 1.0f, 1.0f, 1.0f, 1.0f, 1 / 127.f, 2 / 127.f};
    auto out = mapEach("velocityCurve", {}, in);
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << "velocity " << in[i];
}

TEST(VelocityCurve, ShapesAndEnds) {
    Signal midi(127);
    for (int v = 1; v <= 127; ++v) midi[v - 1] = static_cast<float>(v);
    auto falling = mapEach("velocityCurve", {{"outLow", 127}, {"outHigh", 1}}, midi);
    // The output range may run backwards. Each velocity step then lowers the result by 1/126 of
    // the span.
    EXPECT_NEAR(falling[1], 1.0 - (1.0 - 1 / 127.0) / 126, 1e-6) << "velocity 2, next to the softest";
    EXPECT_FLOAT_EQ(falling.back(), 1 / 127.f);

    // Velocity 64 sits at t = 0.5 of the table.
    struct Case {
        ParamList params;
        double atHalf;
    };
    // Turns a fraction of the curve into an output between the default ends, 1/127 and 1.
    const auto at = [](double f) { return 1 / 127.0 + (1 - 1 / 127.0) * f; };
    // Velocity 64 is (64 - 1) / 126 = 0.5. For curve 1 the exponent is 5 by default, 2 with amount
    // 0.25 and 1 with amount 0, where the curve becomes a straight line.
    const Case cases[] = {
        {{{"curve", 1}}, at(std::pow(0.5, 5))},
        {{{"curve", 1}, {"amount", 0.25}}, at(0.25)},
        {{{"curve", 2}}, at(1 - std::pow(0.5, 5))},
        {{{"curve", 3}}, at(0.5)},
        {{{"curve", 1}, {"amount", 0}}, at(0.5)},
        {{{"curve", 1.9}}, at(std::pow(0.5, 5))},  // floor
    };
    for (const auto& c : cases) EXPECT_NEAR(mapEach("velocityCurve", c.params, {64.0f})[0], c.atHalf, 1e-6);
    // (43 - 1) / 126 = 1/3, and 3/9 - 2/27 = 7/27.
    auto s = mapEach("velocityCurve", {{"curve", 3}}, {43.0f});  // t = 1/3: the smoothstep 7/27
    EXPECT_NEAR(s[0], at(7.0 / 27.0), 1e-6);
}

TEST(VelocityCurve, WithTheTriggerConnectedItLatchesOnRisingEdges) {
    auto op = preparedOp("velocityCurve");
    Signal vel = {0.2f, 0.5f, 0.9f, 1.0f, 0.1f, 0.3f};
    // Edges are at samples 1 and 5. Staying high at 2 does not latch again, and the NaN at 4 is no
    // edge but counts as low, so that the next 1 is one.
    Signal trig = {0.0f, 1.0f, 1.0f, 0.0f, kNaNf, 1.0f};
    auto out = op.render(6, {vel.data(), trig.data()});
    const float at5 = 64 / 127.f, at3 = std::floor(0.3 * 127 + 0.5) / 127.f;
    // Before the first edge the op holds the hardest velocity, hence the leading 1.
    const Signal expected = {1.0f, at5, at5, at5, at5, at3};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;

    // The last trigger sample was high, so without this call the high one that follows would not
    // count as a rise.
    op.trigger();  // the hardest velocity until the next edge
    Signal high = filled(2, 1.0f), soft = filled(2, 0.5f);
    auto after = op.render(2, {soft.data(), high.data()});
    EXPECT_FLOAT_EQ(after[0], at5) << "a trigger high right after k_trigger is a new edge";
    auto unconnected = preparedOp("velocityCurve").render(2, {nullptr, high.data()});
    EXPECT_FLOAT_EQ(unconnected[0], 1.0f);
}

TEST(KeyTrackCurve, DefaultsTrackAnOctaveEachSide) {
    const Signal notes = {30, 48, 54, 60, 66, 72, 100, kNaNf, -5, 1e30f};
    // The root is 60 with a span of 12 on each side: note 54 gives -6/12 = -0.5, and notes past a
    // span stay at its end. NaN is treated as the root.
    const Signal expected = {-1, -1, -0.5f, 0, 0.5f, 1, 1, 0, -1, 1};
    auto out = mapEach("keyTrackCurve", {}, notes);
    for (std::size_t i = 0; i < notes.size(); ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << "note " << notes[i];
    // Halfway up the span, curve 1 gives 0.5 to the fifth power.
    EXPECT_FLOAT_EQ(mapEach("keyTrackCurve", {{"curve", 1}}, {66.0f})[0], 0.03125f);
    EXPECT_FLOAT_EQ(mapEach("keyTrackCurve", {{"rootNote", 48}, {"highSpan", 24}}, {60.0f})[0], 0.5f);
    EXPECT_FLOAT_EQ(preparedOp("keyTrackCurve").render(1)[0], 0.0f) << "unconnected: the root note";
}

TEST(KeyTrackCurve, LatchedValueFollowsParameterChanges) {
    auto op = preparedOp("keyTrackCurve");
    Signal notes = {66, 72, 30}, trig = {1, 1, 1};
    auto out = op.render(3, {notes.data(), trig.data()});
    // The trigger rises at the first sample alone, so note 66 is held while 72 and 30 pass by.
    EXPECT_EQ(out, (Signal{0.5f, 0.5f, 0.5f}));
    op.setParam("highValue", 2.0);
    // What is latched is the note and not the output: there is no new edge, yet 66 now maps to
    // half of the new high value, 1.0.
    EXPECT_FLOAT_EQ(op.render(1, {notes.data(), trig.data()})[0], 1.0f);
    op.trigger();
    Signal low = {0.0f};
    EXPECT_FLOAT_EQ(op.render(1, {notes.data(), low.data()})[0], 0.0f) << "k_trigger holds the root";
}

TEST(EnvToDb, MapsEnvelopesAndDecibels) {
    const Signal env = {1.0f, 2.0f, 0.5f, 0.0f, 1e-6f, -1.0f, kInff};
    // The envelope runs linearly in dB from -96 to 0, so 0.5 is -48 dB. The value 1e-6 gives true
    // silence, not the -96 dB floor, and inputs above 1 stay at full level.
    const Signal expected = {1.0f, 1.0f, static_cast<float>(std::pow(10.0, -48.0 / 20)), 0, 0, 0, 1.0f};
    auto out = mapEach("envToDb", {}, env);
    // The tolerance scales with the expected value; the small constant covers the entries that are
    // zero.
    for (std::size_t i = 0; i < env.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-6 * expected[i] + 1e-12) << i;

    // 1.7 is rounded down to curve 1, which reads the input as decibels and keeps it between -96
    // and 0.
    auto db = mapEach("envToDb", {{"curve", 1.7}}, {-200.0f, 6.0f, -6.0f});
    EXPECT_NEAR(db[0], std::pow(10.0, -96.0 / 20), 1e-9);
    EXPECT_FLOAT_EQ(db[1], 1.0f);
    EXPECT_NEAR(db[2], std::pow(10.0, -6.0 / 20), 1e-6);

    // An unconnected input gives the floor set by minDb, 10^(-60/20) = 0.001, and not the silence
    // that an envelope of 0 gives.
    EXPECT_NEAR(preparedOp("envToDb", 48000.0, {{"minDb", -60}}).render(1)[0], 0.001, 1e-8);
    EXPECT_TRUE(std::isnan(mapEach("envToDb", {}, {kNaNf})[0])) << "a NaN envelope runs through the formula";
}

}  // namespace
