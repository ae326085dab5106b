#pragma once
// Closed-form tape saturation shared by "tapeMachine" (double) and "tapeSim"
// (float): s(u) = (e^u - e^(-u (1 + l))) / (e^u + e^(-u)), l = exp(-0.75 sqrt|u|).
// The extra l in the negative exponent makes the curve asymmetric (a second
// harmonic that rises with level); it tends to +1 above and to -e^(|u| l)
// (at most -2.6) below. Evaluated divided through by the larger exponential,
// so no term overflows however far u goes.

#include <cmath>

namespace kelm::sat {

template <class T>
inline T tapeCurve(T u) {
    T l = std::exp(T(-0.75) * std::sqrt(std::fabs(u)));
    if (u >= T(0)) return (T(1) - std::exp(-u * (T(2) + l))) / (T(1) + std::exp(T(-2) * u));
    T e2u = std::exp(T(2) * u);
    return (e2u - std::exp(-u * l)) / (e2u + T(1));
}

}  // namespace kelm::sat
