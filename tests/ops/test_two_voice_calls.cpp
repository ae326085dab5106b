// Every op that renders two voices' pairs of instances in one call
// (k_callQuad) renders bit for bit what its two pair calls render: the four
// instances set apart, fed different signals (one of them unconnected or
// carrying a NaN burst), in blocks of odd lengths, at the rates the ops design
// for.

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

// Each op key with a quad entry becomes one test, which runs through the rates and scenarios
// below. For each combination the same renderer runs twice on fresh instances with identical
// settings and signals, once through the quad call and once through two pair calls. The two sets
// of outputs are then compared bit by bit.
constexpr double kRates[] = {22050.0, 44100.0, 96000.0, 192000.0};
constexpr int kFrames = 3000, kInstances = 4;

// Called while the test suite is being registered, so the op library has to be readable before
// main runs.
std::vector<std::string> quadKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, info] : tstest::opLibrary().ops)
        if (info.k_callQuad) keys.push_back(key);
    return keys;
}

struct Scenario {
    const char* name;
    double values[kInstances];  // every parameter of instance i; NaN leaves the defaults
    bool lastUnconnected;
    bool nanBurstInThird;
};

// Stands for "set nothing"; it has to be tested with isnan, since NaN compares unequal even to
// itself.
constexpr double kQuiet = std::numeric_limits<double>::quiet_NaN();
// The values differ within a pair or between the pairs, so a parameter read from the wrong
// instance can show in the output.
const Scenario kScenarios[] = {
    {"defaults", {kQuiet, kQuiet, kQuiet, kQuiet}, false, false},
    {"ends apart", {-1e30, 1e30, 1e30, -1e30}, false, false},
    {"small values apart", {0.3, 3.0, 0.7, 1.5}, false, false},
    {"last unconnected", {0.5, 0.5, 0.9, 0.9}, true, false},
    {"NaN burst in the third", {kQuiet, kQuiet, kQuiet, kQuiet}, false, true},
};

// The four instances' outputs, rendered by the quad call or by two pair calls.
std::vector<std::vector<float>> render(const tshost::OpInfo& info, const std::vector<std::string>& params,
                                       const Scenario& s, double rate, bool quad) {
    // Raw handles owned by this function: created here, destroyed after the last block. The reset
    // follows the parameters, so rendering starts from the settings just given.
    void* instances[kInstances];
    for (int i = 0; i < kInstances; ++i) {
        instances[i] = info.k_create(rate);
        if (!std::isnan(s.values[i]))
            for (const std::string& p : params) info.k_setParam(instances[i], p.c_str(), s.values[i]);
        info.k_reset(instances[i]);
    }
    const std::size_t ins = info.inPorts.size(), outs = info.outPorts.size();
    // Both lists are flat, instance first: with two inputs, instance 2's port 1 is signals[2 * 2 +
    // 1], entry 5.
    std::vector<std::vector<float>> signals, rendered(kInstances * outs, std::vector<float>(kFrames));
    for (int i = 0; i < kInstances; ++i)
        for (std::size_t port = 0; port < ins; ++port) {
            // The seed depends on port and instance alone (instance 2, port 1 gives 24), so the
            // quad and the pair run hear the same noise.
            kelm::dsp::LcgRng rng{static_cast<uint32_t>(3 + port + 10 * i)};
            std::vector<float> x(kFrames);
            for (int t = 0; t < kFrames; ++t)
                x[static_cast<std::size_t>(t)] = i % 2 ? static_cast<float>(std::fmod(t * 0.013 * (i + 1), 1.0) - 0.5)
                                                       : static_cast<float>(0.8 * rng.bipolar());
            // Samples 1000 to 1009 fall inside the third block, 549 to 1060, so later blocks also
            // compare the state the NaNs leave behind.
            if (s.nanBurstInThird && i == 2 && port == 0)
                for (int t = 1000; t < 1010; ++t) x[static_cast<std::size_t>(t)] = std::nanf("");
            signals.push_back(std::move(x));
        }
    for (int start = 0; start < kFrames;) {
        // Blocks of 37, five of 512 and a last one of 403 make up the 3000 frames.
        const int n = std::min(start == 0 ? 37 : 512, kFrames - start);
        std::vector<const float*> in;
        std::vector<float*> out;
        for (int i = 0; i < kInstances; ++i) {
            for (std::size_t port = 0; port < ins; ++port) {
                const bool unconnected = s.lastUnconnected && i == kInstances - 1 && port == 0;
                in.push_back(unconnected ? nullptr : signals[i * ins + port].data() + start);
            }
            for (std::size_t port = 0; port < outs; ++port) out.push_back(rendered[i * outs + port].data() + start);
        }
        if (quad) {
            info.k_callQuad(instances, in.data(), out.data(), n);
        } else {
            info.k_callPair(instances[0], instances[1], in.data(), out.data(), n);
            // Skipping two instances' worth of ports makes instance 2's first port the start of
            // the second pair's lists.
            info.k_callPair(instances[2], instances[3], in.data() + 2 * ins, out.data() + 2 * outs, n);
        }
        start += n;
    }
    for (void* instance : instances) info.k_destroy(instance);
    return rendered;
}

// Comparing bytes lets identical NaNs match and tells -0 from +0, neither of which == would do.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class TwoVoiceCalls : public testing::TestWithParam<std::string> {};

TEST_P(TwoVoiceCalls, RenderWhatTheTwoPairCallsRender) {
    const std::string& key = GetParam();
    const tshost::OpInfo& info = tstest::opLibrary().ops.at(key);
    const tstest::CatalogEntry* entry = tstest::findCatalogEntry(key);
    ASSERT_NE(entry, nullptr);
    // The reference render goes through this pointer, so an op with a quad call must have a pair
    // call too.
    ASSERT_NE(info.k_callPair, nullptr);
    for (double rate : kRates)
        for (const Scenario& s : kScenarios) {
            SCOPED_TRACE(testing::Message() << key << " at " << rate << " Hz, " << s.name);
            const auto together = render(info, entry->params, s, rate, true);
            const auto pairs = render(info, entry->params, s, rate, false);
            // The output index is instance * outs + port: with two outputs, output 5 is instance
            // 2, port 1.
            for (std::size_t o = 0; o < together.size(); ++o)
                for (std::size_t i = 0; i < together[o].size(); ++i)
                    ASSERT_TRUE(sameBits(together[o][i], pairs[o][i]))
                        << "output " << o << ", sample " << i << ": " << together[o][i] << " together, "
                        << pairs[o][i] << " in pairs";
        }
}

// The key itself becomes the test's name suffix, so it may hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Library, TwoVoiceCalls, testing::ValuesIn(quadKeys()),
                         [](const auto& info) { return info.param; });

}  // namespace
