// Pitch shifters and LPC whitening: latencies by cross-correlation, pitch of
// shifted sines, the mended latencies and buffer lengths, parameter rules.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ops/common/helpers.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::preparedOp;
using Signal = std::vector<float>;

Signal sine(int n, double hz, double fs, double amp = 0.5) {
    Signal s(static_cast<std::size_t>(n));
    // The phase is worked out afresh from the index, so rounding errors do not build up over long
    // signals.
    for (int i = 0; i < n; ++i) s[i] = static_cast<float>(amp * std::sin(kelm::dsp::kTwoPi * hz * i / fs));
    return s;
}

// Lag in 0..maxLag at which out best matches in (normalised correlation).
int bestLag(const Signal& in, const Signal& out, int maxLag, int from, int to) {
    // The caller must keep from at or above maxLag, since in[t - lag] has no lower bound check:
    // from 6000 with maxLag 2400 reads back to in[3600]. Both signals must reach to.
    int best = 0;
    // Below the lowest possible correlation of -1, so lag 0 is taken first whatever its score.
    double bestScore = -2;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (int t = from; t < to; ++t) {
            xy += double(out[t]) * in[t - lag];
            xx += double(in[t - lag]) * in[t - lag];
            yy += double(out[t]) * out[t];
        }
        // Dividing by both energies stops a louder stretch of input from winning on level alone.
        // The small term turns a silent stretch into a score of 0 instead of 0/0.
        const double score = xy / std::sqrt(xx * yy + 1e-30);
        // The strict comparison keeps the smallest lag when scores tie.
        if (score > bestScore) bestScore = score, best = lag;
    }
    return best;
}

// Frequency of the strongest partial by a parabola through the log-magnitude DFT peak.
double peakHz(const Signal& x, double fs, std::size_t from, std::size_t len) {
    Signal seg(x.begin() + from, x.begin() + from + len);
    // The Hann taper keeps leakage from the cut ends of the segment low, so that the three bins
    // around the peak form a smooth top for the parabola.
    for (std::size_t i = 0; i < len; ++i) seg[i] *= float(0.5 - 0.5 * std::cos(kelm::dsp::kTwoPi * i / len));
    auto power = tstest::powerSpectrum(seg);
    std::size_t k = 1;
    // Starting at bin 1 leaves out DC and, with the stop before len / 2, keeps both neighbours k -
    // 1 and k + 1 readable.
    for (std::size_t i = 1; i < len / 2; ++i) {
        if (power[i] > power[k]) k = i;
    }
    const double a = std::log(power[k - 1] + 1e-30), b = std::log(power[k] + 1e-30), c = std::log(power[k + 1] + 1e-30);
    const double delta = 0.5 * (a - c) / (a - 2 * b + c);
    // Bins alone are too coarse: at 48 kHz and 16384 samples they lie 2.93 Hz apart, while 5 cents
    // at 440 Hz is about 1.27 Hz. The fraction delta supplies the missing resolution.
    return (k + delta) * fs / len;
}

struct LatencyCase { const char* key; int latency; };

TEST(PitchShifterLatency, WetPathLagsByTheReportedLatency) {
    for (auto c : {LatencyCase{"pitchShift", 2048}, LatencyCase{"wsolaPitchShift", 1583}}) {
        SCOPED_TRACE(c.key);
        auto op = preparedOp(c.key, 48000);
        EXPECT_EQ(op.latency(), c.latency);
        // Noise resembles itself only at lag 0, so the correlation has one clear peak; a sine
        // would match again at every period.
        auto in = tstest::noise(12000, 0.5f, 7);
        std::vector<const float*> ins{in.data()};
        // An op with two inputs gets the same signal on both, and only its first output is
        // measured.
        if (op.inputCount() == 2) ins.push_back(in.data());
        auto out = op.renderAll(12000, ins, 64)[0];
        EXPECT_EQ(bestLag(in, out, 2400, 6000, 12000), c.latency);
    }
}

TEST(PitchShifterLatency, DryPathIsDelayedToTheLatency) {
    for (auto c : {LatencyCase{"pitchShift", 2048}, LatencyCase{"wsolaPitchShift", 1583}}) {
        SCOPED_TRACE(c.key);
        auto op = preparedOp(c.key, 48000, {{"mix", 0.0}});
        auto in = tstest::noise(6000, 0.5f, 8);
        std::vector<const float*> ins{in.data()};
        if (op.inputCount() == 2) ins.push_back(in.data());
        auto out = op.renderAll(6000, ins, 64)[0];
        // Starting at the latency keeps the input index from going below zero; the earlier output
        // samples are not checked.
        for (int t = c.latency; t < 6000; ++t) ASSERT_NEAR(out[t], in[t - c.latency], 1e-6);
    }
}

TEST(PitchShift, UnityRatioGivesOneAndAHalfTimesTheInput) {
    auto op = preparedOp("pitchShift", 48000);
    auto in = sine(16384, 440, 48000);
    auto out = op.render(16384, {in.data()}, 128);
    // The input's window is moved back by the 2048 samples of latency, so both levels cover the
    // same stretch of signal. A factor of 1.5 is about 3.52 dB.
    EXPECT_NEAR(tstest::rmsDb(out, 8192, 16384) - tstest::rmsDb(in, 8192 - 2048, 16384 - 2048), tstest::toDb(1.5), 0.05);
}

// Tolerance in cents: the granular shifter's grains start every 1/30 s with
// unrelated phases, which splits a partial into 30 Hz sidebands.
struct PitchCase { const char* key; double pitchParam; double ratio; double cents = 5.0; };

TEST(PitchShifters, ShiftedSineLandsWithinFiveCents) {
    const double fs = 48000;
    // The parameter's unit differs by op: "pitchShift" takes the ratio itself, "microDetune" takes
    // cents and the others semitones. The separate ratio field gives the expected result in one
    // unit, so -700 cents pairs with 2^(-7/12).
    const PitchCase cases[] = {
        {"pitchShift", std::exp2(7 / 12.0), std::exp2(7 / 12.0)}, {"pitchShift", std::exp2(-12 / 12.0), 0.5},
        {"pitchShift", std::exp2(1 / 12.0), std::exp2(1 / 12.0)},
        {"wsolaPitchShift", 7, std::exp2(7 / 12.0)}, {"wsolaPitchShift", -12, 0.5}, {"wsolaPitchShift", 12, 2.0},
        {"granularPitchShifter", 7, std::exp2(7 / 12.0), 100.0}, {"granularPitchShifter", -12, 0.5, 100.0},
        {"microDetune", 100, std::exp2(1 / 12.0)}, {"microDetune", -700, std::exp2(-7 / 12.0)},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.pitchParam);
        const char* name = std::string(c.key) == "microDetune" ? "cents" : "pitch";
        auto op = preparedOp(c.key, fs, {{name, c.pitchParam}});
        const int n = 48000;
        auto in = sine(n, 440, fs);
        std::vector<const float*> ins{in.data()};
        if (op.inputCount() == 2) ins.push_back(in.data());
        auto out = op.renderAll(n, ins, 128)[0];
        // The first 16384 samples are skipped, so latency and start-up do not enter the spectrum.
        const double hz = peakHz(out, fs, 16384, 16384);
        EXPECT_NEAR(1200 * std::log2(hz / (440 * c.ratio)), 0.0, c.cents) << hz;
    }
}

TEST(MicroDetune, DefaultWindowDelaysByWMinusOneAtEveryRate) {
    // The expected delay is 2399 samples at all three rates, so the default window is a fixed
    // sample count and not a time.
    for (double fs : {8000.0, 44100.0, 96000.0}) {
        auto op = preparedOp("microDetune", fs, {{"level", 0.5}});
        auto in = tstest::noise(6000, 0.5f, 2);
        auto out = op.render(6000, {in.data()}, 64);
        for (int t = 2399; t < 6000; ++t) ASSERT_NEAR(out[t], 0.5f * in[t - 2399], 1e-6) << fs;
    }
}

TEST(MicroDetune, LongWindowsReadTheFarTapUnwrapped) {
    // At 200 ms and 0 cents the output is the input one window late.
    auto op = preparedOp("microDetune", 48000, {{"windowMs", 200}, {"xfadeMs", 10}});
    auto in = tstest::noise(20000, 0.5f, 3);
    auto out = op.render(20000, {in.data()}, 64);
    // 200 ms at 48 kHz is 9600 samples, and the delay is one less, 9599.
    for (int t = 9599; t < 20000; ++t) ASSERT_NEAR(out[t], in[t - 9599], 1e-6);
}

TEST(GranularPitchShifter, ReportsHalfAGrainAndCleansParameters) {
    struct Case { double grainMs; int latency; };
    // Half of 50 ms is 1200 samples at 48 kHz. The other rows show the limits: 1000 ms acts as 200
    // ms (9600 / 2), 1 ms as 10 ms (480 / 2), and NaN gives the same latency as 50 ms.
    for (auto c : {Case{50, 1200}, Case{1000, 4800}, Case{NAN, 1200}, Case{1, 240}}) {
        auto op = preparedOp("granularPitchShifter", 48000, {{"grainMs", c.grainMs}});
        EXPECT_EQ(op.latency(), c.latency) << c.grainMs;
    }
}

TEST(Lpc, WhitensAResonanceAndMutesAfterSilence) {
    const double fs = 48000;
    // A two-pole resonance driven by noise: the residual is close to the drive.
    auto drive = tstest::noise(8192, 0.1f, 4);
    Signal x(drive.size());
    double y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double y = drive[i] + 1.8 * y1 - 0.95 * y2;
        // y2 must take the old y1 before y1 is overwritten, or both would hold the newest sample.
        y2 = y1, y1 = y;
        x[i] = static_cast<float>(y);
    }
    for (const char* key : {"lpc", "warpedLPC"}) {
        SCOPED_TRACE(key);
        auto op = preparedOp(key, fs, {{"order", 4}, {"lambda", 0.0}});
        auto out = op.render(8192, {x.data()}, 64);
        // No output is expected until the first 1024 input samples have gone by.
        for (int i = 0; i < 1024; ++i) ASSERT_EQ(out[i], 0.0f);
        // The levels are read from 4096 on, well past the silent start. The residual must be at
        // least 15 dB below the resonant input and within 1 dB of the drive.
        EXPECT_LT(tstest::rmsDb(out, 4096, 8192), tstest::rmsDb(x, 4096, 8192) - 15.0);
        EXPECT_NEAR(tstest::rmsDb(out, 4096, 8192), tstest::rmsDb(drive, 4096, 8192), 1.0);
    }
    auto op = preparedOp("lpc", fs);
    Signal gapped = x;
    std::fill(gapped.begin() + 1024, gapped.begin() + 2048, 0.0f);
    auto out = op.render(4096, {gapped.data()}, 64);
    // The input is silent from 1024 to 2048, yet the muted output checked here comes 1024 samples
    // later, while the input already sounds again. By 3072 the output must be back.
    for (int i = 2048; i < 3072; ++i) ASSERT_EQ(out[i], 0.0f);
    EXPECT_GT(tstest::rmsDb(out, 3072, 4096), -60.0);
}

TEST(WarpedLpc, AnUnchangedOrRampedLambdaKeepsTheModel) {
    auto in = tstest::noise(4096, 0.5f, 5);
    auto steady = preparedOp("warpedLPC", 48000);
    auto ramped = preparedOp("warpedLPC", 48000);
    std::vector<float> a, b;
    for (int chunk = 0; chunk < 64; ++chunk) {
        ramped.setParam("lambda", 0.65);  // the same value every chunk
        // Both instances render in the same chunks of 64, which leaves the repeated setParam as
        // the only difference between them.
        auto x = steady.render(64, {in.data() + chunk * 64}, 64);
        auto y = ramped.render(64, {in.data() + chunk * 64}, 64);
        a.insert(a.end(), x.begin(), x.end());
        b.insert(b.end(), y.begin(), y.end());
    }
    EXPECT_EQ(a, b);
    // Two silent outputs would also compare equal, so this makes sure that the whitener really
    // plays.
    EXPECT_GT(tstest::rmsDb(b, 1024, 4096), -20.0);
}

// At lambda 0 every allpass is a unit delay: the warped whitener is the plain
// one from its first model on, whether lambda was set before the first block
// or before a reset that dropped a model made at another lambda.
TEST(WarpedLpc, AtLambdaZeroItIsThePlainWhitenerFromTheFirstModel) {
    const auto in = tstest::noise(4096, 0.5f, 7);
    auto plain = preparedOp("lpc", 48000, {{"order", 8}});
    const auto expected = plain.render(4096, {in.data()}, 64);
    auto fresh = preparedOp("warpedLPC", 48000, {{"order", 8}, {"lambda", 0.0}});
    auto reused = preparedOp("warpedLPC", 48000, {{"order", 8}});
    // This run leaves a model made at the default lambda, which the reset below has to drop.
    // Lambda is set before that reset, so the next render starts with 0 in place.
    reused.render(4096, {in.data()}, 64);
    reused.setParam("lambda", 0.0);
    reused.reset();
    for (auto* op : {&fresh, &reused}) {
        const auto out = op->render(4096, {in.data()}, 64);
        // The comparison starts where the first model comes into use, after 1024 samples.
        for (int i = 1024; i < 4096; ++i) ASSERT_NEAR(out[i], expected[i], 1e-5) << i;
    }
}

}  // namespace
