// "lfo", "lfoSH", "lfoSine" and "tempoSync" as a player hears them: rates by
// zero crossings, shape starts, random steps on wraps, the coupled sine pair's
// level over minutes and its stability up to Nyquist, tempo sync against a
// host tempo and transport, the distribution of the random values, and seeds
// whatever the order of "seed" and "retrigger".

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "ops/common/coupled_sine.h"
#include "ops/common/helpers.h"
#include "runtime/graph_runtime.h"
#include "support/op_driver.h"
#include "support/param_orders.h"
#include "support/signal_measure.h"

namespace {

using tstest::ParamList;
using tstest::preparedOp;
using tstest::Signal;

// Checks the low-frequency oscillators and the tempo clock by rendering long stretches and
// reducing them to rates, step positions, wrap positions and levels. Most tests build an op with
// preparedOp from a list of parameters and compare it with something independent: a second op, the
// shared random generator, or the Transport model of a song. Ops carry phase and random state from
// one render to the next, so the order of parameter writes, resets and renders is part of what is
// tested. One test runs the clock inside a GraphRuntime to measure its lag.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Cycles per beat, indexed by the "division" parameter. At 128 bpm division 2 gives 128 / 60 * 2,
// about 4.27 Hz.
constexpr double kDivMult[] = {0.5, 1, 2, 4, 8, 1.5, 3, 6, 4.0 / 3.0, 8.0 / 3.0};

// Indices where the value differs from the sample before.
std::vector<int> changes(const Signal& x) {
    std::vector<int> at;
    // The first sample has no predecessor and is not reported, so a constant or empty signal gives
    // an empty list.
    for (std::size_t i = 1; i < x.size(); ++i)
        if (x[i] != x[i - 1]) at.push_back(static_cast<int>(i));
    return at;
}

// Indices where a ramp falls (a wrap of a 0 .. 1 clock).
std::vector<int> wraps(const Signal& x, int offset = 0) {
    std::vector<int> at;
    for (std::size_t i = 1; i < x.size(); ++i)
        if (x[i] < x[i - 1]) at.push_back(static_cast<int>(i) + offset);
    return at;
}

// Renders n samples and keeps one port. In the tests of "lfoSine" and "lfoSH", port 0 is the
// unipolar output and port 1 the bipolar one. The op advances by n samples even when a caller
// ignores the result.
Signal output(tstest::OpDriver& op, int n, int port) { return op.renderAll(n)[static_cast<std::size_t>(port)]; }

// ---------------------------------------------------------------------- lfo

TEST(Lfo, RatesByZeroCrossings) {
    for (double hz : {0.5, 2.0, 7.0, 100.0}) {
        for (double shape : {0.0, 1.0}) {
            auto op = preparedOp("lfo", 48000.0, {{"rateHz", hz}, {"shape", shape}});
            // Renders four cycles or one second, whichever is longer: 8 seconds at 0.5 Hz, one
            // second at 7 Hz. Slow rates would otherwise offer too few crossings to measure.
            auto out = op.render(static_cast<int>(48000 * std::max(4.0 / hz, 1.0)));
            EXPECT_NEAR(tstest::zeroCrossingHz(out, 48000.0), hz, 1e-4 * hz) << hz << " Hz shape " << shape;
        }
    }
}

TEST(Lfo, EachShapeStartsWhereItShould) {
    struct Case {
        double shape;
        float first;
        bool rising;
    };
    const Case cases[] = {{0, 0, true}, {1, 0, true}, {2, 1, false}, {3, 1, false}, {4, -1, true}};
    for (const auto& c : cases) {
        auto op = preparedOp("lfo", 48000.0, {{"shape", c.shape}, {"amount", 0.5}, {"offset", 0.25}});
        auto out = op.render(100);
        // The amount scales the shape before the offset is added, so a shape starting at 1 begins
        // at 0.75 and one starting at -1 begins at -0.25.
        EXPECT_NEAR(out[0], 0.5 * c.first + 0.25, 1e-3) << "shape " << c.shape;
        // The falling cases also accept equality, since a shape may hold its level over the first
        // 100 samples.
        if (c.rising) EXPECT_GT(out[99], out[0]);
        else EXPECT_LE(out[99], out[0]);
    }
}

TEST(Lfo, RandomStepChangesOnWrapSamplesOnlyFromTheCreationWord) {
    const uint32_t creation = 1120982980u;
    // The value drawn after the first one, computed with the generator itself so that the test
    // follows the same sequence as the op.
    const uint32_t second = kelm::dsp::LcgRng::stepFrom(creation);
    for (double hz : {100.0, -100.0}) {
        SCOPED_TRACE(hz);
        auto op = preparedOp("lfo", 48000.0, {{"shape", 5}, {"rateHz", hz}});
        // A ramp at the same rate makes the phase visible, so the steps of the random shape can be
        // matched with its wraps.
        auto ramp = preparedOp("lfo", 48000.0, {{"shape", 4}, {"rateHz", hz}});
        auto out = op.render(4800);
        auto phase = ramp.render(4800);
        std::vector<int> wrapped;  // where the rising ramp jumps: down for a positive rate, up for a negative one
        for (std::size_t i = 1; i < phase.size(); ++i)
            if (hz > 0 ? phase[i] < phase[i - 1] : phase[i] > phase[i - 1]) wrapped.push_back(static_cast<int>(i));
        EXPECT_EQ(changes(out), wrapped);
        // 4800 samples at 100 Hz are ten cycles of 480, with nine wraps between them. Running
        // backwards, the wrap on sample 0 is not in the list, as there is no earlier sample to
        // compare with.
        ASSERT_EQ(wrapped.size(), 9u);
        if (hz > 0) {
            EXPECT_FLOAT_EQ(out[0], static_cast<float>(kelm::dsp::LcgRng::bipolarOf(creation)));
            EXPECT_FLOAT_EQ(out[wrapped[0]], static_cast<float>(kelm::dsp::LcgRng::bipolarOf(second)));
        } else {
            // Running backwards the phase wraps at 0 on the very first sample.
            EXPECT_FLOAT_EQ(out[0], static_cast<float>(kelm::dsp::LcgRng::bipolarOf(second)));
        }
    }
}

TEST(Lfo, SettingTheRatePutsTheSineBackOnThePhase) {
    auto sine = preparedOp("lfo", 48000.0, {{"rateHz", 3}});
    auto ramp = preparedOp("lfo", 48000.0, {{"rateHz", 3}, {"shape", 4}});
    // 200 blocks of 4800 samples are 20 seconds, or 60 cycles, which gives the sine time to drift
    // away from the phase.
    for (int s = 0; s < 200; ++s) {
        sine.render(4800);
        ramp.render(4800);
    }
    // The rate is unchanged, yet the write must still realign the sine; skipping it as a no-op
    // would leave any drift in place.
    sine.setParam("rateHz", 3);
    ramp.setParam("rateHz", 3);
    auto s = sine.render(64), r = ramp.render(64);
    // The ramp runs from -1 to 1 over a cycle, so (r + 1) / 2 is the phase and sin(2 * pi * phase)
    // becomes sin(pi * (r + 1)). For r = -0.5 that is sin(pi / 2) = 1.
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(s[i], std::sin(M_PI * (r[i] + 1.0)), 1e-5) << i;
}

TEST(Lfo, TenMinutesKeepTheSineLevel) {
    auto op = preparedOp("lfo", 48000.0, {{"rateHz", 1}});
    double lowest = 1e9, highest = 0;
    for (int second = 0; second < 600; ++second) {
        // At 1 Hz a one-second stretch holds a full cycle, so its peak is the level of the sine at
        // that time. Keeping the lowest and the highest peak catches both decay and growth.
        const double peak = tstest::peakAbs(op.render(48000, {}, 512));
        lowest = std::min(lowest, peak);
        highest = std::max(highest, peak);
    }
    EXPECT_LT(std::fabs(tstest::toDb(highest)), 0.01);
    EXPECT_LT(std::fabs(tstest::toDb(lowest)), 0.01);
}

TEST(Lfo, NonFiniteRateIsDroppedAndAnyRateKeepsThePhaseInOneCycle) {
    auto plain = preparedOp("lfo", 48000.0, {{"shape", 4}, {"rateHz", 5}});
    // The parameters are applied in list order, so NaN and infinity arrive after the valid 5 and
    // must leave it in force.
    auto poked = preparedOp("lfo", 48000.0, {{"shape", 4}, {"rateHz", 5}, {"rateHz", kNaN}, {"rateHz", kInf}});
    EXPECT_EQ(plain.render(512), poked.render(512));
    // 48001 Hz is slightly more than one cycle per sample, so taking off a single cycle per step
    // would let the phase creep out of range. At 1e30 Hz subtracting 1 would not even change the
    // number. NaN fails the range check as well.
    for (double hz : {48001.0, 1e6, -3e5, 1e30, -1e30}) {
        auto op = preparedOp("lfo", 48000.0, {{"shape", 4}, {"rateHz", hz}});
        for (float v : op.render(2048)) ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << hz << ": " << v;
    }
}

TEST(Lfo, SinePairStaysFiniteUpToNyquistForAMinute) {
    for (double rate : {44100.0, 48000.0}) {
        // 16000 Hz is a third of 48000, where the plain correction fails in the next test, and
        // 23999 Hz is just below half of it.
        for (double hz : {16000.0, 20000.0, 23999.0}) {
            SCOPED_TRACE(testing::Message() << hz << " Hz at " << rate);
            auto op = preparedOp("lfo", rate, {{"rateHz", hz}});
            double peak = 0.0;
            for (int second = 0; second < 60; ++second) {
                auto out = op.render(static_cast<int>(rate), {}, 512);
                ASSERT_TRUE(tstest::allFinite(out)) << "second " << second;
                peak = std::max(peak, tstest::peakAbs(out));
            }
            // Silence is finite too, so the largest peak of the minute must show that there was a
            // signal.
            EXPECT_GT(peak, 0.1) << "still oscillating";
        }
    }
}

// The shared pair: where the Newton correction converges the bound changes
// nothing; where it would overshoot (a third of the rate and up) the pair stays finite.
TEST(CoupledSinePair, MatchesTheNewtonCorrectionWhereItConvergesAndStaysBoundedWhereNot) {
    // A reference step without amplitude correction. The pair is taken by value, so the caller has
    // to assign the result back.
    auto newtonOnly = [](kelm::dsp::CoupledSinePair p) {
        p.c -= p.coef * p.s;
        // Uses the c updated on the line before. With the old c this would be a plain Euler step,
        // whose amplitude grows at each sample.
        p.s += p.coef * p.c;
        return p;
    };
    kelm::dsp::CoupledSinePair pair, plain;
    pair.setRate(1000.0 / 48000.0);
    plain.setRate(1000.0 / 48000.0);
    for (int i = 0; i < 48000; ++i) {
        pair.step();
        plain = newtonOnly(plain);
        // The reference is corrected after each 128 steps. The equality below is exact, so the
        // pair has to correct at the same steps and with the same arithmetic.
        if (i % 128 == 127) {
            // One Newton step towards 1 / sqrt(c * c + s * s), accurate near an amplitude of 1.
            // For a sum of squares of 1.02 it gives 0.99, which brings the sum to about 0.9997.
            const double g = 1.5 - 0.5 * (plain.c * plain.c + plain.s * plain.s);
            plain.c *= g;
            plain.s *= g;
        }
        ASSERT_EQ(pair.s, plain.s) << i;
    }

    kelm::dsp::CoupledSinePair fast, fastPlain;
    fast.setRate(16000.0 / 48000.0);
    fastPlain.setRate(16000.0 / 48000.0);
    bool plainDiverged = false;
    for (int i = 0; i < 48000; ++i) {
        fast.step();
        fastPlain = newtonOnly(fastPlain);
        if (i % 128 == 127) {
            // The same formula overshoots for a large sum of squares. A sum of 7 gives a factor of
            // -2, which raises the sum to 28, and the next correction makes it larger still.
            const double g = 1.5 - 0.5 * (fastPlain.c * fastPlain.c + fastPlain.s * fastPlain.s);
            fastPlain.c *= g;
            fastPlain.s *= g;
        }
        // Remembers a divergence once seen, whether the value became infinite, NaN or just very
        // large.
        plainDiverged |= !std::isfinite(fastPlain.s) || std::fabs(fastPlain.s) > 1e6;
        ASSERT_TRUE(std::isfinite(fast.s) && std::fabs(fast.s) < 10.0) << i;
    }
    // Without this check the bounded pair could pass at a rate where no bound is needed, and the
    // test would show nothing about it.
    EXPECT_TRUE(plainDiverged) << "the unbounded correction is what needed mending";
}

// ----------------------------------------------------------- tempo sync lfos

TEST(LfoSine, SyncedCycleIsABeatOverTheMultiplierAtEveryDivision) {
    for (int d = 0; d < 10; ++d) {
        auto op = preparedOp("lfoSine", 48000.0, {{"tempoSync", 1}, {"bpm", 128}, {"division", d}});
        // Four seconds hold more than four cycles even at the slowest division, 128 / 60 * 0.5 =
        // 1.07 Hz.
        auto bi = output(op, 48000 * 4, 1);
        EXPECT_NEAR(tstest::zeroCrossingHz(bi, 48000.0), 128.0 / 60.0 * kDivMult[d], 1e-4) << d;
    }
    auto free = preparedOp("lfoSine", 48000.0, {{"rateHz", 5}, {"depth", 0.5}, {"phase", 0.25}});
    auto outs = free.renderAll(48000);
    // A start phase of a quarter cycle is the top of the sine, so the bipolar output begins at 1 *
    // 0.5.
    EXPECT_NEAR(outs[1][0], 0.5, 1e-6) << "starts at the start phase";
    // The unipolar output is also at its top, 1, and the depth scales it down towards 0: 1 * 0.5 =
    // 0.5.
    EXPECT_NEAR(outs[0][0], 0.5, 1e-6);
    EXPECT_NEAR(tstest::zeroCrossingHz(outs[1], 48000.0), 5.0, 1e-4);
}

TEST(LfoSH, SyncedHoldsLastABeatOverTheMultiplierAtEveryDivision) {
    for (int d = 0; d < 10; ++d) {
        auto op = preparedOp("lfoSH", 48000.0, {{"tempoSync", 1}, {"bpm", 128}, {"division", d}});
        auto at = changes(output(op, 48000 * 4, 1));
        ASSERT_GE(at.size(), 3u);
        // A beat at 128 bpm lasts 22500 samples, so division 2 gives holds of 11250 samples.
        const double cycle = 48000.0 * 60.0 / 128.0 / kDivMult[d];
        EXPECT_NEAR(at.front(), cycle, 1.0) << d;
        // Averages all the holds between the first and last step. Rounding to whole samples
        // affects just the two ends, so the mean can be held to a tighter bound than the first
        // step.
        EXPECT_NEAR((at.back() - at.front()) / double(at.size() - 1), cycle, 0.05) << d;
    }
}

TEST(LfoSH, StartsFromSeedOneAndIsUniform) {
    auto op = preparedOp("lfoSH");
    auto outs = op.renderAll(100);
    EXPECT_FLOAT_EQ(outs[1][0], -0.527088949456811f);
    // The word divided by 2^32 is about 0.23646, the unipolar value. The bipolar output is twice
    // that minus 1, about -0.52709, so both ports show the same draw.
    EXPECT_FLOAT_EQ(outs[0][0], static_cast<float>(1015568748u * std::ldexp(1.0, -32)));

    // 4000 cycles of 20 samples (50 Hz at a 1 kHz rate).
    auto fast = preparedOp("lfoSH", 1000.0, {{"rateHz", 50}});
    auto bi = output(fast, 80000, 1);
    std::vector<int> tenths(10, 0);
    double sum = 0.0;
    for (int c = 0; c < 4000; ++c) {
        // Reads the middle of each 20-sample hold, so a step that lands a sample early or late
        // does not matter.
        const double v = bi[static_cast<std::size_t>(c * 20 + 10)];
        sum += v;
        // Maps -1 .. 1 to ten bins: -0.527 gives 2.36 and goes to bin 2. The clamp keeps a value
        // of exactly 1, which would map to 10, inside the array.
        ++tenths[static_cast<std::size_t>(std::clamp(static_cast<int>((v + 1.0) * 5.0), 0, 9))];
    }
    // The mean of 4000 uniform values in -1 .. 1 has a standard deviation of about 0.009, so 0.03
    // leaves some three of them. The seed is fixed, so the result repeats from run to run.
    EXPECT_NEAR(sum / 4000, 0.0, 0.03);
    for (int count : tenths) EXPECT_NEAR(count / 4000.0, 0.1, 0.02);
}

TEST(LfoSH, SeedsRetriggerAndSmoothing) {
    const ParamList fast = {{"rateHz", 50}, {"seed", 77}};
    auto a = preparedOp("lfoSH", 48000.0, fast), b = preparedOp("lfoSH", 48000.0, fast);
    a.render(3000);
    // 3000 samples are a little over three cycles of 960, so the op has drawn new values and reset
    // has to bring back the start of the sequence and of the cycle.
    a.reset();
    EXPECT_EQ(output(a, 9600, 1), output(b, 9600, 1)) << "equal seeds after reset repeat";
    auto other = preparedOp("lfoSH", 48000.0, {{"rateHz", 50}, {"seed", 78}});
    EXPECT_NE(output(other, 9600, 1), output(b, 9600, 1));

    auto running = preparedOp("lfoSH", 48000.0, {{"rateHz", 50}, {"retrigger", 0}});
    auto reference = preparedOp("lfoSH", 48000.0, {{"rateHz", 50}, {"retrigger", 0}});
    auto first = output(running, 3000, 1);
    running.reset();
    // With retrigger off neither the reset nor this seed may disturb the sequence. The two
    // stretches joined together must equal one unbroken run of 6000 samples.
    running.setParam("seed", 5);
    auto second = output(running, 3000, 1);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, output(reference, 6000, 1)) << "retrigger off runs on";

    // Smoothing 1 at 1 Hz: a time constant of a whole cycle.
    auto glide = preparedOp("lfoSH", 48000.0, {{"smoothing", 1}, {"rateHz", 1}});
    auto g = output(glide, 96000, 1);
    const double target = g[48000 + 47999];
    // One sample into the second cycle the output has barely left the old value, so it must differ
    // from where it ends.
    EXPECT_NE(g[48001], g[48000 + 47999]);
    EXPECT_TRUE(std::isfinite(target));
    auto hard = preparedOp("lfoSH", 48000.0, {{"rateHz", 1}});
    // The same default seed without smoothing shows the bare values that the smoothed output moves
    // between.
    auto h = output(hard, 96000, 1);
    EXPECT_EQ(changes(h).size(), 1u) << "smoothing 0 steps hard";
    const double from = h[47999], to = h[48001];
    // The second cycle starts at sample 48000 and lasts one time constant, so its last sample has
    // covered 1 - exp(-1), about 63.2 %, of the step from the old value to the new one.
    EXPECT_NEAR((g[48000 + 47999] - from) / (to - from), 1.0 - std::exp(-1.0), 0.01);
}

// The bipolar value the sequence of `seed` starts from.
float firstValueOfSeed(uint32_t seed) {
    // A new generator for each call makes the result depend on the seed alone.
    kelm::dsp::LcgRng rng{seed};
    return static_cast<float>(rng.bipolar());
}

TEST(LfoSH, ADocumentsSeedIsHeardWhicheverOfSeedAndRetriggerComesFirst) {
    for (const ParamList& params : tstest::bothOrders({{"seed", 31}, {"retrigger", 0}})) {
        // No sample has been rendered when the seed is written, so it must count even if
        // "retrigger" was switched off just before it. That differs from a seed written to a
        // running op with retrigger off, which leaves the sequence alone.
        auto op = preparedOp("lfoSH", 48000.0, params);
        EXPECT_EQ(output(op, 64, 1).front(), firstValueOfSeed(31));
    }
}

// While playing with "retrigger" off, the host turns it on and sets a seed in
// the same block, in either order: the sequence restarts from that seed.
TEST(LfoSH, RetriggerAndSeedMovedTogetherRestartInEitherOrder) {
    for (const ParamList& params : tstest::bothOrders({{"retrigger", 1}, {"seed", 31}})) {
        auto op = preparedOp("lfoSH", 48000.0, {{"retrigger", 0}, {"rateHz", 50}});
        // The output is dropped; the call moves the op three steps along its sequence and 120
        // samples into a cycle.
        output(op, 3000, 1);
        // When the seed comes first, retrigger is still off at that moment, so the op has to keep
        // the seed until retrigger is switched on.
        for (const auto& [name, value] : params) op.setParam(name, value);
        // The very first sample must be the new value, so the restart does not wait for the
        // running cycle to end.
        EXPECT_EQ(output(op, 64, 1).front(), firstValueOfSeed(31));
    }
}

// --------------------------------------------------------------- tempoSync

TEST(TempoSync, FreeRunningRateSwingAndRange) {
    auto four = preparedOp("tempoSync");
    // A cycle is 12000 samples. Four wraps within samples 0 to 47999 mean that the free-running
    // clock steps before it writes; starting with an unstepped 0 would put the fourth wrap on
    // sample 48000.
    EXPECT_EQ(wraps(four.render(48000)).size(), 4u) << "120 bpm eighths: 4 Hz";
    auto fast = preparedOp("tempoSync", 48000.0, {{"bpm", 300}});
    auto slowest = preparedOp("tempoSync", 48000.0, {{"bpm", 200}});
    EXPECT_EQ(fast.render(48000), slowest.render(48000)) << "300 bpm is used as 200";
    auto slow = preparedOp("tempoSync", 48000.0, {{"bpm", 30}}), sixty = preparedOp("tempoSync", 48000.0, {{"bpm", 60}});
    // The tempo has a lower limit as well: 30 bpm runs as 60.
    EXPECT_EQ(slow.render(48000), sixty.render(48000));

    // Swing 0.25: even cycles run at 0.75 and odd ones at 1.25 of the 12000-sample cycle.
    auto swung = preparedOp("tempoSync", 48000.0, {{"swing", 0.25}});
    auto w = wraps(swung.render(96000));
    ASSERT_GE(w.size(), 4u);
    // The cycle lengths are 12000 / 0.75 = 16000 and 12000 / 1.25 = 9600 samples, in turn,
    // starting with the long one.
    EXPECT_NEAR(w[0], 16000, 1);
    EXPECT_NEAR(w[1] - w[0], 9600, 1);
    EXPECT_NEAR(w[2] - w[1], 16000, 1);

    // These starts lie close to the upper end of the range. A position of 0.9999999999 beats is
    // 1.9999999998 cycles, whose fraction rounds to 1.0 as a float, a value the clock must not put
    // out.
    for (const ParamList& p : {ParamList{}, ParamList{{"phase", 0.999999}}, ParamList{{"division", 4}, {"bpm", 200}},
                               ParamList{{"ppqPosition", 0.9999999999}}}) {
        auto op = preparedOp("tempoSync", 48000.0, p);
        for (float v : op.render(48000)) ASSERT_TRUE(v >= 0.0f && v < 1.0f) << v;
    }
}

TEST(TempoSync, SongPositionSwingDelaysOddCyclesByAQuarter) {
    auto op = preparedOp("tempoSync", 48000.0, {{"swing", 0.25}, {"ppqPosition", 0.0}});
    auto even = op.render(1);
    EXPECT_EQ(even[0], 0.0f) << "ppq 0 starts at the phase offset";
    // Two cycles make a beat here, so this position is 1.25 cycles: cycle 1, a quarter in. The
    // swing delay of 0.25 brings the phase back to 0.
    op.setParam("ppqPosition", 0.5 + 0.25 * 0.5);  // a quarter into cycle 1
    EXPECT_EQ(op.render(1)[0], 0.0f);
    op.setParam("ppqPosition", 0.5 + 0.75 * 0.5);
    // The position is 1.75 cycles, and 0.75 - 0.25 = 0.5.
    EXPECT_FLOAT_EQ(op.render(1)[0], 0.5f);
    op.setParam("ppqPosition", 1.0 + 0.25 * 0.5);  // even cycles are not delayed
    EXPECT_FLOAT_EQ(op.render(1)[0], 0.25f);
}

// A host transport: each 512-sample block writes "bpm" and "ppqPosition";
// 128 bpm, a change to 90 bpm, a loop jump back to beat 0, ten minutes.
struct Transport {
    double rate = 48000.0;
    double bpm = 128.0;
    // Position in beats of the first sample of the current block; the caller moves it on after
    // each block.
    double ppq = 0.0;
    // Cycles per beat, matching a "tempoSync" whose division was not set.
    double multiplier = 2.0;

    long double cyclesAt(int i) const {
        // The song position in cycles at sample i of the block. It is computed in long double from
        // the block start, so the reference gathers no error from sample to sample. At 128 bpm a
        // sample adds 1 / 11250 of a cycle.
        return (static_cast<long double>(ppq) + i * (static_cast<long double>(bpm) / 60 / rate)) * multiplier;
    }

    // Samples of the block at which the song position enters a new cycle; a
    // boundary that falls on a sample to within rounding may show on either.
    struct Wrap {
        long at;
        bool onASample;
    };
    // Appends the wraps of one block. It must be called once per block and in order, because
    // lastCycle carries the cycle number of the last sample into the next call.
    void expectedWraps(long blockStart, int n, long& lastCycle, std::vector<Wrap>& wraps) const {
        const long double samplesPerCycle = rate * 60.0L / bpm / multiplier;
        const long first = static_cast<long>(std::floor(cyclesAt(0)));
        // A cycle that begins between the last sample of one block and the first of the next shows
        // up here too, as a changed cycle number. The very first block is left out, as no sample
        // comes before it.
        if (first != lastCycle && blockStart > 0) wraps.push_back({blockStart, false});  // a jump of the song
        // The small slack takes in a boundary that rounding puts just past the last sample.
        for (long c = first + 1; c <= static_cast<long>(std::floor(cyclesAt(n - 1) + 1e-9L)); ++c) {
            // For a block that starts at 0.96 cycles, at 11250 samples per cycle, cycle 1 begins
            // at 0.04 * 11250 = 450 samples.
            const long double at = (c - cyclesAt(0)) * samplesPerCycle;  // sample where cycle c begins
            const long sample = static_cast<long>(std::ceil(at));
            // The slack or the rounding up can lead to sample n, which belongs to the next block
            // and is left for it.
            if (sample < n) wraps.push_back({blockStart + sample, std::fabs(at - std::round(at)) < 1e-4L});
        }
        // Taken without the slack, so a boundary skipped just above still appears as a new cycle
        // in the next call.
        lastCycle = static_cast<long>(std::floor(cyclesAt(n - 1)));
    }
};

TEST(TempoSync, EveryWrapFallsWhereTheSongCrossesACycleForTenMinutes) {
    constexpr int kBlock = 512;
    auto op = preparedOp("tempoSync");
    Transport t;
    long lastCycle = 0;
    std::vector<Transport::Wrap> expected;
    std::vector<long> got;
    // Kept across blocks, so a wrap on the first sample of a block is found as well.
    float previous = 0.0f;
    // 600 seconds make 56250 blocks. The tempo change comes at block 18750 and the loop jump at
    // block 37500, after 200 and 400 seconds.
    const long blocks = static_cast<long>(600 * t.rate / kBlock);
    for (long b = 0; b < blocks; ++b) {
        if (b == blocks / 3) t.bpm = 90.0;
        // By now the song stands at about 1453.33 cycles, so the phase falls from about a third to
        // 0 and the jump counts as a wrap in both lists.
        if (b == 2 * blocks / 3) t.ppq = 0.0;  // loop back to the start
        op.setParam("bpm", t.bpm);
        op.setParam("ppqPosition", t.ppq);
        auto out = op.render(kBlock, {}, kBlock);
        // Must run before the position is moved on below, so that the model and the op work from
        // the same block start.
        t.expectedWraps(b * kBlock, kBlock, lastCycle, expected);
        for (int i = 0; i < kBlock; ++i) {
            if (out[i] < previous) got.push_back(b * kBlock + i);
            previous = out[i];
        }
        // Advances by the tempo of the block just rendered; a tempo change takes effect from the
        // start of the next one.
        t.ppq += kBlock * t.bpm / 60.0 / t.rate;
    }
    // The three stretches hold about 853, 600 and 600 cycles, so a lower count would mean that the
    // model had missed some.
    EXPECT_GT(expected.size(), 2000u);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // At 128 bpm from beat 0 a cycle is exactly 11250 samples, so boundaries fall on samples
        // and rounding may move them by one. After the change to 90 bpm the first comes 10666.67
        // samples in, which leaves no doubt about the sample.
        if (expected[i].onASample)
            ASSERT_LE(std::labs(got[i] - expected[i].at), 1) << "wrap " << i;
        else
            ASSERT_EQ(got[i], expected[i].at) << "wrap " << i;
    }
}

TEST(TempoSync, InfiniteOrHugePositionsRunFreeAndLongJumpsAreSafe) {
    auto free = preparedOp("tempoSync").render(4096);
    // Positions that cannot be used leave the clock running freely. 5e18 beats are 1e19 cycles,
    // more than a signed 64-bit integer can hold.
    for (double ppq : {kInf, -kInf, kNaN, -1.0, 1e30, 5e18}) {
        auto op = preparedOp("tempoSync", 48000.0, {{"ppqPosition", ppq}});
        EXPECT_EQ(op.render(4096), free) << ppq;
    }
    // Jumps across most of the 64-bit cycle range and back, with swing.
    auto op = preparedOp("tempoSync", 48000.0, {{"swing", 0.5}});
    // 4.4e18 beats are 8.8e18 cycles, still below the limit of about 9.22e18, so these positions
    // are followed and not ignored.
    for (double ppq : {0.0, 4.0e18, 1.0, 4.4e18, 0.0}) {
        op.setParam("ppqPosition", ppq);
        auto out = op.render(512);
        for (float v : out) ASSERT_TRUE(v >= 0.0f && v < 1.0f);
    }
    // Goes from a followed position to one that means free running; the output has to stay finite
    // through the change.
    op.setParam("ppqPosition", -1.0);
    EXPECT_TRUE(tstest::allFinite(op.render(512)));
}

// The runtime glides each later "ppqPosition" write over its 12 ms ramp in
// 64-sample chunks, so the clock runs behind the song; this measures by how much.
TEST(TempoSync, ThroughAGraphRuntimeTheRampedPositionLagsTheSong) {
    const char* doc = R"({
      "buffers": [0],
      "nodes": [{"id": "clk", "op": "tempoSync", "outputs": [{"port": "clock", "bufferIdx": 0}],
                 "params": {"bpm": 128, "ppqPosition": 0}}],
      "terminals": {"outputs": [{"sources": [{"bufferIdx": 0}]}]}
    })";
    tshost::GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(doc, error)) << error;
    ASSERT_TRUE(rt.prepare(48000.0, 512, error)) << error;
    constexpr int kBlock = 512;
    Transport t;
    const double samplesPerCycle = t.rate * 60.0 / t.bpm / t.multiplier;
    double worst = 0.0, total = 0.0;
    long counted = 0;
    Signal l(kBlock), r(kBlock);
    for (int b = 0; b < 2000; ++b) {
        // Written before process, so the value is the song position at the first sample of this
        // block, as a host would send it. The tempo in the document equals the one in Transport.
        rt.setParam("clk", "ppqPosition", t.ppq);
        rt.process(nullptr, nullptr, l.data(), r.data(), kBlock);
        ASSERT_TRUE(tstest::allFinite(l));
        // The first ten blocks, about 107 ms, are left out of the measurement so that the start
        // does not colour it.
        for (int i = 0; b >= 10 && i < kBlock; ++i) {
            const long double x = t.cyclesAt(i);
            double behind = static_cast<double>(x - std::floor(x)) - l[i];
            // Picks the nearest cycle. With the song at 0.02 and the clock at 0.98 the difference
            // is -0.96, which becomes a lag of 0.04 cycles, or 450 samples. Without this a small
            // lag would look like most of a cycle at each wrap.
            behind -= std::round(behind);  // in cycles, -0.5 .. 0.5
            // A clock ahead of the song gives a negative value, which lowers the mean but does not
            // touch the worst lag.
            worst = std::max(worst, behind * samplesPerCycle);
            total += behind * samplesPerCycle;
            ++counted;
        }
        t.ppq += kBlock * t.bpm / 60.0 / t.rate;
    }
    std::cout << "[ tempoSync in a graph ] the clock lags the song by " << total / counted << " samples on average, "
              << worst << " at most (" << worst / 48.0 << " ms)\n";
    // RecordProperty puts the figures in the test report, as whole samples with the fraction cut
    // off.
    RecordProperty("meanLagSamples", static_cast<int>(total / counted));
    RecordProperty("worstLagSamples", static_cast<int>(worst));
    // The limit is the 12 ms ramp, 576 samples, plus one block of 512: 1088 samples in all.
    EXPECT_LE(worst, 0.012 * 48000 + kBlock);
}

}  // namespace
