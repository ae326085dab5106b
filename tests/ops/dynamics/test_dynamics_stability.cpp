// Every dynamics op with each parameter at either end of its range, fed
// silence, DC, impulses, full-scale noise and +40 dBFS noise at five rates
// from 22.05 to 192 kHz: outputs finite and bounded where the op bounds its
// gain, silence silent.
// The ops that fall back to 48 kHz for an unusable creation rate run as at 48 kHz.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/host_rates.h"
#include "support/op_catalog.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

// Puts a list of dynamics ops, chosen by name, through the same stress checks as parameterised
// tests. One test looks up the op's parameters in the catalog and renders it afresh for each
// combination of rate, setting and signal; another feeds a single bad sample and then clean noise
// to the same instance. A separate, shorter list is compared bit for bit with a 48 kHz render
// after creation at a rate that cannot be used. A name added here needs a catalog entry, or the
// first test stops at its lookup.
const std::vector<std::string> kDynamicsOps = {
    "detector",         "envelopeFollower", "blackmerVCA",   "diodeBridgeGR",   "fetVVR",        "varMuTube",
    "optoCell",         "staLevelGR",       "companderCell", "gate",            "expander",      "transient",
    "transientWarp",    "differentialEnvelope", "lookahead", "adaptiveLimiter", "programLimiter", "softLimit",
    "masterClip",       "deEsser",          "logRatioDeEsser", "tg12345CompLim", "spectralSuppressor"};

constexpr int kLength = 3000;

enum class Kind { Silence, Dc, Impulses, Noise, Plus40Db };

Signal make(Kind kind) {
    switch (kind) {
        case Kind::Silence: return filled(kLength, 0.0f);
        case Kind::Dc: return filled(kLength, 1.0f);
        case Kind::Impulses: {
            Signal s = filled(kLength, 0.0f);
            // Impulses fall at 0, 700, 1400, 2100 and 2800, which leaves each of them room to
            // decay before the next.
            for (int i = 0; i < kLength; i += 700) s[static_cast<std::size_t>(i)] = 1.0f;
            return s;
        }
        case Kind::Noise: return noise(kLength, 1.0f, 11);
        // An amplitude of 100 is +40 dB over full scale.
        case Kind::Plus40Db: return noise(kLength, 100.0f, 12);
    }
    // None of the enumerators gets here; it gives the function a return value on every path.
    return {};
}

// Largest |out| / |in| over samples whose input is not tiny.
double largestGain(const Signal& in, const Signal& out) {
    double g = 0.0;
    // Skipping inputs of 1e-3 or less avoids dividing by zero, and a silent input gives 0, which
    // passes any upper bound. Samples are paired by index, so the result is a gain only for an op
    // that does not delay its output.
    for (std::size_t i = 0; i < in.size(); ++i)
        if (std::fabs(in[i]) > 1e-3f) g = std::max(g, std::fabs(static_cast<double>(out[i]) / in[i]));
    return g;
}

class DynamicsStability : public testing::TestWithParam<std::string> {};

TEST_P(DynamicsStability, EveryRangeEndStaysFiniteBoundedAndSilentOnSilence) {
    const std::string key = GetParam();
    const CatalogEntry* entry = findCatalogEntry(key);
    ASSERT_NE(entry, nullptr);
    // The first entry is empty and stands for the defaults; the loop adds two per parameter and
    // moves one at a time, so three parameters make 1 + 2 * 3 = 7 settings.
    std::vector<ParamList> settings{{}};
    // Values of plus and minus 1e9 reach the range ends by relying on the op to clamp what it is
    // given.
    for (const auto& name : entry->params)
        for (double end : {-1e9, 1e9}) settings.push_back({{name.c_str(), end}});

    for (double rate : kHostRates) {
        for (const ParamList& params : settings) {
            for (Kind kind : {Kind::Silence, Kind::Dc, Kind::Impulses, Kind::Noise, Kind::Plus40Db}) {
                SCOPED_TRACE(testing::Message() << key << " rate " << rate << " "
                                                << (params.empty() ? "defaults" : params[0].first) << " = "
                                                << (params.empty() ? 0.0 : params[0].second) << " signal "
                                                << static_cast<int>(kind));
                Signal in = make(kind);
                auto op = preparedOp(key, rate, params);
                // All inputs of the op, sidechains included, read the same buffer, so none is left
                // unconnected.
                std::vector<const float*> inputs(static_cast<std::size_t>(op.inputCount()), in.data());
                auto outs = op.renderAll(kLength, inputs, 256);
                // ASSERT ends the test for this op at the first bad output, which keeps one fault
                // from being reported for all the remaining combinations.
                for (const Signal& out : outs) ASSERT_TRUE(allFinite(out));
                if (key == "gate" || key == "expander") {
                    EXPECT_LE(largestGain(in, outs[0]), 1.0 + 1e-6);
                }
                if (key == "transient") {
                    // A gain of 8 is about +18 dB, the most this op may add.
                    EXPECT_LE(largestGain(in, outs[0]), 8.0 + 1e-5);
                }
                // optoCell is exempt: on silence its outputs are only held to being finite.
                if (kind == Kind::Silence && key != "optoCell") {
                    for (const Signal& out : outs) ASSERT_EQ(peakAbs(out), 0.0);
                }
            }
        }
    }
}

TEST_P(DynamicsStability, PlaysOnAfterNonFiniteInputSamples) {
    const std::string key = GetParam();
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        auto op = preparedOp(key, 48000);
        Signal poisoned = noise(64, 0.5f, 2);
        poisoned[10] = bad;
        std::vector<const float*> first(static_cast<std::size_t>(op.inputCount()), poisoned.data());
        op.renderAll(64, first, 64);
        Signal in = noise(8192, 0.5f, 3);
        std::vector<const float*> inputs(static_cast<std::size_t>(op.inputCount()), in.data());
        for (const Signal& out : op.renderAll(8192, inputs, 64)) {
            // The op gets 4096 samples, about 85 ms, to recover; what it puts out before that is
            // not judged.
            Signal tail(out.begin() + 4096, out.end());
            ASSERT_TRUE(allFinite(tail));
        }
    }
}

// The op's name becomes the test's suffix, so a failure names its op. GoogleTest needs these
// suffixes to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Dynamics, DynamicsStability, testing::ValuesIn(kDynamicsOps),
                         [](const auto& info) { return info.param; });

class UnusableRate : public testing::TestWithParam<const char*> {};

TEST_P(UnusableRate, RunsAsAt48k) {
    Signal in = noise(2048, 0.8f, 5);
    auto reference = preparedOp(GetParam(), 48000);
    std::vector<const float*> inputs(static_cast<std::size_t>(reference.inputCount()), in.data());
    const auto expected = reference.renderAll(2048, inputs);
    // NaN is listed apart from zero and negative rates because it fails every ordered comparison,
    // so a plain check for rate <= 0 lets it through.
    for (double rate : {0.0, std::numeric_limits<double>::quiet_NaN(), -44100.0}) {
        auto op = preparedOp(GetParam(), rate);
        EXPECT_EQ(op.renderAll(2048, inputs), expected) << rate;
        // Latency is compared as well, since a delay set in time turns into a sample count through
        // the rate.
        EXPECT_EQ(op.latency(), reference.latency());
    }
}

INSTANTIATE_TEST_SUITE_P(FallBack, UnusableRate,
                         testing::Values("companderCell", "gate", "expander", "transient", "transientWarp", "lookahead",
                                         "deEsser", "logRatioDeEsser"));

}  // namespace
