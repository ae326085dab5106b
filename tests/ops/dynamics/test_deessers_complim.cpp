// De-essers and the console compressor-limiter: crossover sum, capped
// reduction, the gain computers from stepped levels, the mix glide, the
// attack time at three rates and the ignored non-finite values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "dynamics_measure.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;
using namespace tstest::dyn;

// Renders the two de-essers and the compressor-limiter one instance at a time and checks the audio
// in output 0 and the gain change in output 1 against values worked out here. The gain change is
// gain minus one, so 0 means untouched and dbOf(1 + gr) is the reduction in decibels. Level checks
// read the last sample or the tail of a render, once the followers have settled, while the glide
// and attack checks read samples counted from a known start. deEsserReductionDb and kneeGainDb
// state the static curves on their own, so the ops are not compared with themselves.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ------------------------------------------------------------------ deEsser

TEST(DeEsser, FullScaleOneKilohertzIsLeftAloneAndComesOutAsTheCrossoverSum) {
    Signal in = sine(48000, 1000, 48000);
    auto outs = preparedOp("deEsser").renderAll(48000, {in.data()});
    EXPECT_EQ(peakAbs(outs[1]), 0.0);                               // "gr" exactly 0
    // An allpass shifts phase but keeps level, so RMS is compared and not samples. Starting at
    // 24000 leaves out the half second in which the filters settle.
    EXPECT_NEAR(rmsDb(outs[0], 24000), rmsDb(in, 24000), 0.01);     // the crossover sums to an allpass
}

TEST(DeEsser, LoudEightKilohertzIsCutByTheTwelveDecibelCap) {
    Signal in = sine(24000, 8000, 48000);
    Signal gr = preparedOp("deEsser").renderAll(24000, {in.data()})[1];
    EXPECT_NEAR(gr.back(), std::pow(10.0, -12.0 / 20.0) - 1.0, 1e-4);
    // The minimum over the whole render catches a reduction that overshoots the cap during the
    // attack, which the last sample alone would miss.
    EXPECT_GE(*std::min_element(gr.begin(), gr.end()), std::pow(10.0, -12.0 / 20.0) - 1.0 - 1e-6);
}

// Reduction the computer asks for at a high-band level (4 dB knee, range cap).
double deEsserReductionDb(double levelDb, double thresholdDb, double ratio, double rangeDb) {
    double h = levelDb;
    if (levelDb > thresholdDb - 2 && levelDb < thresholdDb + 2) {
        // d runs from 0 to 1 across the 4 dB knee. At the threshold with ratio 6 it is 0.5, which
        // gives (1/6 - 1) * 4 * 0.25 * 0.5 = -0.42 dB; at the top it gives -1.67 dB, where the
        // straight line below takes over.
        const double d = (levelDb - thresholdDb + 2) * 0.25;
        h = levelDb + (1.0 / ratio - 1.0) * 4.0 * d * d * 0.5;
    } else if (levelDb >= thresholdDb + 2) {
        h = thresholdDb + (levelDb - thresholdDb) / ratio;
    }
    // At -10 dB with threshold -30 and ratio 6, h is -26.67 and the reduction would be -16.67 dB;
    // a range of 12 holds it at -12.
    return std::max(-rangeDb, h - levelDb);
}

TEST(DeEsser, ComputerFromSteppedTenKilohertzLevelsHasAFourDecibelKneeAndTheCap) {
    // "listen" puts out the reduced high band, so the band's level is out / (1 + gr).
    for (double levelDb : sweepLevelsDb()) {
        SCOPED_TRACE(levelDb);
        Signal in = sine(9600, 10000, 48000, fromDb(levelDb));
        auto outs = preparedOp("deEsser", 48000, {{"listen", 1}}).renderAll(9600, {in.data()});
        double bandPeak = 0.0;
        // Dividing by the gain undoes the reduction sample by sample. The 12 dB cap keeps 1 + gr
        // near 0.25 or above, so the divisor stays well away from zero.
        for (std::size_t i = 8640; i < 9600; ++i) bandPeak = std::max(bandPeak, std::fabs(outs[0][i] / (1.0 + outs[1][i])));
        // The curve is evaluated at the measured band level and not at levelDb, since the
        // crossover may alter the tone on its way into the band.
        EXPECT_NEAR(dbOf(1.0 + outs[1].back()), deEsserReductionDb(dbOf(bandPeak), -30, 6, 12), 0.3);
    }
}

TEST(DeEsser, MixGlidesAcrossTheNextBlockToTheCrossoverSum) {
    Signal in = sine(128, 8000, 48000);
    auto gliding = preparedOp("deEsser");
    Signal first = gliding.render(64, {in.data()});
    gliding.setParam("mix", 0);
    Signal second = gliding.render(64, {in.data() + 64});
    Signal wet = preparedOp("deEsser").render(128, {in.data()});
    Signal dry = preparedOp("deEsser", 48000, {{"mix", 0}}).render(128, {in.data()});
    // The 64th sample of the glide must land on mix 0 exactly, so it is compared bit for bit with
    // a render that had mix 0 from the start.
    EXPECT_EQ(second[63], dry[127]);
    // Index 31 is the 32nd of 64 steps, so the mix stands at 0.5, halfway between the wet and dry
    // renders at sample 64 + 31 = 95.
    EXPECT_NEAR(second[31], dry[95] + (wet[95] - dry[95]) * 0.5, 1e-6);
}

TEST(DeEsser, NonFiniteValuesAreIgnored) {
    Signal in = sine(4800, 8000, 48000);
    const Signal plain = preparedOp("deEsser").render(4800, {in.data()});
    // One bad value at a time, handed over at creation: the whole render has to equal the default
    // one bit for bit, so a slightly shifted setting fails too.
    for (const char* name : {"freq", "thresholdDb", "ratio", "rangeDb", "attackMs", "releaseMs", "mix"})
        for (double bad : {kNaN, kInf})
            EXPECT_EQ(preparedOp("deEsser", 48000, {{name, bad}}).render(4800, {in.data()}), plain) << name;
}

// ---------------------------------------------------------- logRatioDeEsser

TEST(LogRatioDeEsser, QuietSignalsAndOneKilohertzAreLeftAlone) {
    // Silence and a tone at about -66 dBFS both have to give a gain change of exactly 0.
    for (double amplitude : {0.0, 0.0005}) {
        Signal in = sine(4800, 10000, 48000, amplitude);
        EXPECT_EQ(peakAbs(preparedOp("logRatioDeEsser").renderAll(4800, {in.data()})[1]), 0.0) << amplitude;
    }
    Signal low = sine(9600, 1000, 48000);
    EXPECT_EQ(peakAbs(preparedOp("logRatioDeEsser").renderAll(9600, {low.data()})[1], 2400), 0.0);
}

TEST(LogRatioDeEsser, SteadyTenKilohertzSettlesNearMinusSevenAndAHalfDecibels) {
    Signal in = sine(9600, 10000, 48000, 0.5);
    auto outs = preparedOp("logRatioDeEsser").renderAll(9600, {in.data()});
    // The reported gain and the level actually lost are checked separately, so a "gr" output that
    // disagrees with the audio fails.
    EXPECT_NEAR(dbOf(1.0 + outs[1].back()), -7.5, 0.5);
    EXPECT_NEAR(rmsDb(outs[0], 4800) - rmsDb(in, 4800), -7.5, 0.5);
}

TEST(LogRatioDeEsser, SplitModeTurnsDownOnlyThePartAboveTheLowpass) {
    Signal in = sine(9600, 10000, 48000, 0.5), low = sine(9600, 1000, 48000, 0.1);
    // The quiet 1 kHz tone is the probe: the loud 10 kHz tone triggers the reduction, and the
    // probe shows whether the low part is turned down with it.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] += low[i];
    auto lowLevel = [&](double mode) {
        Signal out = preparedOp("logRatioDeEsser", 48000, {{"mode", mode}}).render(9600, {in.data()});
        return dbOf(magnitudeAt(out, 1000, 48000, 4800, 9600) / magnitudeAt(in, 1000, 48000, 4800, 9600));
    };
    // Mode 1 has to leave the probe within 0.3 dB, while mode 0 takes it down along with the 10
    // kHz tone.
    EXPECT_NEAR(lowLevel(1), 0.0, 0.3);
    EXPECT_LT(lowLevel(0), -3.0);
}

TEST(LogRatioDeEsser, NonFiniteValuesAreIgnored) {
    Signal in = sine(4800, 10000, 48000);
    const Signal plain = preparedOp("logRatioDeEsser").render(4800, {in.data()});
    for (const char* name : {"freq", "rangeDb", "pivotDb", "slope", "mix"})
        for (double bad : {kNaN, -kInf})
            EXPECT_EQ(preparedOp("logRatioDeEsser", 48000, {{name, bad}}).render(4800, {in.data()}), plain) << name;
}

// ----------------------------------------------------------- tg12345CompLim

double kneeGainDb(double levelDb, double thresholdDb, double order) {
    // v is the level over the threshold as a linear ratio. At the threshold v is 1 and the gain is
    // 2^(-1/order): -0.75 dB for order 8 and -0.38 dB for order 16.
    const double v = fromDb(levelDb - thresholdDb);
    return dbOf(1.0 / std::pow(1.0 + std::pow(v, order), 1.0 / order));
}

TEST(Tg12345CompLim, AtTheThresholdTheKneeGivesTheStatedReduction) {
    for (auto [mode, expected] : {std::pair{0.0, -0.75}, std::pair{1.0, -0.38}}) {
        Signal in = filled(48000, static_cast<float>(fromDb(-12)));
        Signal out = preparedOp("tg12345CompLim", 48000, {{"mode", mode}}).render(48000, {in.data()});
        EXPECT_NEAR(dbOf(out.back() / in.back()), expected, 0.01) << mode;
    }
    Signal full = filled(48000, 1.0f);
    auto outs = preparedOp("tg12345CompLim").renderAll(48000, {full.data()});
    // Full scale is 12 dB over the threshold, v = 3.98, where the knee has all but gone and the
    // gain is close to 1 / v = 0.2512.
    EXPECT_NEAR(outs[0].back(), 0.2512, 1e-3);
    EXPECT_NEAR(outs[1].back(), -0.749, 1e-3);
}

TEST(Tg12345CompLim, DcStepsFollowTheKneeExactlyAndSineStepsWithinTheFollowerRipple) {
    for (double mode : {0.0, 1.0}) {
        const double order = mode > 0 ? 16 : 8;
        for (double levelDb : sweepLevelsDb()) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " level " << levelDb);
            Signal dc = filled(24000, static_cast<float>(fromDb(levelDb)));
            Signal out = preparedOp("tg12345CompLim", 48000, {{"mode", mode}}).render(24000, {dc.data()});
            EXPECT_NEAR(dbOf(out.back() / dc.back()), kneeGainDb(levelDb, -12, order), 1e-4);
        }
        for (double levelDb = -30; levelDb <= 6; levelDb += 6) {
            SCOPED_TRACE(testing::Message() << "sine, mode " << mode << " level " << levelDb);
            Signal in = sine(24000, 1000, 48000, fromDb(levelDb));
            Signal out = preparedOp("tg12345CompLim", 48000, {{"mode", mode}}).render(24000, {in.data()});
            // The curve takes the sine's peak level, not its RMS; the wider tolerance allows for
            // the follower sagging between peaks, which a constant input does not cause.
            EXPECT_NEAR(rmsDb(out, 19200) - rmsDb(in, 19200), kneeGainDb(levelDb, -12, order), 0.2);
        }
    }
}

class CompLimAttack : public testing::TestWithParam<double> {};

TEST_P(CompLimAttack, FollowerCovers63PercentOfAStepIn369Milliseconds) {
    const double rate = GetParam();
    // The time in samples, rounded: 163 at 44.1 kHz, 177 at 48 kHz and 354 at 96 kHz.
    const int at = static_cast<int>(std::lround(rate * 0.00369150309617764));
    Signal step = filled(2 * at, 1.0f);
    // Threshold 0 dBFS and unit input: out is the knee gain g of the envelope v, so v = (g^-8 - 1)^(1/8).
    Signal out = preparedOp("tg12345CompLim", rate, {{"threshold", 0}}).render(2 * at, {step.data()});
    // Index at - 1 is the output after exactly `at` input samples. An envelope of 0.632 there
    // means a gain of about 0.9969.
    const double g = out[static_cast<std::size_t>(at - 1)];
    EXPECT_NEAR(std::pow(std::pow(g, -8.0) - 1.0, 1.0 / 8.0), 1.0 - std::exp(-1.0), 0.005);
}

INSTANTIATE_TEST_SUITE_P(Rates, CompLimAttack, testing::Values(44100.0, 48000.0, 96000.0));

TEST(Tg12345CompLim, HoldsTheEnvelopeAfterThePeakThenRecovers) {
    const int n = 24000;
    Signal in = filled(n, 0.0f);
    std::fill_n(in.begin(), 4800, 1.0f);
    std::fill(in.begin() + 4800, in.end(), 0.01f);
    Signal gr = preparedOp("tg12345CompLim").renderAll(n, {in.data()})[1];
    // Index 7199 after the drop is the last held sample, and equality is exact because a held
    // envelope must not move at all.
    EXPECT_EQ(gr[4800 + 7199], gr[4800]);  // hold 0.3 of 500 ms: 7200 samples
    EXPECT_GT(gr[4800 + 7300], gr[4800]);
    EXPECT_EQ(peakAbs(preparedOp("tg12345CompLim").render(64, {nullptr})), 0.0);
}

}  // namespace
