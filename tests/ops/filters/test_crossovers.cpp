// "lrXover" and "bandSplit": Linkwitz-Riley bands against their prototypes,
// bands that sum to an all-pass, the crossover layout with its limits and
// spacing, and the outputs written or skipped.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ops/filters/eq_prototypes.h"

namespace {

using namespace tstest;
using namespace tstest::eqproto;

// Fed in as a parameter value: the tests expect a NaN to leave the setting as it was, whether that
// came from an earlier entry or from the default.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every output's impulse response.
std::vector<Signal> impulseResponses(const char* key, double fs, const ParamList& params, int n) {
    // The op is built anew for each call, so no filter state carries over and two results can be
    // compared sample for sample.
    OpDriver op = preparedOp(key, fs, params);
    Signal in = impulse(n);
    return op.renderAll(n, {in.data()}, 256);
}

// Takes the length from the first band, so the list must not be empty and no band may be shorter
// than the first.
Signal sum(const std::vector<Signal>& bands) {
    Signal s(bands[0].size(), 0.0f);
    for (const auto& b : bands)
        for (std::size_t i = 0; i < s.size(); ++i) s[i] += b[i];
    return s;
}

// A fourth-order Linkwitz-Riley slope is one second-order section run twice. Each pass is 3.01 dB
// down at the crossover, which gives the 6.02 dB checked below.
Response lr4Low(double hz) { return chain({lowpass(hz), lowpass(hz)}); }
Response lr4High(double hz) { return chain({highpass(hz), highpass(hz)}); }

TEST(LrXover, BandsFollowTheLinkwitzRileyPrototypesAndSumToAnAllpass) {
    for (double fs : kResponseRates) {
        for (double f0 : {120.0, 1000.0, 6000.0}) {
            SCOPED_TRACE(f0);
            auto out = impulseResponses("lrXover", fs, {{"f0", f0}}, 1 << 15);
            expectResponse(out[0], fs, [&](double f) { return lr4Low(f0)(f, fs); }, {.db = 0.02});
            expectResponse(out[1], fs, [&](double f) { return lr4High(f0)(f, fs); }, {.db = 0.02});
            const Signal both = sum(out);
            expectResponse(both, fs, [&](double f) { return allpass(f0)(f, fs); }, {.db = 0.01});
            // At f0 each band has half the amplitude, 20 log10(0.5) = -6.02 dB, and the two are in
            // phase, so 0.5 + 0.5 restores the all-pass's 0 dB.
            EXPECT_NEAR(responseDb(out[0], f0, fs), -6.02, 0.01);
            EXPECT_NEAR(responseDb(out[1], f0, fs), -6.02, 0.01);
        }
    }
}

TEST(LrXover, FrequencyLimits) {
    // Compares raw samples with no tolerance, so both settings must lead to identical
    // coefficients.
    auto same = [](ParamList a, ParamList b) {
        return impulseResponses("lrXover", 48000.0, a, 2048) == impulseResponses("lrXover", 48000.0, b, 2048);
    };
    EXPECT_TRUE(same({{"f0", 0.2}}, {{"f0", 1}}));
    // 23520 is 0.49 x 48000, the ceiling expected at this rate.
    EXPECT_TRUE(same({{"f0", 30000}}, {{"f0", 23520}}));
    EXPECT_TRUE(same({{"f0", 500}, {"f0", kNaN}}, {{"f0", 500}}));
}

TEST(LrXover, ANullOutputIsSkippedWhileTheOtherIsWritten) {
    OpDriver op = preparedOp("lrXover", 48000.0);
    Signal x = noise(256, 0.5f, 1);
    // The buffer starts at the marker value, so a sample the op fails to write shows up as a
    // mismatch with the reference.
    std::vector<float> high(256, OpDriver::kUnwritten);
    op.call({x.data()}, {nullptr, high.data()}, 256);
    auto reference = preparedOp("lrXover", 48000.0).renderAll(256, {x.data()}, 256);
    EXPECT_EQ(high, reference[1]);
}

// Rising order, lowest crossover first. The tree test sets no parameters, so these must equal the
// op's own defaults.
const double kDefaults[5] = {90, 250, 800, 3000, 9000};

TEST(BandSplit, DefaultBandsFollowTheTreeAndSumToAnAllpass) {
    for (double fs : kResponseRates) {
        SCOPED_TRACE(fs);
        auto out = impulseResponses("bandSplit", fs, {}, 1 << 15);
        const double* f = kDefaults;
        // All-passes of the crossovers from index `from` upwards. A band split off early needs
        // them to stay in phase with the signal that still runs through the later splits.
        auto ap = [&](int from) {
            std::vector<Response> r;
            for (int k = from; k < 5; ++k) r.push_back(allpass(f[k]));
            return r;
        };
        std::vector<Response> want;
        Response rest = [](double, double) { return Complex(1.0); };
        // `rest` holds the high-passes passed so far. Band 1, for example, is high-pass 90,
        // low-pass 250, then all-passes at 800, 3000 and 9000; the last band is the five
        // high-passes alone.
        for (int b = 0; b < 5; ++b) {
            std::vector<Response> parts = {rest, lr4Low(f[b])};
            for (auto& a : ap(b + 1)) parts.push_back(a);
            want.push_back(chain(parts));
            rest = chain({rest, lr4High(f[b])});
        }
        want.push_back(rest);
        for (int b = 0; b < 6; ++b) {
            SCOPED_TRACE(b);
            expectResponse(out[b], fs, [&](double hz) { return want[b](hz, fs); }, {.db = 0.02});
        }
        expectResponse(sum(out), fs, [&](double hz) { return chain(ap(0))(hz, fs); }, {.db = 0.01});
        EXPECT_NEAR(responseDb(out[0], f[0], fs), -6.02, 0.01);
    }
}

// Two settings that must give the same six bands.
TEST(BandSplit, LimitsAndSpacing) {
    auto bands = [](ParamList p, double fs = 48000.0) { return impulseResponses("bandSplit", fs, p, 2048); };
    EXPECT_EQ(bands({{"airXover", 20000}}), bands({{"airXover", 16000}}));
    EXPECT_EQ(bands({{"subXover", 10}}), bands({{"subXover", 30}}));
    EXPECT_EQ(bands({{"midXover", kNaN}}), bands({}));
    // 1.5x spacing: 250 -> loXover 375, then midXover 400 -> 562.5.
    EXPECT_EQ(bands({{"subXover", 250}, {"loXover", 300}, {"midXover", 400}}),
              bands({{"subXover", 250}, {"loXover", 375}, {"midXover", 562.5}}));
}

TEST(BandSplit, UpperCrossoversStayBelowNyquistAtLowRates) {
    // At 16000 Hz Nyquist is 8000, so hiXover sits right on it and airXover at twice that; at
    // 32000 only airXover reaches it.
    for (double fs : {16000.0, 22050.0, 32000.0}) {
        SCOPED_TRACE(fs);
        auto out = impulseResponses("bandSplit", fs, {{"hiXover", 8000}, {"airXover", 16000}}, 1 << 14);
        for (const auto& b : out) {
            EXPECT_TRUE(allFinite(b));
            // The second half of the 16384 samples must have died away, which an unstable or
            // barely damped section would not do.
            EXPECT_LT(peakAbs(b, 1 << 13), 1e-5);
        }
        const Signal s = sum(out);
        for (double hz : {100.0, 1000.0, 0.3 * fs}) EXPECT_NEAR(responseDb(s, hz, fs), 0.0, 0.01) << hz;
    }
}

TEST(BandSplit, OnlyAirConnectedRunsTheWholeTree) {
    Signal x = noise(1024, 0.5f, 7);
    OpDriver op = preparedOp("bandSplit", 48000.0);
    std::vector<float> air(1024, OpDriver::kUnwritten);
    // Air is the end of the chain, so the five splits before it must still run although their own
    // outputs are null.
    op.call({x.data()}, {nullptr, nullptr, nullptr, nullptr, nullptr, air.data()}, 1024);
    EXPECT_EQ(air, preparedOp("bandSplit", 48000.0).renderAll(1024, {x.data()}, 1024)[5]);
}

TEST(BandSplit, NoOutputConnectedRunsNothingAndTheDesignWaits) {
    Signal x = noise(1024, 0.5f, 7);
    OpDriver op = preparedOp("bandSplit", 48000.0);
    op.setParam("loXover", 400);
    op.call({x.data()}, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, 1024);
    // State untouched: the next block equals a fresh op's first with the new setting.
    auto next = op.renderAll(512, {x.data()}, 512);
    // The same input is fed from its start again. Had the unconnected call advanced the filters by
    // 1024 samples, or lost the pending loXover, these blocks would differ.
    EXPECT_EQ(next, preparedOp("bandSplit", 48000.0, {{"loXover", 400}}).renderAll(512, {x.data()}, 512));
}

}  // namespace
