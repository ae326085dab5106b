#pragma once
// log2 and exp2 in double precision as straight-line arithmetic on the bits:
// no branch, no table and no library call, so a loop over them vectorises. The
// dynamics ops run a level through dB and back once per sample with them.
// exp2Estrin sums the same series as exp2Fast in another order, for chains
// that wait on each exponential; it also takes a DoublePair, each lane giving
// bit for bit what the double version gives.
//
// Error bounds (checked in tests/ops/test_helpers.cpp):
// - log2Fast: absolute error below 1e-11 for every normal positive x;
// - exp2Fast, exp2Estrin: relative error below 1e-13 for y in [-1000, 1000],
//   exactly 1 at 0; y is held to that range, so the result is never infinite
//   or denormal.

#include <bit>
#include <cstdint>

#include "ops/common/double_pair.h"

namespace kelm::dsp {

// log2 x = k + log2 z, z = x 2^-k in [0.7, 1.4); log2 z = (2/ln 2) atanh t with
// t = (z - 1)/(z + 1), |t| < 0.1727, by the atanh series through t^13 (the rest adds
// less than 1e-12). The bit pattern of a NaN or an infinity gives some
// finite value; x must be a positive normal number for the bound to hold.
inline double log2Fast(double x) {
    // The mantissa range [0.7056, 1.4112): offset of 0.7056's bits within [1, 2).
    constexpr uint64_t kLowEdge = 0x3fe6955500000000;
    constexpr uint64_t kExponentMask = uint64_t{0xfff} << 52;
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const uint64_t shifted = bits - kLowEdge;
    // k + 1024 in 0 .. 2047 by a logical shift, made a double by the 2^52 trick.
    const uint64_t biasedK = (shifted + (uint64_t{1} << 62)) >> 52;
    const double k = std::bit_cast<double>(uint64_t{0x4330000000000000} | biasedK) - (0x1p52 + 1024.0);
    const double z = std::bit_cast<double>(bits - (shifted & kExponentMask));
    const double t = (z - 1.0) / (z + 1.0);
    const double t2 = t * t;
    const double series =
        1.0 + t2 * (1.0 / 3 + t2 * (1.0 / 5 + t2 * (1.0 / 7 + t2 * (1.0 / 9 + t2 * (1.0 / 11 + t2 * (1.0 / 13))))));
    constexpr double kTwoOverLn2 = 2.8853900817779268;  // 2 / ln 2
    return k + kTwoOverLn2 * t * series;
}

namespace exp2_detail {
// The unsigned integer (or integer lanes) a value's bits are read as.
template <class V>
struct Bits;
template <>
struct Bits<double> {
    using type = uint64_t;
};
template <>
struct Bits<DoublePair> {
    using type = uint64_t __attribute__((vector_size(16)));
};

// 2^y = 2^n 2^f with n = round(y), |f| <= 0.5; 2^f = e^u, u = f ln 2,
// |u| <= 0.347, whose Taylor series through u^12 the callers sum (the next
// term is below 2e-16). `shifted` holds n in its low bits.
template <class V>
struct Split {
    V shifted, u;
};

template <class V>
inline Split<V> split(V y) {
    // std::min(std::max(y, -1000.0), 1000.0), lane by lane.
    const V low = V{} - 1000.0, high = V{} + 1000.0;
    y = y < low ? low : y;
    y = high < y ? high : y;
    constexpr double kRound = 0x1.8p52;  // adding it rounds to an integer held in the low bits
    const V shifted = y + kRound;
    const V n = shifted - kRound;
    return {shifted, (y - n) * 0.6931471805599453};
}

// e 2^n: n + 1023 in the exponent field is 2^n.
template <class V>
inline V scaled(V e, V shifted) {
    using Word = typename Bits<V>::type;
    const Word scale = (std::bit_cast<Word>(shifted) + 1023) << 52;
    return e * std::bit_cast<V>(scale);
}
}  // namespace exp2_detail

inline double exp2Fast(double y) {
    const auto [shifted, u] = exp2_detail::split(y);
    // Horner from 1/12! down to 1/0!.
    const double e =
        1.0 + u * (1.0 + u * (1.0 / 2 + u * (1.0 / 6 + u * (1.0 / 24 + u * (1.0 / 120 + u * (1.0 / 720 + u * (
        1.0 / 5040 + u * (1.0 / 40320 + u * (1.0 / 362880 + u * (1.0 / 3628800 + u * (1.0 / 39916800 +
        u * (1.0 / 479001600))))))))))));
    return exp2_detail::scaled(e, shifted);
}

// exp2Fast's series in Estrin's order: pairs of terms, then pairs of pairs in
// u^2, u^4 and u^8, so the sum waits on four multiply-adds after u instead of
// twelve (not exp2Fast's bits: the dynamics ops keep those). V is double or
// DoublePair.
template <class V>
inline V exp2Estrin(V y) {
    const auto [shifted, u] = exp2_detail::split(y);
    const V u2 = u * u, u4 = u2 * u2, u8 = u4 * u4;
    const V t01 = 1.0 + u, t23 = 1.0 / 2 + u * (1.0 / 6), t45 = 1.0 / 24 + u * (1.0 / 120);
    const V t67 = 1.0 / 720 + u * (1.0 / 5040), t89 = 1.0 / 40320 + u * (1.0 / 362880);
    const V t1011 = 1.0 / 3628800 + u * (1.0 / 39916800);
    const V t0123 = t01 + u2 * t23, t4567 = t45 + u2 * t67, t891011 = t89 + u2 * t1011;
    const V t0to7 = t0123 + u4 * t4567, t8to12 = t891011 + u4 * (1.0 / 479001600);
    return exp2_detail::scaled(t0to7 + u8 * t8to12, shifted);
}

}  // namespace kelm::dsp
