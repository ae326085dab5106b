// The ladders' tanh: close to libm's over the whole line, exact where a
// stage's small signal passes through it, and the same bits in either lane
// of a pair as alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "ops/common/tanh_double.h"

namespace {

using kelm::dsp::DoublePair;
using kelm::dsp::pairOf;
using kelm::dsp::tanhDouble;

// Relative error against long double tanh, over magnitudes from 6e-12 to 8 on
// both sides of the rational's limit at 6.
TEST(TanhDouble, WithinItsBoundOfTanh) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double worst = 0.0;
    for (int i = 0; i < 2000000; ++i) {
        const double x = std::ldexp(8.0 * unit(random), -static_cast<int>(random() % 40)) * (i % 2 ? 1.0 : -1.0);
        const long double exact = std::tanh(static_cast<long double>(x));
        if (exact == 0.0L) continue;
        const double error =
            static_cast<double>(std::fabs((static_cast<long double>(tanhDouble(x)) - exact) / exact));
        worst = std::max(worst, error);
    }
    EXPECT_LT(worst, 1.2e-13);
}

TEST(TanhDouble, SmallValuesPassAndEndsHold) {
    for (double x : {1e-300, 1e-30, 1e-12, -1e-9}) EXPECT_EQ(tanhDouble(x), x) << x;
    EXPECT_EQ(tanhDouble(0.0), 0.0);
    EXPECT_TRUE(std::signbit(tanhDouble(-0.0)));
    EXPECT_EQ(tanhDouble(std::numeric_limits<double>::infinity()), 1.0);
    EXPECT_EQ(tanhDouble(-std::numeric_limits<double>::infinity()), -1.0);
    EXPECT_EQ(tanhDouble(40.0), 1.0);
    EXPECT_TRUE(std::isnan(tanhDouble(std::numeric_limits<double>::quiet_NaN())));
    // Across the limit at 6, where the exp form takes over, the curve steps by
    // no more than the rational's error.
    EXPECT_LT(std::fabs(tanhDouble(std::nextafter(6.0, 0.0)) - tanhDouble(6.0)), 1.2e-13);
}

TEST(TanhDouble, EachLaneOfAPairGivesTheSameBits) {
    const double values[] = {0.0, 1e-20, 0.3, -1.7, 5.999, 6.0, -9.5, 700.0,
                             std::numeric_limits<double>::quiet_NaN()};
    for (double left : values)
        for (double right : values) {
            const DoublePair y = tanhDouble(pairOf(left, right));
            const double alone[2] = {tanhDouble(left), tanhDouble(right)};
            for (int lane = 0; lane < 2; ++lane) {
                if (std::isnan(alone[lane]))
                    EXPECT_TRUE(std::isnan(y[lane]));
                else
                    EXPECT_EQ(y[lane], alone[lane]) << left << " " << right;
            }
        }
}

}  // namespace
