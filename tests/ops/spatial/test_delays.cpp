#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "ops/common/helpers.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A ramp through a delay comes out as the ramp minus the delay, so the delay
// in samples, fractional part included, can be read off any output sample
// (cubic and linear reads reproduce a straight line exactly).
Signal ramp(int length) {
    Signal s(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) s[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    return s;
}

double delayReadFromRamp(const Signal& out, int at) { return at + 1 - static_cast<double>(out[static_cast<std::size_t>(at)]); }

// ------------------------------------------------------------------ delay

struct DelayTimeCase {
    double rate;
    double timeMs;
    float timeModSeconds;
    double expectedSamples;
};

class DelayTime : public ::testing::TestWithParam<DelayTimeCase> {};

TEST_P(DelayTime, DelaysByTheSetTimePlusTheModulationInSamples) {
    const auto c = GetParam();
    OpDriver op("delay", c.rate);
    op.setParam("time", c.timeMs);
    op.reset();
    const int length = static_cast<int>(c.expectedSamples) + 64;
    Signal in = ramp(length);
    Signal mod(static_cast<std::size_t>(length), c.timeModSeconds);
    Signal out = op.render(length, {in.data(), nullptr, mod.data()});
    EXPECT_NEAR(delayReadFromRamp(out, length - 1), c.expectedSamples, 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DelayTime,
    ::testing::Values(DelayTimeCase{48000, 250, 0.0f, 12000},    // 250 ms
                      DelayTimeCase{44100, 100, 0.0f, 4410},     // 100 ms
                      DelayTimeCase{48000, 250, 0.1f, 16800},    // 250 ms + 100 ms of "timeMod"
                      DelayTimeCase{48000, 250, -0.2f, 2400},    // 250 ms - 200 ms
                      DelayTimeCase{8000, 250, 10.0f, 40000},    // held at 5000 ms
                      DelayTimeCase{48000, 3.3, 0.0f, 158.4},    // fractional delay
                      DelayTimeCase{48000, kNaN, 0.0f, 4.8},     // NaN: 0.1 ms
                      DelayTimeCase{48000, -kInf, 0.0f, 4.8},    // minus infinity: 0.1 ms
                      DelayTimeCase{8000, kInf, 0.0f, 40000},    // plus infinity: 5000 ms
                      DelayTimeCase{8000, 0.05, 0.0f, 1}));      // 0.4 samples: at least one

TEST(Delay, AClickOnFbIsHeardOneDelayLaterScaledByFeedback) {
    struct Case {
        double feedback;
        double expectedGain;
    };
    for (Case c : {Case{0.5, 0.5}, Case{-0.5, -0.5}, Case{kNaN, -0.98}, Case{3.0, 0.98}, Case{-kInf, -0.98}}) {
        SCOPED_TRACE(c.feedback);
        OpDriver op("delay");
        op.setParam("time", 250).setParam("feedback", c.feedback);
        op.reset();
        Signal silence(13000, 0.0f);
        Signal click = impulse(13000);
        Signal out = op.render(13000, {silence.data(), click.data(), nullptr});
        EXPECT_EQ(samplesAbove(out, 1e-9f), std::vector<int>{12000});
        EXPECT_NEAR(out[12000], c.expectedGain, 1e-6);
    }
}

TEST(Delay, WithNothingOnFbGivesExactlyOneEchoWhateverTheFeedback) {
    OpDriver op("delay");
    op.setParam("time", 10).setParam("feedback", 0.98);
    op.reset();
    Signal click = impulse(5000);
    Signal out = op.render(5000, {click.data(), nullptr, nullptr});
    EXPECT_EQ(samplesAbove(out, 0.0f), std::vector<int>{480});
    EXPECT_EQ(out[480], 1.0f);  // a whole-sample delay returns the stored sample exactly
}

TEST(Delay, AnUnconnectedInputIsSilentAndTheEchoesResumeWhereTheyStopped) {
    OpDriver op("delay");
    op.setParam("time", 10);  // 480 samples
    op.reset();
    Signal click = impulse(100);
    Signal silence(1000, 0.0f);
    Signal first = op.render(100, {click.data(), nullptr, nullptr});
    Signal paused = op.render(1000, {nullptr, nullptr, nullptr});
    Signal resumed = op.render(1000, {silence.data(), nullptr, nullptr});
    EXPECT_TRUE(samplesAbove(first, 0.0f).empty());
    EXPECT_TRUE(samplesAbove(paused, 0.0f).empty());
    EXPECT_EQ(samplesAbove(resumed, 0.0f), std::vector<int>{380});  // 480 line samples after the click
}

TEST(Delay, ANonFiniteTimeModSampleReadsUnmodulated) {
    Signal in = noise(2000);
    Signal mod(2000, 0.0f);
    for (int i : {0, 1, 700, 701, 702, 1999}) mod[static_cast<std::size_t>(i)] = std::numeric_limits<float>::quiet_NaN();
    for (int i : {3, 800, 1500}) mod[static_cast<std::size_t>(i)] = std::numeric_limits<float>::infinity();
    for (int i : {4, 801, 1501}) mod[static_cast<std::size_t>(i)] = -std::numeric_limits<float>::infinity();
    OpDriver modulated("delay"), plain("delay");
    for (OpDriver* op : {&modulated, &plain}) {
        op->setParam("time", 7.77);
        op->reset();
    }
    Signal a = modulated.render(2000, {in.data(), nullptr, mod.data()});
    Signal b = plain.render(2000, {in.data(), nullptr, nullptr});
    EXPECT_EQ(a, b);
}

TEST(Delay, TheTimeGlidesWithItsTimeConstantAndResetSkipsTheGlide) {
    OpDriver op("delay");
    op.setParam("time", 250);
    op.reset();
    // The pre-roll fills the line further back than the glide will reach.
    Signal in = ramp(30000);
    op.renderAll(25000, {in.data(), nullptr, nullptr});
    op.setParam("time", 500);  // 12000 -> 24000 samples with the default 80 ms glide
    Signal tail(in.begin() + 25000, in.end());
    Signal out = op.render(3840, {tail.data(), nullptr, nullptr});
    // One time constant (80 ms = 3840 samples) covers 63.2 % of the way.
    double reached = 25000 + delayReadFromRamp(out, 3839);  // the tail's ramp starts 25000 higher
    EXPECT_NEAR(reached, 12000 + 12000 * (1.0 - std::exp(-1.0)), 3.0);

    op.reset();
    Signal after = op.render(24100, {in.data(), nullptr, nullptr});  // no glide: 500 ms from the start
    EXPECT_NEAR(delayReadFromRamp(after, 24099), 24000, 0.01);
}

TEST(Delay, ATinyGlideTimeJumpsAlmostAtOnce) {
    OpDriver op("delay");
    op.setParam("time", 100).setParam("timeGlideMs", 0.0);  // held at 0.01 ms: half a sample at 48 kHz
    op.reset();
    Signal in = ramp(20000);
    op.renderAll(10000, {in.data(), nullptr, nullptr});
    op.setParam("time", 200);
    Signal tail(in.begin() + 10000, in.end());
    Signal out = op.render(20, {tail.data(), nullptr, nullptr});
    EXPECT_NEAR(10000 + delayReadFromRamp(out, 19), 9600, 0.01);
}

TEST(Delay, AFeedbackLoopThroughTheGraphDecaysAndStaysFinite) {
    // The loop a graph closes: each block's output is the next block's "fb".
    for (double feedback : {0.98, -0.98}) {
        SCOPED_TRACE(feedback);
        OpDriver op("delay");
        op.setParam("time", 3).setParam("feedback", feedback);
        op.reset();
        Signal in = noise(48000, 4.0f);
        Signal out(in.size()), fb(64, 0.0f);
        Signal mod = noise(64, 0.002f, 7);  // +-2 ms of wobble
        for (std::size_t start = 0; start < in.size(); start += 64) {
            op.call({in.data() + start, fb.data(), mod.data()}, {out.data() + start}, 64);
            std::copy(out.begin() + static_cast<long>(start), out.begin() + static_cast<long>(start) + 64, fb.begin());
        }
        EXPECT_TRUE(allFinite(out));
        EXPECT_LT(peakAbs(out), 4.0 / (1.0 - 0.98));
    }
}

// With its time held (the glide settled, "timeMod" unconnected or silent) the
// op works out the read position once per block. Its output must stay that of
// the per-sample path, which an all-NaN "timeMod" forces (each such sample reads
// unmodulated): the same bits for short and long, whole and fractional delays,
// at two rates, through odd block sizes, and across a change of time that glides.
TEST(Delay, AHeldTimeGivesTheBitsOfThePerSampleReadings) {
    struct Case {
        double rate;
        double timeMs;
        double feedback;
        bool fbConnected;
        int block;
    } cases[] = {
        {48000.0, 250.3, 0.5, true, 128},  {48000.0, 250.0, -0.98, true, 61}, {44100.0, 2.5, 0.7, false, 300},
        {44100.0, 37.123, 0.3, true, 64},  {48000.0, 0.1, 0.9, true, 128},    {96000.0, 1.0, 0.5, true, 33},
    };
    const int frames = 72000;
    const Signal in = noise(frames, 0.5f, 5), fb = noise(frames, 0.5f, 6);
    const Signal nanMod(frames, std::numeric_limits<float>::quiet_NaN()), zeroMod(frames, 0.0f);
    auto render = [&](const Case& c, const float* timeMod) {
        OpDriver op("delay", c.rate);
        op.setParam("time", c.timeMs).setParam("feedback", c.feedback);
        op.reset();
        Signal out(frames);
        for (int at = 0; at < frames; at += c.block) {
            const int n = std::min(c.block, frames - at);
            // A new time half way: the glide runs per sample, then holds again.
            if (at <= frames / 2 && at + n > frames / 2) op.setParam("time", c.timeMs * 0.6 + 3.0);
            op.call({in.data() + at, c.fbConnected ? fb.data() + at : nullptr, timeMod ? timeMod + at : nullptr},
                    {out.data() + at}, n);
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.timeMs << " ms, block " << c.block);
        const Signal reference = render(c, nanMod.data());
        EXPECT_GT(peakAbs(reference), 0.1);
        EXPECT_EQ(render(c, nullptr), reference);
        EXPECT_EQ(render(c, zeroMod.data()), reference);
    }
}

// The delay line's algorithm written out plainly, per sample in double: a
// glided time plus "timeMod", a Catmull-Rom read from four taps taken modulo
// the line before this sample's write, "out" written, then in + feedback x fb
// into the line, denormals flushed. A null `fb` stands for "fb" wired to the
// op's own output: each sample's fb is the "out" just written.
Signal delayAsWritten(double rate, double timeMs, double newTimeMs, int changeAt, double feedback, const Signal& in,
                      const Signal* fb, const Signal& timeMod) {
    const int length = static_cast<int>(std::ceil(5.0 * rate)) + 4;
    std::vector<float> line(static_cast<std::size_t>(length), 0.0f);
    const double glide = std::exp(-1.0 / (0.08 * rate));
    auto flush = [](double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; };
    auto tap = [&](int64_t k) { return static_cast<double>(line[static_cast<std::size_t>(((k % length) + length) % length)]); };
    double target = timeMs, smoothed = timeMs;
    Signal out(in.size());
    int w = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (static_cast<int>(i) == changeAt) target = newTimeMs;
        smoothed = (smoothed - target) * glide + target;
        const double t = std::clamp(smoothed + 1000.0 * timeMod[i], 0.1, 5000.0);
        const double r = w - std::max(1.0, t * (0.001 * rate));
        const auto k = static_cast<int64_t>(std::floor(r));
        out[i] = static_cast<float>(flush(kelm::dsp::catmullRom(tap(k - 1), tap(k), tap(k + 1), tap(k + 2), r - k)));
        const double fbSample = fb ? (*fb)[i] : out[i];
        line[static_cast<std::size_t>(w)] = static_cast<float>(flush(in[i] + feedback * fbSample));
        w = (w + 1) % length;
    }
    return out;
}

// A moving time, settled and gliding, down to one sample of delay and across
// the line's wrap, with "fb" fed apart and wired to the op's own output: the
// bits of the algorithm as written.
TEST(Delay, AMovingTimeGivesTheBitsOfTheAlgorithmAsWritten) {
    const double rate = 48000.0;
    const int frames = 6 * 48000;
    const Signal in = noise(frames, 0.5f, 7), fb = noise(frames, 0.5f, 8), mod = noise(frames, 0.004f, 9);
    for (const auto& [timeMs, newTimeMs] : {std::pair{250.3, 2.0}, std::pair{4990.0, 0.1}}) {
        const int changeAt = frames / 2 + 5;
        for (bool selfWired : {false, true}) {
            SCOPED_TRACE(testing::Message() << timeMs << " ms, " << (selfWired ? "fb from out" : "fb apart"));
            const Signal* fbApart = selfWired ? nullptr : &fb;
            const Signal expected = delayAsWritten(rate, timeMs, newTimeMs, changeAt, 0.5, in, fbApart, mod);
            OpDriver op("delay", rate);
            op.setParam("time", timeMs).setParam("feedback", 0.5);
            op.reset();
            Signal out(frames);
            const float* fbSource = selfWired ? out.data() : fb.data();
            auto call = [&](int at, int n) {
                op.call({in.data() + at, fbSource + at, mod.data() + at}, {out.data() + at}, n);
            };
            for (int at = 0; at < frames; at += 128) {
                if (at + 128 > changeAt && at <= changeAt) {
                    // The new time from sample changeAt on: a block split there.
                    call(at, changeAt - at);
                    op.setParam("time", newTimeMs);
                    call(changeAt, at + 128 - changeAt);
                    continue;
                }
                call(at, 128);
            }
            EXPECT_EQ(out, expected);
        }
    }
}

// Renders `in` in blocks of `block` with "fb" wired to the op's own output as
// the graph runtime wires it: one buffer of a block, written as "out" and read
// as "fb", its content kept from one block to the next.
Signal renderWithFbFromOut(OpDriver& op, const Signal& in, const Signal& timeMod, int block) {
    const int frames = static_cast<int>(in.size());
    Signal buffer(static_cast<std::size_t>(block), 0.0f), out(in.size());
    for (int at = 0; at < frames; at += block) {
        const int n = std::min(block, frames - at);
        op.call({in.data() + at, buffer.data(), timeMod.data() + at}, {buffer.data()}, n);
        std::copy_n(buffer.begin(), n, out.begin() + at);
    }
    return out;
}

// "fb" wired to the op's own output is how a graph builds a feedback echo:
// each repeat one "time" after the one before at "feedback" times its level,
// whatever the block size; held times from one sample up, on both sides of the
// length at which a block's reads may run before its writes.
TEST(Delay, FbWiredToItsOwnOutputRepeatsEveryDelayTimeAtAnyBlockSize) {
    struct Case {
        double rate;
        double timeMs;
        int period;  // samples
    } cases[] = {{48000.0, 10.0, 480}, {8000.0, 8.375, 67}, {8000.0, 8.25, 66}, {8000.0, 0.375, 3}, {8000.0, 0.125, 1}};
    const int frames = 4096;
    const Signal click = impulse(frames), noMod(frames, 0.0f);
    for (const Case& c : cases) {
        std::vector<int> echoes;
        for (int at = c.period, k = 0; at < frames && k < 30; at += c.period, ++k) echoes.push_back(at);
        for (int block : {1, 64, 512, 4096}) {
            SCOPED_TRACE(testing::Message() << c.period << " samples, block " << block);
            OpDriver op("delay", c.rate);
            op.setParam("time", c.timeMs).setParam("feedback", 0.5);
            op.reset();
            const Signal out = renderWithFbFromOut(op, click, noMod, block);
            EXPECT_EQ(samplesAbove(out, 1e-9f), echoes);
            for (std::size_t k = 0; k < echoes.size(); ++k)
                EXPECT_EQ(out[static_cast<std::size_t>(echoes[k])], std::ldexp(1.0f, -static_cast<int>(k))) << k;
        }
    }
}

// A non-finite input into that loop is not kept: the line takes silence in
// its place, so a later click repeats as before and every sample is finite.
TEST(Delay, FbWiredToItsOwnOutputDropsANonFiniteInputAndEchoesOn) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        Signal in(4096, 0.0f), noMod(4096, 0.0f);
        in[100] = bad;
        in[2000] = 1.0f;
        OpDriver op("delay", 48000.0);
        op.setParam("time", 10.0).setParam("feedback", 0.5);
        op.reset();
        const Signal out = renderWithFbFromOut(op, in, noMod, 64);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
        EXPECT_EQ(samplesAbove(out, 1e-9f), (std::vector<int>{2480, 2960, 3440, 3920}));
        EXPECT_EQ(out[2960], 0.5f);
    }
}

// The loop closed the same way under a moving time (a ramp on "timeMod" from 0
// to +10 ms over the render, on 10 ms): the bits of the algorithm as written at
// every block size, each repeat read one current delay after the one before.
TEST(Delay, FbWiredToItsOwnOutputFollowsARampingTimeAtAnyBlockSize) {
    const double rate = 48000.0;
    const int frames = 4096;
    const Signal click = impulse(frames);
    Signal ramp(frames);
    for (int i = 0; i < frames; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<float>(0.01 * i / frames);
    const Signal expected = delayAsWritten(rate, 10.0, 10.0, -1, 0.5, click, nullptr, ramp);
    // A repeat heard at t was written at t - D(t), D(t) = 480 (1 + t / 4096): the
    // k-th repeat comes at t_k = (t_{k-1} + 480) / (1 - 480 / 4096).
    double echoAt = 0.0;
    for (int k = 0; k < 4; ++k) {
        echoAt = (echoAt + 480.0) / (1.0 - 480.0 / frames);
        const auto from = expected.begin() + static_cast<long>(echoAt) - 8;
        const auto peak =
            std::max_element(from, from + 16, [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        EXPECT_NEAR(static_cast<double>(peak - expected.begin()), echoAt, 1.0) << "repeat " << k;
    }
    for (int block : {1, 64, 512, 4096}) {
        SCOPED_TRACE(block);
        OpDriver op("delay", rate);
        op.setParam("time", 10.0).setParam("feedback", 0.5);
        op.reset();
        EXPECT_EQ(renderWithFbFromOut(op, click, ramp, block), expected);
    }
}

// --------------------------------------------------------------- pingPong

struct PingPongCase {
    double rate;
    double timeMs;
    int expectedDelay;
};

class PingPongTime : public ::testing::TestWithParam<PingPongCase> {};

TEST_P(PingPongTime, AClickIsHeardRightAfterOneTimeAndLeftAfterTwoThenNothing) {
    const auto c = GetParam();
    OpDriver op("pingPong", c.rate);
    op.setParam("time", c.timeMs).setParam("feedback", 0).setParam("spread", 1).setParam("mix", 1);
    op.reset();
    const int length = 3 * c.expectedDelay + 100;
    Signal click = impulse(length);
    auto out = op.renderAll(length, {click.data(), click.data()});
    // Full level: the two clicks sum to 1 in the line; the dry click at mix 1 is 6e-17.
    EXPECT_EQ(samplesAbove(out[1], 1e-6f), std::vector<int>{c.expectedDelay});
    EXPECT_EQ(samplesAbove(out[0], 1e-6f), std::vector<int>{2 * c.expectedDelay});
    EXPECT_NEAR(out[1][static_cast<std::size_t>(c.expectedDelay)], 1.0, 1e-6);
    EXPECT_NEAR(out[0][static_cast<std::size_t>(2 * c.expectedDelay)], 1.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Table, PingPongTime,
                         ::testing::Values(PingPongCase{48000, 350, 16800},   // default time
                                           PingPongCase{44100, 100, 4410},
                                           PingPongCase{48000, 5, 480},       // held at 10 ms
                                           PingPongCase{48000, 2000, 96000},  // longest
                                           PingPongCase{96000, 9000, 192000}, // held at 2000 ms
                                           PingPongCase{48000, kNaN, 16800})); // ignored

TEST(PingPong, SpreadZeroPutsBothEchoesOnBothSidesAtHalfLevel) {
    OpDriver op("pingPong");
    op.setParam("time", 10).setParam("feedback", 0).setParam("spread", 0).setParam("mix", 1);
    op.reset();
    Signal click = impulse(1500);
    auto out = op.renderAll(1500, {click.data(), click.data()});
    for (const Signal& side : out) {
        EXPECT_EQ(samplesAbove(side, 1e-6f), (std::vector<int>{480, 960}));
        EXPECT_NEAR(toDb(side[480]), -6.02, 0.01);
        EXPECT_NEAR(toDb(side[960]), -6.02, 0.01);
    }
}

TEST(PingPong, OneConnectedInputIsEchoedAtHalfLevel) {
    OpDriver op("pingPong");
    op.setParam("time", 10).setParam("feedback", 0).setParam("mix", 1);
    op.reset();
    Signal click = impulse(1500);
    auto out = op.renderAll(1500, {nullptr, click.data()});
    EXPECT_NEAR(toDb(out[1][480]), -6.02, 0.01);
    EXPECT_NEAR(toDb(out[0][960]), -6.02, 0.01);
}

TEST(PingPong, FeedbackRepeatsComeInRightLeftPairsEachPassDarkerAndQuieter) {
    OpDriver op("pingPong");
    op.setParam("time", 10).setParam("feedback", 0.5).setParam("tone", 18000).setParam("mix", 1);
    op.reset();
    const int d = 480;
    Signal click = impulse(12 * d);
    auto out = op.renderAll(12 * d, {click.data(), click.data()});
    auto window = [&](const Signal& s, int k) { return peakAbs(s, k * d - 2, k * d + 40); };
    double previousDb = 6.02;
    for (int pass = 0; pass < 5; ++pass) {
        SCOPED_TRACE(pass);
        // Pass j: right after (2j + 1) d, then the same repeat left after (2j + 2) d.
        const int right = 2 * pass + 1, left = 2 * pass + 2;
        double db = toDb(window(out[1], right));
        EXPECT_NEAR(toDb(window(out[0], left)), db, 0.01);
        EXPECT_LT(window(out[0], right), 1e-6);
        EXPECT_LT(window(out[1], left), 1e-6);
        // Each fed-back pass loses the 6 dB of the feedback gain, plus the tone filter's share.
        EXPECT_LE(db, previousDb - 6.02);
        previousDb = db;
    }
    EXPECT_LT(previousDb, -27.0);  // the fifth pass
}

TEST(PingPong, OutOfRangeSettingsAreHeldAtTheirLimitsAndNonFiniteOnesIgnored) {
    struct Case {
        const char* name;
        double value;
        double equivalent;
    };
    for (Case c : {Case{"feedback", 0.9, 0.85}, Case{"feedback", kInf, 0.5}, Case{"time", 5, 10},
                   Case{"tone", 50, 200}, Case{"tone", kNaN, 4500}, Case{"spread", 3, 1}, Case{"mix", -1, 0},
                   Case{"mix", -kInf, 0.5}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        OpDriver a("pingPong"), b("pingPong");
        a.setParam("time", 20).setParam(c.name, c.value);
        b.setParam("time", 20).setParam(c.name, c.equivalent);
        a.reset();
        b.reset();
        Signal l = noise(4000, 1.0f, 3), r = noise(4000, 1.0f, 4);
        EXPECT_EQ(a.renderAll(4000, {l.data(), r.data()}), b.renderAll(4000, {l.data(), r.data()}));
    }
}

TEST(PingPong, LoudNoiseWithMaximumFeedbackStaysFiniteAndBounded) {
    OpDriver op("pingPong");
    op.setParam("time", 10).setParam("feedback", 0.85).setParam("tone", 18000).setParam("mix", 1);
    op.reset();
    Signal l = noise(96000, 8.0f, 5), r = noise(96000, 8.0f, 6);
    auto out = op.renderAll(96000, {l.data(), r.data()}, 512);
    for (const Signal& side : out) {
        EXPECT_TRUE(allFinite(side));
        EXPECT_LE(peakAbs(side), 1.5 + 1e-6);  // the line is held at +-1.5
    }
}

// --------------------------------------------------------------- bbdDelay

// Wet impulse response (mix 1, no feedback): the two low-passes around the line.
Signal bbdWetResponse(double rate, double delayMs, double aaHz, int length) {
    OpDriver op("bbdDelay", rate);
    op.setParam("delayMs", delayMs).setParam("aaHz", aaHz).setParam("feedback", 0).setParam("mix", 1);
    op.reset();
    Signal click = impulse(length);
    return op.render(length, {click.data()});
}

struct BbdDelayCase {
    double rate;
    double delayMs;
    int expectedDelay;
};

class BbdDelayTime : public ::testing::TestWithParam<BbdDelayCase> {};

TEST_P(BbdDelayTime, DelaysTheFilteredClickByTheSetTimeInSamples) {
    const auto c = GetParam();
    // The response at the shortest delay (one sample), shifted, is the response at any delay.
    Signal shortest = bbdWetResponse(c.rate, 0.0, 3000, 400);
    Signal delayed = bbdWetResponse(c.rate, c.delayMs, 3000, c.expectedDelay + 400);
    const int shift = c.expectedDelay - 1;
    for (int i = 0; i < 400 - 1; ++i)
        ASSERT_NEAR(delayed[static_cast<std::size_t>(i + shift)], shortest[static_cast<std::size_t>(i)], 1e-6) << i;
    EXPECT_LT(peakAbs(delayed, 0, shift), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Table, BbdDelayTime,
                         ::testing::Values(BbdDelayCase{48000, 250, 12000},   // default
                                           BbdDelayCase{44100, 100, 4410},
                                           BbdDelayCase{48000, 0.5, 24},
                                           BbdDelayCase{48000, 5000, 48001},  // the line's limit
                                           BbdDelayCase{48000, 0, 1},         // at least one sample
                                           BbdDelayCase{48000, kNaN, 12000})); // ignored

TEST(BbdDelay, EachFilterIsDownThreeDecibelsAtItsCutoff) {
    struct Case {
        double rate, aaHz;
    };
    for (Case c : {Case{48000, 1000}, Case{44100, 6000}, Case{96000, 12000}}) {
        SCOPED_TRACE(c.aaHz);
        Signal wet = bbdWetResponse(c.rate, 0.0, c.aaHz, 4096);
        double dc = magnitudeAt(wet, 0.0, c.rate, 0, 4096);
        EXPECT_NEAR(toDb(dc), 0.0, 0.01);
        // Two Butterworth sections in series: 2 x -3.01 dB.
        EXPECT_NEAR(toDb(magnitudeAt(wet, c.aaHz, c.rate, 0, 4096) / dc), -6.02, 0.05);
    }
}

TEST(BbdDelay, FilterCutoffIsHeldBetween20HzAnd049TimesTheRate) {
    EXPECT_EQ(bbdWetResponse(48000, 1, 5, 2000), bbdWetResponse(48000, 1, 20, 2000));
    EXPECT_EQ(bbdWetResponse(48000, 1, 30000, 2000), bbdWetResponse(48000, 1, 23520, 2000));
    EXPECT_NE(bbdWetResponse(48000, 1, 23000, 2000), bbdWetResponse(48000, 1, 23520, 2000));
}

TEST(BbdDelay, EveryRepeatIsQuieterAndDarkerThanTheOneBefore) {
    const double rate = 48000, aaHz = 2000;
    OpDriver op("bbdDelay", rate);
    op.setParam("delayMs", 100).setParam("aaHz", aaHz).setParam("feedback", 0.5).setParam("mix", 1);
    op.reset();
    Signal click = impulse(11000);
    Signal out = op.render(11000, {click.data()});
    // Repeat 2 passes the feedback gain once and both filters once more.
    const int d = 4800;
    auto repeatAt = [&](double hz, int k) { return magnitudeAt(out, hz, rate, k * d - 10, k * d + 1000); };
    EXPECT_NEAR(toDb(repeatAt(100, 2) / repeatAt(100, 1)), -6.02, 0.1);    // bass: the feedback gain
    EXPECT_NEAR(toDb(repeatAt(aaHz, 2) / repeatAt(aaHz, 1)), -12.04, 0.1); // at the cutoff: 6 dB more
}

TEST(BbdDelay, AnUnconnectedInputReadsAsSilenceAndTheLoopKeepsRunning) {
    OpDriver a("bbdDelay"), b("bbdDelay");
    for (OpDriver* op : {&a, &b}) {
        op->setParam("delayMs", 5).setParam("feedback", -0.9);
        op->reset();
    }
    Signal click = impulse(64), silence(4000, 0.0f);
    a.renderAll(64, {click.data()});
    b.renderAll(64, {click.data()});
    Signal restA = a.render(4000, {nullptr});
    Signal restB = b.render(4000, {silence.data()});
    EXPECT_EQ(restA, restB);
    EXPECT_GT(peakAbs(restA, 3000, 4000), 1e-3);  // echoes still sounding 80 ms on
}

TEST(BbdDelay, LoudNoiseWithMaximumFeedbackStaysFinite) {
    for (double feedback : {0.95, -0.95, kInf}) {
        SCOPED_TRACE(feedback);
        OpDriver op("bbdDelay");
        op.setParam("delayMs", 0.1).setParam("aaHz", 23520).setParam("feedback", feedback).setParam("mix", 1);
        op.reset();
        Signal in = noise(96000, 8.0f, 9);
        Signal out = op.render(96000, {in.data()}, 512);
        EXPECT_TRUE(allFinite(out));
        EXPECT_LT(peakAbs(out), 8.0 / (1.0 - 0.95));
    }
}

// ------------------------------------------------------ shared behaviour

TEST(DelayLines, MixZeroPassesTheDryInputExactly) {
    Signal l = noise(3000, 1.0f, 11), r = noise(3000, 1.0f, 12);
    OpDriver pp("pingPong");
    pp.setParam("mix", 0).setParam("time", 10);
    pp.reset();
    auto ppOut = pp.renderAll(3000, {l.data(), r.data()});
    EXPECT_EQ(ppOut[0], l);
    EXPECT_EQ(ppOut[1], r);

    OpDriver bbd("bbdDelay");
    bbd.setParam("mix", 0).setParam("delayMs", 10);
    bbd.reset();
    EXPECT_EQ(bbd.render(3000, {l.data()}), l);
}

TEST(DelayLines, AfterResetTheWetPathIsSilentUntilNewInputArrives) {
    Signal loud = noise(5000, 1.0f, 13), silence(20000, 0.0f);
    {
        OpDriver op("delay");
        op.setParam("time", 50);
        op.reset();
        op.renderAll(5000, {loud.data(), loud.data(), nullptr});
        op.reset();
        EXPECT_TRUE(samplesAbove(op.render(20000, {silence.data(), nullptr, nullptr}), 0.0f).empty());
    }
    {
        OpDriver op("pingPong");
        op.setParam("time", 50).setParam("feedback", 0.85);
        op.reset();
        op.renderAll(5000, {loud.data(), loud.data()});
        op.reset();
        for (const Signal& side : op.renderAll(20000, {silence.data(), silence.data()}))
            EXPECT_TRUE(samplesAbove(side, 0.0f).empty());
    }
    {
        OpDriver op("bbdDelay");
        op.setParam("delayMs", 50).setParam("feedback", 0.9);
        op.reset();
        op.renderAll(5000, {loud.data()});
        op.reset();
        EXPECT_TRUE(samplesAbove(op.render(20000, {silence.data()}), 0.0f).empty());
    }
}

TEST(DelayLines, ABadCreationRateFallsBackTo48kHz) {
    for (double rate : {0.0, -44100.0, kNaN, kInf}) {
        SCOPED_TRACE(rate);
        OpDriver op("delay", rate);
        op.setParam("time", 10);
        op.reset();
        Signal in = ramp(600);
        Signal out = op.render(600, {in.data(), nullptr, nullptr});
        EXPECT_NEAR(delayReadFromRamp(out, 599), 480, 0.01);

        OpDriver pp("pingPong", rate);
        pp.setParam("time", 10).setParam("feedback", 0).setParam("mix", 1);
        pp.reset();
        Signal click = impulse(1000);
        EXPECT_EQ(samplesAbove(pp.renderAll(1000, {click.data(), click.data()})[1], 1e-6f), std::vector<int>{480});

        Signal wet = bbdWetResponse(rate, 10, 3000, 1000);
        EXPECT_EQ(wet, bbdWetResponse(48000, 10, 3000, 1000));
    }
}

}  // namespace
