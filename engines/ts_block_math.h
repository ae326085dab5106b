#pragma once
// sin, exp and tanh of two doubles at once, in the lanes of one vector
// register, for engine renderers that compute a span's values in passes
// before their recursive filters run. Straight-line arithmetic and lane masks:
// no branch, no table, no library call. Within about one rounding of the
// library's values for the arguments the engines give (|x| below 1e5 for
// sin, any x for exp; tanh within a rounding of 1, an absolute 2.3e-16); a
// NaN stays NaN.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace ts_engine {

using Pair = double __attribute__((vector_size(16)));
using PairBits = int64_t __attribute__((vector_size(16)));

inline Pair pairOf(double x) { return Pair{x, x}; }
inline Pair loadPair(const double* p) { return Pair{p[0], p[1]}; }
inline void storePair(double* p, Pair v) { p[0] = v[0], p[1] = v[1]; }
inline PairBits bitsOf(Pair v) { return std::bit_cast<PairBits>(v); }
inline Pair pairFromBits(PairBits b) { return std::bit_cast<Pair>(b); }
inline Pair absPair(Pair v) { return pairFromBits(bitsOf(v) & PairBits{INT64_MAX, INT64_MAX}); }
// Lanes where mask is all ones take a, the others b.
inline Pair select(PairBits mask, Pair a, Pair b) { return pairFromBits((bitsOf(a) & mask) | (bitsOf(b) & ~mask)); }

// Adding it rounds a double below 2^51 in magnitude to an integer, held in the
// low bits of the sum.
inline constexpr double kRoundToInteger = 0x1.8p52;

// sin(x + turns x pi/2): reduced by pi/2 in three parts (exact for |x| below
// 1e5), then the sine or cosine polynomial of the quadrant on [-pi/4, pi/4].
inline Pair sinPair(Pair x, int64_t quarterTurns = 0) {
    constexpr double kTwoOverPi = 0.63661977236758134308;
    constexpr double kPio2a = 1.57079632673412561417e+00, kPio2b = 6.07710050630396597660e-11,
                     kPio2c = 2.02226624879595063154e-21;
    const Pair shifted = x * kTwoOverPi + kRoundToInteger;
    const Pair n = shifted - kRoundToInteger;
    const Pair r = ((x - n * kPio2a) - n * kPio2b) - n * kPio2c;
    const Pair z = r * r;
    const Pair s = r + r * z *
                           (-1.66666666666666324348e-01 +
                            z * (8.33333333332248946124e-03 +
                                 z * (-1.98412698298579493134e-04 +
                                      z * (2.75573137070700676789e-06 +
                                           z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10)))));
    const Pair c = 1.0 - 0.5 * z +
                   z * z *
                       (4.16666666666666019037e-02 +
                        z * (-1.38888888888741095749e-03 +
                             z * (2.48015872894767294178e-05 +
                                  z * (-2.75573143513906633035e-07 +
                                       z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))));
    const PairBits quadrant = bitsOf(shifted) + quarterTurns;
    const Pair value = select(-(quadrant & 1), c, s);
    return pairFromBits(bitsOf(value) ^ ((quadrant & 2) << 62));
}

// e^x = 2^k e^r with k = round(x / ln 2), r = x - k ln 2 in two parts,
// |r| <= 0.347, e^r by its Taylor series through r^12. x is held to
// [-700, 700], where 2^k stays a normal number.
inline Pair expPair(Pair x) {
    constexpr double kLog2e = 1.4426950408889634, kLn2a = 6.93147180369123816490e-01,
                     kLn2b = 1.90821492927058770002e-10;
    x = x < -700.0 ? pairOf(-700.0) : x;
    x = x > 700.0 ? pairOf(700.0) : x;
    const Pair shifted = x * kLog2e + kRoundToInteger;
    const Pair k = shifted - kRoundToInteger;
    const Pair r = (x - k * kLn2a) - k * kLn2b;
    Pair e = pairOf(1.0 / 479001600);
    constexpr double kInverseFactorials[] = {1.0 / 39916800, 1.0 / 3628800, 1.0 / 362880, 1.0 / 40320, 1.0 / 5040,
                                             1.0 / 720,      1.0 / 120,     1.0 / 24,     1.0 / 6,     0.5,
                                             1.0,            1.0};
    for (double f : kInverseFactorials) e = e * r + f;
    return e * pairFromBits((bitsOf(shifted) + 1023) << 52);
}

// tanh x = 1 - 2 / (e^2|x| + 1) with the sign of x; past |x| = 20 it rounds to
// +-1.
inline Pair tanhPair(Pair x) {
    const Pair a = absPair(x);
    const Pair t = 1.0 - 2.0 / (expPair(2.0 * (a < 20.0 ? a : pairOf(20.0))) + 1.0);
    const Pair signed_ = pairFromBits(bitsOf(t) | (bitsOf(x) & PairBits{INT64_MIN, INT64_MIN}));
    return x == x ? signed_ : x;
}

// f over x[0..n) in place, two samples at a time (an odd block's last sample
// is computed beside a 0).
template <class F>
inline void pairwise(double* x, int n, F f) {
    int i = 0;
    for (; i + 1 < n; i += 2) storePair(x + i, f(loadPair(x + i)));
    if (i < n) x[i] = f(Pair{x[i], 0.0})[0];
}

// tanh over x[0..n) in place. A block whose values all lie below 2^-28 in
// magnitude (a rung-out voice) is left as it is: there tanh x rounds to x.
inline void tanhBlock(double* x, int n) {
    double peak = 0.0;
    for (int i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
    if (peak >= 0x1p-28) pairwise(x, n, [](Pair v) { return tanhPair(v); });
}

}  // namespace ts_engine
