#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "op_harness.h"

namespace {

using namespace tstest::spatial;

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
    OpInstance op("delay", c.rate);
    op.set("time", c.timeMs);
    op.reset();
    const int length = static_cast<int>(c.expectedSamples) + 64;
    Signal in = ramp(length);
    Signal mod(static_cast<std::size_t>(length), c.timeModSeconds);
    Signal out = render(op, {&in, nullptr, &mod}, 1, length)[0];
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
        OpInstance op("delay");
        op.set("time", 250).set("feedback", c.feedback);
        op.reset();
        Signal silence(13000, 0.0f);
        Signal click = impulse(13000);
        Signal out = render(op, {&silence, &click, nullptr}, 1, 13000)[0];
        EXPECT_EQ(samplesAbove(out, 1e-9f), std::vector<int>{12000});
        EXPECT_NEAR(out[12000], c.expectedGain, 1e-6);
    }
}

TEST(Delay, WithNothingOnFbGivesExactlyOneEchoWhateverTheFeedback) {
    OpInstance op("delay");
    op.set("time", 10).set("feedback", 0.98);
    op.reset();
    Signal click = impulse(5000);
    Signal out = render(op, {&click, nullptr, nullptr}, 1, 5000)[0];
    EXPECT_EQ(samplesAbove(out, 0.0f), std::vector<int>{480});
    EXPECT_EQ(out[480], 1.0f);  // a whole-sample delay returns the stored sample exactly
}

TEST(Delay, AnUnconnectedInputIsSilentAndTheEchoesResumeWhereTheyStopped) {
    OpInstance op("delay");
    op.set("time", 10);  // 480 samples
    op.reset();
    Signal click = impulse(100);
    Signal silence(1000, 0.0f);
    Signal first = render(op, {&click, nullptr, nullptr}, 1, 100)[0];
    Signal paused = render(op, {nullptr, nullptr, nullptr}, 1, 1000)[0];
    Signal resumed = render(op, {&silence, nullptr, nullptr}, 1, 1000)[0];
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
    OpInstance modulated("delay"), plain("delay");
    for (OpInstance* op : {&modulated, &plain}) {
        op->set("time", 7.77);
        op->reset();
    }
    Signal a = render(modulated, {&in, nullptr, &mod}, 1, 2000)[0];
    Signal b = render(plain, {&in, nullptr, nullptr}, 1, 2000)[0];
    EXPECT_EQ(a, b);
}

TEST(Delay, TheTimeGlidesWithItsTimeConstantAndResetSkipsTheGlide) {
    OpInstance op("delay");
    op.set("time", 250);
    op.reset();
    // The pre-roll fills the line further back than the glide will reach.
    Signal in = ramp(30000);
    render(op, {&in, nullptr, nullptr}, 1, 25000);
    op.set("time", 500);  // 12000 -> 24000 samples with the default 80 ms glide
    Signal tail(in.begin() + 25000, in.end());
    Signal out = render(op, {&tail, nullptr, nullptr}, 1, 3840)[0];
    // One time constant (80 ms = 3840 samples) covers 63.2 % of the way.
    double reached = 25000 + delayReadFromRamp(out, 3839);  // the tail's ramp starts 25000 higher
    EXPECT_NEAR(reached, 12000 + 12000 * (1.0 - std::exp(-1.0)), 3.0);

    op.reset();
    Signal after = render(op, {&in, nullptr, nullptr}, 1, 24100)[0];  // no glide: 500 ms from the start
    EXPECT_NEAR(delayReadFromRamp(after, 24099), 24000, 0.01);
}

TEST(Delay, ATinyGlideTimeJumpsAlmostAtOnce) {
    OpInstance op("delay");
    op.set("time", 100).set("timeGlideMs", 0.0);  // held at 0.01 ms: half a sample at 48 kHz
    op.reset();
    Signal in = ramp(20000);
    render(op, {&in, nullptr, nullptr}, 1, 10000);
    op.set("time", 200);
    Signal tail(in.begin() + 10000, in.end());
    Signal out = render(op, {&tail, nullptr, nullptr}, 1, 20)[0];
    EXPECT_NEAR(10000 + delayReadFromRamp(out, 19), 9600, 0.01);
}

TEST(Delay, AFeedbackLoopThroughTheGraphDecaysAndStaysFinite) {
    // The loop a graph closes: each block's output is the next block's "fb".
    for (double feedback : {0.98, -0.98}) {
        SCOPED_TRACE(feedback);
        OpInstance op("delay");
        op.set("time", 3).set("feedback", feedback);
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

// --------------------------------------------------------------- pingPong

struct PingPongCase {
    double rate;
    double timeMs;
    int expectedDelay;
};

class PingPongTime : public ::testing::TestWithParam<PingPongCase> {};

TEST_P(PingPongTime, AClickIsHeardRightAfterOneTimeAndLeftAfterTwoThenNothing) {
    const auto c = GetParam();
    OpInstance op("pingPong", c.rate);
    op.set("time", c.timeMs).set("feedback", 0).set("spread", 1).set("mix", 1);
    op.reset();
    const int length = 3 * c.expectedDelay + 100;
    Signal click = impulse(length);
    auto out = render(op, {&click, &click}, 2, length);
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
    OpInstance op("pingPong");
    op.set("time", 10).set("feedback", 0).set("spread", 0).set("mix", 1);
    op.reset();
    Signal click = impulse(1500);
    auto out = render(op, {&click, &click}, 2, 1500);
    for (const Signal& side : out) {
        EXPECT_EQ(samplesAbove(side, 1e-6f), (std::vector<int>{480, 960}));
        EXPECT_NEAR(toDb(side[480]), -6.02, 0.01);
        EXPECT_NEAR(toDb(side[960]), -6.02, 0.01);
    }
}

TEST(PingPong, OneConnectedInputIsEchoedAtHalfLevel) {
    OpInstance op("pingPong");
    op.set("time", 10).set("feedback", 0).set("mix", 1);
    op.reset();
    Signal click = impulse(1500);
    auto out = render(op, {nullptr, &click}, 2, 1500);
    EXPECT_NEAR(toDb(out[1][480]), -6.02, 0.01);
    EXPECT_NEAR(toDb(out[0][960]), -6.02, 0.01);
}

TEST(PingPong, FeedbackRepeatsComeInRightLeftPairsEachPassDarkerAndQuieter) {
    OpInstance op("pingPong");
    op.set("time", 10).set("feedback", 0.5).set("tone", 18000).set("mix", 1);
    op.reset();
    const int d = 480;
    Signal click = impulse(12 * d);
    auto out = render(op, {&click, &click}, 2, 12 * d);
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
        OpInstance a("pingPong"), b("pingPong");
        a.set("time", 20).set(c.name, c.value);
        b.set("time", 20).set(c.name, c.equivalent);
        a.reset();
        b.reset();
        Signal l = noise(4000, 1.0f, 3), r = noise(4000, 1.0f, 4);
        EXPECT_EQ(render(a, {&l, &r}, 2, 4000), render(b, {&l, &r}, 2, 4000));
    }
}

TEST(PingPong, LoudNoiseWithMaximumFeedbackStaysFiniteAndBounded) {
    OpInstance op("pingPong");
    op.set("time", 10).set("feedback", 0.85).set("tone", 18000).set("mix", 1);
    op.reset();
    Signal l = noise(96000, 8.0f, 5), r = noise(96000, 8.0f, 6);
    auto out = render(op, {&l, &r}, 2, 96000, 512);
    for (const Signal& side : out) {
        EXPECT_TRUE(allFinite(side));
        EXPECT_LE(peakAbs(side), 1.5 + 1e-6);  // the line is held at +-1.5
    }
}

// --------------------------------------------------------------- bbdDelay

// Wet impulse response (mix 1, no feedback): the two low-passes around the line.
Signal bbdWetResponse(double rate, double delayMs, double aaHz, int length) {
    OpInstance op("bbdDelay", rate);
    op.set("delayMs", delayMs).set("aaHz", aaHz).set("feedback", 0).set("mix", 1);
    op.reset();
    Signal click = impulse(length);
    return render(op, {&click}, 1, length)[0];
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
    OpInstance op("bbdDelay", rate);
    op.set("delayMs", 100).set("aaHz", aaHz).set("feedback", 0.5).set("mix", 1);
    op.reset();
    Signal click = impulse(11000);
    Signal out = render(op, {&click}, 1, 11000)[0];
    // Repeat 2 passes the feedback gain once and both filters once more.
    const int d = 4800;
    auto repeatAt = [&](double hz, int k) { return magnitudeAt(out, hz, rate, k * d - 10, k * d + 1000); };
    EXPECT_NEAR(toDb(repeatAt(100, 2) / repeatAt(100, 1)), -6.02, 0.1);    // bass: the feedback gain
    EXPECT_NEAR(toDb(repeatAt(aaHz, 2) / repeatAt(aaHz, 1)), -12.04, 0.1); // at the cutoff: 6 dB more
}

TEST(BbdDelay, AnUnconnectedInputReadsAsSilenceAndTheLoopKeepsRunning) {
    OpInstance a("bbdDelay"), b("bbdDelay");
    for (OpInstance* op : {&a, &b}) {
        op->set("delayMs", 5).set("feedback", -0.9);
        op->reset();
    }
    Signal click = impulse(64), silence(4000, 0.0f);
    render(a, {&click}, 1, 64);
    render(b, {&click}, 1, 64);
    Signal restA = render(a, {nullptr}, 1, 4000)[0];
    Signal restB = render(b, {&silence}, 1, 4000)[0];
    EXPECT_EQ(restA, restB);
    EXPECT_GT(peakAbs(restA, 3000, 4000), 1e-3);  // echoes still sounding 80 ms on
}

TEST(BbdDelay, LoudNoiseWithMaximumFeedbackStaysFinite) {
    for (double feedback : {0.95, -0.95, kInf}) {
        SCOPED_TRACE(feedback);
        OpInstance op("bbdDelay");
        op.set("delayMs", 0.1).set("aaHz", 23520).set("feedback", feedback).set("mix", 1);
        op.reset();
        Signal in = noise(96000, 8.0f, 9);
        Signal out = render(op, {&in}, 1, 96000, 512)[0];
        EXPECT_TRUE(allFinite(out));
        EXPECT_LT(peakAbs(out), 8.0 / (1.0 - 0.95));
    }
}

// ------------------------------------------------------ shared behaviour

TEST(DelayLines, MixZeroPassesTheDryInputExactly) {
    Signal l = noise(3000, 1.0f, 11), r = noise(3000, 1.0f, 12);
    OpInstance pp("pingPong");
    pp.set("mix", 0).set("time", 10);
    pp.reset();
    auto ppOut = render(pp, {&l, &r}, 2, 3000);
    EXPECT_EQ(ppOut[0], l);
    EXPECT_EQ(ppOut[1], r);

    OpInstance bbd("bbdDelay");
    bbd.set("mix", 0).set("delayMs", 10);
    bbd.reset();
    EXPECT_EQ(render(bbd, {&l}, 1, 3000)[0], l);
}

TEST(DelayLines, AfterResetTheWetPathIsSilentUntilNewInputArrives) {
    Signal loud = noise(5000, 1.0f, 13), silence(20000, 0.0f);
    {
        OpInstance op("delay");
        op.set("time", 50);
        op.reset();
        render(op, {&loud, &loud, nullptr}, 1, 5000);
        op.reset();
        EXPECT_TRUE(samplesAbove(render(op, {&silence, nullptr, nullptr}, 1, 20000)[0], 0.0f).empty());
    }
    {
        OpInstance op("pingPong");
        op.set("time", 50).set("feedback", 0.85);
        op.reset();
        render(op, {&loud, &loud}, 2, 5000);
        op.reset();
        for (const Signal& side : render(op, {&silence, &silence}, 2, 20000))
            EXPECT_TRUE(samplesAbove(side, 0.0f).empty());
    }
    {
        OpInstance op("bbdDelay");
        op.set("delayMs", 50).set("feedback", 0.9);
        op.reset();
        render(op, {&loud}, 1, 5000);
        op.reset();
        EXPECT_TRUE(samplesAbove(render(op, {&silence}, 1, 20000)[0], 0.0f).empty());
    }
}

TEST(DelayLines, ABadCreationRateFallsBackTo48kHz) {
    for (double rate : {0.0, -44100.0, kNaN, kInf}) {
        SCOPED_TRACE(rate);
        OpInstance op("delay", rate);
        op.set("time", 10);
        op.reset();
        Signal in = ramp(600);
        Signal out = render(op, {&in, nullptr, nullptr}, 1, 600)[0];
        EXPECT_NEAR(delayReadFromRamp(out, 599), 480, 0.01);

        OpInstance pp("pingPong", rate);
        pp.set("time", 10).set("feedback", 0).set("mix", 1);
        pp.reset();
        Signal click = impulse(1000);
        EXPECT_EQ(samplesAbove(render(pp, {&click, &click}, 2, 1000)[1], 1e-6f), std::vector<int>{480});

        Signal wet = bbdWetResponse(rate, 10, 3000, 1000);
        EXPECT_EQ(wet, bbdWetResponse(48000, 10, 3000, 1000));
    }
}

}  // namespace
