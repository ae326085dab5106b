// "comb", "resonator" and "dispersiveAllpass": responses against their
// analytic transfer functions, the parameter edges, the line "maxDelayMs"
// sizes while the graph is built and keeps during playback, and the mended
// faults (no allocation in the "maxDelayMs" setter during playback,
// non-finite samples kept out of the feedback lines, a delay that does not
// depend on whether its maximum came before or after it, a feed-forward gain
// that cannot overflow the output, a delay at the line's last sample that
// plays its formula to the bit whatever the compiler makes of the loop).

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "ops/filters/filter_test_util.h"
#include "runtime/audio_thread.h"
#include "support/allocation_counter.h"

namespace {

using namespace tstest;

Signal run(const char* key, double fs, const ParamList& p, const Signal& x, int block = 64) {
    return preparedOp(key, fs, p).render(static_cast<int>(x.size()), {x.data()}, block);
}

Complex zPower(double hz, double fs, double delay) { return std::polar(1.0, -2.0 * M_PI * hz * delay / fs); }

// ------------------------------------------------------------------ comb

TEST(Comb, ResponsesMatchTheAnalyticCombs) {
    const double fs = 48000.0, g = 0.7;
    const int d = 48;  // 1 ms
    struct Case {
        double mode;
        std::function<Complex(double)> h;
    };
    for (const Case& c : {Case{1, [&](double f) { return 1.0 / (1.0 - g * zPower(f, fs, d)); }},
                          Case{0, [&](double f) { return 1.0 + g * zPower(f, fs, d); }}}) {
        SCOPED_TRACE(c.mode);
        Signal ir = impulseResponse("comb", fs, {{"mode", c.mode}, {"delayMs", 1}, {"g", g}}, 8192);
        expectResponse(ir, fs, c.h);
        // Peaks (feedback) or maxima (feed-forward) at multiples of fs/D, notches halfway for feed-forward.
        for (int k = 1; k <= 3; ++k) {
            const double peak = k * fs / d, between = (k + 0.5) * fs / d;
            if (c.mode == 1) {
                EXPECT_NEAR(responseDb(ir, peak, fs), toDb(1.0 / (1.0 - g)), 0.01);
            } else {
                EXPECT_NEAR(responseDb(ir, peak, fs), toDb(1.0 + g), 0.01);
                EXPECT_NEAR(responseDb(ir, between, fs), toDb(1.0 - g), 0.01);
            }
        }
    }
}

TEST(Comb, DelayAndGainLimits) {
    const double fs = 48000.0;
    // "delayMs" beyond "maxDelayMs" uses L - 1 samples: 1 ms gives L = 49.
    Signal ir = impulseResponse("comb", fs, {{"maxDelayMs", 1}, {"delayMs", 5}, {"g", 0.5}}, 200);
    EXPECT_EQ(samplesAbove(ir, 0.2f), (std::vector<int>{0, 48, 96}));
    // Feedback at g 1 runs with 0.999.
    ir = impulseResponse("comb", fs, {{"delayMs", 1}, {"g", 1}}, 48 * 10 + 1);
    EXPECT_FLOAT_EQ(ir[48 * 10], static_cast<float>(std::pow(0.999, 10)));
    // Feed-forward applies a finite g up to +60 dB; a larger one would put the echo past the float range.
    struct Case {
        double g;
        float echo;
    };
    for (const Case& c : {Case{-3, -3.0f}, Case{1000, 1000.0f}, Case{1e39, 1000.0f}, Case{-1e300, -1000.0f}}) {
        SCOPED_TRACE(c.g);
        ir = impulseResponse("comb", fs, {{"mode", 0}, {"delayMs", 1}, {"g", c.g}}, 100);
        EXPECT_FLOAT_EQ(ir[48], c.echo);
    }
}

// y[n] = x[n] + g·x[n − D] (feed-forward) or x[n] + g·y[n − D] (feedback), in
// doubles as the comb computes it, with silence before the first sample.
Signal combFormula(const Signal& x, int delay, double g, bool feedback) {
    const std::size_t d = static_cast<std::size_t>(delay);
    std::vector<double> y(x.size());
    Signal out(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double tap = n < d ? 0.0 : feedback ? y[n - d] : static_cast<double>(x[n - d]);
        y[n] = tap * g + static_cast<double>(x[n]);
        out[n] = static_cast<float>(y[n]);
    }
    return out;
}

// The comb's output for x in blocks; in place, each block is written over its input.
Signal combRender(const ParamList& params, double fs, Signal x, int block, bool inPlace) {
    OpDriver op = preparedOp("comb", fs, params);
    const int frames = static_cast<int>(x.size());
    if (!inPlace) return op.render(frames, {x.data()}, block);
    for (int at = 0; at < frames; at += block) op.call({x.data() + at}, {x.data() + at}, std::min(block, frames - at));
    return x;
}

// A comb whose line ends lineEnd samples back, its delay asked at the maximum
// and past it: noise and a click, after no block or one silent block (so that
// the line's end falls at another place in a block), on separate buffers and in place.
void expectTheFormulaAtTheLinesEnd(double fs, int lineEnd, bool feedback, int block) {
    // ceil() of this maximum, and round() of it as a delay, are lineEnd.
    const double maxDelayMs = (lineEnd - 0.25) * 1000.0 / fs;
    const double g = feedback ? 0.7 : 1.0;
    for (double delayMs : {maxDelayMs, maxDelayMs * 1.5}) {
        const ParamList params = {
            {"mode", feedback ? 1.0 : 0.0}, {"g", g}, {"maxDelayMs", maxDelayMs}, {"delayMs", delayMs}};
        for (int lead : {0, block}) {
            for (bool inPlace : {false, true}) {
                SCOPED_TRACE(testing::Message() << fs << " Hz, line end " << lineEnd << " samples, delay " << delayMs
                                                << " ms, feedback " << feedback << ", block " << block << ", lead "
                                                << lead << ", in place " << inPlace);
                const int frames = lead + 2 * lineEnd + 1024;
                Signal x = noise(frames, 0.5f, static_cast<unsigned>(lineEnd));
                std::fill_n(x.begin(), lead, 0.0f);
                const Signal y = combRender(params, fs, x, block, inPlace);
                const Signal expected = combFormula(x, lineEnd, g, feedback);
                int wrong = 0;
                for (int i = 0; i < frames; ++i) wrong += y[i] != expected[i];
                EXPECT_EQ(wrong, 0);

                const Signal click = impulse(frames, lead);
                const Signal ir = combRender(params, fs, click, block, inPlace);
                EXPECT_EQ(ir, combFormula(click, lineEnd, g, feedback));
                if (!feedback) {
                    EXPECT_EQ(samplesAbove(ir, 0.5f), (std::vector<int>{lead, lead + lineEnd}));
                }
            }
        }
    }
}

// A delay at the line's last sample reads one sample ahead of the write, so
// the read and write ranges of a run through the line overlap. Lines of every
// length modulo 4 (a vector's width), so that no vectorised loop can hide a
// wrong lane, short and long.
TEST(Comb, ADelayAtTheLinesEndPlaysTheFormulaSampleForSample) {
    for (double fs : {44100.0, 48000.0, 96000.0})
        for (double lineMs : {2.0, 100.0})
            for (int extra = 0; extra < 4; ++extra)
                for (bool feedback : {false, true})
                    for (int block : {64, 512})
                        expectTheFormulaAtTheLinesEnd(fs, static_cast<int>(std::lround(lineMs * fs / 1000.0)) + extra,
                                                      feedback, block);
}

TEST(Comb, LoweringTheMaximumShortensTheDelayAndClearsTheLine) {
    const double fs = 48000.0;
    OpDriver op = preparedOp("comb", fs, {{"delayMs", 100}, {"g", 0.9}});
    Signal ir = op.render(2000, {impulse(2000).data()});
    op.setParam("maxDelayMs", 20);
    const Signal zeros = filled(4800 * 3, 0.0f);
    EXPECT_EQ(peakAbs(op.render(4800 * 3, {zeros.data()})), 0.0);  // the ringing line is gone
    Signal again = op.render(2000, {impulse(2000).data()});
    EXPECT_EQ(samplesAbove(again, 0.5f), (std::vector<int>{0, 960, 1920}));  // D = 20 ms
}

TEST(Comb, TheDocumentsMaximumGivesTheLineItAsksFor) {
    const double fs = 48000.0;
    struct Case {
        double maxDelayMs, delayMs;
        int echoAt;  // a delay past the line uses its last sample, L - 1
    };
    for (const Case& c : {Case{500, 500, 24000}, Case{500, 600, 24000}, Case{1500, 1200, 57600}}) {
        SCOPED_TRACE(c.delayMs);
        Signal ir = impulseResponse("comb", fs,
                                    {{"mode", 0}, {"g", 1}, {"maxDelayMs", c.maxDelayMs}, {"delayMs", c.delayMs}},
                                    c.echoAt + 100);
        EXPECT_EQ(samplesAbove(ir, 0.5f), (std::vector<int>{0, c.echoAt}));
    }
}

// When a click through a feed-forward comb at g 1 comes back, in ms (-1 for no single echo).
double echoMs(OpDriver& comb, double fs) {
    const int frames = static_cast<int>(2.1 * fs);  // past the longest delay asked here
    const std::vector<int> peaks = samplesAbove(comb.render(frames, {impulse(frames).data()}, 512), 0.5f);
    return peaks.size() == 2 && peaks[0] == 0 ? peaks[1] * 1000.0 / fs : -1.0;
}

const ParamList kFeedForward = {{"mode", 0}, {"g", 1}};

ParamList feedForwardWith(const ParamList& params) {
    ParamList all = kFeedForward;
    all.insert(all.end(), params.begin(), params.end());
    return all;
}

TEST(Comb, TheOrderOfADocumentsValuesDoesNotMoveTheEcho) {
    const double fs = 48000.0;
    for (const ParamList& document : {ParamList{{"delayMs", 1500}, {"maxDelayMs", 2000}},
                                      ParamList{{"maxDelayMs", 2000}, {"delayMs", 1500}}}) {
        SCOPED_TRACE(document[0].first);
        OpDriver op = preparedOp("comb", fs, feedForwardWith(document));
        EXPECT_EQ(echoMs(op, fs), 1500.0);
    }
}

// Host moves during playback ask for the longer line and play within the one
// held; the engine built for them then plays the delay asked, whichever move came first.
TEST(Comb, ALargerMaximumDuringPlaybackKeepsTheLineUntilTheNextBuild) {
    const double fs = 48000.0;
    for (const ParamList& moves : {ParamList{{"maxDelayMs", 2000}, {"delayMs", 1500}},
                                   ParamList{{"delayMs", 1500}, {"maxDelayMs", 2000}}}) {
        SCOPED_TRACE(moves[0].first);
        OpDriver playing = preparedOp("comb", fs, kFeedForward);
        resetCountedAllocations();
        bool asked = false;
        {
            tshost::AudioThreadScope audioThread;
            const tshost::MemoryRequests::Watch requests;
            CountAllocations scope;
            for (const auto& [name, value] : moves) playing.setParam(name, value);
            asked = requests.raised();
        }
        EXPECT_TRUE(asked);
        EXPECT_EQ(countedAllocations(), 0);
        // The 500 ms line it was built with: 1500 ms is past it and uses its last sample.
        EXPECT_EQ(echoMs(playing, fs), 500.0);

        OpDriver rebuilt = preparedOp("comb", fs, feedForwardWith(moves));
        EXPECT_EQ(echoMs(rebuilt, fs), 1500.0);
    }
}

TEST(Comb, ADelayAskedBeyondTheLinePlaysOnceALineThatHoldsItArrives) {
    const double fs = 48000.0;
    OpDriver op = preparedOp("comb", fs, feedForwardWith({{"maxDelayMs", 2000}}));
    auto onTheAudioThread = [&](const char* name, double value) {
        tshost::AudioThreadScope audioThread;
        const tshost::MemoryRequests::Watch requests;
        resetCountedAllocations();
        {
            CountAllocations scope;
            op.setParam(name, value);
        }
        EXPECT_FALSE(requests.raised()) << name;
        EXPECT_EQ(countedAllocations(), 0) << name;
    };
    onTheAudioThread("maxDelayMs", 100);
    onTheAudioThread("delayMs", 1500);
    EXPECT_EQ(echoMs(op, fs), 100.0);  // the line's last sample
    onTheAudioThread("maxDelayMs", 2000);
    EXPECT_EQ(echoMs(op, fs), 1500.0);
}

TEST(Comb, NoSetterAllocatesDuringPlayback) {
    OpDriver op = preparedOp("comb", 96000.0, {});
    const Signal x = noise(256, 0.5f, 2);
    resetCountedAllocations();
    {
        tshost::AudioThreadScope audioThread;
        CountAllocations scope;
        for (double ms : {1.0, 10000.0, 20000.0, 3.5, 777.0, 10000.0})
            for (const char* name : {"maxDelayMs", "delayMs", "g", "mode"}) op.setParam(name, ms);
    }
    EXPECT_EQ(countedAllocations(), 0);
    // Built with the longest line after the shortest, the longest works: 10 s of delay (at 8 kHz, to keep the run short).
    OpDriver slow = preparedOp("comb", 8000.0, {{"maxDelayMs", 1.0}, {"maxDelayMs", 10000.0}, {"delayMs", 10000.0}});
    const int delay = 80000;
    Signal out = slow.render(delay + 10, {impulse(delay + 10).data()}, 512);
    EXPECT_EQ(samplesAbove(out, 0.1f), (std::vector<int>{0, delay}));
}

TEST(Comb, ANonFiniteSampleDoesNotStayInTheFeedbackLine) {
    Signal x = noise(4800, 0.5f, 3);
    x[100] = std::numeric_limits<float>::quiet_NaN();
    x[101] = INFINITY;
    Signal out = run("comb", 48000.0, {{"delayMs", 1}, {"g", 0.99}}, x);
    for (int i = 102; i < 4800; ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
}

// ------------------------------------------------------------- resonator

TEST(Resonator, PeaksAtTheFirstFourHarmonics) {
    const double fs = 48000.0, pitch = 500.0;
    Signal ir = impulseResponse("resonator", fs, {{"pitch", pitch}, {"decay", 1}, {"mix", 1}}, 48000);
    const double peakDb = toDb(std::sqrt(200.0) * 0.5);  // each band-pass peaks at 0 dB, scaled by sqrt(Q)/2
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(responseDb(ir, k * pitch, fs), peakDb, 0.1);
        EXPECT_LT(responseDb(ir, (k + 0.5) * pitch, fs), peakDb - 30.0);
    }
    EXPECT_LT(responseDb(ir, 5 * pitch, fs), peakDb - 20.0);
}

TEST(Resonator, PartialsAbove045FsAreSkipped) {
    const double fs = 44100.0;
    Signal ir = impulseResponse("resonator", fs, {{"pitch", 8000}, {"decay", 1}, {"mix", 1}}, 44100);
    const double peakDb = toDb(std::sqrt(200.0) * 0.5);
    EXPECT_NEAR(responseDb(ir, 8000, fs), peakDb, 0.1);
    EXPECT_NEAR(responseDb(ir, 16000, fs), peakDb, 0.1);
    // 24 kHz would alias to 20.1 kHz and 32 kHz to 12.1 kHz.
    EXPECT_LT(responseDb(ir, 20100, fs), peakDb - 30.0);
    EXPECT_LT(responseDb(ir, 12100, fs), peakDb - 30.0);
}

TEST(Resonator, MixZeroPassesTheInputOnceSettled) {
    const Signal x = noise(48000, 0.5f, 4);
    Signal out = run("resonator", 48000.0, {{"mix", 0}}, x);
    EXPECT_EQ(out, x);
    OpDriver op = preparedOp("resonator", 48000.0, {});
    op.setParam("mix", 0);
    out = op.render(48000, {x.data()});
    for (int i = 24000; i < 48000; ++i) ASSERT_NEAR(out[i], x[i], 1e-6) << i;
}

// ------------------------------------------------------ dispersive allpass

// One stage (a + z^-K)/(1 + a z^-K).
Complex allpassStage(double f, double fs, double a, double k) {
    const Complex zk = zPower(f, fs, k);
    return (a + zk) / (1.0 + a * zk);
}

// Group delay in samples from an impulse response: Re(sum n h[n] z^-n / sum h[n] z^-n).
double groupDelay(const Signal& ir, double f, double fs) {
    Complex num = 0.0, den = 0.0;
    for (std::size_t n = 0; n < ir.size(); ++n) {
        const Complex z = std::polar(1.0, -2.0 * M_PI * f * static_cast<double>(n) / fs);
        num += static_cast<double>(n) * ir[n] * z;
        den += static_cast<double>(ir[n]) * z;
    }
    return (num / den).real();
}

TEST(DispersiveAllpass, WholeStagesAreFlatWithTheCascadeGroupDelay) {
    const double fs = 48000.0, a = 0.6, k = 3.0;
    const int stages = 8;
    Signal ir = impulseResponse("dispersiveAllpass", fs, {{"stretchK", k}, {"numStages", stages}, {"coeff", a}}, 8192);
    for (double f : {100.0, 1000.0, 3000.0, 7000.0, 11000.0}) {
        SCOPED_TRACE(f);
        EXPECT_NEAR(responseDb(ir, f, fs), 0.0, 0.01);
        // Per stage: K (1 - a^2) / (1 + 2 a cos(K w) + a^2).
        const double w = 2.0 * M_PI * f / fs;
        const double want = stages * k * (1.0 - a * a) / (1.0 + 2.0 * a * std::cos(k * w) + a * a);
        EXPECT_NEAR(groupDelay(ir, f, fs), want, 0.01 * want);
    }
    // A long noise run keeps its level.
    const Signal x = noise(96000, 0.5f, 5);
    Signal out = run("dispersiveAllpass", fs, {{"stretchK", 80}, {"numStages", 16}, {"coeff", -0.7}}, x);
    EXPECT_NEAR(rmsDb(out, 4800), rmsDb(x, 4800), 0.05);
}

TEST(DispersiveAllpass, AFractionalStageCountCrossfadesTheLastStage) {
    const double fs = 48000.0, a = 0.5, k = 4.0;
    Signal ir = impulseResponse("dispersiveAllpass", fs, {{"stretchK", k}, {"numStages", 2.5}, {"coeff", a}}, 4096);
    for (double f : {200.0, 2000.0, 9000.0}) {
        const Complex h = allpassStage(f, fs, a, k);
        const Complex want = h * h * (0.5 * h + 0.5);
        EXPECT_LT(std::abs(responseAt(ir, f, fs) - want), 1e-5) << f;
    }
}

TEST(DispersiveAllpass, ANullInputWritesSilenceAndHoldsTheState) {
    const Signal x = noise(2048, 0.5f, 6);
    OpDriver paused = preparedOp("dispersiveAllpass", 48000.0, {});
    OpDriver plain = preparedOp("dispersiveAllpass", 48000.0, {});
    paused.render(1024, {x.data()});
    EXPECT_EQ(peakAbs(paused.render(512, {nullptr})), 0.0);
    plain.render(1024, {x.data()});
    EXPECT_EQ(paused.render(1024, {x.data() + 1024}), plain.render(1024, {x.data() + 1024}));
}

}  // namespace
