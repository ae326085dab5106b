#pragma once
// The engines' lane maths. A Pair holds two doubles in the lanes of one vector
// register: two samples of a block, or the same sample of two voices. Each
// routine here is written once for a double and for a Pair (V below), with the
// same arithmetic in every lane, so a lane's result is bit for bit the
// one-lane result; a renderer written over V serves both. The sine, exp and
// tanh are straight-line arithmetic (no branch, no table, no library call),
// each with its error bound beside it; a NaN stays NaN.

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "ops/common/helpers.h"

namespace ts_engine {

using Pair = double __attribute__((vector_size(16)));
using PairBits = int64_t __attribute__((vector_size(16)));

// ------------------------------------------------------------------ lanes
inline Pair pairOf(double x) { return Pair{x, x}; }
inline Pair loadPair(const double* p) { return Pair{p[0], p[1]}; }
inline void storePair(double* p, Pair v) { p[0] = v[0], p[1] = v[1]; }

// Code written once for a double and for a Pair: its loads and stores, and
// the sample numbers i (+ 1) of its lanes.
template <class V>
inline V loadAs(const double* p) {
    if constexpr (std::is_same_v<V, Pair>)
        return loadPair(p);
    else
        return *p;
}
inline void storeAs(double* p, double v) { *p = v; }
inline void storeAs(double* p, Pair v) { storePair(p, v); }
template <class V>
inline V sampleNumbers(int i) {
    if constexpr (std::is_same_v<V, Pair>)
        return Pair{double(i), double(i + 1)};
    else
        return i;
}

// The bits of a double or a Pair, and back.
template <class V>
using BitsOf = std::conditional_t<std::is_same_v<V, Pair>, PairBits, int64_t>;
template <class V>
inline BitsOf<V> bitsOf(V v) {
    return std::bit_cast<BitsOf<V>>(v);
}
template <class V>
inline V fromBits(BitsOf<V> b) {
    return std::bit_cast<V>(b);
}

// |x|; |v| with the sign of s; x held to at most hi, at least lo, or both
// (a NaN stays NaN); x, or 0 where |x| lies below 1e-30 (a recursion's state
// left to decay would otherwise run into denormals). A double takes the
// library's forms, which stay in the vector unit and need no branch.
inline double absOf(double x) { return std::fabs(x); }
inline Pair absOf(Pair x) { return fromBits<Pair>(bitsOf(x) & INT64_MAX); }
inline double withSignOf(double v, double s) { return std::copysign(v, s); }
inline Pair withSignOf(Pair v, Pair s) { return fromBits<Pair>((bitsOf(v) & INT64_MAX) | (bitsOf(s) & INT64_MIN)); }
inline double atMost(double x, double hi) { return std::min(x, hi); }
inline Pair atMost(Pair x, double hi) { return pairOf(hi) < x ? pairOf(hi) : x; }
inline double atLeast(double x, double lo) { return std::max(x, lo); }
inline Pair atLeast(Pair x, double lo) { return x < pairOf(lo) ? pairOf(lo) : x; }
template <class V>
inline V clampOf(V x, double lo, double hi) {
    return atMost(atLeast(x, lo), hi);
}
inline double flushTiny(double x) { return kelm::dsp::flushDenormal(x); }
inline Pair flushTiny(Pair x) { return absOf(x) < pairOf(kelm::dsp::kDenormalFloor) ? Pair{} : x; }
// Correctly rounded square root.
inline double squareRoot(double x) { return std::sqrt(x); }
inline Pair squareRoot(Pair x) { return std::bit_cast<Pair>(_mm_sqrt_pd(std::bit_cast<__m128d>(x))); }

// Adding it rounds a double below 2^51 in magnitude to a whole number, held
// in the low mantissa bits of the sum; subtracting it again leaves the whole
// number as a double.
inline constexpr double kRoundToInteger = 0x1.8p52;

// x - floor(x), in [0, 1) as kelm::dsp::wrapPhase gives it.
template <class V>
inline V fractionOf(V x) {
    V f = x - ((x + kRoundToInteger) - kRoundToInteger);
    f = f < 0.0 ? f + 1.0 : f;
    return f >= 1.0 ? V{} : f;
}

// Calls f(i, V{}) for the samples i, i + 1 of each pair in [0, n) with V a
// Pair, then for an odd last sample with V a double.
template <class F>
inline void forPairs(int n, F f) {
    int i = 0;
    for (; i + 2 <= n; i += 2) f(i, Pair{});
    if (i < n) f(i, 0.0);
}

// x[i] = f(x[i]) over [0, n), two samples at a time; f takes a double and a Pair.
template <class F>
inline void pairwise(double* x, int n, F f) {
    forPairs(n, [&](int i, auto lanes) { storeAs(x + i, f(loadAs<decltype(lanes)>(x + i))); });
}

// ------------------------------------------------------------------- sine
// sin of k half turns plus r, |r| <= pi/2, k held in the low bit of kShifted:
// an odd polynomial of degree 15 (a Chebyshev fit of sin r / r in r^2, within
// 1.2e-16 of it), in Estrin's order for a short dependency chain, negated for
// an odd k.
template <class V>
inline V sinOfHalfTurns(V r, V kShifted) {
    constexpr double c1 = 0.9999999999999999, c3 = -0.16666666666666072, c5 = 0.008333333333282756,
                     c7 = -0.00019841269824861897, c9 = 2.7557316609073673e-06, c11 = -2.505188194671259e-08,
                     c13 = 1.6048168318165643e-10, c15 = -7.374387503862757e-13;
    const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const V p = ((c1 + c3 * r2) + r4 * (c5 + c7 * r2)) + r8 * ((c9 + c11 * r2) + r4 * (c13 + c15 * r2));
    return fromBits<V>(bitsOf(r * p) ^ (bitsOf(kShifted) << 63));
}

// sin(2 pi t), t in turns (|t| below 2^50): the remainder of t less the
// nearest half turn is exact, the result within 1e-15 of the exact sine.
// cos(2 pi t) is sinTurns(t + 0.25).
template <class V>
inline V sinTurns(V t) {
    const V kShifted = t * 2.0 + kRoundToInteger;
    return sinOfHalfTurns((t - (kShifted - kRoundToInteger) * 0.5) * kelm::dsp::kTwoPi, kShifted);
}

// sin x, x in radians: x less the nearest multiple of pi in two parts (exact
// for |x| below 1e6), the result within 1e-15 of the exact sine there.
template <class V>
inline V sinRadians(V x) {
    constexpr double kPiHigh = 0x1.921fb54p+1, kPiLow = 1.984187159361081e-09;  // pi in 29 bits, the rest
    const V kShifted = x * (1.0 / kelm::dsp::kPi) + kRoundToInteger;
    const V k = kShifted - kRoundToInteger;
    return sinOfHalfTurns((x - k * kPiHigh) - k * kPiLow, kShifted);
}

// -------------------------------------------------------------- exp, tanh
// e^a as scale + scaledR + tail: scale = 2^k for the whole number k nearest
// a / ln 2, r = a - k ln 2 (ln 2 in two parts; |r| <= 0.347), scaledR =
// 2^k r and tail = 2^k (e^r - 1 - r), by the Taylor polynomial of degree 13
// (truncation below 0.1 ulp) summed in a tree. -1022 <= k <= 1023.
template <class V>
struct ExpTerms {
    V scale, scaledR, tail;
};
template <class V>
inline ExpTerms<V> expTerms(V a) {
    constexpr double kLog2e = 1.4426950408889634, kLn2High = 6.93147180369123816490e-01,
                     kLn2Low = 1.90821492927058770002e-10;
    const V kShifted = a * kLog2e + kRoundToInteger;
    const V k = kShifted - kRoundToInteger;
    const V r = (a - k * kLn2High) - k * kLn2Low;
    const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    // (e^r - 1 - r) / r^2 = 1/2! + r/3! + ... + r^11/13!
    const V q01 = 1.0 / 2 + r * (1.0 / 6), q23 = 1.0 / 24 + r * (1.0 / 120);
    const V q45 = 1.0 / 720 + r * (1.0 / 5040), q67 = 1.0 / 40320 + r * (1.0 / 362880);
    const V q89 = 1.0 / 3628800 + r * (1.0 / 39916800), q1011 = 1.0 / 479001600 + r * (1.0 / 6227020800);
    const V q = ((q01 + r2 * q23) + r4 * (q45 + r2 * q67)) + r8 * (q89 + r2 * q1011);
    const V scale = fromBits<V>((bitsOf(kShifted) + 1023) << 52);
    return {scale, scale * r, (scale * r2) * q};
}

// e^x within 2 ulp of the exact value; x is held to [-700, 700], where 2^k
// stays a normal number.
template <class V>
inline V expOf(V x) {
    const ExpTerms<V> e = expTerms(clampOf(x, -700.0, 700.0));
    return e.scale + (e.scaledR + e.tail);
}

// tanh(y / 2) within 3.5 ulp of the exact value (std::tanh is within 1), so
// small values keep their relative accuracy: e / (e + 2) with e = e^|y| - 1.
// No division but the last. Past |y| = 40 the result is +-1 (as it rounds
// there). Taking y = 2x lets a caller fold the doubling into a gain it
// applies anyway.
template <class V>
inline V tanhHalfOf(V y) {
    const ExpTerms<V> e = expTerms(atMost(absOf(y), 40.0));
    return withSignOf(((e.scale - 1.0) + e.scaledR + e.tail) / ((e.scale + 1.0) + e.scaledR + e.tail), y);
}

// tanh x, as tanhHalfOf(2x).
template <class V>
inline V tanhOf(V x) {
    return tanhHalfOf(x + x);
}

// tanh over x[0..n) in place, two samples at a time. A block whose values all
// lie below 2^-28 in magnitude (a rung-out voice) is left as it is: there
// tanh x rounds to x.
inline void tanhBlock(double* x, int n) {
    double peak = 0.0;
    for (int i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
    if (peak >= 0x1p-28) pairwise(x, n, [](auto v) { return tanhOf(v); });
}

}  // namespace ts_engine
