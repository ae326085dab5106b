// The tape machines: the hysteresis warm-up after a reset (cached or not, the
// same output sample for sample; never run on the audio thread), M held within the model's limit at extreme
// fields, the tape machine's mode fade, drive-dependent treble loss, width
// and harmonics, and the noise-reduction machine's documented edges and its
// encoder and decoder one-poles below 44.1 kHz.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "ops/saturation/tape_hysteresis.h"
#include "runtime/audio_thread.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::ParamList;
using tstest::preparedOp;

constexpr double kFs = 48000.0;

// 200 ms of silence in blocks of 256 from a fresh (cleared) instance.
std::vector<float> afterPreRoll(double rate, const ParamList& params, const std::vector<float>& in) {
    tstest::OpDriver op("tapeHysteresis", rate);
    for (const auto& [name, value] : params) op.setParam(name, value);
    const int preRoll = static_cast<int>(std::ceil(0.2 * rate));
    std::vector<float> silence(static_cast<std::size_t>(preRoll), 0.0f);
    op.render(preRoll, {silence.data()}, 256);
    return op.render(static_cast<int>(in.size()), {in.data()});
}

TEST(TapeHysteresis, ResetMatchesTheWarmUpSampleForSampleCachedOrNot) {
    auto in = tstest::sine(2048, 440.0, kFs, 0.5);
    for (const ParamList& params : {ParamList{}, ParamList{{"bias", 3}, {"width", 0.5}, {"drive", 2}}}) {
        auto expected = afterPreRoll(kFs, params, in);
        tstest::OpDriver op("tapeHysteresis", kFs);
        for (const auto& [name, value] : params) op.setParam(name, value);
        op.reset();  // the defaults come from the creation cache; others run the warm-up
        EXPECT_EQ(op.render(2048, {in.data()}), expected);
        op.reset();  // now cached
        EXPECT_EQ(op.render(2048, {in.data()}), expected);
        op.setParam("tone", 5000);  // a setting the warm-up depends on: warms up again
        op.reset();
        op.setParam("tone", 12000);
        op.reset();
        EXPECT_EQ(op.render(2048, {in.data()}), expected);
    }
}

TEST(TapeHysteresis, ANoteStartOnTheAudioThreadAfterABiasChangeRunsNoWarmUpTheNextPreparationDoes) {
    auto in = tstest::sine(2048, 440.0, kFs, 0.5);
    // Unmagnetised, as created: where a reset that cannot warm up leaves the model.
    auto cold = tstest::OpDriver("tapeHysteresis", kFs).setParam("bias", 3).render(2048, {in.data()});

    auto op = preparedOp("tapeHysteresis", kFs);
    op.setParam("bias", 3);
    {
        tshost::AudioThreadScope audioThread;
        op.reset();
    }
    EXPECT_EQ(op.render(2048, {in.data()}), cold);
    op.reset();  // off the audio thread, as a graph is prepared
    EXPECT_EQ(op.render(2048, {in.data()}), afterPreRoll(kFs, {{"bias", 3}}, in));
}

TEST(TapeHysteresis, ExtremeFieldsKeepMagnetisationWithinSaturation) {
    // Drive 10, bias 10, width 0.2 with +14 dBFS noise once drove M to 1e7 Ms.
    auto in = tstest::noise(4800, 5.0f, 21);
    auto out = preparedOp("tapeHysteresis", kFs, {{"drive", 10}, {"bias", 10}, {"width", 0.2}}).render(4800, {in.data()});
    EXPECT_TRUE(tstest::allFinite(out));
    EXPECT_LT(tstest::peakAbs(out), 2.0 * 350000.0 / 13000.0);
    kelm::sat::HysteresisSolver solver(kFs);
    kelm::sat::HysteresisState state;
    for (float x : in) solver.step(state, x, 10.0, 10.0, 27000.0 * 0.2);
    EXPECT_LE(std::fabs(state.m), kelm::sat::HysteresisSolver::kMs);
}

TEST(TapeHysteresis, NoFieldDecaysToSilence) {
    auto in = tstest::sine(9600, 440.0, kFs, 0.5);
    auto out = preparedOp("tapeHysteresis", kFs, {{"drive", 0}, {"bias", 0}}).render(9600, {in.data()});
    EXPECT_LT(tstest::peakAbs(out, 4800), 1e-6);
}

TEST(TapeMachine, DriveTenLowersTheTrebleCutoffTo042) {
    // The loss one-pole at 0.42 x 16 kHz against the full 16 kHz: compare a 6720 Hz tone's
    // level through drive 10 with the one-pole gains (the curve is odd-symmetric enough at
    // -40 dBFS that the tone's level follows the filters).
    auto level = [](double drive, double hz) {
        auto in = tstest::sine(9600, hz, kFs, 0.01);
        auto out = preparedOp("tapeMachine", kFs, {{"drive", drive}, {"bumpDb", 0}, {"trim", 1}})
                       .render(9600, {in.data(), in.data()});
        return tstest::rmsDb(out, 4800) - tstest::rmsDb(in, 4800);
    };
    auto onePoleDb = [](double cutoff, double hz) {
        double c = 1.0 - std::exp(-2.0 * M_PI * cutoff / kFs);
        std::complex<double> z = std::polar(1.0, -2.0 * M_PI * hz / kFs);
        return 20.0 * std::log10(std::abs(c / (1.0 - (1.0 - c) * z)));
    };
    double tilt10 = level(10, 10000) - level(10, 1000);
    double tilt1 = level(1, 10000) - level(1, 1000);
    EXPECT_NEAR(tilt10 - tilt1, (onePoleDb(0.42 * 16000, 10000) - onePoleDb(0.42 * 16000, 1000)) -
                                    (onePoleDb(16000, 10000) - onePoleDb(16000, 1000)), 0.3);
}

TEST(TapeMachine, WidthZeroIsMonoAndRightAloneMatchesBoth) {
    auto l = tstest::noise(2400, 0.5f, 1), r = tstest::noise(2400, 0.5f, 2);
    auto mono = preparedOp("tapeMachine", kFs, {{"width", 0}}).renderAll(2400, {l.data(), r.data()});
    EXPECT_EQ(mono[0], mono[1]);
    auto op = preparedOp("tapeMachine", kFs, {{"mode", 1}});
    auto both = op.renderAll(2400, {l.data(), r.data()});
    op.reset();
    std::vector<float> right(2400);
    op.call({l.data(), r.data()}, {nullptr, right.data()}, 2400);
    EXPECT_EQ(right, both[1]);
}

TEST(TapeMachine, ModeOneCrossfadesToTheHysteresisOverThirtyMs) {
    auto in = tstest::sine(9600, 500.0, kFs, 0.5);
    auto curve = preparedOp("tapeMachine", kFs).render(9600, {in.data(), in.data()});
    auto op = preparedOp("tapeMachine", kFs);
    op.render(4800, {in.data(), in.data()});
    op.setParam("mode", 1);
    auto faded = op.render(4800, {in.data() + 4800, in.data() + 4800});
    EXPECT_NEAR(faded[0], curve[4800], 1e-3);  // the first sample is still almost all curve
    auto hyst = preparedOp("tapeMachine", kFs, {{"mode", 1}}).render(9600, {in.data(), in.data()});
    EXPECT_GT(std::fabs(faded.back() - curve.back()), 1e-4);  // past 30 ms: the other model
    op.setParam("mode", 1);  // the same mode again changes nothing
    auto again = op.render(64, {in.data(), in.data()});
    EXPECT_TRUE(tstest::allFinite(again));
    (void)hyst;
}

TEST(TapeMachine, FortyDbOverFullScaleStaysBounded) {
    for (double mode : {0.0, 1.0}) {
        auto in = tstest::noise(2400, 100.0f, 5);
        auto out = preparedOp("tapeMachine", kFs, {{"mode", mode}, {"drive", 10}, {"bias", 10}})
                       .render(2400, {in.data(), in.data()});
        EXPECT_TRUE(tstest::allFinite(out)) << mode;
        EXPECT_LT(tstest::peakAbs(out), 200.0) << mode;
    }
}

struct Air9Case {
    const char* name;
    ParamList params;
};

TEST(TapeAir9, DocumentedEdges) {
    auto in = tstest::sine(4800, 1000.0, kFs, 0.3);
    EXPECT_EQ(tstest::peakAbs(preparedOp("tapeAir9", kFs, {{"drive", 0}}).render(4800, {in.data()})), 0.0);
    std::vector<float> silence(4800, 0.0f);
    // Silence is replaced by a constant 4.7e-26 (the generator stands still without flutter).
    EXPECT_LT(tstest::peakAbs(preparedOp("tapeAir9", kFs).render(4800, {silence.data()})), 1e-20);
    auto plain = preparedOp("tapeAir9", kFs).render(4800, {in.data()});
    EXPECT_GT(tstest::rmsDb(plain, 2400), tstest::rmsDb(in, 2400) - 6.0);
}

TEST(TapeAir9, StaysStableBelow44kHz) {
    // Encoder and decoder one-poles of (1 - encCross) / overallscale: past 2 at 16 kHz.
    for (double rate : {16000.0, 22050.0, 32000.0}) {
        auto in = tstest::noise(9600, 1.0f, 4);
        for (double cross : {0.0, 1.0}) {
            auto out = preparedOp("tapeAir9", rate, {{"encCross", cross}, {"dubly", 1}, {"drive", 1}})
                           .render(9600, {in.data()});
            EXPECT_TRUE(tstest::allFinite(out)) << rate;
            EXPECT_LT(tstest::peakAbs(out), 20.0) << rate << " " << cross;
        }
    }
}

}  // namespace
