// "drift" and "tuningHumanizer" when the corner of their drift low-pass
// ("rate", "rateHz") moves while they play. The level-compensating gain
// grows 224 times from 50 Hz to 1 mHz; the drift carries on from where it
// stood instead of leaping by that much, and stays within twice the louder of
// its steady peaks at the two corners, from 22.05 to 192 kHz. Settings that
// never move play the reference loops below sample for sample, a rate
// rewritten at its own value changes nothing, and writes made together land
// alike in either order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "ops/common/helpers.h"
#include "runtime/instance_numbers.h"
#include "support/op_driver.h"
#include "support/op_jumps.h"
#include "support/param_orders.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;
using kelm::dsp::LcgRng;

// The corner's one-pole coefficient and the gain that keeps the level put.
double cornerCoef(double fs, double hz) {
    const double e = fs / (kelm::dsp::kTwoPi * hz);
    return e < 1.0 ? 1.0 : 1.0 - std::exp(-1.0 / e);
}
double levelGain(double fs, double hz) { return 0.7 / std::sqrt(kelm::dsp::kPi * hz / fs); }

// "drift" at fixed settings, in single precision, from generator word 12345
// (the first instance of an engine): three one-pole-filtered white noises,
// blended and low-passed at the corner.
Signal driftReference(double fs, float rateHz, float depth, int n) {
    const auto coef = static_cast<float>(cornerCoef(static_cast<float>(fs), rateHz));
    const float scale = depth * static_cast<float>(levelGain(static_cast<float>(fs), rateHz));
    const auto white = [](uint32_t word) { return static_cast<float>(word * (1.0 / 2147483648.0) - 1.0); };
    uint32_t word = 12345u;
    float fast = 0.0f, mid = 0.0f, slow = 0.0f, value = 0.0f;
    Signal out(static_cast<std::size_t>(n));
    for (float& y : out) {
        const uint32_t x1 = LcgRng::stepFrom(word), x2 = LcgRng::stepFrom(x1), x3 = LcgRng::stepFrom(x2);
        slow = white(x3) + (slow - white(x3)) * 0.9613f;
        fast = white(x1) + (fast - white(x1)) * 0.319f;
        mid = white(x2) + (mid - white(x2)) * 0.7756f;
        value += (0.6887356f * slow + 0.02109238f * fast + 0.07113478f * mid - value) * coef;
        y = std::clamp(scale * value, -1.0f, 1.0f);
        word = x3;
    }
    return out;
}

// "tuningHumanizer" "cents" at fixed settings with no trigger: one static
// draw from the seed, then white noise low-passed at the corner.
Signal tuningReference(double fs, double rateHz, double depthCents, double staticCents, uint32_t seed, int n) {
    LcgRng rng{seed};
    const double offset = staticCents > 0.0 ? staticCents * rng.bipolar() : 0.0;
    const double coef = cornerCoef(fs, rateHz), scale = levelGain(fs, rateHz) * depthCents;
    double drift = 0.0;
    Signal out(static_cast<std::size_t>(n));
    for (float& y : out) {
        drift += (rng.bipolar() - drift) * coef;
        y = static_cast<float>(std::clamp(scale * drift + offset, -100.0, 100.0));
    }
    return out;
}

OpDriver firstInstance(const char* key, double fs, const ParamList& params) {
    tshost::InstanceNumbers::restart();
    return preparedOp(key, fs, params);
}

TEST(DriftRate, FixedSettingsPlayTheReferenceSampleForSample) {
    struct Case {
        float rateHz, depth;
    };
    for (double fs : kHostRates)
        for (const Case c : {Case{0.5f, 0.3f}, Case{50.0f, 1.0f}, Case{0.001f, 1.0f}, Case{7.0f, 0.6f}}) {
            SCOPED_TRACE(testing::Message() << "fs " << fs << ", rate " << c.rateHz << ", depth " << c.depth);
            const int n = static_cast<int>(fs / 2);
            EXPECT_EQ(firstInstance("drift", fs, {{"rate", c.rateHz}, {"depth", c.depth}}).render(n),
                      driftReference(fs, c.rateHz, c.depth, n));
            // The rate written again at its own value, between two blocks.
            OpDriver op = firstInstance("drift", fs, {{"rate", c.rateHz}, {"depth", c.depth}});
            Signal rewritten = op.render(n / 2);
            op.setParam("rate", c.rateHz);
            const Signal rest = op.render(n - n / 2);
            rewritten.insert(rewritten.end(), rest.begin(), rest.end());
            EXPECT_EQ(rewritten, driftReference(fs, c.rateHz, c.depth, n));
        }
}

TEST(TuningHumanizerRate, FixedSettingsPlayTheReferenceSampleForSample) {
    struct Case {
        double rateHz, depthCents, staticCents;
        uint32_t seed;
    };
    for (double fs : kHostRates)
        for (const Case c : {Case{0.35, 4, 1, 1}, Case{20, 50, 0, 9}, Case{0.001, 50, 50, 1234567}}) {
            SCOPED_TRACE(testing::Message() << "fs " << fs << ", rate " << c.rateHz << ", seed " << c.seed);
            const int n = static_cast<int>(fs / 2);
            const ParamList params{
                {"rateHz", c.rateHz}, {"depthCents", c.depthCents}, {"staticCents", c.staticCents}, {"seed", c.seed}};
            OpDriver op = preparedOp("tuningHumanizer", fs, params);
            Signal cents = op.renderAll(n / 2, {nullptr})[0];
            op.setParam("rateHz", c.rateHz);
            const Signal rest = op.renderAll(n - n / 2, {nullptr})[0];
            cents.insert(cents.end(), rest.begin(), rest.end());
            EXPECT_EQ(cents, tuningReference(fs, c.rateHz, c.depthCents, c.staticCents, c.seed, n));
        }
}

// ------------------------------------------------------------- rate jumps

struct RateJump {
    const char* key;
    ParamList fixed;
    const char* rate;
    double from, to;
};

std::ostream& operator<<(std::ostream& os, const RateJump& c) {
    os << c.key << ' ' << c.rate << ' ' << c.from << " -> " << c.to;
    for (const auto& [name, value] : c.fixed) os << ", " << name << ' ' << value;
    return os;
}

class RateJumps : public testing::TestWithParam<RateJump> {};

// Half a second in, the corner jumps; over the next half second the drift
// peaks within twice the louder of its steady peaks over the same half.
TEST_P(RateJumps, StayWithinTwiceTheLouderSteadyPeak) {
    const RateJump& c = GetParam();
    expectJumpsWithinTwiceTheSteadyPeak([&](double fs) {
        const int n = static_cast<int>(fs);
        return measureJump(c.key, c.fixed, c.rate, c.from, c.to, fs, {}, n, n / 2);
    });
}

INSTANTIATE_TEST_SUITE_P(
    SlowDrifts, RateJumps,
    testing::Values(RateJump{"drift", {}, "rate", 50, 0.001}, RateJump{"drift", {}, "rate", 0.001, 50},
                    RateJump{"drift", {{"depth", 1}}, "rate", 50, 0.001},
                    RateJump{"drift", {{"depth", 1}}, "rate", 0.001, 50}, RateJump{"drift", {}, "rate", 0.5, 0.001},
                    RateJump{"tuningHumanizer", {}, "rateHz", 20, 0.001},
                    RateJump{"tuningHumanizer", {}, "rateHz", 0.001, 20},
                    RateJump{"tuningHumanizer", {{"depthCents", 50}, {"staticCents", 0}}, "rateHz", 20, 0.001},
                    RateJump{"tuningHumanizer", {{"depthCents", 50}, {"staticCents", 0}}, "rateHz", 0.001, 20}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Across the jump the output moves no more than the drift's own steps do at
// either corner: it carries on from where it stood.
TEST(DriftRate, TheOutputCarriesOnFromWhereItStood) {
    struct Case {
        const char* key;
        const char* rate;
        double from, to;
        ParamList fixed;
    };
    const Case cases[] = {{"drift", "rate", 50, 0.001, {{"depth", 1}}},
                          {"drift", "rate", 0.001, 50, {{"depth", 1}}},
                          {"tuningHumanizer", "rateHz", 20, 0.001, {{"depthCents", 50}, {"staticCents", 0}}},
                          {"tuningHumanizer", "rateHz", 0.001, 20, {{"depthCents", 50}, {"staticCents", 0}}}};
    const auto largestStep = [](const Signal& x, std::size_t from) {
        double largest = 0.0;
        for (std::size_t i = from + 1; i < x.size(); ++i) largest = std::max(largest, std::fabs(double(x[i]) - x[i - 1]));
        return largest;
    };
    for (double fs : kHostRates)
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.key << ' ' << c.from << " -> " << c.to << ", fs " << fs);
            ParamList params = c.fixed;
            params.emplace_back(c.rate, c.from);
            OpDriver op = firstInstance(c.key, fs, params);
            const int n = static_cast<int>(fs / 2);
            const Signal before = op.renderAll(n, {nullptr})[0];
            op.setParam(c.rate, c.to);
            const Signal after = op.renderAll(n, {nullptr})[0];
            EXPECT_LE(std::fabs(double(after.front()) - before.back()),
                      std::max(largestStep(before, 0), largestStep(after, 0)));
        }
}

// A corner and a depth written together, in either order, play alike.
TEST(DriftRate, WritesTogetherLandAlikeInEitherOrder) {
    struct Case {
        const char* key;
        ParamList start, writes;
    };
    const Case cases[] = {
        {"drift", {{"rate", 50}}, {{"rate", 0.001}, {"depth", 1}}},
        {"tuningHumanizer", {{"rateHz", 20}}, {{"rateHz", 0.001}, {"depthCents", 50}}},
        {"tuningHumanizer", {{"rateHz", 20}}, {{"rateHz", 0.001}, {"seed", 3}}},
    };
    for (const Case& c : cases) {
        std::vector<Signal> renders;
        for (const ParamList& order : bothOrders(c.writes)) {
            OpDriver op = firstInstance(c.key, 48000.0, c.start);
            op.renderAll(4800, {nullptr});
            writeAll(op, order);
            renders.push_back(op.renderAll(4800, {nullptr})[0]);
        }
        EXPECT_EQ(renders[0], renders[1]) << c.key;
    }
}

}  // namespace
