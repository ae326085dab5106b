#pragma once
// log2 and exp2 in double precision as straight-line arithmetic on the bits:
// no branch, no table and no library call, so a loop over them vectorises. The
// dynamics ops run a level through dB and back once per sample with them.
//
// Error bounds (checked in tests/ops/test_helpers.cpp):
// - log2Fast: absolute error below 1e-11 for every normal positive x;
// - exp2Fast: relative error below 1e-13 for y in [-1000, 1000], exactly 1 at 0;
//   y is held to that range, so the result is never infinite or denormal.

#include <algorithm>
#include <bit>
#include <cstdint>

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

// 2^y = 2^n 2^f with n = round(y), |f| <= 0.5; 2^f = e^u, u = f ln 2, by its
// Taylor series through u^12 (|u| <= 0.347: the next term is below 2e-16).
inline double exp2Fast(double y) {
    y = std::min(std::max(y, -1000.0), 1000.0);
    constexpr double kRound = 0x1.8p52;  // adding it rounds to an integer held in the low bits
    const double shifted = y + kRound;
    const double n = shifted - kRound;
    const double u = (y - n) * 0.6931471805599453;
    // Horner from 1/12! down to 1/0!.
    const double e =
        1.0 + u * (1.0 + u * (1.0 / 2 + u * (1.0 / 6 + u * (1.0 / 24 + u * (1.0 / 120 + u * (1.0 / 720 + u * (
        1.0 / 5040 + u * (1.0 / 40320 + u * (1.0 / 362880 + u * (1.0 / 3628800 + u * (1.0 / 39916800 +
        u * (1.0 / 479001600))))))))))));
    // The low bits of `shifted` hold n; n + 1023 in the exponent field is 2^n.
    const uint64_t scale = (std::bit_cast<uint64_t>(shifted) + 1023) << 52;
    return e * std::bit_cast<double>(scale);
}

}  // namespace kelm::dsp
