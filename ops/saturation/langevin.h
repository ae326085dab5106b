#pragma once
// The Langevin function L(q) = coth q - 1/q and its slope
// L'(q) = 1/q^2 - coth^2 q + 1 for the hysteresis solver, where each
// evaluation waits on the one before it: below |q| = 6, which covers the
// solver's whole range for inputs within +-4 at the top drive and bias, on
// no library call. They come as
// parts, L = q a / b and L' = slopeNum / b^2 with slopeNum = b c - q^2 a^2,
// which the solver folds into the one division it makes anyway; it reads a,
// b and c as soon as they are known, slopeNum a little later.
//
// For |q| < 6: a = A(t), b = B(t) and c = C(t), t = q^2, polynomials of
// degree 5. A / B is the rational that minimises the largest relative error
// of L(q)/q on that range (scripts/fit_langevin.py fits it) and C = B - 2A,
// from the identity L' = 1 - L^2 - 2 L / q. Every coefficient is positive.
// Evaluated in doubles, L is within 4e-15 of the function and L' within
// 3e-13, relative (L' cancels toward |q| = 6, where 1 - 2L/q and L^2 meet
// within 1/36). No subtraction near q = 0, where coth q and 1/q cancel.
// From |q| = 6 on (and for NaN), with s = |q| and e = exp(-2s):
// a = (1 + e) - (1 - e)/s, b = s (1 - e), slopeNum = (1 - e)^2 - 4 e t, and
// c = (slopeNum + t a^2) / b, none of which cancels there (L and L' within
// 3e-16 up to |q| = 12).
//
// Written once as a template: on a DoublePair each lane gives bit for bit
// what the double version gives.

#include <cmath>

#include "ops/common/double_pair.h"

namespace kelm::sat {

template <class V>
struct LangevinParts {
    V a, b, c, slopeNum;  // L = q a / b, L' = slopeNum / b^2 = (b c - q^2 a^2) / b^2
};

namespace langevin_detail {

inline constexpr double kRationalLimitSquared = 36.0;

inline constexpr double kA0 = 0x1.5555555555543p-2, kA1 = 0x1.a7dc7c9d923cbp-6, kA2 = 0x1.192a958a340c7p-11,
                        kA3 = 0x1.f848695a3365fp-19, kA4 = 0x1.10d0563c9bbaep-27, kA5 = 0x1.48b5e46bfc643p-39;
inline constexpr double kB1 = 0x1.277b37439f130p-3, kB2 = 0x1.3fb228151db52p-8, kB3 = 0x1.d055c620fd24cp-15,
                        kB4 = 0x1.c9c7a40540e5dp-23, kB5 = 0x1.b4570ba10059fp-33;
inline constexpr double kC0 = 0x1.555555555557bp-2, kC1 = 0x1.7b0830387507ap-4, kC2 = 0x1.f2cf056521640p-9,
                        kC3 = 0x1.914cb8f5b6b80p-15, kC4 = 0x1.a7ad993dad6e7p-23, kC5 = 0x1.aa115c7da076dp-33;

// c0 + c1 t + ... + c5 t^5 in Estrin's order.
template <class V>
inline V poly5(V t, V t2, V t4, double c0, double c1, double c2, double c3, double c4, double c5) {
    return ((c0 + c1 * t) + t2 * (c2 + c3 * t)) + t4 * (c4 + c5 * t);
}

// Valid for t = q^2 < 36.
template <class V>
inline LangevinParts<V> rational(V t) {
    const V t2 = t * t, t4 = t2 * t2;
    const V a = poly5(t, t2, t4, kA0, kA1, kA2, kA3, kA4, kA5);
    const V b = poly5(t, t2, t4, 1.0, kB1, kB2, kB3, kB4, kB5);
    const V c = poly5(t, t2, t4, kC0, kC1, kC2, kC3, kC4, kC5);
    return {a, b, c, b * c - (t * a) * a};
}

// Outside the rational's range (or NaN).
inline LangevinParts<double> outer(double q, double t) {
    const double s = std::fabs(q), e = std::exp(-2.0 * s);
    const double a = (1.0 + e) - (1.0 - e) / s, b = s * (1.0 - e);
    const double slopeNum = (1.0 - e) * (1.0 - e) - 4.0 * e * t;
    return {a, b, (slopeNum + (t * a) * a) / b, slopeNum};
}

}  // namespace langevin_detail

// The parts at q, given t = q * q.
inline LangevinParts<double> langevinParts(double q, double t) {
    if (!(t < langevin_detail::kRationalLimitSquared)) return langevin_detail::outer(q, t);
    return langevin_detail::rational(t);
}

// Lanes outside the rational's range take the outer form, merged in by
// select rather than written lane by lane, which would send every part
// through memory on the way to the next stage.
inline LangevinParts<dsp::DoublePair> langevinParts(dsp::DoublePair q, dsp::DoublePair t) {
    LangevinParts<dsp::DoublePair> parts = langevin_detail::rational(t);
    const dsp::DoublePairMask outside = ~(t < langevin_detail::kRationalLimitSquared);
    if (dsp::anyLane(outside)) {
        const LangevinParts<double> left = langevin_detail::outer(q[0], t[0]);
        const LangevinParts<double> right = langevin_detail::outer(q[1], t[1]);
        parts.a = dsp::select(outside, dsp::pairOf(left.a, right.a), parts.a);
        parts.b = dsp::select(outside, dsp::pairOf(left.b, right.b), parts.b);
        parts.c = dsp::select(outside, dsp::pairOf(left.c, right.c), parts.c);
        parts.slopeNum = dsp::select(outside, dsp::pairOf(left.slopeNum, right.slopeNum), parts.slopeNum);
    }
    return parts;
}

}  // namespace kelm::sat
