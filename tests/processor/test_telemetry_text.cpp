/*
 * Pins down the exact text that telemetry numbers are turned into, and how a processor's overlay
 * of node parameters orders and replaces its entries. The text tests compare whole strings, so
 * spacing, digits and the substitute for a non-finite value all count. The overlay test writes
 * through a processor rig and reads the map back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plugin/processor/telemetry_text.h"
#include "processor/processor_fixture.h"

namespace {

using tshost::GraphRuntime;
using tshost::InstrumentProcessor;

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(TelemetryText, MetersAreKeyedArraysOfSixNumbers) {
    const std::string out = "out", quoted = "a\"b";
    std::vector<GraphRuntime::MeterOut> readings(2);
    // The readings hold pointers to the names, so both strings must outlive them.
    readings[0] = {&out, 0.5f, 0.25f, -3.0f, 0.0f, 0.125f, 1e-7f};
    // JSON has no NaN or infinity, so both come out as 0.
    readings[1] = {&quoted, std::nanf(""), kInf, 0.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(tshost::metersJson(readings),
              R"({"out":[0.5,0.25,-3,0,0.125,1e-07],"a\"b":[0,0,0,0,0,0]})");
    EXPECT_EQ(tshost::metersJson({}), "");
}

TEST(TelemetryText, SpectrumTruncatesBinsAndFloorsNonFinite) {
    // Fractions are cut toward zero: -3.9 gives -3, not -4.
    const float bins[] = {-3.9f, -140.0f, std::nanf(""), -kInf, 2.5f};
    EXPECT_EQ(tshost::spectrumText(44100.7, bins, 5), R"({"sr":44100,"bins":[-3,-140,-140,-140,2]})");
}

TEST(TelemetryText, GrainValuesUseFiveSignificantDigits) {
    // 100000 needs six digits, so it turns to exponent form.
    const float values[] = {1.234567f, 100000.0f, std::nanf(""), -0.5f};
    EXPECT_EQ(tshost::telemetryText(values, 4), "[1.2346,1e+05,0,-0.5]");
}

TEST(ParameterOverlay, OneEntryPerNodeParamAndChannelInKeyOrder) {
    tstest::processor::ProcessorRig rig;
    tshost::InstrumentProcessor& p = rig.p;
    p.setNodeParam("osc", "freq", 220.0, -1);
    p.setNodeParam("osc", "freq", 330.0, -1);
    p.setNodeParam("osc", "freq", 440.0, 0);
    // Keys sort as text, which puts channel 10 before channel 2.
    p.setNodeParam("osc", "freq", 1.0, 10);
    p.setNodeParam("osc", "freq", 2.0, 2);
    p.setNodeParam("lp", "q", 0.7, -1);
    std::vector<std::string> order;
    for (const auto& [key, entry] : p.overlay()) order.push_back(entry.node + "/" + entry.param + "/" + std::to_string(entry.ch));
    EXPECT_EQ(order, (std::vector<std::string>{"lp/q/-1", "osc/freq/-1", "osc/freq/0", "osc/freq/10", "osc/freq/2"}));
    EXPECT_DOUBLE_EQ(p.overlay().at(InstrumentProcessor::overlayKey("osc", "freq", -1)).value, 330.0);
}

}  // namespace
