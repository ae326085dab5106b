// Ops whose warm-up or creation-time table is computed once and shared by the
// instances of the same settings and rate: an instance that took the result
// from others renders the same bits as one that computed it alone, and an
// instance whose settings or rate differ in one thing that decides the result
// never takes another's.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::ParamList;

struct Case {
    std::string key;
    double rate;
    ParamList params;
};

// Each case differs from the one before it in one setting or the rate.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"tapeHysteresis", 48000.0, {}},
        {"tapeHysteresis", 48000.0, {{"bias", 3.0}}},
        {"tapeHysteresis", 48000.0, {{"bias", 3.0}, {"width", 0.5}}},
        {"tapeHysteresis", 48000.0, {{"bias", 3.0}, {"width", 0.5}, {"tone", 5000.0}}},
        {"tapeHysteresis", 48000.0, {{"bias", 3.0}, {"width", 0.5}, {"tone", 5000.0}, {"drive", 2.0}}},
        {"tapeHysteresis", 44100.0, {{"bias", 3.0}, {"width", 0.5}, {"tone", 5000.0}, {"drive", 2.0}}},
        {"userSampleWavetable", 48000.0, {}},
        {"userSampleWavetable", 96000.0, {{"frameCount", 32.0}}},
        {"sampleVoice", 48000.0, {}},
        {"sampleVoice", 44100.0, {{"velSplit", 0.0}}},
        {"diodeLadder", 48000.0, {{"Q", 18.0}}},
        {"diodeLadder", 44100.0, {{"Q", 18.0}}},
        {"triodeStageV2", 48000.0, {}},
        {"triodeStageV2", 48000.0, {{"tube", 4.0}}},
        {"triodeStageV2", 48000.0, {{"tube", 4.0}, {"rk", 1500.0}}},
        {"triodeStageV2", 96000.0, {{"tube", 4.0}, {"rk", 1500.0}}},
        {"padSynth", 48000.0, {}},
        {"padSynth", 44100.0, {}},
    };
    return table;
}

std::string nameOf(const Case& c) {
    std::ostringstream name;
    name << c.key << " at " << static_cast<int>(c.rate);
    for (const auto& [param, value] : c.params) name << ' ' << param << '=' << value;
    return name.str();
}

// An instance as a graph prepares it: created, given its parameters, reset.
std::unique_ptr<tstest::OpDriver> prepared(const Case& c) {
    auto op = std::make_unique<tstest::OpDriver>(c.key, c.rate);
    for (const auto& [name, value] : c.params) op->setParam(name, value);
    op->reset();
    return op;
}

// The bits of a note: a trigger, then 4096 samples with a tone on every input.
std::vector<uint32_t> play(tstest::OpDriver& op, double rate) {
    const auto tone = tstest::sine(4096, 220.0, rate, 0.5);
    op.trigger();
    const std::vector<const float*> inputs(static_cast<std::size_t>(op.inputCount()), tone.data());
    std::vector<uint32_t> bits;
    for (float v : op.render(4096, inputs)) bits.push_back(tstest::bitsOf(v));
    return bits;
}

TEST(SharedCreationResults, AnInstanceThatTookItsResultFromOthersRendersTheBitsOfOneThatComputedItAlone) {
    // Computed alone: no other instance of the case lives while each is made.
    std::vector<std::vector<uint32_t>> alone;
    for (const Case& c : cases()) alone.push_back(play(*prepared(c), c.rate));

    // Now every instance stays: each case meets the results of all before it.
    std::vector<std::unique_ptr<tstest::OpDriver>> held;
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case& c = cases()[i];
        held.push_back(prepared(c));
        held.push_back(prepared(c));
        EXPECT_EQ(play(*held.back(), c.rate), alone[i]) << nameOf(c);
    }
}

}  // namespace
