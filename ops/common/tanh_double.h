#pragma once
// tanh of a double without waiting on libm, for the saturating stages of the
// ladder filters, where each tanh waits on the one before it.
//
// For |x| < 6: x P(x^2) / Q(x^2), the rational of degree 5 over 5 in x^2 that
// minimises the largest relative error on that range with P(0) = Q(0) = 1, so
// a small x passes unchanged (a Lawson-weighted linearised fit at 50 digits).
// Evaluated in doubles it is within 1.2e-13 of tanh, relative: about 1000 ulp,
// 258 dB below the signal, which the filters' stored renders hold far within
// their bound. A sixth degree would bring it to a few ulp, at four more
// multiplies and adds in each tanh of a chain whose stages wait on each
// other; in the four-pole ladders those cost about a tenth of the time. Every
// coefficient is positive, so no sum cancels. The polynomials are evaluated
// in Estrin's order and x P(x^2) is formed with x multiplied into its powers,
// so its result waits on six multiplies and adds in a row and one division.
// From |x| = 6 on, tanh(x) = sign(x) (1 - 2 / (exp(2|x|) + 1)), whose
// correction is below 1.3e-5 there, so it loses nothing to cancellation.
// NaN gives NaN and +-inf gives +-1.
//
// Written once as a template: on a DoublePair or a DoubleQuad each lane gives
// bit for bit what the double version gives.

#include <cmath>

#include "ops/common/double_pair.h"

namespace kelm::dsp {

namespace tanh_detail {

inline constexpr double kRationalLimitSquared = 36.0;

inline constexpr double kP1 = 0x1.22bf64e73f00dp-3, kP2 = 0x1.2aa4bc465f170p-8, kP3 = 0x1.7fcbd5f1df76ap-15,
                        kP4 = 0x1.1ca074cfe9531p-23, kP5 = 0x1.c78a9655dce73p-35;
inline constexpr double kQ1 = 0x1.e6b507c8efefbp-2, kQ2 = 0x1.e5e625645465cp-6, kQ3 = 0x1.13f173f60af92p-11,
                        kQ4 = 0x1.8a165fd07cabbp-19, kQ5 = 0x1.042eeda3e2a35p-28;

// x P(x^2) / Q(x^2) into y; valid for x^2 < 36.
template <class V>
[[gnu::always_inline]] inline void rational(const V& x, const V& t, V& y) {
    const V t2 = t * t, t4 = t2 * t2;
    const V xt = x * t, xt2 = x * t2, xt4 = x * t4;
    const V num = ((x + kP1 * xt) + xt2 * (kP2 + kP3 * t)) + xt4 * (kP4 + kP5 * t);
    const V den = ((1.0 + kQ1 * t) + t2 * (kQ2 + kQ3 * t)) + t4 * (kQ4 + kQ5 * t);
    y = num / den;
}

// Outside the rational's range (or NaN).
inline double outer(double x) {
    const double e = std::exp(2.0 * std::fabs(x));
    return std::copysign(1.0 - 2.0 / (e + 1.0), x);
}

}  // namespace tanh_detail

inline double tanhDouble(double x) {
    const double t = x * x;
    if (!(t < tanh_detail::kRationalLimitSquared)) return tanh_detail::outer(x);
    double y;
    tanh_detail::rational(x, t, y);
    return y;
}

// Lane by lane what tanhDouble(double) gives, for a pair or a quad, in place.
template <class V, class Mask>
[[gnu::always_inline]] inline void tanhLanes(V& x) {
    const V t = x * x;
    V y;
    tanh_detail::rational(x, t, y);
    const Mask outside = ~(t < tanh_detail::kRationalLimitSquared);
    if (anyLane(outside)) {
        for (int i = 0; i < static_cast<int>(sizeof(V) / sizeof(double)); ++i)
            if (outside[i]) y[i] = tanh_detail::outer(x[i]);
    }
    x = y;
}

inline DoublePair tanhDouble(DoublePair x) {
    tanhLanes<DoublePair, DoublePairMask>(x);
    return x;
}

// x = tanh(x), for a kernel written once for one, two or four lanes; a quad
// only ever goes by reference (see double_pair.h).
[[gnu::always_inline]] inline void tanhInPlace(double& x) { x = tanhDouble(x); }
[[gnu::always_inline]] inline void tanhInPlace(DoublePair& x) { tanhLanes<DoublePair, DoublePairMask>(x); }
[[gnu::always_inline]] inline void tanhInPlace(DoubleQuad& x) { tanhLanes<DoubleQuad, DoubleQuadMask>(x); }

}  // namespace kelm::dsp
