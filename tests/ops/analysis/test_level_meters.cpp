// The level and stereo meters: peak release times, RMS windows, the presets of
// "meters" beside times set in any order, correlation and width of known
// stereo pairs, silence readings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/op_driver.h"
#include "support/param_orders.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

// Each test renders signals with known answers through freshly prepared ops at 48 kHz and compares
// the outputs with closed-form values or with a second op's render. A meter carries its state from
// one render to the next, so cases prepare their own drivers; the test of an unconnected input
// instead renders one driver three times to see what survives. Times in milliseconds become sample
// indices at this rate, 48 to the millisecond, and those indices pick the sample where a decay or
// a rise is checked.
constexpr double kFs = 48000.0;

// A single full-scale sample, then silence: the first output over the run.
Signal afterImpulse(OpDriver& op, int totalFrames) {
    // The op is not reset here, so the caller must pass one that has played nothing, or an older
    // peak could mask the impulse.
    const Signal x = impulse(totalFrames);
    return op.render(totalFrames, {x.data()});
}

TEST(LevelMeters, PeakFallsSixtyDbOverItsReleaseTime) {
    struct Case {
        const char* key;
        ParamList params;
        // The time the op is expected to play, which differs from the one written when a preset or
        // a limit overrides it.
        double releaseMs;
    };
    // For "meters" the rows fix how writes combine. A release of 0 plays as 1 ms, and standard 2.6
    // after it keeps that time, whereas standard 0 replaces it with 1700 ms. Going from standard 2
    // to 3 keeps the 3000 ms that 2 had set. The out-of-range standards 7 and -1 both give 1700
    // ms.
    const Case cases[] = {
        {"peak", {}, 400.0},
        {"peak", {{"release", 50.0}}, 50.0},
        {"meters", {}, 1700.0},
        {"meters", {{"standard", 2.0}}, 3000.0},
        {"meters", {{"peakReleaseMs", 0.0}}, 1.0},
        {"meters", {{"peakReleaseMs", 0.0}, {"standard", 2.6}}, 1.0},
        {"meters", {{"peakReleaseMs", 0.0}, {"standard", 0.0}}, 1700.0},
        {"meters", {{"standard", 2.0}, {"standard", 3.0}}, 3000.0},
        {"meters", {{"standard", 7.0}}, 1700.0},
        {"meters", {{"standard", -1.0}}, 1700.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        OpDriver op = preparedOp(c.key, kFs, c.params);
        // For example 400 ms gives 19200 samples. The impulse sits at index 0, so index 19200 is
        // exactly one release time later; the 10 extra frames keep that index inside the render.
        const int release = static_cast<int>(std::lround(c.releaseMs * 0.001 * kFs));
        const Signal out = afterImpulse(op, release + 10);
        EXPECT_FLOAT_EQ(out[0], 1.0f);
        // `release` samples later the peak is 0.001.
        EXPECT_NEAR(toDb(out[static_cast<std::size_t>(release)]), -60.0, 0.01);
    }
}

TEST(LevelMeters, RmsTendsToTheConstantAndFollowsItsWindow) {
    struct Case {
        const char* key;
        ParamList params;
        // The time constant of an exponential average, not the length of a sliding window.
        double windowMs;
    };
    const Case cases[] = {
        {"rms", {}, 300.0},       {"rms", {{"window", 10.0}}, 10.0}, {"meters", {}, 300.0},
        {"meters", {{"standard", 1.0}}, 10.0}, {"meters", {{"rmsWindowMs", 50.0}}, 50.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        OpDriver op = preparedOp(c.key, kFs, c.params);
        // Twenty time constants leave about e^-20 of the step, far below the 1e-4 tolerance on the
        // settled value.
        const int frames = static_cast<int>(kFs * c.windowMs * 0.001 * 20);
        const Signal x = filled(frames, -0.5f);
        const auto outs = op.renderAll(frames, {x.data()});
        // The RMS is the last output of "meters" and the sole reading wanted from "rms", so back()
        // serves both keys.
        const Signal& rms = outs.back();
        EXPECT_NEAR(rms.back(), 0.5, 1e-4);
        // After one window the mean square stands at 1 - 1/e of its final value.
        const auto window = static_cast<std::size_t>(std::lround(c.windowMs * 0.001 * kFs));
        // Squaring turns the RMS back into a mean square, and 0.25 is the final one for an input
        // of -0.5. With a 10 ms window, index 479 closes the 480th sample and the ratio is about
        // 0.632.
        EXPECT_NEAR(rms[window - 1] * rms[window - 1] / 0.25, 1.0 - std::exp(-1.0), 1e-3);
    }
}

// A standard and a release time of 500 ms, in either order: a preset
// standard gives both times (standard 1: a 1700 ms release, a 10 ms window);
// the custom one plays the time set (and the default 300 ms window).
TEST(LevelMeters, AStandardAndATimeSoundTheSameInEitherOrder) {
    struct Case {
        double standard, releaseMs, windowMs;
    };
    for (const Case& c : {Case{1.0, 1700.0, 10.0}, Case{3.0, 500.0, 300.0}})
        for (const ParamList& params : bothOrders({{"standard", c.standard}, {"peakReleaseMs", 500.0}})) {
            SCOPED_TRACE(testing::Message() << "standard " << c.standard << ", " << params.front().first << " first");
            OpDriver op = preparedOp("meters", kFs, params);
            const Signal peak = afterImpulse(op, static_cast<int>(c.releaseMs * 48) + 10);
            EXPECT_NEAR(toDb(peak[static_cast<size_t>(c.releaseMs * 48)]), -60.0, 0.01) << "release";

            // A second op, because the impulse played into the first would still weigh on its mean
            // square.
            OpDriver windowed = preparedOp("meters", kFs, params);
            const int window = static_cast<int>(c.windowMs * 48);
            const Signal x = filled(window, 1.0f);
            const Signal rms = windowed.renderAll(window, {x.data()}).back();
            EXPECT_NEAR(rms.back() * rms.back(), 1.0 - std::exp(-1.0), 1e-3) << "window";
        }
}

TEST(LevelMeters, MetersWithoutInputReadZeroAndKeepTheirState) {
    OpDriver op = preparedOp("meters", kFs);
    const Signal loud = filled(4800, 1.0f);
    const float held = op.renderAll(4800, {loud.data()})[0].back();
    // A null pointer stands for an unconnected input, which differs from a connected one carrying
    // zeros: the outputs read 0 but the ballistics stand still.
    const auto silent = op.renderAll(64, {nullptr});
    for (const Signal& s : silent) EXPECT_EQ(peakAbs(s), 0.0);
    const Signal quiet = filled(1, 0.0f);
    // One connected zero sample advances the decay by a single step, a factor of about 0.999915.
    // Had the 64 unconnected frames decayed too, the peak would be down by 65 steps, to about
    // 0.9945, far outside the 1e-6 tolerance.
    const auto resumed = op.renderAll(1, {quiet.data()}, 1);
    // The held peak decays by one step, unchanged by the silent block.
    EXPECT_NEAR(resumed[0][0], held * std::exp(std::log(0.001) / (1.7 * kFs)), 1e-6);
    // The sample just played is zero, so a reading this high can come only from state kept across
    // the unconnected block.
    EXPECT_GT(resumed[1][0], 0.1f);
}

TEST(LevelMeters, CorrelationOfKnownPairs) {
    const int frames = 48000;
    const Signal a = noise(frames, 0.5f, 3), b = noise(frames, 0.5f, 4);
    Signal negated(a);
    for (float& v : negated) v = -v;
    const Signal tiny = filled(frames, 1e-6f);
    struct Case {
        const char* name;
        const Signal* l;
        const Signal* r;
        double expected, tolerance;
    };
    // The tiny pair is identical and would correlate at 1, but its power of about 1e-12 is too low
    // to be judged, so it must read exactly 0, hence the zero tolerance.
    const Case cases[] = {
        {"equal", &a, &a, 1.0, 1e-6},      {"opposite", &a, &negated, -1.0, 1e-6},
        {"independent", &a, &b, 0.0, 0.1}, {"below the power floor", &tiny, &tiny, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpDriver op = preparedOp("correlation", kFs);
        const Signal out = op.render(frames, {c.l->data(), c.r->data()});
        EXPECT_NEAR(out.back(), c.expected, c.tolerance);
    }
    OpDriver unconnected = preparedOp("correlation", kFs);
    EXPECT_EQ(peakAbs(unconnected.render(256, {a.data(), nullptr})), 0.0);
}

TEST(LevelMeters, StereoWidthOfKnownPairs) {
    const int frames = 96000;
    const Signal a = noise(frames, 0.5f, 3), b = noise(frames, 0.5f, 4);
    Signal negated(a);
    for (float& v : negated) v = -v;
    const Signal silence = filled(frames, 0.0f);
    struct Case {
        const char* name;
        const Signal* l;
        const Signal* r;
        double expected, tolerance;
    };
    // Width runs from 0 for identical channels to 1 for opposite ones. Silence has no width to
    // measure and must read exactly the middle, 0.5, not 0.
    const Case cases[] = {
        {"equal", &a, &a, 0.0, 1e-6},       {"opposite", &a, &negated, 1.0, 1e-6},
        {"independent", &a, &b, 0.5, 0.05}, {"silence", &silence, &silence, 0.5, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpDriver op = preparedOp("stereoWidth", kFs);
        const Signal out = op.render(frames, {c.l->data(), c.r->data()});
        EXPECT_NEAR(out.back(), c.expected, c.tolerance);
    }
    // Here the left input is the missing one, and the reading holds at the neutral 0.5 even though
    // the right carries noise.
    OpDriver unconnected = preparedOp("stereoWidth", kFs);
    const Signal out = unconnected.render(256, {nullptr, a.data()});
    EXPECT_EQ(out.front(), 0.5f);
    EXPECT_EQ(out.back(), 0.5f);
}

TEST(LevelMeters, NonFiniteTimesAreIgnored) {
    for (const auto& [key, param, tone] : {std::tuple{"peak", "release", 1.0}, std::tuple{"rms", "window", 1.0},
                                            std::tuple{"meters", "peakReleaseMs", 1.0}}) {
        SCOPED_TRACE(key);
        OpDriver plain = preparedOp(key, kFs);
        OpDriver poked = preparedOp(key, kFs, {{param, std::nan("")}});
        const Signal x = sine(4800, 440.0, kFs, tone);
        // Exact equality, not a tolerance: a NaN write must leave the default time in force,
        // sample for sample.
        EXPECT_EQ(plain.render(4800, {x.data()}), poked.render(4800, {x.data()}));
    }
}

// One NaN sample, or 64 infinite ones, in two seconds of noise: every reading
// is finite again from the block after the burst on, and once the burst has
// passed the ballistics it reads what a meter that never saw it reads.
TEST(LevelMeters, ReadFiniteAgainAfterANonFiniteBurst) {
    // The flag says whether the meter takes a right channel; the others get a null second input.
    const std::pair<const char*, bool> meters[] = {{"peak", false},       {"rms", false},
                                                   {"meters", false},     {"truePeak", false},
                                                   {"correlation", true}, {"stereoWidth", true}};
    // Sample 4817 lies 17 samples into a 64-sample block, so the burst begins mid-block and the
    // 64-sample one spills into the next. The 96000 frames after it outlast the 1700 ms release of
    // "meters".
    const int burstAt = 4800 + 17, frames = burstAt + 64 + 96000;
    const Signal l = noise(frames, 0.5f, 5), r = noise(frames, 0.5f, 6);
    for (const auto& [key, stereo] : meters) {
        for (auto [value, length] : {std::pair{std::nanf(""), 1}, std::pair{INFINITY, 64}}) {
            SCOPED_TRACE(testing::Message() << key << ", " << length << " x " << value);
            Signal faultyL(l), faultyR(r);
            std::fill_n(faultyL.begin() + burstAt, length, value);
            std::fill_n(faultyR.begin() + burstAt, length, value);
            OpDriver hit = preparedOp(key, kFs), clean = preparedOp(key, kFs);
            const auto out = hit.renderAll(frames, {faultyL.data(), stereo ? faultyR.data() : nullptr});
            const auto reference = clean.renderAll(frames, {l.data(), stereo ? r.data() : nullptr});
            // The start of the first block wholly after the burst: 4864 for the single NaN, 4928
            // for the 64 infinities. Earlier samples may be non-finite and are not checked.
            const auto blockAfter = static_cast<std::ptrdiff_t>((burstAt + length) / 64 * 64 + 64);
            for (std::size_t o = 0; o < out.size(); ++o) {
                EXPECT_TRUE(allFinite(Signal(out[o].begin() + blockAfter, out[o].end()))) << "output " << o;
                // The absolute term keeps the bound usable for readings near 0, such as the
                // correlation of independent noise, where 1% alone would allow almost nothing.
                EXPECT_NEAR(out[o].back(), reference[o].back(), 1e-3 + 0.01 * std::fabs(reference[o].back()))
                    << "output " << o;
            }
        }
    }
}

}  // namespace
