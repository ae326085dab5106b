// Koren triode stages: the load-line solve of "triodeStage" (operating point,
// silence stays silent over the whole parameter range, drive to +40 dBFS),
// "tubeSim" and "pushPullPower" curves, and the tube-table stage
// "triodeStageV2": table solve against bisection, curves shared between
// instances, curve changes built in slices while audio runs, and its crossfade.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "ops/saturation/shapers.h"
#include "ops/saturation/triodeStage.h"
#include "ops/saturation/triodeStageV2.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using kelm::ops::TriodeStageOp_Rt;
using kelm::ops::TriodeStageV2Op_Rt;
using tstest::preparedOp;

// The op keeps its state from one call to the next, so two calls in a row play as one longer
// signal. The grid-shift test below relies on this to follow a loud stretch with silence.
std::vector<float> runTriode(TriodeStageOp_Rt& op, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    op.process(in.data(), out.data(), static_cast<int>(in.size()));
    return out;
}

// The damped fixed-point operating point (32 halves toward Ip), where it converges.
double dampedOperatingCurrent(double bias, double plateV, double loadOhms) {
    // The tube constants come from the op itself, so a difference between the two answers can only
    // come from the way each is solved.
    const auto& t = TriodeStageOp_Rt::kTube;
    double i = kelm::sat::korenPlateCurrent(t, plateV, -bias);
    // The plate is held at 1 V or more because an early, too large current can ask for a larger
    // drop than the supply has: at 250 V and 100 kohm that starts above 2.49 mA. Averaging tames
    // the swing between too much and too little current, but only while the load times the tube's
    // plate conductance stays below 3 at the root; beyond that each pass overshoots by more than
    // it corrects.
    for (int k = 0; k < 32; ++k) i = 0.5 * i + 0.5 * kelm::sat::korenPlateCurrent(t, std::max(1.0, plateV - i * loadOhms), -bias);
    return i;
}

// The two figures are one root read off the load line: 0.6308 mA through 100 kohm drops 63.08 V,
// and 250 - 63.08 leaves 186.92 V at the plate.
TEST(TriodeStage, OperatingPointAtTheDefaultsMatchesTheLoadLine) {
    TriodeStageOp_Rt op(48000.0);
    EXPECT_NEAR(op.quiescentCurrent() * 1000.0, 0.6308, 5e-4);
    EXPECT_NEAR(op.quiescentPlateVoltage(), 186.92, 0.01);
    // Where the damped iteration converges both land on the same root.
    EXPECT_NEAR(op.quiescentCurrent(), dampedOperatingCurrent(1.5, 250.0, 100e3), 1e-12);
}

// A 500 kohm load makes the damped iteration overshoot, so there is no second solver to compare
// with. The plate voltage is held to a known figure instead (102.5 V means about 0.795 mA through
// the load), and the current to the load-line equation itself.
TEST(TriodeStage, OperatingPointIsRightWhereTheDampedIterationFails) {
    TriodeStageOp_Rt op(48000.0);
    op.setParam("bias", 0.5);
    op.setParam("Rp", 500.0);
    op.setParam("plateV", 500.0);
    EXPECT_NEAR(op.quiescentPlateVoltage(), 102.5, 0.1);
    // The residual takes the grid voltage, not the bias, so a bias of 0.5 V goes in as -0.5.
    EXPECT_LT(std::fabs(op.loadLineResidual(op.quiescentCurrent(), -0.5)), 1e-12);
}

TEST(TriodeStage, SilenceStaysSilentOverTheWholeRange) {
    // Once: bias 1.5 V, 300 kohm, 450 V turned silence into a +-3.8 limit cycle.
    const std::vector<float> silence(2048, 0.0f);
    // "Rp" is in kilohms, and 0 takes the stage without a load. The three loops make 200 settings,
    // each on a new op so that no state passes from one to the next.
    for (double rp : {0.0, 1.0, 10.0, 47.0, 100.0, 220.0, 300.0, 500.0})
        for (double plateV : {50.0, 120.0, 250.0, 450.0, 500.0})
            for (double bias : {0.0, 0.5, 1.5, 3.0, 5.0}) {
                SCOPED_TRACE(testing::Message() << "Rp " << rp << " plateV " << plateV << " bias " << bias);
                TriodeStageOp_Rt op(48000.0);
                op.setParam("Rp", rp);
                op.setParam("plateV", plateV);
                op.setParam("bias", bias);
                op.setParam("drive", 20.0);
                // The reset follows the last parameter, so the silence is played from the rest
                // state of this setting and not from a move between settings.
                op.reset();
                // The bound is a hair above zero: rounding left by solving for the rest point may
                // pass, while an offset or a limit cycle may not.
                EXPECT_LE(tstest::peakAbs(runTriode(op, silence)), 1e-12);
            }
}

TEST(TriodeStage, LoadLineMeetsItsToleranceForEveryLoadSupplyBiasAndDrive) {
    // The mean is taken for each setting and the worst one kept, so that a slow corner of the
    // range cannot hide in an average over all 180 settings.
    double meanIterationsWorst = 0.0;
    for (double rp : {1.0, 10.0, 100.0, 300.0, 500.0})
        for (double plateV : {50.0, 250.0, 500.0})
            for (double bias : {0.0, 0.5, 1.5, 5.0})
                for (double drive : {0.5, 1.5, 20.0}) {
                    SCOPED_TRACE(testing::Message() << "Rp " << rp << " plateV " << plateV << " bias " << bias
                                                    << " drive " << drive);
                    TriodeStageOp_Rt op(48000.0);
                    op.setParam("Rp", rp);
                    op.setParam("plateV", plateV);
                    op.setParam("bias", bias);
                    op.setParam("drive", drive);
                    op.reset();
                    // +40 dBFS: the grid swings far past both table ends of any real tube.
                    auto out = runTriode(op, tstest::sine(960, 1000.0, 48000.0, 100.0));
                    ASSERT_TRUE(tstest::allFinite(out));
                    // Each solution seeds the next, as neighbouring samples would. The first step
                    // is the hard one: it goes from the rest current straight to the most negative
                    // grid voltage of the sweep.
                    double guess = op.quiescentCurrent();
                    for (int k = 0; k <= 200; ++k) {
                        // The sweep covers the grid swing of the sine above, 100 times the drive
                        // to each side of the bias. With drive 20 and bias 1.5 it runs from
                        // -2001.5 V to 1998.5 V in steps of 20 V; with drive 0.5 the steps are 0.5
                        // V.
                        double vg = -bias + (k - 100) / 100.0 * 100.0 * drive;
                        auto solved = op.solveLoadLine(vg, guess);
                        ASSERT_TRUE(solved.converged) << "vg " << vg;
                        // The residual is checked besides the converged flag, since a solver could
                        // stop on a small step while still off the load line.
                        ASSERT_LT(std::fabs(op.loadLineResidual(solved.x, vg)), 1e-12) << "vg " << vg;
                        guess = solved.x;
                    }
                    meanIterationsWorst = std::max(meanIterationsWorst, op.solverStats().meanIterations());
                }
    RecordProperty("worstMeanIterations", std::to_string(meanIterationsWorst));
    EXPECT_LT(meanIterationsWorst, 10.0);
}

// A rising grid draws more current, which drops more voltage over the load, so the plate and the
// output fall. Without a load the plate stays at the supply and the output follows the current,
// upwards.
TEST(TriodeStage, LoadInvertsAndNoLoadDoesNot) {
    auto loaded = preparedOp("triodeStage", 48000.0, {{"Rp", 100.0}});
    auto unloaded = preparedOp("triodeStage", 48000.0, {{"Rp", 0.0}});
    std::vector<float> up(64, 0.1f);
    EXPECT_LT(loaded.render(64, {up.data()}).back(), 0.0f);
    auto noLoad = unloaded.render(64, {up.data()});
    EXPECT_GT(noLoad.back(), 0.0f);
    // (I - Iq) times kg1 / 5.5 without a load.
    const auto& t = TriodeStageOp_Rt::kTube;
    // At the default drive and bias of 1.5, an input of 0.1 moves the grid from -1.5 V to -1.35 V.
    // The plate stays at 250 V in both terms because nothing drops the supply.
    double expected = (kelm::sat::korenPlateCurrent(t, 250.0, 0.1 * 1.5 - 1.5) - kelm::sat::korenPlateCurrent(t, 250.0, -1.5)) *
                      1060.0 / 5.5;
    EXPECT_NEAR(noLoad.back(), expected, 1e-6);
}

// Both ops get the same drive and signal, so "grid" alone accounts for the shift. An input of 1 at
// drive 20 puts the grid at 18.5 V before any shift, far into the region where grid current flows.
TEST(TriodeStage, GridCurrentShiftClimbsToItsLimitAndDecaysWith22Ms) {
    TriodeStageOp_Rt none(48000.0), full(48000.0);
    full.setParam("grid", 1.0);
    none.setParam("drive", 20.0);
    full.setParam("drive", 20.0);
    std::vector<float> loud(4800, 1.0f);
    runTriode(none, loud);
    runTriode(full, loud);
    EXPECT_EQ(none.gridBiasShift(), 0.0);
    EXPECT_GT(full.gridBiasShift(), 10.0);
    EXPECT_LE(full.gridBiasShift(), 400.0);
    double before = full.gridBiasShift();
    runTriode(full, std::vector<float>(1056, 0.0f));  // 22 ms
    // The ratio is tested and not the level, so the result does not depend on how far the shift
    // had climbed. 1056 samples at 48 kHz are 22 ms, one time constant, which leaves exp(-1),
    // about 0.368.
    EXPECT_NEAR(full.gridBiasShift() / before, std::exp(-1.0), 0.01);
}

// The outputs are compared exactly: a value below the floor must give the same arithmetic as the
// floor itself. The floor is 50 V for the first two ops and 100 V for "pushPullPower".
TEST(TriodeStage, PlateVoltageBelowRangeActsAsItsFloor) {
    auto in = tstest::sine(480, 1000.0, 48000.0, 0.5);
    EXPECT_EQ(preparedOp("triodeStage", 48000.0, {{"plateV", 20.0}}).render(480, {in.data()}),
              preparedOp("triodeStage", 48000.0, {{"plateV", 50.0}}).render(480, {in.data()}));
    EXPECT_EQ(preparedOp("tubeSim", 48000.0, {{"plateV", 20.0}}).render(480, {in.data()}),
              preparedOp("tubeSim", 48000.0, {{"plateV", 50.0}}).render(480, {in.data()}));
    EXPECT_EQ(preparedOp("pushPullPower", 48000.0, {{"plateV", 50.0}}).render(480, {in.data()}),
              preparedOp("pushPullPower", 48000.0, {{"plateV", 100.0}}).render(480, {in.data()}));
}

TEST(TubeSim, SmallLowKg1IsLimitedAndScalesTheOutput) {
    std::vector<float> in(16, 0.2f);
    float at100 = preparedOp("tubeSim", 48000.0, {{"kg1", 100.0}}).render(16, {in.data()}).back();
    float at20 = preparedOp("tubeSim", 48000.0, {{"kg1", 20.0}}).render(16, {in.data()}).back();
    // A "kg1" of 20 plays as 100, in the tube current as well as in the output scale; if just one
    // of them were limited, the two outputs would differ.
    EXPECT_EQ(at20, at100);
    // Output scale kg1 / 5.5 times (Ip - Iq), in float.
    kelm::sat::KorenTube<float> t{100.0f, 1.4f, 100.0f, 600.0f, 300.0f};
    // An input of 0.2 at drive 1.5 moves the grid from -1.5 V to -1.2 V, and the scale is 100 /
    // 5.5, about 18.18. Working in float keeps the rounding close to that of the op.
    float expected = (kelm::sat::korenPlateCurrent(t, 250.0f, 0.2f * 1.5f - 1.5f) - kelm::sat::korenPlateCurrent(t, 250.0f, -1.5f)) *
                     (100.0f / 5.5f);
    EXPECT_NEAR(at100, expected, 1e-5f);
}

TEST(PushPullPower, ZeroDriveIsSilentAndTheCurveIsOdd) {
    auto noise = tstest::noise(512, 2.0f);
    EXPECT_EQ(tstest::peakAbs(preparedOp("pushPullPower", 48000.0, {{"drive", 0.0}}).render(512, {noise.data()})), 0.0);
    std::vector<float> neg(noise);
    for (float& v : neg) v = -v;
    auto a = preparedOp("pushPullPower").render(512, {noise.data()});
    auto b = preparedOp("pushPullPower").render(512, {neg.data()});
    // Each signal has a new op, so no state can upset the symmetry. Negating a float is exact,
    // which allows an exact comparison, and 0 equals -0 in it.
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], -b[i]);
}

// ------------------------------------------------------------ tube table stage

TEST(TriodeStageV2, TableSolveMatchesTheBisectionForEveryTube) {
    TriodeStageV2Op_Rt::Table table;
    // The range is set before any build, since it decides which grid voltage each entry stands
    // for. One table serves all tubes and resistors because every build writes it from end to end.
    table.setRange(TriodeStageV2Op_Rt::kGridLoV, TriodeStageV2Op_Rt::kGridHiV);
    for (int tube = 0; tube < TriodeStageV2Op_Rt::kTubeCount; ++tube)
        for (double rk : {0.0, 100.0, 1500.0, 5000.0}) {
            SCOPED_TRACE(testing::Message() << TriodeStageV2Op_Rt::tubeAt(tube).name << " rk " << rk);
            const auto& t = TriodeStageV2Op_Rt::tubeAt(tube);
            TriodeStageV2Op_Rt::buildSlice(table, t, rk, 0, table.size());
            // Bisection is the slow but certain answer, so just every 13th entry is checked
            // against it.
            for (std::size_t i = 0; i < table.size(); i += 13)
                ASSERT_NEAR(table[i], TriodeStageV2Op_Rt::bisectPlateVoltage(t, rk, table.pointAt(i)), 1e-6) << i;
        }
}

TEST(TriodeStageV2, SlicedBuildEqualsAWholeBuild) {
    TriodeStageV2Op_Rt::Table whole, sliced;
    whole.setRange(-30.0, 20.0);
    sliced.setRange(-30.0, 20.0);
    const auto& t = TriodeStageV2Op_Rt::tubeAt(9);
    TriodeStageV2Op_Rt::buildSlice(whole, t, 700.0, 0, whole.size());
    // An entry must not depend on the slice it falls in. A solve seeded from its left neighbour,
    // for example, could give other last bits at entries 256, 512 and so on, and the curve would
    // then vary with the way it was built.
    for (std::size_t at = 0; at < sliced.size(); at += 256) TriodeStageV2Op_Rt::buildSlice(sliced, t, 700.0, at, at + 256);
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i], sliced[i]);
}

TEST(TriodeStageV2, CurvesTakenFromOtherInstancesAreTheOnesTheirTubeAndResistorGive) {
    // Each instance asks for the curves of tube 0, tube 4 and then tube 4 with
    // its resistor; the later instances take them from the earlier ones.
    std::vector<std::unique_ptr<TriodeStageV2Op_Rt>> instances;
    // 1500 comes twice so that one instance asks for a curve that another has already been given;
    // 300 then shows that a new resistor does not get the curve of an old one.
    for (double rk : {0.0, 1500.0, 1500.0, 300.0}) {
        auto op = std::make_unique<TriodeStageV2Op_Rt>(48000.0);
        op->setParam("tube", 4);
        op->setParam("rk", rk);
        TriodeStageV2Op_Rt::Table built;
        built.setRange(TriodeStageV2Op_Rt::kGridLoV, TriodeStageV2Op_Rt::kGridHiV);
        TriodeStageV2Op_Rt::buildSlice(built, TriodeStageV2Op_Rt::tubeAt(4), rk, 0, built.size());
        for (std::size_t i = 0; i < built.size(); ++i) ASSERT_EQ(op->currentTable()[i], built[i]) << "rk " << rk << " " << i;
        // Earlier instances live on to the end of the test, so the later ones ask while those
        // curves are still in use.
        instances.push_back(std::move(op));
    }
}

// Renders `in` in blocks of `block`, calling `change` once the output reaches sample `at`.
template <class Change>
std::vector<float> renderWithChange(TriodeStageV2Op_Rt& op, const std::vector<float>& in, int block, int at, Change change) {
    // The change falls on the first block that starts at or after `at`, and `change` is told
    // where. For `at` 4800 that is 4802 with blocks of 7, 5000 with 500 and 6144 with 2048. If no
    // block starts that late, it is not called.
    std::vector<float> out(in.size());
    bool changed = false;
    for (int pos = 0; pos < static_cast<int>(in.size()); pos += block) {
        if (!changed && pos >= at) {
            change(pos);
            changed = true;
        }
        int n = std::min(block, static_cast<int>(in.size()) - pos);
        op.process(in.data() + pos, out.data() + pos, n);
    }
    return out;
}

TEST(TriodeStageV2, AChangeWhileAudioRunsReachesTheNewCurveWithin60MsForAnyBlockSize) {
    const int fs = 48000, at = 4800;
    auto in = tstest::sine(at + fs / 5, 220.0, fs, 0.8);
    for (int block : {1, 7, 64, 500, 2048}) {
        SCOPED_TRACE(block);
        TriodeStageV2Op_Rt op(fs), reference(fs);
        reference.setParam("tube", 9);
        // A reset ends the fade that setting a tube arms, so the reference plays tube 9 alone from
        // its first sample.
        reference.reset();
        op.reset();
        int changedAt = -1;
        auto out = renderWithChange(op, in, block, at, [&](int pos) {
            op.setParam("tube", 9.0);
            changedAt = pos;
            // Recorded, not built inside the parameter call.
            EXPECT_EQ(op.currentTube(), 0);
            EXPECT_TRUE(op.buildPending());
        });
        std::vector<float> ref(in.size());
        // The reference is rendered in one call whatever the block size of the other op, so the
        // comparison also shows that block borders leave no trace.
        reference.process(in.data(), ref.data(), static_cast<int>(in.size()));
        // These 2880 samples must cover both the sliced build and the crossfade. From here on the
        // match is exact, so no remainder of the old curve may be left. Even the latest change, at
        // 6144, leaves over 5000 samples to compare.
        const int settled = changedAt + fs * 60 / 1000;
        for (std::size_t i = static_cast<std::size_t>(settled); i < out.size(); ++i) ASSERT_EQ(out[i], ref[i]) << i;
        EXPECT_EQ(op.currentTube(), 9);
    }
}

TEST(TriodeStageV2, ARampOfTubeOrCathodeEndsOnItsFinalRow) {
    const int fs = 48000;
    auto in = tstest::sine(fs / 2, 330.0, fs, 0.7);
    struct Ramp {
        const char* name;
        double from, to;
    };
    for (Ramp ramp : {Ramp{"tube", 0.0, 17.0}, Ramp{"rk", 0.0, 5000.0}}) {
        SCOPED_TRACE(ramp.name);
        TriodeStageV2Op_Rt op(fs), reference(fs);
        reference.setParam(ramp.name, ramp.to);
        reference.reset();
        op.reset();
        // The runtime's ramp: every 64 samples the value moves by 1 - exp(-64 / (0.012 fs)) of the distance.
        std::vector<float> out(in.size());
        double value = ramp.from;
        const double step = 1.0 - std::exp(64.0 / (fs * -0.012));
        int lastSet = 0;
        for (int pos = 0; pos < static_cast<int>(in.size()); pos += 64) {
            if (value != ramp.to) {
                value += (ramp.to - value) * step;
                // An exponential approach would never arrive, so the value snaps to its target
                // within a millionth of (target + 1). For tube 17 that takes 124 steps, about 0.17
                // s, during which new values keep arriving while earlier curves may still be
                // building; the last one has to win.
                if (std::fabs(ramp.to - value) <= (std::fabs(ramp.to) + 1.0) * 1e-6) value = ramp.to;
                op.setParam(ramp.name, value);
                lastSet = pos;
            }
            // The fixed length is safe only because the input's 24000 samples are exactly 375
            // blocks of 64.
            op.process(in.data() + pos, out.data() + pos, 64);
        }
        std::vector<float> ref(in.size());
        reference.process(in.data(), ref.data(), static_cast<int>(in.size()));
        // Guards the loop below: had the ramp ended too late, there would be no samples to compare
        // and the test would pass without checking anything.
        ASSERT_LT(lastSet + fs * 60 / 1000, static_cast<int>(in.size()));
        for (std::size_t i = static_cast<std::size_t>(lastSet + fs * 60 / 1000); i < out.size(); ++i)
            ASSERT_EQ(out[i], ref[i]) << i;
    }
}

TEST(TriodeStageV2, TubeAndCathodeValuesRoundAsDocumented) {
    TriodeStageV2Op_Rt op(48000.0);
    op.setParam("tube", 17.5);
    EXPECT_EQ(op.currentTube(), 17);
    op.setParam("tube", -2.0);
    EXPECT_EQ(op.currentTube(), 0);
    // The resistor goes to the nearest 100 ohms with halves upwards: 149 gives 100 and 150 gives
    // 200.
    op.setParam("rk", 149.0);
    EXPECT_EQ(op.currentRk(), 100.0);
    op.setParam("rk", 150.0);
    EXPECT_EQ(op.currentRk(), 200.0);
    op.reset();
    std::vector<float> silence(64, 0.0f), out(64);
    // Playing a block ends the preparation. Before it a change is built at once and leaves nothing
    // pending, so the checks below would hold without proving anything.
    op.process(silence.data(), out.data(), 64);
    op.setParam("rk", 220.0);  // also 200 ohms: no change of the curve that plays
    op.setParam("rk", 180.0);
    op.setParam("rk", 240.0);
    EXPECT_FALSE(op.buildPending());
    op.setParam("tube", 0.0);
    EXPECT_FALSE(op.buildPending());
    EXPECT_EQ(op.fadeRemaining(), 0);
}

TEST(TriodeStageV2, SilenceIsSilentWithoutCouplingAndAResetEndsAFade) {
    for (double rk : {0.0, 1500.0}) {
        // Exact zero is asked here, where the load-line stage is allowed 1e-12: the rest level
        // taken off must be the very value the curve gives for silence.
        auto op = preparedOp("triodeStageV2", 48000.0, {{"rk", rk}, {"tube", 5.0}});
        EXPECT_EQ(tstest::peakAbs(op.render(4800)), 0.0);
    }
    TriodeStageV2Op_Rt op(48000.0);
    op.setParam("tube", 3.0);  // preparation: built at once, fade armed
    EXPECT_GT(op.fadeRemaining(), 0);
    op.reset();
    EXPECT_EQ(op.fadeRemaining(), 0);
}

}  // namespace
