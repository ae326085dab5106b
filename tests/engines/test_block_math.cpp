// The engines' two-lane sin, exp and tanh against the C library over the
// arguments the engines give them, and what they do with NaN and infinity.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "engines/ts_block_math.h"

namespace {

using namespace ts_engine;

struct Range {
    double lo, hi;
};

// Largest difference from the library over many arguments in each range; both
// lanes are checked, with different arguments.
template <class Ours, class Library>
double worstError(Range range, bool relative, Ours ours, Library library) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> pick(range.lo, range.hi);
    double worst = 0.0;
    for (int i = 0; i < 200000; ++i) {
        const Pair x = {pick(rng), pick(rng)};
        const Pair y = ours(x);
        for (int lane = 0; lane < 2; ++lane) {
            const double want = library(x[lane]);
            const double error = std::fabs(y[lane] - want) / (relative ? std::fabs(want) : 1.0);
            worst = std::max(worst, error);
        }
    }
    return worst;
}

TEST(BlockMath, SinAndCosAreWithinARoundingOfTheLibrary) {
    // Oscillator phases, FM arguments and far-away phases.
    for (Range r : {Range{0.0, 6.3}, Range{-40.0, 40.0}, Range{-1e4, 1e4}, Range{-1e-6, 1e-6}}) {
        EXPECT_LT(worstError(r, false, [](Pair x) { return sinPair(x); }, [](double x) { return std::sin(x); }),
                  4.5e-16)
            << r.lo;
        EXPECT_LT(worstError(r, false, [](Pair x) { return sinPair(x, 1); }, [](double x) { return std::cos(x); }),
                  4.5e-16)
            << r.lo;
    }
}

TEST(BlockMath, ExpIsWithinARoundingOfTheLibraryAndStaysFiniteFarOut) {
    for (Range r : {Range{-1.0, 0.0}, Range{-30.0, 30.0}, Range{-700.0, 700.0}})
        EXPECT_LT(worstError(r, true, [](Pair x) { return expPair(x); }, [](double x) { return std::exp(x); }),
                  1e-15)
            << r.lo;
    const Pair far = expPair(Pair{-1e6, 1e6});
    EXPECT_GE(far[0], 0.0);
    EXPECT_LT(far[0], 1e-300);
    EXPECT_TRUE(std::isfinite(far[1]));
}

TEST(BlockMath, TanhIsWithinARoundingOfTheLibrary) {
    for (Range r : {Range{-1e-3, 1e-3}, Range{-3.0, 3.0}, Range{-40.0, 40.0}})
        EXPECT_LT(worstError(r, false, [](Pair x) { return tanhPair(x); }, [](double x) { return std::tanh(x); }),
                  4.5e-16)
            << r.lo;
}

TEST(BlockMath, NanStaysNanAndInfinitiesGiveTheLimits) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const Pair t = tanhPair(Pair{kInf, -kInf});
    EXPECT_EQ(t[0], 1.0);
    EXPECT_EQ(t[1], -1.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(tanhPair(Pair{nan, 0.0})[0]));
    EXPECT_TRUE(std::isnan(sinPair(Pair{nan, kInf})[0]));
    EXPECT_TRUE(std::isnan(sinPair(Pair{nan, kInf})[1]));
    EXPECT_TRUE(std::isnan(expPair(Pair{nan, 0.0})[0]));
}

TEST(BlockMath, TanhBlockMatchesTheLibraryForRungOutAndLoudBlocks) {
    // A block of values far below hearing takes the shortcut; one loud value
    // sends the whole block through the full tanh.
    for (double loud : {0.0, 0.8}) {
        double x[7] = {1e-20, -3e-12, 2e-9, -1e-30, 0.0, 5e-10, loud};
        double want[7];
        for (int i = 0; i < 7; ++i) want[i] = std::tanh(x[i]);
        tanhBlock(x, 7);
        // The shortcut is within a rounding of each value (there x is tanh x
        // correctly rounded); the full tanh within a rounding of 1.
        for (int i = 0; i < 7; ++i)
            EXPECT_NEAR(x[i], want[i], loud > 0.0 ? 4.5e-16 : 2.3e-16 * std::fabs(want[i])) << loud << " " << i;
    }
}

TEST(BlockMath, PairwiseCoversAnOddBlock) {
    const double given[5] = {0.1, 0.2, 0.3, 0.4, 0.5};
    double x[5];
    std::copy(given, given + 5, x);
    pairwise(x, 5, [](Pair v) { return 2.0 * v; });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(x[i], 2.0 * given[i]) << i;
}

}  // namespace
