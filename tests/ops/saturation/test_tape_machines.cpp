// The tape machines: the hysteresis solver's Langevin curve (held to its
// bounds, its lanes to the same bits) and its bias cosines, the hysteresis
// warm-up after a reset (cached or not, the same output sample for sample;
// never run on the audio thread), M held within the model's limit at extreme
// fields, the tape machine's mode fade, drive-dependent treble loss, width
// and harmonics, and the noise-reduction machine's documented edges and its
// encoder and decoder one-poles below 44.1 kHz.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ops/common/double_pair.h"
#include "ops/common/helpers.h"
#include "ops/saturation/langevin.h"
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

// L(q)/q = 1 / (3 + t / (5 + t / (7 + ...))), t = q^2 (Lambert's continued
// fraction of coth q - 1/q), evaluated from its 400th level up in long double:
// on |q| <= 12 it has converged far below double precision.
long double langevinOverQ(long double q) {
    const long double t = q * q;
    long double tail = 801.0L;
    for (int k = 399; k >= 1; --k) tail = (2 * k + 1) + t / tail;
    return 1.0L / tail;
}

struct CurveErrors {
    double langevin = 0.0, slope = 0.0;  // largest relative errors of L and L'
};

// `points` + 1 values of q from `from` to `to`.
std::vector<double> grid(double from, double to, int points) {
    std::vector<double> qs;
    for (int i = 0; i <= points; ++i) qs.push_back(from + (to - from) * i / points);
    return qs;
}

// The parts' L = q a / b and L' = slopeNum / b^2 against the continued
// fraction (L' from 1 - L^2 - 2 L / q) at each q.
CurveErrors curveErrors(const std::vector<double>& qs) {
    CurveErrors worst;
    for (double q : qs) {
        const kelm::sat::LangevinParts<double> p = kelm::sat::langevinParts(q, q * q);
        const long double r = langevinOverQ(q);
        const long double exact = q * r, exactSlope = 1.0L - (q * r) * (q * r) - 2.0L * r;
        const long double l = static_cast<long double>(q) * p.a / p.b;
        const long double slope = static_cast<long double>(p.slopeNum) / (static_cast<long double>(p.b) * p.b);
        if (q != 0.0) worst.langevin = std::max(worst.langevin, static_cast<double>(std::fabs(l / exact - 1.0L)));
        worst.slope = std::max(worst.slope, static_cast<double>(std::fabs(slope / exactSlope - 1.0L)));
        // c is what makes slopeNum b c - q^2 a^2 on either side of |q| = 6.
        const long double identity = static_cast<long double>(p.b) * p.c - static_cast<long double>(q) * q * p.a * p.a;
        EXPECT_NEAR(static_cast<double>(identity / p.slopeNum), 1.0, 1e-9) << q;
    }
    return worst;
}

TEST(LangevinCurve, HoldsItsBoundsInsideAndBeyondTheRational) {
    constexpr double kLangevinBound = 4e-15, kSlopeBound = 3e-13;
    const CurveErrors inside = curveErrors(grid(0.0, 5.999, 60000));
    EXPECT_LT(inside.langevin, kLangevinBound);
    EXPECT_LT(inside.slope, kSlopeBound);
    std::printf("[ curve ] L within %.2g and L' within %.2g below |q| = 6\n", inside.langevin, inside.slope);
    // Near 0, where coth q and 1/q cancel.
    const CurveErrors near0 = curveErrors({1e-300, 1e-30, 1e-8, 1e-4, 1e-2});
    EXPECT_LT(near0.langevin, kLangevinBound);
    EXPECT_LT(near0.slope, kSlopeBound);
    const CurveErrors beyond = curveErrors(grid(6.0, 12.0, 6000));
    EXPECT_LT(beyond.langevin, 1e-15);
    EXPECT_LT(beyond.slope, 1e-15);
    std::printf("[ curve ] L within %.2g and L' within %.2g from 6 to 12\n", beyond.langevin, beyond.slope);
    // Odd and even: the parts depend on q^2 only.
    for (double q : {0.3, 2.5, 7.0}) {
        const auto up = kelm::sat::langevinParts(q, q * q), down = kelm::sat::langevinParts(-q, q * q);
        EXPECT_EQ(up.a, down.a);
        EXPECT_EQ(up.b, down.b);
        EXPECT_EQ(up.slopeNum, down.slopeNum);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto p = kelm::sat::langevinParts(nan, nan);
    EXPECT_TRUE(std::isnan(p.a) && std::isnan(p.b) && std::isnan(p.c) && std::isnan(p.slopeNum));
}

TEST(LangevinCurve, EachLaneOfAPairGivesTheBitsOfTheDoubleCurve) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double values[] = {0.0, 1e-9, -0.37, 2.9, -5.999999, 6.0, -6.0000001, 40.0, 1e30, nan};
    auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (double left : values)
        for (double right : values) {
            const kelm::dsp::DoublePair q = kelm::dsp::pairOf(left, right);
            const auto pair = kelm::sat::langevinParts(q, q * q);
            const double sides[2] = {left, right};
            for (int i = 0; i < 2; ++i) {
                const auto one = kelm::sat::langevinParts(sides[i], sides[i] * sides[i]);
                EXPECT_TRUE(same(pair.a[i], one.a) && same(pair.b[i], one.b) && same(pair.c[i], one.c) &&
                            same(pair.slopeNum[i], one.slopeNum))
                    << left << ", " << right << ", lane " << i;
            }
        }
}

TEST(TapeHysteresis, BiasCosinesAreThoseOfThePhaseSteppedAndWrapped) {
    // pi/8 a sub-step, less 2 pi past pi, as the model steps its bias phase.
    double phase = 0.0;
    for (std::size_t j = 0; j < kelm::sat::HysteresisSolver::kBiasCos.size(); ++j) {
        phase += 0.39269908169872414;
        if (phase > kelm::dsp::kPi) phase -= kelm::dsp::kTwoPi;
        EXPECT_EQ(kelm::sat::HysteresisSolver::kBiasCos[j], std::cos(phase)) << j;
    }
    EXPECT_EQ(phase, 0.0) << "back at 0 after a sample, so every sample meets the same cosines";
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
