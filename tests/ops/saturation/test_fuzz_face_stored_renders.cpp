// "fuzzFace" against stored renders of its own output, in the cases where
// every Newton solve meets its stop test (steps below 1 uV), so that work on
// the solver's speed keeps its sound: sines at a few levels and frequencies at
// the defaults and at each parameter's two ends, at 44.1, 48 and 96 kHz. The
// left channel plays the case's sine, the right one 3/4 of its frequency at
// half its level, so the two channels' solves part ways.
//
// A render starts with 1 s of silence, not stored: after creation the network
// walks from its starting voltages to its operating point, and that walk is
// not part of what is held here. Then the sine plays for 0.5 s, rendered in
// 128-sample blocks as a stereo node; stored are its first 1024 samples and
// its last 2048 (support/stored_render.h). A case passes while
// 10 log10(sum (y - ref)^2 / sum ref^2) is at most -120 dB on each channel; a
// silent reference must render silent. Louder or brighter sines, and noise,
// drive the circuit where some solves did not meet the stop test when these
// renders were stored; those are held elsewhere to the converged circuit.
//
// To store the renders again after a deliberate change of sound, run the test
// with TS_FUZZ_FACE_REFERENCE_WRITE=1 in the environment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"
#include "support/stored_render.h"

namespace {

using namespace tstest;

constexpr double kRates[] = {44100.0, 48000.0, 96000.0};
constexpr double kWarmUpSeconds = 1.0, kSeconds = 0.5;
constexpr int kBlock = 128;
constexpr StoredLayout kStored{1024, 2048};
constexpr double kLimitDb = -120.0;

struct Case {
    const char* name;
    ParamList params;
    double hz;
    double level;  // peak of the left channel's sine
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        {"defaults_110Hz_-6dB", {}, 110.0, 0.5},
        {"defaults_110Hz_0dB", {}, 110.0, 1.0},
        {"defaults_440Hz_-14dB", {}, 440.0, 0.2},
        {"defaults_1760Hz_-26dB", {}, 1760.0, 0.05},
        {"fuzz_min_440Hz_-6dB", {{"fuzz", 0.0}}, 440.0, 0.5},
        {"fuzz_min_1760Hz_-14dB", {{"fuzz", 0.0}}, 1760.0, 0.2},
        {"fuzz_max_110Hz_-26dB", {{"fuzz", 1.0}}, 110.0, 0.05},
        {"volume_min", {{"volume", 0.0}}, 440.0, 0.2},
        {"volume_max", {{"volume", 1.0}}, 440.0, 0.2},
        {"mix_min", {{"mix", 0.0}}, 440.0, 0.2},
        {"mix_half", {{"mix", 0.5}}, 440.0, 0.2},
        {"output_min", {{"output", -12.0}}, 440.0, 0.2},
        {"output_max", {{"output", 12.0}}, 440.0, 0.2},
    };
    return all;
}

// The stored part of each channel's render after the warm-up.
std::vector<Signal> renderCase(const Case& c, double rate) {
    const int warmUp = static_cast<int>(std::lround(kWarmUpSeconds * rate));
    const int length = static_cast<int>(std::lround(kSeconds * rate));
    Signal left(static_cast<std::size_t>(warmUp), 0.0f), right = left;
    const Signal toneLeft = sine(length, c.hz, rate, c.level), toneRight = sine(length, 0.75 * c.hz, rate, 0.5 * c.level);
    left.insert(left.end(), toneLeft.begin(), toneLeft.end());
    right.insert(right.end(), toneRight.begin(), toneRight.end());
    OpDriver op = preparedOp("fuzzFace", rate, c.params);
    const std::vector<Signal> out = op.renderAll(warmUp + length, {left.data(), right.data()}, kBlock);
    std::vector<Signal> stored;
    for (const Signal& side : out) stored.push_back(kStored.of(Signal(side.begin() + warmUp, side.end())));
    return stored;
}

TEST(FuzzFaceStoredRenders, ConvergedCasesRenderTheStoredOutputs) {
    const bool write = writingStoredRenders("TS_FUZZ_FACE_REFERENCE_WRITE");
    double worstDb = -std::numeric_limits<double>::infinity();
    for (double rate : kRates) {
        const int rendered = static_cast<int>(std::lround(kSeconds * rate));
        for (const Case& c : cases()) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(static_cast<int>(rate)) + " Hz");
            const std::vector<Signal> sides = renderCase(c, rate);
            ASSERT_EQ(sides.size(), 2u);
            for (std::size_t side = 0; side < 2; ++side) {
                const Signal& now = sides[side];
                ASSERT_TRUE(allFinite(now));
                const std::string path =
                    storedRenderPath("ops/saturation/reference", std::string("fuzzFace_") +
                                                                     std::to_string(static_cast<int>(rate)) + "_" +
                                                                     c.name + (side == 0 ? "_left" : "_right"));
                if (write) {
                    ASSERT_TRUE(storeRender(path, rendered, kStored, now)) << path;
                    continue;
                }
                Signal ref;
                ASSERT_TRUE(loadRender(path, rendered, kStored, ref)) << "no stored render: " << path;
                if (energy(ref) == 0.0) {
                    EXPECT_EQ(energy(now), 0.0) << "the stored render is silent";
                    continue;
                }
                const double db = differenceDb(now, ref);
                EXPECT_LE(db, kLimitDb) << (side == 0 ? "left" : "right");
                worstDb = std::max(worstDb, db);
            }
        }
    }
    if (write) return;
    char summary[32];
    std::snprintf(summary, sizeof summary, "%.1f", worstDb);
    RecordProperty("worstDb", summary);
    std::printf("[ reference ] fuzzFace: worst difference %s dB\n", summary);
}

}  // namespace
