// Console and program equalisers ("abbey500HzBass", "abbeyChannelBPF",
// "abbeyPresenceEQ", "be740BassCut", "neveBA182HPF", "neveBA205EQ",
// "pultecEQ", "inductorEQ"): responses against their sections' prototypes,
// switch and step rules, smoothing and crossfades measured in the output, and
// the Nyquist limits at low sample rates.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "ops/filters/eq_prototypes.h"

namespace {

using namespace tstest;
using namespace tstest::eqproto;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// First-order high-pass s/(s + w) by the plain bilinear transform (no prewarping).
Response plainFirstOrderHighpass(double hz) {
    return [hz](double f, double fs) {
        const AnalogPrototype h{{0, 1}, {2 * M_PI * hz, 1}};
        return bilinearResponse(h, f, fs);
    };
}

class ConsoleResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(ConsoleResponse, FollowsTheProductOfItsSectionPrototypes) { expectCaseResponse(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleResponse,
    testing::Values(
        ResponseCase{"abbey500HzBass", {{"gainDb", 6}}, lowShelf(500, 6)},
        ResponseCase{"abbey500HzBass", {{"gainDb", -3}, {"stepped", 0}}, lowShelf(500, -3)},
        ResponseCase{"abbeyPresenceEQ", {{"freqIdx", 2}, {"gainDb", 7}, {"q", 2}}, peak(1200, 2, 8)},
        ResponseCase{"abbeyPresenceEQ", {{"gainDb", -5}, {"stepped", 0}}, peak(2800, 4, -5)},
        ResponseCase{"abbeyChannelBPF", {{"bassAot", 6}, {"trebleAot", -9}},
                     chain({highpass(30), lowShelf(50, 6), highShelf(10000, -9), lowpass(20000)})},
        ResponseCase{"be740BassCut", {{"position", 3}}, highpass(300)},
        ResponseCase{"neveBA182HPF", {{"freqIdx", 2}}, chain({plainFirstOrderHighpass(160), highpass(160, 1.0)})},
        ResponseCase{"neveBA182HPF", {{"freqIdx", 0}, {"output", 6}},
                     scaled(chain({plainFirstOrderHighpass(45), highpass(45, 1.0)}), std::pow(10.0, 0.3))},
        ResponseCase{"neveBA205EQ", {{"lfFreqIdx", 2}, {"lfGainDb", 10}, {"hfFreqIdx", 0}, {"hfGainDb", -7}},
                     chain({lowShelf(100, 10), highShelf(4800, -7)})},
        ResponseCase{"pultecEQ",
                     {{"lfFreqIdx", 2}, {"lfBoostDb", 9}, {"lfAttenDb", 3}, {"hfBoostFreqIdx", 2}, {"hfBoostDb", 8},
                      {"hfBandwidth", 0.2}, {"hfAttenFreqIdx", 0}, {"hfAttenDb", 5}},
                     chain({lowShelf(60, 9), lowShelf(60, -3), peak(5000, 4 - 3.5 * 0.2, 8), highShelf(5000, -5)})},
        ResponseCase{"inductorEQ", {{"gainDb", 9}, {"ironQ", 0.6}}, peak(1000, 0.5 * std::pow(40.0, 0.6), 9)},
        ResponseCase{"inductorEQ", {{"mode", 1}, {"freq", 250}, {"gainDb", -12}}, lowShelf(250, -12)},
        ResponseCase{"inductorEQ", {{"mode", 2}, {"freq", 6000}, {"gainDb", 15}}, highShelf(6000, 15)}));

// Two settings that must design the same filter.
struct SameAs {
    const char* key;
    ParamList params;
    ParamList equivalent;
};

class ConsoleDesignsAs : public testing::TestWithParam<SameAs> {};

TEST_P(ConsoleDesignsAs, TheEquivalentSetting) {
    const auto& c = GetParam();
    EXPECT_EQ(impulseResponse(c.key, 48000.0, c.params, 2048), impulseResponse(c.key, 48000.0, c.equivalent, 2048));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleDesignsAs,
    testing::Values(SameAs{"abbey500HzBass", {{"gainDb", 0.9}}, {}},
                    SameAs{"abbey500HzBass", {{"gainDb", 1}}, {{"gainDb", 2}}},
                    SameAs{"abbey500HzBass", {{"gainDb", -3}}, {{"gainDb", -4}}},
                    SameAs{"abbey500HzBass", {{"gainDb", 11}}, {{"gainDb", 10}}},
                    SameAs{"abbey500HzBass", {{"gainDb", 3}, {"stepped", 0.5}}, {{"gainDb", 3}, {"stepped", 0}}},
                    SameAs{"abbey500HzBass", {{"gainDb", 3}, {"stepped", 0.51}}, {{"gainDb", 4}}},
                    SameAs{"abbey500HzBass", {{"gainDb", 3}, {"stepped", kNaN}}, {{"gainDb", 3}, {"stepped", 0}}},
                    SameAs{"abbey500HzBass", {{"gainDb", kInf}}, {{"gainDb", 10}}},
                    SameAs{"abbey500HzBass", {{"gainDb", 4}, {"gainDb", kNaN}}, {{"gainDb", 4}}},
                    SameAs{"abbeyPresenceEQ", {{"freqIdx", 6.5}, {"gainDb", 6}}, {{"freqIdx", 7}, {"gainDb", 6}}},
                    SameAs{"abbeyPresenceEQ", {{"freqIdx", 3.49}, {"gainDb", 6}}, {{"freqIdx", 3}, {"gainDb", 6}}},
                    SameAs{"abbeyPresenceEQ", {{"freqIdx", -2}, {"gainDb", 6}}, {{"freqIdx", 0}, {"gainDb", 6}}},
                    SameAs{"abbeyPresenceEQ", {{"gainDb", 6}, {"bogus", 3}}, {{"gainDb", 6}}},
                    SameAs{"be740BassCut", {{"position", 4.5}}, {{"position", 5}}},
                    SameAs{"be740BassCut", {{"position", -0.4}}, {}},
                    SameAs{"neveBA182HPF", {{"freqIdx", 2.5}}, {{"freqIdx", 3}}},
                    SameAs{"neveBA182HPF", {{"freqIdx", 0.49}}, {{"freqIdx", 0}}},
                    SameAs{"neveBA182HPF", {{"freqIdx", 9}}, {{"freqIdx", 3}}},
                    SameAs{"neveBA182HPF", {{"freqIdx", -5}}, {{"freqIdx", 0}}},
                    SameAs{"neveBA182HPF", {{"freqIdx", kNaN}}, {{"freqIdx", 1}}},
                    SameAs{"neveBA182HPF", {{"mix", 3}}, {}},
                    SameAs{"neveBA182HPF", {{"output", 20}}, {{"output", 12}}},
                    SameAs{"neveBA182HPF", {{"output", -30}}, {{"output", -12}}},
                    SameAs{"neveBA205EQ", {{"hfGainDb", 20}}, {{"hfGainDb", 16}}},
                    SameAs{"neveBA205EQ", {{"hfGainDb", -20}}, {{"hfGainDb", -16}}},
                    SameAs{"neveBA205EQ", {{"hfFreqIdx", kNaN}, {"hfGainDb", 5}}, {{"hfGainDb", 5}}},
                    SameAs{"neveBA205EQ", {{"lfGainDb", kNaN}}, {}},
                    SameAs{"pultecEQ", {{"lfAttenDb", -5}}, {}},
                    SameAs{"pultecEQ", {{"hfBoostFreqIdx", 6.4}, {"hfBoostDb", 5}}, {{"hfBoostFreqIdx", 6}, {"hfBoostDb", 5}}},
                    SameAs{"pultecEQ", {{"hfBoostFreqIdx", 5.5}, {"hfBoostDb", 5}}, {{"hfBoostFreqIdx", 6}, {"hfBoostDb", 5}}},
                    SameAs{"pultecEQ", {{"hfBoostFreqIdx", -1}, {"hfBoostDb", 5}}, {{"hfBoostFreqIdx", 0}, {"hfBoostDb", 5}}},
                    SameAs{"inductorEQ", {{"mode", 1.5}, {"gainDb", 5}}, {{"mode", 2}, {"gainDb", 5}}},
                    SameAs{"inductorEQ", {{"mode", 0.49}, {"gainDb", 5}}, {{"mode", 0}, {"gainDb", 5}}},
                    SameAs{"inductorEQ", {{"mode", 7}, {"gainDb", 5}}, {{"mode", 2}, {"gainDb", 5}}},
                    SameAs{"inductorEQ", {{"mode", -3}, {"gainDb", 5}}, {{"mode", 0}, {"gainDb", 5}}},
                    SameAs{"inductorEQ", {{"freq", 5}, {"gainDb", 5}}, {{"freq", 10}, {"gainDb", 5}}},
                    SameAs{"inductorEQ", {{"freq", 30000}, {"gainDb", 5}}, {{"freq", 20000}, {"gainDb", 5}}},
                    SameAs{"inductorEQ", {{"mode", 1}, {"gainDb", 5}, {"ironQ", 0}}, {{"mode", 1}, {"gainDb", 5}, {"ironQ", 1}}}));

TEST(Abbey500HzBass, NaNGainIsIgnored) {
    Signal ir = impulseResponse("abbey500HzBass", 48000.0, {{"gainDb", kNaN}}, 2048);
    EXPECT_TRUE(allFinite(ir));
    EXPECT_EQ(ir, impulse(2048));
}

TEST(AbbeyPresenceEQ, TopIndexAt16kHzDesignsAt7900Hz) {
    Signal ir = impulseResponse("abbeyPresenceEQ", 16000.0, {{"freqIdx", 7}, {"gainDb", 6}}, 8192);
    EXPECT_NEAR(responseDb(ir, 7900.0, 16000.0), 6.0, 0.01);
}

TEST(AbbeyChannelBPF, FlatSettingsAreA30HzTo20kHzBandPass) {
    Signal ir = impulseResponse("abbeyChannelBPF", 48000.0, {}, 1 << 15);
    EXPECT_NEAR(responseDb(ir, 30.0, 48000.0), -3.01, 0.01);
    EXPECT_NEAR(responseDb(ir, 1000.0, 48000.0), 0.0, 0.01);
}

// The level of a 50 Hz tone, where a slope-1 shelf has half its gain in dB,
// follows the bass glide: 63 % of a step in 30 ms.
TEST(AbbeyChannelBPF, ABassStepReaches63PercentIn30ms) {
    const double fs = 48000.0;
    const int settle = 9600, after = 9600;
    Signal x = sine(settle + after, 50.0, fs, 0.5);
    OpDriver op = preparedOp("abbeyChannelBPF", fs);
    Signal before = op.render(settle, {x.data()});
    op.setParam("bassAot", 12);
    Signal y = op.render(after, {x.data() + settle});
    const double level0 = toDb(magnitudeAt(before, 50.0, fs, settle - 960, settle));
    // One cycle centred on 30 ms.
    const double at30ms = toDb(magnitudeAt(y, 50.0, fs, 960, 1920)) - level0;
    EXPECT_NEAR(at30ms, 6.0 * (1.0 - std::exp(-1.0)), 0.3);
    EXPECT_NEAR(toDb(magnitudeAt(y, 50.0, fs, after - 960, after)) - level0, 6.0, 0.05);
}

TEST(AbbeyChannelBPF, UpperSectionsStayStableAt32kHzAndBelow) {
    for (double fs : {22050.0, 32000.0}) {
        Signal ir = impulseResponse("abbeyChannelBPF", fs, {{"trebleAot", 12}}, 1 << 15);
        EXPECT_TRUE(allFinite(ir)) << fs;
        EXPECT_LT(peakAbs(ir, 1 << 14), 1e-6) << fs;
        EXPECT_NEAR(responseDb(ir, 1000.0, fs), 0.0, 0.5) << fs;
    }
}

// From rest both filters start from zero state, so the output is the old and
// the new filter's outputs blended by i/960.
TEST(Be740BassCut, TwoToFourBlendsLinearlyOver960Samples) {
    const double fs = 48000.0;
    const int n = 1200;
    Signal x = noise(n, 0.5f, 3);
    OpDriver op = preparedOp("be740BassCut", fs, {{"position", 2}});
    Signal zeros = filled(64, 0.0f);
    op.render(64, {zeros.data()});
    op.setParam("position", 4);
    Signal y = op.render(n, {x.data()}, 64);
    Signal old = preparedOp("be740BassCut", fs, {{"position", 2}}).render(n, {x.data()}, 64);
    Signal now = preparedOp("be740BassCut", fs, {{"position", 4}}).render(n, {x.data()}, 64);
    for (int i = 0; i < n; ++i) {
        const double fade = std::min(1.0, i / 960.0);
        ASSERT_NEAR(y[i], old[i] + (now[i] - old[i]) * fade, 1e-5) << i;
    }
}

TEST(Be740BassCut, TheFirstBlockAfterAResetSwitchesAtOnce) {
    Signal a = impulseResponse("be740BassCut", 48000.0, {{"position", 4}}, 2048);
    OpDriver op = preparedOp("be740BassCut", 48000.0, {{"position", 1}});
    Signal x = noise(512, 0.5f, 1);
    op.render(512, {x.data()});
    op.setParam("position", 4);
    op.reset();
    Signal imp = impulse(2048);
    EXPECT_EQ(op.render(2048, {imp.data()}, 256), a);
}

TEST(Be740BassCut, TopPositionAt4kHzDesignsAt900Hz) {
    Signal ir = impulseResponse("be740BassCut", 4000.0, {{"position", 5}}, 8192);
    EXPECT_NEAR(responseDb(ir, 900.0, 4000.0), -3.01, 0.01);
}

TEST(NeveBA182HPF, MixAndOutputRules) {
    Signal x = noise(2048, 0.5f, 3);
    OpDriver dry = preparedOp("neveBA182HPF", 48000.0, {{"mix", 0}, {"output", 6}});
    Signal y = dry.render(2048, {x.data()});
    for (int i = 0; i < 2048; ++i) ASSERT_NEAR(y[i], x[i] * std::pow(10.0, 6.0 / 20.0), 1e-5);
    OpDriver half = preparedOp("neveBA182HPF", 48000.0, {{"mix", 0.5}});
    OpDriver wet = preparedOp("neveBA182HPF", 48000.0);
    Signal h = half.render(2048, {x.data()}), w = wet.render(2048, {x.data()});
    for (int i = 0; i < 2048; ++i) ASSERT_NEAR(h[i], M_SQRT1_2 * (x[i] + w[i]), 1e-5);
}

TEST(NeveBA205EQ, LfShelfAt16dBIsPlus16TowardDcAndPlus8AtItsFrequency) {
    Signal ir = impulseResponse("neveBA205EQ", 48000.0, {{"lfFreqIdx", 0}, {"lfGainDb", 16}}, 1 << 16);
    EXPECT_NEAR(responseDb(ir, 1.0, 48000.0), 16.0, 0.05);
    EXPECT_NEAR(responseDb(ir, 35.0, 48000.0), 8.0, 0.01);
}

TEST(NeveBA205EQ, ANullInputAfterLoudMaterialRingsOut) {
    OpDriver op = preparedOp("neveBA205EQ", 48000.0, {{"lfGainDb", 16}});
    Signal x = noise(2048, 0.9f, 2);
    op.render(2048, {x.data()});
    Signal tail = op.render(256, {nullptr});
    EXPECT_GT(peakAbs(tail), 1e-4);
}

TEST(NeveBA205EQ, HighShelvesStayStableBelow24kHzSampling) {
    for (double fs : {16000.0, 22050.0}) {
        Signal ir = impulseResponse("neveBA205EQ", fs, {{"hfFreqIdx", 3}, {"hfGainDb", 16}}, 8192);
        EXPECT_TRUE(allFinite(ir)) << fs;
        EXPECT_LT(peakAbs(ir, 4096), 1e-6) << fs;
    }
}

TEST(PultecEQ, BoostAndCutAtTheSameFrequencyAddInDb) {
    Signal ir = impulseResponse("pultecEQ", 48000.0, {{"lfBoostDb", 10}, {"lfAttenDb", 4}}, 1 << 16);
    EXPECT_NEAR(responseDb(ir, 1.0, 48000.0), 6.0, 0.05);
    Signal flat = impulseResponse("pultecEQ", 48000.0, {{"lfBoostDb", 10}, {"lfAttenDb", 10}}, 1 << 15);
    for (double f : {20.0, 30.0, 100.0, 1000.0}) EXPECT_NEAR(responseDb(flat, f, 48000.0), 0.0, 0.001) << f;
}

TEST(PultecEQ, HighCutAt32kHzDesignsAt15900Hz) {
    Signal ir = impulseResponse("pultecEQ", 32000.0, {{"hfAttenFreqIdx", 2}, {"hfAttenDb", 16}}, 8192);
    EXPECT_NEAR(responseDb(ir, 15900.0, 32000.0), -8.0, 0.01);
}

TEST(PultecEQ, ANullInputWritesZerosAndClearsTheState) {
    OpDriver op = preparedOp("pultecEQ", 48000.0, {{"lfBoostDb", 10}});
    Signal x = noise(1024, 0.9f, 2);
    op.render(1024, {x.data()});
    EXPECT_EQ(peakAbs(op.render(64, {nullptr})), 0.0);
    Signal zeros = filled(64, 0.0f);
    EXPECT_EQ(peakAbs(op.render(64, {zeros.data()})), 0.0);
}

}  // namespace
