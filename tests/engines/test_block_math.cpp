// The engines' lane maths against the C library over the arguments the
// engines give them, a Pair's lanes against the one-lane results, and what
// the routines do with NaN and infinity.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "engines/ts_block_math.h"

namespace {

using namespace ts_engine;

struct Range {
    double lo, hi;
};

// Largest difference from the library over many arguments in each range; both
// lanes are checked, with different arguments, and each lane must be exactly
// the one-lane result (two voices side by side render what each renders alone).
template <class Ours, class Library>
double worstError(Range range, bool relative, Ours ours, Library library) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> pick(range.lo, range.hi);
    double worst = 0.0;
    for (int i = 0; i < 200000; ++i) {
        const Pair x = {pick(rng), pick(rng)};
        const Pair y = ours(x);
        for (int lane = 0; lane < 2; ++lane) {
            const double one = ours(x[lane]);
            EXPECT_EQ(std::bit_cast<uint64_t>(one), std::bit_cast<uint64_t>(y[lane])) << x[lane];
            const double want = library(x[lane]);
            const double error = std::fabs(y[lane] - want) / (relative ? std::fabs(want) : 1.0);
            worst = std::max(worst, error);
        }
    }
    return worst;
}

TEST(BlockMath, SineIsWithinAFewRoundingsOfTheLibrary) {
    // Oscillator phases in turns (against the long double sine of 2 pi t, so
    // that the product is not rounded to a double first), FM arguments in
    // radians and far-away phases: within 1e-15 (-300 dB), the remainder
    // rounded once before the polynomial.
    const long double twoPi = 2.0L * std::acos(-1.0L);
    auto sinOfTurns = [twoPi](double t) { return static_cast<double>(std::sin(twoPi * t)); };
    auto cosOfTurns = [twoPi](double t) { return static_cast<double>(std::cos(twoPi * t)); };
    for (Range r : {Range{0.0, 1.0}, Range{-40.0, 40.0}, Range{-1e-6, 1e-6}}) {
        EXPECT_LT(worstError(r, false, [](auto t) { return sinTurns(t); }, sinOfTurns), 1e-15) << r.lo;
        EXPECT_LT(worstError(r, false, [](auto t) { return sinTurns(t + 0.25); }, cosOfTurns), 1e-15) << r.lo;
    }
    for (Range r : {Range{0.0, 6.3}, Range{-40.0, 40.0}, Range{-1e5, 1e5}, Range{-1e-6, 1e-6}})
        EXPECT_LT(worstError(r, false, [](auto x) { return sinRadians(x); }, [](double x) { return std::sin(x); }),
                  1e-15)
            << r.lo;
    // Small arguments keep their relative accuracy.
    EXPECT_LT(worstError(Range{1e-12, 1e-6}, true, [](auto x) { return sinRadians(x); },
                         [](double x) { return std::sin(x); }),
              4.5e-16);
}

TEST(BlockMath, ExpIsWithinTwoUlpsOfTheLibraryAndStaysFiniteFarOut) {
    for (Range r : {Range{-1.0, 0.0}, Range{-30.0, 30.0}, Range{-700.0, 700.0}})
        EXPECT_LT(worstError(r, true, [](auto x) { return expOf(x); }, [](double x) { return std::exp(x); }), 4.5e-16)
            << r.lo;
    const Pair far = expOf(Pair{-1e6, 1e6});
    EXPECT_GE(far[0], 0.0);
    EXPECT_LT(far[0], 1e-300);
    EXPECT_TRUE(std::isfinite(far[1]));
}

// Against the library's long double tanh, across the range where tanh bends,
// tiny and huge arguments; and within a rounding of 1 of the library's double
// tanh, as a saturator heard against full scale needs.
TEST(BlockMath, TanhIsWithinThreeAndAHalfUlpsOfTheExactValue) {
    double worst = 0.0;
    auto check = [&](double x) {
        const long double exact = std::tanh(static_cast<long double>(x));
        const double got = tanhOf(x);
        const double ulp = std::nextafter(std::fabs(static_cast<double>(exact)), 2.0) - std::fabs(static_cast<double>(exact));
        if (exact != 0.0L) worst = std::max(worst, static_cast<double>(std::fabs(got - exact)) / ulp);
        const Pair lanes = tanhHalfOf(Pair{2.0 * x, -2.0 * x});
        EXPECT_EQ(lanes[0], got) << x;
        EXPECT_EQ(lanes[1], -got) << x;
    };
    for (int i = -200000; i <= 200000; ++i) check(i * 1.3e-4);  // -26 .. 26
    for (int e = -1070; e < 0; ++e) check(std::ldexp(1.37, e));
    EXPECT_LT(worst, 3.5);
    for (Range r : {Range{-1e-3, 1e-3}, Range{-3.0, 3.0}, Range{-40.0, 40.0}})
        EXPECT_LT(worstError(r, false, [](auto x) { return tanhOf(x); }, [](double x) { return std::tanh(x); }),
                  4.5e-16)
            << r.lo;
    EXPECT_LT(worstError(Range{-80.0, 80.0}, false, [](auto y) { return tanhHalfOf(y); },
                         [](double y) { return std::tanh(0.5 * y); }),
              4.5e-16);
}

TEST(BlockMath, NanStaysNanAndInfinitiesGiveTheLimits) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Pair t = tanhOf(Pair{kInf, -kInf});
    EXPECT_EQ(t[0], 1.0);
    EXPECT_EQ(t[1], -1.0);
    EXPECT_EQ(tanhOf(25.0), 1.0);
    EXPECT_EQ(tanhOf(-1000.0), -1.0);
    EXPECT_TRUE(std::signbit(tanhOf(-0.0)));
    EXPECT_TRUE(std::isnan(tanhOf(nan)));
    EXPECT_TRUE(std::isnan(tanhOf(Pair{nan, 0.0})[0]));
    EXPECT_TRUE(std::isnan(sinRadians(Pair{nan, kInf})[0]));
    EXPECT_TRUE(std::isnan(sinRadians(Pair{nan, kInf})[1]));
    EXPECT_TRUE(std::isnan(sinTurns(nan)));
    EXPECT_TRUE(std::isnan(expOf(Pair{nan, 0.0})[0]));
    EXPECT_TRUE(std::isnan(clampOf(nan, 0.0, 1.0)));
    EXPECT_TRUE(std::isnan(clampOf(Pair{nan, 2.0}, 0.0, 1.0)[0]));
    EXPECT_EQ(clampOf(Pair{nan, 2.0}, 0.0, 1.0)[1], 1.0);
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
        // correctly rounded); the full tanh within 3.5 ulp of it.
        for (int i = 0; i < 7; ++i)
            EXPECT_NEAR(x[i], want[i], loud > 0.0 ? 4.5e-16 : 2.3e-16 * std::fabs(want[i])) << loud << " " << i;
    }
}

TEST(BlockMath, PairwiseCoversAnOddBlock) {
    const double given[5] = {0.1, 0.2, 0.3, 0.4, 0.5};
    double x[6];
    std::copy(given, given + 5, x);
    x[5] = -1.0;
    pairwise(x, 5, [](auto v) { return 2.0 * v; });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(x[i], 2.0 * given[i]) << i;
    EXPECT_EQ(x[5], -1.0);
}

}  // namespace
