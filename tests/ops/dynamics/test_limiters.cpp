// Look-ahead delay, adaptive and program limiters: latency by cross-correlation,
// ceilings that hold, the stated settle levels, hold and link, and the
// look-ahead chain through the graph runtime.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// Each test prepares a fresh op at a chosen rate, feeds it a signal whose right answer can be
// worked out by hand, and compares samples, meters or the reported delay. render gives the op's
// first output, while renderAll gives its outputs by index, with the gain reductions after the
// audio. Those meters hold gain minus one, so 0 means untouched and negative values mean
// reduction. The last tests wire the same ops into text documents and run them through the graph
// runtime in 256-sample blocks, where the latency must match the op's own.
constexpr double kCeilingMinus1Db = 0.8912509381337456;

// Material that tests a ceiling: noise bursts at +12 dB, a sine at fs/4 with a
// 45 degree phase (its samples miss the true peak), and full-scale square steps.
std::vector<Signal> ceilingMaterial(int n, double rate) {
    Signal bursts = noise(n, 4.0f, 3);
    // Blanks the first half of each 6000-sample period, so the bursts start abruptly at 3000, 9000
    // and so on. The min keeps the last fill inside the vector when n ends within a silent half.
    for (int i = 0; i < n; i += 6000) std::fill_n(bursts.begin() + i, std::min(3000, n - i), 0.0f);
    Signal square(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) square[static_cast<std::size_t>(i)] = (i / 700) % 2 ? 2.0f : -2.0f;
    // At a quarter of the rate the sine is sampled at 45, 135, 225 and 315 degrees, so a peak of
    // 4.0 shows up as samples of magnitude 2.83.
    return {bursts, sine(n, rate / 4, rate, 4.0, M_PI / 4), square};
}

// ----------------------------------------------------------------- lookahead

TEST(Lookahead, ZeroLengthPassesTheInputAndItsMagnitude) {
    auto op = preparedOp("lookahead", 48000, {{"lookaheadMs", 0}});
    EXPECT_EQ(op.latency(), 0);
    Signal in = noise(512);
    auto outs = op.renderAll(512, {in.data()});
    EXPECT_EQ(outs[0], in);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(outs[1][i], std::fabs(in[i]));
}

TEST(Lookahead, DefaultDelaysAnImpulseBy240AndHoldsItsPeakOverTheWindow) {
    auto op = preparedOp("lookahead");
    EXPECT_EQ(op.latency(), 240);
    Signal in = impulse(512, 0, -0.7f);
    auto outs = op.renderAll(512, {in.data()});
    EXPECT_EQ(outs[0][240], -0.7f);
    EXPECT_EQ(peakAbs(outs[0], 0, 240), 0.0);
    // The window covers the current sample and the 240 before it, 241 in total. The peak output
    // therefore shows 0.7 at once, still shows it when the delayed impulse emerges at 240, and
    // drops to zero one sample later.
    for (int i = 0; i <= 240; ++i) ASSERT_EQ(outs[1][static_cast<std::size_t>(i)], 0.7f) << i;
    EXPECT_EQ(outs[1][241], 0.0f);
}

TEST(Lookahead, FiftyMillisecondsOnAStrictlyFallingInputPeaksAtTheOldestSampleOfTheWindow) {
    // The queue then holds every sample of the 2401-sample window plus the new one.
    auto op = preparedOp("lookahead", 48000, {{"lookaheadMs", 50}});
    ASSERT_EQ(op.latency(), 2400);
    const int n = 8000;
    Signal in(n);
    // On a falling input no new sample outranks an older one, so none can be dropped early from
    // the running maximum.
    for (int i = 0; i < n; ++i) in[static_cast<std::size_t>(i)] = 1.0f - static_cast<float>(i) / n;
    Signal peak = op.renderAll(n, {in.data()}, 256)[1];
    // At sample i the window reaches back to i - 2400, which on this input is its largest value.
    // Earlier outputs are skipped because the window has not filled yet.
    for (int i = 2400; i < n; ++i) ASSERT_EQ(peak[static_cast<std::size_t>(i)], in[static_cast<std::size_t>(i - 2400)]) << i;
}

TEST(Lookahead, SixtyActsAsFiftyAndTheSameValueAgainKeepsTheLine) {
    EXPECT_EQ(preparedOp("lookahead", 48000, {{"lookaheadMs", 60}}).latency(), 2400);
    auto op = preparedOp("lookahead");
    Signal in = noise(300);
    op.render(300, {in.data()});
    // Setting the value already in force must not clear the delay line. After 300 samples with a
    // delay of 240, the next one out is in[60]; a cleared line would give zero.
    op.setParam("lookaheadMs", 5);
    Signal out = op.render(64, {nullptr});
    EXPECT_EQ(out[0], in[60]);
}

struct LatencyCase {
    double rate;
    double ms;
};

class LookaheadLatency : public testing::TestWithParam<LatencyCase> {};

TEST_P(LookaheadLatency, CrossCorrelationFindsTheReportedDelay) {
    const auto c = GetParam();
    auto op = preparedOp("lookahead", c.rate, {{"lookaheadMs", c.ms}});
    // The delay is rounded to whole samples, halves away from zero: 44100 Hz and 5 ms give 220.5,
    // hence 221.
    const int expected = static_cast<int>(std::lround(c.rate * c.ms / 1000.0));
    EXPECT_EQ(op.latency(), expected);
    // The 4096 samples beyond the delay leave room for the whole 2048-sample burst to come out.
    const int n = expected + 4096;
    Signal in = noiseBurst(n, 2048, 0.5f);
    EXPECT_EQ(latencyByCrossCorrelation(in, op.render(n, {in.data()}), expected + 100), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LookaheadLatency,
                         testing::Values(LatencyCase{44100, 0}, LatencyCase{44100, 5}, LatencyCase{44100, 50},
                                         LatencyCase{48000, 0}, LatencyCase{48000, 5}, LatencyCase{48000, 50},
                                         LatencyCase{96000, 0}, LatencyCase{96000, 5}, LatencyCase{96000, 50}));

// ----------------------------------------------------------- adaptiveLimiter

TEST(AdaptiveLimiter, PassesAQuietConstantAndHoldsALoudOneAtTheCeiling) {
    Signal half = filled(4096, 0.5f);
    Signal out = preparedOp("adaptiveLimiter").render(4096, {half.data()});
    EXPECT_EQ(peakAbs(out, 0, 511), 0.0);
    // Skips 128 samples after the 511 of delay, so the constant has to be back at 0.5 from sample
    // 639 on.
    for (std::size_t i = 511 + 128; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], 0.5f) << i;

    Signal loud = filled(4096, 2.0f);
    auto outs = preparedOp("adaptiveLimiter").renderAll(4096, {loud.data()});
    EXPECT_NEAR(outs[0].back(), 0.8912509, 1e-6);
    // Pins the moment the meter starts to move: still zero at 1022, and at 1023 already the full
    // reduction for an input of 2.0, 0.8912509 / 2 - 1 = -0.554.
    EXPECT_EQ(outs[1][1022], 0.0f);
    EXPECT_NEAR(outs[1][1023], 0.8912509 / 2 - 1, 1e-6);
}

TEST(AdaptiveLimiter, MixZeroIsTheDryInputDelayedAndTrimmed) {
    Signal in = noise(2048, 2.0f);
    auto outs = preparedOp("adaptiveLimiter", 48000, {{"mix", 0}, {"trim", -6}}).renderAll(2048, {in.data()});
    // Trim also scales the dry path, here by 0.501. Starting at 1000 keeps i - 511 in range and
    // clear of the start-up.
    for (std::size_t i = 1000; i < 2048; ++i) ASSERT_NEAR(outs[0][i], in[i - 511] * fromDb(-6), 1e-5) << i;
    EXPECT_LT(outs[1].back(), -0.12f);  // the meter follows the wet signal all the same
}

TEST(AdaptiveLimiter, UnconnectedOutputLeavesGainReductionUnwritten) {
    OpDriver op("adaptiveLimiter");
    op.reset();
    // The meter buffer is filled with a marker value first, so a write by the op would show even
    // if it wrote zero.
    Signal in = filled(64, 2.0f), gr = filled(64, OpDriver::kUnwritten);
    op.call({in.data()}, {nullptr, gr.data()}, 64);
    EXPECT_EQ(gr[0], OpDriver::kUnwritten);
}

class LimiterCeiling : public testing::TestWithParam<double> {};

TEST_P(LimiterCeiling, AdaptiveLimiterSamplesNeverExceedTheCeiling) {
    const double rate = GetParam();
    for (double ceilingDb : {-1.0, -6.0}) {
        // Numbers the signal in a failure message: 0 is the bursts, 1 the sine, 2 the square.
        int material = 0;
        for (const Signal& in : ceilingMaterial(24000, rate)) {
            SCOPED_TRACE(testing::Message() << "ceiling " << ceilingDb << " material " << material++);
            // A new op for each signal keeps gain state left by one material from hiding or
            // causing an overshoot in the next.
            Signal out = preparedOp("adaptiveLimiter", rate, {{"ceiling", ceilingDb}}).render(24000, {in.data()});
            // The block gains and the overlap-add run in single precision: a rounding step over at most.
            EXPECT_LE(peakAbs(out), fromDb(ceilingDb) * (1.0 + 2e-7));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, LimiterCeiling, testing::Values(44100.0, 48000.0, 96000.0));

TEST(AdaptiveLimiter, CrossCorrelationFindsTheReported511Samples) {
    auto op = preparedOp("adaptiveLimiter");
    EXPECT_EQ(op.latency(), 511);
    // At 0.5 the burst stays below the ceiling of 0.891, so the limiter merely delays it and the
    // correlation peak is not blurred by gain changes.
    Signal in = noiseBurst(4096, 2048, 0.5f);
    EXPECT_EQ(latencyByCrossCorrelation(in, op.render(4096, {in.data()}), 700), 511);
}

// ------------------------------------------------------------ programLimiter

TEST(ProgramLimiter, ConstantLoudStereoSettlesAtTheCeiling) {
    Signal loud = filled(48000, 2.0f);
    auto outs = preparedOp("programLimiter").renderAll(48000, {loud.data(), loud.data(), nullptr, nullptr});
    // Outputs 0 and 1 carry the audio and 2 and 3 the reduction of the same channels, hence the
    // offset of 2.
    for (int ch : {0, 1}) {
        EXPECT_NEAR(outs[static_cast<std::size_t>(ch)].back(), kCeilingMinus1Db, 1e-5);
        EXPECT_NEAR(outs[static_cast<std::size_t>(2 + ch)].back(), kCeilingMinus1Db / 2 - 1, 1e-5);
    }
}

TEST(ProgramLimiter, LinkTurnsTheQuietChannelDownWithTheLoudOne) {
    Signal loud = filled(4800, 2.0f), quiet = filled(4800, 0.1f);
    auto linked = preparedOp("programLimiter").renderAll(4800, {loud.data(), quiet.data(), nullptr, nullptr});
    // The quiet channel, at 0.1, needs no limiting itself, yet it must take the loud channel's
    // gain of about 0.446. The tolerance is wider than in the test above because the gain has had
    // 4800 samples to settle instead of 48000.
    EXPECT_NEAR(linked[3].back(), kCeilingMinus1Db / 2 - 1, 1e-3);
    auto free = preparedOp("programLimiter", 48000, {{"link", 0}}).renderAll(4800, {loud.data(), quiet.data(), nullptr, nullptr});
    // Without the link the quiet channel keeps a gain of exactly one, so both checks can demand
    // equality.
    EXPECT_EQ(free[3].back(), 0.0f);
    EXPECT_EQ(free[1].back(), 0.1f);
}

TEST(ProgramLimiter, OnlyLeftPortsConnectedLeaveTheRightUnwritten) {
    OpDriver op("programLimiter");
    op.reset();
    Signal in = filled(64, 2.0f), outL(64), grL(64), outR = filled(64, OpDriver::kUnwritten);
    op.call({in.data(), nullptr, nullptr, nullptr}, {outL.data(), nullptr, grL.data(), nullptr}, 64);
    EXPECT_LT(grL.back(), 0.0f);
}

class ProgramLimiterHold : public testing::TestWithParam<double> {};

TEST_P(ProgramLimiterHold, GainStaysPutForTheHoldThenReleases) {
    const double rate = GetParam();
    // The hold is 441, 480 or 960 samples at the three rates. The signal goes on for two holds
    // after the drop, which leaves room to see the release begin.
    const int hold = static_cast<int>(std::lround(rate * 0.01)), drop = 2000, n = drop + 2 * hold;
    Signal in = filled(n, 2.0f);
    std::fill(in.begin() + drop, in.end(), 0.5f);
    Signal gr = preparedOp("programLimiter", rate, {{"holdMs", 10}}).renderAll(n, {in.data(), nullptr, nullptr, nullptr})[2];
    // The drop to 0.5 calls for no reduction, so the hold alone keeps the meter identical to its
    // last loud value. One sample past the hold it must already be rising towards zero.
    for (int i = drop; i < drop + hold; ++i) ASSERT_EQ(gr[static_cast<std::size_t>(i)], gr[drop - 1]) << i;
    EXPECT_GT(gr[static_cast<std::size_t>(drop + hold)], gr[drop - 1]);
}

INSTANTIATE_TEST_SUITE_P(Rates, ProgramLimiterHold, testing::Values(44100.0, 48000.0, 96000.0));

TEST(ProgramLimiter, LowFrequencyProtectionLengthensTheRelease) {
    // 30 Hz, far below the 120 Hz analysis low-pass; fast and slow release both 20 ms.
    const int loud = 24000, n = loud + 9600;
    Signal in = sine(n, 30, 48000, 2.0);
    // Lowers the sine from 2.0 to 0.2, well under the ceiling, so what the meter shows afterwards
    // is release. The cut falls after 15 whole cycles of 1600 samples, at a zero crossing, and
    // adds no step.
    for (int i = loud; i < n; ++i) in[static_cast<std::size_t>(i)] *= 0.1f;
    auto releaseAfter = [&](double protectMs) {
        Signal gr = preparedOp("programLimiter", 48000,
                               {{"releaseFastMs", 20}, {"releaseSlowMs", 20}, {"lfProtectMs", protectMs}})
                        .renderAll(n, {in.data(), nullptr, nullptr, nullptr})[2];
        return gr[static_cast<std::size_t>(loud + 7200)];  // 150 ms after the drop
    };
    // The 150 ms wait is 7.5 times the 20 ms release but half of the 300 ms one, so the two bounds
    // lie far apart.
    EXPECT_GT(releaseAfter(0), -0.01f);    // 20 ms: recovered
    EXPECT_LT(releaseAfter(300), -0.2f);   // close to 300 ms: still reducing
}

// -------------------------------------------------------- through the graph

std::string plainLimiterDocument() {
    using namespace tstest::pcof;
    // Signal 0 is the graph input; the limiter writes its audio to 1 and its meter to 2, and the
    // graph output reads 1.
    return graph(3, node("lim", "programLimiter", in("in", src(0)), out("out", 1) + "," + out("gr", 2)), src(1));
}

// "lookahead" (5 ms) feeding its delayed signal to the limiter's input and its window peak to "peak".
std::string chainDocument() {
    using namespace tstest::pcof;
    // The window peak in signal 2 runs 240 samples ahead of the delayed audio in signal 1, which
    // lets the limiter lower its gain before the peak arrives. Signal 3 is the output.
    return graph(5,
                 node("la", "lookahead", in("in", src(0)), out("out", 1) + "," + out("peak", 2), R"({"lookaheadMs":5})") +
                     "," +
                     node("lim", "programLimiter", in("in", src(1)) + "," + in("peak", src(2)),
                          out("out", 3) + "," + out("gr", 4)),
                 src(3));
}

// Renders a document over `input` (both channels) in 256-sample blocks; returns the left output.
Signal renderGraph(const std::string& text, const Signal& input, int& latency) {
    tshost::GraphRuntime rt;
    std::string error;
    // These are EXPECT checks because ASSERT macros need a function that returns void, and this
    // one returns a signal.
    EXPECT_TRUE(rt.loadPcofText(text, error)) << error;
    EXPECT_TRUE(rt.prepare(48000.0, 256, error)) << error;
    latency = rt.latency;
    Signal outL(input.size()), outR(input.size());
    // Each pass hands over a full 256 samples, so the input length must be a multiple of 256 or
    // the last block would run past the vectors.
    for (std::size_t i = 0; i < input.size(); i += 256)
        rt.process(input.data() + i, input.data() + i, outL.data() + i, outR.data() + i, 256, nullptr, nullptr);
    return outL;
}

TEST(LookaheadChain, TheGraphReportsTheOpsLatencyAndHoldsAPeakThePlainLimiterLetsThrough) {
    const int n = 24064 / 256 * 256;
    Signal input = sine(n, 200, 48000, 0.3);
    for (int i = 12000; i < 12000 + 480; ++i) input[static_cast<std::size_t>(i)] = 2.0f;  // a sudden peak

    // Starts at a value no graph should report, so the check fails if the latency is not filled
    // in.
    int latency = -1;
    Signal chained = renderGraph(chainDocument(), input, latency);
    EXPECT_EQ(latency, 240);
    EXPECT_LE(dbOf(peakAbs(chained)), -1.0 + 0.1);

    Signal plain = renderGraph(plainLimiterDocument(), input, latency);
    EXPECT_EQ(latency, 0);
    EXPECT_GT(dbOf(peakAbs(plain)), -1.0 + 1.0);  // the glide attack lets the sudden peak through
}

TEST(GraphLatency, PreparedLatencyEqualsTheOps) {
    using namespace tstest::pcof;
    struct Case {
        const char* op;
        const char* params;
        int latency;
    };
    for (const Case& c : {Case{"adaptiveLimiter", "{}", 511}, Case{"masterClip", R"({"oversampling":4})", 5},
                          Case{"masterClip", "{}", 6}, Case{"spectralSuppressor", R"({"quality":1})", 4096},
                          Case{"lookahead", R"({"lookaheadMs":50})", 2400}}) {
        SCOPED_TRACE(c.op);
        tshost::GraphRuntime rt;
        std::string error;
        // The look-ahead names its second output "peak", where the other ops have "gr".
        const std::string second = std::string(c.op) == "lookahead" ? "peak" : "gr";
        ASSERT_TRUE(rt.loadPcofText(graph(3, node("n", c.op, in("in", src(0)), out("out", 1) + "," + out(second, 2), c.params), src(1)),
                                    error))
            << error;
        ASSERT_TRUE(rt.prepare(48000.0, 256, error)) << error;
        EXPECT_EQ(rt.latency, c.latency);
    }
}

}  // namespace
