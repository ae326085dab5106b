// Every build rounds a product before the sum it feeds, as IEEE arithmetic
// does one operation at a time: a compiler left to contract a * b + c into
// one fused operation (clang does within an expression, and folds a constant
// one fused even where the target has no FMA) parts from the others in the
// last bits, and a threshold or a curve built from such terms moves with it.

#include <gtest/gtest.h>

#include <array>

namespace {

// The terms as they come into a loop over a table; the volatile copies make
// the compiler round each operation at run time, apart.
TEST(RoundingApart, AProductAndTheSumItFeedsAreRoundedEachOnItsOwn) {
    std::array<float, 100> folded{};
    for (int u = 0; u < 100; ++u) folded[static_cast<std::size_t>(u)] = static_cast<float>(u) * 0.01f + 0.01f;
    for (int u = 0; u < 100; ++u) {
        volatile float product = static_cast<float>(u) * 0.01f;
        volatile float sum = product + 0.01f;
        EXPECT_EQ(folded[static_cast<std::size_t>(u)], sum) << "u = " << u;
    }
    EXPECT_EQ(folded[99], 1.0f - 0x1p-24f);
}

}  // namespace
