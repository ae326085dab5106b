// Non-finite and huge input samples on every input of the control sources,
// sequencers, humanizers and modulation effects:
// finite output where the op guards that input, and after k_reset the op plays
// a clean signal exactly as a fresh one does.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::Signal;

struct InputCase {
    const char* key;
    int port;
    bool guarded;  // the op reads a non-finite sample on this input as a safe value
};

// Ports that pass a non-finite sample on by design: "quantizer", "envToDb"
// (through its formula), "glide" (held until reset), "smooth" (until the end
// of the block), "slew" and
// the input that "sampleHold" latches, and the audio input of the chorus,
// unison, phaser and pitch-tracking effects.
const InputCase kCases[] = {
    {"quantizer", 0, false},      {"dither", 0, true},         {"noiseShaper", 0, true},
    {"multiSegmentEnv", 0, true}, {"velocityCurve", 0, true},  {"velocityCurve", 1, true},
    {"keyTrackCurve", 0, true},   {"keyTrackCurve", 1, true},  {"envToDb", 0, false},
    {"glide", 0, false},          {"glide", 1, true},          {"slew", 0, false},
    {"smooth", 0, false},         {"ramp", 0, true},           {"chaosModulator", 0, true},
    {"sampleHold", 0, false},     {"sampleHold", 1, true},
    {"stepSeq", 0, true},         {"noteStepSeq", 0, true},    {"trigger", 0, true},
    {"roundRobin", 0, true},      {"roundRobin", 1, true},     {"timingHumanizer", 0, true},
    {"tuningHumanizer", 0, true}, {"velocityHumanizer", 0, true}, {"velocityHumanizer", 1, true},
    {"ensemble", 0, false},       {"unisonStack", 0, false},   {"phaser", 0, false},
    {"phaser", 1, false},         {"phaseOrbit", 0, false},    {"phaseOrbit", 1, false},
    {"varistorVibrato", 0, false}, {"ringMod", 0, true},       {"ringMod", 1, true},
    {"ringMod", 2, true},         {"treemonster", 0, false},
};

TEST(ControlInputs, NonFiniteAndHugeSamplesAreSafeAndResetRestartsCleanly) {
    constexpr int kN = 1024;
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY, 1e30, -1e30};
    for (const auto& c : kCases) {
        for (double value : bad) {
            SCOPED_TRACE(testing::Message() << c.key << " port " << c.port << " value " << value);
            tstest::OpDriver op(c.key), fresh(c.key);
            op.reset();
            fresh.reset();
            std::vector<Signal> inputs(static_cast<std::size_t>(op.inputCount()));
            std::vector<const float*> in;
            for (std::size_t p = 0; p < inputs.size(); ++p) {
                inputs[p] = tstest::noise(kN, 0.5f, static_cast<unsigned>(p + 1));
                in.push_back(inputs[p].data());
            }
            Signal& target = inputs[static_cast<std::size_t>(c.port)];
            for (int i = 100; i < kN; i += 97) target[i] = static_cast<float>(value);
            for (const auto& out : op.renderAll(kN, in)) {
                if (c.guarded || std::fabs(value) == 1e30) {
                    EXPECT_TRUE(tstest::allFinite(out));
                }
            }

            op.reset();
            std::vector<const float*> clean;
            std::vector<Signal> cleanInputs(inputs.size());
            for (std::size_t p = 0; p < inputs.size(); ++p) {
                cleanInputs[p] = tstest::noise(kN, 0.5f, static_cast<unsigned>(p + 7));
                clean.push_back(cleanInputs[p].data());
            }
            EXPECT_EQ(op.renderAll(kN, clean), fresh.renderAll(kN, clean));
        }
    }
}

}  // namespace
