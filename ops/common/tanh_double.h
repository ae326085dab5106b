#pragma once
// tanh of a double without waiting on libm, for the saturating stages of the
// ladder filters, where each tanh waits on the one before it.
//
// For |x| < 6: x P(x^2) / Q(x^2), the rational of degree 6 over 6 in x^2 that
// minimises the largest relative error on that range (a Lawson-weighted
// linearised fit at 50 digits). The fit's own error is below 3e-17; evaluated
// in doubles, the result is within 4e-16 of tanh (about 3 ulp; libm's tanh is
// within about 2). Every coefficient is positive, so no sum cancels. The
// polynomials are evaluated in Estrin's order and x P(x^2) is formed with x
// multiplied into its powers, so the whole takes about 18 dependent adds and
// multiplies and one division (half the latency of libm's tanh).
// From |x| = 6 on, tanh(x) = sign(x) (1 - 2 / (exp(2|x|) + 1)), whose
// correction is below 1.3e-5 there, so it loses nothing to cancellation.
// NaN gives NaN and +-inf gives +-1.
//
// Written once as a template: on a DoublePair each lane gives bit for bit what
// the double version gives.

#include <cmath>

#include "ops/common/double_pair.h"

namespace kelm::dsp {

namespace tanh_detail {

inline constexpr double kRationalLimitSquared = 36.0;

inline constexpr double kP1 = 0x1.2b4758d38923ap-3, kP2 = 0x1.50f087985641ep-8, kP3 = 0x1.0b8a84f343a55p-14,
                        kP4 = 0x1.3f858845be2dap-22, kP5 = 0x1.e55f9c68f2fa9p-32, kP6 = 0x1.a714d77113fadp-44;
inline constexpr double kQ1 = 0x1.eaf901bf19e6cp-2, kQ2 = 0x1.031c7c01b64bdp-5, kQ3 = 0x1.52fd36fea6e29p-11,
                        kQ4 = 0x1.4bbb4b4d7b448p-18, kQ5 = 0x1.d1454a43df2c8p-27, kQ6 = 0x1.4549e87ec844ep-37;

// x P(x^2) / Q(x^2); valid for x^2 < 36.
template <class V>
inline V rational(V x, V t) {
    const V t2 = t * t, t4 = t2 * t2;
    const V xt = x * t, xt2 = x * t2, xt4 = x * t4;
    const V num = ((x + kP1 * xt) + xt2 * (kP2 + kP3 * t)) + xt4 * ((kP4 + kP5 * t) + t2 * kP6);
    const V den = ((1.0 + kQ1 * t) + t2 * (kQ2 + kQ3 * t)) + t4 * ((kQ4 + kQ5 * t) + t2 * kQ6);
    return num / den;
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
    return tanh_detail::rational(x, t);
}

inline DoublePair tanhDouble(DoublePair x) {
    const DoublePair t = x * x;
    DoublePair y = tanh_detail::rational(x, t);
    const DoublePairMask outside = ~(t < tanh_detail::kRationalLimitSquared);
    if (anyLane(outside)) {
        for (int i = 0; i < 2; ++i)
            if (outside[i]) y[i] = tanh_detail::outer(x[i]);
    }
    return y;
}

}  // namespace kelm::dsp
