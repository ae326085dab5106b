// Every per-channel op that renders its left and right instances in one call
// renders bit for bit what its two instances render called apart: with the
// channels set differently, fed different signals (one of them unconnected
// or carrying a NaN burst), cut into blocks of odd lengths, at the rates the
// ops design for.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ops/common/helpers.h"
#include "support/op_catalog.h"
#include "support/op_driver.h"

namespace {

using tstest::OpDriver;

constexpr double kRates[] = {22050.0, 44100.0, 96000.0, 192000.0};
constexpr int kFrames = 3000;

std::vector<std::string> pairedKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, info] : tstest::opLibrary().ops)
        if (info.k_callPair) keys.push_back(key);
    return keys;
}

// What each channel is set to and fed.
struct Scenario {
    const char* name;
    // Parameter values for the left and the right instance: a value the op
    // clamps or ignores is as good a test as any, the pair must do the same.
    double left, right;
    bool rightUnconnected;
    bool nanBurstLeft;
};

constexpr double kQuiet = std::numeric_limits<double>::quiet_NaN();
const Scenario kScenarios[] = {
    {"defaults", kQuiet, kQuiet, false, false},
    {"ends apart", -1e30, 1e30, false, false},
    {"ends swapped", 1e30, -1e30, false, false},
    {"small values apart", 0.3, 3.0, false, false},
    {"right unconnected", 0.5, 0.5, true, false},
    {"NaN burst on the left", kQuiet, kQuiet, false, true},
};

std::vector<float> signal(int seed, bool saw) {
    std::vector<float> x(kFrames);
    kelm::dsp::LcgRng rng{static_cast<uint32_t>(seed)};
    for (int i = 0; i < kFrames; ++i)
        x[static_cast<std::size_t>(i)] =
            saw ? static_cast<float>(std::fmod(i * 0.013, 1.0) - 0.5) : static_cast<float>(0.8 * rng.bipolar());
    return x;
}

std::vector<std::vector<float>> renderScenario(const std::string& key, const tstest::CatalogEntry& entry,
                                               const Scenario& s, double rate, bool paired) {
    OpDriver op(key, rate, 2);
    op.setPairedCalls(paired);
    if (!std::isnan(s.left))
        for (const auto& p : entry.params) {
            op.setParamCh(p.c_str(), s.left, 0);
            op.setParamCh(p.c_str(), s.right, 1);
        }
    op.reset();
    // Inputs in the runtime's layout: every port of the left, then the right's.
    const int perInstance = op.inputCount() / 2;
    std::vector<std::vector<float>> signals;
    std::vector<const float*> in;
    for (int channel = 0; channel < 2; ++channel)
        for (int port = 0; port < perInstance; ++port) {
            signals.push_back(signal(3 + port + 10 * channel, channel == 1));
            auto& x = signals.back();
            if (s.nanBurstLeft && channel == 0 && port == 0)
                for (int i = 1000; i < 1010; ++i) x[static_cast<std::size_t>(i)] = std::nanf("");
            in.push_back(s.rightUnconnected && channel == 1 && port == 0 ? nullptr : x.data());
        }
    // Blocks of odd lengths: 37, then what is left in 512s.
    std::vector<std::vector<float>> first = op.renderAll(37, in, 37);
    for (auto& p : in)
        if (p) p += 37;
    const auto rest = op.renderAll(kFrames - 37, in, 512);
    for (std::size_t o = 0; o < first.size(); ++o) first[o].insert(first[o].end(), rest[o].begin(), rest[o].end());
    return first;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class PairedChannels : public testing::TestWithParam<std::string> {};

TEST_P(PairedChannels, RenderWhatTheInstancesRenderApart) {
    const std::string& key = GetParam();
    const tstest::CatalogEntry* entry = tstest::findCatalogEntry(key);
    ASSERT_NE(entry, nullptr);
    for (double rate : kRates)
        for (const Scenario& s : kScenarios) {
            SCOPED_TRACE(testing::Message() << key << " at " << rate << " Hz, " << s.name);
            const auto paired = renderScenario(key, *entry, s, rate, true);
            const auto apart = renderScenario(key, *entry, s, rate, false);
            ASSERT_EQ(paired.size(), apart.size());
            for (std::size_t o = 0; o < paired.size(); ++o)
                for (std::size_t i = 0; i < paired[o].size(); ++i)
                    ASSERT_TRUE(sameBits(paired[o][i], apart[o][i]))
                        << "output " << o << ", sample " << i << ": " << paired[o][i] << " paired, " << apart[o][i]
                        << " apart";
        }
}

INSTANTIATE_TEST_SUITE_P(Library, PairedChannels, testing::ValuesIn(pairedKeys()),
                         [](const auto& info) { return info.param; });

}  // namespace
