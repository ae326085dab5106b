// "multiSegmentEnv": segment times and shapes, sustain, both loop modes, an
// invalid loop, no sustain, zero-length segments, the sustain node whatever the
// order of "segments" and "sustainNode", and the note hooks of a graph.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "runtime/graph_runtime.h"
#include "support/op_driver.h"
#include "support/param_orders.h"
#include "support/signal_measure.h"

namespace {

using tstest::gateSignal;
using tstest::ParamList;
using tstest::preparedOp;
using tstest::Signal;

// The gate rises at sample "on" and falls at "off"; passing off equal to n keeps the note held to
// the end.
Signal renderGate(const ParamList& params, int n, int on, int off) {
    auto op = preparedOp("multiSegmentEnv", 48000.0, params);
    Signal gate = gateSignal(n, on, off);
    return op.render(n, {gate.data()});
}

TEST(MultiSegmentEnv, DefaultsAreAStraightAttackAnSDecayASustainAndARelease) {
    // At 48 kHz the default times of 5, 80 and 200 ms are 240, 3840 and 9600 samples. The gate
    // stays high for 1000 samples beyond the decay to show the sustain.
    const int off = 240 + 3840 + 1000;
    auto out = renderGate({}, off + 9600 + 200, 0, off);
    // The level moves before it is output, so sample i has made i + 1 of 240 steps and the segment
    // ends exactly on its target.
    for (int i = 0; i < 240; ++i) EXPECT_NEAR(out[i], (i + 1) / 240.0, 1e-6) << i;
    EXPECT_EQ(out[239], 1.0f) << "the last attack sample is exactly 1";
    // S-shaped fall: flat at both ends, steepest in the middle.
    const double startSlope = out[240] - out[241], midSlope = out[240 + 1919] - out[240 + 1920];
    EXPECT_GT(midSlope, 1.3 * startSlope);
    // Halfway through the fall from 1 to 0.7 the symmetric S is at the mean of both, 0.85.
    EXPECT_NEAR(out[240 + 1919], 0.85, 1e-3);
    EXPECT_EQ(out[240 + 3839], 0.7f);
    EXPECT_GT(out[240 + 3838], 0.7f);
    for (int i = 240 + 3840; i < off; ++i) ASSERT_EQ(out[i], 0.7f) << i;
    EXPECT_LT(out[off], 0.7f);
    EXPECT_GT(out[off + 9598], 0.0f);
    EXPECT_EQ(out[off + 9599], 0.0f) << "the release takes 9600 samples";
    for (int i = off + 9600; i < static_cast<int>(out.size()); ++i) ASSERT_EQ(out[i], 0.0f);
}

TEST(MultiSegmentEnv, LoopUntilReleaseRepeatsASegmentThenLeavesIt) {
    // Segment 1 (1 -> 0.7, 3840 samples) repeats from level 1 until the release.
    auto out = renderGate({{"loopMode", 1}, {"loopStart", 1}, {"loopEnd", 2}}, 20000, 0, 12000);
    EXPECT_EQ(out[239], 1.0f);
    // Without the loop this sample would be 0.7. The end level of the segment is replaced by the
    // level of the loop start, so each pass is 3840 samples long with no extra one.
    EXPECT_EQ(out[240 + 3839], 1.0f) << "jumps back to the loop start on the last sample";
    EXPECT_EQ(out[240 + 2 * 3840 - 1], 1.0f);
    EXPECT_NEAR(out[240 + 3840 + 1919], 0.85, 1e-3);
    // The release plays segment 2 from the level reached, 9600 samples to 0.
    EXPECT_NEAR(out[12000], out[11999], 0.01);
    // The first render stops at 20000, before the release ends at 12000 + 9600 = 21600, so a
    // longer one is needed to see it reach 0.
    auto longer = renderGate({{"loopMode", 1}, {"loopStart", 1}, {"loopEnd", 2}}, 12000 + 9700, 0, 12000);
    EXPECT_GT(longer[12000 + 9598], 0.0f);
    EXPECT_EQ(longer[12000 + 9599], 0.0f);
}

TEST(MultiSegmentEnv, LoopForeverIgnoresTheRelease) {
    const ParamList loop = {{"loopMode", 2}, {"loopStart", 1}, {"loopEnd", 2}};
    auto held = renderGate(loop, 30000, 0, 30000);
    auto released = renderGate(loop, 30000, 0, 6000);
    // The gate falls at 6000 in one run and stays high in the other, yet every sample must agree.
    EXPECT_EQ(held, released);

    // The same note played through the trigger and release hooks, with no gate connected, has to
    // match the gated one sample for sample.
    auto op = preparedOp("multiSegmentEnv", 48000.0, loop);
    op.trigger();
    auto a = op.render(6000);
    op.release();
    auto b = op.render(24000);
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, held);
}

TEST(MultiSegmentEnv, AnInvalidLoopActsAsNoLoop) {
    const auto plain = renderGate({}, 12000, 0, 8000);
    // With the default three segments the last node is 3, so a loop end of 5 is out of range. The
    // other two loops are empty or reversed, because start must be below end.
    for (const ParamList& params : {ParamList{{"loopMode", 1}, {"loopStart", 1}, {"loopEnd", 5}},
                                    ParamList{{"loopMode", 1}, {"loopStart", 2}, {"loopEnd", 2}},
                                    ParamList{{"loopMode", 2}, {"loopStart", 2}, {"loopEnd", 1}}}) {
        EXPECT_EQ(renderGate(params, 12000, 0, 8000), plain);
    }
}

TEST(MultiSegmentEnv, WithoutSustainItRunsThroughAndAReleaseStartsTheLastSegment) {
    // A sustain node of -1 means no hold: the envelope ends after 240 + 3840 + 9600 = 13680
    // samples although the gate is still high.
    auto through = renderGate({{"sustainNode", -1}}, 20000, 0, 20000);
    EXPECT_EQ(through[240 + 3840 + 9599], 0.0f);
    EXPECT_GT(through[240 + 3840 + 9598], 0.0f);
    EXPECT_EQ(through[240 + 3840 - 1], 0.7f);

    // Sample 1000 is inside the decay. The release skips what is left of it and plays the last
    // segment over its full 9600 samples, however high it starts.
    auto early = renderGate({{"sustainNode", -1}}, 12000, 0, 1000);
    EXPECT_NEAR(early[1000], early[999], 0.01) << "the release starts from the level reached";
    EXPECT_EQ(early[1000 + 9599], 0.0f);
    EXPECT_GT(early[1000 + 9598], 0.0f);
}

TEST(MultiSegmentEnv, SustainNodeSetToMinusOneWhileSustainingKeepsTheLevel) {
    auto op = preparedOp("multiSegmentEnv", 48000.0, {{"level2", 0.6}});
    op.trigger();
    auto held = op.render(5000);
    ASSERT_EQ(held.back(), 0.6f);
    // Taking away the sustain node does not send a held note onwards; it stays where it is
    // holding.
    op.setParam("sustainNode", -1);
    // A change to a node other than the one being held must not be heard.
    op.setParam("level0", 0.9);
    for (float v : op.render(1000)) ASSERT_EQ(v, 0.6f);
    op.setParam("level2", 0.4);  // the node's level still shows at once
    EXPECT_EQ(op.render(1)[0], 0.4f);
}

TEST(MultiSegmentEnv, LoweringSegmentsLowersTheSustainNode) {
    // With one segment the last node is 1, so the default sustain node 2 is lowered to it and the
    // note holds at the attack's peak.
    auto out = renderGate({{"segments", 1}}, 2000, 0, 2000);
    EXPECT_EQ(out[239], 1.0f);
    for (int i = 240; i < 2000; ++i) ASSERT_EQ(out[i], 1.0f);
}

TEST(MultiSegmentEnv, SustainsAtTheNodeAskedWhicheverOfSegmentsAndSustainNodeComesFirst) {
    // Segments 0 .. 3 take 5 + 80 + 200 + 100 ms: node 4 is reached after 18480 samples.
    for (const ParamList& params :
         tstest::bothOrders({{"sustainNode", 4}, {"segments", 5}, {"level3", 0.25}, {"level4", 0.5}})) {
        auto out = renderGate(params, 24000, 0, 24000);
        // Node 3 is at 0.25 and node 4 at 0.5, so a sustain node cut down to the smaller default
        // segment count would be heard as a wrong level.
        EXPECT_EQ(out[18479], 0.5f);
        EXPECT_EQ(out.back(), 0.5f);
    }
}

TEST(MultiSegmentEnv, RaisingSegmentsAgainRestoresTheSustainNodeAsked) {
    auto op = preparedOp("multiSegmentEnv", 48000.0, {{"segments", 1}});
    // The limit from the single segment must apply to the node in use, not overwrite the node
    // asked for, or raising the count could not bring node 2 back.
    op.setParam("segments", 3);
    Signal gate = gateSignal(6000, 0, 6000);
    auto out = op.render(6000, {gate.data()});
    EXPECT_EQ(out.back(), 0.7f) << "holds at node 2 again, not at node 1";
}

TEST(MultiSegmentEnv, AZeroMillisecondSegmentLastsOneSample) {
    auto out = renderGate({{"time0Ms", 0}, {"time1Ms", 0}}, 10, 0, 10);
    // A zero time still takes one step, so each sample lands on the end of its segment: first the
    // peak, then the sustain level.
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 0.7f);
    EXPECT_EQ(out[9], 0.7f);
}

TEST(MultiSegmentEnv, IndexedNamesParseOnlyTheirForms) {
    const Signal plain = renderGate({}, 5000, 0, 5000);
    // These have a missing or miswritten suffix, an index that is missing, out of range or not a
    // number, or too many digits. Each is sent 0, which would change the envelope if the name were
    // taken.
    for (const char* ignored : {"time0", "time0ms", "time00000000Ms", "level9", "levelx", "level", "curve8", "curve1x",
                                "time8Ms", "level-1"}) {
        SCOPED_TRACE(ignored);
        EXPECT_EQ(renderGate({{ignored, 0.0}}, 5000, 0, 5000), plain);
    }
    // Leading zeros are allowed, but within a length limit: seven digits pass here, while the
    // eight above are ignored.
    EXPECT_NE(renderGate({{"time0000001Ms", 10}}, 5000, 0, 5000), plain);
    EXPECT_NE(renderGate({{"level01", 0.5}}, 5000, 0, 5000), plain);
    EXPECT_NE(renderGate({{"curve1", -1}}, 5000, 0, 5000), plain);
}

TEST(MultiSegmentEnv, CurvesStayBetweenTheirEnds) {
    for (double curve : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
        // 4080 samples cover just the attack and the decay, 240 + 3840.
        auto out = renderGate({{"curve1", curve}}, 4080, 0, 4080);
        for (int i = 240; i < 4080; ++i) ASSERT_TRUE(out[i] <= 1.0f && out[i] >= 0.7f) << curve << " at " << i;
    }
    // Curve -1: start + (end - start)(4t^3 - 6t^2 + 3t); a quarter of the way: 0.4375 of the span.
    auto steep = renderGate({{"curve1", -1}}, 4080, 0, 4080);
    // This is sample 960 of 3840, so t = 0.25: 0.0625 - 0.375 + 0.75 = 0.4375, and 1 - 0.3 *
    // 0.4375 = 0.86875.
    EXPECT_NEAR(steep[240 + 959], 1.0 - 0.3 * 0.4375, 1e-6);
}

TEST(MultiSegmentEnv, NoteHooksOfAGraphStartAndReleaseIt) {
    const char* doc = R"({
      "buffers": [0],
      "nodes": [{"id": "env", "op": "multiSegmentEnv", "outputs": [{"port": "out", "bufferIdx": 0}],
                 "params": {"time0Ms": 10}}],
      "terminals": {"outputs": [{"sources": [{"bufferIdx": 0}]}]},
      "instrument": {"graphHasOwnEnvelope": true, "triggerNodes": ["env"], "releaseNodes": ["env"]}
    })";
    tshost::GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(doc, error)) << error;
    ASSERT_TRUE(rt.prepare(48000.0, 128, error)) << error;
    auto render = [&](int n) {
        Signal l(n), r(n);
        // The graph was prepared for blocks of 128, so longer renders are cut into pieces of at
        // most that size.
        for (int at = 0; at < n; at += 128) rt.process(nullptr, nullptr, l.data() + at, r.data() + at, std::min(128, n - at));
        EXPECT_EQ(l, r);
        return l;
    };
    rt.reset();
    EXPECT_EQ(render(128).back(), 0.0f) << "idle before the note";
    rt.triggerNote();
    // The attack is now 10 ms, or 480 samples, and the decay ends at 4320, which leaves the rest
    // of this render on the sustain level.
    auto held = render(6016);
    EXPECT_EQ(held[479], 1.0f);
    EXPECT_LT(held[478], 1.0f);
    EXPECT_EQ(held.back(), 0.7f);
    rt.releaseNote();
    // Counting starts afresh with each render, so the release ends at index 9599, just as with a
    // gate signal.
    auto released = render(9728);
    EXPECT_EQ(released[9599], 0.0f);
    EXPECT_GT(released[9598], 0.0f);
}

}  // namespace
