// The reverbs' sound held against stored renders of an earlier build: for
// each op at two settings, a click and a stretch of noise through both
// channels, in 128-sample blocks from creation (smoothed parameters glide
// from their defaults). Stored are a hash of every output bit, the decay time
// from the click's energy decay curve and the level of each render. An op
// whose arithmetic is unchanged must give the same bits; one computed another
// way must keep its decay time within 2 % and its levels within 0.1 dB (and
// its bounded difference from the exact form is tested beside its own tests).
// A failure prints the row the current build would store.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "ops/spatial/spatial_measure.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kRate = 48000.0;
constexpr int kNoiseFrames = 16384;

struct Stored {
    uint64_t clickHash, noiseHash;
    double decaySeconds;  // of the left channel's click response (0: not a reverb)
    double clickDb, noiseDb;
};

struct Case {
    const char* key;
    double rate;
    int channels;  // what the node carries: per-channel ops get two instances
    std::vector<std::pair<const char*, double>> params;
    int clickFrames;
    bool sameBits;  // arithmetic unchanged since the store ("modulatedFDN" moved from double to float)
    Stored stored;
};

// FNV-1a over the bits of every sample of every channel.
uint64_t hashOf(const std::vector<Signal>& channels) {
    uint64_t h = 14695981039346656037ull;
    for (const Signal& s : channels)
        for (float v : s) {
            uint32_t bits = bitsOf(v);
            for (int b = 0; b < 4; ++b, bits >>= 8) {
                h ^= bits & 0xffu;
                h *= 1099511628211ull;
            }
        }
    return h;
}

double levelDb(const std::vector<Signal>& channels) {
    double sum = 0.0;
    for (const Signal& s : channels) sum += energy(s);
    return 10.0 * std::log10(sum + 1e-30);
}

std::vector<Signal> renderCase(const Case& c, const Signal& left, const Signal& right) {
    OpDriver op(c.key, c.rate, c.channels);
    for (const auto& [name, value] : c.params) op.setParam(name, value);
    return op.renderAll(static_cast<int>(left.size()), {left.data(), right.data()}, 128);
}

Stored measure(const Case& c) {
    const Signal click = impulse(c.clickFrames);
    const std::vector<Signal> clickOut = renderCase(c, click, click);
    const std::vector<Signal> noiseOut = renderCase(c, noise(kNoiseFrames, 0.5f, 1), noise(kNoiseFrames, 0.5f, 2));
    for (const auto& outs : {clickOut, noiseOut})
        for (const Signal& s : outs) EXPECT_TRUE(allFinite(s));
    const double decay = c.stored.decaySeconds > 0.0 ? decayTimeSeconds(clickOut[0], c.rate) : 0.0;
    return {hashOf(clickOut), hashOf(noiseOut), decay, levelDb(clickOut), levelDb(noiseOut)};
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table{
        {"SDN", kRate, 2, {}, 288000, true,
         {0xe24f8d27e01752ddull, 0x08e79ba71a47fae9ull, 6.23700, -1.6902, 24.4158}},
        {"SDN", kRate, 2, {{"size", 0.5}, {"rt60", 3.0}, {"damping", 0.6}, {"width", 1.0}}, 288000, true,
         {0xf5c0575c1da0f510ull, 0xfebdcf1ca6164ebbull, 4.44425, 4.2474, 29.1804}},
        // Every line between nodes a sample long: the nodes run one by one.
        {"SDN", 100.0, 2, {}, 600, true, {0x70ed22a17aec8b4dull, 0x30d3e676d77b535eull, 0.0, 18.1232, 47.3081}},
        {"modulatedFDN", kRate, 2, {}, 192000, false,
         {0x6f6ce055975de515ull, 0xa3de2e18eaa8a190ull, 1.79719, -5.7160, 22.8208}},
        {"modulatedFDN", kRate, 2,
         {{"decay", 0.35}, {"bass", 0.8}, {"modShape", 0.5}, {"early", 0.8}, {"size", 1.2}, {"modDepth", 1.0}},
         192000, false, {0x44d45257de95c673ull, 0xe238f24eac3ff800ull, 1.23200, -5.3268, 24.0193}},
        {"fdnCore", kRate, 2, {}, 192000, true,
         {0x4a482aef9ceb3d11ull, 0xf3ef996661e95d3eull, 1.87981, -3.7588, 23.6621}},
        {"fdnCore", kRate, 2, {{"decay", 0.3}, {"hf", 0.3}}, 96000, true,
         {0x0dbe0e16cd1a6ee9ull, 0x018f10db39f98d80ull, 0.75144, -5.7623, 23.1682}},
        {"allpassChain", kRate, 2, {{"modDepth", 0.5}}, 48000, true,
         {0x19b159d4f5e2aa25ull, 0x7f543d9125aa339full, 1.73919, -0.1898, 25.5650}},
        {"allpassChain", kRate, 2, {{"delayMs", 90.0}, {"feedback", 0.85}, {"modDepth", 1.0}, {"modRateHz", 2.5}},
         48000, true, {0x55dec29e651dd0adull, 0xf63655a519151fbdull, 1.76681, -4.6126, 28.9580}},
        // The swing reaches past the write position.
        {"allpassChain", 1000.0, 2, {{"delayMs", 5.0}, {"modDepth", 1.0}, {"feedback", 0.95}}, 1000, true,
         {0x6884ab9eb568cf61ull, 0xb5682c3a119b76f6ull, 0.0, -9.0544, 33.2291}},
        {"ER", kRate, 2, {}, 24000, true, {0xf5c83758d35ceff5ull, 0x044d48db3971eecdull, 0.0, 0.8409, 32.0729}},
        {"ER", kRate, 2, {{"roomSize", 1.7}, {"airHz", 3000.0}, {"level", 0.8}, {"mix", 0.6}}, 24000, true,
         {0xac514ecaac259679ull, 0xb3173edd51b44c5dull, 0.0, -0.4960, 30.7924}},
    };
    return table;
}

TEST(ReverbReference, RendersMatchTheStoredSound) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.key);
        const Stored now = measure(c);
        const Stored& was = c.stored;
        const bool sameBits = now.clickHash == was.clickHash && now.noiseHash == was.noiseHash;
        const bool sameDecay = std::fabs(now.decaySeconds - was.decaySeconds) <= 0.02 * was.decaySeconds;
        const bool sameLevels =
            std::fabs(now.clickDb - was.clickDb) <= 0.1 && std::fabs(now.noiseDb - was.noiseDb) <= 0.1;
        EXPECT_TRUE(sameBits || !c.sameBits);
        EXPECT_TRUE(sameDecay) << now.decaySeconds << " s, stored " << was.decaySeconds << " s";
        EXPECT_TRUE(sameLevels) << now.clickDb << " and " << now.noiseDb << " dB, stored " << was.clickDb << " and "
                                << was.noiseDb << " dB";
        if ((c.sameBits && !sameBits) || !sameDecay || !sameLevels)
            std::printf("%s: {0x%016llxull, 0x%016llxull, %.5f, %.4f, %.4f}\n", c.key,
                        static_cast<unsigned long long>(now.clickHash), static_cast<unsigned long long>(now.noiseHash),
                        now.decaySeconds, now.clickDb, now.noiseDb);
    }
}

}  // namespace
